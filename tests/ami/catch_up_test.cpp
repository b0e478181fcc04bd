// The whole live path (simulated PBX, connector, parser, handlers) through
// link losses, PBX restarts and service restarts: after each login the
// model catches up with the PBX's channel list.
#include <gtest/gtest.h>
#include <simdjson.h>

#include <functional>
#include <mutex>
#include <thread>

#include "ami/connector.h"
#include "pbx_sim.h"
#include "test_support.h"
#include "tracking/dispatch_table.h"
#include "tracking/parser.h"

namespace callvane {
namespace {

using namespace callvane::testing;
using namespace std::chrono_literals;

constexpr const char* kSecret = "catch-up-secret";

ConnectorOptions fastOptions() {
  ConnectorOptions options;
  options.client.actionTimeout = 2s;
  options.client.dialTimeout = 1s;
  options.client.keepalive = false;
  options.client.retryDelay = 10ms;
  options.firstLoginWait = 5s;
  options.backoffUnit = 20ms;
  options.backoffCap = 2;
  return options;
}

std::string text(simdjson::dom::element e, const char* key) {
  std::string_view value;
  if (e[key].get(value)) return "";
  return std::string(value);
}

// "calls <state> <call id> <cause>" or "cdr <id> <details>".
std::string summary(const UniPhoneEvent& event) {
  simdjson::dom::parser parser;
  simdjson::dom::element e;
  const std::string json = event.payload ? event.payload->json() : "null";
  if (parser.parse(json).get(e)) return "unparsable";
  if (event.name == "calls") return "calls " + text(e, "state") + " " + text(e, "call_id") + " " + text(e, "cause");
  if (event.name == "cdr") {
    simdjson::dom::array details;
    std::size_t n = 0;
    if (!e["details"].get(details)) n = details.size();
    return "cdr " + text(e, "entire_id") + " details=" + std::to_string(n);
  }
  return event.name;
}

// The service as production runs it, against one simulator; it can be
// stopped and started again (a restart of the service).
class Service {
 public:
  explicit Service(pbxsim::PbxSim& sim) : sim_(sim) { start(); }
  ~Service() { stop(); }

  void start() {
    auto connector = Connector::NewConnector({"callvane", kSecret, "127.0.0.1", std::to_string(sim_.port())}, nullptr,
                                             fastOptions());
    ASSERT_TRUE(connector) << connector.error().text;
    connector_ = std::move(*connector);
    connector_->SetDevMode();
    parser_ = std::make_unique<Parser>("", connector_.get());
    installDispatchTable(parser_->processor());
    output_ = std::make_unique<callvane::Channel<UniPhoneEvent>>(0);
    parser_->SetEventHandler(output_.get());
    consumer_ = std::thread([this] {
      while (auto event = output_->receive()) {
        std::lock_guard lock(mu_);
        events_.push_back(summary(*event));
      }
    });
    parse_ = std::thread([this] { parser_->Parse(); });
  }
  void stop() {
    if (!parse_.joinable()) return;
    connector_->Stop();
    parse_.join();
    output_->close();
    consumer_.join();
    parser_.reset();
    connector_.reset();
  }

  std::vector<std::string> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Takes the events seen so far.
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    return std::exchange(events_, {});
  }
  bool saw(const std::string& event) {
    auto all = events();
    return std::find(all.begin(), all.end(), event) != all.end();
  }
  tracking::Model& model() { return parser_->GetModel(); }

 private:
  pbxsim::PbxSim& sim_;
  std::unique_ptr<Connector> connector_;
  std::unique_ptr<Parser> parser_;
  std::unique_ptr<callvane::Channel<UniPhoneEvent>> output_;
  std::thread consumer_;
  std::thread parse_;
  std::mutex mu_;
  std::vector<std::string> events_;
};

// One call of 201 to 202 under Linkedid `id`, as the PBX reports it.
std::vector<StringMap> callUp(const std::string& id) {
  const std::string a = "PJSIP/201-" + id;
  const std::string b = "PJSIP/202-" + id;
  return {
      {{"Event", "Newchannel"},
       {"Channel", a},
       {"ChannelState", "4"},
       {"CallerIDNum", "201"},
       {"Uniqueid", id},
       {"Linkedid", id}},
      {{"Event", "Newchannel"},
       {"Channel", b},
       {"ChannelState", "0"},
       {"CallerIDNum", "202"},
       {"Uniqueid", id + ".2"},
       {"Linkedid", id}},
      {{"Event", "DialBegin"}, {"Channel", a}, {"DestChannel", b}, {"CallerIDNum", "201"}, {"Linkedid", id}},
      {{"Event", "Newstate"}, {"Channel", b}, {"ChannelState", "5"}, {"CallerIDNum", "202"}},
      {{"Event", "Newstate"}, {"Channel", b}, {"ChannelState", "6"}, {"CallerIDNum", "202"}},
      {{"Event", "Newstate"}, {"Channel", a}, {"ChannelState", "6"}, {"CallerIDNum", "201"}},
      {{"Event", "BridgeEnter"}, {"Channel", a}, {"BridgeUniqueid", "bridge-" + id}},
      {{"Event", "BridgeEnter"}, {"Channel", b}, {"BridgeUniqueid", "bridge-" + id}},
  };
}

std::vector<StringMap> callDown(const std::string& id) {
  const std::string a = "PJSIP/201-" + id;
  const std::string b = "PJSIP/202-" + id;
  return {
      {{"Event", "BridgeLeave"}, {"Channel", b}, {"BridgeUniqueid", "bridge-" + id}},
      {{"Event", "BridgeLeave"}, {"Channel", a}, {"BridgeUniqueid", "bridge-" + id}},
      {{"Event", "Hangup"}, {"Channel", b}, {"Cause", "16"}, {"Cause-txt", "Normal Clearing"}},
      {{"Event", "Hangup"}, {"Channel", a}, {"Cause", "16"}, {"Cause-txt", "Normal Clearing"}},
  };
}

void play(pbxsim::PbxSim& sim, const std::vector<StringMap>& events) {
  const std::uint64_t before = sim.eventsPlayed();
  for (const auto& event : events) sim.push(event);
  ASSERT_TRUE(eventually([&] { return sim.eventsPlayed() >= before + events.size(); }));
}

// Waits for the next login and for the catch-up to have been handled.
void awaitLogin(pbxsim::PbxSim& sim, std::uint64_t logins) {
  ASSERT_TRUE(eventually([&] { return sim.logins() >= logins; }, 20s));
}

struct Scenario {
  const char* name;
  std::function<void(pbxsim::PbxSim&, Service&)> run;
};

TEST(CatchUp, TheModelFollowsThePbxThroughLossesAndRestarts) {
  const std::vector<Scenario> scenarios = {
      {"a call ends while the link is down: Finished and its record right after the new login",
       [](pbxsim::PbxSim& sim, Service& service) {
         play(sim, callUp("c1"));
         ASSERT_TRUE(eventually([&] { return service.saw("calls Connected c1-1 "); })) << service.events().size();
         sim.beginOutage();
         play(sim, callDown("c1"));
         EXPECT_EQ(service.model().ActiveCalls(), 1u) << "nothing reached the service during the outage";
         sim.endOutage();
         ASSERT_TRUE(eventually([&] { return service.saw("cdr c1 details=1"); }, 20s));
         EXPECT_TRUE(service.saw("calls Finished c1-1 link lost"));
         EXPECT_EQ(service.model().ActiveCalls(), 0u);
         EXPECT_EQ(service.model().ChannelCount(), 0u);
       }},
      {"a call starts during the outage and ends after it: one record",
       [](pbxsim::PbxSim& sim, Service& service) {
         sim.beginOutage();
         play(sim, callUp("c2"));
         sim.endOutage();
         ASSERT_TRUE(eventually([&] { return service.saw("calls Connected c2-1 "); }, 20s));
         EXPECT_EQ(service.model().ActiveCalls(), 1u);
         play(sim, callDown("c2"));
         ASSERT_TRUE(eventually([&] { return service.saw("cdr c2 details=1"); }));
         EXPECT_TRUE(service.saw("calls Finished c2-1 Normal Clearing"));
         const auto all = service.events();
         EXPECT_EQ(std::count(all.begin(), all.end(), "cdr c2 details=1"), 1);
       }},
      {"the service restarts mid-call: the call is adopted and its end recorded",
       [](pbxsim::PbxSim& sim, Service& service) {
         play(sim, callUp("c3"));
         ASSERT_TRUE(eventually([&] { return service.saw("calls Connected c3-1 "); }));
         service.stop();
         service.take();
         const std::uint64_t logins = sim.logins();
         service.start();
         awaitLogin(sim, logins + 1);
         ASSERT_TRUE(eventually([&] { return service.saw("calls Connected c3-1 "); }, 20s))
             << "the new process adopts the call";
         play(sim, callDown("c3"));
         ASSERT_TRUE(eventually([&] { return service.saw("cdr c3 details=1"); }));
         EXPECT_TRUE(service.saw("calls Finished c3-1 Normal Clearing"));
       }},
      {"the PBX restarts: every call ends and none stays active",
       [](pbxsim::PbxSim& sim, Service& service) {
         play(sim, callUp("c4"));
         play(sim, callUp("c5"));
         ASSERT_TRUE(eventually([&] { return service.model().ActiveCalls() == 2; }));
         sim.restart();
         ASSERT_TRUE(
             eventually([&] { return service.saw("cdr c4 details=1") && service.saw("cdr c5 details=1"); }, 20s));
         EXPECT_TRUE(service.saw("calls Finished c4-1 link lost"));
         EXPECT_TRUE(service.saw("calls Finished c5-1 link lost"));
         EXPECT_EQ(service.model().ActiveCalls(), 0u);
         // The forgotten channels' late events are not sent and change nothing.
         play(sim, callDown("c4"));
         EXPECT_EQ(service.model().ChannelCount(), 0u);
       }},
      {"the list agrees with the model: nothing is emitted",
       [](pbxsim::PbxSim& sim, Service& service) {
         play(sim, callUp("c6"));
         ASSERT_TRUE(eventually([&] { return service.saw("calls Connected c6-1 "); }));
         service.take();
         const std::uint64_t logins = sim.logins();
         sim.dropConnections();
         awaitLogin(sim, logins + 1);
         // The catch-up of the new login and one event after it.
         play(sim, {{{"Event", "Newchannel"},
                     {"Channel", "PJSIP/203-x"},
                     {"ChannelState", "0"},
                     {"CallerIDNum", "203"},
                     {"Uniqueid", "x"},
                     {"Linkedid", "x"}}});
         ASSERT_TRUE(eventually([&] { return service.model().ChannelCount() == 3; }));
         EXPECT_EQ(service.events(), std::vector<std::string>{});
         EXPECT_EQ(service.model().ActiveCalls(), 1u);
       }},
  };
  for (const Scenario& scenario : scenarios) {
    SCOPED_TRACE(scenario.name);
    pbxsim::Options options;
    options.user = "callvane";
    options.secret = kSecret;
    auto sim = pbxsim::PbxSim::Start(options);
    ASSERT_TRUE(sim) << sim.error().text;
    Service service(**sim);
    scenario.run(**sim, service);
  }
}

}  // namespace
}  // namespace callvane
