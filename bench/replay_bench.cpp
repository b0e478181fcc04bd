// replay_bench: how fast `callvane --test FILE` replays a busy day.
//
// Generates a day of mixed calls (see day_generator.h; by default about
// 384,000 AMI events), then measures in interleaved rounds:
//   1. a bare simdjson parse of every record line (the reference): the file
//      read in blocks, split into lines, each payload parsed, nothing more;
//   2. the built `callvane --test FILE -c CONFIG`, the command users run,
//      its echo of every line going to /dev/null;
//   3. the same with -v, the development printer writing every universal
//      event to standard error (/dev/null).
// The replay runs as its own process: start-up, configuration and the
// service's development wiring are included, and the one second the
// service waits after the replay before it exits is subtracted. Reported
// per round and as medians: events per second, the ratio to the bare parse
// on wall time and on processor time (user + system of the child), which a
// machine shared with other work disturbs less. With --baseline, another
// build runs beside it in every round, so both meet the same load.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ami/record_file.h"
#include "bench_args.h"
#include "day_generator.h"

#ifndef CALLVANE_BINARY
#define CALLVANE_BINARY "callvane"
#endif

namespace {

using namespace callvane;
using Clock = std::chrono::steady_clock;

constexpr double kServiceWait = 1.0;  // the wait after the replay, before the service exits

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct Timing {
  double wall = 0;
  double cpu = 0;
};

double cpuSelf() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The reference: read each line and parse its JSON payload, nothing more.
Timing bareParse(const std::string& path, long& parsed) {
  const auto start = Clock::now();
  const double cpuStart = cpuSelf();
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) std::abort();
  LineReader lines(f);
  simdjson::dom::parser parser;
  parsed = 0;
  while (auto l = lines.next()) {
    const auto brace = l->find('{');
    simdjson::dom::element doc;
    if (brace != std::string_view::npos && !parser.parse(l->data() + brace, l->size() - brace).get(doc)) ++parsed;
  }
  std::fclose(f);
  return {seconds(Clock::now() - start), cpuSelf() - cpuStart};
}

// Runs the service on the file; the wall time has the service's wait taken off.
Timing replay(const std::string& binary, const std::string& path, const std::string& config, bool verbose) {
  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    if (verbose) {
      execl(binary.c_str(), binary.c_str(), "--test", path.c_str(), "-c", config.c_str(), "-v",
            static_cast<char*>(nullptr));
    } else {
      execl(binary.c_str(), binary.c_str(), "--test", path.c_str(), "-c", config.c_str(), static_cast<char*>(nullptr));
    }
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  const double wall = seconds(Clock::now() - start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s --test failed (status %d)\n", binary.c_str(), status);
    std::exit(1);
  }
  return {wall - kServiceWait, seconds(usage.ru_utime) + seconds(usage.ru_stime)};
}

}  // namespace

int main(int argc, char** argv) {
  long calls = 19'050;  // about 384,000 AMI events
  long runs = 5;
  std::string binary = CALLVANE_BINARY;
  std::string baseline;
  std::string path = (std::filesystem::temp_directory_path() / "callvane-replay-bench.log").string();
  bench::parseCommandLine(
      argc, argv,
      "Generates a day of mixed calls into a record file, then measures, in interleaved rounds, a bare\n"
      "simdjson parse of every line (the reference) and the built `callvane --test FILE`, without and\n"
      "with -v (output to /dev/null; the service's 1 s wait after the replay subtracted). Prints each\n"
      "round, the medians and the ratios to the reference. Set KEEP=1 to keep the generated file.",
      {{.name = "calls", .help = "calls in the generated day", .number = &calls},
       {.name = "runs", .help = "rounds", .number = &runs},
       {.name = "binary", .help = "the callvane program to run", .text = &binary},
       {.name = "baseline",
        .help = "another callvane program run beside it in every round (an earlier build); none by default",
        .text = &baseline},
       {.name = "file", .help = "where the record file is written", .text = &path}});
  const bench::Generated day = bench::generate(path, calls, 86'400'000 / 100'000);
  // A configuration at log level info, as a site runs it, beside the
  // auto-answer headers it needs.
  const std::filesystem::path configDir = path + ".config";
  std::filesystem::create_directories(configDir);
  std::filesystem::copy_file(std::string(CALLVANE_SOURCE_DIR) + "/samples/headers.json", configDir / "headers.json",
                             std::filesystem::copy_options::overwrite_existing);
  const std::string config = (configDir / "config.json").string();
  std::ofstream(config) << R"({"log_level": 4})"
                        << "\n";
  const auto fileSize = std::filesystem::file_size(path);
  std::printf("events %ld of %ld calls (%.1f MiB, %.0f bytes a line); %s\n", day.events, day.calls,
              fileSize / 1048576.0, static_cast<double>(fileSize) / day.events, binary.c_str());

  std::vector<double> bareWall, bareCpu, plainWall, plainCpu, verboseWall, verboseCpu;
  std::vector<double> basePlainWall, basePlainCpu, baseVerboseWall, baseVerboseCpu;
  for (long run = 1; run <= runs; ++run) {
    long parsed = 0;
    const Timing bare = bareParse(path, parsed);
    const Timing plain = replay(binary, path, config, false);
    const Timing verbose = replay(binary, path, config, true);
    bareWall.push_back(bare.wall), bareCpu.push_back(bare.cpu);
    plainWall.push_back(plain.wall), plainCpu.push_back(plain.cpu);
    verboseWall.push_back(verbose.wall), verboseCpu.push_back(verbose.cpu);
    std::printf(
        "round %ld  bare parse %.3f s (cpu %.3f)  --test %.3f s (cpu %.3f) %.2fx  --test -v %.3f s (cpu %.3f) %.2fx\n",
        run, bare.wall, bare.cpu, plain.wall, plain.cpu, plain.wall / bare.wall, verbose.wall, verbose.cpu,
        verbose.wall / bare.wall);
    if (!baseline.empty()) {
      const Timing basePlain = replay(baseline, path, config, false);
      const Timing baseVerbose = replay(baseline, path, config, true);
      basePlainWall.push_back(basePlain.wall), basePlainCpu.push_back(basePlain.cpu);
      baseVerboseWall.push_back(baseVerbose.wall), baseVerboseCpu.push_back(baseVerbose.cpu);
      std::printf("round %ld  baseline --test %.3f s (cpu %.3f) %.2fx  --test -v %.3f s (cpu %.3f) %.2fx\n", run,
                  basePlain.wall, basePlain.cpu, basePlain.wall / bare.wall, baseVerbose.wall, baseVerbose.cpu,
                  baseVerbose.wall / bare.wall);
    }
    std::fflush(stdout);
  }
  const double events = static_cast<double>(day.events);
  const double bw = median(bareWall), bc = median(bareCpu);
  const double pw = median(plainWall), pc = median(plainCpu);
  const double vw = median(verboseWall), vc = median(verboseCpu);
  std::printf("median bare parse   %.3f s  %9.0f events/s  (cpu %.3f s)\n", bw, events / bw, bc);
  std::printf("median --test       %.3f s  %9.0f events/s  %.2fx the bare parse  (cpu %.3f s, %.2fx)\n", pw,
              events / pw, pw / bw, pc, pc / bc);
  std::printf("median --test -v    %.3f s  %9.0f events/s  %.2fx the bare parse  (cpu %.3f s, %.2fx)\n", vw,
              events / vw, vw / bw, vc, vc / bc);
  if (!baseline.empty()) {
    const double rpw = median(basePlainWall), rpc = median(basePlainCpu);
    const double rvw = median(baseVerboseWall), rvc = median(baseVerboseCpu);
    std::printf("median baseline --test     %.3f s  %9.0f events/s  %.2fx the bare parse  (cpu %.3f s, %.2fx)\n", rpw,
                events / rpw, rpw / bw, rpc, rpc / bc);
    std::printf("median baseline --test -v  %.3f s  %9.0f events/s  %.2fx the bare parse  (cpu %.3f s, %.2fx)\n", rvw,
                events / rvw, rvw / bw, rvc, rvc / bc);
    std::printf("--test against the baseline: wall %.2fx, cpu %.2fx; -v: wall %.2fx, cpu %.2fx\n", pw / rpw, pc / rpc,
                vw / rvw, vc / rvc);
  }
  std::filesystem::remove_all(configDir);
  if (!std::getenv("KEEP")) std::filesystem::remove(path);
  return 0;
}
