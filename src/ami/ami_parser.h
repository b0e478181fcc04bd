// AmiParser: turns the bytes of one AMI connection into messages.
//
// AMI is a line protocol: the server first sends one greeting line, then
// messages made of "Name: value" lines, each message ended by a blank line.
// The parser does no I/O: the connection feeds it whatever it read and asks
// for complete items. Lines may end in CRLF or a bare LF. Memory is bounded
// by the limits below; breaking one is a protocol error after which the
// connection must be dropped. Not thread-safe: one parser per connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace callvane {

// One AMI message: its headers in the order they came, names and values kept
// in one buffer (two allocations per message, not two per header). Where a
// name repeats, the last value counts, as in a map.
class AmiMessage {
 public:
  AmiMessage() = default;
  explicit AmiMessage(const StringMap& headers);

  // Adds a header after the others (a repeated name hides the earlier value).
  void add(std::string_view name, std::string_view value);
  // Replaces every header of that name by one with this value.
  void set(std::string_view name, std::string_view value);
  // The value of the last header of that name.
  std::optional<std::string_view> find(std::string_view name) const;
  std::string get(std::string_view name) const { return std::string(find(name).value_or("")); }

  bool empty() const { return headers_.empty(); }
  // Roughly what the message takes in memory: what bounds the events a
  // reader holds back.
  std::size_t bytes() const { return sizeof(*this) + text_.capacity() + headers_.capacity() * sizeof(Header); }
  // Gives back the room reserved for headers to come: for a message kept a
  // while, which only grows when a reader reserves for the common case.
  void compact() {
    text_.shrink_to_fit();
    headers_.shrink_to_fit();
  }
  StringMap toMap() const;
  // The JSON object encodeStringMap(toMap()) writes, made without the map.
  std::string json() const;

 private:
  struct Header {
    std::uint32_t name;  // offsets into text_
    std::uint32_t nameSize;
    std::uint32_t value;
    std::uint32_t valueSize;
  };
  std::string_view name(const Header& h) const { return std::string_view(text_).substr(h.name, h.nameSize); }
  std::string_view value(const Header& h) const { return std::string_view(text_).substr(h.value, h.valueSize); }

  std::string text_;
  std::vector<Header> headers_;
};

class AmiParser {
 public:
  static constexpr std::size_t kMaxLine = 64 * 1024;  // longest line, without its line end
  static constexpr std::size_t kMaxHeaders = 1024;    // header lines in one message

  enum class Result { NeedMore, Greeting, Message, Error };

  // A parser for a client expects the greeting line first; one for a server
  // (the simulator) reads messages from the first byte on.
  explicit AmiParser(bool expectGreeting = true) : expectGreeting_(expectGreeting) {}

  void feed(std::string_view bytes);

  // The next complete item. After Greeting read greeting(); after Message take
  // the message with takeMessage(); after Error read error() (it sticks).
  Result next();

  const std::string& greeting() const { return greeting_; }
  AmiMessage takeMessage() {
    AmiMessage message = std::move(message_);
    message_ = AmiMessage();
    return message;
  }
  const std::string& error() const { return error_; }

 private:
  // Handles one complete line; returns the item it completes, if any.
  Result line(std::string_view text);

  std::string buffer_;
  std::size_t begin_ = 0;    // first unconsumed byte of buffer_
  std::size_t scanned_ = 0;  // bytes after begin_ already known to hold no LF
  bool expectGreeting_;
  std::string greeting_;
  AmiMessage message_;
  std::size_t headers_ = 0;  // header lines in the message being read
  std::string error_;
};

// Writes one message in wire form: "Name: value" lines and a blank line,
// headers named in `first` leading in that order, the rest in map order.
// Returns the name of the first header whose name or value holds a CR or LF
// (such a message would smuggle extra lines onto the wire) and writes nothing
// then; returns an empty text on success.
std::string appendAmiMessage(std::string& out, const StringMap& headers,
                             std::initializer_list<std::string_view> first = {"Action", "ActionID"});

}  // namespace callvane
