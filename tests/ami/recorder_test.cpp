/*
 * Drives the recorder against temporary directories and checks the files it leaves. Daily mode is
 * run on a hand-set clock to cross midnight and to fail a reopen; per-run mode is checked for its
 * file name, for appending, and for the numbered markers that go to both the file and the ready
 * stream after a quiet spell. The last test writes from several threads and parses the result back
 * to show that lines and batches stay whole. Write and WriteLines return a value that tests true
 * on failure, so ASSERT_FALSE means the line was written.
 */
#include "ami/recorder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ami/tester.h"
#include "test_support.h"

namespace callvane {
namespace {

using namespace callvane::testing;
using namespace std::chrono_literals;

TEST(Recorder, DailyFileFollowsTheDayFromTheFirstLineAfterMidnight) {
  TempDir dir;
  ManualClock clock("2021-05-04T23:59:59+03:00");
  auto recorder = Recorder::NewRecorder(dir / "logs", kDailyMode, {.clock = clock.fn()});
  ASSERT_TRUE(recorder) << recorder.error().text;
  Recorder& r = **recorder;
  EXPECT_EQ(r.FileName(), dir / "logs/2021-05-04.ami.log");
  ASSERT_FALSE(r.Write("Newchannel", R"({"Event":"Newchannel"})", "AMI"));

  clock.set("2021-05-05T00:00:00+03:00");
  // The first line of the new day is a UNI one, so the switch does not depend on the kind of
  // record. Each line carries the clock's time with its own offset.
  ASSERT_FALSE(r.Write("calls", R"({"id":"1"})", "UNI"));
  ASSERT_FALSE(r.Write("Hangup", R"({"Event":"Hangup"})", "AMI"));
  EXPECT_EQ(r.FileName(), dir / "logs/2021-05-05.ami.log");

  EXPECT_EQ(readLines(dir / "logs/2021-05-04.ami.log"),
            std::vector<std::string>{R"(AMI[2021-05-04T23:59:59+03:00] Newchannel {"Event":"Newchannel"})"});
  EXPECT_EQ(readLines(dir / "logs/2021-05-05.ami.log"),
            (std::vector<std::string>{R"(UNI[2021-05-05T00:00:00+03:00] calls {"id":"1"})",
                                      R"(AMI[2021-05-05T00:00:00+03:00] Hangup {"Event":"Hangup"})"}));
  // Owner read and write, nothing for group or others.
  EXPECT_EQ(fs::status(dir / "logs/2021-05-04.ami.log").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// The directory standing at the new day's path makes the open fail, so Write reports an error.
// Once it is removed, the next Write opens the file although the clock has not moved.
TEST(Recorder, DailyReopenFailureLosesTheLineAndIsRetried) {
  TempDir dir;
  ManualClock clock("2021-05-04T23:59:59Z");
  auto recorder = Recorder::NewRecorder(dir / "logs", kDailyMode, {.clock = clock.fn()});
  ASSERT_TRUE(recorder);
  fs::remove_all(dir / "logs");
  fs::create_directories(dir / "logs/2021-05-05.ami.log");  // a directory where the file should go
  clock.set("2021-05-05T00:00:01Z");
  EXPECT_TRUE((*recorder)->Write("Hangup", "{}", "AMI"));
  fs::remove(dir / "logs/2021-05-05.ami.log");
  EXPECT_FALSE((*recorder)->Write("Hangup", R"({"n":"2"})", "AMI"));
  // Just the second payload is there: the line that failed is not kept for later.
  EXPECT_EQ(readLines(dir / "logs/2021-05-05.ami.log"),
            std::vector<std::string>{R"(AMI[2021-05-05T00:00:01Z] Hangup {"n":"2"})"});
}

TEST(Recorder, PerRunFileIsNamedByTheStartTimeAndAppendedTo) {
  TempDir dir;
  ManualClock clock("2021-05-04T10:15:30+03:00");
  SharedStream ready;
  RecorderOptions options{.clock = clock.fn(), .quietInterval = 50ms, .readyStream = &ready};
  auto first = Recorder::NewRecorder(dir / "records", kPerRunMode, options);
  auto second = Recorder::NewRecorder(dir / "records", kPerRunMode, options);
  ASSERT_TRUE(first && second);
  // The name uses the clock's local time, 10:15:30 at +03:00, not the UTC 07:15:30. Two recorders
  // started in the same second therefore share a file, and the second must not truncate it.
  EXPECT_EQ((*first)->FileName(), dir / "records/20210504101530.log");
  EXPECT_EQ((*second)->FileName(), (*first)->FileName());
  ASSERT_FALSE((*first)->Write("A", "{}", "AMI"));
  ASSERT_FALSE((*second)->Write("B", "{}", "AMI"));
  (*first)->Terminate();
  (*second)->Terminate();
  std::vector<std::string> records;
  for (const auto& line : readLines((*first)->FileName())) {
    // With a 50ms quiet interval, markers may fall anywhere between the records, so they are left
    // out of the comparison.
    if (line[0] != '#') records.push_back(line);
  }
  EXPECT_EQ(records,
            (std::vector<std::string>{"AMI[2021-05-04T10:15:30+03:00] A {}", "AMI[2021-05-04T10:15:30+03:00] B {}"}));
}

// The recorder creates the last directory of its path, as the other tests rely on, but not missing
// parents. The error text has to name the path.
TEST(Recorder, MissingParentDirectoryFails) {
  TempDir dir;
  auto recorder = Recorder::NewRecorder(dir / "no/such/parent", kDailyMode);
  ASSERT_FALSE(recorder);
  EXPECT_NE(recorder.error().text.find("no/such/parent"), std::string::npos);
}

TEST(Recorder, PerRunMarkersFollowEachQuietSpell) {
  TempDir dir;
  SharedStream ready;
  auto recorder = Recorder::NewRecorder(dir / "records", kPerRunMode, {.quietInterval = 200ms, .readyStream = &ready});
  ASSERT_TRUE(recorder);
  Recorder& r = **recorder;
  const std::string file = r.FileName();

  // Nothing recorded: one marker after the first quiet spell, then none.
  ASSERT_TRUE(eventually([&] { return ready.count("READY\n") == 1; }));
  // Three quiet intervals long, enough for a repeated marker to show up if idling produced more
  // than one.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(ready.text(), "READY\n");
  EXPECT_EQ(readLines(file), std::vector<std::string>{"# 1"});

  // A burst, then quiet: exactly one marker after the burst.
  for (int i = 0; i < 20; ++i) ASSERT_FALSE(r.Write("Newchannel", "{}", "AMI"));
  ASSERT_TRUE(eventually([&] { return ready.count("READY\n") == 2; }));
  std::this_thread::sleep_for(600ms);
  r.Terminate();
  EXPECT_EQ(ready.count("READY\n"), 2u);
  const auto lines = readLines(file);
  // "# 1", the 20 records of the burst and "# 2" make 22 lines. A marker inside the burst would
  // raise the count.
  ASSERT_EQ(lines.size(), 22u);
  EXPECT_EQ(lines.front(), "# 1");
  EXPECT_EQ(lines.back(), "# 2");
}

TEST(Recorder, EveryRecordIsOneWholeLine) {
  TempDir dir;
  auto recorder = Recorder::NewRecorder(dir.path().string(), kDailyMode);
  ASSERT_TRUE(recorder);
  Recorder& r = **recorder;
  // Line breaks in the payload or name must not split (or forge) a record.
  ASSERT_FALSE(r.Write("Bad\nName", "{\"a\":\n\"b\"}\r\nAMI[2021-05-04T10:15:30Z] Forged {}", "AMI"));

  // Breaks at the end of a name or payload become spaces as well. The empty batch below succeeds
  // and adds no line, which the total further down relies on.
  ASSERT_FALSE(r.WriteLines({{"Batch\r", "{}\n"}, {"Two", "{\"x\":\"y\"}"}}, "AMI"));
  ASSERT_FALSE(r.WriteLines({}, "AMI"));

  // Single lines and batches (as the connector writes a socket read) from
  // several threads: whole lines, and a batch's lines stay together.
  constexpr int kThreads = 4;
  // Keep this a multiple of kBatch: batch threads make 500 / 20 = 25 calls, and a remainder would
  // leave them short of the 500 lines the total expects.
  constexpr int kLines = 500;
  constexpr int kBatch = 20;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&r, t] {
      const std::string payload = encodeStringMap({{"Thread", std::to_string(t)}, {"Pad", std::string(300, 'x')}});
      // Even threads write single lines and odd ones write batches, so the thread number in a
      // payload later tells which kind a line is.
      if (t % 2 == 0) {
        for (int i = 0; i < kLines; ++i) r.Write("Newchannel", payload, "AMI");
        return;
      }
      const std::vector<Recorder::Line> batch(kBatch, {"Newchannel", payload});
      for (int i = 0; i < kLines / kBatch; ++i) r.WriteLines(batch, "AMI");
    });
  }
  for (auto& w : writers) w.join();

  const auto lines = readLines(r.FileName());
  // Three lines from above plus 4 * 500 gives 2003.
  ASSERT_EQ(lines.size(), 3u + kThreads * kLines);
  // Each break character becomes one space, so "\r\n" leaves two and the forged "AMI[" stays
  // inside the first record.
  EXPECT_NE(lines[0].find("Bad Name {\"a\": \"b\"}  AMI["), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("] Batch  {} "), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("] Two {\"x\":\"y\"}"), std::string::npos) << lines[2];
  TestEvent event;
  std::string batchThread;
  int inBatch = 0;
  for (std::size_t i = 3; i < lines.size(); ++i) {
    ASSERT_TRUE(parseLine(lines[i], event)) << lines[i];
    EXPECT_EQ(event.Event, "Newchannel");
    const std::string thread = event.Data["Thread"];
    // inBatch counts the lines still owed to the current batch. The first line from an odd thread
    // sets it to 19, and the next 19 must come from that thread; at zero a new batch or a single
    // line may start.
    if (inBatch > 0) {
      EXPECT_EQ(thread, batchThread) << "line " << i << " splits a batch";
      --inBatch;
    } else if (std::stoi(thread) % 2 == 1) {
      batchThread = thread;
      inBatch = kBatch - 1;
    }
  }
}

}  // namespace
}  // namespace callvane
