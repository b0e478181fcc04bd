// AccessGuard: who may use which HTTP route.
//
// Two bearer tokens: the control token (`http.token`) opens everything,
// the read token (`http.read_token`) the routes that only read. A client
// sends one as "Authorization: Bearer <token>"; a browser's console, which
// cannot set headers on its event stream, sends it as the HttpOnly cookie
// "callvane_token", which is honoured on reading routes only (a cookie
// rides along on requests other sites make the browser send; reading is
// all it may do).
//
//   no token presented            401, WWW-Authenticate: Bearer
//   a token that matches none     401 (invalid_token), counted as a failure
//   the read token on control     403
//   10 failures from one address  429 for every guarded request from it for
//   within a minute               the next minute, before any comparison
//
// Open routes ("/status", the console's page, which holds no data and asks
// for the token) need nothing. With no token configured the guard is off
// and every route is open. Tokens are compared in constant time and never
// logged. check() may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "http/message.h"

namespace callvane::http {

enum class Access { Open, Read, Control };

// The access a route needs, by its pattern.
Access routeAccess(std::string_view pattern);

struct AccessOptions {
  std::string controlToken;
  std::string readToken;
  int maxFailures = 10;
  std::chrono::seconds failureWindow{60};  // failures counted over this, and the block's length
};

// Whether `token` may be configured: 1 to 1024 characters of the set
// [A-Za-z0-9-._~+/=] (so it fits a header and a cookie unchanged).
bool validToken(std::string_view token);

// The token of "Authorization: Bearer <token>", empty when there is none.
std::string_view bearerToken(const Request& request);
// The value of the console's cookie, empty when there is none.
std::string_view cookieToken(const Request& request);

// Equality of `presented` and `expected` in time that depends on the length
// of `expected` only.
bool constantTimeEquals(std::string_view presented, std::string_view expected);

class AccessGuard {
 public:
  using Clock = std::chrono::steady_clock;

  explicit AccessGuard(AccessOptions options);

  // False when no token is configured: everything is open.
  bool enabled() const { return !options_.controlToken.empty() || !options_.readToken.empty(); }

  // The refusal for `request` (whose `remote` is the client's address), or
  // nullopt when it may go ahead.
  std::optional<Response> check(const Request& request, Access needed, Clock::time_point now = Clock::now());

 private:
  struct Failures {
    int count = 0;
    Clock::time_point since;
    Clock::time_point blockedUntil;
  };
  bool blocked(const std::string& remote, Clock::time_point now);
  void fail(const std::string& remote, Clock::time_point now);

  const AccessOptions options_;
  std::mutex mu_;
  std::unordered_map<std::string, Failures> failures_;  // by client address; guarded by mu_
};

}  // namespace callvane::http
