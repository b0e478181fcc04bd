/*
 * Turns text and nested values into compact JSON and reads parsed JSON back into maps and typed
 * fields. On the writing side, every key and text goes through appendJsonString, and JsonWriter
 * places commas by calling separate() ahead of each key, value or opening bracket, so calls must
 * come in document order with begin and end paired. On the reading side, decodeStringMap parses a
 * whole flat object with simdjson, while the json helpers take an object parsed elsewhere, locate
 * a field with findField and convert it, reporting a wrong type through an error text.
 */
#include "common/json.h"

#include <strings.h>

#include <cstring>

namespace callvane {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence starting at s[i], or 0 if it is invalid.
std::size_t utf8SequenceLength(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  const std::size_t left = s.size() - i;
  auto cont = [&](std::size_t k) { return (byte(k) & 0xC0) == 0x80; };
  // Lead bytes start at 0xC2 because 0xC0 and 0xC1 could only encode characters below U+0080,
  // which fit in one byte. The length test comes before cont(), so a sequence cut off by the end
  // of the text is never read past it.
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
    // For example, E0 9F BF would decode to U+07FF, which already fits in two bytes.
    if (c == 0xE0 && byte(i + 1) < 0xA0) return 0;   // overlong
    if (c == 0xED && byte(i + 1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    if (c == 0xF0 && byte(i + 1) < 0x90) return 0;  // overlong
    if (c == 0xF4 && byte(i + 1) >= 0x90) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

// Printable ASCII that stands for itself inside a JSON string, as a table:
// every byte of every written text is looked up here.
constexpr std::array<bool, 256> kPlainBytes = [] {
  // Entries not set below stay false, so control bytes and all bytes from 0x80 up leave the fast
  // copy and are examined one by one. 0x7F counts as plain.
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return plain;
}();

inline bool plainByte(unsigned char c) { return kPlainBytes[c]; }

}  // namespace

void appendJsonString(std::string& out, std::string_view value) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < value.size()) {
    // Most text needs no escaping: copy runs of it in one go.
    std::size_t run = i;
    while (run < value.size() && plainByte(static_cast<unsigned char>(value[run]))) ++run;
    // A run ends at the first byte that is not plain, so unless the text is finished, value[i]
    // below is in range and needs individual handling.
    if (run > i) {
      out.append(value.data() + i, run - i);
      i = run;
      if (i == value.size()) break;
    }
    const unsigned char c = static_cast<unsigned char>(value[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    const std::size_t n = utf8SequenceLength(value, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 break JavaScript parsers that read JSON as code.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(value[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(value[i + 2]) & 0xFE) == 0xA8) {
      // The mask 0xFE ignores the lowest bit, so both E2 80 A8 and E2 80 A9 get here and the last
      // byte picks the escape.
      out += static_cast<unsigned char>(value[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(value.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

// Writes the comma due before the next item. A value right after its key needs none, so the flag
// is used up and first_ stays as it is. Otherwise the innermost open container decides: in
// {"a":1,"b":2} key a finds true and clears it, 1 follows a key, and key b finds false and writes
// the comma. At top level first_ is empty and nothing is written.
void JsonWriter::separate() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

JsonWriter& JsonWriter::beginObject() {
  // Must run before the push, since the comma belongs to the enclosing container, not to the one
  // being opened.
  separate();
  out_.push_back('{');
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::endObject() {
  out_.push_back('}');
  // Needs a matching begin call, as popping an empty vector is undefined. The enclosing entry was
  // already cleared at the begin, so the next sibling gets its comma.
  first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::beginArray() {
  separate();
  out_.push_back('[');
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::endArray() {
  out_.push_back(']');
  first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  separate();
  appendJsonString(out_, name);
  out_.push_back(':');
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view value) {
  separate();
  appendJsonString(out_, value);
  return *this;
}

JsonWriter& JsonWriter::number(std::int64_t value) {
  separate();
  out_ += std::to_string(value);
  return *this;
}

JsonWriter& JsonWriter::unsignedNumber(std::uint64_t value) {
  separate();
  out_ += std::to_string(value);
  return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
  separate();
  out_ += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::null() {
  separate();
  out_ += "null";
  return *this;
}

// The text is inserted unchecked, so it must be exactly one complete JSON value; an empty text
// after a key would leave that key without a value.
JsonWriter& JsonWriter::raw(std::string_view json) {
  separate();
  out_ += json;
  return *this;
}

JsonWriter& JsonWriter::optionalField(std::string_view name, std::string_view value) {
  if (!value.empty()) field(name, value);
  return *this;
}

JsonWriter& JsonWriter::stringMap(const StringMap& map) {
  beginObject();
  for (const auto& [k, v] : map) field(k, v);
  return endObject();
}

// Resets the nesting state along with the text, so a writer abandoned halfway through an object
// can start a new document.
void JsonWriter::clear() {
  out_.clear();
  first_.clear();
  afterKey_ = false;
}

std::string encodeStringMap(const StringMap& map) {
  std::string out;
  // A guess of 32 bytes per entry plus the two braces; longer content just makes the string grow.
  out.reserve(32 * map.size() + 2);
  out.push_back('{');
  bool first = true;
  for (const auto& [k, v] : map) {
    if (!first) out.push_back(',');
    first = false;
    appendJsonString(out, k);
    out.push_back(':');
    appendJsonString(out, v);
  }
  out.push_back('}');
  return out;
}

std::optional<StringMap> decodeStringMap(std::string_view json, std::string* error) {
  // One parser per thread keeps its buffers between calls. Each parse overwrites the previous
  // document, so keys and values are copied into the map before returning.
  thread_local simdjson::dom::parser parser;
  simdjson::dom::element doc;
  auto fail = [&](std::string message) -> std::optional<StringMap> {
    if (error) *error = std::move(message);
    return std::nullopt;
  };
  if (auto err = parser.parse(json.data(), json.size()).get(doc)) return fail(simdjson::error_message(err));
  simdjson::dom::object object;
  if (doc.get(object)) return fail("json: cannot unmarshal non-object into map of strings");
  StringMap map;
  for (auto field : object) {
    std::string_view value;
    // get() returns an error code, so true means the value is not a text. Null fails here too,
    // unlike in the readString helpers.
    if (field.value.get(value)) {
      return fail("json: cannot unmarshal non-string into Go value of type string (key " +
                  std::string(field.key) + ")");
    }
    // Record files keep keys sorted, so appending at the end is the common
    // case; otherwise the last duplicate wins, as with the usual decoders.
    if (map.empty() || std::prev(map.end())->first < field.key) {
      map.emplace_hint(map.end(), std::string(field.key), std::string(value));
    } else {
      // Reached for a key that is equal to or below the largest so far: {"b":"1","a":"2","b":"3"}
      // ends as a=2, b=3.
      map.insert_or_assign(std::string(field.key), std::string(value));
    }
  }
  return map;
}

namespace json {

bool validUtf8(std::string_view text) { return simdjson::validate_utf8(text.data(), text.size()); }

// The first exact match ends the search, while a case-folded one is only remembered in case no
// exact one follows. With {"NAME":1,"name":2}, "name" finds 2 and "Name" finds 1.
std::optional<simdjson::dom::element> findField(simdjson::dom::object object, std::string_view name) {
  std::optional<simdjson::dom::element> folded;
  for (auto field : object) {
    if (field.key == name) return field.value;
    // Equal sizes are required first, because strncasecmp over name.size() bytes alone would
    // accept a longer key that merely starts with the name.
    if (!folded && field.key.size() == name.size() &&
        strncasecmp(field.key.data(), name.data(), name.size()) == 0) {
      folded = field.value;
    }
  }
  return folded;
}

namespace {
std::string typeError(std::string_view name, const char* want, simdjson::dom::element value) {
  const char* got = "value";
  switch (value.type()) {
    case simdjson::dom::element_type::STRING: got = "string"; break;
    case simdjson::dom::element_type::INT64:
    case simdjson::dom::element_type::UINT64:
    case simdjson::dom::element_type::DOUBLE: got = "number"; break;
    case simdjson::dom::element_type::BOOL: got = "bool"; break;
    case simdjson::dom::element_type::ARRAY: got = "array"; break;
    case simdjson::dom::element_type::OBJECT: got = "object"; break;
    case simdjson::dom::element_type::NULL_VALUE: got = "null"; break;
  }
  return std::string("json: cannot unmarshal ") + got + " into field " + std::string(name) + " of type " + want;
}
}  // namespace

bool readString(simdjson::dom::object object, std::string_view name, std::string& out, std::string& error) {
  return readString(findField(object, name), name, out, error);
}

bool readString(simdjson::dom::object object, std::string_view name, std::string_view& out, std::string& error) {
  auto value = findField(object, name);
  // Null is treated like an absent field, so the caller's preset value in `out` acts as the
  // default.
  if (!value || value->is_null()) return true;
  if (value->get(out)) {
    error = typeError(name, "string", *value);
    return false;
  }
  return true;
}

bool readString(const std::optional<simdjson::dom::element>& value, std::string_view name, std::string& out,
                std::string& error) {
  if (!value || value->is_null()) return true;
  std::string_view text;
  if (value->get(text)) {
    error = typeError(name, "string", *value);
    return false;
  }
  out.assign(text);
  return true;
}

bool readInt(simdjson::dom::object object, std::string_view name, std::int64_t& out, std::string& error) {
  auto value = findField(object, name);
  if (!value || value->is_null()) return true;
  // Read into a local so that `out` changes only on success. A number with a fraction or beyond
  // the signed 64-bit range also fails, and the error then says "number" into "int".
  std::int64_t number = 0;
  if (value->get(number)) {
    error = typeError(name, "int", *value);
    return false;
  }
  out = number;
  return true;
}

bool readBool(simdjson::dom::object object, std::string_view name, bool& out, std::string& error) {
  auto value = findField(object, name);
  if (!value || value->is_null()) return true;
  bool flag = false;
  if (value->get(flag)) {
    error = typeError(name, "bool", *value);
    return false;
  }
  out = flag;
  return true;
}

bool readObject(simdjson::dom::object object, std::string_view name, std::optional<simdjson::dom::object>& out,
                std::string& error) {
  return readObject(findField(object, name), name, out, error);
}

bool readObject(const std::optional<simdjson::dom::element>& value, std::string_view name,
                std::optional<simdjson::dom::object>& out, std::string& error) {
  // `out` is not reset here, so it must be empty on entry if the caller wants nullopt to mean
  // absent.
  if (!value || value->is_null()) return true;
  simdjson::dom::object inner;
  if (value->get(inner)) {
    error = typeError(name, "object", *value);
    return false;
  }
  // This is a handle into the parsed document, not a copy, so it is usable only while that
  // document is.
  out = inner;
  return true;
}

}  // namespace json
}  // namespace callvane
