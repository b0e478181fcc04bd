/*
 * Turns log entries into console lines and, once a directory is attached, into lines of a
 * size-rotated file. All settings live in one shared `State`. Its mutex is held from filtering
 * through formatting to output, which keeps entries whole and in the same order on both outputs.
 * `write()` filters by level, runs the calling thread's held-output callback, takes one timestamp
 * and hands the formatted line to the console and then to `RotatingFile`. `Throttle` sits in front
 * of `write()` with its own lock, and `fatal()` ends the process after writing.
 */
#include "common/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>

#include "common/held_output.h"
#include "common/json.h"

namespace callvane::log {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kDefaultRotateSize = 100ULL * 1024 * 1024;
// 336 hours, measured from the time in a rotated file's name rather than from its modification
// time.
constexpr auto kKeepRotated = std::chrono::hours(24 * 14);

struct LevelInfo {
  const char* name;
  const char* tag;
  int colour;
};
// Indexed by the numeric value of `Level`, so the rows must stay in the enum's order. A new level
// needs its row at the matching position. The number is the terminal foreground colour code used
// for the tag and the field names.
constexpr LevelInfo kLevels[] = {
    {"panic", "PANI", 31}, {"fatal", "FATA", 31}, {"error", "ERRO", 31}, {"warning", "WARN", 33},
    {"info", "INFO", 36},  {"debug", "DEBU", 37}, {"trace", "TRAC", 37},
};

// Writes amid.log and rotates it by size. Rotated files are named after the
// UTC moment of rotation and deleted once older than two weeks.
class RotatingFile {
 public:
  // Creates the directory when missing and then opens the log for appending. Returns an empty
  // string on success, like the other methods here that return text. The explicit chmod makes the
  // directory's mode independent of the process umask.
  std::string open(const std::string& directory) {
    std::error_code ec;
    if (!fs::exists(directory, ec)) {
      fs::create_directories(directory, ec);
      if (ec) return ec.message();
      ::chmod(directory.c_str(), 0744);
    }
    path_ = (fs::path(directory) / "amid.log").string();
    return openCurrent(0644);
  }

  std::string write(const std::string& line, std::uint64_t rotateSize) {
    // A line longer than the limit could not fit even in an empty file, so it is refused before
    // any rotation. After this check, a rotation always makes enough room.
    if (line.size() > rotateSize) return "write length " + std::to_string(line.size()) + " exceeds maximum file size";
    if (!out_.is_open()) return "log file is not open";
    // The limit itself may be reached but not passed. With a limit of 100 and 90 bytes present, a
    // 10-byte line still goes in, while an 11-byte line rotates first.
    if (size_ + line.size() > rotateSize) {
      if (auto err = rotate(); !err.empty()) return err;
    }
    out_.write(line.data(), static_cast<std::streamsize>(line.size()));
    // Flushing per line hands each entry to the system at once and lets the check below see a
    // failed write.
    out_.flush();
    if (!out_) return "write " + path_ + ": failed";
    size_ += line.size();
    return {};
  }

  void close() { out_.close(); }

 private:
  std::string openCurrent(mode_t mode) {
    out_.close();
    // Closing a stream that is not open sets its fail bit, as happens on the first call, so the
    // state is cleared before opening.
    out_.clear();
    out_.open(path_, std::ios::app | std::ios::binary);
    if (!out_) return "open " + path_ + ": cannot open file";
    ::chmod(path_.c_str(), mode);
    std::error_code ec;
    // The file is opened for appending and may already hold entries from an earlier run. Counting
    // from its real size lets the limit cover those too.
    size_ = fs::file_size(path_, ec);
    if (ec) size_ = 0;
    return {};
  }

  std::string rotate() {
    struct stat st {};
    mode_t mode = 0644;
    // Read the permission bits while the old file still has this name, so the new file can take
    // them over. The mask drops the file type bits.
    if (::stat(path_.c_str(), &st) == 0) mode = st.st_mode & 07777;
    // The stream has to be closed before the rename, since an open descriptor would follow the
    // file to its new name.
    out_.close();
    const auto now = std::chrono::system_clock::now();
    const std::string rotated = rotatedName(now);
    std::error_code ec;
    fs::rename(path_, rotated, ec);
    if (ec) return "rename " + path_ + ": " + ec.message();
    removeOld(now);
    return openCurrent(mode);
  }

  // Puts the time between stem and extension, giving `amid-<stamp>.log`. 1500 ms since the epoch
  // splits into second 1 and the suffix `.500`. `removeOld()` parses this same pattern, so the two
  // must change together.
  std::string rotatedName(std::chrono::system_clock::time_point now) const {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d-%02d-%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
    fs::path p(path_);
    return (p.parent_path() / (p.stem().string() + "-" + stamp + p.extension().string())).string();
  }

  void removeOld(std::chrono::system_clock::time_point now) const {
    fs::path p(path_);
    const std::string prefix = p.stem().string() + "-";
    const std::string ext = p.extension().string();
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(p.parent_path(), ec)) {
      const std::string name = entry.path().filename().string();
      // Only names shaped like `amid-<something>.log` go on, so at least 10 characters. The live
      // `amid.log` fails the prefix test and is never removed here. The length test comes first
      // because the `substr` after it relies on it.
      if (name.size() <= prefix.size() + ext.size() || name.rfind(prefix, 0) != 0 ||
          name.substr(name.size() - ext.size()) != ext) {
        continue;
      }
      const std::string stamp = name.substr(prefix.size(), name.size() - prefix.size() - ext.size());
      std::tm tm{};
      int millis = 0;
      // All seven numbers must be read, otherwise the file is left alone.
      if (std::sscanf(stamp.c_str(), "%4d-%2d-%2dT%2d-%2d-%2d.%3d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                      &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &millis) != 7) {
        continue;
      }
      // Undo the offsets added in `rotatedName()`. `timegm` reads the result as UTC, matching the
      // `gmtime_r` used to write it.
      tm.tm_year -= 1900;
      tm.tm_mon -= 1;
      const auto when = std::chrono::system_clock::from_time_t(timegm(&tm));
      if (now - when > kKeepRotated) fs::remove(entry.path(), ec);
    }
  }

  std::string path_;
  std::ofstream out_;
  std::uint64_t size_ = 0;
};

// `mu` guards every member except `level`, including the use of the console stream and the file.
struct State {
  std::mutex mu;
  // Read without mu: enabled() is asked on hot paths (several times an
  // event), where a lock per question costs more than the answer.
  std::atomic<Level> level{Level::Info};
  std::ostream* console = &std::cout;
  bool colour = false;
  Format format = Format::Text;
  std::function<Time()> clock = [] { return Time::now(); };
  std::function<void()> onFatal = [] { std::exit(1); };
  std::uint64_t rotateSize = kDefaultRotateSize;
  RotatingFile file;
  bool fileAttached = false;
};

State& state() {
  static State* s = new State();  // never destroyed: threads may log during exit
  return *s;
}

// Characters that need no quotes in a key=value line. Space, `=` and the double quote are left
// out, so a bare value cannot be taken for the start of another field.
bool bareChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '/' || c == '@' || c == '^' || c == '_' || c == '+';
}

// Orders by name. The sort is stable, so fields sharing a name keep the order in which the caller
// gave them.
void sortFields(Fields& fields) {
  std::stable_sort(fields.begin(), fields.end(), [](const Field& a, const Field& b) { return a.name < b.name; });
}

// Drops one trailing newline at most, so "a\n\n" becomes "a\n". The result points into the
// caller's text.
std::string_view trimNewline(std::string_view message) {
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  return message;
}

}  // namespace

std::string bytesValue(std::string_view bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // The separator goes before each byte but the first, so empty input gives `[]`. The unsigned
    // cast below makes byte 0xFF print as 255, not -1.
    if (i) out.push_back(' ');
    out += std::to_string(static_cast<unsigned char>(bytes[i]));
  }
  out.push_back(']');
  return out;
}

std::string formatValue(std::string_view value) {
  // An empty value also passes this test and is written as nothing after the `=`.
  if (std::all_of(value.begin(), value.end(), [](char c) { return bareChar(static_cast<unsigned char>(c)); })) {
    return std::string(value);
  }
  std::string out = "\"";
  for (std::size_t i = 0; i < value.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(value[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    // Remaining control characters become four visible characters, so byte 0x1B is written as
    // `\x1b`.
    if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      // Keep well-formed UTF-8 sequences; escape stray bytes.
      std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
      // The length is checked before the loop looks ahead, so a sequence cut off at the end is
      // never read past. Lead bytes below 0xC2 gave `n` = 0 and are escaped. The bytes C3 A9 give
      // `n` = 2 and are copied together.
      bool ok = n > 0 && i + n <= value.size();
      for (std::size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(value[i + k]) & 0xC0) == 0x80;
      if (ok) {
        out.append(value.substr(i, n));
        // The loop's own increment steps over the last byte of the sequence.
        i += n - 1;
      } else {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\x%02x", c);
        out += buf;
      }
    }
  }
  out.push_back('"');
  return out;
}

std::string formatConsole(Level level, const Time& time, std::string_view message, Fields fields, bool colourOn) {
  const LevelInfo& info = kLevels[static_cast<int>(level)];
  // Without colour the line is the same with the escape sequences left out.
  const std::string colour = colourOn ? "\x1b[" + std::to_string(info.colour) + "m" : "";
  const std::string reset = colourOn ? "\x1b[0m" : "";
  std::string out = colour + info.tag + reset + "[" + time.format() + "] ";
  message = trimNewline(message);
  out += message;
  // Short messages are padded to 44 bytes so that fields line up in a column. A 40-byte message
  // gets 4 spaces here, and longer ones are not cut.
  if (message.size() < 44) out.append(44 - message.size(), ' ');
  out.push_back(' ');
  sortFields(fields);
  for (const Field& f : fields) {
    out += " " + colour + f.name + reset + "=" + formatValue(f.value);
  }
  out.push_back('\n');
  return out;
}

// Message and values pass through `formatValue()`, which turns a newline inside them into an
// escape. An empty message leaves out the `msg` key.
std::string formatFile(Level level, const Time& time, std::string_view message, Fields fields) {
  std::string out = "time=" + formatValue(time.format()) + " level=" + kLevels[static_cast<int>(level)].name;
  if (!message.empty()) out += " msg=" + formatValue(message);
  sortFields(fields);
  for (const Field& f : fields) out += " " + f.name + "=" + formatValue(f.value);
  out.push_back('\n');
  return out;
}

std::string formatJson(Level level, const Time& time, std::string_view message, Fields fields) {
  JsonWriter w;
  w.beginObject()
      .field("time", time.formatNano())
      .field("level", kLevels[static_cast<int>(level)].name)
      .field("msg", trimNewline(message));
  sortFields(fields);
  for (const Field& f : fields) {
    // These keys are already in the object, and the prefix avoids writing them twice. Sorting used
    // the original name, so a field `time` keeps its place under `time`.
    const bool reserved = f.name == "time" || f.name == "level" || f.name == "msg";
    w.field(reserved ? "fields." + f.name : f.name, f.value);
  }
  w.endObject();
  std::string out = w.take();
  out.push_back('\n');
  return out;
}

// Relaxed order is enough because no other data is published through the level.
void setLevel(Level level) { state().level.store(level, std::memory_order_relaxed); }

Level level() { return state().level.load(std::memory_order_relaxed); }

namespace {
struct HeldOutput {
  void (*flush)(void*) = nullptr;
  void* context = nullptr;
};
// Each thread has its own callback, so registering one does not affect entries logged by other
// threads.
thread_local HeldOutput heldOutput;
}  // namespace

// A null `flush` switches the callback off. `context` must stay valid until then, as `write()`
// passes it on for each entry it lets through.
void setHeldOutput(void (*flush)(void*), void* context) { heldOutput = {flush, context}; }

void write(Level level, std::string_view message, const Fields& fields) {
  State& s = state();
  std::lock_guard lock(s.mu);
  // Filtered entries return here, before the callback or the clock is run.
  if (static_cast<int>(level) > static_cast<int>(s.level.load(std::memory_order_relaxed))) return;
  // Runs before this entry is output, so what the thread held back can appear ahead of it. `mu` is
  // held and not recursive, so the callback must not log through this logger.
  if (heldOutput.flush != nullptr) heldOutput.flush(heldOutput.context);
  const Time now = s.clock();
  if (s.format == Format::Json) {
    const std::string line = formatJson(level, now, message, fields);
    *s.console << line << std::flush;
    if (s.fileAttached) {
      // File errors go straight to standard error, since logging them would lock `mu` again. The
      // console already has the entry.
      if (auto err = s.file.write(line, s.rotateSize); !err.empty())
        std::cerr << "Failed to fire hook: " << err << "\n";
    }
    return;
  }
  *s.console << formatConsole(level, now, message, fields, s.colour) << std::flush;
  if (s.fileAttached) {
    if (auto err = s.file.write(formatFile(level, now, message, fields), s.rotateSize); !err.empty()) {
      std::cerr << "Failed to fire hook: " << err << "\n";
    }
  }
}

void fatal(std::string_view m, const Fields& f) {
  write(Level::Fatal, m, f);
  std::function<void()> handler;
  {
    std::lock_guard lock(state().mu);
    // The handler is copied and then called without the lock, so it may log or change settings
    // itself.
    handler = state().onFatal;
  }
  handler();
  std::exit(1);  // a test handler that returns still must not continue
}

void prepareLogger(bool verbose) {
  setLevel(verbose ? Level::Trace : Level::Info);
  // Files, pipes and the journal get no escape codes.
  setColour(::isatty(STDOUT_FILENO) == 1);
}

void setFormat(Format format) {
  std::lock_guard lock(state().mu);
  state().format = format;
}

// Matching is exact and case-sensitive, so "JSON" yields no format and the caller decides what to
// do.
std::optional<Format> parseFormat(std::string_view name) {
  if (name.empty() || name == "text") return Format::Text;
  if (name == "json") return Format::Json;
  return std::nullopt;
}

std::string attachFile(const std::string& directory) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (auto err = s.file.open(directory); !err.empty()) return err;
  // Set only after a successful open. Attaching again with another directory closes the earlier
  // stream inside `openCurrent()`.
  s.fileAttached = true;
  return {};
}

// Skips the level filter and the held-output callback; the level is only printed. Without an
// attached file it does nothing.
void writeFileOnly(Level level, std::string_view message, const Fields& fields) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (!s.fileAttached) return;
  const Time now = s.clock();
  const std::string line =
      s.format == Format::Json ? formatJson(level, now, message, fields) : formatFile(level, now, message, fields);
  if (auto err = s.file.write(line, s.rotateSize); !err.empty()) {
    std::cerr << "Failed to fire hook: " << err << "\n";
  }
}

void detachFile() {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.file.close();
  s.fileAttached = false;
}

Throttle::Throttle(Clock::duration interval, std::function<Clock::time_point()> now)
    : interval_(interval), now_(std::move(now)) {}

bool Throttle::write(Level level, std::string_view message, Fields fields) {
  std::uint64_t repeated = 0;
  {
    std::lock_guard lock(mu_);
    const auto now = now_();
    // The interval runs from the last entry let through, and held ones do not extend it. With 10 s
    // and calls at 0, 3, 7 and 12 s, the calls at 3 and 7 are counted and the one at 12 carries
    // `repeated` = 2. `any_` lets the first call through whatever the clock's starting value.
    if (any_ && now - lastWritten_ < interval_) {
      ++heldBack_;
      return false;
    }
    any_ = true;
    lastWritten_ = now;
    // Taken and reset under `mu_`, so each held entry is reported once. The lock is released
    // before output, so other callers need not wait for it here.
    repeated = std::exchange(heldBack_, 0);
  }
  if (repeated > 0) fields.emplace_back("repeated", repeated);
  log::write(level, message, fields);
  return true;
}

// Null restores standard output. The stream is not owned and must outlive its use here.
void setConsoleStream(std::ostream* stream) {
  std::lock_guard lock(state().mu);
  state().console = stream ? stream : &std::cout;
}

void setColour(bool colour) {
  std::lock_guard lock(state().mu);
  state().colour = colour;
}

// The clock is called with `mu` held, so it must not log. An empty function restores the real
// time.
void setClock(std::function<Time()> clock) {
  std::lock_guard lock(state().mu);
  state().clock = clock ? std::move(clock) : [] { return Time::now(); };
}

void setFatalHandler(std::function<void()> handler) {
  std::lock_guard lock(state().mu);
  state().onFatal = handler ? std::move(handler) : [] { std::exit(1); };
}

void setRotateSize(std::uint64_t bytes) {
  std::lock_guard lock(state().mu);
  state().rotateSize = bytes;
}

}  // namespace callvane::log
