/*
 * Turns the configured HTTP values into listener, TLS, access and link settings, or into the error
 * for the first value that fails. Checks run in order: port, listen address, TLS pair, tokens,
 * public URL. TLS must come before the URL, because the default URL takes its scheme from the TLS
 * result.
 */
#include "service/http_settings.h"

#include <arpa/inet.h>
#include <unistd.h>

namespace callvane {

namespace {

// The five-character cap keeps value at 99999 or less, so it cannot overflow before the range
// check: 65536 is refused, 00080 passes.
bool validPort(const std::string& port) {
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

bool startsWith(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

Error invalid(std::string text) { return Error(ErrorKind::Invalid, std::move(text)); }

}  // namespace

Expected<HttpSettings> resolveHttpSettings(const HttpConfig& http) {
  HttpSettings s;
  s.port = http.port;
  if (!http.port.empty() && !validPort(http.port)) {
    return invalid("http.port must be a number from 0 to 65535, not " + http.port);
  }

  const std::string host = http.listen.empty() ? std::string("0.0.0.0") : http.listen;
  // Large enough for either family's result. Only the return value matters: inet_pton resolves no
  // names, so "localhost" is refused.
  in6_addr scratch{};
  if (::inet_pton(AF_INET, host.c_str(), &scratch) == 1) {
    s.address = host + ":" + http.port;
  } else if (::inet_pton(AF_INET6, host.c_str(), &scratch) == 1) {
    // Brackets part address from port: ::1 with port 80 gives [::1]:80.
    s.address = "[" + host + "]:" + http.port;
  } else {
    return invalid("http.listen must be an IPv4 or IPv6 address, not " + http.listen);
  }

  if (http.tlsCert.empty() != http.tlsKey.empty()) return invalid("http.tls_cert and http.tls_key go together");
  if (!http.tlsCert.empty()) {
    for (const auto* file : {&http.tlsCert, &http.tlsKey}) {
      if (::access(file->c_str(), R_OK) != 0) return invalid("cannot read " + *file);
    }
    s.tls = true;
    s.server.tlsCert = http.tlsCert;
    s.server.tlsKey = http.tlsKey;
  }

  for (const auto& [key, token] :
       {std::pair{"http.token", &http.token}, std::pair{"http.read_token", &http.readToken}}) {
    // The message names the key and leaves the token out, so the error does not reveal it.
    if (!token->empty() && !http::validToken(*token)) {
      return invalid(std::string(key) + " must be 1 to 1024 characters of A-Z, a-z, 0-9 and -._~+/=");
    }
  }
  s.access.controlToken = http.token;
  s.access.readToken = http.readToken;

  if (http.publicUrl.empty()) {
    s.publicUrl = std::string(s.tls ? "https" : "http") + "://127.0.0.1:" + http.port;
  } else if (startsWith(http.publicUrl, "http://") || startsWith(http.publicUrl, "https://")) {
    s.publicUrl = http.publicUrl;
    while (s.publicUrl.back() == '/') s.publicUrl.pop_back();
  } else {
    return invalid("http.public_url must begin with http:// or https://");
  }
  return s;
}

}  // namespace callvane
