// Payload encoders: objects that turn a value into message bytes and back.
//
// The client keeps a process-wide registry of them with three entries made
// at start: "json", "obj" (a small self-describing binary form of these
// values) and "default" (plain text). callvane itself publishes raw bytes and
// does its own JSON; the registry is here for tools built on the client.
// The registry is thread-safe; encoders keep no state.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"

namespace callvane::nats {

using Bytes = std::vector<std::uint8_t>;

// What can be encoded: nothing, a text, a byte string, a flag, an integer, a number.
using Value = std::variant<std::monostate, std::string, Bytes, bool, std::int64_t, double>;

// Where a decoded value goes. std::int64_t serves for the platform-width
// integer too.
using DecodeTarget =
    std::variant<std::string*, Bytes*, std::int64_t*, std::int32_t*, float*, double*, bool*, std::uint64_t*>;

class Encoder {
 public:
  virtual ~Encoder() = default;
  // The subject is not used by these encoders; it is there for ones that route by it.
  virtual Expected<std::string> Encode(std::string_view subject, const Value& value) const = 0;
  // On failure the target keeps its value.
  virtual Error Decode(std::string_view subject, std::string_view data, DecodeTarget target) const = 0;
};

// Stores `encoder` under `name`, replacing an earlier one.
void RegisterEncoder(std::string_view name, std::shared_ptr<const Encoder> encoder);
// The encoder registered under `name`, or nullptr.
std::shared_ptr<const Encoder> EncoderForType(std::string_view name);

inline constexpr std::string_view JSON_ENCODER = "json";
inline constexpr std::string_view OBJECT_STREAM_ENCODER = "obj";
inline constexpr std::string_view DEFAULT_ENCODER = "default";

}  // namespace callvane::nats
