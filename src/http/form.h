// Decoding of URL-encoded text: query strings, form bodies and path
// segments. Pure functions over bytes (no I/O), safe to feed anything.
//
// A query or form is a list of key=value pairs split at "&". Keys and values
// are percent-decoded and "+" reads as a space. A pair whose key or value
// holds a malformed escape ("%" not followed by two hexadecimal digits) or a
// ";" is dropped whole, as web servers commonly do, so a value can never be
// half-decoded.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace callvane::http {

class FormValues {
 public:
  FormValues() = default;
  // Parses `text` (a query string or an application/x-www-form-urlencoded body).
  static FormValues parse(std::string_view text);

  // The first value of `key`; empty when absent.
  std::string get(std::string_view key) const;
  // The first value of `key`, or nullopt when the key is absent.
  std::optional<std::string> find(std::string_view key) const;
  const std::vector<std::pair<std::string, std::string>>& pairs() const { return pairs_; }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// Percent-decodes `text`; "+" becomes a space when `plusIsSpace`. nullopt
// for a malformed escape.
std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace);

// True when the Content-Type `value` names application/x-www-form-urlencoded
// (letter case and parameters such as charset ignored).
bool isFormContentType(std::string_view value);

}  // namespace callvane::http
