// A blind transfer is one conversation whichever order the PBX reports it
// in. Real PBXes (the hand-made sample and the capture from a real PBX) let
// the transferer hang up before the transferee is dialled on to the target,
// so for a moment the Linkedid has no call and no relation at all; others
// report the dial first. Both orders must give the same calls: "-1" to the
// transferer, "-2" to the target carrying the transfer flow, and one detail
// record holding both (a second record with the same entire id would
// replace the first in the history).
#include <gtest/gtest.h>
#include <simdjson.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "replay_harness.h"

namespace callvane::tracking::testing {
namespace {

std::string samplePath(const std::string& name) { return std::string(CALLVANE_SOURCE_DIR) + "/samples/" + name; }

std::string field(const std::string& line, const std::string& name) {
  std::smatch match;
  if (!std::regex_search(line, match, std::regex("\"" + name + "\":\"([^\"]*)\""))) return "";
  return match[1];
}

std::string eventName(const std::string& line) {
  const auto space = line.find("] ");
  if (space == std::string::npos) return "";
  return line.substr(space + 2, line.find(' ', space + 2) - space - 2);
}

// The same record file with the transferer's Hangup moved to just after the
// transferee's first dial following the BlindTransfer, stamped with that
// dial's time: the order in which the dial is reported first.
std::string withLateTransfererHangup(const std::string& path) {
  std::vector<std::string> lines;
  {
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  std::string transferer, transferee;
  std::size_t transfer = lines.size(), hangup = lines.size(), dial = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string name = eventName(lines[i]);
    if (name == "BlindTransfer" && transfer == lines.size()) {
      transfer = i;
      transferer = field(lines[i], "TransfererChannel");
      transferee = field(lines[i], "TransfereeChannel");
    } else if (transfer < i && name == "Hangup" && field(lines[i], "Channel") == transferer && hangup == lines.size()) {
      hangup = i;
    } else if (transfer < i && name == "DialBegin" && field(lines[i], "Channel") == transferee && dial == lines.size()) {
      dial = i;
    }
  }
  EXPECT_LT(hangup, dial) << path << ": the transferer does not hang up before the dial to the target";
  if (hangup >= dial || dial == lines.size()) return path;
  std::string moved = lines[hangup];
  moved = std::regex_replace(moved, std::regex("\"Time\":\"[^\"]*\""), "\"Time\":\"" + field(lines[dial], "Time") + "\"");
  lines.insert(lines.begin() + static_cast<long>(dial) + 1, moved);
  lines.erase(lines.begin() + static_cast<long>(hangup));
  const auto out = std::filesystem::temp_directory_path() /
                   ("callvane-late-hangup-" + std::to_string(::getpid()) + "-" +
                    std::filesystem::path(path).parent_path().filename().string() + ".log");
  std::ofstream file(out);
  for (const auto& line : lines) file << line << "\n";
  return out.string();
}

struct TransferCase {
  std::string name;
  std::string file;
  bool lateHangup;  // move the transferer's hang-up after the dial to the target
};

std::ostream& operator<<(std::ostream& out, const TransferCase& c) { return out << c.name; }

class BlindTransfer : public ::testing::TestWithParam<TransferCase> {};

TEST_P(BlindTransfer, BothOrdersGiveTwoCallsOfOneGroupAndOneRecord) {
  const TransferCase& c = GetParam();
  const std::string file = c.lateHangup ? withLateTransfererHangup(c.file) : c.file;
  const ReplayResult result = replayFile(file);
  if (file != c.file) std::filesystem::remove(file);
  std::string replayed;
  for (const auto& line : summaries(result.events)) replayed += "\n  " + line;
  SCOPED_TRACE("universal events:" + replayed);

  simdjson::dom::parser parser;
  std::set<std::string> callIds;
  std::vector<std::string> records;
  std::string group;
  for (const Emitted& e : result.events) {
    simdjson::dom::element json;
    ASSERT_FALSE(parser.parse(e.json).get(json));
    std::string_view entire;
    ASSERT_FALSE(json["entire_id"].get(entire));
    if (group.empty()) group = entire;
    EXPECT_EQ(entire, group);
    if (e.name == "calls") {
      std::string_view id;
      ASSERT_FALSE(json["call_id"].get(id));
      callIds.insert(std::string(id));
    } else if (e.name == "cdr") {
      simdjson::dom::array details;
      ASSERT_FALSE(json["details"].get(details));
      for (simdjson::dom::element d : details) {
        std::string_view id, flow;
        ASSERT_FALSE(d["call_id"].get(id));
        ASSERT_FALSE(d["call_flow"].get(flow));
        records.push_back(std::string(id) + " flow=" + std::string(flow));
      }
      records.push_back("--");  // end of one cdr event
    }
  }
  EXPECT_EQ(callIds, (std::set<std::string>{group + "-1", group + "-2"}));
  EXPECT_EQ(records, (std::vector<std::string>{group + "-1 flow=", group + "-2 flow=transfer;" + group + "-1", "--"}));
  EXPECT_EQ(result.left.groups, 0u);
  EXPECT_EQ(result.left.channels, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Samples, BlindTransfer,
    ::testing::Values(TransferCase{"sample_transferer_first", samplePath("blind_transfer.log"), false},
                      TransferCase{"sample_dial_first", samplePath("blind_transfer_late_hangup.log"), false},
                      TransferCase{"sample_moved_dial_first", samplePath("blind_transfer.log"), true},
                      TransferCase{"capture_transferer_first", samplePath("captures/blind_transfer.log"), false},
                      TransferCase{"capture_dial_first", samplePath("captures/blind_transfer.log"), true}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace callvane::tracking::testing
