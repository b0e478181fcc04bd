/*
 * Builds XML by appending straight to one string, with no tree and no second pass. A start tag
 * stays without its '>' so that attributes can still be added; the next child, text or end tag
 * completes it. A stack of open names supplies the end tags, so opens and closes must balance.
 * Attribute values and text are escaped on the way in, while element and attribute names are
 * written as given.
 */
#include "uni/xml.h"

namespace callvane {
namespace {

// Length of a valid UTF-8 sequence at s[i] (1 for ASCII), or 0 when invalid.
std::size_t utf8Length(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  if (c < 0x80) return 1;
  const std::size_t left = s.size() - i;
  const auto cont = [&](std::size_t k) { return (byte(k) & 0xC0) == 0x80; };
  // C0 and C1 could only start overlong forms of ASCII. `left` is tested first so that no byte
  // past the end is read.
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
    // E0 9F BF would be an overlong U+07FF, and ED A0 80 the surrogate U+D800; neither is valid
    // UTF-8.
    if (c == 0xE0 && byte(i + 1) < 0xA0) return 0;
    if (c == 0xED && byte(i + 1) >= 0xA0) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    // Second bytes below 90 after F0 would encode less than U+10000, and those from 90 after F4
    // more than U+10FFFF.
    if (c == 0xF0 && byte(i + 1) < 0x90) return 0;
    if (c == 0xF4 && byte(i + 1) >= 0x90) return 0;
    return 4;
  }
  return 0;
}

// The character reference for a byte that must be escaped, or null.
const char* escapeOf(char c) {
  switch (c) {
    case '"':
      return "&#34;";
    case '\'':
      return "&#39;";
    case '&':
      return "&amp;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '\t':
      return "&#x9;";
    case '\n':
      return "&#xA;";
    case '\r':
      return "&#xD;";
    default:
      return nullptr;
  }
}

}  // namespace

void appendXmlEscaped(std::string& out, std::string_view value) {
  std::size_t i = 0;
  while (i < value.size()) {
    const char c = value[i];
    if (const char* escape = escapeOf(c)) {
      out += escape;
      ++i;
      continue;
    }
    const std::size_t n = utf8Length(value, i);
    // Only one byte is skipped, so reading resumes at the very next one: E2 82 41 gives two U+FFFD
    // and then "A".
    if (n == 0 || (n == 1 && static_cast<unsigned char>(c) < 0x20)) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    // U+FFFE and U+FFFF are well-formed UTF-8 but no XML characters.
    const bool nonCharacter = n == 3 && static_cast<unsigned char>(c) == 0xEF &&
                              static_cast<unsigned char>(value[i + 1]) == 0xBF &&
                              static_cast<unsigned char>(value[i + 2]) >= 0xBE;
    if (nonCharacter) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(value.substr(i, n));
    }
    i += n;
  }
}

void XmlWriter::finishStartTag() {
  if (inStartTag_) {
    out_.push_back('>');
    inStartTag_ = false;
  }
}

XmlWriter& XmlWriter::open(std::string_view name) {
  finishStartTag();
  out_.push_back('<');
  out_ += name;
  open_.emplace_back(name);
  inStartTag_ = true;
  return *this;
}

XmlWriter& XmlWriter::attribute(std::string_view name, std::string_view value) {
  if (!inStartTag_) return *this;
  out_.push_back(' ');
  out_ += name;
  out_ += "=\"";
  appendXmlEscaped(out_, value);
  out_.push_back('"');
  return *this;
}

XmlWriter& XmlWriter::text(std::string_view value) {
  // Even an empty value completes the start tag, so attributes after it are ignored.
  finishStartTag();
  appendXmlEscaped(out_, value);
  return *this;
}

XmlWriter& XmlWriter::close() {
  if (open_.empty()) return *this;
  finishStartTag();
  out_ += "</";
  out_ += open_.back();
  out_.push_back('>');
  open_.pop_back();
  return *this;
}

}  // namespace callvane
