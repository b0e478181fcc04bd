/*
 * Converts values to message payloads and back in three formats, and keeps the encoders in a
 * registry looked up by name. Encode dispatches on the alternative held by the Value, while Decode
 * dispatches on the pointer held by the DecodeTarget and writes through it only once the data has
 * been accepted. The numeric cases in the Decode switches and the tags of the binary format are
 * positions in those two variants, so reordering either variant changes what this code does. The
 * registry is the only shared mutable state, and its mutex covers lookups as well as changes.
 */
#include "nats/encoders.h"

#include <simdjson.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>

#include "common/json.h"

namespace callvane::nats {
namespace {

// Type names for error texts.
const char* targetTypeName(const DecodeTarget& target) {
  // Indexed by the position in DecodeTarget, so the list must keep the order of that variant.
  static const char* names[] = {"string", "bytes", "int64", "int32", "float32", "float64", "bool", "uint64"};
  return names[target.index()];
}

// Words the error as Go's strconv does, for example: strconv.ParseInt: parsing "x": invalid
// syntax. The function name is only text for the message.
Error syntaxError(std::string_view function, std::string_view data) {
  return Error(ErrorKind::Invalid,
               "strconv." + std::string(function) + ": parsing \"" + std::string(data) + "\": invalid syntax");
}

Error rangeError(std::string_view function, std::string_view data) {
  return Error(ErrorKind::Invalid,
               "strconv." + std::string(function) + ": parsing \"" + std::string(data) + "\": value out of range");
}

// from_chars does not take a leading plus, so it is cut off first, while errors still quote the
// full input. The whole input must be used up: "12x" stops after 12 and is a syntax error, whereas
// 9223372036854775808 is a range error, being one above the int64 maximum.
Expected<std::int64_t> parseSigned(std::string_view data) {
  std::string_view digits = data;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::int64_t v = 0;
  if (digits.empty() || digits.front() == '+') return syntaxError("ParseInt", data);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec == std::errc::result_out_of_range) return rangeError("ParseInt", data);
  if (ec != std::errc() || end != digits.data() + digits.size()) return syntaxError("ParseInt", data);
  return v;
}

Expected<double> parseFloat(std::string_view data) {
  std::string_view text = data;
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The end position is tested before the range, because from_chars also sets it for a number that
  // is too large. So "1e999" is a range error, but "1e999x" is a syntax error.
  if (text.empty() || ec == std::errc::invalid_argument || end != text.data() + text.size())
    return syntaxError("ParseFloat", data);
  if (ec == std::errc::result_out_of_range) return rangeError("ParseFloat", data);
  return v;
}

// to_chars without a precision writes the shortest text that reads back as the same double, such
// as 0.1. That form is far shorter than the buffer, so the error code needs no test.
std::string formatDouble(double v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), v);
  return std::string(buf, end);
}

std::string asText(std::string_view data) { return std::string(data); }
Bytes asBytes(std::string_view data) { return Bytes(data.begin(), data.end()); }

// The plain text format: strings and bytes pass through unchanged, numbers are decimal and flags
// are words. An empty Value becomes an empty payload.
class DefaultEncoder final : public Encoder {
 public:
  Expected<std::string> Encode(std::string_view, const Value& value) const override {
    struct Visitor {
      std::string operator()(std::monostate) const { return {}; }
      std::string operator()(const std::string& s) const { return s; }
      std::string operator()(const Bytes& b) const { return std::string(b.begin(), b.end()); }
      std::string operator()(bool b) const { return b ? "true" : "false"; }
      std::string operator()(std::int64_t n) const { return std::to_string(n); }
      std::string operator()(double d) const { return formatDouble(d); }
    };
    return std::visit(Visitor{}, value);
  }

  Error Decode(std::string_view, std::string_view data, DecodeTarget target) const override {
    switch (target.index()) {
      case 0:
        *std::get<std::string*>(target) = asText(data);
        return {};
      case 1:
        *std::get<Bytes*>(target) = asBytes(data);
        return {};
      case 2:
      case 3: {
        auto n = parseSigned(data);
        if (!n) return n.error();
        // A variant holds one alternative, so just one of these two assignments runs. An int32
        // target receives the low 32 bits: 4294967297 is stored as 1.
        if (auto p = std::get_if<std::int64_t*>(&target)) **p = *n;
        if (auto p = std::get_if<std::int32_t*>(&target))
          **p = static_cast<std::int32_t>(static_cast<std::uint32_t>(*n));
        return {};
      }
      case 4:
      case 5: {
        auto d = parseFloat(data);
        if (!d) return d.error();
        if (auto p = std::get_if<float*>(&target)) **p = static_cast<float>(*d);
        if (auto p = std::get_if<double*>(&target)) **p = *d;
        return {};
      }
      case 6: {
        // The match is exact, including case: "True" is accepted but "tRUE" is not.
        static const std::string_view yes[] = {"1", "t", "T", "TRUE", "true", "True"};
        static const std::string_view no[] = {"0", "f", "F", "FALSE", "false", "False"};
        for (auto y : yes) {
          if (data == y) {
            *std::get<bool*>(target) = true;
            return {};
          }
        }
        for (auto n : no) {
          if (data == n) {
            *std::get<bool*>(target) = false;
            return {};
          }
        }
        return syntaxError("ParseBool", data);
      }
      // Reached by the uint64 target, which has no text decoding here.
      default:
        return Error(ErrorKind::Invalid,
                     std::string("nats: Default Encoder can't decode to type ") + targetTypeName(target));
    }
  }
};

// Standard padded base64. Each three bytes form a 24-bit number that is cut into four 6-bit
// indexes: 1, 2, 3 give 0x010203, indexes 0, 16, 8, 3, and so "AQID".
std::string base64(const Bytes& b) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Adding to i instead of subtracting from the size matters for short input: size() - 2 would
  // wrap around for an empty or one-byte array.
  for (; i + 2 < b.size(); i += 3) {
    const unsigned n = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += alphabet[n & 63];
  }
  // One byte left over gives two characters and two pads (1 becomes "AQ=="); two give three
  // characters and one pad (1, 2 become "AQI="). With nothing left over, neither branch runs.
  if (i + 1 == b.size()) {
    const unsigned n = b[i] << 16;
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == b.size()) {
    const unsigned n = (b[i] << 16) | (b[i + 1] << 8);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

// The JSON format. Numbers and flags are decoded with simdjson, while string and byte targets are
// served before the parser is reached.
class JsonEncoder final : public Encoder {
 public:
  Expected<std::string> Encode(std::string_view, const Value& value) const override {
    struct Visitor {
      Expected<std::string> operator()(std::monostate) const { return std::string("null"); }
      Expected<std::string> operator()(const std::string& s) const {
        std::string out;
        appendJsonString(out, s);
        return out;
      }
      Expected<std::string> operator()(const Bytes& b) const { return "\"" + base64(b) + "\""; }
      Expected<std::string> operator()(bool b) const { return std::string(b ? "true" : "false"); }
      Expected<std::string> operator()(std::int64_t n) const { return std::to_string(n); }
      Expected<std::string> operator()(double d) const {
        // JSON has no notation for NaN or infinity, so these are refused instead of producing a
        // payload that other parsers would reject.
        if (!std::isfinite(d)) return Error(ErrorKind::Invalid, "json: unsupported value: " + formatDouble(d));
        return formatDouble(d);
      }
    };
    return std::visit(Visitor{}, value);
  }

  Error Decode(std::string_view, std::string_view data, DecodeTarget target) const override {
    if (auto p = std::get_if<std::string*>(&target)) {
      std::string_view s = data;
      // The text is not parsed: a pair of outer quotes is dropped and the rest is copied as it
      // stands, so "ab" with or without quotes gives ab. The length test keeps a lone quote from
      // counting as both ends.
      if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
      **p = std::string(s);
      return {};
    }
    if (auto p = std::get_if<Bytes*>(&target)) {
      **p = asBytes(data);
      return {};
    }
    // The parser owns the memory behind doc, so it must outlive every use of doc. By default this
    // parse call copies input that lacks the padding simdjson needs, so data may be any view.
    simdjson::dom::parser parser;
    simdjson::dom::element doc;
    if (auto e = parser.parse(data.data(), data.size()).get(doc))
      return Error(ErrorKind::Invalid, simdjson::error_message(e));
    const auto mismatch = [&] {
      return Error(ErrorKind::Invalid, std::string("json: cannot unmarshal ") + std::string(data) +
                                           " into value of type " + targetTypeName(target));
    };
    switch (target.index()) {
      case 2:
      case 3: {
        std::int64_t n;
        // A number written with a fraction, such as 3.0, is not an int64 to simdjson and ends in
        // the mismatch error.
        if (doc.get_int64().get(n) != simdjson::SUCCESS) return mismatch();
        if (auto p = std::get_if<std::int64_t*>(&target)) **p = n;
        if (auto p = std::get_if<std::int32_t*>(&target)) {
          // Checked before the store, so a value like 2147483648 leaves the target untouched.
          if (n < INT32_MIN || n > INT32_MAX) return mismatch();
          **p = static_cast<std::int32_t>(n);
        }
        return {};
      }
      case 4:
      case 5: {
        double d;
        // Whole numbers are accepted too: simdjson converts 3 to 3.0 here.
        if (doc.get_double().get(d) != simdjson::SUCCESS) return mismatch();
        if (auto p = std::get_if<float*>(&target)) **p = static_cast<float>(d);
        if (auto p = std::get_if<double*>(&target)) **p = d;
        return {};
      }
      case 6: {
        bool b;
        if (doc.get_bool().get(b) != simdjson::SUCCESS) return mismatch();
        *std::get<bool*>(target) = b;
        return {};
      }
      case 7: {
        std::uint64_t n;
        if (doc.get_uint64().get(n) != simdjson::SUCCESS) return mismatch();
        *std::get<std::uint64_t*>(target) = n;
        return {};
      }
    }
    return mismatch();
  }
};

// One tag byte naming the kind of value, then its bytes (integers and
// numbers as 8 bytes, least significant first).
class ObjectStreamEncoder final : public Encoder {
 public:
  Expected<std::string> Encode(std::string_view, const Value& value) const override {
    // The tag is the position in Value: 0 nothing, 1 string, 2 bytes, 3 flag, 4 integer, 5 double.
    // At most one of the tests below matches, and an empty Value is the tag byte alone.
    std::string out(1, static_cast<char>(value.index()));
    if (auto s = std::get_if<std::string>(&value)) out += *s;
    if (auto b = std::get_if<Bytes>(&value)) out.append(b->begin(), b->end());
    if (auto f = std::get_if<bool>(&value)) out += *f ? '\1' : '\0';
    if (auto n = std::get_if<std::int64_t>(&value)) appendWord(out, static_cast<std::uint64_t>(*n));
    if (auto d = std::get_if<double>(&value)) {
      std::uint64_t bits;
      // Copies the bit pattern, so the double comes back exactly, NaN and infinities included.
      std::memcpy(&bits, d, sizeof(bits));
      appendWord(out, bits);
    }
    return out;
  }

  Error Decode(std::string_view, std::string_view data, DecodeTarget target) const override {
    if (data.empty()) return Error(ErrorKind::Invalid, "nats: object stream is empty");
    const auto tag = static_cast<unsigned char>(data[0]);
    const std::string_view body = data.substr(1);
    const Error mismatch(ErrorKind::Invalid,
                         std::string("nats: object stream can't decode to type ") + targetTypeName(target));
    // The tag in the data must fit the target exactly: an integer goes only to an int64 target and
    // a number only to a double, with no conversion to int32 or float. Tag 0 and unknown tags end
    // in the mismatch error.
    switch (tag) {
      case 1:
        // The comma operator stores first, then returns an empty Error, which means success.
        if (auto p = std::get_if<std::string*>(&target)) return **p = std::string(body), Error{};
        return mismatch;
      case 2:
        if (auto p = std::get_if<Bytes*>(&target)) return **p = asBytes(body), Error{};
        return mismatch;
      case 3:
        if (body.size() != 1) return mismatch;
        if (auto p = std::get_if<bool*>(&target)) return **p = body[0] != 0, Error{};
        return mismatch;
      case 4: {
        // readWord indexes eight bytes without a test of its own, so the length must be checked
        // before the call.
        if (body.size() != 8) return mismatch;
        const auto n = static_cast<std::int64_t>(readWord(body));
        if (auto p = std::get_if<std::int64_t*>(&target)) return **p = n, Error{};
        return mismatch;
      }
      case 5: {
        if (body.size() != 8) return mismatch;
        const std::uint64_t bits = readWord(body);
        double d;
        std::memcpy(&d, &bits, sizeof(d));
        if (auto p = std::get_if<double*>(&target)) return **p = d, Error{};
        return mismatch;
      }
    }
    return mismatch;
  }

 private:
  // Shifting fixes the byte order whatever the machine uses: 258 is written as 2, 1 and six zeros.
  static void appendWord(std::string& out, std::uint64_t w) {
    for (int i = 0; i < 8; ++i) out += static_cast<char>((w >> (8 * i)) & 0xff);
  }
  // Goes from the last byte down, because that one is the most significant. The cast to unsigned
  // char stops bytes above 127 from being sign-extended over the bits already gathered.
  static std::uint64_t readWord(std::string_view b) {
    std::uint64_t w = 0;
    for (int i = 7; i >= 0; --i) w = (w << 8) | static_cast<unsigned char>(b[static_cast<std::size_t>(i)]);
    return w;
  }
};

struct Registry {
  std::mutex mu;
  // std::less<> lets find take a string_view without building a std::string.
  std::map<std::string, std::shared_ptr<const Encoder>, std::less<>> encoders;  // guarded by mu

  Registry() {
    encoders.emplace(JSON_ENCODER, std::make_shared<JsonEncoder>());
    encoders.emplace(OBJECT_STREAM_ENCODER, std::make_shared<ObjectStreamEncoder>());
    encoders.emplace(DEFAULT_ENCODER, std::make_shared<DefaultEncoder>());
  }
};

// Built on first use, which C++ makes thread-safe, so the built-in encoders are in place before
// any lookup or registration, even one made during static initialisation.
Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

void RegisterEncoder(std::string_view name, std::shared_ptr<const Encoder> encoder) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  // The replaced encoder may be destroyed here with mu held, so its destructor must not call back
  // into the registry.
  r.encoders[std::string(name)] = std::move(encoder);
}

// Returns a shared pointer copied under the lock, so a caller can go on using its encoder after
// another thread replaces the entry.
std::shared_ptr<const Encoder> EncoderForType(std::string_view name) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.encoders.find(name);
  return it == r.encoders.end() ? nullptr : it->second;
}

}  // namespace callvane::nats
