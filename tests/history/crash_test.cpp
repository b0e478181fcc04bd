// Crash safety. Two machines: a disk that loses or tears unflushed writes
// (MemFile's crash image), and a writer process killed with SIGKILL at random
// points. After either, the file must open, pass the check, and hold exactly
// the last completed commit (or the one in flight, if it completed).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>

#include "history/db/db.h"

namespace callvane::db {
namespace {

std::string numberKey(std::uint64_t n) {
  std::string k(8, '\0');
  for (int i = 7; i >= 0; --i, n >>= 8) k[std::size_t(i)] = char(n & 0xFF);
  return k;
}

std::string valueFor(std::uint64_t n) { return "record " + std::to_string(n) + std::string(n % 700, '.'); }

// Records 1..n in bucket "history", each in its place; -1 when the content
// is anything else.
long countRecords(DB& db) {
  long n = 0;
  Error err = db.view([&](Tx& tx) -> Error {
    auto b = tx.bucket("history");
    if (!b) return b.error();
    if (!*b) return {};
    auto c = (*b)->cursor();
    for (auto it = c.first(); it; it = c.next()) {
      ++n;
      if (it->key != numberKey(std::uint64_t(n)) || it->value != valueFor(std::uint64_t(n))) {
        n = -1;
        return {};
      }
    }
    if (c.error()) return c.error();
    if (std::uint64_t(n) != (*b)->sequence()) n = -1;
    return {};
  });
  return err ? -1 : n;
}

// Appends `count` records numbered by the bucket's sequence, in one commit.
Error appendRecords(DB& db, int count) {
  return db.update([&](Tx& tx) -> Error {
    auto b = tx.createBucketIfNotExists("history");
    if (!b) return b.error();
    for (int i = 0; i < count; ++i) {
      auto n = (*b)->nextSequence();
      if (!n) return n.error();
      if (auto err = (*b)->put(numberKey(*n), valueFor(*n))) return err;
    }
    // Churn a second bucket so commits also free and reuse pages.
    auto users = tx.createBucketIfNotExists("users");
    if (!users) return users.error();
    auto seq = (*users)->nextSequence();
    if (!seq) return seq.error();
    if (auto err = (*users)->put(numberKey(*seq % 40), std::string(*seq % 300, 'u'))) return err;
    return (*users)->remove(numberKey((*seq + 20) % 40));
  });
}

TEST(CrashTest, PowerCutDuringCommitKeepsOneCompleteState) {
  std::mt19937_64 random(42);
  int rounds = 0;
  for (int trial = 0; trial < 40; ++trial) {
    auto file = std::make_unique<MemFile>(32 << 20);
    MemFile* mem = file.get();
    Options options;
    options.pageSize = 1024;
    auto db = std::move(*DB::open(std::move(file), options));
    long committed = 0;
    for (int commit = 0; commit < 12; ++commit) {
      const int count = 1 + int(random() % 30);
      // Fail the commit at a random write, or let it through and cut the
      // power before its meta page reached the disk.
      const bool cutBeforeMeta = random() % 4 == 0;
      if (!cutBeforeMeta) mem->failWritesAfter(long(random() % 6));
      std::vector<std::uint8_t> image;
      Error err = appendRecords(*db, count);
      mem->failWritesAfter(-1);
      if (!err) committed += count;
      image = mem->crashImage(random);
      ++rounds;
      auto reopened = DB::open(std::make_unique<MemFile>(32 << 20, image), options);
      ASSERT_TRUE(reopened) << reopened.error().text;
      auto tx = std::move(*(*reopened)->begin(false));
      auto faults = tx->check();
      ASSERT_TRUE(faults.empty()) << faults.front();
      tx->rollback();
      const long found = countRecords(**reopened);
      if (err) {
        ASSERT_EQ(found, committed) << "trial " << trial << " commit " << commit;
      } else {
        // The meta write had not been flushed: either state may show.
        ASSERT_TRUE(found == committed || found == committed - count) << found << " vs " << committed;
      }
      // Go on from what the disk holds, as a restarted service would.
      auto fresh = std::make_unique<MemFile>(32 << 20, image);
      mem = fresh.get();
      db = std::move(*DB::open(std::move(fresh), options));
      committed = countRecords(*db);
      ASSERT_GE(committed, 0);
    }
  }
  EXPECT_GT(rounds, 400);
}

// The writer child: appends batches forever, reporting each completed commit
// (the total record count) on `report`.
[[noreturn]] void writerChild(const std::string& path, int report, unsigned seed) {
  Options options;
  options.timeoutMillis = 5000;
  auto db = DB::open(path, options);
  if (!db) _exit(2);
  std::mt19937 random(seed);
  long total = countRecords(**db);
  if (total < 0) _exit(3);
  for (;;) {
    const int count = 1 + int(random() % 20);
    if (appendRecords(**db, count)) _exit(4);
    total += count;
    if (write(report, &total, sizeof total) != sizeof total) _exit(5);
  }
}

int killRounds() {
  if (const char* env = std::getenv("CALLVANE_KILL_ROUNDS")) return std::atoi(env);
  return 50;
}

TEST(CrashTest, WriterKilledAtRandomPointsLeavesTheLastCommit) {
  const auto path = std::filesystem::temp_directory_path() / ("callvane-kill-" + std::to_string(getpid()));
  std::filesystem::remove(path);
  std::mt19937 random(1234);
  const int rounds = killRounds();
  long lastSeen = 0;
  for (int round = 0; round < rounds; ++round) {
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(pipeFds[0]);
      writerChild(path.string(), pipeFds[1], random());
    }
    close(pipeFds[1]);
    usleep(useconds_t(1000 + random() % 40000));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    long reported = lastSeen;
    long value;
    while (read(pipeFds[0], &value, sizeof value) == sizeof value) reported = value;
    close(pipeFds[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer exited early with " << WEXITSTATUS(status);

    auto db = DB::open(path.string(), Options{});
    ASSERT_TRUE(db) << db.error().text;
    {
      auto tx = std::move(*(*db)->begin(false));
      auto faults = tx->check();
      ASSERT_TRUE(faults.empty()) << "round " << round << ": " << faults.front();
    }
    const long found = countRecords(**db);
    // The commit in flight may have completed before the report was sent.
    ASSERT_GE(found, reported) << "round " << round;
    ASSERT_LE(found, reported + 20) << "round " << round;
    lastSeen = found;
  }
  std::filesystem::remove(path);
  RecordProperty("kills", rounds);
}

}  // namespace
}  // namespace callvane::db
