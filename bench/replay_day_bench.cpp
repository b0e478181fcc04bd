// replay_day_bench: a day of calls replayed end to end.
//
// Generates a record file of N complete calls from the hand-made samples
// (samples/*.log): internal calls answered, busy, not answered and
// cancelled, incoming trunk calls through a Local-channel queue, blind and
// attended transfers, each copy with its own Uniqueids, Linkedids, channel
// sequence numbers and bridge ids. Calls start at a steady rate (N spread
// over a day for N = 100,000, one every 0.864 s), so about fifty are under
// way at any time, and their events are merged in time order.
//
// The file is then replayed as `callvane --test FILE -v` does: the replay
// reader, the parser with the full dispatch table and a printer thread that
// writes every universal event as "name: json" (to /dev/null). Reported:
// calls/s, AMI events/s, universal events/s, and the peak resident memory.
//
// Without --calls the program runs itself twice, for 10,000 and for 100,000
// calls, each in a child process, and compares the two peaks: the model
// must not grow with the number of calls that have come and gone.
//
// The recorded channel-variable answers ("Variable" lines) are left out of
// the generated file: the replay reader keeps every answer of the file in
// memory, which would grow with the file rather than with the model.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <queue>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "ami/tester.h"
#include "bench_args.h"
#include "common/channel.h"
#include "common/time.h"
#include "tracking/dispatch_table.h"
#include "tracking/parser.h"

#ifndef CALLVANE_SOURCE_DIR
#define CALLVANE_SOURCE_DIR "."
#endif

namespace {

using namespace callvane;
using Clock = std::chrono::steady_clock;

// A piece of a template line: literal text, or a value rewritten per copy.
struct Piece {
  enum Kind { kText, kUniqueid, kSequence, kBridge, kTime, kPrefixTime } kind = kText;
  std::string text;  // kText
  int index = 0;     // ids: the id's number within its template
};

struct TemplateLine {
  std::int64_t offsetMillis = 0;  // after the template's first event
  std::vector<Piece> pieces;
};

struct Template {
  std::string name;
  int weight = 0;  // in a hundred calls
  std::int64_t lengthMillis = 0;
  std::vector<TemplateLine> lines;
};

std::int64_t parseMillis(const std::string& rfc3339) {
  auto t = Time::parse(rfc3339);
  return t ? t->unixNanos / 1'000'000 : 0;
}

Template load(const std::string& file, int weight) {
  Template t;
  t.name = file;
  t.weight = weight;
  std::ifstream in(std::string(CALLVANE_SOURCE_DIR) + "/samples/" + file);
  // Ids: Uniqueid/Linkedid, a channel's sequence number, a bridge's UUID,
  // and the two times of a record line.
  static const std::regex token(
      R"((\b\d{10}\.\d+\b)|([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})|-([0-9a-f]{8})(?=[";])|("Time":")([^"]+)|^(AMI\[)([^\]]+))");
  std::vector<std::string> uniqueids, sequences, bridges;
  auto indexOf = [](std::vector<std::string>& seen, const std::string& value) {
    auto it = std::find(seen.begin(), seen.end(), value);
    if (it != seen.end()) return static_cast<int>(it - seen.begin());
    seen.push_back(value);
    return static_cast<int>(seen.size() - 1);
  };
  std::int64_t first = -1;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("AMI[", 0) != 0 || line.find("] Variable ") != std::string::npos) continue;
    TemplateLine out;
    std::size_t at = 0;
    for (std::sregex_iterator it(line.begin(), line.end(), token), end; it != end; ++it) {
      const std::smatch& m = *it;
      out.pieces.push_back({Piece::kText, line.substr(at, m.position() - at), 0});
      if (m[1].matched) {
        out.pieces.push_back({Piece::kUniqueid, "", indexOf(uniqueids, m[1])});
      } else if (m[2].matched) {
        out.pieces.push_back({Piece::kBridge, "", indexOf(bridges, m[2])});
      } else if (m[3].matched) {
        out.pieces.push_back({Piece::kText, "-", 0});
        out.pieces.push_back({Piece::kSequence, "", indexOf(sequences, m[3])});
      } else if (m[4].matched) {
        out.pieces.push_back({Piece::kText, m[4], 0});
        const std::int64_t millis = parseMillis(m[5]);
        if (first < 0) first = millis;
        out.offsetMillis = millis - first;
        out.pieces.push_back({Piece::kTime, "", 0});
      } else {
        out.pieces.push_back({Piece::kText, m[6], 0});
        out.pieces.push_back({Piece::kPrefixTime, "", 0});
      }
      at = m.position() + m.length();
    }
    out.pieces.push_back({Piece::kText, line.substr(at), 0});
    t.lengthMillis = std::max(t.lengthMillis, out.offsetMillis);
    t.lines.push_back(std::move(out));
  }
  if (uniqueids.size() > 64 || sequences.size() > 64 || bridges.size() > 64) std::abort();
  return t;
}

// The day starts 2024-03-01 00:00 at +03:00.
constexpr std::int64_t kDayStartMillis = 1709240400000;  // 2024-03-01T00:00:00+03:00
constexpr int kZoneSeconds = 3 * 3600;

void appendTime(std::string& out, std::int64_t millis, bool fraction) {
  const std::time_t local = static_cast<std::time_t>(millis / 1000 + kZoneSeconds);
  std::tm tm{};
  gmtime_r(&local, &tm);
  char buffer[96];
  if (fraction) {
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03d000+03:00", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(millis % 1000));
  } else {
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d+03:00", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  }
  out += buffer;
}

void appendLine(std::string& out, const TemplateLine& line, long copy, std::int64_t startMillis) {
  char buffer[64];
  const long id = copy * 64;
  for (const Piece& p : line.pieces) {
    switch (p.kind) {
      case Piece::kText:
        out += p.text;
        break;
      case Piece::kUniqueid:
        std::snprintf(buffer, sizeof buffer, "1709240400.%ld", id + p.index);
        out += buffer;
        break;
      case Piece::kSequence:
        std::snprintf(buffer, sizeof buffer, "%08lx", id + p.index);
        out += buffer;
        break;
      case Piece::kBridge:
        std::snprintf(buffer, sizeof buffer, "00000000-0000-4000-8000-%012lx", id + p.index);
        out += buffer;
        break;
      case Piece::kTime:
        appendTime(out, startMillis + line.offsetMillis, true);
        break;
      case Piece::kPrefixTime:
        appendTime(out, startMillis + line.offsetMillis, false);
        break;
    }
  }
  out += '\n';
}

struct Generated {
  long calls = 0;
  long events = 0;
};

// Writes `calls` calls, one starting every `gapMillis`, merged in time order.
Generated generate(const std::string& path, long calls, std::int64_t gapMillis) {
  std::vector<Template> templates = {
      load("internal_answered.log", 45),       load("internal_no_answer.log", 10), load("internal_busy.log", 5),
      load("internal_caller_cancels.log", 10), load("incoming_queue.log", 24),     load("blind_transfer.log", 3),
      load("attended_transfer.log", 3),
  };
  std::vector<const Template*> mix;  // a hundred slots, by weight
  for (const auto& t : templates) {
    for (int i = 0; i < t.weight; ++i) mix.push_back(&t);
  }
  struct Running {
    std::int64_t next;  // time of the next line
    long copy;
    std::size_t line;
    std::int64_t start;
    const Template* t;
    bool operator>(const Running& o) const { return next != o.next ? next > o.next : copy > o.copy; }
  };
  std::priority_queue<Running, std::vector<Running>, std::greater<>> running;
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (!out) std::abort();
  std::string buffer;
  Generated g;
  long started = 0;
  std::uint64_t pick = 0x9e3779b97f4a7c15ull;
  for (;;) {
    const std::int64_t nextStart = kDayStartMillis + started * gapMillis;
    if (started < calls && (running.empty() || nextStart <= running.top().next)) {
      pick ^= pick << 13, pick ^= pick >> 7, pick ^= pick << 17;  // xorshift: a fixed, even mix
      const Template* t = mix[pick % mix.size()];
      running.push({nextStart, started, 0, nextStart, t});
      ++started;
      continue;
    }
    if (running.empty()) break;
    Running r = running.top();
    running.pop();
    appendLine(buffer, r.t->lines[r.line], r.copy, r.start);
    ++g.events;
    if (++r.line < r.t->lines.size()) {
      r.next = r.start + r.t->lines[r.line].offsetMillis;
      running.push(r);
    } else {
      ++g.calls;
    }
    if (buffer.size() > (1 << 20)) {
      std::fwrite(buffer.data(), 1, buffer.size(), out);
      buffer.clear();
    }
  }
  std::fwrite(buffer.data(), 1, buffer.size(), out);
  std::fclose(out);
  return g;
}

long peakKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Processor time of the whole process (all threads), user and system.
double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto s = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return s(usage.ru_utime) + s(usage.ru_stime);
}

void processorAlone(const std::string& path, long events);

// One run in this process; prints one line of figures.
int run(long calls, const std::string& path) {
  const std::int64_t gap = 86'400'000 / 100'000;  // the rate of a 100,000-call day
  // Generated in a child process, so that the peak measured here is the
  // replay's alone.
  Generated g;
  if (const pid_t pid = fork(); pid == 0) {
    const Generated written = generate(path, calls, gap);
    _exit(written.calls == calls ? 0 : 1);
  } else {
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
  }
  {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    LineReader lines(file);
    while (lines.next()) ++g.events;
    std::fclose(file);
    g.calls = calls;
  }
  const long baseline = peakKiB();

  std::FILE* sink = std::fopen("/dev/null", "wb");
  Tester tester(path);
  tester.DisableOutput = true;
  Parser parser("", &tester);
  installDispatchTable(parser.processor());
  callvane::Channel<std::vector<UniPhoneEvent>> handler(0);
  parser.SetEventBatchHandler(&handler);
  long universal = 0;
  std::thread printer([&] {
    std::string lines;
    while (auto batch = handler.receive()) {
      lines.clear();
      for (const UniPhoneEvent& event : *batch) event.appendPrintedLine(lines);
      std::fwrite(lines.data(), 1, lines.size(), sink);
      universal += static_cast<long>(batch->size());
    }
  });
  const auto start = Clock::now();
  const double cpuStart = cpuSeconds();
  parser.Parse();
  handler.close();
  printer.join();
  const double elapsed = seconds(Clock::now() - start);
  const double cpu = cpuSeconds() - cpuStart;
  std::fclose(sink);
  const tracking::Model& model = parser.GetModel();
  std::printf(
      "calls %7ld  AMI events %8ld  universal events %7ld  %.3f s  %.0f calls/s  %.0f AMI events/s  "
      "%.0f universal events/s  (processor time %.3f s: %.0f AMI events per CPU second)  peak %ld KiB (before "
      "the replay %ld KiB)  left: %zu groups %zu channels\n",
      g.calls, g.events, universal, elapsed, g.calls / elapsed, g.events / elapsed, universal / elapsed, cpu,
      g.events / cpu, peakKiB(), baseline, model.groups.size(), model.channels.size());
  std::fflush(stdout);
  processorAlone(path, g.events);
  std::fflush(stdout);
  if (!std::getenv("KEEP")) std::filesystem::remove(path);
  return model.groups.empty() ? 0 : 1;
}

// The same file through the processor alone, on this thread: no hand-over
// between threads, the printer's work (JSON of every record) done inline.
// Shows what the handlers and the emission cost, apart from the frame.
void processorAlone(const std::string& path, long events) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  LineReader lines(file);
  Processor processor("", nullptr);
  installDispatchTable(processor);
  callvane::Channel<UniPhoneEvent> output(1 << 16);
  processor.SetEventHandler(&output);
  std::size_t bytes = 0;
  const auto start = Clock::now();
  while (auto line = lines.next()) {
    const std::size_t space = line->find(' ');
    const std::size_t brace = line->find('{');
    if (space == std::string_view::npos || brace == std::string_view::npos) continue;
    const std::string_view name = line->substr(space + 1, brace - space - 2);
    processor.Process(name, line->substr(brace));
    while (auto event = output.tryReceive()) bytes += event->payload->json().size();
  }
  const double elapsed = seconds(Clock::now() - start);
  std::fclose(file);
  std::printf("processor alone: %.3f s  %.0f AMI events/s  (%zu bytes of universal events)\n", elapsed,
              events / elapsed, bytes);
}

// Runs this program for `calls` in a child process; returns its peak RSS in KiB.
long child(const char* self, long calls, const std::string& path) {
  const pid_t pid = fork();
  if (pid == 0) {
    const std::string n = std::to_string(calls);
    execl(self, self, "--calls", n.c_str(), "--file", path.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  long calls = 0;
  std::string path = (std::filesystem::temp_directory_path() / "callvane-day-bench.log").string();
  bench::parseCommandLine(
      argc, argv,
      "Generates a day of N calls from the samples and replays it as `callvane --test FILE -v`\n"
      "does (printer to /dev/null); prints calls/s, AMI and universal events/s, processor time and\n"
      "the peak resident memory, then the processor alone on one thread. Without --calls: runs\n"
      "10,000 and 100,000 calls in child processes and compares their peak memory.",
      {{.name = "calls", .help = "calls in the day; 0 runs the memory comparison", .number = &calls, .min = 0},
       {.name = "file", .help = "where the record file is written", .text = &path}});
  if (calls > 0) return run(calls, path);

  const long small = child(argv[0], 10'000, path);
  const long large = child(argv[0], 100'000, path);
  if (small <= 0 || large <= 0) return 1;
  const double growth = 100.0 * (static_cast<double>(large) - small) / small;
  std::printf("peak memory: %ld KiB for 10,000 calls, %ld KiB for 100,000 calls (%+.1f%%): %s\n", small, large, growth,
              growth <= 10.0 ? "flat" : "GROWS");
  return growth <= 10.0 ? 0 : 1;
}
