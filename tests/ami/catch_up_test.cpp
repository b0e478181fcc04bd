// The whole live path (simulated PBX, connector, parser, handlers) through
// link losses, PBX restarts and service restarts: after each login the
// model catches up with the PBX's channel list.
#include <gtest/gtest.h>
#include <simdjson.h>

#include <functional>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "ami/connector.h"
#include "ami/recorder.h"
#include "ami/tester.h"
#include "pbx_sim.h"
#include "test_support.h"
#include "tracking/dispatch_table.h"
#include "tracking/parser.h"

namespace callvane {
namespace {

using namespace callvane::testing;
using namespace std::chrono_literals;

// Both ends use it: the simulator's options and the settings in Service::start. A different value
// on one side would make the PBX refuse the login.
constexpr const char* kSecret = "catch-up-secret";

// Retries are short, so that an outage costs milliseconds. The wait between attempts is the
// backoff number times backoffUnit, and the number stops at 2: 20 ms at first, then 40 ms each
// time.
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

// Gives "" both for a missing key and for a value that is no string, so a summary keeps its blanks
// even where a field is absent. The result is a copy, since the view points into the parser's
// memory.
std::string text(simdjson::dom::element e, const char* key) {
  std::string_view value;
  if (e[key].get(value)) return "";
  return std::string(value);
}

// "calls <state> <call id> <cause>" or "cdr <id> <details>".
std::string summary(const UniPhoneEvent& event) {
  // Owns the tree that e and the views taken from it point into, so it has to live until the
  // summary is built.
  simdjson::dom::parser parser;
  simdjson::dom::element e;
  // An event without a payload is read as JSON null, on which every lookup fails: a "calls" event
  // then gives the word and three blanks, not "unparsable".
  const std::string json = event.payload ? event.payload->json() : "null";
  if (parser.parse(json).get(e)) return "unparsable";
  // Without a cause the text ends in a blank, as in "calls Connected c1-1 ". saw() compares whole
  // strings, so the scenarios have to write that blank too.
  if (event.name == "calls") return "calls " + text(e, "state") + " " + text(e, "call_id") + " " + text(e, "cause");
  if (event.name == "meetings") {
    // Stays empty for events about the room itself, which gives "meetings Ended r8 " with a blank
    // at the end.
    std::string number;
    simdjson::dom::element member;
    if (!e["member"].get(member)) number = text(member, "number");
    return "meetings " + text(e, "action") + " " + text(e, "room") + " " + number;
  }
  if (event.name == "cdr") {
    simdjson::dom::array details;
    // A record without a details array counts as details=0, so a wait for details=1 also proves
    // that the array is there.
    std::size_t n = 0;
    if (!e["details"].get(details)) n = details.size();
    return "cdr " + text(e, "entire_id") + " details=" + std::to_string(n);
  }
  // Any other event is reduced to its name but still listed, so the check that nothing was emitted
  // notices it as well.
  return event.name;
}

// The service as production runs it, against one simulator; it can be
// stopped and started again (a restart of the service).
class Service {
 public:
  // With `recorder`, what the PBX sends is recorded as the service records it.
  explicit Service(pbxsim::PbxSim& sim, Recorder* recorder = nullptr) : sim_(sim), recorder_(recorder) { start(); }
  // The threads use the members, and destroying a std::thread that is still joinable ends the
  // process, so both are joined here. After an explicit stop() this does nothing.
  ~Service() { stop(); }

  // Builds the whole chain anew: connector, parser, output channel and two threads. The handlers
  // and the output are in place before the parse thread starts, so the first events after the
  // login already find them. Call it only on a stopped service, because assigning to a running
  // std::thread ends the process.
  void start() {
    auto connector = Connector::NewConnector({"callvane", kSecret, "127.0.0.1", std::to_string(sim_.port())}, recorder_,
                                             fastOptions());
    ASSERT_TRUE(connector) << connector.error().text;
    connector_ = std::move(*connector);
    // Development mode leaves out the request for extension states. The channel and conference
    // lists, which these tests are about, are asked for in every mode.
    connector_->SetDevMode();
    parser_ = std::make_unique<Parser>("", connector_.get());
    installDispatchTable(parser_->processor());
    // A new channel for each start, as stop() closes the one before.
    output_ = std::make_unique<callvane::Channel<UniPhoneEvent>>(0);
    parser_->SetEventHandler(output_.get());
    // Runs until the channel is closed. Each event is stored twice under one lock: as a short
    // summary for the scenarios and whole for the comparison with a replay.
    consumer_ = std::thread([this] {
      while (auto event = output_->receive()) {
        std::lock_guard lock(mu_);
        events_.push_back(summary(*event));
        full_.push_back(event->name + " " + (event->payload ? event->payload->json() : "null"));
      }
    });
    parse_ = std::thread([this] { parser_->Parse(); });
  }
  // The order matters. Stopping the connector lets Parse return; only then is the output closed,
  // so nothing is sent on a closed channel, and the close ends the consumer. The parser goes
  // before the connector because it holds a plain pointer to it.
  void stop() {
    // Makes a second call harmless, such as the destructor's after a scenario has stopped the
    // service itself.
    if (!parse_.joinable()) return;
    connector_->Stop();
    parse_.join();
    output_->close();
    consumer_.join();
    parser_.reset();
    connector_.reset();
  }

  // Returns a copy, so the caller can search it while the consumer thread goes on adding.
  std::vector<std::string> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Takes the events seen so far.
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    // Empties only the summaries, so that a later saw() cannot be satisfied by an old event. The
    // list behind full() is kept.
    return std::exchange(events_, {});
  }
  // Every universal event so far, whole: the envelope name and the record's JSON.
  std::vector<std::string> full() {
    std::lock_guard lock(mu_);
    return full_;
  }
  // Looks only at events since the last take(), and matches the whole summary, not a part of it.
  bool saw(const std::string& event) {
    auto all = events();
    return std::find(all.begin(), all.end(), event) != all.end();
  }
  // The model belongs to the current parser. The reference is invalid after stop(), and after a
  // restart it must be fetched again.
  tracking::Model& model() { return parser_->GetModel(); }

 private:
  // Not owned: the simulator must outlive the service and stays up while the service restarts.
  pbxsim::PbxSim& sim_;
  // Not owned, and null when nothing is to be recorded.
  Recorder* recorder_;
  std::unique_ptr<Connector> connector_;
  std::unique_ptr<Parser> parser_;
  std::unique_ptr<callvane::Channel<UniPhoneEvent>> output_;
  std::thread consumer_;
  std::thread parse_;
  // Guards events_ and full_, which the consumer thread writes and the test's thread reads.
  std::mutex mu_;
  std::vector<std::string> events_;
  // Keeps growing over take() and restarts, unlike events_.
  std::vector<std::string> full_;
};

// The room members the model holds, as "room:channel" in order.
std::vector<std::string> roomMembers(tracking::Model& model) {
  // The handlers change the model on other threads while a test reads it, so the maps are walked
  // under the model's own lock.
  std::shared_lock lock(model.mu);
  std::vector<std::string> out;
  for (const auto& [room, conf] : model.confs) {
    for (const auto& [name, member] : conf->members) out.push_back(room + ":" + name);
  }
  return out;
}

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

// Takes the id given to callUp and rebuilds the same channel names from it. Its "Normal Clearing"
// shows up as the cause of the Finished event, whereas a call ended by the catch-up says "link
// lost": the cause tells which way a call ended.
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

// Telephone `number`'s channel `id`, answered, then joining room `room`
// (organized by PJSIP/201) as MeetMe user `user`.
std::vector<StringMap> joinRoom(const std::string& number, const std::string& id, const std::string& room,
                                const std::string& user) {
  // For example "PJSIP/305-m6" for number 305 and id m6. leaveRoom and hangUp build the same name,
  // so they need the same number and id.
  const std::string channel = "PJSIP/" + number + "-" + id;
  return {
      {{"Event", "Newchannel"},
       {"Channel", channel},
       {"ChannelState", "4"},
       {"CallerIDNum", number},
       {"Uniqueid", id},
       {"Linkedid", id}},
      {{"Event", "Newstate"}, {"Channel", channel}, {"ChannelState", "6"}, {"CallerIDNum", number}},
      {{"Event", "MeetmeJoin"},
       {"Channel", channel},
       {"Meetme", room + ";PJSIP/201"},
       {"User", user},
       {"CallerIDNum", number},
       {"Uniqueid", id},
       {"Linkedid", id}},
  };
}

// Sends no Hangup: the member is out of the room, but its channel is still among those the PBX
// lists. Add hangUp to end the channel too.
std::vector<StringMap> leaveRoom(const std::string& number, const std::string& id, const std::string& room) {
  return {{{"Event", "MeetmeLeave"},
           {"Channel", "PJSIP/" + number + "-" + id},
           {"Meetme", room + ";PJSIP/201"},
           {"Uniqueid", id},
           {"Linkedid", id}}};
}

// Ends a single channel that was in no bridge, which is why it has no BridgeLeave as callDown
// does.
std::vector<StringMap> hangUp(const std::string& number, const std::string& id) {
  return {{{"Event", "Hangup"},
           {"Channel", "PJSIP/" + number + "-" + id},
           {"Cause", "16"},
           {"Cause-txt", "Normal Clearing"},
           {"Uniqueid", id},
           {"Linkedid", id}}};
}

// Joins several sequences into one, so that play() sends them in this order and waits once for
// their total.
std::vector<StringMap> concat(std::initializer_list<std::vector<StringMap>> parts) {
  std::vector<StringMap> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Waits until the simulator has played the events, not until the service has handled them: with 8
// played before and 4 pushed, it waits for 12. Events also count as played during an outage, so a
// caller has to wait for their effect separately.
void play(pbxsim::PbxSim& sim, const std::vector<StringMap>& events) {
  const std::uint64_t before = sim.eventsPlayed();
  for (const auto& event : events) sim.push(event);
  ASSERT_TRUE(eventually([&] { return sim.eventsPlayed() >= before + events.size(); }));
}

// Waits for the next login and for the catch-up to have been handled.
void awaitLogin(pbxsim::PbxSim& sim, std::uint64_t logins) {
  // The caller reads the count before the new login can happen and passes one more. Read too late,
  // it would already include that login, and the wait would be for another. The count does not
  // tell how far the lists are handled, so scenarios wait for the model or an event afterwards.
  ASSERT_TRUE(eventually([&] { return sim.logins() >= logins; }, 20s));
}

// The model holds the channels the PBX lists within a few seconds of the
// login. The catch-up itself takes milliseconds; the bound is generous for a
// loaded machine and well above the two seconds promised, which is no speed
// goal but a sign the catch-up came with the login and not with a later event.
void expectCaughtUp(pbxsim::PbxSim& sim, Service& service) {
  // Both sides are read anew at each try, since either may still change. Only the sizes are
  // compared; which calls and members are meant is checked by the scenarios through events and
  // roomMembers().
  EXPECT_TRUE(eventually([&] { return service.model().ChannelCount() == sim.liveChannels().size(); }, 5s))
      << service.model().ChannelCount() << " channels held, " << sim.liveChannels().size() << " listed";
}

// One row of the table: the name appears in failure messages, and run gets a fresh simulator and a
// service that has been started against it.
struct Scenario {
  const char* name;
  std::function<void(pbxsim::PbxSim&, Service&)> run;
};

// Each scenario uses ids of its own, so its events are easy to tell apart in a failure. An ASSERT
// inside a scenario leaves only that function, and the loop goes on with the next one.
TEST(CatchUp, TheModelFollowsThePbxThroughLossesAndRestarts) {
  const std::vector<Scenario> scenarios = {
      {"a call ends while the link is down: Finished and its record right after the new login",
       [](pbxsim::PbxSim& sim, Service& service) {
         play(sim, callUp("c1"));
         // The call must be known before the link goes down; otherwise there would be nothing for
         // the catch-up to end.
         ASSERT_TRUE(eventually([&] { return service.saw("calls Connected c1-1 "); })) << service.events().size();
         sim.beginOutage();
         play(sim, callDown("c1"));
         EXPECT_EQ(service.model().ActiveCalls(), 1u) << "nothing reached the service during the outage";
         // No login can succeed during the outage, so this count is still the old one.
         const std::uint64_t logins = sim.logins();
         sim.endOutage();
         awaitLogin(sim, logins + 1);
         expectCaughtUp(sim, service);
         ASSERT_TRUE(eventually([&] { return service.saw("cdr c1 details=1"); }, 20s));
         // The Hangup with its own cause never reached the service. The call ended because its
         // channels were absent from the list, hence "link lost".
         EXPECT_TRUE(service.saw("calls Finished c1-1 link lost"));
         EXPECT_EQ(service.model().ActiveCalls(), 0u);
         EXPECT_EQ(service.model().ChannelCount(), 0u);
       }},
      {"a call starts during the outage and ends after it: one record",
       [](pbxsim::PbxSim& sim, Service& service) {
         sim.beginOutage();
         play(sim, callUp("c2"));
         sim.endOutage();
         // Needs no awaitLogin: the call began during the outage, so this event can come only from
         // the catch-up.
         ASSERT_TRUE(eventually([&] { return service.saw("calls Connected c2-1 "); }, 20s));
         EXPECT_EQ(service.model().ActiveCalls(), 1u);
         play(sim, callDown("c2"));
         ASSERT_TRUE(eventually([&] { return service.saw("cdr c2 details=1"); }));
         EXPECT_TRUE(service.saw("calls Finished c2-1 Normal Clearing"));
         const auto all = service.events();
         // saw() would accept two records. The exact count shows that a call taken from the list
         // and ended by a live Hangup is recorded once.
         EXPECT_EQ(std::count(all.begin(), all.end(), "cdr c2 details=1"), 1);
       }},
      {"the service restarts mid-call: the call is adopted and its end recorded",
       [](pbxsim::PbxSim& sim, Service& service) {
         play(sim, callUp("c3"));
         ASSERT_TRUE(eventually([&] { return service.saw("calls Connected c3-1 "); }));
         service.stop();
         // Taken after the stop, when the consumer has been joined and can add nothing more.
         // Otherwise the Connected event of the first run would satisfy the wait below.
         service.take();
         // Read before start(), which returns only after its login has been counted.
         const std::uint64_t logins = sim.logins();
         service.start();
         awaitLogin(sim, logins + 1);
         expectCaughtUp(sim, service);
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
         const std::uint64_t logins = sim.logins();
         // Afterwards the PBX lists none of the four channels of the two calls, so catching up
         // means that the model goes from 4 channels to 0.
         sim.restart();
         awaitLogin(sim, logins + 1);
         expectCaughtUp(sim, service);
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
         play(sim, joinRoom("305", "m6", "r6", "1"));
         ASSERT_TRUE(eventually([&] { return service.saw("calls Connected c6-1 "); }));
         ASSERT_TRUE(eventually([&] { return service.saw("meetings MemberJoined r6 305"); }));
         service.take();
         const std::uint64_t logins = sim.logins();
         // Cuts the link without an outage: no event is missed, and the lists of the new login
         // match what the model holds.
         sim.dropConnections();
         awaitLogin(sim, logins + 1);
         // The catch-up of the new login and one event after it.
         play(sim, {{{"Event", "Newchannel"},
                     {"Channel", "PJSIP/203-x"},
                     {"ChannelState", "0"},
                     {"CallerIDNum", "203"},
                     {"Uniqueid", "x"},
                     {"Linkedid", "x"}}});
         // Two channels of c6, one of m6 and the new one make 4, so this holds only once the model
         // has moved on after the login. A lone channel in state 0 emits nothing, which is why it
         // can serve as the marker.
         ASSERT_TRUE(eventually([&] { return service.model().ChannelCount() == 4; }));
         EXPECT_EQ(service.events(), std::vector<std::string>{});
         // The call, and the conference member's talk to the MeetMe application.
         EXPECT_EQ(service.model().ActiveCalls(), 2u);
         EXPECT_EQ(roomMembers(service.model()), std::vector<std::string>{"r6:PJSIP/305-m6"});
       }},
      {"a member leaves a room during the outage: it leaves after the new login, the room goes on",
       [](pbxsim::PbxSim& sim, Service& service) {
         play(sim, concat({joinRoom("305", "m7", "r7", "1"), joinRoom("306", "n7", "r7", "2")}));
         // 306 joins last, so by now both members are in the room.
         ASSERT_TRUE(eventually([&] { return service.saw("meetings MemberJoined r7 306"); }));
         service.take();
         const std::uint64_t logins = sim.logins();
         sim.beginOutage();
         play(sim, leaveRoom("306", "n7", "r7"));  // 306 goes on in the dial plan
         sim.endOutage();
         awaitLogin(sim, logins + 1);
         ASSERT_TRUE(eventually([&] { return service.saw("meetings MemberLeave r7 306"); }));
         EXPECT_EQ(roomMembers(service.model()), std::vector<std::string>{"r7:PJSIP/305-m7"});
         // The room is not empty: one missing member must not end it while 305 is still listed.
         EXPECT_FALSE(service.saw("meetings Ended r7 "));
       }},
      {"the last member leaves and hangs up during the outage: the room ends",
       [](pbxsim::PbxSim& sim, Service& service) {
         play(sim, joinRoom("307", "m8", "r8", "1"));
         ASSERT_TRUE(eventually([&] { return service.saw("meetings MemberJoined r8 307"); }));
         const std::uint64_t logins = sim.logins();
         sim.beginOutage();
         play(sim, concat({leaveRoom("307", "m8", "r8"), hangUp("307", "m8")}));
         sim.endOutage();
         awaitLogin(sim, logins + 1);
         // No room is in use: the PBX answers "No active conferences.".
         ASSERT_TRUE(eventually([&] { return service.saw("meetings Ended r8 "); }));
         // Needs no wait, since the member's leaving comes before the end of the room.
         EXPECT_TRUE(service.saw("meetings MemberLeave r8 307"));
         EXPECT_EQ(roomMembers(service.model()), std::vector<std::string>{});
         EXPECT_EQ(service.model().ChannelCount(), 0u);
       }},
      {"a member joins a room during the outage: it joins after the new login",
       [](pbxsim::PbxSim& sim, Service& service) {
         const std::uint64_t logins = sim.logins();
         sim.beginOutage();
         // The join itself is not delivered, so both the start of the room and its member come
         // from the conference list.
         play(sim, joinRoom("308", "m9", "r9", "1"));
         sim.endOutage();
         awaitLogin(sim, logins + 1);
         ASSERT_TRUE(eventually([&] { return service.saw("meetings MemberJoined r9 308"); }));
         EXPECT_TRUE(service.saw("meetings Started r9 "));
         EXPECT_EQ(roomMembers(service.model()), std::vector<std::string>{"r9:PJSIP/308-m9"});
       }},
      {"a PBX without MeetMe refuses the list: rooms stay as they are, channels still catch up",
       [](pbxsim::PbxSim& sim, Service& service) {
         // Set before the outage, so that the list request of the new login meets the refusal. A
         // refusal must not be read as an empty list, or each room would lose its members on a PBX
         // that cannot list them.
         sim.refuseAction("MeetmeList",
                          "Invalid/unknown command: MeetmeList. Use Action: ListCommands to show available commands.");
         play(sim, joinRoom("309", "m10", "r10", "1"));
         play(sim, callUp("c10"));
         ASSERT_TRUE(eventually([&] { return service.saw("calls Connected c10-1 "); }));
         const std::uint64_t logins = sim.logins();
         sim.beginOutage();
         play(sim, concat({leaveRoom("309", "m10", "r10"), callDown("c10")}));
         sim.endOutage();
         awaitLogin(sim, logins + 1);
         // Proves that the channel list was worked through although the other list was refused,
         // and gives the checks below a moment after the catch-up.
         ASSERT_TRUE(eventually([&] { return service.saw("cdr c10 details=1"); }));
         EXPECT_FALSE(service.saw("meetings MemberLeave r10 309"));
         EXPECT_EQ(roomMembers(service.model()), std::vector<std::string>{"r10:PJSIP/309-m10"});
       }},
  };
  for (const Scenario& scenario : scenarios) {
    SCOPED_TRACE(scenario.name);
    pbxsim::Options options;
    options.user = "callvane";
    options.secret = kSecret;
    auto sim = pbxsim::PbxSim::Start(options);
    ASSERT_TRUE(sim) << sim.error().text;
    // Declared after the simulator, so it is destroyed first and stops while the simulator is
    // still there.
    Service service(**sim);
    scenario.run(**sim, service);
  }
}

// A recording that spans a link loss replays into the very universal events
// of the live run: the lists the catch-up went by are in the file, in their
// place among the events, and the replay brings its model to them the same way.
TEST(CatchUp, AReplayOfARecordingAcrossAnOutageGivesTheLiveEvents) {
  // Declared first and so removed last, after the service and the recorder that writes into it.
  TempDir dir;
  auto recorder = Recorder::NewRecorder(dir / "logs", kDailyMode);
  ASSERT_TRUE(recorder) << recorder.error().text;
  pbxsim::Options options;
  options.user = "callvane";
  options.secret = kSecret;
  auto sim = pbxsim::PbxSim::Start(options);
  ASSERT_TRUE(sim) << sim.error().text;

  std::vector<std::string> live;
  {
    Service service(**sim, recorder->get());
    play(**sim, concat({callUp("c1"), joinRoom("305", "m1", "r1", "1"), joinRoom("306", "n1", "r1", "2")}));
    ASSERT_TRUE(eventually([&] { return service.saw("meetings MemberJoined r1 306"); }));
    ASSERT_TRUE(eventually([&] { return service.saw("calls Connected c1-1 "); }));
    const std::uint64_t logins = (*sim)->logins();
    (*sim)->beginOutage();
    // Covers each kind of difference the lists can show: a call gone (c1), a call new (c2), a
    // member gone (306) and a member new (307).
    play(**sim, concat({callDown("c1"), callUp("c2"), leaveRoom("306", "n1", "r1"), hangUp("306", "n1"),
                        joinRoom("307", "m2", "r1", "3")}));
    (*sim)->endOutage();
    awaitLogin(**sim, logins + 1);
    ASSERT_TRUE(eventually([&] {
      return service.saw("cdr c1 details=1") && service.saw("calls Connected c2-1 ") &&
             service.saw("meetings MemberLeave r1 306") && service.saw("meetings MemberJoined r1 307");
    }));
    // Ends c2 through live events, so the recording has ordinary events after the lists too.
    play(**sim, callDown("c2"));
    ASSERT_TRUE(eventually([&] { return service.saw("cdr c2 details=1"); }));
    // Joins the consumer before the events are copied, so that live is complete.
    service.stop();
    live = service.full();
  }
  // The file holds the lists: the channels and the room's members after the outage.
  std::string recorded;
  for (const auto& line : readLines((*recorder)->FileName())) recorded += line + "\n";
  // The blank before and the brace after the name make it match whole: CoreShowChannelsComplete
  // cannot pass for CoreShowChannel.
  EXPECT_NE(recorded.find(" CoreShowChannel {"), std::string::npos) << recorded;
  EXPECT_NE(recorded.find(" CoreShowChannelsComplete {"), std::string::npos);
  EXPECT_NE(recorded.find(" MeetmeList {"), std::string::npos);
  EXPECT_NE(recorded.find(" MeetmeListComplete {"), std::string::npos);
  // Keeps the comparison at the end from passing on two lists that are empty or nearly so.
  ASSERT_GT(live.size(), 10u);
  EXPECT_NE(std::find_if(live.begin(), live.end(),
                         [](const std::string& e) { return e.find("\"link lost\"") != std::string::npos; }),
            live.end())
      << "the outage's call ended with the catch-up";

  // Takes the connector's place as the parser's source and feeds it the recorded file; the
  // handlers are the same as in the live run.
  Tester tester((*recorder)->FileName());
  tester.DisableOutput = true;
  Parser parser("", &tester);
  installDispatchTable(parser.processor());
  callvane::Channel<UniPhoneEvent> output(0);
  parser.SetEventHandler(&output);
  std::vector<std::string> replayed;
  // Parse runs on this thread, so another has to take its output. Only the consumer writes
  // replayed, and it is read after the join, so no lock is needed.
  std::thread consumer([&] {
    while (auto event = output.receive()) {
      // Must be put together just as full_ is in Service::start, because the two lists are
      // compared as strings.
      replayed.push_back(event->name + " " + (event->payload ? event->payload->json() : "null"));
    }
  });
  parser.Parse();
  output.close();
  consumer.join();
  // Compares order and whole JSON, so a value taken from the clock at replay instead of from the
  // recording would show here.
  EXPECT_EQ(replayed, live);
}

}  // namespace
}  // namespace callvane
