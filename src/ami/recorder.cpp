/*
 * Turns events into record lines and appends them to an open file descriptor. Write and WriteLines
 * take the clock and format their text without the lock; append then takes mu_, switches files if
 * the day changed, and hands the text to writeAll. In per-run mode a second thread watches
 * lastActivity_ and quiet_, which append resets under the same lock, and adds markers through the
 * same descriptor.
 */
#include "ami/recorder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <iostream>

namespace callvane {
namespace {

// Time::format() is "YYYY-MM-DDThh:mm:ss" followed by the zone.
std::string dailyName(const Time& now) { return now.format().substr(0, 10) + ".ami.log"; }

// Keeps only the digits of the first 19 characters, so the zone stays out of the name: "T07:08:09"
// contributes 070809.
std::string perRunName(const Time& now) {
  const std::string text = now.format();
  std::string digits;
  for (std::size_t i = 0; i < 19; ++i) {
    if (text[i] >= '0' && text[i] <= '9') digits.push_back(text[i]);
  }
  return digits + ".log";
}

// Characters 8 and 9 are the two day digits: "07" gives 0 * 10 + 7 = 7.
int dayOfMonth(const Time& now) {
  const std::string text = now.format();
  return (text[8] - '0') * 10 + (text[9] - '0');
}

// write may accept only part of the data, so the accepted prefix is cut off and the rest tried
// again. After an error, the part already accepted stays in the file.
Error writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(ErrorKind::Io, "write " + path + ": " + std::strerror(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Replaces breaks one for one, from `start` on, so newlines of earlier lines in `out` survive and
// the length stays what the caller reserved: "a\r\nb" becomes a, two spaces, b.
void appendOneLine(std::string& out, std::string_view text) {
  const std::size_t start = out.size();
  out.append(text);
  for (std::size_t i = out.find_first_of("\r\n", start); i != std::string::npos; i = out.find_first_of("\r\n", i + 1)) {
    out[i] = ' ';
  }
}

// One record line: PREFIX[TIME] EVENT PAYLOAD and a newline.
void appendLine(std::string& out, std::string_view time, std::string_view prefix, std::string_view event,
                std::string_view payload) {
  appendOneLine(out, prefix);
  out.push_back('[');
  out.append(time);
  out.append("] ");
  appendOneLine(out, event);
  out.push_back(' ');
  appendOneLine(out, payload);
  out.push_back('\n');
}

// The line time changes once a second; a busy writer formats it once.
const std::string& secondText(const Time& now) {
  // INT64_MIN makes a thread's first call format. The offset belongs to the key because one second
  // reads differently in another zone. The returned reference changes with this thread's next call
  // in a new second.
  thread_local std::int64_t second = INT64_MIN;
  thread_local int offset = 0;
  thread_local std::string text;
  if (now.unixSeconds() != second || now.offsetSeconds != offset) {
    second = now.unixSeconds();
    offset = now.offsetSeconds;
    text = now.format();
  }
  return text;
}

}  // namespace

Recorder::Recorder(std::string dir, RecordMode mode, RecorderOptions options)
    : dir_(std::move(dir)), mode_(mode), options_(std::move(options)), rotate_(mode == kDailyMode) {}

Expected<std::unique_ptr<Recorder>> Recorder::NewRecorder(const std::string& dir, RecordMode mode,
                                                          RecorderOptions options) {
  if (mode != kDailyMode && mode != kPerRunMode) return Error(ErrorKind::Invalid, "unknown record mode");
  std::unique_ptr<Recorder> recorder(new Recorder(dir, mode, std::move(options)));
  const Time now = recorder->options_.clock();
  {
    std::lock_guard lock(recorder->mu_);
    if (Error err = recorder->open(mode == kDailyMode ? dailyName(now) : perRunName(now))) return err;
    recorder->opened_ = dayOfMonth(now);
    recorder->lastActivity_ = std::chrono::steady_clock::now();
  }
  // Started last, when the file is open and lastActivity_ is set. The raw pointer stays good
  // because the destructor joins the thread.
  if (mode == kPerRunMode) recorder->markerThread_ = std::thread([r = recorder.get()] { r->markers(); });
  return recorder;
}

Recorder::~Recorder() {
  Terminate();
  if (fd_ >= 0) ::close(fd_);
}

// The caller holds mu_. fd_ and path_ change only once the new file is open.
Error Recorder::open(const std::string& name) {
  ::mkdir(dir_.c_str(), 0777);  // usually there already
  const std::string path = dir_.empty() ? name : dir_ + "/" + name;
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Error(ErrorKind::Io, "open " + path + ": " + std::strerror(errno));
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  path_ = path;
  return {};
}

Error Recorder::Write(std::string_view event, std::string_view payload, std::string_view prefix) {
  const Time now = options_.clock();
  std::string line;
  line.reserve(prefix.size() + event.size() + payload.size() + 32);
  appendLine(line, secondText(now), prefix, event, payload);
  return append(now, line);
}

Error Recorder::WriteLines(const std::vector<Line>& lines, std::string_view prefix) {
  if (lines.empty()) return {};
  const Time now = options_.clock();
  const std::string& time = secondText(now);
  std::size_t size = 0;
  // The 5 counts '[', "] ", the space before the payload and the newline.
  for (const Line& l : lines) size += prefix.size() + time.size() + l.event.size() + l.payload.size() + 5;
  std::string text;
  text.reserve(size);
  for (const Line& l : lines) appendLine(text, time, prefix, l.event, l.payload);
  return append(now, text);
}

Error Recorder::append(const Time& now, std::string_view lines) {
  std::lock_guard lock(mu_);
  if (mode_ == kPerRunMode) {
    lastActivity_ = std::chrono::steady_clock::now();
    quiet_ = false;
  }
  if (rotate_) {
    if (const int day = dayOfMonth(now); day != opened_) {
      if (fd_ >= 0) ::close(fd_);
      // opened_ keeps the old day until open succeeds, so a failure here makes the next new-day
      // line try again.
      fd_ = -1;
      if (Error err = open(dailyName(now))) return err;
      opened_ = day;
    }
  }
  // Reached after a failed reopen by a line still stamped with the old day, which skips the reopen
  // above.
  if (fd_ < 0) return Error(ErrorKind::Closed, "record file is not open");
  return writeAll(fd_, lines, path_);
}

std::string Recorder::FileName() const {
  std::lock_guard lock(mu_);
  return path_;
}

void Recorder::Terminate() {
  term_.close();
  if (markerThread_.joinable()) markerThread_.join();
}

void Recorder::markers() {
  using std::chrono::steady_clock;
  std::uint64_t counter = 1;
  while (true) {
    steady_clock::duration wait;
    {
      std::lock_guard lock(mu_);
      wait = lastActivity_ + options_.quietInterval - steady_clock::now();
    }
    if (wait.count() > 0) {
      term_.receiveFor(wait);
      if (term_.closed()) return;
      continue;  // a line may have been written meanwhile: measure again
    }
    if (term_.closed()) return;
    std::lock_guard lock(mu_);
    // quiet_ starts false, so a recorder that never got a line still writes "# 1" once; after
    // that, only a new line allows another marker.
    if (!quiet_ && fd_ >= 0) {
      writeAll(fd_, "# " + std::to_string(counter) + "\n", path_);
      std::ostream& ready = options_.readyStream ? *options_.readyStream : std::cerr;
      ready << "READY\n" << std::flush;
      ++counter;
      quiet_ = true;
    }
    // Restarts the interval even when no marker was due; otherwise the wait would stay at or below
    // zero and the loop would spin.
    lastActivity_ = steady_clock::now();
  }
}

}  // namespace callvane
