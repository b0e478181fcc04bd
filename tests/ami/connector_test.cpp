#include "ami/connector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

#include "ami/tester.h"
#include "pbx_sim.h"
#include "test_support.h"

namespace callvane {
namespace {

using namespace callvane::testing;
using namespace std::chrono_literals;

constexpr const char* kSecret = "s3cret-Pa55";

// Intervals short enough for tests, in the same proportions as in service.
ConnectorOptions fastOptions() {
  ConnectorOptions options;
  options.client.actionTimeout = 1s;
  options.client.dialTimeout = 300ms;
  options.client.pingInterval = 100ms;
  options.client.pingTimeout = 500ms;  // generous: a loaded test machine must not look like a dead link
  options.client.retryDelay = 10ms;
  options.firstLoginWait = 2s;
  options.backoffUnit = 20ms;
  return options;
}

std::unique_ptr<pbxsim::PbxSim> startSim(pbxsim::Recording recording = {}, std::uint64_t dropAfter = 0) {
  pbxsim::Options options;
  options.user = "callvane";
  options.secret = kSecret;
  options.dropAfter = dropAfter;
  auto sim = pbxsim::PbxSim::Start(options, std::move(recording));
  EXPECT_TRUE(sim) << sim.error().text;
  return std::move(*sim);
}

AmiSettings settingsFor(const pbxsim::PbxSim& sim, std::string secret = kSecret) {
  return {"callvane", std::move(secret), "127.0.0.1", std::to_string(sim.port())};
}

// Whether an event belongs to a list the connector asks for after each login.
bool isCatchUpList(const EventMap& event) {
  auto it = event.find("Event");
  if (it == event.end()) return false;
  return it->second == "CoreShowChannel" || it->second == "CoreShowChannelsComplete" || it->second == "MeetmeList" ||
         it->second == "MeetmeListComplete";
}

// Runs Listen on its own thread and collects what it forwards: the events,
// and apart from them the lists the login asked for (which the simulator
// answers at its own moment among the events).
class Listener {
 public:
  explicit Listener(Connector& connector) : connector_(connector) {
    connector_.SetEventHandler(&channel_);
    listen_ = std::thread([this] { connector_.Listen(); });
    collect_ = std::thread([this] {
      while (auto batch = channel_.receive()) {
        EventMapSink got;
        (*batch)->deliver(got);
        EXPECT_FALSE(got.events.empty()) << "a batch carries events";
        for (std::size_t i = 0; i < got.events.size(); ++i) {
          EXPECT_EQ(got.names[i], got.events[i]["Event"]);
          std::lock_guard lock(mu_);
          (isCatchUpList(got.events[i]) ? lists_ : events_).push_back(std::move(got.events[i]));
        }
      }
    });
  }
  ~Listener() { stop(); }
  void stop() {
    if (!listen_.joinable()) return;
    connector_.Stop();
    listen_.join();
    channel_.close();
    collect_.join();
  }
  std::vector<EventMap> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::size_t size() {
    std::lock_guard lock(mu_);
    return events_.size();
  }
  std::vector<EventMap> lists() {
    std::lock_guard lock(mu_);
    return lists_;
  }

 private:
  Connector& connector_;
  EventChannel channel_{0};
  std::mutex mu_;
  std::vector<EventMap> events_;
  std::vector<EventMap> lists_;
  std::thread listen_;
  std::thread collect_;
};

std::vector<std::string> names(const std::vector<EventMap>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.count("Event") ? e.at("Event") : "(none)");
  return out;
}

// The next action the simulator received, skipping none.
std::optional<StringMap> nextAction(pbxsim::PbxSim& sim) { return sim.actions().receiveFor(2s); }

TEST(Connector, LogsInAndDeliversEventsWithSequenceAndReceiptTime) {
  LogCapture logs;
  auto sim = startSim({.events = {{{"Event", "Newchannel"}, {"Channel", "PJSIP/201-1"}, {"#", "77"}},
                                  {{"Event", "Hangup"}, {"Channel", "PJSIP/201-1"}, {"Cause", "16"}}}});
  auto connector = Connector::NewConnector(settingsFor(*sim), nullptr, fastOptions());
  ASSERT_TRUE(connector) << connector.error().text;
  EXPECT_TRUE((*connector)->connected());
  EXPECT_NE(logs.stream.text().find("=\"Asterisk Call Manager/5.0.1\""), std::string::npos) << logs.stream.text();
  auto login = nextAction(*sim);
  ASSERT_TRUE(login);
  EXPECT_EQ((*login)["Action"], "Login");
  EXPECT_EQ((*login)["Username"], "callvane");

  (*connector)->SetDevMode();
  Listener listener(**connector);
  ASSERT_TRUE(eventually([&] { return listener.size() == 2; }));
  listener.stop();
  auto events = listener.events();
  EXPECT_EQ(names(events), (std::vector<std::string>{"Newchannel", "Hangup"}));
  // "#" counts the messages of this connection (the login answer was 0) and
  // replaces the PBX's own. The catch-up lists asked for after the login may
  // be answered before the recording starts, so only the order is fixed.
  const auto first = std::stoull(events[0]["#"]);
  const auto second = std::stoull(events[1]["#"]);
  EXPECT_GE(first, 1u);
  EXPECT_NE(first, 77u);
  EXPECT_LT(first, second);
  EXPECT_EQ(events[1]["Cause"], "16");
  for (auto& e : events) {
    auto time = Time::parse(e["Time"]);
    ASSERT_TRUE(time) << e["Time"];
    EXPECT_LT(std::llabs(time->since(Time::now()).count()), std::chrono::nanoseconds(10s).count());
    EXPECT_EQ(time->offsetSeconds, Time::now().offsetSeconds);
  }
}

TEST(Connector, RefusedLoginIsRetriedAndEndsInCannotConnect) {
  LogCapture logs;
  auto sim = startSim();
  auto options = fastOptions();
  options.firstLoginWait = 500ms;
  auto connector = Connector::NewConnector(settingsFor(*sim, "wrong-secret"), nullptr, options);
  ASSERT_FALSE(connector);
  EXPECT_EQ(connector.error().text, "cannot connect to ami: Asterisk login error: Authentication failed");
  const std::string text = logs.stream.text();
  EXPECT_NE(text.find("Asterisk login error: Authentication failed"), std::string::npos) << text;
  EXPECT_GE(logs.stream.count("Asterisk login error"), 2u) << "the login is retried";
  EXPECT_EQ(text.find("wrong-secret"), std::string::npos) << "the password must never be logged";
  EXPECT_EQ(sim->logins(), 0u);
}

TEST(Connector, FirstLoginGivesUpAfterThreeSeconds) {
  // A port nobody listens on: every dial fails at once.
  std::string port;
  {
    auto sim = startSim();
    port = std::to_string(sim->port());
  }
  LogCapture logs;
  const auto start = std::chrono::steady_clock::now();
  auto connector = Connector::NewConnector({"callvane", kSecret, "127.0.0.1", port}, nullptr);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(connector);
  EXPECT_EQ(connector.error().text, "cannot connect to ami: AMI Reconnect failed");
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 4500ms);
  EXPECT_NE(logs.stream.text().find("AMI Reconnect failed"), std::string::npos);
  EXPECT_NE(logs.stream.text().find("reconnect in 1 seconds"), std::string::npos);
  EXPECT_NE(logs.stream.text().find("reconnect in 2 seconds"), std::string::npos);
}

TEST(Connector, ReconnectsAfterADropWithTheBackoffStartingAgainAtOne) {
  LogCapture logs;
  auto sim = startSim();
  auto connector = Connector::NewConnector(settingsFor(*sim), nullptr, fastOptions());
  ASSERT_TRUE(connector);

  // The PBX stops answering logins: every attempt fails and the wait doubles.
  sim->ignoreAction("Login", true);
  sim->dropConnections();
  ASSERT_TRUE(eventually([&] { return logs.stream.count("reconnect in 4 seconds") >= 1; }));
  sim->ignoreAction("Login", false);
  ASSERT_TRUE(eventually([&] { return sim->logins() == 2 && (*connector)->connected(); }));

  const std::size_t before = logs.stream.text().size();
  sim->dropConnections();
  ASSERT_TRUE(eventually([&] { return sim->logins() == 3 && (*connector)->connected(); }));
  const std::string after = logs.stream.text().substr(before);
  EXPECT_NE(after.find("AMI Connect error: EOF"), std::string::npos) << after;
  const std::size_t wait = after.find("reconnect in ");
  ASSERT_NE(wait, std::string::npos);
  EXPECT_EQ(after.substr(wait, 22), "reconnect in 1 seconds") << after;
}

// What an operator reads of the link: messages received and dropped,
// events passed on, logins after the first and when the state last changed.
TEST(Connector, ReportsWhatItReceivesDropsAndForwardsAndItsLogins) {
  metrics::Registry registry;
  auto sim = startSim();
  auto connector = Connector::NewConnector(settingsFor(*sim), nullptr, fastOptions());
  ASSERT_TRUE(connector);
  (*connector)->SetDevMode();
  ASSERT_FALSE((*connector)->attachMetrics(registry));
  Listener listener(**connector);
  const AmiLink first = (*connector)->link();
  EXPECT_TRUE(first.loggedIn);
  EXPECT_GT(first.sinceUnixNanos, 0);
  EXPECT_EQ(first.reconnects, 0u);

  // The ends of the (empty) channel and conference lists the login asked for.
  ASSERT_TRUE(eventually([&] { return listener.lists().size() == 2; }));
  for (const char* name : {"Newchannel", "DialState", "Hangup"}) sim->push({{"Event", name}});
  ASSERT_TRUE(eventually([&] { return listener.size() == 2; }));
  EXPECT_EQ((*connector)->link().events, 4u);
  std::string text = registry.render();
  auto value = [&text](const std::string& name) {
    const auto at = text.find("\n" + name + " ");
    return at == std::string::npos ? -1 : std::atoll(text.c_str() + at + name.size() + 2);
  };
  // The login's answer and the channel list's, messages without an event
  // name, are dropped too; the conference list's ("No active conferences.")
  // goes on as the end of an empty list.
  EXPECT_EQ(value("callvane_ami_events_received_total"), 7) << text;
  EXPECT_EQ(value("callvane_ami_events_dropped_total"), 3) << text;
  EXPECT_EQ(value("callvane_ami_reconnects_total"), 0) << text;

  sim->dropConnections();
  ASSERT_TRUE(eventually([&] { return sim->logins() == 2 && (*connector)->connected(); }));
  ASSERT_TRUE(eventually([&] { return (*connector)->link().reconnects == 1; }));
  const AmiLink again = (*connector)->link();
  EXPECT_TRUE(again.loggedIn);
  EXPECT_GT(again.sinceUnixNanos, first.sinceUnixNanos);
  EXPECT_NE(registry.render().find("callvane_ami_reconnects_total 1\n"), std::string::npos);
}

TEST(Connector, BackoffDoublesUpToTheCap) {
  LogCapture logs;
  auto sim = startSim();
  auto options = fastOptions();
  options.backoffUnit = 1ms;
  options.backoffCap = 8;
  auto connector = Connector::NewConnector(settingsFor(*sim), nullptr, options);
  ASSERT_TRUE(connector);
  sim->stop();  // nobody answers any more
  ASSERT_TRUE(eventually([&] { return logs.stream.count("reconnect in 8 seconds") >= 3; }));
  for (const char* n : {"1", "2", "4", "8"}) {
    EXPECT_NE(logs.stream.text().find(std::string("reconnect in ") + n + " seconds"), std::string::npos) << n;
  }
  EXPECT_EQ(logs.stream.count("reconnect in 16 seconds"), 0u);
}

TEST(Connector, UnansweredPingDropsAndRebuildsTheLink) {
  LogCapture logs;
  auto sim = startSim();
  auto connector = Connector::NewConnector(settingsFor(*sim), nullptr, fastOptions());
  ASSERT_TRUE(connector);
  std::this_thread::sleep_for(350ms);  // answered pings keep the link
  EXPECT_EQ(sim->logins(), 1u);
  EXPECT_EQ(logs.stream.count("ping timeout"), 0u);

  sim->ignoreAction("Ping", true);
  ASSERT_TRUE(eventually([&] { return logs.stream.count("ping timeout") >= 1 && sim->logins() >= 2; }));
}

TEST(Connector, DropsBlackListedAndNonWhiteListedEventsEverywhere) {
  TempDir dir;
  auto recorder = Recorder::NewRecorder(dir.path().string(), kDailyMode);
  ASSERT_TRUE(recorder);
  auto sim = startSim();
  std::FILE* verbose = std::tmpfile();
  auto options = fastOptions();
  options.verboseOut = verbose;  // instead of standard output
  auto connector = Connector::NewConnector(settingsFor(*sim), recorder->get(), options);
  ASSERT_TRUE(connector);
  (*connector)->SetVerbose();
  Listener listener(**connector);
  // First the ends of the (empty) lists the login asked for: they are
  // events like the others, recorded and printed.
  ASSERT_TRUE(eventually([&] { return listener.lists().size() == 2; }));

  const std::vector<StringMap> sent = {
      {{"Event", "Newchannel"}, {"Channel", "PJSIP/201-1"}},
      {{"Event", "DialState"}},
      {{"Event", "UserEvent"}, {"UserEvent", "StartRecording"}},
      {{"Event", "UserEvent"}, {"UserEvent", "Interception"}},
      {{"Event", "UserEvent"}, {"UserEvent", "SomethingElse"}},
      {{"Event", "UserEvent"}},
      {{"Response", "Success"}, {"Message", "no event header"}},
      {{"Event", "EndpointDetail"}},
      {{"Event", "ExtensionStateListComplete"}},
      {{"Event", "Reload"}},
      {{"Event", "Hangup"}, {"Channel", "PJSIP/201-1"}},
  };
  for (const auto& e : sent) sim->push(e);
  ASSERT_TRUE(eventually([&] { return listener.size() >= 4; }));
  std::this_thread::sleep_for(100ms);
  listener.stop();

  std::vector<std::string> expected = {"Newchannel", "UserEvent", "UserEvent", "Hangup"};
  auto events = listener.events();
  EXPECT_EQ(names(events), expected);
  EXPECT_EQ(events[1]["UserEvent"], "StartRecording");
  EXPECT_EQ(events[2]["UserEvent"], "Interception");
  expected.insert(expected.begin(), {"CoreShowChannelsComplete", "MeetmeListComplete"});

  std::vector<std::string> recorded;
  for (const auto& line : readLines((*recorder)->FileName())) {
    TestEvent event;
    ASSERT_TRUE(parseLine(line, event)) << line;
    recorded.push_back(event.Event);
  }
  EXPECT_EQ(recorded, expected);

  std::fflush(verbose);
  std::rewind(verbose);
  std::vector<std::string> printed;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, verbose)) {
    std::string line(buffer);
    printed.push_back(line.substr(0, line.find(':')));
    EXPECT_NE(line.find(": {\"#\":"), std::string::npos) << line;
  }
  std::fclose(verbose);
  EXPECT_EQ(printed, expected);

  // Outside development mode Listen asked for the extension states first.
  bool askedStates = false;
  while (auto action = sim->actions().tryReceive())
    askedStates = askedStates || (*action)["Action"] == "ExtensionStateList";
  EXPECT_TRUE(askedStates);
}

TEST(Connector, ARecordFailureIsLoggedAndTheEventStillForwarded) {
  LogCapture logs;
  TempDir dir;
  ManualClock clock("2021-05-04T23:59:59Z");
  auto recorder = Recorder::NewRecorder(dir / "logs", kDailyMode, {.clock = clock.fn()});
  ASSERT_TRUE(recorder);
  auto sim = startSim();
  auto connector = Connector::NewConnector(settingsFor(*sim), recorder->get(), fastOptions());
  ASSERT_TRUE(connector);
  (*connector)->SetDevMode();
  Listener listener(**connector);

  // Past midnight the next day's file cannot be created: a directory is in the way.
  fs::create_directories(dir / "logs/2021-05-05.ami.log");
  clock.set("2021-05-05T00:00:01Z");
  sim->push({{"Event", "Newchannel"}, {"Channel", "PJSIP/201-1"}});
  ASSERT_TRUE(eventually([&] { return listener.size() == 1; }));
  EXPECT_EQ(listener.events()[0]["Channel"], "PJSIP/201-1");
  EXPECT_NE(logs.stream.text().find("cannot record event"), std::string::npos) << logs.stream.text();
}

TEST(Connector, DevelopmentModeAsksForNoExtensionStates) {
  auto sim = startSim();
  auto connector = Connector::NewConnector(settingsFor(*sim), nullptr, fastOptions());
  ASSERT_TRUE(connector);
  (*connector)->SetDevMode();
  {
    Listener listener(**connector);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE((*connector)->Action("CoreStatus", {}).second);
  std::vector<std::string> actions;
  while (auto action = sim->actions().tryReceive()) actions.push_back((*action)["Action"]);
  // The channel and conference lists are asked for in every mode: the model catches up with them.
  EXPECT_EQ(actions, (std::vector<std::string>{"Login", "CoreShowChannels", "MeetmeList", "CoreStatus"}));
}

// The lists asked for after a login are not waited for: a stop while a
// PBX leaves them unanswered ends Listen at once, well within the service's
// two seconds to stop (the bound below is generous for a loaded machine).
TEST(Connector, AStopIsNotHeldUpByListsThePbxLeavesUnanswered) {
  auto sim = startSim();
  for (const char* action : {"ExtensionStateList", "CoreShowChannels", "MeetmeList"}) sim->ignoreAction(action, true);
  auto connector = Connector::NewConnector(settingsFor(*sim), nullptr, fastOptions());
  ASSERT_TRUE(connector);
  Listener listener(**connector);
  std::vector<std::string> asked;
  ASSERT_TRUE(eventually([&] {
    while (auto action = sim->actions().tryReceive()) asked.push_back((*action)["Action"]);
    return asked.size() == 4;
  }));
  EXPECT_EQ(asked, (std::vector<std::string>{"Login", "ExtensionStateList", "CoreShowChannels", "MeetmeList"}));
  const auto start = std::chrono::steady_clock::now();
  listener.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "the stop waited for the unanswered lists";
}

TEST(Connector, ActionsTimeOutAndAreMatchedByActionId) {
  LogCapture logs;
  log::setLevel(log::Level::Debug);
  auto sim = startSim({.vars = {{"PJSIP/201-1", {{"FROM_DID", "555"}}}}});
  auto connector = Connector::NewConnector(settingsFor(*sim), nullptr, fastOptions());
  ASSERT_TRUE(connector);
  Connector& c = **connector;

  sim->ignoreAction("Hangup", true);
  const auto start = std::chrono::steady_clock::now();
  auto [timedOut, ok] = c.Action("Hangup", {{"Channel", "PJSIP/201-1"}});
  EXPECT_FALSE(ok);
  EXPECT_EQ(timedOut, (ActionParams{{"Error", "Timeout"}}));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 990ms);
  EXPECT_NE(logs.stream.text().find("AMI action failed"), std::string::npos);

  // The link is still good; many callers at once each get their own answer.
  std::vector<std::thread> callers;
  std::atomic<int> right{0};
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        const std::string value = std::to_string(t * 100 + i);
        if (!c.SetChannelVar("PJSIP/" + std::to_string(t), "N", value)) continue;
        auto [got, found] = c.GetChannelVar("PJSIP/" + std::to_string(t), "N");
        if (found && got == value) ++right;
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(right.load(), 40);

  auto [value, found] = c.GetChannelVar("PJSIP/201-1", "FROM_DID");
  EXPECT_TRUE(found);
  EXPECT_EQ(value, "555");
  EXPECT_EQ(c.GetChannelVar("PJSIP/404-1", "FROM_DID"), (std::pair<std::string, bool>{"", false}));
  EXPECT_TRUE(c.HintDetailRequest("201"));
  log::setLevel(log::Level::Info);
}

// Commands run side by side: six actions sent at once to a PBX that
// answers none of them all end with their own 1 s limit, not one after
// another, and an answered action sent meanwhile is not held behind them.
TEST(Connector, ConcurrentActionsToASilentPbxAllEndAfterOneLimit) {
  auto sim = startSim();
  auto connector = Connector::NewConnector(settingsFor(*sim), nullptr, fastOptions());
  ASSERT_TRUE(connector);
  Connector& c = **connector;
  sim->ignoreAction("Originate", true);
  std::vector<std::thread> callers;
  std::vector<ActionParams> answers(6);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 6; ++i) {
    callers.emplace_back([&, i] { answers[i] = c.Action("Originate", {{"Exten", std::to_string(i)}}).first; });
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(c.Action("CoreStatus", {}).second) << "an answered action waits for no silent one";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);
  for (auto& caller : callers) caller.join();
  const auto took = std::chrono::steady_clock::now() - start;
  for (const auto& answer : answers) EXPECT_EQ(answer, (ActionParams{{"Error", "Timeout"}}));
  EXPECT_GE(took, 990ms);
  EXPECT_LT(took, 3s) << "six limits in a row would take 6 s";
}

TEST(Connector, ActionWithoutALinkFailsAtOnce) {
  auto sim = startSim();
  auto connector = Connector::NewConnector(settingsFor(*sim), nullptr, fastOptions());
  ASSERT_TRUE(connector);
  sim->stop();
  ASSERT_TRUE(eventually([&] { return !(*connector)->connected(); }));
  const auto start = std::chrono::steady_clock::now();
  auto [response, ok] = (*connector)->Action("Ping", {});
  EXPECT_FALSE(ok);
  EXPECT_TRUE(response.empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms) << "no waiting for the action timeout";
}

TEST(Connector, LineBreaksInHeadersAreRefusedAndNothingIsSent) {
  LogCapture logs;
  auto sim = startSim();
  auto connector = Connector::NewConnector(settingsFor(*sim), nullptr, fastOptions());
  ASSERT_TRUE(connector);
  Connector& c = **connector;
  ASSERT_EQ((*nextAction(*sim))["Action"], "Login");

  EXPECT_FALSE(c.SetChannelVar("PJSIP/201-1", "X", "v\r\nAction: Originate\r\nChannel: PJSIP/999"));
  EXPECT_FALSE(c.GetChannelVar("PJSIP/201-1\nAction: Originate", "X").second);
  auto [response, ok] = c.Action("Redirect", {{"Exten", "1\r\n\r\nAction: Hangup"}});
  EXPECT_FALSE(ok);
  EXPECT_EQ(response["Response"], "Error");
  EXPECT_NE(response["Message"].find("line break"), std::string::npos);
  EXPECT_NE(logs.stream.text().find("AMI action refused"), std::string::npos);

  // The next thing the PBX hears is the next sound action.
  ASSERT_TRUE(c.Action("CoreStatus", {}).second);
  auto next = nextAction(*sim);
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)["Action"], "CoreStatus");
}

}  // namespace
}  // namespace callvane

namespace callvane {
namespace {

// A burst of numbered events of varying length, as the simulator sends it
// right after the login.
pbxsim::Recording burst(int events) {
  pbxsim::Recording recording;
  for (int i = 0; i < events; ++i) {
    recording.events.push_back({{"Event", "Newstate"}, {"N", std::to_string(i)}, {"Pad", std::string(i % 300, 'x')}});
  }
  return recording;
}

// Every event of the burst, in order, numbered in order (the login answer
// was 0; answers to the channel list the login asks for and to pings may
// come before, amid or after the burst and take numbers of their own).
void expectWholeBurst(std::vector<EventMap>& events, int count) {
  ASSERT_EQ(events.size(), static_cast<std::size_t>(count));
  long previous = 0;
  for (int i = 0; i < count; ++i) {
    ASSERT_EQ(events[i]["N"], std::to_string(i));
    const long number = std::atol(events[i]["#"].c_str());
    ASSERT_GT(number, previous);
    previous = number;
  }
}

TEST(Connector, LosesNoEventOfALongBurst) {
  constexpr int kEvents = 2000;
  auto sim = startSim(burst(kEvents));
  auto connector = Connector::NewConnector(settingsFor(*sim), nullptr, fastOptions());
  ASSERT_TRUE(connector);
  (*connector)->SetDevMode();
  Listener listener(**connector);
  ASSERT_TRUE(eventually([&] { return listener.size() >= kEvents; }, 20s)) << listener.size() << " of " << kEvents;
  listener.stop();
  auto events = listener.events();
  expectWholeBurst(events, kEvents);
}

// Live, the processor runs on the thread that read the batch (no hand-over)
// or, while that one waits, on Listen's: each batch goes to the parser's
// delivery function instead of the channel, one call at a time. The delivery
// here is slow and every so often waits (for room further on, say): the
// threads swap roles there, reads queue up behind the wait and go on as one
// batch; nothing is lost or reordered, and no batch is processed beside
// another. The table: a delivery that never waits (it only burns time) and
// one that does.
TEST(Connector, ABurstReachesAnInlineDeliveryInOrderWithQueuedReadsMerged) {
  constexpr int kEvents = 3000;
  struct Case {
    const char* name;
    bool waits;
  };
  for (const Case c : {Case{"slow", false}, Case{"slow and waiting", true}}) {
    SCOPED_TRACE(c.name);
    auto sim = startSim(burst(kEvents));
    auto connector = Connector::NewConnector(settingsFor(*sim), nullptr, fastOptions());
    ASSERT_TRUE(connector);
    (*connector)->SetDevMode();
    EventMapSink got;
    std::atomic<std::size_t> count{0};
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    std::size_t batches = 0;
    Signal never;
    ASSERT_TRUE((*connector)->SetBatchDelivery([&](std::unique_ptr<EventBatch> batch) {
      if (running.fetch_add(1) != 0) overlapped = true;
      ++batches;
      batch->deliver(got);
      count = got.events.size() - std::count_if(got.events.begin(), got.events.end(), isCatchUpList);
      // A slow processor: reads pile up behind it.
      if (c.waits && batches % 4 == 0) {
        never.receiveFor(2ms);
      } else {
        std::this_thread::sleep_for(2ms);
      }
      running.fetch_sub(1);
    }));
    std::thread listen([&] { (*connector)->Listen(); });
    const bool all = eventually([&] { return count.load() >= kEvents; }, 20s);
    (*connector)->Stop();
    listen.join();
    ASSERT_TRUE(all) << count.load() << " of " << kEvents;
    EXPECT_FALSE(overlapped);
    std::erase_if(got.events, isCatchUpList);
    expectWholeBurst(got.events, kEvents);
    EXPECT_GT(batches, 1u) << "only the reads already queued join a batch: a burst must not grow one without end";
  }
}

}  // namespace
}  // namespace callvane
