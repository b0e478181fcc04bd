// callvane-history as an operator runs it: load, dump, stats, and check on a
// sound and on a damaged file.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "history/db/format.h"

namespace {

namespace fs = std::filesystem;

struct Run {
  int status;
  std::string out;
};

Run run(const std::string& args, const std::string& input = "") {
  const std::string tool = std::string(CALLVANE_BINARY_DIR) + "/callvane-history";
  std::string command = tool + " " + args + " 2>&1";
  std::string inputFile;
  if (!input.empty()) {
    inputFile = (fs::temp_directory_path() / ("callvane-tool-in-" + std::to_string(getpid()))).string();
    std::ofstream(inputFile) << input;
    command = tool + " " + args + " < " + inputFile + " 2>&1";
  }
  Run r{0, ""};
  FILE* p = popen(command.c_str(), "r");
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int status = pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (!inputFile.empty()) fs::remove(inputFile);
  return r;
}

std::string cdr(int i) {
  return "{\"event\":\"provider.v1.cdr\",\"entire_id\":\"g" + std::to_string(i) + "\",\"details\":[{\"call_id\":\"g" +
         std::to_string(i) + "-1\",\"status\":\"ANSWER\",\"call_flow\":\"\",\"started\":\"2021-05-04T10:15:3" +
         std::to_string(i) +
         "+03:00\",\"answered\":\"0001-01-01T00:00:00Z\",\"finished\":\"2021-05-04T10:16:00+03:00\","
         "\"from\":{\"extension\":\"PJSIP/201\",\"number\":\"201\"},\"to\":{\"extension\":\"\",\"number\":\"555\"},"
         "\"duration\":\"30\",\"conversation\":\"0\",\"record_file\":\"\",\"finish_cause\":\"x\"}]}\n";
}

TEST(HistoryToolTest, LoadDumpStatsAndCheck) {
  const std::string path = (fs::temp_directory_path() / ("callvane-tool-" + std::to_string(getpid()))).string();
  fs::remove(path);
  auto loaded = run("load " + path + " history", cdr(1) + cdr(2) + cdr(3));
  ASSERT_EQ(loaded.status, 0) << loaded.out;

  auto dumped = run("dump " + path + " history 2 --reverse");
  ASSERT_EQ(dumped.status, 0) << dumped.out;
  EXPECT_EQ(dumped.out.rfind("{\"no\":\"3\",\"event\":\"provider.v1.cdr\",\"entire_id\":\"g3\"", 0), 0u) << dumped.out;
  EXPECT_NE(dumped.out.find("\n{\"no\":\"2\""), std::string::npos);
  EXPECT_EQ(dumped.out.find("\"no\":\"1\""), std::string::npos);

  auto bad = run("load " + path + " history", "not json\n");
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.out.find("line 1:"), std::string::npos) << bad.out;

  auto stats = run("stats " + path);
  EXPECT_EQ(stats.status, 0);
  EXPECT_NE(stats.out.find("section history: 3 keys, sequence 3"), std::string::npos) << stats.out;

  auto sound = run("check " + path);
  EXPECT_EQ(sound.status, 0) << sound.out;
  EXPECT_NE(sound.out.find(": ok"), std::string::npos);

  // Garble the leaf holding the records: find it through the root bucket.
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  std::vector<std::uint8_t> meta(4096);
  std::uint64_t leaf = 0;
  for (std::uint64_t page = 4; page < fs::file_size(path) / 4096 && !leaf; ++page) {
    f.seekg(std::streamoff(page * 4096));
    f.read(reinterpret_cast<char*>(meta.data()), 4096);
    const std::string content(meta.begin(), meta.end());
    if (callvane::db::load16(meta.data() + 8) == callvane::db::kLeafPage &&
        content.find("\"entire_id\":\"g1\"") != std::string::npos && callvane::db::load64(meta.data()) == page) {
      leaf = page;
    }
  }
  ASSERT_NE(leaf, 0u);
  f.seekp(std::streamoff(leaf * 4096 + 20));
  const std::string junk(200, '\xff');
  f.write(junk.data(), std::streamsize(junk.size()));
  f.close();
  auto damaged = run("check " + path);
  EXPECT_EQ(damaged.status, 1) << damaged.out;
  EXPECT_NE(damaged.out.find("page " + std::to_string(leaf)), std::string::npos) << damaged.out;
  EXPECT_NE(damaged.out.find("fault(s) found"), std::string::npos);
  auto unreadable = run("dump " + path + " history");
  EXPECT_EQ(unreadable.status, 1) << unreadable.out;
  fs::remove(path);
}

}  // namespace
