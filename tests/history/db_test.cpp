// The file engine: layout of new files, meta fall-back, buckets (inline and
// paged), cursors against a reference map, limits, snapshots beside a
// writer, corrupt pages and file locking.
#include "history/db/db.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>

namespace callvane::db {
namespace {

// The database owns the MemFile. The raw pointer is a side door for reading the bytes and
// injecting write failures, and is valid only as long as db lives.
struct MemDB {
  MemFile* file = nullptr;
  std::unique_ptr<DB> db;
};

// With empty contents this creates a new database, otherwise it opens the given image. If the open
// fails, the test is marked failed and db stays null.
MemDB openMem(std::uint32_t pageSize = 4096, std::vector<std::uint8_t> contents = {},
              std::uint64_t capacity = 64 << 20) {
  auto file = std::make_unique<MemFile>(capacity, contents);
  MemDB m;
  // Taken before the move below, after which the unique_ptr no longer gives access to the file.
  m.file = file.get();
  Options options;
  options.pageSize = pageSize;
  auto db = DB::open(std::move(file), options);
  EXPECT_TRUE(db) << db.error().text;
  if (db) m.db = std::move(*db);
  return m;
}

// An open that succeeds returns a default Error, so a comparison with an expected message then
// fails.
Error openError(std::vector<std::uint8_t> contents) {
  auto db = DB::open(std::make_unique<MemFile>(contents.size() + 1, contents), Options{});
  return db ? Error() : db.error();
}

// The pointer given is the start of the page, header included, not the start of the record within
// it.
Meta metaOf(const std::vector<std::uint8_t>& image, std::size_t page, std::size_t pageSize) {
  return Meta::read(image.data() + page * pageSize);
}

// Runs in a read transaction and so judges the last commit. An empty list means that no faults
// were found.
std::vector<std::string> check(DB& db) {
  auto tx = db.begin(false);
  EXPECT_TRUE(tx);
  return (*tx)->check();
}

// Padding with zeros makes byte order agree with number order: key(9) is "k00000009" and sorts
// before key(10), "k00000010". The cursor and seek tests depend on this.
std::string key(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "k%08d", i);
  return buf;
}

// Everything in bucket `name` as a map, through a forward cursor.
std::map<std::string, std::string> readAll(DB& db, const std::string& name) {
  std::map<std::string, std::string> out;
  EXPECT_FALSE(db.view([&](Tx& tx) -> Error {
    auto b = tx.bucket(name);
    if (!b) return b.error();
    // A bucket that does not exist reads as an empty map, not as an error.
    if (!*b) return {};
    auto c = (*b)->cursor();
    for (auto it = c.first(); it; it = c.next()) out.emplace(it->key, it->value);
    // The loop ends in the same way at the last item and at a damaged page; only the cursor's
    // error tells the two apart.
    return c.error();
  }));
  return out;
}

// A new file holds two meta pages, an empty free list on page 2 and an empty root leaf on page 3.
// highWater is 4, the first page number not yet in use. The metas start with txids 0 and 1, so
// page 1 is the current one and the first commit goes to page 0.
TEST(DbFileTest, NewFileIsFourPagesAndFirstCommitWritesMetaPageZero) {
  auto m = openMem(4096);
  auto image = m.file->contents();
  ASSERT_EQ(image.size(), 4u * 4096);
  for (int page = 0; page < 2; ++page) {
    Meta meta = metaOf(image, page, 4096);
    EXPECT_EQ(Meta::validate(image.data() + page * 4096), "");
    // A page header starts with the page's own number in 8 bytes, followed by the flags at offset
    // 8 and the element count at offset 10.
    EXPECT_EQ(load64(image.data() + page * 4096), std::uint64_t(page));
    EXPECT_EQ(load16(image.data() + page * 4096 + 8), kMetaPage);
    EXPECT_EQ(meta.magic, kMagic);
    EXPECT_EQ(meta.version, 2u);
    EXPECT_EQ(meta.pageSize, 4096u);
    EXPECT_EQ(meta.root, 3u);
    EXPECT_EQ(meta.freelist, 2u);
    EXPECT_EQ(meta.highWater, 4u);
    EXPECT_EQ(meta.txid, std::uint64_t(page));
  }
  EXPECT_EQ(load16(image.data() + 2 * 4096 + 8), kFreelistPage);
  EXPECT_EQ(load16(image.data() + 2 * 4096 + 10), 0);
  EXPECT_EQ(load16(image.data() + 3 * 4096 + 8), kLeafPage);
  EXPECT_EQ(load16(image.data() + 3 * 4096 + 10), 0);
  EXPECT_EQ(m.file->syncs(), 1);

  const int syncsBefore = m.file->syncs();
  ASSERT_FALSE(m.db->update([](Tx& tx) -> Error {
    auto b = tx.createBucketIfNotExists("history");
    return b ? (*b)->put("a", "1") : b.error();
  }));
  // The first flush puts the data pages on disk before the meta record that names them is written.
  // With a single flush the record could arrive first and point at pages that were never stored.
  EXPECT_EQ(m.file->syncs() - syncsBefore, 2) << "a commit flushes twice";
  image = m.file->contents();
  // The txid modulo 2 picks the meta page, so commit 2 lands on page 0. Page 1 keeps txid 1 and
  // remains as the fall-back.
  EXPECT_EQ(metaOf(image, 0, 4096).txid, 2u);
  EXPECT_EQ(load64(image.data()), 0u);
  EXPECT_EQ(Meta::validate(image.data() + 4096), "");
  EXPECT_EQ(metaOf(image, 1, 4096).txid, 1u);
  EXPECT_TRUE(check(*m.db).empty());
}

TEST(DbFileTest, TornNewerMetaFallsBackToOlder) {
  auto m = openMem(4096);
  ASSERT_FALSE(m.db->update([](Tx& tx) -> Error { return (*tx.createBucketIfNotExists("b"))->put("k", "old"); }));
  // The first commit got txid 2 on page 0, this one gets txid 3 on page 1, which is the record
  // damaged below.
  ASSERT_FALSE(m.db->update([](Tx& tx) -> Error { return (*tx.createBucketIfNotExists("b"))->put("k", "new"); }));
  auto image = m.file->contents();
  ASSERT_EQ(metaOf(image, 1, 4096).txid, 3u);
  image[4096 + 50] ^= 0x01;  // a byte inside the newer record
  auto reopened = openMem(4096, image);
  // Finding "old" intact also shows that the second commit wrote to other pages and did not
  // overwrite those of the first.
  EXPECT_EQ(readAll(*reopened.db, "b")["k"], "old");
  EXPECT_TRUE(check(*reopened.db).empty());
}

TEST(DbFileTest, BothMetasBadIsRefusedAndNeverWritten) {
  auto m = openMem(4096);
  ASSERT_FALSE(m.db->update([](Tx& tx) -> Error {
    auto b = tx.createBucketIfNotExists("b");
    return b ? Error() : b.error();
  }));
  const auto good = m.file->contents();
  // Each case puts one byte into both metas. The third changes the root page number, which leaves
  // magic and version valid, so the checksum is what catches it.
  struct Case {
    const char* name;
    std::size_t offset;  // within each meta page
    std::uint8_t value;
    const char* error;
  } cases[] = {
      {"magic", kMetaMagicOffset, 0x00, "invalid database"},
      {"version", kMetaVersionOffset, 0x07, "version mismatch"},
      {"checksum", kMetaRootOffset, 0x55, "checksum error"},
  };
  for (const auto& c : cases) {
    auto image = good;
    // Both copies are damaged alike, because with one good copy the open would succeed by falling
    // back to it.
    image[c.offset] = c.value;
    image[4096 + c.offset] = c.value;
    // Opened through a real file so a write of any kind would show.
    auto path = std::filesystem::temp_directory_path() / ("callvane-bad-meta-" + std::to_string(getpid()));
    {
      // The inner scope closes the stream, so that the bytes are in the file before DB::open reads
      // it.
      std::ofstream out(path, std::ios::binary);
      out.write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
    }
    auto db = DB::open(path.string(), Options{});
    ASSERT_FALSE(db) << c.name;
    EXPECT_EQ(db.error().text, c.error) << c.name;
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> after((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(after, image) << c.name;
    std::filesystem::remove(path);
  }
}

TEST(DbFileTest, ShortOrForeignFilesAreRefused) {
  // Size is checked before content: 100 and 4096 zero bytes are too short, while 16384 bytes of
  // 0xAB are long enough to be rejected for their magic.
  EXPECT_EQ(openError(std::vector<std::uint8_t>(100, 0)).text, "file size too small");
  EXPECT_EQ(openError(std::vector<std::uint8_t>(4096, 0)).text, "file size too small");
  EXPECT_EQ(openError(std::vector<std::uint8_t>(16384, 0xAB)).text, "invalid database");
  // A valid meta record that names pages past the end of the file.
  auto m = openMem(4096);
  auto image = m.file->contents();
  // Cuts the file to 12288 bytes. Both metas still name page 3 as the root, and that page would
  // start exactly at the new end.
  image.resize(3 * 4096);
  EXPECT_EQ(openError(image).text, "invalid database");
}

TEST(DbFileTest, SecondOpenTimesOutOnTheLock) {
  // The process id keeps test runs going on at the same time from locking each other's file.
  auto path = std::filesystem::temp_directory_path() / ("callvane-lock-" + std::to_string(getpid()));
  std::filesystem::remove(path);
  auto first = DB::open(path.string(), Options{});
  ASSERT_TRUE(first) << first.error().text;
  // The new file is readable and writable by its owner and by nobody else.
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  Options options;
  options.timeoutMillis = 200;
  const auto start = std::chrono::steady_clock::now();
  auto second = DB::open(path.string(), options);
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text, "timeout");
  EXPECT_GE(waited, std::chrono::milliseconds(200));
  // Resets the unique_ptr inside the result. Destroying the database releases the lock, which lets
  // the third open through.
  first->reset();
  auto third = DB::open(path.string(), options);
  EXPECT_TRUE(third);
  std::filesystem::remove(path);
}

TEST(DbBucketTest, SmallBucketIsInlineUntilItPassesAQuarterPage) {
  auto m = openMem(4096);
  // Fetches the raw bytes stored under "users" in the root bucket, which show whether the bucket
  // is inline or has a page of its own.
  auto bucketValue = [&]() {
    std::string value;
    EXPECT_FALSE(m.db->view([&](Tx& tx) -> Error {
      auto c = tx.root().cursor();
      auto it = c.seek("users");
      // seek stops at the first key not below the one asked for, so the key has to be compared as
      // well. The value is copied out before the view ends.
      if (it && it->key == "users") value = std::string(it->value);
      return c.error();
    }));
    return value;
  };
  ASSERT_FALSE(m.db->update([](Tx& tx) -> Error {
    auto b = tx.createBucketIfNotExists("users");
    if (!b) return b.error();
    for (auto k : {"a", "b", "c"}) {
      if (auto err = (*b)->put(k, "short")) return err;
    }
    return {};
  }));
  std::string value = bucketValue();
  // That is 98 bytes: a 16-byte bucket header, a 16-byte page header, and three records of 22
  // bytes, each with a 16-byte element, a one-letter key and "short".
  ASSERT_EQ(value.size(), 16u + 16 + 3 * (16 + 1 + 5));
  const auto* p = reinterpret_cast<const std::uint8_t*>(value.data());
  EXPECT_EQ(load64(p), 0u) << "inline";
  EXPECT_EQ(load64(p + 16), 0u) << "inline page id";
  EXPECT_EQ(load16(p + 24), kLeafPage);
  EXPECT_EQ(load16(p + 26), 3);

  ASSERT_FALSE(m.db->update([](Tx& tx) -> Error {
    auto b = *tx.bucket("users");
    // The value alone is larger than a quarter page, 4096 / 4 = 1024 bytes, so the bucket has to
    // move to its own page.
    return b->put("d", std::string(1100, 'x'));
  }));
  value = bucketValue();
  // Just the bucket header is left, and its first 8 bytes now hold a real page number. Pages 0 and
  // 1 are the metas, so that number is at least 2.
  ASSERT_EQ(value.size(), 16u);
  EXPECT_GE(load64(reinterpret_cast<const std::uint8_t*>(value.data())), 2u);
  EXPECT_EQ(readAll(*m.db, "users").size(), 4u);

  // Shrinking it again brings it back inline and frees its page.
  ASSERT_FALSE(m.db->update([](Tx& tx) -> Error { return (*tx.bucket("users"))->remove("d"); }));
  // Back to the same 98 bytes as before "d" was added.
  EXPECT_EQ(bucketValue().size(), 16u + 16 + 3 * (16 + 1 + 5));
  EXPECT_TRUE(check(*m.db).empty());
}

TEST(DbBucketTest, WriteErrors) {
  auto m = openMem(4096);
  auto tx = std::move(*m.db->begin(true));
  Bucket& root = tx->root();
  auto b = root.createBucket("b");
  ASSERT_TRUE(b);
  // The initialisers run from top to bottom in one write transaction, and some build on others:
  // removing "nested" as a value works as a test only because the case before it created that
  // bucket. The order therefore matters.
  struct Case {
    const char* name;
    Error error;
    const char* text;
  } cases[] = {
      {"empty bucket name", root.createBucket("").error(), "bucket name required"},
      {"bucket exists", root.createBucket("b").error(), "bucket already exists"},
      {"empty key", (*b)->put("", "v"), "key required"},
      {"key too large", (*b)->put(std::string(32769, 'k'), "v"), "key too large"},
      {"bucket over value", ((*b)->put("plain", "v"), (*b)->createBucket("plain").error()), "incompatible value"},
      {"value over bucket", ((*b)->createBucket("nested"), (*b)->put("nested", "v")), "incompatible value"},
      {"delete bucket as value", (*b)->remove("nested"), "incompatible value"},
      {"missing bucket", root.deleteBucket("nope"), "bucket not found"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.text, c.text) << c.name;
  EXPECT_FALSE((*b)->put(std::string(32768, 'k'), "v")) << "the largest key is allowed";
  // The refused operations did not spoil the transaction; the valid changes can still be
  // committed.
  EXPECT_FALSE(tx->commit());
  auto ro = std::move(*m.db->begin(false));
  EXPECT_EQ(ro->root().put("x", "y").text, "tx not writable");
}

TEST(DbBucketTest, LargeValuesSpanOverflowPagesAndSurviveReopen) {
  auto m = openMem(4096);
  // 20603 bytes, which need six pages of 4096.
  std::string big(5 * 4096 + 123, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7);
  // The longest key allowed, eight pages' worth on its own.
  std::string key32k(32768, 'q');
  ASSERT_FALSE(m.db->update([&](Tx& tx) -> Error {
    auto b = *tx.createBucketIfNotExists("b");
    if (auto err = b->put("big", big)) return err;
    return b->put(key32k, "long key");
  }));
  auto image = m.file->contents();
  auto again = openMem(4096, image);
  auto all = readAll(*again.db, "b");
  EXPECT_EQ(all["big"], big);
  EXPECT_EQ(all[key32k], "long key");
  auto tx = std::move(*again.db->begin(false));
  EXPECT_TRUE(tx->check().empty());
  // The big value alone would account for five overflow pages, so more than five shows that the
  // long key spills over too.
  EXPECT_GT(tx->stats().overflowPages, 5u);
}

// Bucket "a", the bucket nested in it and the root each count from 1, unaffected by the others.
TEST(DbBucketTest, SequencesAreKeptPerBucket) {
  auto m = openMem(4096);
  ASSERT_FALSE(m.db->update([](Tx& tx) -> Error {
    auto a = *tx.createBucketIfNotExists("a");
    auto n = *a->createBucketIfNotExists("inner");
    EXPECT_EQ(*a->nextSequence(), 1u);
    EXPECT_EQ(*a->nextSequence(), 2u);
    EXPECT_EQ(*n->nextSequence(), 1u);
    EXPECT_EQ(*tx.root().nextSequence(), 1u);
    return {};
  }));
  // A rolled-back transaction leaves the counters alone.
  ASSERT_TRUE(m.db->update([](Tx& tx) -> Error {
    (void)(*tx.bucket("a"))->nextSequence();
    // Returning an error makes update() roll back, which undoes the step to 3. That is why the
    // reopened file hands out 3 again below.
    return Error("give up");
  }));
  auto again = openMem(4096, m.file->contents());
  ASSERT_FALSE(again.db->update([](Tx& tx) -> Error {
    auto a = *tx.bucket("a");
    EXPECT_EQ(*a->nextSequence(), 3u);
    EXPECT_EQ(*(*a->bucket("inner"))->nextSequence(), 2u);
    // sequence() reads the counter without advancing it, so the root still shows the single step
    // taken above.
    EXPECT_EQ(tx.root().sequence(), 1u);
    return {};
  }));
}

// Random puts and deletes against std::map, at page sizes that force deep
// trees, with commits, rollbacks and reopening; the tree must stay sound.
class DbModelTest : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(DbModelTest, MatchesAReferenceMap) {
  const std::uint32_t pageSize = GetParam();
  auto m = openMem(pageSize);
  std::map<std::string, std::string> model;
  // Seeded with the page size, so each size gets its own sequence of operations and repeats it on
  // every run.
  std::mt19937_64 random(pageSize);
  for (int round = 0; round < 60; ++round) {
    // Changes go to a copy, which becomes the model only if the round commits. A rolled-back round
    // is thus compared with the state before it.
    auto pending = model;
    const bool keep = random() % 5 != 0;
    const int ops = 1 + int(random() % 200);
    // An error is accepted only in a round meant to roll back. In a kept round it fails the test.
    ASSERT_FALSE(m.db->update([&](Tx& tx) -> Error {
      auto b = tx.createBucketIfNotExists("data");
      if (!b) return b.error();
      for (int i = 0; i < ops; ++i) {
        // With 3000 possible keys many removals hit a key that is absent; remove() must treat that
        // as success.
        std::string k = key(int(random() % 3000));
        if (random() % 3 == 0) {
          if (auto err = (*b)->remove(k)) return err;
          pending.erase(k);
        } else {
          // Lengths run from 0 to just under a third of a page: below 170 bytes for 512-byte pages
          // and below 1365 for 4096. Empty values are therefore included.
          std::string v(random() % (pageSize / 3), char('a' + random() % 26));
          if (auto err = (*b)->put(k, v)) return err;
          pending[k] = v;
        }
      }
      return keep ? Error() : Error("rolled back");
    }) && keep);
    if (keep) model = pending;
    if (round % 10 == 9) {
      auto image = m.file->contents();
      // Rounds 9, 19 and so on continue from a copy of the bytes, so later rounds rely on what was
      // stored and not on state kept in memory.
      m = openMem(pageSize, image);
    }
    {
      auto faults = check(*m.db);
      ASSERT_TRUE(faults.empty()) << "round " << round << ": " << faults.front();
    }
    auto got = readAll(*m.db, "data");
    for (const auto& [k, v] : got) {
      if (!model.count(k)) ADD_FAILURE() << "a removed key is back: " << k;
    }
    ASSERT_TRUE(got == model) << "round " << round << " keep " << keep;
  }
  // Backward and seek walks agree with the model too.
  ASSERT_FALSE(m.db->view([&](Tx& tx) -> Error {
    auto c = (*tx.bucket("data"))->cursor();
    auto it = model.rbegin();
    for (auto item = c.last(); item; item = c.prev(), ++it) {
      EXPECT_EQ(item->key, it->first);
    }
    // Reaching rend() together with the cursor's end shows that no item was left out of the
    // backward walk.
    EXPECT_EQ(it, model.rend());
    for (int probe = 0; probe < 200; ++probe) {
      // Keys are drawn up to 3099 while stored ones end at 2999, so some probes fall past the last
      // key, where seek must return nothing.
      std::string k = key(int(random() % 3100));
      // lower_bound follows the same rule as seek: the first key that is equal or greater.
      auto want = model.lower_bound(k);
      auto got = c.seek(k);
      if (want == model.end()) {
        EXPECT_FALSE(got);
      } else {
        EXPECT_TRUE(got && got->key == want->first);
      }
    }
    return {};
  }));
  // Deleting everything leaves an empty, sound tree.
  ASSERT_FALSE(m.db->update([&](Tx& tx) -> Error {
    auto b = *tx.bucket("data");
    for (const auto& [k, v] : model) {
      if (auto err = b->remove(k)) return err;
    }
    return {};
  }));
  EXPECT_TRUE(readAll(*m.db, "data").empty());
  EXPECT_TRUE(check(*m.db).empty());
  ASSERT_FALSE(m.db->update([&](Tx& tx) -> Error { return tx.root().deleteBucket("data"); }));
  auto faults = check(*m.db);
  EXPECT_TRUE(faults.empty()) << faults.front();
}

INSTANTIATE_TEST_SUITE_P(PageSizes, DbModelTest, ::testing::Values(512u, 1024u, 4096u));

TEST(DbTxTest, ReaderKeepsItsSnapshotWhileTheWriterReusesPages) {
  auto m = openMem(512);
  ASSERT_FALSE(m.db->update([](Tx& tx) -> Error {
    auto b = *tx.createBucketIfNotExists("b");
    for (int i = 0; i < 300; ++i) {
      if (auto err = b->put(key(i), "first")) return err;
    }
    return {};
  }));
  // Pins the state in which the values are "first"; the pages it needs must not be handed to the
  // writer while it is open.
  auto reader = std::move(*m.db->begin(false));
  for (int round = 0; round < 20; ++round) {
    ASSERT_FALSE(m.db->update([&](Tx& tx) -> Error {
      auto b = *tx.bucket("b");
      for (int i = 0; i < 300; ++i) {
        if (auto err = b->put(key(i), "round " + std::to_string(round))) return err;
      }
      return {};
    }));
  }
  // The bucket is looked up only now, after twenty commits that rewrote all 300 keys, so even the
  // path to its root has to have survived.
  auto c = (*reader->bucket("b"))->cursor();
  int n = 0;
  for (auto it = c.first(); it; it = c.next(), ++n) ASSERT_EQ(it->value, "first");
  EXPECT_EQ(n, 300);
  reader->rollback();
  // With the reader gone the released pages are used again: the file stops
  // growing.
  const auto size = m.file->contents().size();
  for (int round = 0; round < 20; ++round) {
    ASSERT_FALSE(m.db->update([&](Tx& tx) -> Error { return (*tx.bucket("b"))->put(key(round), "again"); }));
  }
  // The twenty small commits found the pages they needed among the released ones.
  EXPECT_EQ(m.file->contents().size(), size);
  EXPECT_TRUE(check(*m.db).empty());
}

// The current meta record and free-list page of a file, as bytes: two files
// that agree on them made the same allocation choices.
std::vector<std::uint8_t> stateBytes(MemDB& m, std::size_t pageSize) {
  const auto image = m.file->contents();
  Meta current = metaOf(image, 0, pageSize);
  // The record with the higher txid is the current one.
  if (Meta other = metaOf(image, 1, pageSize); other.txid > current.txid) current = other;
  const std::uint8_t* freelist = image.data() + current.freelist * pageSize;
  // Offset 12 of the header counts the overflow pages, so a free list with 2 there covers three
  // pages.
  const std::size_t pages = 1 + load32(freelist + 12);
  // Copies the whole meta page; the txid modulo 2 tells which of the two it is.
  std::vector<std::uint8_t> out(image.begin() + std::ptrdiff_t((current.txid % 2) * pageSize),
                                image.begin() + std::ptrdiff_t((current.txid % 2 + 1) * pageSize));
  out.insert(out.end(), freelist, freelist + pages * pageSize);
  return out;
}

// Rolled-back and failed transactions undo what they did to the free list:
// later commits choose the same pages and write the same free list as if
// they had never run, readers holding pages pending under several commits
// included.
TEST(DbTxTest, RollbacksLeaveTheFreeListAsTheyFoundIt) {
  // Builds a transaction body that depends only on the round and the text, so the same commit can
  // be run on both databases. The step varies with the round: in round 0 it puts every key, in
  // round 1 every second, in round 2 every third. Then it removes each seventh key, starting at
  // the round's number.
  auto fill = [](int round, const char* value) {
    return [round, value](Tx& tx) -> Error {
      auto b = *tx.createBucketIfNotExists("b");
      for (int i = 0; i < 300; i += 1 + round % 3) {
        if (auto err = b->put(key(i), std::string(value) + std::to_string(round))) return err;
      }
      for (int i = round; i < 300; i += 7) {
        if (auto err = b->remove(key(i))) return err;
      }
      return {};
    };
  };
  auto plain = openMem(512);
  auto undone = openMem(512);
  std::vector<std::unique_ptr<Tx>> readers;
  for (int round = 0; round < 30; ++round) {
    // Readers opened now and then keep pages pending under several commits.
    if (round % 4 == 1) readers.push_back(std::move(*undone.db->begin(false)));
    // The comparison file gets a reader at the same moment. Without it the two free lists would
    // hold back different pages and the bytes would differ.
    if (round % 4 == 1) readers.push_back(std::move(*plain.db->begin(false)));
    // Closes the readers in rounds 8, 17 and 26, which lets the pages held for them be released.
    if (round % 9 == 8) readers.clear();
    Error rolled = undone.db->update([&](Tx& tx) -> Error {
      if (auto err = fill(round + 100, "discarded ")(tx)) return err;
      // All the changes have been made by now, so the rollback has real allocations and releases
      // to undo.
      return Error("rolled back");
    });
    EXPECT_TRUE(rolled);
    // Even rounds fail the first write, odd rounds let one through and fail the second. The value
    // -1 below turns failures off again.
    undone.file->failWritesAfter(round % 2);  // the page write, the meta write
    EXPECT_TRUE(undone.db->update(fill(round + 200, "failed ")));
    undone.file->failWritesAfter(-1);
    ASSERT_FALSE(undone.db->update(fill(round, "kept ")));
    ASSERT_FALSE(plain.db->update(fill(round, "kept ")));
    // The meta page includes the txid, so equality also requires that the undone transactions did
    // not use up any transaction numbers.
    ASSERT_TRUE(stateBytes(undone, 512) == stateBytes(plain, 512)) << "round " << round;
    ASSERT_EQ(readAll(*undone.db, "b"), readAll(*plain.db, "b"));
  }
  readers.clear();
  EXPECT_TRUE(check(*undone.db).empty());
  EXPECT_TRUE(check(*plain.db).empty());
}

TEST(DbTxTest, FailedWriteLeavesTheLastCommit) {
  auto m = openMem(4096);
  ASSERT_FALSE(m.db->update([](Tx& tx) -> Error { return (*tx.createBucketIfNotExists("b"))->put("k", "v1"); }));
  for (long failAt : {0L, 1L}) {  // the page write, the meta write
    m.file->failWritesAfter(failAt);
    Error err = m.db->update([](Tx& tx) -> Error { return (*tx.bucket("b"))->put("k", "v2"); });
    m.file->failWritesAfter(-1);
    EXPECT_TRUE(err) << failAt;
    // Read through the same open database, so the failed commit must not have left its changes in
    // memory either.
    EXPECT_EQ(readAll(*m.db, "b")["k"], "v1");
  }
  // After two failed commits the database still accepts a new one, and reopening the bytes
  // confirms that it was stored.
  ASSERT_FALSE(m.db->update([](Tx& tx) -> Error { return (*tx.bucket("b"))->put("k", "v3"); }));
  auto again = openMem(4096, m.file->contents());
  EXPECT_EQ(readAll(*again.db, "b")["k"], "v3");
  EXPECT_TRUE(check(*again.db).empty());
}

// Random bytes over one tree page at a time: reads and the check report an
// error; nothing crashes, loops or reads outside the file (ASan watches the
// file buffer, sized exactly).
TEST(DbCorruptionTest, GarbledPagesAreReportedNotFatal) {
  auto m = openMem(512);
  ASSERT_FALSE(m.db->update([](Tx& tx) -> Error {
    auto b = *tx.createBucketIfNotExists("b");
    auto n = *b->createBucketIfNotExists("nested");
    for (int i = 0; i < 400; ++i) {
      if (auto err = b->put(key(i), std::string(std::size_t(i % 50), 'v'))) return err;
      if (i % 4 == 0 && n->put(key(i), "n")) return Error("nested put");
    }
    return {};
  }));
  const auto good = m.file->contents();
  const std::size_t pages = good.size() / 512;
  std::mt19937_64 random(7);
  int reported = 0;
  // Starts after the two metas, so that the open gets far enough to read the damaged page.
  for (std::size_t page = 2; page < pages; ++page) {
    for (int variant = 0; variant < 3; ++variant) {
      // The three variants reach different checks: noise over the whole page, noise behind an
      // intact header, and an element count of 65534, whose 16-byte elements would stretch about 1
      // MiB past a 512-byte page.
      auto image = good;
      std::uint8_t* p = image.data() + page * 512;
      if (variant == 0) {
        for (int i = 0; i < 512; ++i) p[i] = std::uint8_t(random());
      } else if (variant == 1) {
        for (int i = 16; i < 512; ++i) p[i] = std::uint8_t(random());  // header kept
      } else {
        store16(p + 10, 0xFFFE);  // count only
      }
      auto file = std::make_unique<MemFile>(image.size(), image);
      auto db = DB::open(std::move(file), Options{});
      if (!db) continue;  // the free list page: refused at open
      auto tx = std::move(*(*db)->begin(false));
      auto faults = tx->check();
      // A page that is free, or garbage that happens to stay consistent,
      // need not fault; anything read through must stay in bounds.
      auto b = tx->bucket("b");
      // The lookup can fail with an error or succeed with a null bucket, and damage can cause
      // both, so the two are tested before use.
      if (b && *b) {
        auto c = (*b)->cursor();
        // The bodies are empty on purpose: the walks just have to come to an end, with whatever
        // items the damage leaves.
        for (auto it = c.first(); it; it = c.next()) {
        }
        for (auto it = c.last(); it; it = c.prev()) {
        }
        c.seek(key(200));
      }
      if (!faults.empty()) ++reported;
      tx->rollback();
      // A write over a corrupt file fails or succeeds, never crashes.
      (void)(*db)->update([](Tx& wtx) -> Error {
        auto wb = wtx.createBucketIfNotExists("b");
        if (!wb) return wb.error();
        for (int i = 0; i < 50; ++i) {
          if (auto err = (*wb)->put(key(i * 7), "w")) return err;
          if (auto err = (*wb)->remove(key(i * 5))) return err;
        }
        return {};
      });
    }
  }
  // About three images are tried per page, so more than a third of them must be reported. This
  // guards against a check that lets everything pass.
  EXPECT_GT(reported, int(pages));
}

// A leaf emptied by damage keeps its place in its parent: the check names
// it, and merging a sibling into it must not leave the parent pointing at a
// released page (found by the fuzzer).
TEST(DbCorruptionTest, EmptiedLeafBelowABranch) {
  auto m = openMem(512);
  ASSERT_FALSE(m.db->update([](Tx& tx) -> Error {
    auto b = *tx.createBucketIfNotExists("b");
    for (int i = 0; i < 200; ++i) {
      // A record takes 16 + 9 + 30 = 55 bytes, so a 512-byte leaf holds at most nine. The 200 keys
      // therefore need at least 23 leaves with a branch above them.
      if (auto err = b->put(key(i), std::string(30, 'v'))) return err;
    }
    return {};
  }));
  auto image = m.file->contents();
  // The leaf holding key(100).
  PageId target = 0;
  for (PageId id = 4; id < image.size() / 512 && !target; ++id) {
    const std::uint8_t* p = image.data() + id * 512;
    // Skips pages that do not carry their own number or are not leaves. Page 0 is a meta page, so
    // a target of 0 can mean "not found".
    if (load64(p) != id || load16(p + 8) != kLeafPage) continue;
    const std::string content(p, p + 512);
    if (content.find(key(100)) != std::string::npos) target = id;
  }
  ASSERT_NE(target, 0u);
  // Sets only the element count to zero. The records' bytes stay on the page, but nothing leads to
  // them any more.
  store16(image.data() + target * 512 + 10, 0);
  auto damaged = openMem(512, image);
  auto faults = check(*damaged.db);
  ASSERT_FALSE(faults.empty());
  EXPECT_NE(faults.front().find("empty leaf below a branch"), std::string::npos) << faults.front();
  // Shrink the neighbours so they merge with the empty leaf.
  Error err = damaged.db->update([](Tx& tx) -> Error {
    auto b = *tx.bucket("b");
    for (int i = 60; i < 140; ++i) {
      // Keeps just the multiples of 7 from 63 to 133, so 69 of these 80 keys are asked to go and
      // the leaves around the empty one become small enough to merge. Errors are ignored because
      // the tree is already damaged.
      if (i % 7 != 0) (void)b->remove(key(i));
    }
    return {};
  });
  // The update may refuse the damaged tree. If it commits, old damage may remain, but no page may
  // be both used and free, or used twice.
  if (!err) {
    for (const auto& f : check(*damaged.db)) {
      EXPECT_EQ(f.find("both in use and free"), std::string::npos) << f;
      EXPECT_EQ(f.find("used twice"), std::string::npos) << f;
    }
  }
}

// Forty branch pages, each with both elements pointing at the next: a walk
// through it would take 2^40 steps. The cursor gives up with an error.
TEST(DbCorruptionTest, SharedSubtreesEndTheWalk) {
  constexpr std::uint32_t ps = 512;
  // The pages are two metas, the free list on 2, the root on 3, branches on 4 to 43 and one leaf
  // on 44, which makes 45.
  constexpr PageId levels = 40, firstBranch = 4, leafPage = firstBranch + levels, pages = leafPage + 1;
  std::vector<std::uint8_t> image(pages * ps, 0);
  // Fills in a page header and returns the page's start. The overflow count at offset 12 is left
  // alone, and is zero because the image starts out zeroed.
  auto pageAt = [&](PageId id, std::uint16_t flags, std::uint16_t count) {
    std::uint8_t* p = image.data() + id * ps;
    store64(p, id);
    store16(p + 8, flags);
    store16(p + 10, count);
    return p;
  };
  for (TxId txid = 0; txid < 2; ++txid) {
    Meta m;
    m.pageSize = ps;
    m.root = 3;
    m.freelist = 2;
    m.highWater = pages;
    m.txid = txid;
    m.write(image.data() + txid * ps);
  }
  pageAt(2, kFreelistPage, 0);
  // Root bucket: one bucket "b" whose root is the first branch.
  std::uint8_t* root = pageAt(3, kLeafPage, 1);
  // A leaf element consists of flags, the distance from the element to its key, the key size and
  // the value size. The element is at 16, so a distance of 16 puts the key at 32 and the 16-byte
  // bucket header right after it at 33.
  store32(root + 16, kBucketLeafFlag);
  store32(root + 20, 16);
  store32(root + 24, 1);
  store32(root + 28, 16);
  root[32] = 'b';
  store64(root + 33, firstBranch);
  for (PageId id = firstBranch; id < leafPage; ++id) {
    std::uint8_t* b = pageAt(id, kBranchPage, 2);
    for (int e = 0; e < 2; ++e) {
      std::uint8_t* el = b + 16 + e * 16;
      // The distance counts from the element itself. Element 0 at 16 has its key at 48, giving 32;
      // element 1 at 32 has its key at 49, giving 17.
      store32(el, std::uint32_t(48 + e - (16 + e * 16)));
      store32(el + 4, 1);
      // Both elements name the same child, so the number of paths doubles with each level.
      store64(el + 8, id + 1);
      b[48 + e] = std::uint8_t('a' + e);
    }
  }
  std::uint8_t* leaf = pageAt(leafPage, kLeafPage, 1);
  store32(leaf + 20, 16);
  store32(leaf + 24, 1);
  store32(leaf + 28, 1);
  leaf[32] = 'a';
  leaf[33] = 'v';

  auto db = DB::open(std::make_unique<MemFile>(image.size(), image), Options{});
  ASSERT_TRUE(db) << db.error().text;
  auto tx = std::move(*(*db)->begin(false));
  auto b = tx->bucket("b");
  ASSERT_TRUE(b && *b);
  auto c = (*b)->cursor();
  int steps = 0;
  // The limit keeps the test finite even if the cursor did not give up; the next check demands far
  // fewer steps than that.
  for (auto it = c.first(); it && steps < 100000; it = c.next()) ++steps;
  EXPECT_LT(steps, 1000);
  EXPECT_EQ(c.error().text, "pages shared between subtrees");
  EXPECT_FALSE(tx->check().empty());
}

}  // namespace
}  // namespace callvane::db
