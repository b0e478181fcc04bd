/*
 * Converts between the raw header block of a message and a list of name and value pairs, with an
 * optional status. Reading walks the block one CRLF line at a time and stops at the first fault;
 * writing checks each field before appending it. Both directions report faults through the same
 * protocol error prefix.
 */
#include "nats/headers.h"

namespace callvane::nats {
namespace {

constexpr std::string_view kVersion = "NATS/1.0";

Error bad(std::string_view what) { return Error(ErrorKind::Protocol, "nats: bad header block: " + std::string(what)); }

bool blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

Expected<Headers> parseHeaders(std::string_view block) {
  Headers out;
  std::size_t at = 0;
  // The next line without its CRLF; false when no CRLF is left.
  auto nextLine = [&](std::string_view& line) {
    const std::size_t end = block.find("\r\n", at);
    if (end == std::string_view::npos) return false;
    line = block.substr(at, end - at);
    at = end + 2;
    return true;
  };
  std::string_view line;
  if (!nextLine(line) || line.substr(0, kVersion.size()) != kVersion) return bad("no NATS/1.0 line");
  std::string_view status = line.substr(kVersion.size());
  if (!status.empty()) {
    // Refuses a longer version such as "NATS/1.01", which also passes the prefix test.
    if (!blank(status.front())) return bad("no NATS/1.0 line");
    status = trimBlanks(status);
    std::size_t digits = 0;
    while (digits < status.size() && status[digits] >= '0' && status[digits] <= '9') ++digits;
    // "NATS/1.0 503 No Responders" gives status 503 and description "No Responders"; "5030" has
    // four digits and fails.
    if (digits != 3) return bad("status is not three digits");
    out.status = (status[0] - '0') * 100 + (status[1] - '0') * 10 + (status[2] - '0');
    out.description = std::string(trimBlanks(status.substr(3)));
  }
  for (;;) {
    if (!nextLine(line)) return bad("no empty line at the end");
    if (line.empty()) break;
    // The first colon splits the line, so a value may hold more of them.
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return bad("field without a name");
    const std::string_view name = line.substr(0, colon);
    for (char c : name) {
      // The cast keeps bytes above 127 from comparing as negative, so they are allowed in names.
      if (blank(c) || static_cast<unsigned char>(c) < 33 || c == 127) return bad("field name with a blank");
    }
    if (out.fields.size() >= kMaxHeaderFields) return bad("too many fields");
    out.fields.emplace_back(std::string(name), std::string(trimBlanks(line.substr(colon + 1))));
  }
  // The empty line must be the very end of the block.
  if (at != block.size()) return bad("bytes after the empty line");
  return out;
}

// On an error `out` holds a partial block and must not be sent.
Error encodeHeaders(const std::vector<std::pair<std::string, std::string>>& fields, std::string& out) {
  out.assign(kVersion);
  out.append("\r\n");
  for (const auto& [name, value] : fields) {
    if (name.empty()) return bad("field without a name");
    for (char c : name) {
      if (c == ':' || static_cast<unsigned char>(c) < 33 || c == 127) return bad("field name with a blank");
    }
    // A line end here would start another field or close the block early.
    if (value.find_first_of("\r\n") != std::string::npos) return bad("field value with a line end");
    out.append(name).append(": ").append(value).append("\r\n");
  }
  out.append("\r\n");
  return {};
}

}  // namespace callvane::nats
