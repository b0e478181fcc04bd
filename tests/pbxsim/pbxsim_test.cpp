// The PBX simulator as tests and command checks drive it: scripted refusals
// and silences, the action log, and the program's own options.
#include "pbx_sim.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ami/ami_parser.h"
#include "common/json.h"

// Checks a PBX simulator over real loopback sockets, started in process by startSim or as a
// separate program by SimProgram. RawClient writes actions as AMI text and decodes what comes back
// with AmiParser; the tests then compare single headers through valueOf, which gives a fixed text
// for a missing one. Most scenarios log in first, because the simulator refuses other actions
// until then. Where an ActionLog is attached, the test stops the simulator before it reads the
// log. The environment declared here is handed to the spawned program.
extern char** environ;

namespace callvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Shared by startSim, RawClient::login and the spawned program, so a default login succeeds. It is
// also the text searched for when a test proves that the log masks secrets.
constexpr const char* kSecret = "pbx-Secret-42";

// A bare AMI client: writes actions, reads what comes back.
class RawClient {
 public:
  // A failed connect is recorded rather than reported, since the outage test accepts a refused
  // connection as a valid result.
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawClient() { ::close(fd_); }
  bool connected() const { return connected_; }

  // Takes the headers as a map and serializes them before sending. False means that the socket
  // refused the bytes, not that the simulator rejected the action.
  bool send(const StringMap& action) {
    std::string wire;
    appendAmiMessage(wire, action);
    return sendRaw(wire);
  }
  // One send may take only part of the data, so the view is shortened by what went out until
  // nothing is left. MSG_NOSIGNAL turns a write to a closed peer into a false result instead of a
  // SIGPIPE that would end the test binary.
  bool sendRaw(std::string_view wire) {
    while (!wire.empty()) {
      const ssize_t n = ::send(fd_, wire.data(), wire.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      wire.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // The greeting line, then messages; nullopt when nothing arrives in `wait`
  // or the peer closed.
  std::optional<std::string> greeting(std::chrono::milliseconds wait = 2s) {
    if (!fill(AmiParser::Result::Greeting, wait)) return std::nullopt;
    return parser_.greeting();
  }
  // Messages come in arrival order, so a streamed event can come before the answer to an action. A
  // greeting that has not been read yet is skipped on the way.
  std::optional<StringMap> next(std::chrono::milliseconds wait = 2s) {
    if (!fill(AmiParser::Result::Message, wait)) return std::nullopt;
    return parser_.takeMessage().toMap();
  }
  // True when the peer closed the connection within `wait`.
  bool closedWithin(std::chrono::milliseconds wait) {
    // Polling in slices of 20 ms lets the deadline be checked again while the peer is silent.
    // Bytes that arrive are thrown away without reaching the parser, so use this when no further
    // message is wanted from the connection.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    char buffer[4096];
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      // Zero is an orderly close and a negative result is an error such as a reset; both count as
      // closed.
      if (n <= 0) return true;
    }
    return false;
  }
  // Reads the greeting first, then returns the first message after the Login. With no reply the
  // map is empty, so a check of its Response sees "(absent)" and fails instead of dereferencing
  // nothing.
  StringMap login(const std::string& secret = kSecret) {
    greeting();
    send({{"Action", "Login"}, {"ActionID", "login"}, {"Username", "callvane"}, {"Secret", secret}});
    return next().value_or(StringMap{});
  }

 private:
  // Takes parsed items until the wanted kind turns up, and reads the socket only when the parser
  // needs more bytes. Buffered messages are therefore returned without waiting, even if the time
  // is already used up. Items of another kind are dropped, and a parse error, a time-out or a
  // closed peer gives false.
  bool fill(AmiParser::Result wanted, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      const auto item = parser_.next();
      if (item == wanted) return true;
      if (item == AmiParser::Result::Error) return false;
      if (item != AmiParser::Result::NeedMore) continue;
      // The remaining time is worked out afresh for each read, so data arriving in small pieces
      // cannot stretch the total wait: with 2000 ms allowed and 1500 ms gone, poll gets 500.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buffer[4096];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      parser_.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
    }
  }

  int fd_ = -1;
  bool connected_ = false;
  AmiParser parser_{true};
};

// The "(absent)" text keeps a missing header apart from an empty one and lets a test expect
// absence with a plain string comparison.
std::string valueOf(const StringMap& map, const std::string& name) {
  auto it = map.find(name);
  return it == map.end() ? "(absent)" : it->second;
}

// The action log; read it once the simulator has stopped.
class ActionLog {
 public:
  std::ostream& stream() { return stream_; }
  // Decodes a snapshot of the stream line by line. A line that does not decode fails the test and
  // is left out, so later indexes would shift.
  std::vector<StringMap> lines() {
    std::vector<StringMap> out;
    std::istringstream in(stream_.str());
    for (std::string line; std::getline(in, line);) {
      auto decoded = decodeStringMap(line);
      EXPECT_TRUE(decoded) << line;
      if (decoded) out.push_back(std::move(*decoded));
    }
    return out;
  }

 private:
  std::ostringstream stream_;
};

// Overwrites the user and secret in its own copy of the options so that they match
// RawClient::login. On failure it reports the error and returns null, which is why callers assert
// the pointer before using it.
std::unique_ptr<pbxsim::PbxSim> startSim(pbxsim::Options options) {
  options.user = "callvane";
  options.secret = kSecret;
  auto sim = pbxsim::PbxSim::Start(options);
  EXPECT_TRUE(sim) << sim.error().text;
  return sim ? std::move(*sim) : nullptr;
}

TEST(PbxSimScript, RefusedAndSilentActionsAnswerAsScriptedAndOthersStaySuccessful) {
  pbxsim::Options options;
  // The second name is in lower case on purpose: the cases below send "Redirect" and must still
  // hit this script.
  options.refuse = {{"Originate", "Extension does not exist"}, {"redirect", "Channel not found, sorry"}};
  options.silent = {"Hangup"};
  auto sim = startSim(options);
  ASSERT_TRUE(sim);
  RawClient client(sim->port());
  ASSERT_TRUE(client.connected());
  ASSERT_EQ(valueOf(client.login(), "Response"), "Success");

  struct Case {
    std::string action;
    std::optional<std::string> response;  // nullopt: no answer at all
    std::string message;
  };
  const std::vector<Case> cases = {
      {"Originate", "Error", "Extension does not exist"},
      {"ORIGINATE", "Error", "Extension does not exist"},  // names match in any letter case
      {"Redirect", "Error", "Channel not found, sorry"},
      {"Hangup", std::nullopt, ""},
      {"hangup", std::nullopt, ""},
      {"Status", "Success", "(absent)"},
      {"Command", "Success", "(absent)"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    // A fresh ActionID for each case ties a reply to its action. A late answer to a silenced
    // action would show up in the following case with the wrong id.
    const std::string id = "id-" + std::to_string(++n);
    ASSERT_TRUE(client.send({{"Action", c.action}, {"ActionID", id}, {"Channel", "PJSIP/201-00000001"}}));
    // Silence can only be shown by waiting, so those cases get a short 300 ms; where an answer is
    // due, the longer limit just allows for a slow machine.
    auto reply = client.next(c.response ? 2000ms : 300ms);
    if (!c.response) {
      // The streamed text is evaluated only when the expectation fails, that is when a reply
      // exists, so the dereference is valid.
      EXPECT_FALSE(reply) << encodeStringMap(*reply);
      continue;
    }
    ASSERT_TRUE(reply);
    EXPECT_EQ(valueOf(*reply, "Response"), *c.response);
    EXPECT_EQ(valueOf(*reply, "ActionID"), id);
    EXPECT_EQ(valueOf(*reply, "Message"), c.message);
  }

  // Scripts change while the simulator runs.
  sim->refuseAction("Originate", "");
  sim->refuseAction("Park", "Park failed");
  sim->ignoreAction("HANGUP", false);
  for (const auto& [action, response] : std::vector<std::pair<std::string, std::string>>{
           {"Originate", "Success"}, {"Park", "Error"}, {"Hangup", "Success"}}) {
    ASSERT_TRUE(client.send({{"Action", action}, {"ActionID", action}}));
    auto reply = client.next();
    ASSERT_TRUE(reply) << action;
    EXPECT_EQ(valueOf(*reply, "Response"), response) << action;
  }
}

TEST(PbxSimScript, RefusalsWaitForTheLoginAndARefusedLoginEndsTheSession) {
  pbxsim::Options options;
  options.refuse = {{"Originate", "Extension does not exist"}};
  auto sim = startSim(options);
  ASSERT_TRUE(sim);
  {
    // Originate has a scripted refusal, yet the answer before login must be the authentication
    // error: the login check comes ahead of the script.
    RawClient client(sim->port());
    client.greeting();
    ASSERT_TRUE(client.send({{"Action", "Originate"}, {"ActionID", "1"}}));
    auto reply = client.next();
    ASSERT_TRUE(reply);
    EXPECT_EQ(valueOf(*reply, "Message"), "Authentication Required");
  }
  // The refusal is set on the running simulator and applies to the next connection. Besides the
  // error reply, the session has to be closed.
  sim->refuseAction("Login", "Too many sessions");
  RawClient client(sim->port());
  auto reply = client.login();
  EXPECT_EQ(valueOf(reply, "Response"), "Error");
  EXPECT_EQ(valueOf(reply, "Message"), "Too many sessions");
  EXPECT_TRUE(client.closedWithin(2s));
}

TEST(PbxSimScript, ActionLogHoldsEveryActionAsOneJsonLineWithSecretsMasked) {
  // Declared before the simulator, which keeps a pointer to this stream, so that the stream is
  // destroyed after it.
  ActionLog log;
  pbxsim::Options options;
  options.actionLog = &log.stream();
  options.silent = {"Hangup"};
  auto sim = startSim(options);
  ASSERT_TRUE(sim);
  RawClient client(sim->port());
  ASSERT_EQ(valueOf(client.login(), "Response"), "Success");
  ASSERT_TRUE(client.send({{"Action", "Ping"}, {"ActionID", "p"}}));
  ASSERT_TRUE(client.next());
  ASSERT_TRUE(client.send({{"Action", "Hangup"}, {"ActionID", "h"}, {"Channel", "PJSIP/201-1"}}));
  ASSERT_TRUE(client.send({{"Action", "Challenge"}, {"ActionID", "c"}, {"key", "abc"}, {"AuthType", "md5"}}));
  ASSERT_TRUE(client.next());  // answered after the silent Hangup: both were logged
  // Stopping first means that nothing writes to the string stream while lines() reads it.
  sim->stop();

  const auto lines = log.lines();
  // Login, Ping, Hangup and Challenge make four lines: an action that gets no answer is logged
  // too.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], (StringMap{{"Action", "Login"}, {"ActionID", "login"}, {"Secret", "*****"},
                                 {"Username", "callvane"}}));
  EXPECT_EQ(lines[1], (StringMap{{"Action", "Ping"}, {"ActionID", "p"}}));
  EXPECT_EQ(lines[2], (StringMap{{"Action", "Hangup"}, {"ActionID", "h"}, {"Channel", "PJSIP/201-1"}}));
  // The key header of a Challenge is masked like the Secret of a Login.
  EXPECT_EQ(valueOf(lines[3], "key"), "*****");
  // The secret never reaches the log in any form.
  std::ostringstream all;
  for (const auto& line : lines) all << encodeStringMap(line);
  EXPECT_EQ(all.str().find(kSecret), std::string::npos);
}

// Reads a CoreShowChannels answer: the response, then the listed channels
// up to CoreShowChannelsComplete, whose ListItems must count them.
std::vector<StringMap> listChannels(RawClient& client, const std::string& id) {
  std::vector<StringMap> channels;
  EXPECT_TRUE(client.send({{"Action", "CoreShowChannels"}, {"ActionID", id}}));
  bool answered = false;
  // Each pass waits up to the default two seconds for one message. If the connection falls silent
  // or closes before the completion event, the loop ends and the failure below is recorded.
  while (auto message = client.next()) {
    if (valueOf(*message, "ActionID") != id) continue;  // a streamed event
    // The direct response carries no Event header, which tells it apart from the list entries that
    // share its ActionID.
    if (!message->count("Event")) {
      EXPECT_EQ(valueOf(*message, "Response"), "Success");
      answered = true;
    } else if ((*message)["Event"] == "CoreShowChannel") {
      channels.push_back(*message);
    } else {
      EXPECT_EQ((*message)["Event"], "CoreShowChannelsComplete");
      // With two channels collected, ListItems must be "2". The response must also have come
      // before this closing event.
      EXPECT_EQ(valueOf(*message, "ListItems"), std::to_string(channels.size()));
      EXPECT_TRUE(answered);
      return channels;
    }
  }
  ADD_FAILURE() << "the list never completed";
  return channels;
}

// The simulator lists the channels live at its play position, as the PBX
// does; an outage plays on without sending, a restart forgets them all.
TEST(PbxSimChannels, ListsLiveChannelsThroughOutagesAndRestarts) {
  auto sim = startSim({});
  ASSERT_TRUE(sim);
  // Pushed events are played asynchronously, so the test waits up to ten seconds for the counter.
  // The argument is a total since the start, not an increment: 6 after the first six pushes, 7
  // after the hang-up during the outage.
  auto waitPlayed = [&](std::uint64_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (sim->eventsPlayed() < n && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    return sim->eventsPlayed() >= n;
  };
  // Held by pointer so that a new connection can replace it after the outage and again after the
  // restart.
  auto client = std::make_unique<RawClient>(sim->port());
  ASSERT_EQ(valueOf(client->login(), "Response"), "Success");
  sim->push({{"Event", "Newchannel"},
             {"Channel", "PJSIP/201-1"},
             {"ChannelState", "4"},
             {"CallerIDNum", "201"},
             {"Uniqueid", "1"},
             {"Linkedid", "1"}});
  sim->push({{"Event", "Newchannel"},
             {"Channel", "PJSIP/202-2"},
             {"ChannelState", "0"},
             {"CallerIDNum", "202"},
             {"Uniqueid", "2"},
             {"Linkedid", "1"}});
  // This makes the listing show "Dial" as the application of the first channel. The Newstate that
  // follows moves the second from state 0 to 6, and the two BridgeEnter events give both the
  // bridge "b".
  sim->push({{"Event", "DialBegin"}, {"Channel", "PJSIP/201-1"}, {"DestChannel", "PJSIP/202-2"}});
  sim->push({{"Event", "Newstate"}, {"Channel", "PJSIP/202-2"}, {"ChannelState", "6"}});
  sim->push({{"Event", "BridgeEnter"}, {"Channel", "PJSIP/201-1"}, {"BridgeUniqueid", "b"}});
  sim->push({{"Event", "BridgeEnter"}, {"Channel", "PJSIP/202-2"}, {"BridgeUniqueid", "b"}});
  ASSERT_TRUE(waitPlayed(6));
  // The six pushed events are still waiting in this client's stream; listChannels skips them
  // because they do not carry its ActionID.
  auto listed = listChannels(*client, "l1");
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(valueOf(listed[0], "Channel"), "PJSIP/201-1");
  EXPECT_EQ(valueOf(listed[0], "Application"), "Dial");
  EXPECT_EQ(valueOf(listed[1], "ChannelState"), "6");
  EXPECT_EQ(valueOf(listed[1], "Linkedid"), "1");
  for (const auto& channel : listed) {
    EXPECT_EQ(valueOf(channel, "BridgeId"), "b");
    EXPECT_EQ(valueOf(channel, "Duration").size(), 8u) << "HH:MM:SS";
  }

  // The link goes down: the connection is cut, new ones are closed at once,
  // and the play goes on without sending.
  sim->beginOutage();
  EXPECT_TRUE(client->closedWithin(2s));
  {
    RawClient refused(sim->port());
    // During an outage a connection may fail outright or be accepted and then dropped, and either
    // outcome passes.
    EXPECT_TRUE(!refused.connected() || refused.closedWithin(2s));
  }
  // Taken before the push, so the later comparison shows that the hang-up raised the played count
  // but not the sent count.
  const std::uint64_t sent = sim->eventsSent();
  sim->push({{"Event", "Hangup"}, {"Channel", "PJSIP/202-2"}, {"Cause-txt", "Normal Clearing"}});
  ASSERT_TRUE(waitPlayed(7));
  EXPECT_EQ(sim->eventsSent(), sent);
  sim->endOutage();
  client = std::make_unique<RawClient>(sim->port());
  ASSERT_EQ(valueOf(client->login(), "Response"), "Success");
  listed = listChannels(*client, "l2");
  ASSERT_EQ(listed.size(), 1u) << "the hang-up of the outage counts";
  EXPECT_EQ(valueOf(listed[0], "Channel"), "PJSIP/201-1");

  // A restart forgets every channel; their later events are not sent.
  sim->restart();
  EXPECT_TRUE(client->closedWithin(2s));
  client = std::make_unique<RawClient>(sim->port());
  ASSERT_EQ(valueOf(client->login(), "Response"), "Success");
  EXPECT_TRUE(listChannels(*client, "l3").empty());
  sim->push({{"Event", "Hangup"}, {"Channel", "PJSIP/201-1"}, {"Cause-txt", "Normal Clearing"}});
  sim->push({{"Event", "Newchannel"}, {"Channel", "PJSIP/203-3"}, {"ChannelState", "0"}, {"Uniqueid", "3"},
             {"Linkedid", "3"}});
  // The Hangup was pushed first, yet the Newchannel must be the first event to arrive. Reading it
  // here also shows that it was played before the last listing is requested.
  auto first = client->next();
  ASSERT_TRUE(first);
  EXPECT_EQ(valueOf(*first, "Event"), "Newchannel") << "the forgotten channel's hang-up is not sent";
  EXPECT_EQ(listChannels(*client, "l4").size(), 1u);
}

// A load generator renders events ahead and pushes many in one piece: they
// go out as rendered, in order with single pushes, and count as events; the
// simulator does not follow them (its channel list does not show them).
TEST(PbxSimChannels, PreRenderedEventsGoOutInOrderAndCountButAreNotFollowed) {
  auto sim = startSim({});
  ASSERT_TRUE(sim);
  RawClient client(sim->port());
  ASSERT_EQ(valueOf(client.login(), "Response"), "Success");
  const StringMap first{{"Event", "Newchannel"}, {"Channel", "PJSIP/201-1"}, {"Uniqueid", "1"}, {"Linkedid", "1"}};
  // The second event carries "#" and "Time" headers to check that wire() leaves them out, and the
  // third has a colon and a semicolon inside a value, which must arrive unchanged.
  const std::vector<StringMap> rendered{
      {{"Event", "Newchannel"}, {"Channel", "PJSIP/202-2"}, {"Uniqueid", "2"}, {"Linkedid", "2"}},
      {{"Event", "Newstate"}, {"Channel", "PJSIP/202-2"}, {"ChannelState", "6"}, {"#", "9"}, {"Time", "x"}},
      {{"Event", "UserEvent"}, {"UserEvent", "Note"}, {"Text", "a: b; c"}}};
  const StringMap last{{"Event", "Hangup"}, {"Channel", "PJSIP/201-1"}};
  std::string wire;
  for (const auto& event : rendered) wire += pbxsim::PbxSim::wire(event);
  // A line break inside a value would split the message, so wire() gives an empty string for such
  // an event.
  EXPECT_EQ(pbxsim::PbxSim::wire({{"Event", "Bad"}, {"Text", "two\r\nlines"}}), "") << "unsendable";
  sim->push(first);
  // The count is passed along with the text so that the totals include these events: 1 + 3 + 1
  // gives the 5 expected below.
  sim->pushWire(wire, rendered.size());
  sim->push(last);
  std::vector<StringMap> expected{first};
  expected.insert(expected.end(), rendered.begin(), rendered.end());
  expected.push_back(last);
  for (const auto& want : expected) {
    auto got = client.next();
    ASSERT_TRUE(got);
    // Compares just the headers of the expected event, so extra headers in the received one do not
    // matter.
    for (const auto& [name, value] : want) {
      // The headers the AMI side adds on receipt are not the PBX's.
      EXPECT_EQ(valueOf(*got, name), name == "#" || name == "Time" ? "(absent)" : value) << name;
    }
  }
  EXPECT_EQ(sim->eventsSent(), 5u);
  EXPECT_EQ(sim->eventsPlayed(), 5u);
  // Only the pushed Newchannel is followed, and its Hangup ended it.
  EXPECT_TRUE(listChannels(client, "l1").empty());
  sim->push({{"Event", "Newchannel"}, {"Channel", "PJSIP/203-3"}, {"Uniqueid", "3"}, {"Linkedid", "3"}});
  // Waits until the event has arrived, so that the channel is already known when the list is
  // requested.
  ASSERT_TRUE(client.next());
  const auto listed = listChannels(client, "l2");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(valueOf(listed[0], "Channel"), "PJSIP/203-3");
}

TEST(PbxSimServing, AnIdleClientNeitherBlocksOthersNorStaysForEver) {
  pbxsim::Options options;
  options.idleTimeout = 500ms;
  auto sim = startSim(options);
  ASSERT_TRUE(sim);
  RawClient idle(sim->port());
  ASSERT_TRUE(idle.greeting());
  // A second client is served while the first one says nothing.
  RawClient busy(sim->port());
  ASSERT_EQ(valueOf(busy.login(), "Response"), "Success");
  ASSERT_TRUE(busy.send({{"Action", "Status"}, {"ActionID", "s"}}));
  auto status = busy.next();
  ASSERT_TRUE(status);
  EXPECT_EQ(valueOf(*status, "Response"), "Success");
  // The silent one is closed after the idle time-out; the logged-in one
  // stays, silent or not.
  EXPECT_TRUE(idle.closedWithin(5s));
  // Longer than the 500 ms idle time-out, so the following Ping proves that the limit does not end
  // a logged-in session.
  std::this_thread::sleep_for(700ms);
  ASSERT_TRUE(busy.send({{"Action", "Ping"}, {"ActionID", "p"}}));
  auto pong = busy.next();
  ASSERT_TRUE(pong);
  EXPECT_EQ(valueOf(*pong, "Ping"), "Pong");
}

TEST(PbxSimServing, ActionsBeforeTheLoginAreRefusedAndNotKept) {
  ActionLog log;
  pbxsim::Options options;
  options.actionLog = &log.stream();
  auto sim = startSim(options);
  ASSERT_TRUE(sim);
  RawClient client(sim->port());
  client.greeting();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(client.send({{"Action", "Originate"}, {"ActionID", std::to_string(i)}}));
    auto reply = client.next();
    ASSERT_TRUE(reply);
    EXPECT_EQ(valueOf(*reply, "Response"), "Error");
    EXPECT_EQ(valueOf(*reply, "Message"), "Authentication Required");
  }
  ASSERT_TRUE(client.send({{"Action", "Login"}, {"ActionID", "l"}, {"Username", "callvane"}, {"Secret", kSecret}}));
  ASSERT_EQ(valueOf(client.next().value_or(StringMap{}), "Response"), "Success");
  // The first action offered must be the Login, although three Originates were received before it.
  auto first = sim->actions().receiveFor(2s);
  ASSERT_TRUE(first);
  EXPECT_EQ(valueOf(*first, "Action"), "Login") << "refused actions are not offered to the test";
  sim->stop();
  // Three refused Originates and one Login make four lines.
  EXPECT_EQ(log.lines().size(), 4u) << "the action log still shows every action received";
}

TEST(PbxSimServing, HugeActionsAreKeptAndLoggedInPart) {
  ActionLog log;
  pbxsim::Options options;
  options.actionLog = &log.stream();
  auto sim = startSim(options);
  ASSERT_TRUE(sim);
  RawClient client(sim->port());
  ASSERT_EQ(valueOf(client.login(), "Response"), "Success");
  // About 1 MB in one action: 200 headers of 5,000 bytes.
  StringMap huge{{"Action", "UserEvent"}, {"ActionID", "big"}};
  // Numbering from 1000 gives the names H1000 to H1199, all of the same length. Names and values
  // together come to 200 * 5005 = 1,001,000 bytes.
  for (int i = 0; i < 200; ++i) huge["H" + std::to_string(1000 + i)] = std::string(5000, 'v');
  ASSERT_TRUE(client.send(huge));
  auto reply = client.next();
  ASSERT_TRUE(reply);
  EXPECT_EQ(valueOf(*reply, "Response"), "Success");
  auto kept = sim->actions().receiveFor(2s);  // the Login
  kept = sim->actions().receiveFor(2s);
  ASSERT_TRUE(kept);
  // The cap counts all headers, with Action and ActionID among them. A kept value is cut as well,
  // and its suffix states the original length.
  EXPECT_EQ(kept->size(), pbxsim::PbxSim::kMaxHeadersShown);
  std::size_t bytes = 0;
  for (const auto& [name, value] : *kept) bytes += name.size() + value.size();
  EXPECT_LT(bytes, 80u * 1024);
  EXPECT_EQ(valueOf(*kept, "H1000"), std::string(pbxsim::PbxSim::kMaxValueShown, 'v') + "...(5000 bytes)");
  sim->stop();
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  // The log and the action channel must hold the same shortened form.
  EXPECT_EQ(lines[1], *kept);
}

// The program as the command tests start it.
class SimProgram {
 public:
  // Starts the program with its standard output and error joined in one pipe. If the pipe or the
  // spawn fails there is no child to signal or reap, and port() returns 0.
  explicit SimProgram(std::vector<std::string> args) {
    const std::string program = std::string(CALLVANE_BINARY_DIR) + "/callvane-pbxsim";
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    // The pointers refer to the strings inside args, so the program name is inserted first: a
    // later insertion could move the strings and leave the pointers dangling.
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // The parent has closed its own write end by now; otherwise reads would never see the end of
    // the output after the child exits.
    out_ = ::fdopen(out[0], "r");
  }
  // Ends a child that is still running and reaps it, so no zombie remains. After an explicit
  // wait() the pid is already cleared and no signal is sent. The pipe is closed last because
  // wait() still reads from it.
  ~SimProgram() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      wait();
    }
    if (out_) std::fclose(out_);
  }
  // The port from the "listening on host:port" line; 0 when the program ended first.
  int port() {
    char line[4096];
    while (out_ && std::fgets(line, sizeof line, out_)) {
      output_ += line;
      std::string text(line);
      if (text.rfind("listening on ", 0) == 0) {
        const auto colon = text.rfind(':');
        return std::atoi(text.c_str() + colon + 1);
      }
    }
    return 0;
  }
  // Blocks without a time limit until the child ends, then collects the rest of its output.
  // Returns the exit code, or -1 when a signal ended the program.
  int wait() {
    int status = 0;
    if (pid_ > 0) ::waitpid(pid_, &status, 0);
    pid_ = -1;
    char line[4096];
    while (out_ && std::fgets(line, sizeof line, out_)) output_ += line;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  const std::string& output() const { return output_; }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  std::string output_;
};

TEST(PbxSimProgram, ScriptsRefusalsSilencesAndTheActionLogFromItsOptions) {
  // The process id keeps test binaries running at the same time from sharing a log, and a leftover
  // with the same name is removed before the start.
  const fs::path logPath = fs::temp_directory_path() / ("callvane-pbxsim-actions-" + std::to_string(::getpid()));
  fs::remove(logPath);
  // Port 0 means that the real port has to be read from the program's output. The first refusal is
  // wrapped in quotes, which must be gone from the message the client receives, while its comma
  // stays. The repeated option adds a second refusal and does not replace the first.
  SimProgram program({"--port", "0", "--user", "callvane", "--secret", kSecret, "--refuse",
                      "Originate=\"Extension does not exist, try 200\"", "--refuse", "Park=Parking lot full",
                      "--silent", "Hangup", "--action-log", logPath.string()});
  const int port = program.port();
  ASSERT_NE(port, 0) << program.output();
  RawClient client(port);
  ASSERT_EQ(valueOf(client.login(), "Response"), "Success");
  ASSERT_TRUE(client.send({{"Action", "Originate"}, {"ActionID", "o"}}));
  auto originate = client.next();
  ASSERT_TRUE(originate);
  EXPECT_EQ(valueOf(*originate, "Response"), "Error");
  EXPECT_EQ(valueOf(*originate, "Message"), "Extension does not exist, try 200");
  ASSERT_TRUE(client.send({{"Action", "Hangup"}, {"ActionID", "h"}}));
  EXPECT_FALSE(client.next(300ms));
  ASSERT_TRUE(client.send({{"Action", "Park"}, {"ActionID", "p"}}));
  auto park = client.next();
  ASSERT_TRUE(park);
  EXPECT_EQ(valueOf(*park, "Message"), "Parking lot full");

  // The program is still running here, so this also requires a logged action to be in the file by
  // the time its reply has been received.
  std::ifstream in(logPath);
  std::vector<std::string> actions;
  for (std::string line; std::getline(in, line);) {
    auto decoded = decodeStringMap(line);
    ASSERT_TRUE(decoded) << line;
    actions.push_back(valueOf(*decoded, "Action"));
    EXPECT_NE(line.find("\"Secret\":\"*****\""), valueOf(*decoded, "Action") == "Login" ? std::string::npos : 0u);
  }
  // The silenced Hangup is listed too, in the order in which the actions were sent.
  EXPECT_EQ(actions, (std::vector<std::string>{"Login", "Originate", "Hangup", "Park"}));
  fs::remove(logPath);
}

TEST(PbxSimProgram, RejectsMalformedScripts) {
  // Covers a refusal without an equals sign, without an action name and without a message, an
  // empty silent action, and a log in a directory that does not exist.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--refuse", "Originate"}, {"--refuse", "=Message"}, {"--refuse", "Originate="}, {"--silent", ""},
           {"--action-log", "/nonexistent-dir/actions.log"}}) {
    std::vector<std::string> full = {"--port", "0"};
    full.insert(full.end(), args.begin(), args.end());
    SimProgram program(full);
    // Nothing stops the program here, so the call relies on it ending by itself when it rejects
    // its options.
    const int status = program.wait();
    EXPECT_NE(status, 0) << args[0] << " " << args[1] << "\n" << program.output();
    EXPECT_NE(program.output().find("callvane-pbxsim:"), std::string::npos) << program.output();
  }
}

}  // namespace
}  // namespace callvane
