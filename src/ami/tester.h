// Tester: replays a record file as if it were the live PBX.
//
// The file is read twice: the first pass collects the channel-variable
// answers recorded as "Variable" lines, so lookups during the replay get
// what the PBX answered then; the second pass delivers the AMI events in
// file order, optionally only those of one Linkedid. A file that cannot be
// read twice (a pipe) is copied to a temporary file during the first pass.
//
// Threads: Listen runs on the parser's calling thread, which reads the file
// in blocks of whole lines and, under a parser, processes each block before
// it reads the next (SetBatchDelivery); given only a channel it hands the
// blocks to a dispatcher thread. Each line is parsed once, where the filter,
// the echo and the delivery happen one line at a time, so an echoed line
// comes out just before its event is processed. GetChannelVar is called
// where the events are processed; the answers are complete before the first
// block is delivered.
#pragma once

#include <simdjson.h>

#include <cstdio>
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
  // Reading a block costs little next to processing it, and a hand-over per
  // block costs a wake-up of each thread, which on a busy machine waits for
  // a free core: the replay reads and processes on one thread, which also
  // keeps only one block in memory.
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

  // A line named "Variable" in the first pass: its answer, if it is a record.
  void collectVariable(std::string_view line);
  // Dispatcher thread: filters, echoes and delivers the AMI lines of a block.
  void replay(const LineBlock& block, EventSink& sink);
  void echo(std::string_view line);
  // Puts out the run of echoed lines held back; see echoFrom_.
  void flushEcho();
  [[noreturn]] void readFailed(const std::string& reason);
  // Hands a batch to the dispatcher, or delivers it here when nobody takes
  // events; false once the channel is closed.
  bool handOver(std::unique_ptr<EventBatch> batch);

  std::string filename_;
  EventChannel* defaultChannel_ = nullptr;
  BatchDelivery deliver_;  // when set, used instead of defaultChannel_
  std::unordered_map<std::string, std::unordered_map<std::string, std::string>> vars_;
  simdjson::ondemand::parser json_;  // dispatcher thread only
  std::vector<EventField> fields_;   // dispatcher thread only: the headers of the line in hand
  TestEvent decoded_;                // dispatcher thread only
  // Dispatcher thread only. Echoed lines that follow each other in the
  // block are held as one run [echoFrom_, echoTo_) of the block's bytes and
  // written in one go, without a copy through stdio, before the block goes,
  // before a line that does not continue the run, and before a log entry of
  // this thread (which shares standard output). Not on a terminal, where
  // each line goes out as it is echoed.
  bool holdEcho_ = false;
  const char* echoFrom_ = nullptr;
  const char* echoTo_ = nullptr;
};

}  // namespace callvane
