// e2e_bench: the live service end to end.
//
// callvane runs in production mode (a child process) between the PBX
// simulator (in this process) and nats-server (a child). The simulator feeds
// generated calls (copies of samples/internal_answered.log, 50 under way at
// a time) at a fixed rate of AMI events, rendered ahead and sent what is due
// every 100 us at most (one event per write at the PBX's usual rates, many at
// high ones); a subscriber stamps each
// provider.v1.calls message against the moment the AMI event that caused it
// was sent. Which event causes which message is learnt first, by feeding one
// call event by event.
//
// The reference is a bare publish -> subscribe hop through the same
// nats-server at the same message rate, measured in the same run; the two
// kinds of run are interleaved and medians reported. Reported: p50/p99
// latency of both and their ratios, loss, callvane's CPU per AMI event (in
// all, and by stage from its named threads), and the highest rate (of a
// rising ramp, each step beside the bare hop) held without loss.
//
//   e2e_bench [--rate 5000] [--seconds 5] [--rounds 3] [--ramp-to 200000] [--history-dir DIR]
//             [--callvane PATH] [--reference PATH]
#include <signal.h>
#include <simdjson.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../tests/nats/test_servers.h"
#include "bench_args.h"
#include "nats/conn.h"
#include "pbx_sim.h"

namespace {

using namespace callvane;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kBase = "1620112530";  // the Uniqueid prefix of the sample, replaced per copy
constexpr long kFirstCopy = 1700000000;
constexpr int kConcurrent = 50;
// The generator sends what is due at most this often: below 10,000 events/s
// every event goes in a write of its own, as the PBX sends it; above, the
// events of each slice go in one write, so the generator (a thread and a
// socket write per slice) is never the limit of what is measured.
constexpr auto kSlice = std::chrono::microseconds(100);

struct Settings {
  long rate = 5000;
  double seconds = 5;
  long rounds = 3;
  long rampTo = 200000;
  std::string historyDir;  // where callvane keeps its history file; empty: its working directory
  std::string callvane = std::string(CALLVANE_BINARY_DIR) + "/callvane";
  std::string reference;  // a second callvane binary measured beside the first; empty: none
};

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}
double median(std::vector<double> v) { return percentile(std::move(v), 0.5); }

void replaceAll(std::string& value, std::string_view from, const std::string& to) {
  for (auto at = value.find(from); at != std::string::npos; at = value.find(from, at + to.size())) {
    value.replace(at, from.size(), to);
  }
}

// A copy of the call with its own Uniqueids and Linkedids, channel names
// and bridge id, so that copies can be under way at the same time.
std::vector<StringMap> copyOf(const std::vector<StringMap>& call, long copy) {
  const std::string id = std::to_string(kFirstCopy + copy);
  char hex[16];
  std::snprintf(hex, sizeof(hex), "%07lx", copy % 0x10000000);
  const std::string channel = hex;  // "-0000001x" becomes "-<copy>x"
  std::snprintf(hex, sizeof(hex), "%08lx", copy);
  const std::string bridge = hex;
  std::vector<StringMap> out = call;
  for (auto& event : out) {
    for (auto& [key, value] : event) {
      replaceAll(value, kBase, id);
      replaceAll(value, "-0000001", "-" + channel);
      replaceAll(value, "7311d8a3", bridge);
    }
  }
  return out;
}

// The sample's events on the wire, and where a copy's wire form differs
// from them: every difference is a text of the same length (see copyOf), so
// a copy is the sample's bytes with a few overwritten. The generator renders
// each event as it sends it without building its headers.
class WireCopies {
 public:
  explicit WireCopies(const std::vector<StringMap>& call) {
    for (const auto& event : call) {
      std::string wire = pbxsim::PbxSim::wire(event);
      std::vector<Patch> patches;
      constexpr std::pair<std::string_view, int> kDiffer[] = {{kBase, 0}, {"-0000001", 1}, {"7311d8a3", 2}};
      for (const auto& [what, kind] : kDiffer) {
        for (auto at = wire.find(what); at != std::string::npos; at = wire.find(what, at + what.size())) {
          patches.push_back({at, kind});
        }
      }
      wires_.push_back(std::move(wire));
      patches_.push_back(std::move(patches));
    }
    // The patched bytes must be what the simulator makes of the copied headers.
    for (const long copy : {0L, 1L, 4242L, 0x1234567L}) {
      const auto events = copyOf(call, copy);
      for (std::size_t i = 0; i < events.size(); ++i) {
        std::string patched;
        append(patched, copy, i);
        if (patched != pbxsim::PbxSim::wire(events[i])) {
          throw std::runtime_error("the sample's copies cannot be made by patching its bytes (event " +
                                   std::to_string(i) + ")");
        }
      }
    }
  }
  std::size_t events() const { return wires_.size(); }
  // Appends event `index` of call `copy` as the simulator sends it.
  void append(std::string& out, long copy, std::size_t index) const {
    char texts[3][24];
    std::snprintf(texts[0], sizeof texts[0], "%ld", kFirstCopy + copy);
    std::snprintf(texts[1], sizeof texts[1], "-%07lx", copy % 0x10000000);
    std::snprintf(texts[2], sizeof texts[2], "%08lx", copy);
    const std::size_t base = out.size();
    out += wires_[index];
    for (const Patch& patch : patches_[index]) {
      const char* text = texts[patch.kind];
      std::memcpy(out.data() + base + patch.at, text, std::strlen(text));
    }
  }

 private:
  struct Patch {
    std::size_t at;
    int kind;  // 0: the Uniqueid prefix, 1: the channel suffix, 2: the bridge id
  };
  std::vector<std::string> wires_;
  std::vector<std::vector<Patch>> patches_;
};

// What the subscriber sees: per copy, the receive times of its calls messages.
class Subscriber {
 public:
  explicit Subscriber(const std::string& url) {
    auto conn = nats::Connect(url);
    if (!conn) throw std::runtime_error(conn.error().text);
    conn_ = *conn;
    conn_->Subscribe("provider.v1.calls", [this](const nats::Msg& msg) {
      const std::int64_t at = nowNs();
      simdjson::dom::element doc;
      std::string_view id;
      if (parser_.parse(msg.Data).get(doc) || doc["entire_id"].get(id)) return;
      const long copy = std::atol(std::string(id.substr(0, id.find('.'))).c_str()) - kFirstCopy;
      std::lock_guard lock(mu_);
      seen_[copy].push_back(at);
      ++count_;
    });
    conn_->Subscribe("bench.bare", [this](const nats::Msg& msg) {
      const std::int64_t at = nowNs();
      std::lock_guard lock(mu_);
      bare_.push_back(static_cast<double>(at - std::atoll(msg.Data.c_str())) / 1e3);
    });
    conn_->Flush();
  }
  ~Subscriber() { conn_->Close(); }
  void reset() {
    std::lock_guard lock(mu_);
    seen_.clear();
    bare_.clear();
    count_ = 0;
  }
  std::map<long, std::vector<std::int64_t>> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::vector<double> bare() {
    std::lock_guard lock(mu_);
    return bare_;
  }
  long count() {
    std::lock_guard lock(mu_);
    return count_;
  }

 private:
  std::shared_ptr<nats::Conn> conn_;
  simdjson::dom::parser parser_;  // used on the subscription's delivery thread only
  std::mutex mu_;
  std::map<long, std::vector<std::int64_t>> seen_;
  std::vector<double> bare_;
  long count_ = 0;
};

long cpuTicks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; rest >> field; ++i) {
    if (i == 14) utime = std::atol(field.c_str());
    if (i == 15) {
      stime = std::atol(field.c_str());
      break;
    }
  }
  return utime + stime;
}

// The stages of the live path, told apart by the names callvane gives its
// threads; the main thread reads the AMI batches and runs the processor.
constexpr const char* kStages[] = {"ami read", "processor", "router", "nats write", "nats read", "history", "other"};
constexpr std::size_t kStageCount = std::size(kStages);
using StageTimes = std::array<double, kStageCount>;  // seconds of CPU

std::size_t stageOf(std::string_view thread, bool mainThread) {
  if (thread == "ami-read") return 0;
  if (mainThread) return 1;
  if (thread == "router" || thread == "intercept") return 2;
  if (thread == "nats-flush") return 3;
  if (thread == "nats-read") return 4;
  if (thread == "cdr-writer" || thread == "whois") return 5;
  return 6;
}

// CPU time of every live thread of `pid` by stage, from the scheduler's
// nanosecond counts (finer than the clock ticks of /proc/<pid>/stat).
StageTimes stageTimes(pid_t pid) {
  StageTimes times{};
  const std::string base = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(base, ec)) {
    std::ifstream commFile(entry.path() / "comm");
    std::ifstream schedFile(entry.path() / "schedstat");
    std::string comm;
    double ns = 0;
    if (!std::getline(commFile, comm) || !(schedFile >> ns)) continue;
    times[stageOf(comm, entry.path().filename() == std::to_string(pid))] += ns / 1e9;
  }
  return times;
}
struct RunResult {
  long target = 0;
  double achieved = 0;  // AMI events per second actually sent
  long expected = 0, received = 0;
  std::vector<double> latencyUs;
  double cpuUsPerEvent = 0;
  StageTimes stageUsPerEvent{};  // CPU per AMI event by stage
};

class Bench {
 public:
  // The child changes into its directory before exec: a relative program path
  // would then name nothing.
  Bench(const Settings& settings, const std::string& path)
      : settings_(settings), binary_(std::filesystem::absolute(path).string()) {
    auto recording = pbxsim::loadRecording(std::string(CALLVANE_SOURCE_DIR) + "/samples/internal_answered.log");
    if (!recording) throw std::runtime_error(recording.error().text);
    call_ = recording->events;
    wires_ = std::make_unique<WireCopies>(call_);
    pbxsim::Options options;
    options.user = "callvane";
    options.secret = "bench-secret";
    auto sim = pbxsim::PbxSim::Start(options);
    if (!sim) throw std::runtime_error(sim.error().text);
    sim_ = std::move(*sim);
    char pattern[] = "/tmp/callvane-e2e-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    std::ofstream(dir_ + "/config.json")
        << R"({"ami": {"user": "callvane", "password": "bench-secret", "host": "127.0.0.1", "port": ")"
        << sim_->port() << R"("}, "mq": {"host": "127.0.0.1", "port": ")" << server_.port()
        << R"("}, "database": {"path": ")" << historyFile() << R"("}, "files": "files", "log_level": 2})";
    std::ofstream(dir_ + "/headers.json") << "[]";
    subscriber_ = std::make_unique<Subscriber>(server_.url());
    auto pub = nats::Connect(server_.url());
    if (!pub) throw std::runtime_error(pub.error().text);
    publisher_ = *pub;
    // Nothing may allocate between fork and exec: other threads run.
    const char* binary = binary_.c_str();
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(dir_.c_str()) != 0) ::_exit(126);
      ::execl(binary, binary, "-c", "config.json", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    calibrate();
  }
  ~Bench() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    if (!settings_.historyDir.empty()) std::filesystem::remove(historyFile());
    publisher_->Close();
    subscriber_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::string historyFile() const {
    if (settings_.historyDir.empty()) return "history.db";
    return settings_.historyDir + "/callvane-e2e-" + std::to_string(::getpid()) + "-" +
           std::to_string(std::hash<std::string>{}(dir_)) + ".db";
  }

  // Feeds one call event by event to learn which event index causes each
  // of its calls messages.
  void calibrate() {
    const auto deadline = Clock::now() + 10s;
    while (sim_->logins() == 0 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(500ms);
    subscriber_->reset();
    const auto events = copyOf(call_, nextCopy_++);
    long before = 0;
    for (std::size_t i = 0; i < events.size(); ++i) {
      sim_->push(events[i]);
      std::this_thread::sleep_for(i == 0 ? 1000ms : 100ms);
      const long now = subscriber_->count();
      for (long k = before; k < now; ++k) cause_.push_back(i);
      before = now;
    }
    if (cause_.empty()) throw std::runtime_error("calibration: no calls messages (is callvane running?)");
    std::printf("calibration: %zu AMI events per call, %zu provider.v1.calls messages, caused by events", events.size(),
                cause_.size());
    for (auto c : cause_) std::printf(" %zu", c);
    std::printf("\n");
  }

  RunResult runService(long rate, double seconds) {
    subscriber_->reset();
    const long total = static_cast<long>(rate * seconds);
    const long perCall = static_cast<long>(call_.size());
    const long calls = total / perCall;
    const long events = calls * perCall;
    // The order of the run, worked out before it: 50 calls under way, each
    // tick advancing the next one; a finished call's place takes the next.
    struct Step {
      long copy;  // from firstCopy
      std::size_t index;
    };
    std::vector<Step> plan;
    plan.reserve(static_cast<std::size_t>(events));
    {
      struct Slot {
        long copy = -1;
        std::size_t next = 0;
      };
      std::vector<Slot> slots(kConcurrent);
      long started = 0;
      for (std::size_t slot = 0; static_cast<long>(plan.size()) < events; slot = (slot + 1) % slots.size()) {
        Slot& s = slots[slot];
        if (s.copy < 0 || s.next == call_.size()) {
          if (started == calls) continue;
          s.copy = started++;
          s.next = 0;
        }
        plan.push_back({s.copy, s.next++});
      }
    }
    const long firstCopy = nextCopy_;
    nextCopy_ += calls;
    std::vector<std::int64_t> sentAt(static_cast<std::size_t>(events));  // by copy * perCall + event index
    long sent = 0;
    const std::uint64_t written0 = sim_->eventsSent();
    const long cpu0 = cpuTicks(pid_);
    const StageTimes stages0 = stageTimes(pid_);
    const auto start = Clock::now();
    auto lastWrite = start - kSlice;
    while (sent < events) {
      const auto now = Clock::now();
      // Everything due by now goes out, in one write.
      const long due =
          std::min<long>(events, static_cast<long>(std::chrono::duration<double>(now - start).count() * rate) + 1);
      if (due > sent) {
        std::string wire;
        wire.reserve(static_cast<std::size_t>(due - sent) * 600);
        const std::int64_t at = nowNs();
        for (long k = sent; k < due; ++k) {
          const Step& step = plan[static_cast<std::size_t>(k)];
          wires_->append(wire, firstCopy + step.copy, step.index);
          sentAt[static_cast<std::size_t>(step.copy * perCall) + step.index] = at;
        }
        sim_->pushWire(std::move(wire), static_cast<std::size_t>(due - sent));
        sent = due;
        lastWrite = now;
      }
      if (sent == events) break;
      std::this_thread::sleep_until(
          std::max(start + std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 * static_cast<double>(sent) / rate)),
                   lastWrite + kSlice));
    }
    // The rate counts what the simulator wrote to the socket: a service
    // that stops reading (or a simulator that falls behind) shows as a rate
    // below the target.
    const auto writeDeadline = Clock::now() + 10s;
    while (sim_->eventsSent() - written0 < static_cast<std::uint64_t>(events) && Clock::now() < writeDeadline) {
      std::this_thread::sleep_for(1ms);
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    RunResult r;
    r.target = rate;
    r.achieved = sent / elapsed;
    r.expected = calls * static_cast<long>(cause_.size());
    const auto waitUntil = Clock::now() + 10s;
    while (subscriber_->count() < r.expected && Clock::now() < waitUntil) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(100ms);
    const long cpu1 = cpuTicks(pid_);
    const StageTimes stages1 = stageTimes(pid_);
    r.cpuUsPerEvent = 1e6 * static_cast<double>(cpu1 - cpu0) / static_cast<double>(::sysconf(_SC_CLK_TCK)) / sent;
    for (std::size_t k = 0; k < kStageCount; ++k) {
      r.stageUsPerEvent[k] = 1e6 * std::max(0.0, stages1[k] - stages0[k]) / static_cast<double>(sent);
    }
    for (const auto& [copy, times] : subscriber_->seen()) {
      const long at = copy - firstCopy;
      if (at < 0 || at >= calls) continue;
      r.received += static_cast<long>(times.size());
      for (std::size_t k = 0; k < times.size() && k < cause_.size(); ++k) {
        r.latencyUs.push_back(
            static_cast<double>(times[k] - sentAt[static_cast<std::size_t>(at * perCall) + cause_[k]]) / 1e3);
      }
    }
    return r;
  }

  // The same number of messages per second as the service's calls
  // messages, published straight to the subscriber.
  long bareMessages(long rate, double seconds) const {
    return static_cast<long>(static_cast<double>(rate * static_cast<long>(cause_.size()) / static_cast<long>(call_.size())) * seconds);
  }

  std::vector<double> runBare(long rate, double seconds) {
    subscriber_->reset();
    const long perSecond = rate * static_cast<long>(cause_.size()) / static_cast<long>(call_.size());
    const long total = bareMessages(rate, seconds);
    // Paced as the service's input: what is due, at most every slice.
    const auto start = Clock::now();
    for (long i = 0; i < total;) {
      const long due = std::min<long>(
          total, static_cast<long>(std::chrono::duration<double>(Clock::now() - start).count() * perSecond) + 1);
      for (; i < due; ++i) publisher_->Publish("bench.bare", std::to_string(nowNs()));
      if (i == total) break;
      std::this_thread::sleep_until(std::max(
          start + std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 * static_cast<double>(i) / perSecond)),
          Clock::now() + kSlice));
    }
    publisher_->Flush();
    const auto waitUntil = Clock::now() + 5s;
    while (static_cast<long>(subscriber_->bare().size()) < total && Clock::now() < waitUntil) {
      std::this_thread::sleep_for(5ms);
    }
    return subscriber_->bare();
  }

 private:
  Settings settings_;
  std::string binary_;
  nats::testing::NatsServer server_;
  std::unique_ptr<pbxsim::PbxSim> sim_;
  std::unique_ptr<Subscriber> subscriber_;
  std::shared_ptr<nats::Conn> publisher_;
  std::vector<StringMap> call_;
  std::unique_ptr<WireCopies> wires_;
  std::vector<std::size_t> cause_;  // calls message k of a call <- AMI event cause_[k]
  std::string dir_;
  pid_t pid_ = -1;
  long nextCopy_ = 0;
};

// What one callvane binary gave over the rounds.
struct Series {
  std::vector<double> p50, p99, cpu;
  std::array<std::vector<double>, kStageCount> stages;
  long lost = 0, expected = 0;
  void add(const RunResult& r) {
    p50.push_back(percentile(r.latencyUs, 0.5));
    p99.push_back(percentile(r.latencyUs, 0.99));
    cpu.push_back(r.cpuUsPerEvent);
    for (std::size_t k = 0; k < kStageCount; ++k) stages[k].push_back(r.stageUsPerEvent[k]);
    lost += r.expected - r.received;
    expected += r.expected;
  }
};

void printRound(const char* label, long round, long rate, const RunResult& r, const Series& series) {
  std::printf("round %ld %s: %ld AMI events/s (sent %.0f/s): calls p50 %.0f us p99 %.0f us, lost %ld of %ld, "
              "%.1f us CPU/event\n",
              round, label, rate, r.achieved, series.p50.back(), series.p99.back(), r.expected - r.received, r.expected,
              series.cpu.back());
}

void printSummary(const char* label, const Settings& s, const Series& x, double bareP50, double bareP99) {
  std::printf(
      "%s: median of %ld rounds at %ld AMI events/s: calls p50 %.0f us, p99 %.0f us; ratio to the bare hop p50 "
      "%.2fx (target <= 2), p99 %.2fx (target <= 3); lost %ld of %ld; callvane CPU %.1f us per AMI event\n",
      label, s.rounds, s.rate, median(x.p50), median(x.p99), median(x.p50) / std::max(1.0, bareP50),
      median(x.p99) / std::max(1.0, bareP99), x.lost, x.expected, median(x.cpu));
  std::printf("%s: CPU per AMI event by stage (medians, us):", label);
  for (std::size_t k = 0; k < kStageCount; ++k) std::printf(" %s %.1f%s", kStages[k], median(x.stages[k]), k + 1 < kStageCount ? "," : "\n");
}

// The ramp: rising rates (2, 4, 8, 12, 16, 20, 24, 30 and 40 times --rate)
// while nothing is lost and the service keeps up. At each step the bare hop
// runs at the same rate of calls messages right after it, so a step the
// machine itself (simulator, server, subscriber) cannot hold shows as such.
long ramp(Bench& bench, const Settings& s, const char* label) {
  long held = 0;
  for (const long factor : {2L, 4L, 8L, 12L, 16L, 20L, 24L, 30L, 40L}) {
    const long rate = s.rate * factor;
    if (rate > s.rampTo) break;
    const double seconds = std::max(1.0, s.seconds / 2);
    const auto r = bench.runService(rate, seconds);
    // Held: nothing lost, the rate really sent, and no backlog building up
    // (a service falling behind shows as latency growing with the run).
    const bool ok = r.received == r.expected && r.achieved >= 0.95 * static_cast<double>(rate) &&
                    percentile(r.latencyUs, 0.99) < 1e6;
    const auto bare = bench.runBare(rate, seconds);
    std::printf("%s ramp %ld AMI events/s: sent %.0f/s, lost %ld of %ld, p50 %.0f us, p99 %.0f us, %.1f us CPU/event: "
                "%s; bare hop at the same message rate: p50 %.0f us, p99 %.0f us, %zu of %ld received\n",
                label, rate, r.achieved, r.expected - r.received, r.expected, percentile(r.latencyUs, 0.5),
                percentile(r.latencyUs, 0.99), r.cpuUsPerEvent, ok ? "held" : "not held", percentile(bare, 0.5),
                percentile(bare, 0.99), bare.size(), bench.bareMessages(rate, seconds));
    if (!ok) break;
    held = rate;
  }
  return held;
}

int run(const Settings& s) {
  Bench bench(s, s.callvane);
  std::unique_ptr<Bench> reference;
  if (!s.reference.empty()) reference = std::make_unique<Bench>(s, s.reference);
  Series live, ref;
  std::vector<double> bp50, bp99;
  for (long round = 1; round <= s.rounds; ++round) {
    // The reference goes first in every other round: neither side always
    // meets the machine as the other left it.
    if (reference && round % 2 == 0) {
      const auto r = reference->runService(s.rate, s.seconds);
      ref.add(r);
      printRound("reference", round, s.rate, r, ref);
    }
    const auto r = bench.runService(s.rate, s.seconds);
    live.add(r);
    printRound(reference ? "callvane " : "", round, s.rate, r, live);
    if (reference && round % 2 == 1) {
      const auto rr = reference->runService(s.rate, s.seconds);
      ref.add(rr);
      printRound("reference", round, s.rate, rr, ref);
    }
    const auto bare = bench.runBare(s.rate, s.seconds);
    bp50.push_back(percentile(bare, 0.5));
    bp99.push_back(percentile(bare, 0.99));
    std::printf("round %ld bare hop: p50 %.0f us p99 %.0f us\n", round, bp50.back(), bp99.back());
  }
  std::printf("bare hop: median p50 %.0f us, p99 %.0f us\n", median(bp50), median(bp99));
  printSummary(reference ? "callvane " : "callvane", s, live, median(bp50), median(bp99));
  if (reference) {
    printSummary("reference", s, ref, median(bp50), median(bp99));
    std::printf("callvane / reference (medians): p50 %.2fx, p99 %.2fx, CPU per AMI event %.2fx\n",
                median(live.p50) / std::max(1.0, median(ref.p50)), median(live.p99) / std::max(1.0, median(ref.p99)),
                median(live.cpu) / std::max(0.001, median(ref.cpu)));
  }

  const long held = ramp(bench, s, "callvane");
  std::printf("callvane: highest rate held without loss: %ld AMI events/s (target >= 100000)\n",
              std::max(held, live.lost ? 0 : s.rate));
  if (reference) {
    const long refHeld = ramp(*reference, s, "reference");
    std::printf("reference: highest rate held without loss: %ld AMI events/s\n", std::max(refHeld, ref.lost ? 0 : s.rate));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  bench::parseCommandLine(
      argc, argv,
      "callvane (production mode) between the PBX simulator and a nats-server of its own: AMI event ->\n"
      "provider.v1.calls latency at --rate AMI events/s for --seconds, beside a bare publish->subscribe\n"
      "hop through the same server, --rounds interleaved (medians); then raises the rate (2 to 40\n"
      "times --rate) up to --ramp-to while nothing is lost, each step beside the bare hop. With --reference a second callvane binary runs beside the first\n"
      "(its own simulator and server), interleaved round by round, and the two are compared. Every\n"
      "call's detail record is stored durably (one synced commit per record and per employee detail):\n"
      "--history-dir /dev/shm keeps the history file in memory to measure delivery apart from the\n"
      "disk's sync time.",
      {{.name = "rate", .help = "AMI events per second", .number = &s.rate},
       {.name = "seconds", .help = "length of a round", .decimal = &s.seconds},
       {.name = "rounds", .help = "interleaved rounds", .number = &s.rounds},
       {.name = "ramp-to", .help = "highest rate of the ramp (below twice --rate: no ramp)", .number = &s.rampTo},
       {.name = "history-dir", .help = "directory of callvane's history file (empty: its working directory)",
        .text = &s.historyDir},
       {.name = "callvane", .help = "the callvane binary measured", .text = &s.callvane},
       {.name = "reference", .help = "a second callvane binary to compare with (empty: none)", .text = &s.reference}});
  try {
    return run(s);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "e2e_bench: %s\n", e.what());
    return 1;
  }
}
