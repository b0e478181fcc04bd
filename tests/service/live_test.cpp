// callvane in production mode between its real peers: nats-server, the PBX
// simulator and a CRM double on the queue.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <set>

#include "delivery/base64.h"
#include "http/server.h"
#include "../nats/operator_support.h"
#include "live_support.h"
#include "pbx_sim.h"

namespace callvane::live {
namespace {

using nats::testing::NatsServer;

std::string numberOf(const std::string& request) {
  std::smatch m;
  std::regex_search(request, m, std::regex(R"re("Number":"([^"]*)")re"));
  return m[1];
}

// Numbers starting with 2 are employees' extensions; the rest are clients.
std::string directory(const std::string& request) {
  const std::string number = numberOf(request);
  if (!number.empty() && number[0] == '2') return R"({"Data":{"is_employee":true,"Extension":")" + number + "\"}}";
  return R"({"Data":{"Client":"Client of )" + number +
         R"(","Responsible":[{"Assigned":"manual","Employee":"Ann","Extension":"201"}]}})";
}

std::string field(const std::string& json, const std::string& key) {
  std::smatch m;
  std::regex_search(json, m, std::regex("\"" + key + "\":\"([^\"]*)\""));
  return m[1];
}

// For every bundled sample served by the simulator: the universal events on
// the queue are those the replay of the same file prints, in order and field
// for field (times aside); each calls event has its service copy, each cdr
// its details after it; every other event is notified to the CRM with the
// published bytes; the history holds what was published; whois is asked
// once per outside number for records and every time for interceptions.
TEST(Live, SamplesReachTheQueueAsTheReplayPrintsThem) {
  NatsServer server;
  std::vector<std::string> samples;
  for (const auto& entry : fs::directory_iterator(std::string(CALLVANE_SOURCE_DIR) + "/samples")) {
    if (entry.path().extension() == ".log") samples.push_back(entry.path().string());
  }
  std::sort(samples.begin(), samples.end());
  ASSERT_GE(samples.size(), 10u);
  for (const auto& file : samples) {
    SCOPED_TRACE(file);
    TempDir dir;
    std::ofstream(dir / "config.json") << R"({"log_level": 4})";
    const auto expected = replayed(file, dir.path());
    ASSERT_FALSE(expected.empty());
    ASSERT_EQ(expected[0].find("replay failed"), std::string::npos) << expected[0];

    Crm crm(server.url(), directory);
    Child sim({binary("callvane-pbxsim"), "--port", "0", "--user", "callvane", "--secret", "live-secret", "--file",
               file},
              dir.path(), "sim");
    const std::string port = simulatorPort(sim);
    ASSERT_FALSE(port.empty()) << sim.out();
    std::ofstream(dir / "config.json") << liveConfig(port, server.port());
    Child live({binary("callvane"), "-c", "config.json"}, dir.path(), "live");
    ASSERT_TRUE(eventually([&] { return crm.universal() >= expected.size(); }, 20s))
        << crm.universal() << " of " << expected.size() << "\n"
        << live.out();
    live.signal(SIGTERM);
    ASSERT_EQ(live.wait(10s), 0) << live.out();
    std::this_thread::sleep_for(100ms);
    const auto messages = crm.messages();
    crm.close();

    std::vector<std::string> universal;
    std::vector<std::string> published;  // JSON of each provider.v1.<name> message, in order
    std::size_t calls = 0, serviceCalls = 0, notifications = 0, notifiable = 0, cdrs = 0, interceptions = 0;
    std::set<std::string> cdrIds;
    std::multiset<std::string> detailsAnnounced;  // call ids inside the records published so far
    std::size_t detailsSeen = 0;
    for (const auto& m : messages) {
      if (Crm::isUniversal(m.subject)) {
        const std::string name = m.subject.substr(12);
        published.push_back(m.data);
        if (name == "calls") ++calls;
        if (name != "calls") ++notifiable;
        if (name == "cdr") {
          ++cdrs;
          cdrIds.insert(field(m.data, "entire_id"));
          static const std::regex callId(R"re("call_id":"([^"]*)")re");
          for (std::sregex_iterator it(m.data.begin(), m.data.end(), callId), end; it != end; ++it) {
            detailsAnnounced.insert((*it)[1]);
          }
        }
        if (name == "calls.intercept.incomplete" && field(m.data, "number") != "<unknown>") ++interceptions;
        // Completed interceptions exist only live.
        if (name != "calls.intercept") universal.push_back(name + ": " + withoutStampedTimes(m.data));
      } else if (m.subject == "provider.v1.service.calls") {
        ++serviceCalls;
      } else if (m.subject == "provider.v1.cdr.detail") {
        auto announced = detailsAnnounced.find(field(m.data, "call_id"));
        EXPECT_NE(announced, detailsAnnounced.end()) << "a detail before its record: " << m.data;
        if (announced != detailsAnnounced.end()) detailsAnnounced.erase(announced);
        ++detailsSeen;
      } else if (m.subject == "crm.v1.cmd.call_notify") {
        ++notifications;
        const std::string subject = field(m.data, "subject");
        auto payload = delivery::base64Decode(field(m.data, "payload"));
        ASSERT_TRUE(payload) << m.data;
        EXPECT_NE(std::find(published.begin(), published.end(), *payload), published.end())
            << "a notification of something not published: " << *payload;
        EXPECT_NE(subject, "provider.v1.calls") << "nobody is subscribed";
      }
    }
    std::vector<std::string> wanted;
    for (const auto& line : expected) {
      const auto colon = line.find(": ");
      wanted.push_back(line.substr(0, colon + 2) + withoutStampedTimes(line.substr(colon + 2)));
    }
    EXPECT_EQ(universal, wanted);
    EXPECT_EQ(serviceCalls, calls);
    EXPECT_EQ(notifications, notifiable);
    EXPECT_TRUE(detailsAnnounced.empty()) << "every detail of every record is published";
    EXPECT_GT(detailsSeen + (cdrs == 0), 0u);

    // whois: every interception asks; records ask once per outside number.
    std::map<std::string, int> asked;
    for (const auto& request : crm.whoisRequests()) ++asked[numberOf(request)];
    if (interceptions == 0) {
      for (const auto& [number, times] : asked) EXPECT_EQ(times, 1) << number;
    }
    std::size_t total = 0;
    for (const auto& [number, times] : asked) total += times;
    EXPECT_GE(total, interceptions);

    // The history holds each record (one per call group: a group's later
    // record replaces its earlier one), and the file is sound.
    Child check({binary("callvane-history"), "check", "history.db"}, dir.path(), "check");
    EXPECT_EQ(check.wait(20s), 0) << check.out();
    if (cdrs > 0) {
      Child dump({binary("callvane-history"), "dump", "history.db", "history"}, dir.path(), "dump");
      EXPECT_EQ(dump.wait(20s), 0);
      EXPECT_EQ(readLines(dir / "dump.out").size(), cdrIds.size());
    }
    sim.signal(SIGTERM);
    EXPECT_EQ(sim.wait(5s), 0);
  }
}

// N copies of a sample, each with its own Uniqueids and Linkedids.
std::vector<StringMap> copies(const std::string& file, const std::string& base, int from, int count) {
  auto recording = pbxsim::loadRecording(sample(file));
  EXPECT_TRUE(recording);
  std::vector<StringMap> events;
  for (int k = from; k < from + count; ++k) {
    const std::string id = std::to_string(1700000000 + k);
    for (StringMap event : recording->events) {
      for (auto& [key, value] : event) {
        for (auto at = value.find(base); at != std::string::npos; at = value.find(base, at + id.size())) {
          value.replace(at, base.size(), id);
        }
      }
      events.push_back(std::move(event));
    }
  }
  return events;
}

class LiveFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(dir_ / "config.json") << R"({"log_level": 4})";
    const auto events = replayed(sample("internal_answered.log"), dir_.path());
    ASSERT_FALSE(events.empty());
    ASSERT_EQ(events[0].find("replay failed"), std::string::npos) << events[0];
    perCall_ = events.size();
    pbxsim::Options options;
    options.user = "callvane";
    options.secret = "live-secret";
    auto sim = pbxsim::PbxSim::Start(options);
    ASSERT_TRUE(sim);
    sim_ = std::move(*sim);
    std::ofstream(dir_ / "config.json") << liveConfig(std::to_string(sim_->port()), server_.port());
  }

  void push(int from, int count) {
    for (const auto& e : copies("internal_answered.log", "1620112530", from, count)) {
      sim_->push(e);
      ++pushed_;
    }
  }
  // Tests that time the stop leave out the sanitizer's leak scan at exit:
  // it is not part of the service's stop and takes seconds on a busy machine.
  std::unique_ptr<Child> start(bool timed = false) {
    std::vector<std::string> env;
    if (timed) env.push_back("ASAN_OPTIONS=detect_leaks=0");
    return std::make_unique<Child>(std::vector<std::string>{binary("callvane"), "-c", "config.json"}, dir_.path(),
                                   "live", env);
  }

  TempDir dir_;
  NatsServer server_;
  std::unique_ptr<pbxsim::PbxSim> sim_;
  std::size_t perCall_ = 0;
  std::uint64_t pushed_ = 0;  // AMI events handed to the simulator
};

TEST_F(LiveFaults, NatsServerKilledAndRestartedLosesNoEvent) {
  auto crm = std::make_unique<Crm>(server_.url(), directory);
  auto live = start();
  push(0, 20);
  ASSERT_TRUE(eventually([&] { return crm->universal() == 20 * perCall_; }, 20s)) << crm->universal();
  crm->close();
  server_.kill();
  // These go into the service's reconnect buffer.
  push(20, 20);
  ASSERT_TRUE(eventually([&] { return sim_->eventsSent() == pushed_; }, 20s));
  std::this_thread::sleep_for(1000ms);
  server_.start();
  // The CRM is back before the service's next reconnect attempt.
  crm = std::make_unique<Crm>(server_.url(), directory);
  ASSERT_TRUE(eventually([&] { return crm->universal() == 20 * perCall_; }, 20s))
      << crm->universal() << " of " << 20 * perCall_ << "\n"
      << live->out();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(crm->universal(), 20 * perCall_);
  live->signal(SIGTERM);
  EXPECT_EQ(live->wait(10s), 0);
}

TEST_F(LiveFaults, AmiLinkDroppedDeliveryResumes) {
  Crm crm(server_.url(), directory);
  auto live = start();
  push(0, 5);
  ASSERT_TRUE(eventually([&] { return crm.universal() == 5 * perCall_; }, 20s)) << crm.universal();
  const auto logins = sim_->logins();
  sim_->dropConnections();
  // What the PBX sends into a dying link is gone with it; the next calls
  // come once the service is back.
  ASSERT_TRUE(eventually([&] { return sim_->logins() > logins; }, 20s));
  push(5, 5);
  ASSERT_TRUE(eventually([&] { return crm.universal() == 10 * perCall_; }, 20s))
      << crm.universal() << "\n"
      << live->out();
  live->signal(SIGTERM);
  EXPECT_EQ(live->wait(10s), 0);
}

// A managed NATS deployment: the configured host is down, the server of
// mq.servers speaks TLS under a throw-away CA and admits users by
// credentials file. Events flow, and neither the seed nor the URL's
// password reaches the log.
TEST_F(LiveFaults, ServersTlsAndCredentialsFromTheConfiguration) {
  nats::testing::TestCertificates certs;
  nats::testing::OperatorSetup setup(certs.dir, "tls {\n  cert_file: \"" + certs.cert + "\"\n  key_file: \"" +
                                                    certs.key + "\"\n}\n");
  NatsServer managed({"-c", setup.config});
  const std::string creds = setup.goodCredentials(certs.dir);
  const std::string tlsUrl = "tls://nobody:pa55word@127.0.0.1:" + std::to_string(managed.port());
  std::string config = liveConfig(std::to_string(sim_->port()), nats::testing::freePort());
  const std::string mq = R"("mq": {)";
  config.insert(config.find(mq) + mq.size(), R"("servers": [")" + tlsUrl + R"("], "tls_ca": ")" + certs.ca +
                                                 R"(", "credentials": ")" + creds + R"(", )");
  std::ofstream(dir_ / "config.json") << config;
  nats::Options o = nats::DefaultOptions();
  o.Servers = {managed.url()};
  o.TLS = nats::TLSConfig{certs.ca, "", "", ""};
  o.UserCredentials = creds;
  Crm crm(o, directory);
  auto live = start();
  push(0, 3);
  ASSERT_TRUE(eventually([&] { return crm.universal() == 3 * perCall_; }, 30s)) << crm.universal() << "\n"
                                                                               << live->out();
  live->signal(SIGTERM);
  EXPECT_EQ(live->wait(10s), 0);
  const std::string out = live->out();
  EXPECT_NE(out.find("tls://*****@127.0.0.1:" + std::to_string(managed.port())), std::string::npos) << out;
  EXPECT_EQ(out.find("pa55word"), std::string::npos) << out;
  EXPECT_EQ(out.find(setup.user.seed().substr(2)), std::string::npos) << out;
}

TEST_F(LiveFaults, UnreachableQueueAtStartIsFatalAfterTheAmiLogin) {
  std::ofstream(dir_ / "config.json") << liveConfig(std::to_string(sim_->port()), nats::testing::freePort());
  auto live = start();
  EXPECT_EQ(live->wait(30s), 1) << live->out();
  const std::string out = live->out();
  EXPECT_NE(out.find("FATA"), std::string::npos) << out;
  EXPECT_NE(out.find("no servers available"), std::string::npos) << out;
  const auto login = out.find("\"Asterisk Call Manager");
  const auto fatal = out.find("FATA");
  EXPECT_LT(login, fatal) << "the AMI login comes first\n" << out;
  auto action = sim_->actions().receiveFor(1s);
  ASSERT_TRUE(action);
  EXPECT_EQ((*action)["Action"], "Login");
  EXPECT_EQ(out.find("live-secret"), std::string::npos);
}

// SIGTERM mid-run: exit status 0 promptly; every event the router
// took (one UNI line each in the record file) reached nats-server; the
// history file is sound and holds every record published; the record file
// ends with a whole line.
TEST_F(LiveFaults, SigtermMidRunStopsCleanly) {
  Crm crm(server_.url(), directory);
  auto live = start(true);
  std::atomic<bool> stop{false};
  std::thread feeder([&] {
    for (int k = 0; !stop && k < 2000; k += 5) {
      push(k, 5);
      std::this_thread::sleep_for(20ms);
    }
  });
  ASSERT_TRUE(eventually([&] { return crm.universal() >= 30 * perCall_; }, 30s)) << live->out();
  const auto signalled = std::chrono::steady_clock::now();
  live->signal(SIGTERM);
  const int status = live->wait(10s);
  const auto took = std::chrono::steady_clock::now() - signalled;
  stop = true;
  feeder.join();
  ASSERT_EQ(status, 0) << live->out();
  // Well under 2 s on an idle machine; the bound leaves room for a
  // sanitizer build on a busy one, and is still below the CRM's 5 s limit.
  EXPECT_LT(took, 5s);
  std::this_thread::sleep_for(300ms);

  std::string recordFile;
  for (const auto& entry : fs::directory_iterator(dir_.path() / "logs")) {
    if (entry.path().string().find(".ami.log") != std::string::npos) recordFile = entry.path().string();
  }
  ASSERT_FALSE(recordFile.empty());
  const std::string text = readFile(recordFile);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  std::size_t uniLines = 0;
  for (const auto& line : readLines(recordFile)) uniLines += line.rfind("UNI", 0) == 0;
  EXPECT_EQ(crm.universal(), uniLines);

  std::set<std::string> cdrs;
  for (const auto& m : crm.messages()) {
    if (m.subject == "provider.v1.cdr") cdrs.insert(field(m.data, "entire_id"));
  }
  Child check({binary("callvane-history"), "check", "history.db"}, dir_.path(), "check");
  EXPECT_EQ(check.wait(20s), 0) << check.out();
  Child dump({binary("callvane-history"), "dump", "history.db", "history"}, dir_.path(), "dump");
  EXPECT_EQ(dump.wait(20s), 0);
  // Records the stop had no time left to store are named in the log (and
  // are on the queue and in the record file); every other one is stored.
  std::size_t notStored = 0;
  for (const auto& line : readLines(dir_ / "live.out")) notStored += line.find("cdr not stored at shutdown") != std::string::npos;
  EXPECT_EQ(readLines(dir_ / "dump.out").size() + notStored, cdrs.size());
  EXPECT_NE(live->out().find("service stopped"), std::string::npos);
}

// The CRM never answers: the stop must not wait out the whois time limit
// of the interception (and the detail record) in hand.
TEST_F(LiveFaults, SigtermWhileTheCrmIsSilentDoesNotWaitForIt) {
  Crm crm(server_.url());  // hears whois requests but never answers
  auto live = start(true);
  for (const auto& e : copies("interception.log", "1620120000", 0, 1)) sim_->push(e);
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& m : crm.messages()) {
          if (m.subject == "provider.v1.calls.intercept.incomplete") return true;
        }
        return false;
      },
      20s));
  std::this_thread::sleep_for(300ms);
  const auto signalled = std::chrono::steady_clock::now();
  live->signal(SIGTERM);
  EXPECT_EQ(live->wait(10s), 0) << live->out();
  // Not the 5 s whois limit: the request in flight is cut short.
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 5s);
}

// The CRM simulator the demo relies on: listen prints events and decoded
// notifications in server order and answers whois from its directory
// (only "manual"-style entries as given, unknown numbers with empty data);
// cmd prints reply pieces until the final envelope.
TEST(CrmSim, ListensAnswersWhoisAndSendsCommands) {
  NatsServer server;
  TempDir dir;
  std::ofstream(dir / "crm.json")
      << R"({"+15550100": {"client": "Acme", "responsible": [{"employee": "Ann", "extension": "201"}]}})";
  Child listen({binary("callvane-crmsim"), "listen", "--server", server.url(), "--directory", "crm.json"}, dir.path(),
               "listen");
  ASSERT_TRUE(eventually([&] { return listen.err().find("listening on") != std::string::npos; }));
  auto conn = nats::Connect(server.url());
  ASSERT_TRUE(conn);
  auto known = (*conn)->Request("crm.v1.cmd.whois", R"({"Number":"+15550100"})", 5s);
  ASSERT_TRUE(known);
  EXPECT_EQ(known->Data,
            R"({"Data":{"Client":"Acme","Responsible":[{"Assigned":"manual","Employee":"Ann","Extension":"201"}],)"
            R"("is_employee":false,"Extension":""}})");
  auto unknown = (*conn)->Request("crm.v1.cmd.whois", R"({"Number":"+1999"})", 5s);
  ASSERT_TRUE(unknown);
  EXPECT_NE(unknown->Data.find(R"("Client":"")"), std::string::npos);
  const std::string event = R"({"event":"provider.v1.presence","online":true})";
  (*conn)->Publish("provider.v1.presence", event);
  (*conn)->Publish("crm.v1.cmd.call_notify",
                   R"({"subject":"provider.v1.presence","payload":")" + delivery::base64Encode(event) + "\"}");
  (*conn)->Flush();
  ASSERT_TRUE(eventually([&] { return listen.out().find("crm.v1.cmd.call_notify") != std::string::npos; }));
  const std::string out = listen.out();
  EXPECT_NE(out.find("provider.v1.presence " + event + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find(R"(crm.v1.cmd.call_notify {"subject":"provider.v1.presence","payload":)" + event + "}"),
            std::string::npos)
      << out;
  EXPECT_LT(out.find("provider.v1.presence "), out.find("crm.v1.cmd.call_notify")) << out;

  // A streamed reply: two pieces, then the envelope without "no".
  auto responder = (*conn)->Subscribe("provider.v1.cmd.calls.active", [c = *conn](const nats::Msg& m) {
    c->Publish(m.Reply, R"({"result":"Success","no":1,"total":2,"data":{}})");
    c->Publish(m.Reply, R"({"result":"Success","no":2,"total":2,"data":{}})");
    c->Publish(m.Reply, R"({"result":"Success"})");
  });
  ASSERT_TRUE(responder);
  (*conn)->Flush();
  Child cmd({binary("callvane-crmsim"), "cmd", "--server", server.url(), "provider.v1.cmd.calls.active", "{}"},
            dir.path(), "cmd");
  EXPECT_EQ(cmd.wait(20s), 0) << cmd.err();
  EXPECT_EQ(cmd.out(), R"({"result":"Success","no":1,"total":2,"data":{}})"
                       "\n"
                       R"({"result":"Success","no":2,"total":2,"data":{}})"
                       "\n"
                       R"({"result":"Success"})"
                       "\n");
  Child silent({binary("callvane-crmsim"), "cmd", "--server", server.url(), "--timeout", "300", "nobody.here", "{}"},
               dir.path(), "silent");
  EXPECT_EQ(silent.wait(20s), 1);
  listen.signal(SIGTERM);
  EXPECT_EQ(listen.wait(10s), 0);
  (*conn)->Close();
}

std::size_t notifiedCalls(const Crm& crm) {
  std::size_t n = 0;
  for (const auto& m : crm.messages()) {
    n += m.subject == "crm.v1.cmd.call_notify" && field(m.data, "subject") == "provider.v1.calls";
  }
  return n;
}

// Calls events reach the CRM as notifications only while one of their
// numbers is subscribed over HTTP; the history is served over HTTP too.
TEST_F(LiveFaults, CallsAreNotifiedOnlyForSubscribedNumbers) {
  const int httpPort = nats::testing::freePort();
  std::ofstream(dir_ / "config.json") << liveConfig(std::to_string(sim_->port()), server_.port(),
                                                    R"(, "http": {"port": ")" + std::to_string(httpPort) + R"("})");
  Crm crm(server_.url(), directory);
  auto live = start();
  push(0, 1);
  ASSERT_TRUE(eventually([&] { return crm.universal() == perCall_; }, 20s)) << live->out();
  EXPECT_EQ(notifiedCalls(crm), 0u);
  ASSERT_TRUE(eventually([&] { return nats::testing::portAccepts(httpPort); }));
  EXPECT_EQ(httpRequest(httpPort, "POST", "/pbx/subscribe", "session=s1&user=ann&extension=202").rfind("HTTP/1.1 200", 0),
            0u);
  push(1, 1);
  ASSERT_TRUE(eventually([&] { return crm.universal() == 2 * perCall_; }, 20s));
  std::size_t callsPerCall = 0;
  for (const auto& m : crm.messages()) callsPerCall += m.subject == "provider.v1.calls";
  callsPerCall /= 2;
  ASSERT_TRUE(eventually([&] { return notifiedCalls(crm) == callsPerCall; }));
  EXPECT_EQ(httpRequest(httpPort, "POST", "/pbx/unsubscribe", "session=s1").rfind("HTTP/1.1 200", 0), 0u);
  push(2, 1);
  ASSERT_TRUE(eventually([&] { return crm.universal() == 3 * perCall_; }, 20s));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(notifiedCalls(crm), callsPerCall);
  const std::string history = httpRequest(httpPort, "GET", "/history/0");
  EXPECT_NE(history.find("1700000002"), std::string::npos) << history;
  live->signal(SIGTERM);
  EXPECT_EQ(live->wait(10s), 0) << live->out();
}

TEST_F(LiveFaults, AnHttpPortAlreadyTakenIsLoggedAndEventsFlow) {
  const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  socklen_t len = sizeof(addr);
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);
  std::ofstream(dir_ / "config.json") << liveConfig(std::to_string(sim_->port()), server_.port(),
                                                    R"(, "http": {"port": ")" + std::to_string(port) + R"("})");
  Crm crm(server_.url(), directory);
  auto live = start();
  push(0, 3);
  ASSERT_TRUE(eventually([&] { return crm.universal() == 3 * perCall_; }, 20s)) << live->out();
  EXPECT_NE(live->out().find("cannot start http server"), std::string::npos) << live->out();
  live->signal(SIGTERM);
  EXPECT_EQ(live->wait(10s), 0) << live->out();
  ::close(taken);
}

// The link records.get hands out names the port the service really listens
// on, and fetching it gives the recording.
TEST_F(LiveFaults, RecordLinksNameTheServicesOwnPortAndAreFetched) {
  http::Server recordings;  // the PBX side's record server
  recordings.router().add("/rec", http::Match::Prefix, http::Runs::Inline,
                          [](http::Request& request, const http::Reply& reply) {
                            reply.send(http::Response(200, "audio of " + request.target));
                          });
  recordings.setAddress("127.0.0.1:0");
  ASSERT_FALSE(recordings.start());
  const int port = nats::testing::freePort();
  std::ofstream(dir_ / "config.json") << liveConfig(
      std::to_string(sim_->port()), server_.port(),
      R"(, "http": {"port": ")" + std::to_string(port) + R"("}, "files": ")" + (dir_.path() / "files").string() +
          R"(", "records": {"request": "http://127.0.0.1:)" + std::to_string(recordings.port()) + R"(/rec%s"})");
  auto live = start();
  std::string reply;
  ASSERT_TRUE(eventually(
      [&] {
        reply =
            httpRequest(port, "POST", "/pbx/invoke?command=provider.v1.cmd.records.get", R"({"record":"/2021/a.wav"})");
        return reply.find("\"result\"") != std::string::npos;
      },
      20s))
      << live->out();
  std::smatch link;
  const std::string prefix = "http://127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(std::regex_search(reply, link, std::regex(R"re("path":"(http://[^/"]+)(/history/files/[^"]+)")re")))
      << reply;
  EXPECT_EQ(link[1].str(), prefix);
  const std::string file = httpRequest(port, "GET", link[2].str());
  EXPECT_EQ(file.rfind("HTTP/1.1 200", 0), 0u) << file;
  EXPECT_NE(file.find("audio of /rec/2021/a.wav"), std::string::npos) << file;
  live->signal(SIGTERM);
  EXPECT_EQ(live->wait(10s), 0) << live->out();
}

}  // namespace
}  // namespace callvane::live
