/*
 * Tests values character by character and returns the first offence as an Invalid error naming the
 * key; an empty Error means the value may pass. The narrower checks run checkHeaderValue before
 * their own forbidden set, so a line break is reported as such. An empty value passes them all, so
 * callers must test required fields themselves.
 */
#include "api/input_rules.h"

#include <string>

namespace callvane::api {

namespace {

Error refuse(std::string_view key, std::string_view reason) {
  return Error(ErrorKind::Invalid, "invalid " + std::string(key) + ": " + std::string(reason));
}

Error refuseCharacter(std::string_view key, char c) { return refuse(key, std::string("'") + c + "' is not allowed"); }

Error checkCharacters(std::string_view key, std::string_view value, std::string_view forbidden) {
  if (Error err = checkHeaderValue(key, value)) return err;
  for (char c : value) {
    if (forbidden.find(c) != std::string_view::npos) return refuseCharacter(key, c);
  }
  return {};
}

constexpr std::string_view kDialForbidden = ",&@/;|<>\"'\\^${}[]";

}  // namespace

Error checkHeaderValue(std::string_view key, std::string_view value) {
  for (char c : value) {
    if (c == '\r' || c == '\n') return refuse(key, "line breaks are not allowed");
    // Where char is signed, bytes above 0x7f are negative and would count as control characters;
    // the cast lets UTF-8 text through.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return refuse(key, "control characters are not allowed");
  }
  return {};
}

Error checkDialValue(std::string_view key, std::string_view value) {
  return checkCharacters(key, value, kDialForbidden);
}

Error checkDevice(std::string_view key, std::string_view value) {
  // Splits at the first slash: "PJSIP/201" gives "PJSIP" and "201". A second slash or an "@" falls
  // into the resource and is refused there.
  const std::size_t slash = value.find('/');
  if (slash == std::string_view::npos) return checkDialValue(key, value);
  if (Error err = checkHeaderValue(key, value)) return err;
  const std::string_view technology = value.substr(0, slash);
  if (technology.empty()) return refuse(key, "no channel technology before '/'");
  for (char c : technology) {
    const bool word = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!word) return refuseCharacter(key, c);
  }
  return checkDialValue(key, value.substr(slash + 1));
}

Error checkRecordName(std::string_view key, std::string_view value) { return checkCharacters(key, value, ",&|"); }

}  // namespace callvane::api
