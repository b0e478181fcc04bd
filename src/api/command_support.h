// Helpers shared by the command implementations (not part of the API).
#pragma once

#include <string>
#include <string_view>

#include "api/response.h"
#include "common/log.h"
#include "tracking/call.h"
#include "tracking/channel.h"

namespace callvane::api::support {

// What a command needs of one call party, copied once. `name` never
// changes; the other fields are the event thread's, so they are read here
// and nowhere else.
struct Party {
  bool present = false;
  std::string name;
  std::string extension;
  std::string number;
  bool provider = false;
  bool fake = false;
};

inline Party partyOf(const tracking::ChannelRef& channel) {
  Party party;
  if (!channel) return party;
  party.present = true;
  party.name = channel->name;
  auto identity = channel->identity();
  party.extension = std::move(identity.extension);
  party.number = std::move(identity.number);
  party.provider = identity.provider;
  party.fake = identity.fake;
  return party;
}

// Logs the command's own error with the failure in `error`, and returns the
// failure reply.
inline std::string fail(const Error& command, std::string_view error, log::Fields fields) {
  fields.emplace_back("error", error);
  log::error(command.text, fields);
  return wrapError(error);
}

// A required field left empty (or out): refused before anything is sent,
// "Error: missing <field>".
inline std::string missing(const Error& command, std::string_view field, log::Fields fields) {
  return fail(command, "missing " + std::string(field), std::move(fields));
}

inline bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// `pattern` with every "%s" replaced by `value`.
inline std::string format(std::string_view pattern, std::string_view value) {
  std::string out;
  for (std::size_t at = 0; at < pattern.size();) {
    const std::size_t mark = pattern.find("%s", at);
    out.append(pattern.substr(at, mark - at));
    if (mark == std::string_view::npos) break;
    out.append(value);
    at = mark + 2;
  }
  return out;
}

// One URL path segment: letters, digits and - _ . ~ $ & + : = @ stay, every
// other byte becomes %XX.
std::string pathEscape(std::string_view text);

}  // namespace callvane::api::support
