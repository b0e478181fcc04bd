// cdr_writer_bench: how many call records a second the CDR writer stores,
// the path the live service runs (router -> writer -> whois workers ->
// history batch commits -> detail publications), beside the reference of
// storing them one by one (a synced commit for the record and one for each
// employee's detail, as the writer did before batches), on the same disk in
// the same run, interleaved; medians reported.
//
// The disk's sync time decides both: run it with the shim to see a slow disk,
//   LD_PRELOAD=build-rel/bench/libsync_delay_shim.so SYNC_DELAY_MS=8 build-rel/bench/cdr_writer_bench
//
// With --rate, a live PBX's pace instead: records routed one at a time on
// the caller's thread (as the processor does) at --rate a second, and the
// CPU time the writer's threads (cdr-writer, whois) spend per record.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_args.h"
#include "delivery/router.h"
#include "history/history.h"

namespace {

using namespace callvane;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// A queue that takes every publication and answers whois at once: the
// writer's own cost and the disk's are what is measured.
class InstantQueue final : public queue::Queue {
 public:
  void Close() override {}
  Error Connect(std::string_view, std::string_view) override { return {}; }
  Error LastError() override { return {}; }
  Error Publish(std::string_view, std::string_view) override { return {}; }
  Error RegisterRPC(std::string_view, queue::RequestHandler) override { return {}; }
  Expected<std::string> Request(std::string_view, std::string_view, std::chrono::nanoseconds) override {
    return std::string(R"({"Data":{"Client":"Acme"}})");
  }
  void SetName(std::string_view) override {}
  Error Subscribe(std::string_view, std::shared_ptr<Channel<std::string>>) override { return {}; }
  Error Unsubscribe(std::string_view) override { return {}; }
};

// Record `n`: an outside caller (asked about) talking to one of 100
// employees, or with `internal` two employees (nobody to ask about).
UniversalCdrEvent record(long n, bool internal = false) {
  UniversalCdrEvent cdr;
  cdr.Event = std::string(uni::kCdrEvent);
  cdr.EntireID = "1700000000." + std::to_string(n);
  UniversalCdrDetail d;
  d.Event = std::string(uni::kCdrDetailEvent);
  d.CallId = cdr.EntireID + "-1";
  d.Status = "ANSWER";
  d.Started = "2026-12-14T10:00:00." + std::to_string(1000000 + n) + "+03:00";
  d.Answered = d.Started;
  d.Finished = d.Started;
  d.From = internal ? UniversalCaller("PJSIP/" + std::to_string(300 + n % 100), std::to_string(300 + n % 100))
                    : UniversalCaller("", "+7495" + std::to_string(1000000 + n % 5000));
  d.To = UniversalCaller("PJSIP/" + std::to_string(200 + n % 100), std::to_string(200 + n % 100));
  d.Duration = 60;
  d.Conversation = 55;
  cdr.Details.push_back(std::move(d));
  return cdr;
}

std::unique_ptr<History> freshHistory(const std::string& path) {
  fs::remove(path);
  auto db = ConnectToDB(path);
  if (!db) throw std::runtime_error(db.error().text);
  return std::make_unique<History>(std::move(*db));
}

// Records a second through the writer.
double writerRound(const std::string& path, long records) {
  auto history = freshHistory(path);
  InstantQueue mq;
  delivery::Whois whois(mq);
  delivery::Router router(mq, history.get(), nullptr, whois, nullptr);
  router.Start();
  const auto start = Clock::now();
  for (long n = 0; n < records; ++n) {
    router.handler().send({UniPhoneEvent{std::string(uni::kCdr), std::make_shared<UniversalCdrEvent>(record(n))}});
  }
  while (router.cdrsWritten() < static_cast<std::uint64_t>(records)) std::this_thread::sleep_for(std::chrono::microseconds(200));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  router.Stop();
  (void)history->Close();
  fs::remove(path);
  return static_cast<double>(records) / seconds;
}

// Records a second stored one by one: the record, then each employee's detail.
double oneByOneRound(const std::string& path, long records) {
  auto history = freshHistory(path);
  const auto start = Clock::now();
  for (long n = 0; n < records; ++n) {
    Record r;
    r.Cdr = record(n);
    if (Error e = history->Put("history", r)) throw std::runtime_error(e.text);
    const UniversalCdrDetail& d = r.Cdr.Details[0];
    if (Error e = history->PutDetail("users/user_" + d.To.Number, Detail{d}, 50)) throw std::runtime_error(e.text);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  (void)history->Close();
  fs::remove(path);
  return static_cast<double>(records) / seconds;
}

// CPU seconds of this process's threads named `a` or `b`, from the
// scheduler's per-thread figures.
double threadsCpu(std::string_view a, std::string_view b) {
  double total = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
    std::ifstream commFile(entry.path() / "comm");
    std::string comm;
    std::getline(commFile, comm);
    if (comm != a && comm != b) continue;
    std::ifstream schedFile(entry.path() / "schedstat");
    double ns = 0;
    schedFile >> ns;
    total += ns / 1e9;
  }
  return total;
}

// The writer's CPU microseconds per record at `rate` records a second, each
// routed on this thread in a batch of its own.
double pacedRound(const std::string& path, long rate, long seconds, bool internal, long gatherMs) {
  auto history = freshHistory(path);
  InstantQueue mq;
  delivery::Whois whois(mq);
  delivery::RouterOptions options;
  options.routeThread = false;
  if (gatherMs >= 0) options.cdrGather = std::chrono::milliseconds(gatherMs);
  delivery::Router router(mq, history.get(), nullptr, whois, nullptr, options);
  router.Start();
  const long records = rate * seconds;
  const auto gap = std::chrono::nanoseconds(1000000000L / rate);
  const double cpu0 = threadsCpu("cdr-writer", "whois");
  const auto start = Clock::now();
  for (long n = 0; n < records; ++n) {
    std::this_thread::sleep_until(start + n * gap);
    router.Route({UniPhoneEvent{std::string(uni::kCdr), std::make_shared<UniversalCdrEvent>(record(n, internal))}});
  }
  while (router.cdrsWritten() < static_cast<std::uint64_t>(records))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const double cpu = threadsCpu("cdr-writer", "whois") - cpu0;
  router.Stop();
  (void)history->Close();
  fs::remove(path);
  return 1e6 * cpu / static_cast<double>(records);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  long records = 20000, reference = 300, rounds = 3, rate = 0, seconds = 5, gather = -1;
  bool internal = false;
  std::string dir = ".";
  bench::parseCommandLine(
      argc, argv,
      "Call records a second stored by the CDR writer (whois answered at once, history on --dir), beside\n"
      "storing them one by one (a synced commit per record and per detail), --rounds interleaved, medians.\n"
      "Under LD_PRELOAD=libsync_delay_shim.so each sync takes SYNC_DELAY_MS (default 8) longer.",
      {{.name = "records", .help = "records per writer round", .number = &records},
       {.name = "reference-records", .help = "records per one-by-one round", .number = &reference},
       {.name = "rounds", .help = "interleaved rounds", .number = &rounds},
       {.name = "dir", .help = "directory of the history files", .text = &dir},
       {.name = "rate",
        .help = "records a second routed one by one; CPU per record instead (0: off)",
        .number = &rate,
        .min = 0},
       {.name = "seconds", .help = "length of a --rate round", .number = &seconds},
       {.name = "internal", .help = "with --rate: calls between employees (no whois)", .flag = &internal},
       {.name = "gather",
        .help = "with --rate: the writer's gathering window in ms (-1: its default)",
        .number = &gather,
        .min = -1}});
  const std::string path = dir + "/callvane-cdr-bench-" + std::to_string(::getpid()) + ".db";
  if (rate > 0) {
    std::vector<double> cpu;
    for (long round = 0; round < rounds; ++round) {
      cpu.push_back(pacedRound(path, rate, seconds, internal, gather));
      std::printf("round %ld: %ld records/s: writer CPU %.1f us per record\n", round + 1, rate, cpu.back());
      std::fflush(stdout);
    }
    std::printf("median: writer CPU %.1f us per record at %ld records/s\n", median(cpu), rate);
    return 0;
  }
  std::vector<double> writer, oneByOne;
  try {
    for (long round = 0; round < rounds; ++round) {
      writer.push_back(writerRound(path, records));
      oneByOne.push_back(oneByOneRound(path, reference));
      std::printf("round %ld: writer %.0f records/s, one by one %.1f records/s\n", round + 1, writer.back(),
                  oneByOne.back());
      std::fflush(stdout);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cdr_writer_bench: %s\n", e.what());
    return 1;
  }
  const double w = median(writer), o = median(oneByOne);
  std::printf("median: writer %.0f records/s, one by one %.1f records/s, ratio %.1fx\n", w, o, o > 0 ? w / o : 0.0);
  return 0;
}
