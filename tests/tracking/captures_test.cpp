// Robustness replays of record files converted from raw AMI captures of real
// PBXes (chan_sip names, Local-channel optimisation, odd event orders,
// missing events). They carry no expected output; what must hold for any
// traffic is checked instead:
//  - the replay ends (and, in the sanitizer build, without a report);
//  - no call group is left in the model once the last channel hung up;
//  - every call that reported Calling later reports Finished;
//  - every call that reported Finished (and was timed, see below) is among
//    the details of a later "cdr" record, so every finished group with calls
//    yields its record.
#include <gtest/gtest.h>
#include <simdjson.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "replay_harness.h"

namespace callvane::tracking::testing {
namespace {

std::vector<std::string> captureFiles() {
  std::vector<std::string> files;
  for (const auto& entry :
       std::filesystem::directory_iterator(std::string(CALLVANE_SOURCE_DIR) + "/samples/captures")) {
    if (entry.path().extension() == ".log") files.push_back(entry.path().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

struct Check {
  std::set<std::string> ringing;     // reported Calling, not yet Finished
  std::set<std::string> unrecorded;  // reported Finished, not yet in a cdr record
  std::vector<std::string> problems;
};

void follow(const Emitted& event, Check& check) {
  simdjson::dom::parser parser;
  simdjson::dom::element e;
  ASSERT_FALSE(parser.parse(event.json).get(e)) << event.json;
  if (event.name == "calls") {
    std::string_view id, state, callerExtension;
    ASSERT_FALSE(e["call_id"].get(id));
    ASSERT_FALSE(e["state"].get(state));
    ASSERT_FALSE(e["from"]["extension"].get(callerExtension));
    const std::string key(id);
    if (state == "Calling") check.ringing.insert(key);
    if (state == "Finished") {
      check.ringing.erase(key);
      // A call still led by an originate's placeholder is never timed and
      // leaves no detail record by design.
      if (callerExtension != "@app") check.unrecorded.insert(key);
    }
  } else if (event.name == "cdr") {
    simdjson::dom::array details;
    ASSERT_FALSE(e["details"].get(details));
    for (simdjson::dom::element d : details) {
      std::string_view id;
      ASSERT_FALSE(d["call_id"].get(id));
      check.unrecorded.erase(std::string(id));
    }
  }
}

class Captures : public ::testing::TestWithParam<std::string> {};

TEST_P(Captures, LeaveNothingBehindAndEndEveryReportedCall) {
  const ReplayResult result = replayFile(GetParam());
  Check check;
  for (const Emitted& event : result.events) follow(event, check);
  std::string replayed;  // shown with any failure
  for (const auto& line : summaries(result.events)) replayed += "\n  " + line;
  SCOPED_TRACE("universal events:" + replayed);
  EXPECT_TRUE(check.ringing.empty()) << "reported Calling, never Finished: " << ::testing::PrintToString(check.ringing);
  EXPECT_TRUE(check.unrecorded.empty()) << "finished without a detail record: "
                                        << ::testing::PrintToString(check.unrecorded);
  EXPECT_EQ(result.left.groups, 0u) << "channels still up at the end: " << result.left.channels;
  EXPECT_EQ(result.left.channels, 0u);
  EXPECT_EQ(result.left.bridges, 0u);
  EXPECT_EQ(result.left.parking, 0u);
}

INSTANTIATE_TEST_SUITE_P(All, Captures, ::testing::ValuesIn(captureFiles()), [](const auto& info) {
  std::string name = std::filesystem::path(info.param).stem().string();
  std::replace_if(
      name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
  return name;
});

// The samples as a PBX link that reorders or loses events might deliver
// them. Reordered neighbours: the replay survives, and whenever every
// channel it saw has hung up, no group is left and every finished call is
// in a detail record. Lost events as well: a group may then wait for a
// hang-up that never comes, but the sweep drops it, with the record of the
// calls it finished, once events stamped more than four hours later arrive.
TEST(DisorderedSamples, SurviveAndLeaveNoGroupBehindForLong) {
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(std::string(CALLVANE_SOURCE_DIR) + "/samples")) {
    if (entry.path().extension() == ".log") files.push_back(entry.path().string());
  }
  std::sort(files.begin(), files.end());
  const auto scratch = std::filesystem::temp_directory_path() / ("callvane-disorder-" + std::to_string(::getpid()));
  std::uint64_t random = 0x2545f4914f6cdd1dull;
  auto next = [&random] {
    random ^= random << 13, random ^= random >> 7, random ^= random << 17;
    return random;
  };
  // Handled events for no known channel, five hours after every sample.
  std::string later;
  for (int i = 0; i < 4; ++i) {
    later +=
        "AMI[2021-05-04T23:00:00+03:00] Hold {\"Channel\":\"PJSIP/none-0\",\"Event\":\"Hold\",\"Time\":"
        "\"2021-05-04T23:00:0" +
        std::to_string(i) + "+03:00\"}\n";
  }
  int replays = 0;
  for (const auto& file : files) {
    std::vector<std::string> lines;
    {
      std::ifstream in(file);
      for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    for (int variant = 0; variant < 16; ++variant) {
      const bool lose = variant % 2 == 1;
      std::vector<std::string> mixed = lines;
      for (std::size_t i = 0; i + 1 < mixed.size(); ++i) {
        if (next() % 4 == 0) std::swap(mixed[i], mixed[i + 1]);  // neighbours out of order
      }
      {
        std::ofstream out(scratch);
        for (const auto& line : mixed) {
          if (!lose || next() % 20 != 0) out << line << "\n";  // one event in twenty lost
        }
        if (lose) out << later;
      }
      SCOPED_TRACE(file + (lose ? " reordered and lossy, variant " : " reordered, variant ") + std::to_string(variant));
      const ReplayResult result = replayFile(scratch.string());
      if (lose || result.left.channels == 0) {
        EXPECT_EQ(result.left.groups, 0u);
        Check check;
        for (const Emitted& event : result.events) follow(event, check);
        EXPECT_TRUE(check.unrecorded.empty()) << "finished without a detail record: "
                                              << ::testing::PrintToString(check.unrecorded);
      }
      ++replays;
    }
  }
  std::filesystem::remove(scratch);
  EXPECT_GT(replays, 0);
}

}  // namespace
}  // namespace callvane::tracking::testing
