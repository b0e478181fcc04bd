// TlsFront: HTTPS in front of the plain HTTP sessions.
//
// Each accepted TCP connection is handed over raw; the front runs the TLS
// handshake (TLS 1.2 or later, OpenSSL through Beast's SSL stream) and then
// joins the connection to a local socket pair, whose other end it hands to
// the server as if it were a plain connection. The plain sessions thus keep
// everything they do (deadlines, pipelining, long-poll waits and their
// disconnect watch, streamed bodies, file bodies) and never see TLS; the
// front only moves bytes. A client that hangs up closes the pair, and a
// session that closes ends the TLS connection with a close_notify.
//
// The front has its own threads. Kept out of server.cpp so that only this
// file pays for the TLS headers.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/error.h"

namespace callvane::http {

class TlsFront {
 public:
  // Serves one plain connection: `fd` is the server's end of the pair,
  // `remote` the client's IP address. Called on the front's threads.
  using Adopt = std::function<void(int fd, std::string remote)>;

  struct Options {
    std::string certFile;  // PEM, the certificate chain
    std::string keyFile;   // PEM, the private key
    unsigned threads = 1;
    std::chrono::milliseconds handshakeTimeout{15000};
    std::chrono::milliseconds writeTimeout{60000};
  };

  // Loads the certificate and key; an unreadable or mismatched pair is
  // returned as the error and nothing is made.
  static Error create(Options options, Adopt adopt, std::unique_ptr<TlsFront>& out);

  virtual ~TlsFront() = default;
  // Takes an accepted TCP connection (the descriptor is the front's now).
  virtual void take(int fd, std::string remote) = 0;
  // Closes every connection and joins the threads; once.
  virtual void stop() = 0;
};

}  // namespace callvane::http
