// The process-wide structured logger.
//
// An entry is a level, a short message and named fields. Entries at or below
// the configured level go to the console (text on standard output, coloured
// only when that is a terminal) and, once a log directory is configured, to
// amid.log, which rotates at 100 MiB. The JSON format writes both as one
// object per line for journald and log shippers. Any thread may log; entries are serialised so lines never
// interleave. A fatal entry ends the process with exit status 1 once written.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/time.h"

namespace callvane::log {

enum class Level : int { Panic = 0, Fatal = 1, Error = 2, Warning = 3, Info = 4, Debug = 5, Trace = 6 };

// Text: the console's coloured line and amid.log's key=value line.
// Json: one object per line on both, {"time","level","msg",fields...}.
enum class Format { Text, Json };

struct Field {
  std::string name;
  std::string value;

  Field(std::string n, std::string v) : name(std::move(n)), value(std::move(v)) {}
  Field(std::string n, std::string_view v) : name(std::move(n)), value(v) {}
  Field(std::string n, const char* v) : name(std::move(n)), value(v) {}
  Field(std::string n, std::int64_t v) : name(std::move(n)), value(std::to_string(v)) {}
  Field(std::string n, int v) : name(std::move(n)), value(std::to_string(v)) {}
  Field(std::string n, unsigned v) : name(std::move(n)), value(std::to_string(v)) {}
  Field(std::string n, std::uint64_t v) : name(std::move(n)), value(std::to_string(v)) {}
  Field(std::string n, bool v) : name(std::move(n)), value(v ? "true" : "false") {}
};
using Fields = std::vector<Field>;

// The text form of a byte sequence: "[123 34 ...]".
std::string bytesValue(std::string_view bytes);

void setLevel(Level level);
Level level();
inline bool enabled(Level l) { return static_cast<int>(l) <= static_cast<int>(level()); }

void write(Level level, std::string_view message, const Fields& fields = {});

inline void panic(std::string_view m, const Fields& f = {}) { write(Level::Panic, m, f); }
[[noreturn]] void fatal(std::string_view m, const Fields& f = {});
inline void error(std::string_view m, const Fields& f = {}) { write(Level::Error, m, f); }
inline void warning(std::string_view m, const Fields& f = {}) { write(Level::Warning, m, f); }
inline void info(std::string_view m, const Fields& f = {}) { write(Level::Info, m, f); }
inline void debug(std::string_view m, const Fields& f = {}) { write(Level::Debug, m, f); }
inline void trace(std::string_view m, const Fields& f = {}) { write(Level::Trace, m, f); }

// Holds back repeats of an entry that can come once per event (an accept
// failing while descriptors run out, a record file on a full disk): the
// first entry is written, later ones only once per interval, each with the
// field `repeated` = how many were held back since the last written one.
// Any thread may call write().
class Throttle {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Throttle(
      Clock::duration interval, std::function<Clock::time_point()> now = [] { return Clock::now(); });

  // Writes the entry or counts it; returns whether it was written.
  bool write(Level level, std::string_view message, Fields fields = {});

 private:
  const Clock::duration interval_;
  const std::function<Clock::time_point()> now_;
  std::mutex mu_;
  bool any_ = false;               // guarded by mu_: an entry was written
  Clock::time_point lastWritten_;  // guarded by mu_
  std::uint64_t heldBack_ = 0;     // guarded by mu_
};

// Console formatter set-up at start: standard output, info, or trace when
// verbose; colours only when standard output is a terminal.
void prepareLogger(bool verbose);

void setFormat(Format format);
// Parses the configuration's log_format: "" or "text", and "json".
std::optional<Format> parseFormat(std::string_view name);

// Attaches amid.log in `directory` (created rwxr--r-- when missing). Returns
// an empty string on success or the error text.
std::string attachFile(const std::string& directory);
// Writes one entry straight into the log file only (the file's own banner).
void writeFileOnly(Level level, std::string_view message, const Fields& fields = {});
void detachFile();

// Formatting, exposed for tests and for the file writer.
std::string formatConsole(Level level, const Time& time, std::string_view message, Fields fields, bool colour = true);
std::string formatFile(Level level, const Time& time, std::string_view message, Fields fields);
// One JSON object and a newline. Fields follow in ascending order of name; a
// field named time, level or msg is written as fields.time (and so on).
std::string formatJson(Level level, const Time& time, std::string_view message, Fields fields);
// A field value as it appears in a line: bare, or quoted with backslash escapes.
std::string formatValue(std::string_view value);

// Test hooks: where console lines go, the clock entries take, and what a
// fatal entry does after it is written (default: exit status 1).
void setConsoleStream(std::ostream* stream);
// Whether console text lines carry colour codes (prepareLogger decides).
void setColour(bool colour);
void setClock(std::function<Time()> clock);
void setFatalHandler(std::function<void()> handler);
// Size at which amid.log rotates; tests lower it.
void setRotateSize(std::uint64_t bytes);

}  // namespace callvane::log
