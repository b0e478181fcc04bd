// The commands through the real AMI connector against callvane-pbxsim
// scripted to answer, refuse (--refuse) and stay silent (--silent): what the
// PBX receives is read back from the simulator's JSON action log.
#include <simdjson.h>

#include <sstream>

#include "ami/connector.h"
#include "office.h"
#include "pbx_sim.h"

namespace callvane::api::testing {
namespace {

using namespace std::chrono_literals;

// The simulator and the connector are both given this value, so the login matches.
constexpr const char* kSecret = "api-Test-5ecret";

// Fixture that joins a simulator, a real connector and a furnished office. A test calls start()
// first, sends commands through api_, then reads what reached the PBX with actions().
class ThroughSimulator : public ::testing::Test {
 protected:
  // `refuse` maps an action name to the error message the simulator answers with; `silent` names
  // actions that get no answer. Actions in neither are accepted, so a test lists just the ones it
  // wants to fail.
  void start(std::map<std::string, std::string> refuse = {}, std::set<std::string> silent = {}) {
    pbxsim::Options options;
    options.user = "callvane";
    options.secret = kSecret;
    options.actionLog = &actionLog_;
    options.refuse = std::move(refuse);
    options.silent = std::move(silent);
    auto sim = pbxsim::PbxSim::Start(options);
    ASSERT_TRUE(sim) << sim.error().text;
    sim_ = std::move(*sim);
    ConnectorOptions connector;
    connector.client.actionTimeout = 1s;  // as in production
    connector.firstLoginWait = 3s;
    // The port is known only once the simulator runs, so the simulator has to start before the
    // connector is made.
    auto made =
        Connector::NewConnector({"callvane", kSecret, "127.0.0.1", std::to_string(sim_->port())}, nullptr, connector);
    ASSERT_TRUE(made) << made.error().text;
    connector_ = std::move(*made);
    furnish(world_);
    // The history argument is null: the commands tested here are run without a call history.
    api_ = std::make_unique<ApplicationInterface>(world_.model, *connector_, world_.records, nullptr, OriginateConfig{},
                                                  "127.0.0.1:8000", std::make_unique<FixedUID>());
    api_->Preset("Asterisk", false);
  }

  // The actions the simulator logged after the login, without Ping.
  std::vector<StringMap> actions() {
    // The log is read from its beginning on each call and is not drained, so the result covers
    // everything since start(), not just what followed the previous call.
    std::vector<StringMap> out;
    std::istringstream in(actionLog_.str());
    for (std::string line; std::getline(in, line);) {
      auto action = decodeStringMap(line);
      EXPECT_TRUE(action) << line;
      if (!action) continue;
      const std::string name = (*action)["Action"];
      // Login and Ping belong to the link rather than to a command; counting them would make the
      // expected sizes depend on the connection and its timing.
      if (name == "Login" || name == "Ping") continue;
      // Without the ActionID, a whole action can be compared with a fixed map.
      action->erase("ActionID");
      out.push_back(std::move(*action));
    }
    return out;
  }

  // Declared first and therefore destroyed last: the simulator is given a pointer to this stream,
  // so it must outlive sim_. By the same order api_ goes before the world and the connector it was
  // built on.
  std::ostringstream actionLog_;
  std::unique_ptr<pbxsim::PbxSim> sim_;
  std::unique_ptr<Connector> connector_;
  World world_;
  std::unique_ptr<ApplicationInterface> api_;
};

TEST_F(ThroughSimulator, AcceptedActionsArriveWithTheirHeaders) {
  start();
  EXPECT_EQ(api_->Invoke("provider.v1.cmd.calls.dial", R"({"from":{"extension":"PJSIP/201"},"to_number":"5551234"})"),
            kOk);
  EXPECT_EQ(api_->Invoke("provider.v1.cmd.calls.hold", R"({"call_id":"1700000001.5-1"})"), kOk);
  const auto received = actions();
  ASSERT_EQ(received.size(), 2u) << actionLog_.str();
  // Whole maps are compared, so an unexpected extra header fails the test just as a missing one
  // does.
  EXPECT_EQ(received[0], (StringMap{{"Action", "Originate"},
                                    {"Async", "1"},
                                    {"CallerID", "201 <201>"},
                                    {"Channel", "PJSIP/201"},
                                    {"Context", "all_peers"},
                                    {"Exten", "5551234"},
                                    {"Priority", "1"},
                                    {"Variable", "zorb_cid=5551234,_extenfrom1c=201"}}));
  // Call B came in from the trunk, so Channel is the outside caller's leg and Channel2 is the leg
  // of 202, who takes the call.
  EXPECT_EQ(received[1], (StringMap{{"Action", "Park"},
                                    {"Channel", "PJSIP/PROVIDER-0000000a"},
                                    {"Channel2", "PJSIP/202-0000000b"},
                                    {"Timeout", "600000"}}));
}

TEST_F(ThroughSimulator, RefusalCarriesThePbxsMessage) {
  start({{"Originate", "Extension does not exist"}});
  EXPECT_EQ(api_->Invoke("provider.v1.cmd.calls.dial", R"({"from":{"extension":"PJSIP/201"},"to_number":"000"})"),
            R"({"result":"Error: Extension does not exist"})");
  EXPECT_EQ(api_->Invoke("provider.v1.cmd.meetings.create", R"({"organizer":{"extension":"PJSIP/201"}})"),
            R"({"result":"Error: Extension does not exist"})");
  // Only Originate is refused, so a command that sends another action still succeeds on the same
  // link.
  EXPECT_EQ(api_->Invoke("provider.v1.cmd.calls.dtmf", R"({"call_id":"1700000000.1-1","digit":"7"})"), kOk);
  // Refused actions are logged as well: two Originate attempts plus the one for the digit make
  // three.
  EXPECT_EQ(actions().size(), 3u);
}

// A command whose action meets a silent PBX times out after 1 s; commands
// that need no action keep answering at once, and an action sent meanwhile
// goes out beside the silent one and succeeds.
TEST_F(ThroughSimulator, SilentPbxTimesOutAfterOneSecondAndOthersKeepFlowing) {
  start({}, {"Hangup"});
  std::string silentReply;
  std::chrono::steady_clock::duration silentTook{};
  // The thread writes silentReply and silentTook, which may be read only after join(). Keep
  // ASSERT_ macros out of the stretch before it: returning early would destroy a joinable thread
  // and end the process.
  std::thread slow([&] {
    const auto begin = std::chrono::steady_clock::now();
    silentReply = api_->Invoke("provider.v1.cmd.calls.hangup", R"({"call_id":"1700000000.1-1"})");
    silentTook = std::chrono::steady_clock::now() - begin;
  });
  // Gives the Hangup time to go out first; the order checked at the end relies on it.
  std::this_thread::sleep_for(100ms);
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(api_->Invoke("daemon.asterisk.ping", ""), "PONG");
  // The office holds four calls, A to D, so a piece numbered 4 shows that the list came through to
  // its last entry.
  EXPECT_NE(api_->Invoke("provider.v1.cmd.calls.active", "").find(R"("no":4)"), std::string::npos);
  EXPECT_EQ(api_->Invoke("provider.v1.cmd.extensions.detail", R"({"number":"201"})").substr(0, 20),
            R"({"result":"Success",)");
  // The bound is half the action timeout, so these replies cannot have waited for the Hangup to
  // expire.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 500ms);
  EXPECT_EQ(api_->Invoke("provider.v1.cmd.calls.dtmf", R"({"call_id":"1700000000.1-1","digit":"7"})"), kOk);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 1500ms);
  slow.join();
  EXPECT_EQ(silentReply, R"({"result":"Error: Timeout"})");
  // Slightly under the 1 s timeout to leave room for timer slack, yet long enough to prove that
  // the command really waited.
  EXPECT_GE(silentTook, 900ms);
  const auto received = actions();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].at("Action"), "Hangup");
  EXPECT_EQ(received[1].at("Action"), "PlayDTMF");
}

// A refused or unanswered SetVar ends a move into a conference: the PBX's
// message is the reply and no Redirect follows.
TEST_F(ThroughSimulator, ConferenceVariablesAreCheckedBeforeTheCallMoves) {
  start({{"SetVar", "No such channel"}});
  // The target 3f2a is a conference room, not an extension, so the move begins with a SetVar on
  // the channel of 202, the callee of call A.
  EXPECT_EQ(api_->Invoke("provider.v1.cmd.calls.redirect",
                         R"({"call_id":"1700000000.1-1","method":"blind","to_number":"3f2a"})"),
            R"({"result":"Error: No such channel"})");
  EXPECT_EQ(api_->Invoke("provider.v1.cmd.meetings.transform", R"({"call_id":"1700000001.5-1"})"),
            R"({"result":"Error: No such channel"})");
  const auto received = actions();
  // The redirect stops after its SetVar, giving one action. The transform gets its Originate
  // accepted and then stops at its own SetVar, giving two more.
  ASSERT_EQ(received.size(), 3u) << actionLog_.str();
  EXPECT_EQ(
      received[0],
      (StringMap{
          {"Action", "SetVar"}, {"Channel", "PJSIP/202-00000002"}, {"Variable", "vexaconfcid"}, {"Value", "202"}}));
  EXPECT_EQ(received[1].at("Action"), "Originate");
  EXPECT_EQ(received[2].at("Action"), "SetVar");
}

TEST_F(ThroughSimulator, UnansweredConferenceVariableEndsTheMove) {
  start({}, {"SetVar"});
  EXPECT_EQ(api_->Invoke("provider.v1.cmd.calls.redirect",
                         R"({"call_id":"1700000000.1-1","method":"attended","to_number":"3f2a"})"),
            R"({"result":"Error: Timeout"})");
  const auto received = actions();
  // One entry means that the unanswered SetVar was neither repeated nor followed by another
  // action.
  ASSERT_EQ(received.size(), 1u) << actionLog_.str();
  EXPECT_EQ(received[0].at("Action"), "SetVar");
}

TEST_F(ThroughSimulator, LostLinkIsNamedAndNothingIsSent) {
  start();
  sim_->stop();
  // The connector notices the closed link on its own, some time after stop(), so the test polls
  // for up to 10 s before it sends commands.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (connector_->connected() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  ASSERT_FALSE(connector_->connected());
  // Each of these commands needs the PBX, and each has to report the lost link itself instead of a
  // timeout.
  for (const auto& [subject, payload] : std::vector<std::pair<std::string, std::string>>{
           {"provider.v1.cmd.calls.hangup", R"({"call_id":"1700000000.1-1"})"},
           {"provider.v1.cmd.calls.dial", R"({"from":{"extension":"PJSIP/201"},"to_number":"5551234"})"},
           {"provider.v1.cmd.calls.redirect", R"({"call_id":"1700000000.1-1","method":"blind","to_number":"203"})"},
           {"provider.v1.cmd.meetings.transform", R"({"call_id":"1700000000.1-1"})"}}) {
    EXPECT_EQ(api_->Invoke(subject, payload), R"({"result":"Error: PBX link is down"})") << subject;
  }
  EXPECT_EQ(actions().size(), 0u) << actionLog_.str();
}

TEST_F(ThroughSimulator, LineBreaksNeverReachThePbx) {
  start();
  // The raw string keeps the backslashes, so it is the JSON decoder that turns \r\n into real line
  // breaks. AMI ends a header at a line break and an action at a blank line, so such a value could
  // add headers or a whole second action.
  EXPECT_EQ(
      api_->Invoke("provider.v1.cmd.calls.dial",
                   R"({"from":{"extension":"PJSIP/201"},"to_number":"1\r\nAction: Hangup\r\nChannel: PJSIP/202"})"),
      R"({"result":"Error: invalid to_number: line breaks are not allowed"})");
  EXPECT_EQ(
      api_->Invoke("provider.v1.cmd.calls.dtmf", R"({"call_id":"1700000000.1-1","digit":"1\r\n\r\nAction: Logoff"})"),
      R"({"result":"Error: invalid digit: line breaks are not allowed"})");
  // A later action arrives alone: nothing was smuggled in before it.
  EXPECT_EQ(api_->Invoke("provider.v1.cmd.calls.dtmf", R"({"call_id":"1700000000.1-1","digit":"1"})"), kOk);
  const auto received = actions();
  // The log is cumulative, so a single entry also proves that the two rejected commands sent
  // nothing.
  ASSERT_EQ(received.size(), 1u) << actionLog_.str();
  EXPECT_EQ(received[0].at("Action"), "PlayDTMF");
}

}  // namespace
}  // namespace callvane::api::testing
