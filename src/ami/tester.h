// Tester: replays a record file as if it were the live PBX.
//
// The file is read twice: the first pass collects the channel-variable
// answers recorded as "Variable" lines, so lookups during the replay get
// what the PBX answered then; the second pass delivers the AMI events in
// file order, optionally only those of one Linkedid.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tracking/event_source.h"

namespace callvane {

struct TestEvent {
  std::string Event;
  EventMap Data;
};

// Parses one record line; false for anything that is not an AMI record.
bool parseLine(std::string_view line, TestEvent& event);

// Reads a file line by line with the replay's 64 KiB line limit. Memory stays
// bounded whatever the file holds: a longer line ends the reading.
class LineReader {
 public:
  static constexpr std::size_t kMaxLine = 64 * 1024;

  explicit LineReader(std::FILE* file);
  // The next line without its newline (and a trailing CR); nullopt at the
  // end, on a read error, or at a line that does not fit the limit. The view
  // is valid until the next call.
  std::optional<std::string_view> next();

 private:
  std::FILE* file_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;  // first unread byte
  std::size_t end_ = 0;    // one past the last byte read
  bool eof_ = false;
  bool stopped_ = false;
};

class Tester : public EventReader {
 public:
  explicit Tester(std::string filename) : filename_(std::move(filename)) {}

  void Listen() override;
  void SetEventHandler(EventChannel* channel) override { defaultChannel_ = channel; }
  std::pair<std::string, bool> GetChannelVar(const std::string& channel, const std::string& variable) override;

  bool DisableOutput = false;
  std::string EventFilter;

 private:
  std::string filename_;
  EventChannel* defaultChannel_ = nullptr;
  std::unordered_map<std::string, std::unordered_map<std::string, std::string>> vars_;
};

}  // namespace callvane
