// nats_paced_bench: what publishing costs at the live path's pace.
//
// The event router hands the NATS connection a small batch of publications
// per AMI read and then waits for the next one; at 5,000 AMI events/s the
// connection is idle between batches. This bench does the same against a
// nats-server of its own: --rate batches per second of --batch messages of
// --size bytes (--batch 0: one lone Publish per tick), paced by sleeping
// until the next tick, for --seconds. It reports the process's CPU time per
// publication (getrusage: every thread of the client), the publishing
// thread's and the flusher thread's share (their schedstat), and how often
// the flusher ran ("nats-flush" time slices: its wake-ups, including its
// liveness tick of 4 per second).
//
// CPU time and wake-up counts are little disturbed by other load on the
// machine, so two builds can be compared by running them alternately:
//
//   for i in 1 2 3 4 5; do build-rel/nats_paced_bench; ../ref/build-rel/nats_paced_bench; done
//
// Each run prints one "result" line; the medians of the rounds of one run
// come last.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../tests/nats/test_servers.h"
#include "bench_args.h"
#include "nats/conn.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Settings {
  long rate = 5000;
  long batch = 3;
  long size = 300;
  double seconds = 3;
  long rounds = 3;
};

struct SchedStat {
  double runNs = 0;
  double slices = 0;
};

SchedStat schedStat(const std::string& tid) {
  SchedStat s;
  std::ifstream in("/proc/self/task/" + tid + "/schedstat");
  double waitNs = 0;
  in >> s.runNs >> waitNs >> s.slices;
  return s;
}

std::string threadNamed(const std::string& name) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(entry.path() / "comm");
    std::string comm;
    std::getline(in, comm);
    if (comm == name) return entry.path().filename().string();
  }
  return {};
}

double processCpuNs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (static_cast<double>(u.ru_utime.tv_sec) + static_cast<double>(u.ru_stime.tv_sec)) * 1e9 +
         (static_cast<double>(u.ru_utime.tv_usec) + static_cast<double>(u.ru_stime.tv_usec)) * 1e3;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Result {
  double cpuUsPerPub = 0;        // the whole process
  double publisherUsPerPub = 0;  // the publishing thread
  double flusherUsPerPub = 0;    // the nats-flush thread
  double flusherRunsPerSec = 0;  // its wake-ups
  double ratePerSec = 0;         // publications per second reached
};

Result runRound(const Settings& s) {
  callvane::nats::testing::NatsServer server;
  auto connected = callvane::nats::Connect(server.url());
  if (!connected) throw std::runtime_error("connect: " + connected.error().text);
  auto conn = *connected;
  const std::string payload(static_cast<std::size_t>(s.size), 'x');
  const long perTick = std::max(1L, s.batch);
  std::vector<callvane::nats::Publication> batch(static_cast<std::size_t>(perTick), {"bench.paced", payload});
  const auto interval = std::chrono::nanoseconds(static_cast<long>(1e9 / static_cast<double>(s.rate)));
  auto tick = [&] {
    if (s.batch == 0) {
      if (conn->Publish("bench.paced", payload)) throw std::runtime_error("publish failed");
    } else {
      if (conn->PublishBatch(batch)) throw std::runtime_error("publish failed");
    }
  };
  // Warm up: the flusher exists, buffers have their size.
  auto next = Clock::now();
  for (int i = 0; i < s.rate / 5; ++i) {
    tick();
    next += interval;
    std::this_thread::sleep_until(next);
  }
  const std::string self = std::to_string(::gettid());
  const std::string flusher = threadNamed("nats-flush");
  const SchedStat pub0 = schedStat(self), fl0 = flusher.empty() ? SchedStat{} : schedStat(flusher);
  const double cpu0 = processCpuNs();
  const auto start = Clock::now();
  const long ticks = static_cast<long>(static_cast<double>(s.rate) * s.seconds);
  next = start;
  for (long i = 0; i < ticks; ++i) {
    tick();
    next += interval;
    std::this_thread::sleep_until(next);
  }
  const double cpu1 = processCpuNs();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const SchedStat pub1 = schedStat(self), fl1 = flusher.empty() ? SchedStat{} : schedStat(flusher);
  if (conn->Flush()) throw std::runtime_error("flush failed");
  conn->Close();
  const double pubs = static_cast<double>(ticks * perTick);
  Result r;
  r.cpuUsPerPub = (cpu1 - cpu0) / 1e3 / pubs;
  r.publisherUsPerPub = (pub1.runNs - pub0.runNs) / 1e3 / pubs;
  r.flusherUsPerPub = (fl1.runNs - fl0.runNs) / 1e3 / pubs;
  r.flusherRunsPerSec = (fl1.slices - fl0.slices) / elapsed;
  r.ratePerSec = pubs / elapsed;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  callvane::bench::parseCommandLine(
      argc, argv,
      "Publishes --rate batches per second of --batch messages (0: one lone Publish per tick) of --size\n"
      "bytes to a nats-server of its own, paced, for --seconds per round; reports CPU time per\n"
      "publication (process, publishing thread, flusher thread) and the flusher's wake-ups per second.\n"
      "Compare two builds by running them alternately; each run prints the medians of its rounds.",
      {{.name = "rate", .help = "batches (or lone publications) per second", .number = &s.rate},
       {.name = "batch", .help = "messages per batch; 0: lone Publish calls", .number = &s.batch, .min = 0},
       {.name = "size", .help = "payload bytes", .number = &s.size, .min = 0},
       {.name = "seconds", .help = "length of a round", .decimal = &s.seconds},
       {.name = "rounds", .help = "rounds", .number = &s.rounds}});
  try {
    std::vector<double> cpu, publisher, flusher, runs, rate;
    for (long round = 1; round <= s.rounds; ++round) {
      const Result r = runRound(s);
      std::printf(
          "round %ld: %.0f publications/s, CPU per publication %.2f us (publisher %.2f, flusher %.2f), flusher "
          "wake-ups %.0f/s\n",
          round, r.ratePerSec, r.cpuUsPerPub, r.publisherUsPerPub, r.flusherUsPerPub, r.flusherRunsPerSec);
      std::fflush(stdout);
      cpu.push_back(r.cpuUsPerPub);
      publisher.push_back(r.publisherUsPerPub);
      flusher.push_back(r.flusherUsPerPub);
      runs.push_back(r.flusherRunsPerSec);
      rate.push_back(r.ratePerSec);
    }
    std::printf(
        "result: rate %ld batch %ld size %ld: cpu_us_per_pub %.3f publisher_us %.3f flusher_us %.3f "
        "flusher_wakeups_per_s %.0f pubs_per_s %.0f\n",
        s.rate, s.batch, s.size, median(cpu), median(publisher), median(flusher), median(runs), median(rate));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "nats_paced_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
