// A live run recorded through the connector replays to the same events and
// channel-variable answers.
#include <gtest/gtest.h>

#include <thread>

#include "ami/connector.h"
#include "ami/recorder.h"
#include "ami/tester.h"
#include "pbx_sim.h"
#include "test_support.h"

namespace callvane {
namespace {

using namespace callvane::testing;
using namespace std::chrono_literals;

// Runs one reader to its end and returns the events it delivered. A consumer thread drains the
// channel while Listen() runs; when a callback is given, Listen() moves to a second thread and the
// callback runs on the caller's.
std::vector<EventMap> collect(EventReader& reader, std::function<void()> whileListening = {}) {
  EventChannel channel(0);
  reader.SetEventHandler(&channel);
  EventMapSink got;
  std::thread consumer([&] {
    while (auto batch = channel.receive()) (*batch)->deliver(got);
  });
  if (whileListening) {
    std::thread listen([&] { reader.Listen(); });
    whileListening();
    // Blocks until Listen() returns, so the callback has to stop the reader on every path out of
    // it.
    listen.join();
  } else {
    reader.Listen();
  }
  // Closing ends the consumer's receive loop, and joining it makes got.events readable without a
  // lock.
  channel.close();
  consumer.join();
  return got.events;
}

TEST(RecordReplay, RecordedEventsAndVariablesReplayIdentically) {
  TempDir dir;
  pbxsim::Recording recording;
  recording.events = {
      {{"Event", "Newchannel"}, {"Channel", "PJSIP/201-1"}, {"CallerIDName", "<Alice & Bob> \xc3\xa9t\xc3\xa9"}},
      {{"Event", "Newstate"}, {"Channel", "PJSIP/201-1"}, {"ChannelStateDesc", "Ring"}, {"Quote", "say \"hi\"\\"}},
      {{"Event", "DialState"}},  // black-listed: neither recorded nor replayed
      {{"Event", "Hangup"}, {"Channel", "PJSIP/201-1"}, {"Cause", "16"}},
  };
  recording.vars = {{"PJSIP/201-1", {{"FROM_DID", "555 <main>"}}}};
  pbxsim::Options simOptions;
  simOptions.secret = "pw";
  auto sim = pbxsim::PbxSim::Start(simOptions, recording);
  ASSERT_TRUE(sim);

  SharedStream ready;
  auto recorder = Recorder::NewRecorder(dir / "records", kPerRunMode, {.quietInterval = 100ms, .readyStream = &ready});
  ASSERT_TRUE(recorder);
  ConnectorOptions options;
  options.client.pingInterval = 100ms;
  auto connector =
      Connector::NewConnector({"admin", "pw", "127.0.0.1", std::to_string((*sim)->port())}, recorder->get(), options);
  ASSERT_TRUE(connector);
  Connector& c = **connector;
  c.SetDevMode();

  std::vector<EventMap> live = collect(c, [&] {
    // A failed ASSERT_TRUE returns from the lambda early; the destructor still calls Stop(), so
    // collect() can join its listener instead of hanging.
    struct StopAtEnd {
      Connector& c;
      ~StopAtEnd() { c.Stop(); }
    } stopAtEnd{c};
    // The lookup comes after the events, as it would from their handler.
    ASSERT_TRUE(eventually([&] {
      std::size_t lines = 0;
      for (const auto& line : readLines((*recorder)->FileName())) lines += line.rfind("AMI", 0) == 0;
      // Three of the four simulated events plus the two list ends make 5.
      return lines == 5;  // and the ends of the two (empty) lists the login asked for
    }));
    EXPECT_EQ(c.GetChannelVar("PJSIP/201-1", "FROM_DID"), (std::pair<std::string, bool>{"555 <main>", true}));
    EXPECT_FALSE(c.GetChannelVar("PJSIP/201-1", "MISSING").second) << "a failed lookup records nothing";
    // Everything received is in the file once READY follows it.
    const std::size_t readyBefore = ready.count("READY");
    ASSERT_TRUE(eventually([&] { return ready.count("READY") > readyBefore; }));
  });
  // The same five events as in the file: the variable lookup adds a record line but no live event.
  ASSERT_EQ(live.size(), 5u);
  // The connector was given a raw pointer to the recorder, so it goes first.
  connector->reset();
  (*recorder)->Terminate();

  const std::string file = (*recorder)->FileName();
  const std::string text = readFile(file);
  EXPECT_EQ(text.find("pw"), std::string::npos) << "the AMI secret never reaches a record file";
  std::size_t variableLines = 0;
  for (const auto& line : readLines(file)) {
    if (line.find("] Variable ") != std::string::npos) {
      ++variableLines;
      EXPECT_NE(line.find(R"({"Channel":"PJSIP/201-1","Variable":"FROM_DID","Value":"555 \u003cmain\u003e"})"),
                std::string::npos)
          << line;
    }
  }
  EXPECT_EQ(variableLines, 1u);

  Tester tester(file);
  tester.DisableOutput = true;
  std::vector<EventMap> replayed = collect(tester);
  // The Variable line is delivered too (without an "Event" the processor ignores it).
  ASSERT_EQ(replayed.size(), 6u);
  // The lookup was made after the five events were on file, so its line replays sixth and the
  // first five compare directly with the live run.
  EXPECT_EQ(std::vector<EventMap>(replayed.begin(), replayed.begin() + 5), live);
  EXPECT_EQ(replayed[5], (EventMap{{"Channel", "PJSIP/201-1"}, {"Value", "555 <main>"}, {"Variable", "FROM_DID"}}));
  EXPECT_EQ(replayed[5].count("Event"), 0u);
  // No PBX is involved here: the tester answers from the recorded Variable line, and a variable
  // without one reports false as it did live.
  EXPECT_EQ(tester.GetChannelVar("PJSIP/201-1", "FROM_DID"), (std::pair<std::string, bool>{"555 <main>", true}));
  EXPECT_FALSE(tester.GetChannelVar("PJSIP/201-1", "MISSING").second);
}

}  // namespace
}  // namespace callvane
