// HttpSettings: the HTTP section of config.json turned into what the server
// is built with, checked once at start. A mistake here (a port that is no
// port, a token a header cannot carry, half of a TLS pair) is the
// operator's to mend: the service refuses to start rather than run without
// HTTP or with it open.
#pragma once

#include <string>

#include "common/error.h"
#include "http/access.h"
#include "http/server.h"
#include "service/config.h"

namespace callvane {

struct HttpSettings {
  std::string port;       // as configured; empty: no HTTP listener can start (logged, as ever)
  std::string address;    // "host:port" to listen on
  std::string publicUrl;  // base URL clients use, without a trailing "/"
  bool tls = false;
  http::ServerOptions server;  // with the TLS files when set
  http::AccessOptions access;  // no token: everything open
};

// Checks `http` and fills the settings:
//   port        empty, or a decimal number 0 to 65535
//   listen      empty (all interfaces, "0.0.0.0") or an IPv4/IPv6 address
//   public_url  empty (http://127.0.0.1:<port>, https with TLS) or http(s)://...
//   token, read_token   empty or validToken()
//   tls_cert, tls_key   both or neither, readable files
Expected<HttpSettings> resolveHttpSettings(const HttpConfig& http);

}  // namespace callvane
