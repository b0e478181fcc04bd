// libFuzzer target for the NATS protocol parser.
//
// Feeds the input whole, then split in two at a position taken from the
// input, and requires the same lines to come out and the same verdict: the
// parser must not depend on how the socket cut the stream, and must never
// crash, hang or read outside its chunk on any input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "nats/parser.h"

namespace {

using callvane::nats::Parser;
using callvane::nats::ParserHandler;

struct Recorder : ParserHandler {
  std::vector<std::string> events;
  void onMsg(std::string_view subject, std::string_view reply, bool hasReply, std::uint64_t sid,
             std::string_view payload) override {
    std::string e = "M|";
    e.append(subject).append("|").append(hasReply ? reply : "-").append("|").append(std::to_string(sid)).append("|");
    e.append(payload);
    events.push_back(std::move(e));
  }
  void onHMsg(std::string_view subject, std::string_view reply, bool hasReply, std::uint64_t sid,
              std::string_view headers, std::string_view payload) override {
    std::string e = "H|";
    e.append(subject).append("|").append(hasReply ? reply : "-").append("|").append(std::to_string(sid)).append("|");
    e.append(headers).append("|").append(payload);
    events.push_back(std::move(e));
  }
  void onPing() override { events.emplace_back("PING"); }
  void onPong() override { events.emplace_back("PONG"); }
  void onInfo(std::string_view json) override { events.push_back("I|" + std::string(json)); }
  void onErr(std::string_view text) override { events.push_back("E|" + std::string(text)); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t cut = data[0] % size;
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);

  Recorder whole;
  Parser p1(whole, 1 << 16);
  const bool wholeFailed = static_cast<bool>(p1.parse(input));

  Recorder split;
  Parser p2(split, 1 << 16);
  // Copies, so that reading past a chunk is caught by the address sanitizer.
  const std::string first = input.substr(0, std::min(cut, input.size()));
  const std::string second = input.substr(first.size());
  bool splitFailed = static_cast<bool>(p2.parse(first));
  if (!splitFailed) splitFailed = static_cast<bool>(p2.parse(second));

  if (whole.events != split.events || wholeFailed != splitFailed) std::abort();
  return 0;
}
