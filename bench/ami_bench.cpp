// ami_bench: how many events per second the live link takes from a busy PBX.
//
// The PBX simulator streams generated call traffic over loopback TCP as fast
// as the socket takes it; the connector parses it, adds "#" and "Time",
// filters, encodes JSON, records every event into a per-run record file and
// hands each one to a consumer thread. Reports events per second with and
// without recording.
//
//   ami_bench --help
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "ami/connector.h"
#include "ami/recorder.h"
#include "bench_args.h"
#include "common/log.h"
#include "pbx_sim.h"

namespace {

using namespace callvane;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

struct NullBuffer : std::streambuf {
  // Returning the character reports success, so the stream stays good while its output is dropped;
  // returning EOF would set its error state.
  int overflow(int c) override { return c; }
};

// Everything that varies comes from the call number, so events of one call share their ids. Call
// 57 gives channel "PJSIP/207-57", caller "207", name "User 7" and the id "1620112530.57" as both
// Uniqueid and Linkedid. Extensions repeat after 50 calls; ids do not.
EventMap channelEvent(const std::string& name, long call, const std::string& state) {
  const std::string linked = "1620112530." + std::to_string(call);
  return {{"Event", name},
          {"Privilege", "call,all"},
          {"Channel", "PJSIP/" + std::to_string(200 + call % 50) + "-" + std::to_string(call)},
          {"Uniqueid", linked},
          {"Linkedid", linked},
          {"CallerIDNum", std::to_string(200 + call % 50)},
          {"CallerIDName", "User " + std::to_string(call % 50)},
          {"ChannelState", state},
          {"ChannelStateDesc", state == "6" ? "Up" : "Ring"},
          {"ConnectedLineNum", "<unknown>"},
          {"ConnectedLineName", "<unknown>"},
          {"Context", "from-internal"},
          {"Exten", "202"},
          {"Priority", "1"},
          {"AccountCode", ""},
          {"Language", "en"}};
}

pbxsim::Recording traffic(long events) {
  pbxsim::Recording recording;
  static const char* kNames[] = {"Newchannel",  "Newstate",    "DialBegin", "Newstate",
                                 "BridgeEnter", "BridgeLeave", "Hangup"};
  // Seven consecutive events make one call, played out before the next begins. Event 9 is the
  // DialBegin of call 1 (9 / 7 = 1, 9 % 7 = 2) with state "4"; from the fourth event on the state
  // is "6". A count that is not a multiple of 7 cuts the last call short: 200000 leaves 3 events,
  // so that call has no Hangup.
  for (long i = 0; i < events; ++i) {
    recording.events.push_back(channelEvent(kNames[i % 7], i / 7, i % 7 < 3 ? "4" : "6"));
  }
  return recording;
}

// Counts what the connector hands on.
struct Counter final : EventSink {
  // Either overload counts one event, so the total holds whichever form a batch delivers.
  void deliverParsed(std::string_view, std::string_view, std::span<const EventField>) override { ++events; }
  void deliver(const AmiEvent&) override { ++events; }
  long events = 0;
};

constexpr int kLimitSeconds = 120;
// The parser takes events over a hand-over channel (capacity 0); its cost is
// the replay benchmark's subject. Here a buffered channel measures the link
// itself; --handover measures with the parser's hand-over.
constexpr std::size_t kConsumerBuffer = 1024;

// One complete measurement with its own simulator, connector and consumer thread, so runs share no
// connection. A failed setup or a stall ends the whole process.
double run(long events, bool recording, const fs::path& dir, std::size_t consumerBuffer) {
  pbxsim::Options simOptions;
  // Must match the secret given to the connector below.
  simOptions.secret = "bench";
  auto sim = pbxsim::PbxSim::Start(simOptions, traffic(events));
  if (!sim) {
    std::fprintf(stderr, "simulator: %s\n", sim.error().text.c_str());
    std::exit(1);
  }
  // Declared before the recorder, which is handed a pointer to the stream, so both outlive it.
  NullBuffer nothing;
  std::ostream ready(&nothing);
  std::unique_ptr<Recorder> recorder;
  if (recording) {
    auto opened = Recorder::NewRecorder(dir.string(), kPerRunMode, {.readyStream = &ready});
    if (!opened) {
      std::fprintf(stderr, "recorder: %s\n", opened.error().text.c_str());
      std::exit(1);
    }
    recorder = std::move(*opened);
  }

  EventChannel handover(consumerBuffer);
  // Atomic because the stall report reads it while the consumer is still counting.
  std::atomic<long> received{0};
  Clock::time_point last;
  Signal done;
  std::thread consumer([&] {
    Counter counter;
    while (auto batch = handover.receive()) {
      (*batch)->deliver(counter);
      received = counter.events;
      // The count is checked after a whole batch, so it can pass the requested number; the rate
      // therefore uses the received count.
      if (counter.events >= events) {
        last = Clock::now();
        done.close();
        break;
      }
    }
  });

  // Taken before the connector is created, so connection setup is part of the measured time.
  const auto start = Clock::now();
  auto connector =
      Connector::NewConnector({"admin", "bench", "127.0.0.1", std::to_string((*sim)->port())}, recorder.get());
  if (!connector) {
    std::fprintf(stderr, "connector: %s\n", connector.error().text.c_str());
    std::exit(1);
  }
  (*connector)->SetDevMode();
  (*connector)->SetEventHandler(&handover);
  std::thread listen([&] { (*connector)->Listen(); });
  // Bounded: a run that stalls reports how far it got and ends.
  for (int waited = 0; !done.closed(); ++waited) {
    done.receiveFor(std::chrono::seconds(1));
    // Checked after each wait of up to one second, so with full waits the limit strikes after
    // about 121 seconds.
    if (!done.closed() && waited >= kLimitSeconds) {
      std::fprintf(stderr, "stalled: %llu sent, %ld received\n", static_cast<unsigned long long>((*sim)->eventsSent()),
                   received.load());
      std::exit(1);
    }
  }
  // The join also makes the consumer's plain write to the end time visible here.
  consumer.join();
  (*connector)->Stop();
  // Nobody receives any more. Stop and this close both come before the join, which waits for
  // Listen to return.
  handover.close();
  listen.join();

  const double seconds = std::chrono::duration<double>(last - start).count();
  std::uintmax_t bytes = recorder ? fs::file_size(recorder->FileName()) : 0;
  std::printf("%-18s %8ld events in %6.3f s: %9.0f events/s%s\n", recording ? "with recording" : "without recording",
              received.load(), seconds, received.load() / seconds,
              recording ? (", record file " + std::to_string(bytes / (1024 * 1024)) + " MiB").c_str() : "");
  return received.load() / seconds;
}

// Needs at least one value, which the minimum of 1 for --runs ensures. An even count yields the
// upper middle value: of 1, 2, 3, 4 it returns 3.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  long events = 200000;
  long runs = 3;
  bool handover = false;
  bench::parseCommandLine(
      argc, argv,
      "Streams generated call traffic from the in-process PBX simulator through the connector\n"
      "(parse, \"#\" and \"Time\", filter, JSON, hand-over to a consumer) and reports events per\n"
      "second without and with recording to a per-run record file, in interleaved runs, and the\n"
      "medians. The reference is the target of 200,000 events/s with recording.",
      {{.name = "events", .help = "events per run", .number = &events},
       {.name = "runs", .help = "runs of each kind", .number = &runs},
       {.name = "handover", .help = "consumer takes batches over a hand-over channel (as the parser does)",
        .flag = &handover}});
  const std::size_t consumerBuffer = handover ? 0 : kConsumerBuffer;
  log::setLevel(log::Level::Error);
  // The process id keeps simultaneous benchmarks out of each other's directory.
  const fs::path dir = fs::temp_directory_path() / ("callvane-ami-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::vector<double> without, with;
  // Alternating the two kinds spreads a slow spell of the machine over both medians.
  for (long i = 0; i < runs; ++i) {
    without.push_back(run(events, false, dir, consumerBuffer));
    with.push_back(run(events, true, dir, consumerBuffer));
  }
  fs::remove_all(dir);
  const double withRecording = median(with);
  std::printf("median: %.0f events/s without recording, %.0f with recording: %s (target 200000)\n", median(without),
              withRecording, withRecording >= 200000 ? "ok" : "below target");
  // Missing the target changes only the printed verdict, not the exit status.
  return 0;
}
