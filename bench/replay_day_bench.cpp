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
// reader, the parser with the full dispatch table and the printer, which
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
#include "day_generator.h"
#include "tracking/dispatch_table.h"
#include "tracking/parser.h"

namespace {

using namespace callvane;
using bench::generate;
using bench::Generated;
using Clock = std::chrono::steady_clock;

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
  long universal = 0;
  std::string lines;
  parser.SetEventBatchHandler([&](const std::vector<UniPhoneEvent>& batch) {
    lines.clear();
    for (const UniPhoneEvent& event : batch) event.appendPrintedLine(lines);
    std::fwrite(lines.data(), 1, lines.size(), sink);
    universal += static_cast<long>(batch.size());
  });
  const auto start = Clock::now();
  const double cpuStart = cpuSeconds();
  parser.Parse();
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
