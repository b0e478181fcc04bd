// Commands against a model that is changing under them: a busy generated
// day of calls is fed through the processor, as the live link would, while
// eight threads issue activeCalls, hold, hangup, dtmf and presence. Every
// request must be answered, nothing may deadlock, and in a ThreadSanitizer
// build nothing may race.
//
// CALLVANE_API_STRESS_SECONDS sets how long the commands run (3 s by
// default, so the suite stays quick; 30 s for the full trial).
#include <simdjson.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "common/channel.h"
#include "fakes.h"
#include "tracking/dispatch_table.h"
#include "tracking/emission.h"
#include "tracking/processor.h"

namespace callvane::api::testing {
namespace {

using namespace std::chrono_literals;

// Accepts every action and keeps only a count, so a long run stays small.
class CountingProvider : public Provider {
 public:
  std::pair<ActionParams, bool> Action(const std::string&, ActionParams) override {
    ++actions;
    return {{{"Response", "Success"}}, true};
  }
  std::pair<std::string, bool> GetChannelVar(const std::string&, const std::string&) override { return {"", false}; }
  bool SetChannelVar(const std::string&, const std::string&, const std::string&) override { return true; }
  std::atomic<long> actions{0};
};

class NoVars : public VarGetter {
 public:
  std::pair<std::string, bool> GetChannelVar(const std::string&, const std::string&) override { return {"", false}; }
};

// The AMI events of one call: internal (a telephone calls another, which
// answers) or inbound (a trunk rings a telephone, whose number then changes
// as commands read it), each ended by hang-ups,
// with the callee's presence going busy and back.
std::vector<StringMap> callScript(long n) {
  const std::string linkedid = "1709240400." + std::to_string(n * 10);
  const std::string a = n % 3 == 0 ? "PJSIP/PROVIDER-" : "PJSIP/" + std::to_string(200 + n % 20) + "-";
  const std::string aName = a + std::to_string(100000 + n * 2);
  const std::string aNumber = n % 3 == 0 ? "7495" + std::to_string(1000000 + n) : std::to_string(200 + n % 20);
  const std::string bExt = std::to_string(220 + n % 20);
  const std::string bName = "PJSIP/" + bExt + "-" + std::to_string(100001 + n * 2);
  const std::string bridge = "bridge-" + std::to_string(n);
  auto channel = [&](const std::string& name, const std::string& number, const std::string& uid,
                     const std::string& state) {
    return StringMap{{"Event", "Newchannel"}, {"Channel", name},       {"Uniqueid", uid}, {"Linkedid", linkedid},
                     {"CallerIDNum", number}, {"ChannelState", state}, {"Exten", bExt}};
  };
  auto presence = [&](const std::string& status) {
    return StringMap{{"Event", "ExtensionStatus"}, {"Hint", "PJSIP/" + bExt}, {"Exten", bExt}, {"Status", status}};
  };
  return {
      channel(aName, aNumber, linkedid, "4"),
      channel(bName, bExt, linkedid + "1", "0"),
      {{"Event", "DialBegin"}, {"Channel", aName}, {"DestChannel", bName}},
      {{"Event", "Newstate"}, {"Channel", bName}, {"ChannelState", "5"}},
      presence("8"),
      {{"Event", "Newstate"}, {"Channel", bName}, {"ChannelState", "6"}},
      {{"Event", "Newstate"}, {"Channel", aName}, {"ChannelState", "6"}},
      {{"Event", "BridgeEnter"}, {"Channel", aName}, {"BridgeUniqueid", bridge}},
      {{"Event", "BridgeEnter"}, {"Channel", bName}, {"BridgeUniqueid", bridge}},
      // A trunk's number changes while the call is up (ignored for telephones).
      {{"Event", "NewCallerid"}, {"Channel", aName}, {"CallerIDNum", "8" + aNumber}},
      presence("1"),
      {{"Event", "BridgeLeave"}, {"Channel", bName}, {"BridgeUniqueid", bridge}},
      {{"Event", "Hangup"}, {"Channel", bName}, {"Cause-txt", "Normal Clearing"}},
      {{"Event", "BridgeLeave"}, {"Channel", aName}, {"BridgeUniqueid", bridge}},
      {{"Event", "Hangup"}, {"Channel", aName}, {"Cause-txt", "Normal Clearing"}},
      presence("0"),
  };
}

TEST(Concurrency, CommandsWhileTheDayIsReplayed) {
  const char* configured = std::getenv("CALLVANE_API_STRESS_SECONDS");
  const auto duration = std::chrono::seconds(configured ? std::atoi(configured) : 3);

  // Lookups of calls that just ended are logged as errors: thousands of
  // lines that only slow the trial down.
  std::ostream discard(nullptr);
  log::setConsoleStream(&discard);

  NoVars vars;
  Processor processor("", &vars);
  installDispatchTable(processor);
  tracking::installEmission(processor);
  processor.SetCallLifetime(std::chrono::hours(4));
  callvane::Channel<UniPhoneEvent> output(0);
  processor.SetEventHandler(&output);
  std::thread consumer([&] {
    while (output.receive()) {
    }
  });

  CountingProvider provider;
  FakeRecords records;
  ApplicationInterface api(processor.model(), provider, records, nullptr, {});
  api.Preset("Asterisk", false);

  std::atomic<bool> stop{false};
  std::atomic<long> latestCall{0};
  std::atomic<long> events{0};

  // The day: 50 calls under way at a time, one event of a call after another,
  // a tenth of a second apart on the event clock.
  std::thread day([&] {
    constexpr long kConcurrent = 50;
    struct Running {
      std::vector<StringMap> script;
      std::size_t next = 0;
    };
    std::vector<Running> running;
    long started = 0;
    std::int64_t clock = 1709240400LL * 1'000'000'000;
    for (long i = 0; i < kConcurrent; ++i) running.push_back({callScript(started++)});
    std::uint64_t pick = 0x9e3779b97f4a7c15ull;
    while (!stop.load()) {
      pick ^= pick << 13, pick ^= pick >> 7, pick ^= pick << 17;
      Running& r = running[pick % running.size()];
      StringMap event = r.script[r.next++];
      clock += 100'000'000;
      event["Time"] = Time::fromUnixNanos(clock).formatNano();
      const std::string name = event["Event"];
      processor.Process(name, encodeStringMap(event));
      ++events;
      if (r.next == r.script.size()) {
        r = Running{callScript(started++)};
        latestCall.store(started);
      }
    }
  });

  // Let the day fill up first: fifty calls under way and the first ones done.
  while (events.load() < 3000) std::this_thread::sleep_for(1ms);
  const long callsBefore = latestCall.load();

  const std::vector<std::string> subjects = {"provider.v1.cmd.calls.active", "provider.v1.cmd.calls.hold",
                                             "provider.v1.cmd.calls.hangup", "provider.v1.cmd.calls.dtmf",
                                             "provider.v1.cmd.extensions.presence"};
  std::atomic<long> issued{0}, answered{0}, succeeded{0}, pieces{0};
  std::vector<std::thread> clients;
  const int threads =
      std::getenv("CALLVANE_API_STRESS_THREADS") ? std::atoi(std::getenv("CALLVANE_API_STRESS_THREADS")) : 8;
  for (int t = 0; t < threads; ++t) {
    clients.emplace_back([&, t] {
      simdjson::dom::parser parser;
      std::uint64_t pick = 0x2545f4914f6cdd1dull * (t + 1);
      while (!stop.load()) {
        pick ^= pick << 13, pick ^= pick >> 7, pick ^= pick << 17;
        const std::string& subject = subjects[pick % subjects.size()];
        // A call that is probably under way: among the 60 most recent.
        const long n = std::max(0L, latestCall.load() - static_cast<long>(pick % 60));
        const std::string payload = R"({"call_id":"1709240400.)" + std::to_string(n * 10) + R"(-1","digit":"1"})";
        ++issued;
        const std::string reply = api.Invoke(subject, payload);
        // Streamed queries: every line one envelope, the last one final.
        std::size_t at = 0;
        bool wellFormed = !reply.empty();
        for (;;) {
          const std::size_t end = reply.find('\n', at);
          simdjson::dom::element doc;
          const std::string line = reply.substr(at, end == std::string::npos ? std::string::npos : end - at);
          wellFormed = wellFormed && !parser.parse(line).get(doc) && doc["result"].is_string();
          if (end == std::string::npos) {
            if (wellFormed && line == R"({"result":"Success"})") ++succeeded;
            break;
          }
          ++pieces;
          at = end + 1;
        }
        if (wellFormed) ++answered;
        // A busy CRM, not a flood: the event thread must keep its share of
        // the two cores.
        std::this_thread::sleep_for(1ms);
      }
    });
  }

  std::this_thread::sleep_for(duration);
  stop.store(true);
  // A deadlock shows as a thread that never comes back.
  auto joined = std::make_shared<callvane::Channel<int>>(16);
  std::thread watchdog([joined] {
    if (!joined->receiveFor(60s)) {
      std::fprintf(stderr, "command threads did not finish: deadlock\n");
      std::abort();
    }
  });
  for (auto& c : clients) c.join();
  day.join();
  joined->send(1);
  watchdog.join();
  output.close();
  consumer.join();

  log::setConsoleStream(nullptr);
  EXPECT_GT(issued.load(), 0);
  EXPECT_EQ(answered.load(), issued.load()) << "every request answered with a well-formed envelope";
  EXPECT_GT(succeeded.load(), 0);
  EXPECT_GT(pieces.load(), 0) << "activeCalls and presence found something to list";
  EXPECT_GT(provider.actions.load(), 0) << "some commands found their call";
  EXPECT_GT(latestCall.load(), callsBefore) << "calls kept starting and ending while the commands ran";
  std::printf("%.0f s: %ld calls, %ld AMI events, %ld requests (%ld succeeded, %ld pieces), %ld actions sent\n",
              std::chrono::duration<double>(duration).count(), latestCall.load() - callsBefore, events.load(),
              issued.load(), succeeded.load(), pieces.load(), provider.actions.load());
}

}  // namespace
}  // namespace callvane::api::testing
