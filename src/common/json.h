// JSON as callvane writes and reads it.
//
// The writer produces the byte-exact form peers and record files expect:
// compact, keys in the order the caller writes them, "<", ">" and "&"
// escaped as \u003c, \u003e and \u0026, U+2028/U+2029 escaped, and invalid
// UTF-8 replaced by U+FFFD. Reading goes through simdjson; the helpers below
// add the one rule it does not have, matching object keys without regard to
// letter case, which configuration files and AMI records rely on.
#pragma once

#include <simdjson.h>

#include <strings.h>

#include <array>
#include <cstring>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace callvane {

// An AMI event or any flat JSON object of texts, keys in ascending byte order.
using StringMap = std::map<std::string, std::string, std::less<>>;

class JsonWriter {
 public:
  JsonWriter() = default;

  JsonWriter& beginObject();
  JsonWriter& endObject();
  JsonWriter& beginArray();
  JsonWriter& endArray();
  JsonWriter& key(std::string_view name);
  JsonWriter& string(std::string_view value);
  JsonWriter& number(std::int64_t value);
  JsonWriter& unsignedNumber(std::uint64_t value);
  JsonWriter& boolean(bool value);
  JsonWriter& null();
  // Inserts already-encoded JSON as one value.
  JsonWriter& raw(std::string_view json);

  // Shorthands for `key(name)` followed by the value.
  JsonWriter& field(std::string_view name, std::string_view value) { return key(name).string(value); }
  JsonWriter& field(std::string_view name, const char* value) { return key(name).string(value); }
  JsonWriter& field(std::string_view name, std::int64_t value) { return key(name).number(value); }
  JsonWriter& field(std::string_view name, int value) { return key(name).number(value); }
  JsonWriter& field(std::string_view name, bool value) { return key(name).boolean(value); }
  // Writes the field only when `value` is not empty ("omitted when empty").
  JsonWriter& optionalField(std::string_view name, std::string_view value);
  // A map of texts as an object with keys in ascending byte order.
  JsonWriter& stringMap(const StringMap& map);

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }
  void clear();

 private:
  void separate();

  std::string out_;
  std::vector<bool> first_;  // one entry per open object/array
  bool afterKey_ = false;
};

// Appends `value` as a quoted JSON string with the escaping rules above.
void appendJsonString(std::string& out, std::string_view value);

// Encodes a flat map of texts as a JSON object.
std::string encodeStringMap(const StringMap& map);

// Decodes a JSON object whose values are all texts. Any other value type,
// or text that is not one JSON object, fails with a message in `error`.
std::optional<StringMap> decodeStringMap(std::string_view json, std::string* error = nullptr);

namespace json {

// Looks up `name` in `object` without regard to letter case. Like the usual
// decoders, an exact match wins over a case-folded one.
std::optional<simdjson::dom::element> findField(simdjson::dom::object object, std::string_view name);

// Looks up several names in one pass over `object`, each matched as
// findField matches it; found[i] is the value of names[i]. Decoding a record
// this way costs one walk over its fields, not one per field.
template <std::size_t N>
void findFields(simdjson::dom::object object, const std::array<std::string_view, N>& names,
                std::array<std::optional<simdjson::dom::element>, N>& found) {
  std::array<bool, N> exact{};
  for (auto field : object) {
    const std::string_view key = field.key;
    for (std::size_t i = 0; i < N; ++i) {
      if (exact[i] || key.size() != names[i].size()) continue;
      if (key == names[i]) {
        found[i] = field.value;
        exact[i] = true;
      } else if (!found[i] && strncasecmp(key.data(), names[i].data(), key.size()) == 0) {
        found[i] = field.value;
      }
    }
  }
}

// A strict one-pass reader for JSON in exactly the compact form JsonWriter
// produces: no whitespace, and strings without escapes or control bytes.
// Hot paths that read back their own output (the history's records) try it
// first and decode with simdjson whenever it gives up; it gives up on any
// other form rather than guess, so a text it accepts means what simdjson
// would read. Values are views into the text: copy them before it goes.
// The caller checks the whole text is valid UTF-8 (see `validUtf8`).
class CompactReader {
 public:
  explicit CompactReader(std::string_view text) : at_(text.data()), end_(text.data() + text.size()) {}

  bool atEnd() const { return at_ == end_; }
  // Takes `c` when it is the next byte.
  bool consume(char c) {
    if (at_ == end_ || *at_ != c) return false;
    ++at_;
    return true;
  }
  inline bool string(std::string_view& out);

  // Reads one object whose keys are all among `names`, each at most once:
  // `field(i)` reads the value of names[i] and returns false to give up.
  // Keys in the order of `names` (the order the writer writes them) are
  // matched with one comparison each.
  template <std::size_t N, typename F>
  bool fields(const std::array<std::string_view, N>& names, F&& field) {
    static_assert(N <= 32);
    if (!consume('{')) return false;
    if (consume('}')) return true;
    std::uint32_t seen = 0;
    std::size_t next = 0;
    do {
      std::size_t i = N;
      if (next < N && takeKey(names[next])) {
        i = next;
      } else {
        std::string_view key;
        if (!string(key) || !consume(':')) return false;
        for (std::size_t k = 0; k < N && i == N; ++k) {
          if (names[k] == key) i = k;
        }
      }
      if (i == N || (seen >> i & 1)) return false;
      seen |= std::uint32_t(1) << i;
      next = i + 1;
      if (!field(i)) return false;
    } while (consume(','));
    return consume('}');
  }

 private:
  // Takes `"name":` when it comes next.
  bool takeKey(std::string_view name) {
    const std::size_t n = name.size();
    if (std::size_t(end_ - at_) < n + 3 || at_[0] != '"' || at_[n + 1] != '"' || at_[n + 2] != ':') return false;
    // Keys are short: eight bytes at a time beats a call to memcmp.
    const char* a = at_ + 1;
    const char* b = name.data();
    std::size_t left = n;
    for (; left >= 8; left -= 8, a += 8, b += 8) {
      std::uint64_t x, y;
      std::memcpy(&x, a, 8);
      std::memcpy(&y, b, 8);
      if (x != y) return false;
    }
    for (; left > 0; --left) {
      if (*a++ != *b++) return false;
    }
    at_ += n + 3;
    return true;
  }

  // Non-zero when one of the eight bytes in `w` ends or escapes a string
  // or is a raw control byte (the usual tricks: a byte equal to zero after
  // the xor, or below 0x20). The lowest flagged byte is exact: the tricks
  // only err above a true hit.
  static std::uint64_t specialBytes(std::uint64_t w) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    auto zeroByte = [](std::uint64_t x) { return (x - kOnes) & ~x & kHigh; };
    return zeroByte(w ^ (kOnes * '"')) | zeroByte(w ^ (kOnes * '\\')) | ((w - kOnes * 0x20) & ~w & kHigh);
  }

  const char* at_;
  const char* end_;
};

bool validUtf8(std::string_view text);

bool CompactReader::string(std::string_view& out) {
  if (!consume('"')) return false;
  const char* const start = at_;
  const char* p = at_;
  if (end_ - p >= 8) {
    for (;;) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      if (const std::uint64_t special = specialBytes(w)) {
        p += __builtin_ctzll(special) / 8;
        break;
      }
      p += 8;
      if (end_ - p < 8) break;
    }
  }
  while (p != end_ && *p != '"' && *p != '\\' && static_cast<unsigned char>(*p) >= 0x20) ++p;
  // Escapes and raw control bytes are left to the general decoder.
  if (p == end_ || *p != '"') return false;
  out = std::string_view(start, std::size_t(p - start));
  at_ = p + 1;
  return true;
}

// Typed reads of one field. Absent fields leave `out` untouched and succeed;
// a field of the wrong type fails and sets `error` to a decoder-style text.
bool readString(simdjson::dom::object object, std::string_view name, std::string& out, std::string& error);
// The same as a view into the parser's buffers, valid while the parsed document is.
bool readString(simdjson::dom::object object, std::string_view name, std::string_view& out, std::string& error);
// The same for a value already found (by findFields); `name` is for the error.
bool readString(const std::optional<simdjson::dom::element>& value, std::string_view name, std::string& out,
                std::string& error);
bool readObject(const std::optional<simdjson::dom::element>& value, std::string_view name,
                std::optional<simdjson::dom::object>& out, std::string& error);
bool readInt(simdjson::dom::object object, std::string_view name, std::int64_t& out, std::string& error);
bool readBool(simdjson::dom::object object, std::string_view name, bool& out, std::string& error);
// A nested object; absent or null gives nullopt.
bool readObject(simdjson::dom::object object, std::string_view name, std::optional<simdjson::dom::object>& out,
                std::string& error);

}  // namespace json
}  // namespace callvane
