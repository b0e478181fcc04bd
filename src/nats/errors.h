// The NATS client's fixed error values.
//
// Every failure the client reports is an Error whose text starts with
// "nats: "; peers and the queue's callers compare these texts, so they are
// part of the interface. `Err` names each fixed value; `error(Err)` builds it
// with a kind that lets callers branch without comparing texts.
#pragma once

#include <string_view>

#include "common/error.h"

namespace callvane::nats {

enum class Err {
  ConnectionClosed,      // "nats: connection closed"
  SecureConnRequired,    // "nats: secure connection required"
  SecureConnWanted,      // "nats: secure connection not available"
  BadSubscription,       // "nats: invalid subscription"
  TypeSubscription,      // "nats: invalid subscription type"
  BadSubject,            // "nats: invalid subject"
  SlowConsumer,          // "nats: slow consumer, messages dropped"
  Timeout,               // "nats: timeout"
  BadTimeout,            // "nats: timeout invalid"
  NoServers,             // "nats: no servers available for connection"
  JsonParse,             // "nats: connect message, json parse error"
  MaxPayload,            // "nats: maximum payload exceeded"
  MaxMessages,           // "nats: maximum messages delivered"
  SyncSubRequired,       // "nats: illegal call on an async subscription"
  NoInfoReceived,        // "nats: protocol exception, INFO not received"
  ReconnectBufExceeded,  // "nats: outbound buffer limit exceeded"
  InvalidConnection,     // "nats: invalid connection"
  InvalidMsg,            // "nats: invalid message or message nil"
  InvalidArg,            // "nats: invalid argument"
  StaleConnection,       // "nats: stale connection"
  MaxControlLine,        // "nats: maximum control line exceeded" (a server line longer than we accept)
  NoResponders,          // "nats: no responders available for request"
};

std::string_view errorText(Err e);
Error error(Err e);

// "nats: " followed by `text`, for errors made at run time (server error
// lines, handshake mismatches, parse errors).
Error protocolError(std::string_view text);

// The normalised form of a server error line: "-ERR" dropped, white space
// trimmed, lower case, apostrophes at either end removed.
// "-ERR 'Authorization Violation'" gives "authorization violation".
std::string normalizeErr(std::string_view line);

}  // namespace callvane::nats
