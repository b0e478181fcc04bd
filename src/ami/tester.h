// Tester: replays a record file as if it were the live PBX.
//
// The file is read twice: the first pass collects the channel-variable
// answers recorded as "Variable" lines, so lookups during the replay get
// what the PBX answered then; the second pass delivers the AMI events in
// file order, optionally only those of one Linkedid. A file that cannot be
// read twice (a pipe) is copied to a temporary file during the first pass.
//
// Threads: Listen runs the first pass on the parser's calling thread, then
// starts a reader thread that reads the file in large blocks of whole lines
// and reads the JSON of each line (pure work: it neither logs nor prints),
// while Listen's thread processes the block before: under a parser it
// processes each block itself (SetBatchDelivery); given only a channel it
// hands the blocks to a dispatcher thread. Only a few blocks are in flight,
// and their storage goes back to the reader. The filter, the echo, the
// general decoding of a line the quick reader refused, the log lines and
// the delivery happen one line at a time where the events are processed, so
// an echoed line comes out just before its event is processed. GetChannelVar
// is called there too; the answers are complete before the reader starts.
#pragma once

#include <simdjson.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ami/record_file.h"
#include "common/event_source.h"

namespace callvane {

class Tester : public EventReader {
 public:
  explicit Tester(std::string filename) : filename_(std::move(filename)) {}

  // Ends the process ("cannot read test file", status 1) when the file
  // cannot be opened or read; a read error in the second pass ends it once
  // the events before it have been processed.
  void Listen() override;
  void SetEventHandler(EventChannel* channel) override { defaultChannel_ = channel; }
  // Blocks are processed on Listen's thread: one hand-over per large block
  // from the reader thread, none to a dispatcher.
  bool SetBatchDelivery(BatchDelivery deliver) override {
    deliver_ = std::move(deliver);
    return true;
  }
  std::pair<std::string, bool> GetChannelVar(const std::string& channel, const std::string& variable) override;

  bool DisableOutput = false;
  std::string EventFilter;

 private:
  class Block;
  class Failure;
  struct ReadBlock;
  using ReadChannel = Channel<std::unique_ptr<ReadBlock>>;

  // Lines per block and blocks in flight: a hand-over per block costs a
  // wake-up of each thread, which on a busy machine waits for a free core,
  // so a block holds about a thousand events; and with two blocks queued
  // the memory stays at a few MiB whatever the file's size.
  static constexpr std::size_t kReadBlockSize = 512 * 1024;
  static constexpr std::size_t kBlocksQueued = 2;

  // A line named "Variable" in the first pass: its answer, if it is a record.
  void collectVariable(std::string_view line);
  // Reader thread: cuts `events` into blocks and reads their lines, until
  // the end, a read error (sent as a block of its own) or `out` closes.
  static void readAhead(std::FILE* events, ReadChannel& out, ReadChannel& spare);
  // Reader thread: reads the AMI lines of the block's text into it.
  static void readLines(simdjson::ondemand::parser& parser, ReadBlock& block);
  // Where events are processed: filters, echoes and delivers the AMI lines
  // of a block.
  void replay(const ReadBlock& block, EventSink& sink);
  void echo(std::string_view line);
  [[noreturn]] void readFailed(const std::string& reason);
  // Hands a batch to the dispatcher, or delivers it here when nobody takes
  // events; false once the channel is closed.
  bool handOver(std::unique_ptr<EventBatch> batch);

  std::string filename_;
  EventChannel* defaultChannel_ = nullptr;
  BatchDelivery deliver_;  // when set, used instead of defaultChannel_
  std::unordered_map<std::string, std::unordered_map<std::string, std::string>> vars_;
  TestEvent decoded_;  // first pass, then where events are processed
};

}  // namespace callvane
