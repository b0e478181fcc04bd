// Cost of writing the universal records: every state change of every call is
// serialised once on its way out, so this bounds the event rate the emission
// can sustain.
#include <benchmark/benchmark.h>

#include "uni/uni.h"

namespace callvane {
namespace {

UniversalCallEvent callEvent() {
  UniversalCallEvent e;
  e.Time = "2021-05-04T10:15:30+03:00";
  e.Event = std::string(uni::kCallsEvent);
  e.EntireID = "1620112530.101";
  e.CallID = "1620112530.101-1";
  e.State = "Finished";
  e.From = UniversalCaller("PJSIP/201", "201");
  e.To = UniversalCaller("", "<74957771122>");
  e.Status = "ANSWER";
  e.LineNumber = "4951112233";
  e.Cause = "Normal Clearing";
  return e;
}

// Builds a record with `details` entries that differ only in CallId, so its size grows linearly
// with the argument; 0 leaves Details empty.
UniversalCdrEvent cdrEvent(int details) {
  UniversalCdrEvent e;
  e.Event = std::string(uni::kCdrEvent);
  e.EntireID = "1620112530.101";
  e.Line = "mts-trunk";
  for (int i = 0; i < details; ++i) {
    UniversalCdrDetail d;
    d.Event = std::string(uni::kCdrDetailEvent);
    // The suffix counts from 1: with details = 4 the ids end in -1 to -4.
    d.CallId = "1620112530.101-" + std::to_string(i + 1);
    d.Status = "ANSWER";
    d.Started = "2021-05-04T10:15:30+03:00";
    d.Answered = "2021-05-04T10:15:35+03:00";
    d.Finished = "2021-05-04T10:16:17+03:00";
    d.From = UniversalCaller("PJSIP/201", "201");
    d.To = UniversalCaller("PJSIP/202", "202");
    // Both figures are set by hand to agree with the times above: 10:15:30 to 10:16:17 is 47 s,
    // and from the answer at 10:15:35 it is 42 s. Change them together.
    d.Duration = 47;
    d.Conversation = 42;
    d.FinishCause = "Normal Clearing";
    e.Details.push_back(d);
  }
  return e;
}

void BM_CallEventJson(benchmark::State& state) {
  const auto e = callEvent();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto json = e.json();
    bytes += json.size();
    benchmark::DoNotOptimize(json);
  }
  // The library wants the total over all iterations here, not the size of one record, hence the
  // sum in the loop.
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_CallEventJson);

void BM_CdrEventJson(benchmark::State& state) {
  // Built before the loop, so the timing covers serialisation but not filling the record.
  const auto e = cdrEvent(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(e.json());
}
BENCHMARK(BM_CdrEventJson)->Arg(1)->Arg(4);

void BM_CdrEventXml(benchmark::State& state) {
  const auto e = cdrEvent(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(e.xml("history_record"));
}
BENCHMARK(BM_CdrEventXml)->Arg(1)->Arg(4);

void BM_CdrEventDecode(benchmark::State& state) {
  // Encoded once, untimed; the loop then decodes the same text each time.
  const std::string json = cdrEvent(static_cast<int>(state.range(0))).json();
  for (auto _ : state) benchmark::DoNotOptimize(decodeRecord<UniversalCdrEvent>(json));
}
BENCHMARK(BM_CdrEventDecode)->Arg(1)->Arg(4);

}  // namespace
}  // namespace callvane

// Defines main(), so it has to stay outside the namespaces.
BENCHMARK_MAIN();
