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

#include <algorithm>
#include <cctype>
#include <filesystem>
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

}  // namespace
}  // namespace callvane::tracking::testing
