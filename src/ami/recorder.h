// Recorder: appends record lines to a record file.
//
// A record line is "PREFIX[TIME] EVENT PAYLOAD\n": "AMI" for what the PBX
// sent (and channel-variable answers), "UNI" for universal events sent out;
// TIME is the local write time to the second; PAYLOAD is one JSON object.
// The replay reader (tester.h) reads these files back.
//
// Daily mode writes to "<dir>/YYYY-MM-DD.ami.log" and moves to the next
// day's file with the first line written on a new day. Per-run mode writes to
// "<dir>/YYYYMMDDhhmmss.log" (the start time) and runs a marker thread: once
// the recorder has been quiet for a second it appends "# N" and prints
// "READY" on standard error, telling the operator that everything received
// so far is in the file.
//
// Write may be called from any thread; one lock covers the day check, the
// reopen and the lines, and each call's lines are written with one write
// call, so lines never interleave.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/channel.h"
#include "common/error.h"
#include "common/time.h"

namespace callvane {

using RecordMode = std::uint32_t;
constexpr RecordMode kDailyMode = 0;
constexpr RecordMode kPerRunMode = 1;

struct RecorderOptions {
  std::function<Time()> clock = [] { return Time::now(); };  // local time of names and lines
  std::chrono::milliseconds quietInterval{1000};             // per-run: quiet time before a marker
  std::ostream* readyStream = nullptr;                       // per-run: where "READY" goes; null: stderr
};

class Recorder {
 public:
  // Creates `dir` if missing (not its parents) and opens the mode's file,
  // continuing it if it exists.
  static Expected<std::unique_ptr<Recorder>> NewRecorder(const std::string& dir, RecordMode mode,
                                                         RecorderOptions options = {});
  ~Recorder();  // Terminate(), then closes the file
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Appends one line. Line breaks inside `event` or `payload` are written as
  // spaces: a record is always exactly one line. In daily mode a failed
  // reopen loses the line and is retried by the next write.
  Error Write(std::string_view event, std::string_view payload, std::string_view prefix);

  // Appends one line per (event, payload), all with the same prefix and
  // time, under one lock and with one write: what the connector does with
  // the events of one socket read. In daily mode the lines go to the file of
  // their common time.
  struct Line {
    std::string_view event;
    std::string_view payload;
  };
  Error WriteLines(const std::vector<Line>& lines, std::string_view prefix);

  // The path of the file open now (directory joined with the file name).
  std::string FileName() const;

  // Stops the marker thread. Idempotent.
  void Terminate();

 private:
  Recorder(std::string dir, RecordMode mode, RecorderOptions options);
  Error open(const std::string& name);
  // Writes formatted lines stamped `now`.
  Error append(const Time& now, std::string_view lines);
  void markers();

  const std::string dir_;
  const RecordMode mode_;
  const RecorderOptions options_;
  const bool rotate_;
  Signal term_;

  mutable std::mutex mu_;
  int fd_ = -1;                                         // guarded by mu_
  std::string path_;                                    // guarded by mu_
  int opened_ = 0;                                      // guarded by mu_: day of the month of the open file
  std::chrono::steady_clock::time_point lastActivity_;  // guarded by mu_: last line or marker wait start
  bool quiet_ = false;                                  // guarded by mu_: nothing written since the last marker

  std::thread markerThread_;
};

}  // namespace callvane
