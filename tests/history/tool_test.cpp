// callvane-history as an operator runs it: load, dump, stats, and check on a
// sound and on a damaged file.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "history/db/format.h"

namespace {

namespace fs = std::filesystem;

// Drives the built callvane-history binary as a child process and judges it by exit status and
// printed text. The tests load generated JSON lines into a store file in the temp directory, named
// after the process id, and later runs read that same file, so load has to come first. The last
// test also spawns dump itself instead of waiting for it to finish, because it has to cut the file
// while dump is still running.
struct Run {
  int status;
  std::string out;
};

// Runs the tool through the shell and returns its exit status with stdout and stderr merged, so
// error texts can be looked up in out. Non-empty input reaches the tool as stdin from a temp file
// that is deleted afterwards.
Run run(const std::string& args, const std::string& input = "") {
  const std::string tool = std::string(CALLVANE_BINARY_DIR) + "/callvane-history";
  std::string command = tool + " " + args + " 2>&1";
  std::string inputFile;
  if (!input.empty()) {
    inputFile = (fs::temp_directory_path() / ("callvane-tool-in-" + std::to_string(getpid()))).string();
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the shell opens it.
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

// One call record as a single JSON line, with i in both ids and as the last digit of the start
// second: cdr(3) is g3, started at 10:15:33.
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
  // rfind at position 0 matches only at the very start, so --reverse has to print record 3 first;
  // the limit of 2 then lets record 2 through and leaves 1 out.
  EXPECT_EQ(dumped.out.rfind("{\"no\":\"3\",\"event\":\"provider.v1.cdr\",\"entire_id\":\"g3\"", 0), 0u) << dumped.out;
  EXPECT_NE(dumped.out.find("\n{\"no\":\"2\""), std::string::npos);
  EXPECT_EQ(dumped.out.find("\"no\":\"1\""), std::string::npos);

  auto bad = run("load " + path + " history", "not json\n");
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.out.find("line 1:"), std::string::npos) << bad.out;

  // Still 3 keys and sequence 3: the refused load above must leave the section as it was.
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
    // A hit needs all three: the leaf type at byte 8, the text of record g1, and the page's own
    // number in its first 8 bytes. content is built from iterators, so zero bytes don't cut it
    // short.
    if (callvane::db::load16(meta.data() + 8) == callvane::db::kLeafPage &&
        content.find("\"entire_id\":\"g1\"") != std::string::npos && callvane::db::load64(meta.data()) == page) {
      leaf = page;
    }
  }
  ASSERT_NE(leaf, 0u);
  // Overwrites bytes 20 to 219 of the page. The page number and type at its start stay intact, so
  // check has to notice the damage further in. For page 5 the write begins at 5 * 4096 + 20 =
  // 20500.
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

// A bare detail without the event wrapper that cdr() puts around it. i is again the last digit of
// the start second, so 1 to 6 give 10:15:31 to 10:15:36.
std::string detail(int i) {
  return "{\"call_id\":\"d" + std::to_string(i) + "\",\"status\":\"ANSWER\",\"call_flow\":\"\",\"started\":\"2021-05-04T10:15:3" +
         std::to_string(i) + "+03:00\","
         "\"answered\":\"0001-01-01T00:00:00Z\",\"finished\":\"2021-05-04T10:16:00+03:00\","
         "\"from\":{\"extension\":\"PJSIP/201\",\"number\":\"201\"},\"to\":{\"extension\":\"\",\"number\":\"555\"},"
         "\"duration\":\"30\",\"conversation\":\"0\",\"record_file\":\"\",\"finish_cause\":\"x\"}\n";
}

// The store keeps one detail more than its limit; the help says so, and
// load does what the help says.
TEST(HistoryToolTest, LoadLimitKeepsNPlusOneAsTheHelpSays) {
  auto help = run("--help");
  EXPECT_EQ(help.status, 2);
  EXPECT_NE(help.out.find("keeps the newest N+1 details"), std::string::npos) << help.out;

  const std::string path = (fs::temp_directory_path() / ("callvane-tool-limit-" + std::to_string(getpid()))).string();
  fs::remove(path);
  std::string input;
  for (int i = 1; i <= 6; ++i) input += detail(i);
  auto loaded = run("load " + path + " users/user_201 --limit 2", input);
  ASSERT_EQ(loaded.status, 0) << loaded.out;
  auto dumped = run("dump " + path + " users/user_201");
  ASSERT_EQ(dumped.status, 0) << dumped.out;
  // Each detail prints as one line, so newlines count records: six loaded with limit 2 leave 2 + 1
  // = 3.
  EXPECT_EQ(std::count(dumped.out.begin(), dumped.out.end(), '\n'), 3) << dumped.out;
  fs::remove(path);
}

// Another process truncates the file while dump reads it through the map:
// reported as a damaged file with status 1, not a crash by SIGBUS.
TEST(HistoryToolTest, FileTruncatedWhileDumpReadsIsReportedAsDamaged) {
  const std::string path = (fs::temp_directory_path() / ("callvane-tool-cut-" + std::to_string(getpid()))).string();
  fs::remove(path);
  // Records of about 4 KB: each has a long call flow.
  std::string input;
  const std::string flow(4000, 'f');
  for (int i = 0; i < 400; ++i) {
    std::string record = cdr(i);
    // 14 is the length of the empty call_flow field with its quotes and colon, so exactly that
    // field is replaced.
    record.replace(record.find("\"call_flow\":\"\""), 14, "\"call_flow\":\"" + flow + "\"");
    input += record;
  }
  ASSERT_EQ(run("load " + path + " history", input).status, 0);
  const auto size = fs::file_size(path);
  ASSERT_GT(size, 200u * 4096);

  // dump writes into a pipe nobody reads yet, so it stops early in the file;
  // the file is cut meanwhile, then the pipe is drained.
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string tool = std::string(CALLVANE_BINARY_DIR) + "/callvane-history";
  std::string command = "dump", section = "history";
  std::string file = path;
  char* argv[] = {tool.data(), command.data(), file.data(), section.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // Time for dump to fill the pipe and block in write: its output is over 1.6 MB, far more than a
  // pipe holds by default.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Only pages 0 to 3 remain; touching a mapped page past the new end raises SIGBUS in dump.
  fs::resize_file(path, 4 * 4096);
  std::string text;
  char buffer[65536];
  // read returns 0 only after every write end is closed, which is why the parent closes its own
  // copy right after the spawn.
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(text.find(path + ": damaged file"), std::string::npos) << text.substr(text.size() > 300 ? text.size() - 300 : 0);
  fs::remove(path);
}

}  // namespace
