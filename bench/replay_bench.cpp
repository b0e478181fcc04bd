// replay_bench: how fast a busy day's record file replays.
//
// Generates a record file of realistic call traffic (Newchannel, Newstate,
// DialBegin, BridgeEnter, BridgeLeave, Hangup per call), then measures
//   1. a bare JSON parse of every record line (the floor), and
//   2. the full replay: reader, parser hand-over and processor, echo to /dev/null,
// in interleaved runs, and reports events per second, the medians and their
// ratio, and resident memory early and late in the replay.
#include <sys/resource.h>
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

#include "ami/tester.h"
#include "bench_args.h"
#include "common/json.h"
#include "tracking/parser.h"

namespace {

using namespace callvane;
using Clock = std::chrono::steady_clock;

long residentKiB() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  long pages = 0, resident = 0;
  if (f) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

std::string line(const std::string& name, EventMap fields, long& seq, long millis) {
  fields["Event"] = name;
  fields["Privilege"] = "call,all";
  fields["#"] = std::to_string(++seq);
  char time[64];
  const long s = millis / 1000;
  std::snprintf(time, sizeof time, "2021-05-04T%02ld:%02ld:%02ld.%03ld000+03:00", 8 + s / 3600 % 12, s / 60 % 60,
                s % 60, millis % 1000);
  fields["Time"] = time;
  return "AMI[" + std::string(time, 19) + "+03:00] " + name + " " + encodeStringMap(fields) + "\n";
}

EventMap channel(const std::string& name, const std::string& uid, const std::string& linked, const std::string& num,
                 const std::string& state, const std::string& desc) {
  return {{"Channel", name},         {"Uniqueid", uid},        {"Linkedid", linked},     {"CallerIDNum", num},
          {"CallerIDName", "User " + num}, {"ChannelState", state}, {"ChannelStateDesc", desc},
          {"ConnectedLineNum", "<unknown>"}, {"ConnectedLineName", "<unknown>"}, {"Context", "from-internal"},
          {"Exten", "202"},          {"Priority", "1"},        {"AccountCode", ""},      {"Language", "en"}};
}

// Writes calls until at least `events` lines exist; returns the count.
long generate(const std::string& path, long events) {
  std::ofstream out(path, std::ios::binary);
  long seq = 0, millis = 0, call = 0;
  while (seq < events) {
    ++call;
    const std::string linked = "1620112530." + std::to_string(call * 2);
    const std::string a = "PJSIP/" + std::to_string(200 + call % 50) + "-" + std::to_string(call * 2);
    const std::string b = "PJSIP/" + std::to_string(250 + call % 50) + "-" + std::to_string(call * 2 + 1);
    const std::string ub = "1620112530." + std::to_string(call * 2 + 1);
    auto ca = channel(a, linked, linked, std::to_string(200 + call % 50), "0", "Down");
    auto cb = channel(b, ub, linked, std::to_string(250 + call % 50), "0", "Down");
    out << line("Newchannel", ca, seq, millis += 7);
    ca["ChannelState"] = "4";
    ca["ChannelStateDesc"] = "Ring";
    out << line("Newstate", ca, seq, millis += 3);
    out << line("Newchannel", cb, seq, millis += 5);
    EventMap dial = ca;
    for (auto& [k, v] : cb) dial["Dest" + k] = v;
    dial["DialString"] = "202";
    out << line("DialBegin", dial, seq, millis += 2);
    cb["ChannelState"] = "5";
    cb["ChannelStateDesc"] = "Ringing";
    out << line("Newstate", cb, seq, millis += 40);
    cb["ChannelState"] = "6";
    cb["ChannelStateDesc"] = "Up";
    out << line("Newstate", cb, seq, millis += 900);
    ca["ChannelState"] = "6";
    ca["ChannelStateDesc"] = "Up";
    out << line("Newstate", ca, seq, millis += 3);
    for (auto* c : {&ca, &cb}) {
      auto e = *c;
      e["BridgeUniqueid"] = "bridge-" + std::to_string(call);
      e["BridgeType"] = "basic";
      out << line("BridgeEnter", e, seq, millis += 2);
    }
    for (auto* c : {&cb, &ca}) {
      auto e = *c;
      e["BridgeUniqueid"] = "bridge-" + std::to_string(call);
      out << line("BridgeLeave", e, seq, millis += 500);
      e = *c;
      e["Cause"] = "16";
      e["Cause-txt"] = "Normal Clearing";
      out << line("Hangup", e, seq, millis += 2);
    }
  }
  return seq;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The floor: read each line and parse its JSON payload, nothing more.
double bareParse(const std::string& path, long& parsed) {
  const auto start = Clock::now();
  std::FILE* f = std::fopen(path.c_str(), "rb");
  LineReader lines(f);
  simdjson::dom::parser parser;
  parsed = 0;
  while (auto l = lines.next()) {
    const auto brace = l->find('{');
    simdjson::dom::element doc;
    if (brace != std::string_view::npos && !parser.parse(l->data() + brace, l->size() - brace).get(doc)) ++parsed;
  }
  std::fclose(f);
  return seconds(Clock::now() - start);
}

struct Replayed {
  double seconds = 0;
  long handled = 0;
  long earlyKiB = 0;  // resident memory when a tenth of the events were handled
  long lateKiB = 0;   // and at the end
};

// The full replay as `callvane --test FILE` runs it, echo included.
Replayed fullReplay(const std::string& path, long events) {
  Tester tester(path);
  Parser parser("", &tester);
  Replayed r;
  for (const char* name : {"Newchannel", "Newstate", "DialBegin", "BridgeEnter", "BridgeLeave", "Hangup"}) {
    parser.processor().registerHandler(name, [&](const EventJson&) {
      if (++r.handled == events / 10) r.earlyKiB = residentKiB();
    });
  }
  const auto start = Clock::now();
  parser.Parse();
  r.seconds = seconds(Clock::now() - start);
  r.lateKiB = residentKiB();
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  long events = 1'000'000;
  long runs = 5;
  std::string path = (std::filesystem::temp_directory_path() / "callvane-replay-bench.log").string();
  bench::parseCommandLine(argc, argv,
                          "Generates AMI events of complete calls into a record file, then measures, in interleaved\n"
                          "runs, a bare JSON parse of every line (the reference) and the full replay (reader,\n"
                          "hand-over and processor, echo to /dev/null). Prints each run and the medians.\n"
                          "Set KEEP=1 to keep the generated file.",
                          {{.name = "events", .help = "AMI events to generate", .number = &events},
                           {.name = "runs", .help = "runs of each kind", .number = &runs},
                           {.name = "file", .help = "where the record file is written", .text = &path}});
  const long written = generate(path, events);
  const auto fileSize = std::filesystem::file_size(path);
  std::fprintf(stderr, "events          %ld (%.1f MiB file)\n", written, fileSize / 1048576.0);

  // Echo to /dev/null as an operator's replay would print to a terminal.
  if (!std::freopen("/dev/null", "w", stdout)) return 1;
  std::vector<double> bare, full;
  bool complete = true;
  Replayed first;
  for (long run = 1; run <= runs; ++run) {
    long parsed = 0;
    bare.push_back(bareParse(path, parsed));
    const Replayed r = fullReplay(path, written);
    if (run == 1) first = r;
    complete = complete && r.handled == written;
    full.push_back(r.seconds);
    std::fprintf(stderr, "run %ld  bare JSON parse %.3f s  %8.0f events/s   full replay %.3f s  %8.0f events/s  %.2fx\n",
                 run, bare.back(), parsed / bare.back(), r.seconds, r.handled / r.seconds, r.seconds / bare.back());
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const double b = median(bare), f = median(full);
  std::fprintf(stderr, "median          bare JSON parse %.0f events/s, full replay %.0f events/s (%.2fx the bare parse)\n",
               written / b, written / f, f / b);
  std::fprintf(stderr, "resident memory %ld KiB at 10%% of the file, %ld KiB at the end (first run), peak %ld KiB\n",
               first.earlyKiB, first.lateKiB, usage.ru_maxrss);
  if (!std::getenv("KEEP")) std::filesystem::remove(path);
  return complete ? 0 : 1;
}
