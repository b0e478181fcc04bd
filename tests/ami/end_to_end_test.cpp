// callvane --record against callvane-pbxsim writes a record file that
// callvane --test replays to the same universal events.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

#include "ami/tester.h"
#include "test_support.h"

namespace callvane {
namespace {

using namespace callvane::testing;
using namespace std::chrono_literals;

using Process = ChildProcess;

std::string binary(const std::string& name) { return std::string(CALLVANE_BINARY_DIR) + "/" + name; }

// Universal events as printed on standard error, without the READY markers.
std::vector<std::string> universalEvents(const std::string& err) {
  std::vector<std::string> events;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    if (line != "READY" && !line.empty()) events.push_back(line);
  }
  return events;
}

StringMap withoutReceiptHeaders(StringMap event) {
  event.erase("#");
  event.erase("Time");
  return event;
}

// A record line of a list the connector asks for after each login.
bool isCatchUpList(const std::string& line) {
  const std::string_view name = recordEventName(line);
  return name == "CoreShowChannel" || name == "CoreShowChannelsComplete" || name == "MeetmeList" ||
         name == "MeetmeListComplete";
}

TEST(EndToEnd, RecordingAgainstTheSimulatorReplaysToTheSameUniversalEvents) {
  TempDir dir;
  const std::string sample = std::string(CALLVANE_SOURCE_DIR) + "/samples/internal_call.log";
  std::vector<StringMap> sampleEvents;
  for (const auto& line : readLines(sample)) {
    TestEvent event;
    // DialEnd is one of the events the service has no use for: never recorded.
    if (parseLine(line, event) && event.Event != "Variable" && event.Event != "DialEnd") {
      sampleEvents.push_back(withoutReceiptHeaders(event.Data));
    }
  }
  ASSERT_GE(sampleEvents.size(), 10u);

  Process sim(
      {binary("callvane-pbxsim"), "--port", "0", "--user", "callvane", "--secret", "e2e-secret", "--file", sample},
      dir.path(), "sim");
  std::smatch match;
  std::string simOut;
  ASSERT_TRUE(eventually([&] {
    simOut = sim.out();
    return std::regex_search(simOut, match, std::regex("listening on 127\\.0\\.0\\.1:(\\d+)"));
  })) << simOut;
  const std::string port = match[1];

  std::ofstream(dir / "config.json")
      << R"({"ami": {"user": "callvane", "password": "e2e-secret", "host": "127.0.0.1", "port": ")" << port
      << R"("}, "log_level": 4})";

  Process record({binary("callvane"), "--record", "-v", "-c", "config.json"}, dir.path(), "record");
  std::string recordFile;
  ASSERT_TRUE(eventually([&] {
    if (!fs::exists(dir / "records")) return false;
    for (const auto& entry : fs::directory_iterator(dir / "records")) recordFile = entry.path().string();
    if (recordFile.empty()) return false;
    std::size_t amiLines = 0;
    for (const auto& line : readLines(recordFile)) amiLines += line.rfind("AMI", 0) == 0 && !isCatchUpList(line);
    return amiLines == sampleEvents.size() && record.err().find("READY") != std::string::npos;
  })) << record.out()
      << record.err();
  // READY follows the last line: the file is complete, so it can be replayed
  // while the live run is still up.
  Process replay({binary("callvane"), "--test", recordFile, "-v", "-c", "config.json"}, dir.path(), "replay");
  ASSERT_EQ(replay.wait(30s), 0) << replay.err();
  const auto replayed = universalEvents(replay.err());
  // The sample is one answered call: its call states and its detail record.
  EXPECT_GE(replayed.size(), 4u) << replay.err();
  // The live run prints each universal event once the processor is through with it.
  EXPECT_TRUE(eventually([&] { return universalEvents(record.err()) == replayed; })) << "live:\n"
                                                                                     << record.err() << "replayed:\n"
                                                                                     << replay.err();
  // SIGUSR1 makes the simulator drop the link; the service logs in again.
  sim.signal(SIGUSR1);
  EXPECT_TRUE(eventually([&] {
    const std::string out = sim.out();
    return out.find("action Login") != out.rfind("action Login");
  })) << sim.out();
  const std::string liveOut = record.out();
  EXPECT_NE(liveOut.find("reconnect in 1 seconds"), std::string::npos) << liveOut;
  record.signal(SIGTERM);
  record.wait(5s);
  sim.signal(SIGTERM);
  EXPECT_EQ(sim.wait(5s), 0);

  EXPECT_NE(liveOut.find("recording to file..."), std::string::npos) << liveOut;
  EXPECT_EQ(liveOut.find("e2e-secret"), std::string::npos);
  EXPECT_EQ(readFile(recordFile).find("e2e-secret"), std::string::npos);
  EXPECT_NE(sim.out().find("action Login"), std::string::npos);
  EXPECT_EQ(sim.out().find("e2e-secret"), std::string::npos) << "the simulator masks the secret too";
  EXPECT_EQ(sim.out().find("action ExtensionStateList"), std::string::npos) << "no presence snapshot in development";

  // The recorded AMI lines are the PBX's events with receipt headers added,
  // and the lists the logins asked for.
  std::vector<StringMap> recorded;
  std::size_t listEnds = 0;
  for (const auto& line : readLines(recordFile)) {
    TestEvent event;
    if (!parseLine(line, event)) {
      EXPECT_EQ(line.rfind("# ", 0), 0u) << line;
      continue;
    }
    EXPECT_TRUE(event.Data.count("#") && event.Data.count("Time")) << line;
    if (isCatchUpList(line)) {
      listEnds += event.Event == "CoreShowChannelsComplete" || event.Event == "MeetmeListComplete";
      continue;
    }
    recorded.push_back(withoutReceiptHeaders(event.Data));
  }
  EXPECT_EQ(recorded, sampleEvents);
  EXPECT_GE(listEnds, 2u) << "a channel and a conference list per login";
}

}  // namespace
}  // namespace callvane
