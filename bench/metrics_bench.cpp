// Cost of counting on the event path: Counter::inc and Histogram::observe
// beside a bare relaxed atomic add (the reference: nothing can be cheaper)
// and a counter behind a mutex (what a locked registry would cost), with one
// thread and with two threads hitting the same metric. Also the price of a
// label lookup (why callers keep the reference) and of rendering a scrape.
//
//   metrics_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
//                 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/metrics.h"

namespace callvane::metrics {
namespace {

using namespace std::chrono_literals;

std::atomic<std::uint64_t> bareAtomic{0};
Registry& registry() {
  static Registry r;
  return r;
}

void BM_BareAtomicAdd(benchmark::State& state) {
  for (auto _ : state) bareAtomic.fetch_add(1, std::memory_order_relaxed);
}
BENCHMARK(BM_BareAtomicAdd)->Threads(1)->Threads(2);

void BM_CounterInc(benchmark::State& state) {
  static Counter& counter = *registry().counter("bench_events_total", "Events.").value();
  for (auto _ : state) counter.inc();
}
BENCHMARK(BM_CounterInc)->Threads(1)->Threads(2);

void BM_MutexCounter(benchmark::State& state) {
  static std::mutex mu;
  static std::uint64_t value = 0;
  for (auto _ : state) {
    std::lock_guard lock(mu);
    ++value;
  }
  benchmark::DoNotOptimize(value);
}
BENCHMARK(BM_MutexCounter)->Threads(1)->Threads(2);

void BM_HistogramObserve(benchmark::State& state) {
  static Histogram& latency = *registry().histogram("bench_latency_seconds", "Latency.").value();
  std::chrono::nanoseconds d = 3ms;
  for (auto _ : state) {
    latency.observe(d);
    d += 1us;
    if (d > 20ms) d = 3ms;
  }
}
BENCHMARK(BM_HistogramObserve)->Threads(1)->Threads(2);

void BM_LabelLookupAndInc(benchmark::State& state) {
  static auto& commands =
      *registry().counterFamily<2>("bench_commands_total", "Commands.", {"subject", "result"}).value();
  for (auto _ : state) commands.with({"provider.v1.cmd.calls.hangup", "ok"}).inc();
}
BENCHMARK(BM_LabelLookupAndInc)->Threads(1)->Threads(2);

// The event router's way of counting universal events by name: its own
// map from name to the kept counter (no lock), one lookup per event.
void BM_NameCacheInc(benchmark::State& state) {
  static auto& events = *registry().counterFamily<1>("bench_uni_events_total", "Events.", {"name"}).value();
  std::unordered_map<std::string, Counter*> byName;
  const std::vector<std::string> names = {"calls", "calls", "cdr", "presence", "calls", "spying", "calls.intercept"};
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string& name = names[i];
    i = i + 1 == names.size() ? 0 : i + 1;
    Counter*& counter = byName[name];
    if (!counter) counter = &events.with({name});
    counter->inc();
  }
}
BENCHMARK(BM_NameCacheInc);

// A scrape of a registry shaped like the service's: a dozen counters,
// events by 7 names, commands by 40 subjects and 2 results, 5 gauges,
// 3 latency histograms.
void BM_Render(benchmark::State& state) {
  Registry r;
  for (int i = 0; i < 12; ++i) r.counter("svc_counter_" + std::to_string(i) + "_total", "A counter.").value()->inc(i);
  auto& events = *r.counterFamily<1>("svc_events_total", "Events.", {"name"}).value();
  for (const char* name : {"calls", "cdr", "spying", "presence", "meetings", "calls.intercept", "x"}) {
    events.with({name}).inc(12345);
  }
  auto& commands = *r.counterFamily<2>("svc_commands_total", "Commands.", {"subject", "result"}).value();
  for (int i = 0; i < 40; ++i) {
    for (const char* result : {"ok", "error"}) commands.with({"provider.v1.cmd.s" + std::to_string(i), result}).inc(7);
  }
  for (int i = 0; i < 5; ++i) r.gauge("svc_gauge_" + std::to_string(i), "A gauge.").value()->set(500);
  for (int i = 0; i < 3; ++i) r.histogram("svc_h" + std::to_string(i) + "_seconds", "Latency.").value()->observe(4ms);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = r.render();
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Render);

}  // namespace
}  // namespace callvane::metrics

// Google Benchmark's own flags only; --help describes the program first, and
// anything it does not know is refused with status 2 like every bench here.
int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
      std::printf(
          "metrics_bench: Counter::inc and Histogram::observe beside a bare relaxed atomic add and a\n"
          "counter behind a mutex, with one and two threads; a label lookup; rendering a scrape.\n"
          "Suggested: --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true\n"
          "           --benchmark_report_aggregates_only=true\n\n"
          "Google Benchmark's own options follow.\n\n");
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
