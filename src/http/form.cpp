/*
 * Splits URL-encoded text into decoded key and value pairs, and recognises the content type of
 * form bodies. FormValues::parse cuts the text at its separators first and only then passes each
 * half to percentDecode, so an escaped "&" or "=" stays part of its value. Lookups go through the
 * pairs in order of arrival.
 */
#include "http/form.h"

#include <strings.h>

namespace callvane::http {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // Both digits must lie inside the text: "%4" at the end is refused. In "a%2Fb" the digits 2
      // and 15 give 47, the byte for "/".
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = hexValue(text[i + 1]);
      const int lo = hexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

FormValues FormValues::parse(std::string_view text) {
  FormValues values;
  while (!text.empty()) {
    const auto amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    // Tested before decoding, so a raw ";" drops the pair while "%3B" passes.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    // Only the first "=" splits: "a=b=c" gives key a with value b=c, and a bare "a" has an empty
    // value.
    const auto eq = pair.find('=');
    auto key = percentDecode(pair.substr(0, eq), true);
    auto value = percentDecode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1), true);
    if (!key || !value) continue;
    values.pairs_.emplace_back(std::move(*key), std::move(*value));
  }
  return values;
}

std::optional<std::string> FormValues::find(std::string_view key) const {
  for (const auto& [k, v] : pairs_) {
    if (k == key) return v;
  }
  return std::nullopt;
}

std::string FormValues::get(std::string_view key) const { return find(key).value_or(std::string{}); }

bool isFormContentType(std::string_view value) {
  static constexpr std::string_view kForm = "application/x-www-form-urlencoded";
  const auto semicolon = value.find(';');
  const std::string_view media = trim(value.substr(0, semicolon));
  // The sizes are compared first, so strncasecmp stays inside both views, which need not end in a
  // NUL.
  return media.size() == kForm.size() && ::strncasecmp(media.data(), kForm.data(), kForm.size()) == 0;
}

}  // namespace callvane::http
