/*
 * Decides whether a request may reach its route, by comparing the token it carries with the
 * configured ones. routeAccess gives the access a route needs; AccessGuard::check takes the token
 * from the header or cookie, turns away blocked addresses, compares, and reports a wrong token to
 * fail(). blocked() and fail() share the failures_ map and each locks mu_ itself, so neither may
 * be called with it held.
 */
#include "http/access.h"

#include "common/log.h"

namespace callvane::http {

namespace {

constexpr std::size_t kMaxTracked = 10000;  // addresses with failures remembered at once
constexpr std::string_view kCookie = "callvane_token";

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

Response refusal(int status, std::string body) {
  Response r = textResponse(status, std::move(body));
  r.header("Cache-Control", "no-store");
  return r;
}

}  // namespace

Access routeAccess(std::string_view pattern) {
  // Only these two exact patterns are open. A pattern that matches no rule falls through to Read,
  // so a new route is guarded unless it is listed here.
  if (pattern == "/status" || pattern == "/console") return Access::Open;
  if (startsWith(pattern, "/pbx/")) return Access::Control;
  return Access::Read;
}

bool validToken(std::string_view token) {
  if (token.empty() || token.size() > 1024) return false;
  for (char c : token) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_' || c == '~' || c == '+' || c == '/' || c == '=';
    if (!ok) return false;
  }
  return true;
}

std::string_view bearerToken(const Request& request) {
  const std::string_view value = trim(request.header("Authorization"));
  if (value.size() < 7) return {};
  for (std::size_t i = 0; i < 6; ++i) {
    // Setting bit 0x20 folds ASCII letters to lower case, so "BEARER" and "bearer" both match.
    if ((value[i] | 0x20) != "bearer"[i]) return {};
  }
  if (value[6] != ' ') return {};
  return trim(value.substr(7));
}

std::string_view cookieToken(const Request& request) {
  for (const auto& [name, value] : request.headers) {
    if (name.size() != 6 || (name[0] | 0x20) != 'c' || (name[1] | 0x20) != 'o' || (name[2] | 0x20) != 'o' ||
        (name[3] | 0x20) != 'k' || (name[4] | 0x20) != 'i' || (name[5] | 0x20) != 'e') {
      continue;
    }
    std::string_view rest = value;
    while (!rest.empty()) {
      const auto semi = rest.find(';');
      const std::string_view pair = trim(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      // The byte after the name must be "=", so a cookie called callvane_token2 is passed over.
      // The first match wins, even with an empty value.
      if (pair.size() > kCookie.size() && startsWith(pair, kCookie) && pair[kCookie.size()] == '=') {
        return pair.substr(kCookie.size() + 1);
      }
    }
  }
  return {};
}

bool constantTimeEquals(std::string_view presented, std::string_view expected) {
  if (expected.empty()) return false;  // no token configured matches nothing
  // A length mismatch is recorded here rather than returned, and the loop reads missing bytes as
  // 0, so a short token costs as many rounds as a full one. Volatile keeps the compiler from
  // ending the loop early.
  volatile unsigned char diff = presented.size() == expected.size() ? 0 : 1;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const unsigned char p = i < presented.size() ? static_cast<unsigned char>(presented[i]) : 0;
    diff = static_cast<unsigned char>(diff | (p ^ static_cast<unsigned char>(expected[i])));
  }
  return diff == 0;
}

AccessGuard::AccessGuard(AccessOptions options) : options_(std::move(options)) {}

std::optional<Response> AccessGuard::check(const Request& request, Access needed, Clock::time_point now) {
  if (!enabled() || needed == Access::Open) return std::nullopt;
  std::string_view token = bearerToken(request);
  if (token.empty() && needed == Access::Read) token = cookieToken(request);
  // A missing token is not counted as a failure, so a browser that has yet to log in does not
  // block its own address.
  if (token.empty()) {
    Response r = refusal(401, "unauthorized\n");
    r.header("WWW-Authenticate", "Bearer realm=\"callvane\"");
    return r;
  }
  if (blocked(request.remote, now)) {
    Response r = refusal(429, "too many failed attempts\n");
    r.header("Retry-After", std::to_string(options_.failureWindow.count()));
    return r;
  }
  // Both comparisons always run, so the time taken does not tell which
  // token came close.
  const bool control = !options_.controlToken.empty() && constantTimeEquals(token, options_.controlToken);
  const bool read = !options_.readToken.empty() && constantTimeEquals(token, options_.readToken);
  if (control || (read && needed == Access::Read)) return std::nullopt;
  // Reached with a valid read token on a control route; it is refused without being counted as a
  // failure.
  if (read) return refusal(403, "forbidden: the token does not allow call control\n");
  fail(request.remote, now);
  Response r = refusal(401, "unauthorized\n");
  r.header("WWW-Authenticate", "Bearer realm=\"callvane\", error=\"invalid_token\"");
  return r;
}

bool AccessGuard::blocked(const std::string& remote, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = failures_.find(remote);
  // An address that has failed but was never blocked keeps the default blockedUntil, the clock's
  // epoch, and so passes.
  return it != failures_.end() && now < it->second.blockedUntil;
}

void AccessGuard::fail(const std::string& remote, Clock::time_point now) {
  bool nowBlocked = false;
  {
    std::lock_guard lock(mu_);
    if (failures_.size() >= kMaxTracked && failures_.find(remote) == failures_.end()) {
      // Forget addresses whose window and block are over; if every one is
      // still live, start afresh rather than grow without bound.
      std::erase_if(failures_, [&](const auto& entry) {
        return now >= entry.second.blockedUntil && now - entry.second.since >= options_.failureWindow;
      });
      if (failures_.size() >= kMaxTracked) failures_.clear();
    }
    Failures& f = failures_[remote];
    // The window is fixed to its first failure, not sliding. With the defaults, nine failures from
    // second 0 to 50 and another at second 61 leave a count of 1, not 10.
    if (f.count == 0 || now - f.since >= options_.failureWindow) {
      f.count = 0;
      f.since = now;
    }
    if (++f.count >= options_.maxFailures) {
      f.blockedUntil = now + options_.failureWindow;
      f.count = 0;
      nowBlocked = true;
    }
  }
  if (nowBlocked) log::warning("http client blocked after failed attempts", {{"addr", remote}});
}

}  // namespace callvane::http
