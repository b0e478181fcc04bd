// callvane in production mode on a bad day of its peers: a CRM that takes
// whois requests and answers none, and a nats-server stopped (SIGSTOP) in
// the middle of the stream. The PBX link must be read at the rate the PBX
// sends, no call record may be lost or published twice, and a stop must stay
// prompt.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>

#include "live_support.h"
#include "pbx_sim.h"

namespace callvane::live {
namespace {

using nats::testing::NatsServer;

constexpr const char* kCaller = "74957771122";  // the outside caller of incoming_queue.log
constexpr const char* kBase = "1620115330";     // its call's unique id base

std::size_t countOf(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string field(const std::string& json, const std::string& key) {
  std::smatch m;
  std::regex_search(json, m, std::regex("\"" + key + "\":\"([^\"]*)\""));
  return m[1];
}

class PeersLive : public ::testing::Test {
 protected:
  void SetUp() override {
    recording_ = *pbxsim::loadRecording(sample("incoming_queue.log"));
    ASSERT_FALSE(recording_.events.empty());
    pbxsim::Options options;
    options.user = "callvane";
    options.secret = "live-secret";
    auto sim = pbxsim::PbxSim::Start(options);
    ASSERT_TRUE(sim);
    sim_ = std::move(*sim);
    httpPort_ = nats::testing::freePort();
    std::ofstream(dir_ / "config.json") << liveConfig(std::to_string(sim_->port()), server_.port(),
                                                      R"(, "http": {"port": ")" + std::to_string(httpPort_) + "\"}");
  }
  void TearDown() override {
    stopFeeding();
    server_.thaw();
  }

  // Call `k`: the sample with its own ids and its own outside number.
  void pushCall(int k) {
    const std::string id = std::to_string(1700000000 + k);
    const std::string caller = "7495" + std::to_string(1000000 + k);
    for (StringMap event : recording_.events) {
      for (auto& [key, value] : event) {
        for (auto at = value.find(kBase); at != std::string::npos; at = value.find(kBase, at + id.size())) {
          value.replace(at, 10, id);
        }
        for (auto at = value.find(kCaller); at != std::string::npos; at = value.find(kCaller, at + caller.size())) {
          value.replace(at, 11, caller);
        }
      }
      sim_->push(event);
      pushed_ += 1;
    }
    calls_ += 1;
  }
  // About 200 AMI events a second, a busy PBX's rate, from call `from` on.
  void startFeeding(int from) {
    feeding_ = true;
    feeder_ = std::thread([this, from] {
      const auto perCall = std::chrono::microseconds(1000000 * recording_.events.size() / 200);
      auto next = std::chrono::steady_clock::now();
      for (int k = from; feeding_; ++k) {
        pushCall(k);
        next += perCall;
        std::this_thread::sleep_until(next);
      }
    });
  }
  void stopFeeding() {
    feeding_ = false;
    if (feeder_.joinable()) feeder_.join();
  }
  // AMI events the service has passed on to its event processing (/status).
  std::uint64_t amiTaken() {
    std::smatch m;
    const std::string text = status();
    if (!std::regex_search(text, m, std::regex(R"re("events":\{"ami":([0-9]+))re"))) return 0;
    return std::stoull(m[1]);
  }
  // How far the service's event processing is behind what the PBX was given.
  std::uint64_t lag() {
    const std::uint64_t pushed = pushed_.load(), taken = amiTaken();
    return pushed > taken ? pushed - taken : 0;
  }

  std::unique_ptr<Child> start() {
    return std::make_unique<Child>(std::vector<std::string>{binary("callvane"), "-c", "config.json"}, dir_.path(),
                                   "live", std::vector<std::string>{"ASAN_OPTIONS=detect_leaks=0"});
  }
  std::string status() { return httpRequest(httpPort_, "GET", "/status"); }
  std::size_t storedRecords() {
    Child dump({binary("callvane-history"), "dump", "history.db", "history"}, dir_.path(), "dump");
    EXPECT_EQ(dump.wait(30s), 0);
    return readLines(dir_ / "dump.out").size();
  }

  TempDir dir_;
  NatsServer server_;
  std::unique_ptr<pbxsim::PbxSim> sim_;
  pbxsim::Recording recording_;
  int httpPort_ = 0;
  std::atomic<std::uint64_t> pushed_{0};
  std::atomic<int> calls_{0};
  std::atomic<bool> feeding_{false};
  std::thread feeder_;
};

// A CRM that takes whois requests and answers none, at a busy PBX's rate:
// the stream is read as it is sent, every record is stored (without CRM
// data), the state change is logged once and shown in /status; once the CRM
// answers again, a probe finds it and records are completed again.
TEST_F(PeersLive, SilentCrmDoesNotHoldTheStreamOrTheRecords) {
  auto silent = nats::Connect(server_.url());
  ASSERT_TRUE(silent);
  auto unanswered = (*silent)->SubscribeSync("crm.v1.cmd.whois");  // takes requests, never answers
  ASSERT_TRUE(unanswered);
  ASSERT_FALSE((*silent)->Flush());
  Crm crm(server_.url());
  auto live = start();
  // CALLVANE_OUTAGE_SECONDS=60 gives the figures of a minute's outage.
  const char* env = std::getenv("CALLVANE_OUTAGE_SECONDS");
  const int seconds = env ? std::max(5, std::atoi(env)) : 15;
  startFeeding(0);
  std::uint64_t worstLag = 0;
  bool reportedDown = false;
  const auto fed = std::chrono::steady_clock::now();
  for (int second = 0; second < seconds; ++second) {
    std::this_thread::sleep_for(1s);
    worstLag = std::max(worstLag, lag());
    reportedDown = reportedDown || status().find(R"("crm":{"answering":false)") != std::string::npos;
  }
  const double fedFor = std::chrono::duration<double>(std::chrono::steady_clock::now() - fed).count();
  const std::uint64_t takenDuringOutage = amiTaken();
  stopFeeding();
  std::printf("silent CRM: %llu AMI events taken in %.1f s (%.0f/s), %llu pushed, worst lag %llu\n",
              static_cast<unsigned long long>(takenDuringOutage), fedFor, takenDuringOutage / fedFor,
              static_cast<unsigned long long>(pushed_.load()), static_cast<unsigned long long>(worstLag));
  EXPECT_TRUE(eventually([&] { return lag() == 0; }, 10s)) << "the service stopped reading the PBX";
  // A PBX's link buffers a few hundred events; the old stall left thousands.
  EXPECT_LT(worstLag, 2000u);
  EXPECT_TRUE(reportedDown) << status();
  auto cdrs = [&] {
    std::set<std::string> ids;
    for (const auto& m : crm.messages()) {
      if (m.subject == "provider.v1.cdr") ids.insert(field(m.data, "entire_id"));
    }
    return ids.size();
  };
  ASSERT_TRUE(eventually([&] { return cdrs() == static_cast<std::size_t>(calls_.load()); }, 20s))
      << cdrs() << " of " << calls_.load();
  ASSERT_TRUE(eventually([&] { return status().find(R"("cdr_backlog":{"records":0,)") != std::string::npos; }, 20s))
      << status();

  // The CRM is back.
  (*silent)->Close();
  Crm answering(server_.url(), [](const std::string&) { return std::string(R"({"Data":{"Client":"Acme"}})"); });
  const int before = calls_.load();
  startFeeding(1000);
  ASSERT_TRUE(eventually([&] { return status().find(R"("crm":{"answering":true)") != std::string::npos; }, 30s))
      << status();
  stopFeeding();
  ASSERT_TRUE(eventually([&] { return cdrs() == static_cast<std::size_t>(calls_.load()); }, 20s));
  EXPECT_GT(calls_.load(), before);
  live->signal(SIGTERM);
  EXPECT_EQ(live->wait(10s), 0) << live->out();
  const std::size_t stored = storedRecords();
  std::printf("silent CRM: %zu of %d records stored\n", stored, calls_.load());
  EXPECT_EQ(stored, static_cast<std::size_t>(calls_.load()));
  const std::string out = live->out();
  EXPECT_EQ(countOf(out, "CRM not answering whois: records stored without CRM data"), 1u) << out;
  EXPECT_EQ(countOf(out, "CRM answers whois again"), 1u) << out;
  EXPECT_EQ(countOf(out, "cdr not stored at shutdown"), 0u);
}

// nats-server stopped for several seconds mid-stream, then let go on: the
// stream is read throughout, /status shows the link down while it is,
// "NATS link lost" and "NATS link restored" are logged once each, and every
// universal event reaches the queue exactly once.
TEST_F(PeersLive, FrozenNatsServerLosesNothingAndHoldsNothing) {
  Crm crm(server_.url(), [](const std::string&) { return std::string(R"({"Data":{"Client":"Acme"}})"); });
  auto live = start();
  startFeeding(0);
  std::this_thread::sleep_for(2s);
  server_.freeze();
  std::uint64_t worstLag = 0;
  bool reportedDown = false;
  for (int tick = 0; tick < 40; ++tick) {
    std::this_thread::sleep_for(250ms);
    worstLag = std::max(worstLag, lag());
    reportedDown = reportedDown || status().find(R"("nats":{"connected":false)") != std::string::npos;
  }
  server_.thaw();
  std::this_thread::sleep_for(2s);
  stopFeeding();
  EXPECT_TRUE(reportedDown) << "still connected after 10 s of a stopped server";
  std::printf("frozen nats-server: worst lag %llu AMI events\n", static_cast<unsigned long long>(worstLag));
  EXPECT_LT(worstLag, 2000u) << "the service stopped reading the PBX";
  EXPECT_TRUE(eventually([&] { return lag() == 0; }, 10s));
  const auto expectedCdrs = static_cast<std::size_t>(calls_.load());
  auto cdrIds = [&] {
    std::map<std::string, int> ids;
    for (const auto& m : crm.messages()) {
      if (m.subject == "provider.v1.cdr") ids[field(m.data, "entire_id")] += 1;
    }
    return ids;
  };
  ASSERT_TRUE(eventually([&] { return cdrIds().size() == expectedCdrs; }, 30s))
      << cdrIds().size() << " of " << expectedCdrs << "\n"
      << live->out();
  live->signal(SIGTERM);
  EXPECT_EQ(live->wait(10s), 0) << live->out();
  std::this_thread::sleep_for(300ms);
  for (const auto& [id, times] : cdrIds()) EXPECT_EQ(times, 1) << id;
  // Every universal event the router took (a UNI line each) arrived once.
  std::string recordFile;
  for (const auto& entry : fs::directory_iterator(dir_.path() / "logs")) {
    if (entry.path().string().find(".ami.log") != std::string::npos) recordFile = entry.path().string();
  }
  std::size_t uniLines = 0;
  for (const auto& line : readLines(recordFile)) uniLines += line.rfind("UNI", 0) == 0;
  EXPECT_EQ(crm.universal(), uniLines);
  EXPECT_EQ(storedRecords(), expectedCdrs);
  const std::string out = live->out();
  EXPECT_EQ(countOf(out, "NATS link lost"), 1u) << out;
  EXPECT_EQ(countOf(out, "NATS link restored"), 1u) << out;
}

// A stop while nats-server is stopped and calls are coming in: exit status 0
// promptly, the history sound and every record stored or named.
TEST_F(PeersLive, SigtermWhileNatsServerIsFrozen) {
  Crm crm(server_.url(), [](const std::string&) { return std::string(R"({"Data":{"Client":"Acme"}})"); });
  auto live = start();
  startFeeding(0);
  std::this_thread::sleep_for(2s);
  server_.freeze();
  std::this_thread::sleep_for(3s);
  const auto signalled = std::chrono::steady_clock::now();
  live->signal(SIGTERM);
  const int status = live->wait(20s);
  const auto took = std::chrono::steady_clock::now() - signalled;
  stopFeeding();
  server_.thaw();
  ASSERT_EQ(status, 0) << live->out();
  // 2 s on an idle machine; the bound leaves room for a sanitizer build on
  // a busy one.
  EXPECT_LT(took, 5s);
  std::printf("stop during a freeze: %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  Child check({binary("callvane-history"), "check", "history.db"}, dir_.path(), "check");
  EXPECT_EQ(check.wait(20s), 0) << check.out();
  EXPECT_NE(live->out().find("service stopped"), std::string::npos) << live->out();
}

}  // namespace
}  // namespace callvane::live
