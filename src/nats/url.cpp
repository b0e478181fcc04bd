/*
 * Takes a server URL apart from left to right: scheme, user information, host and port, with the
 * path, query or fragment cut off before the rest is examined. The user and password are
 * percent-decoded; host and port are taken as written. Failures go through bad(), which quotes the
 * text with its credentials masked by redactUrl().
 */
#include "nats/url.h"

#include <string>

namespace callvane::nats {
namespace {

Error bad(std::string_view text, std::string_view why) {
  return Error(ErrorKind::Invalid, "parse \"" + redactUrl(text) + "\": " + std::string(why));
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool percentDecode(std::string_view in, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    // Both digits must lie inside the text: "%41" passes with i = 0 and size 3, while "%4" fails
    // because 0 + 2 reaches its size of 2.
    if (i + 2 >= in.size()) return false;
    const int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    // "%40" gives 4 * 16 + 0 = 64, the '@' that could not stand unescaped in every position.
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

}  // namespace

std::string redactUrl(std::string_view text) {
  const std::size_t schemeEnd = text.find("://");
  const std::size_t start = schemeEnd == std::string_view::npos ? 0 : schemeEnd + 3;
  // The last '@' anywhere: a secret holding '/' or '#' unescaped must not
  // end the masked part early, and server URLs carry no path.
  const std::size_t at = text.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(text);
  return std::string(text.substr(0, start)) + "*****" + std::string(text.substr(at));
}

Expected<Url> parseUrl(std::string_view text) {
  Url url;
  std::string_view rest = text;
  const std::size_t schemeEnd = rest.find("://");
  if (schemeEnd == std::string_view::npos) {
    url.scheme = "nats";
  } else {
    url.scheme.assign(rest.substr(0, schemeEnd));
    for (char& c : url.scheme) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    rest.remove_prefix(schemeEnd + 3);
  }
  // Reached with a text such as "://host"; one without "://" has already been given "nats".
  if (url.scheme.empty()) return bad(text, "missing protocol scheme");
  // Drop any path, query or fragment.
  const std::size_t pathStart = rest.find_first_of("/?#");
  // Cutting before the search for '@' keeps an '@' in a path or query from being read as user
  // information. In return, '/', '?' and '#' inside a password must be percent-encoded.
  if (pathStart != std::string_view::npos) rest = rest.substr(0, pathStart);

  const std::size_t at = rest.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view info = rest.substr(0, at);
    rest.remove_prefix(at + 1);
    url.hasUser = true;
    // The first colon separates, so "a:b:c" is user "a" with password "b:c". Splitting before
    // decoding lets an encoded colon (%3A) be part of the user. Without a colon the whole text is
    // the user, as with a token.
    const std::size_t colon = info.find(':');
    std::string_view user = info.substr(0, colon);
    if (!percentDecode(user, url.user)) return bad(text, "invalid userinfo");
    if (colon != std::string_view::npos) {
      url.hasPassword = true;
      if (!percentDecode(info.substr(colon + 1), url.password)) return bad(text, "invalid userinfo");
    }
  }

  std::string_view host, port;
  if (!rest.empty() && rest.front() == '[') {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return bad(text, "missing ']' in host");
    // For "[::1]:4222" the bracket closes at index 4, so the host is the 3 characters "::1" and
    // ":4222" remains for the port.
    host = rest.substr(1, close - 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad(text, "invalid port");
      port = after.substr(1);
    }
  } else {
    // Without a colon, npos makes the host the whole text and the port stays empty. IPv6 addresses
    // need the bracketed form, since the last colon is taken here as the start of the port.
    const std::size_t colon = rest.rfind(':');
    host = rest.substr(0, colon);
    if (colon != std::string_view::npos) port = rest.substr(colon + 1);
  }
  if (host.empty()) return bad(text, "missing host");
  if (port.empty()) port = "4222";
  // Five digits at most, and digits only, keep std::stoi() below from throwing; the largest value
  // it can see is 99999, and 65536 upwards is refused.
  if (port.size() > 5) return bad(text, "invalid port");
  for (char c : port) {
    if (c < '0' || c > '9') return bad(text, "invalid port");
  }
  if (std::stoi(std::string(port)) > 65535) return bad(text, "invalid port");
  url.host.assign(host);
  url.port.assign(port);
  const bool ipv6 = url.host.find(':') != std::string::npos;
  url.hostPort = (ipv6 ? "[" + url.host + "]" : url.host) + ":" + url.port;
  return url;
}

}  // namespace callvane::nats
