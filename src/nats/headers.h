// The header block of a NATS message (HMSG): a "NATS/1.0" line that may
// carry a status code and a description, then "Name: value" lines, ended by
// an empty line. nats-server answers a request nobody is subscribed to with
// the status 503 and no payload.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace callvane::nats {

inline constexpr int kNoRespondersStatus = 503;

struct Headers {
  int status = 0;  // 0 when the first line carries none
  std::string description;
  std::vector<std::pair<std::string, std::string>> fields;  // in order; names keep their case and may repeat
};

// Reads a header block. The block is already bounded by the message size
// the parser accepted; at most kMaxHeaderFields fields are kept. Errors name
// what is wrong ("nats: bad header block: ...").
Expected<Headers> parseHeaders(std::string_view block);

inline constexpr std::size_t kMaxHeaderFields = 1024;

// Writes the header block for publishing (HPUB): "NATS/1.0", one line per
// field, an empty line. Names must be non-empty without blanks, colons or
// control characters, values without line ends ("nats: bad header block: ...").
Error encodeHeaders(const std::vector<std::pair<std::string, std::string>>& fields, std::string& out);

}  // namespace callvane::nats
