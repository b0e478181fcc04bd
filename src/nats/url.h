// Server URLs as the NATS client accepts them:
// scheme://[user[:password]@]host[:port], scheme "nats" or "tls", port 4222
// when absent. A text without "://" is taken as nats://text.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace callvane::nats {

struct Url {
  std::string scheme;    // "nats" or "tls" (lower case)
  std::string host;      // without brackets for IPv6
  std::string port;      // decimal text
  std::string hostPort;  // "host:port" as written in pools and INFO ("[::1]:4222" for IPv6)
  bool hasUser = false;
  std::string user;
  bool hasPassword = false;
  std::string password;

  std::string text() const { return scheme + "://" + hostPort; }
};

// Errors name the URL with its user information masked (see redactUrl).
Expected<Url> parseUrl(std::string_view text);

// `text` as logs and error texts may show it: user information
// ("user:password@", "token@") replaced by "*****@".
std::string redactUrl(std::string_view text);

}  // namespace callvane::nats
