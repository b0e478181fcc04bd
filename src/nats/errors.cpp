/*
 * Turns each fixed client error into an Error with a stable text and a kind, and tidies error
 * lines that come from a server. An enum value goes through one table for its wording and another
 * for its category, and the two are joined in one Error. Errors worded at run time skip both
 * tables and take the protocol kind.
 */
#include "nats/errors.h"

#include <string>

namespace callvane::nats {

// The views point at string literals, so they stay valid for the whole run.
std::string_view errorText(Err e) {
  switch (e) {
    case Err::ConnectionClosed:
      return "nats: connection closed";
    case Err::SecureConnRequired:
      return "nats: secure connection required";
    case Err::SecureConnWanted:
      return "nats: secure connection not available";
    case Err::BadSubscription:
      return "nats: invalid subscription";
    case Err::TypeSubscription:
      return "nats: invalid subscription type";
    case Err::BadSubject:
      return "nats: invalid subject";
    case Err::SlowConsumer:
      return "nats: slow consumer, messages dropped";
    case Err::Timeout:
      return "nats: timeout";
    case Err::BadTimeout:
      return "nats: timeout invalid";
    case Err::NoServers:
      return "nats: no servers available for connection";
    case Err::JsonParse:
      return "nats: connect message, json parse error";
    case Err::MaxPayload:
      return "nats: maximum payload exceeded";
    case Err::MaxMessages:
      return "nats: maximum messages delivered";
    case Err::SyncSubRequired:
      return "nats: illegal call on an async subscription";
    case Err::NoInfoReceived:
      return "nats: protocol exception, INFO not received";
    case Err::ReconnectBufExceeded:
      return "nats: outbound buffer limit exceeded";
    case Err::InvalidConnection:
      return "nats: invalid connection";
    case Err::InvalidMsg:
      return "nats: invalid message or message nil";
    case Err::InvalidArg:
      return "nats: invalid argument";
    case Err::StaleConnection:
      return "nats: stale connection";
    case Err::MaxControlLine:
      return "nats: maximum control line exceeded";
    case Err::NoResponders:
      return "nats: no responders available for request";
  }
  // Every enumerator returns above, so only a value cast from outside the enum gets here.
  return "nats: unknown error";
}

static ErrorKind kindOf(Err e) {
  switch (e) {
    case Err::ConnectionClosed:
      return ErrorKind::Closed;
    case Err::Timeout:
    case Err::StaleConnection:
      return ErrorKind::Timeout;
    case Err::NoServers:
    case Err::NoResponders:
    case Err::ReconnectBufExceeded:
    case Err::SecureConnRequired:
    case Err::SecureConnWanted:
      return ErrorKind::Io;
    case Err::NoInfoReceived:
    case Err::JsonParse:
    case Err::MaxControlLine:
      return ErrorKind::Protocol;
    case Err::SlowConsumer:
      return ErrorKind::Other;
    // A new enumerator lands here unless it is given a case. MaxPayload does too, so an oversized
    // incoming message is reported as Invalid, not as Protocol.
    default:
      return ErrorKind::Invalid;
  }
}

Error error(Err e) { return Error(kindOf(e), std::string(errorText(e))); }

Error protocolError(std::string_view text) {
  std::string t = "nats: ";
  t.append(text);
  return Error(ErrorKind::Protocol, std::move(t));
}

std::string normalizeErr(std::string_view line) {
  // The prefix is optional because the parser hands over only what follows "-ERR". It is matched
  // before lowering, so only capitals count.
  if (line.substr(0, 4) == "-ERR") line.remove_prefix(4);
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!line.empty() && isSpace(line.front())) line.remove_prefix(1);
  while (!line.empty() && isSpace(line.back())) line.remove_suffix(1);
  std::string out(line);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Blanks were trimmed before this, so those inside the apostrophes stay: "' A '" gives " a ".
  // The begin < end bounds turn a text of nothing but apostrophes into an empty string.
  std::size_t begin = 0, end = out.size();
  while (begin < end && out[begin] == '\'') ++begin;
  while (end > begin && out[end - 1] == '\'') --end;
  return out.substr(begin, end - begin);
}

}  // namespace callvane::nats
