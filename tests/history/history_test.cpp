// The history store: numbering, the recent cache, trimming of employee
// lists, range and reverse reads, the stored records' JSON and XML forms,
// and opening errors.
#include "history/history.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <random>
#include <thread>

#include "common/log.h"

namespace callvane {
namespace {

namespace fs = std::filesystem;

// One call leg whose three timestamps all equal `started`. PutDetail files the detail under
// Started (tests find it again with raw(section, started)), so the caller's argument decides the
// key and with it the order in the section.
UniversalCdrDetail detail(const std::string& callId, const std::string& started) {
  UniversalCdrDetail d;
  d.Event = std::string(uni::kCdrDetailEvent);
  d.CallId = callId;
  d.Status = "ANSWER";
  d.Started = started;
  d.Answered = started;
  d.Finished = started;
  d.From = UniversalCaller("PJSIP/201", "201");
  d.To = UniversalCaller("", "+74951234567");
  d.Duration = 12;
  d.Conversation = 10;
  d.Record = "rec.wav";
  d.FinishCause = "Normal Clearing";
  return d;
}

// A group with a single detail at a fixed start time. No stays empty because the store assigns it
// during Put; EntireID is what makes two records the same group.
Record record(const std::string& entireId) {
  Record r;
  r.Cdr.Event = std::string(uni::kCdrEvent);
  r.Cdr.EntireID = entireId;
  r.Cdr.Details.push_back(detail(entireId + "-1", "2021-05-04T10:15:30+03:00"));
  return r;
}

// Gives each test its own history file and a clock it can move by hand. The helpers raw() and
// keys() look below the store interface at the stored buckets, so they need store_ to be in place:
// a test that has moved it into a History must not call them.
class HistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run at the same time off one file; sharing it
    // would make the second open wait for the lock and fail.
    path_ = (fs::temp_directory_path() / ("callvane-history-" + std::to_string(getpid()) + "-" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name()))
                .string();
    fs::remove(path_);
    open();
  }
  void TearDown() override {
    // The store goes first, so that the file is closed before it is removed.
    store_.reset();
    fs::remove(path_);
  }
  void open() {
    // The old store has to be closed before the same path is opened again, because a second open
    // of a file in use fails with a timeout. Calling open() twice is therefore how a test
    // simulates a restart.
    store_.reset();
    HistoryOptions options;
    // The store asks this function for the time, so adding to now_ takes effect at its next look
    // without reopening. The lambda refers to the fixture, which outlives store_.
    options.now = [this] { return now_; };
    auto db = ConnectToDB(path_, options);
    ASSERT_TRUE(db) << db.error().text;
    store_ = std::move(*db);
  }
  // The raw value under `key` in `section`.
  std::optional<std::string> raw(const std::string& section, const std::string& key) {
    std::optional<std::string> out;
    // The cast is unchecked and relies on ConnectToDB handing out a KeyValueDBWrapper.
    auto* kv = static_cast<KeyValueDBWrapper*>(store_.get());
    EXPECT_FALSE(kv->database()->view([&](db::Tx& tx) -> Error {
      auto b = getBucket(tx, section);
      // A missing section is no error here: the result stays empty, exactly as for a missing key
      // in an existing section.
      if (!b) return {};
      auto v = (*b)->get(key);
      // The get has two layers, the call's success and whether the key exists. The value is copied
      // into `out` while the transaction is still open.
      if (v && *v) out = std::string(**v);
      return {};
    }));
    return out;
  }
  // Counts the keys of a section, with 0 for one that does not exist.
  std::uint64_t keys(const std::string& section) {
    std::uint64_t n = 0;
    auto* kv = static_cast<KeyValueDBWrapper*>(store_.get());
    EXPECT_FALSE(kv->database()->view([&](db::Tx& tx) -> Error {
      auto b = getBucket(tx, section);
      if (b) n = *(*b)->keyCount();
      return {};
    }));
    return n;
  }

  std::string path_;
  // Stands still until a test adds to it, so time limits such as the hour for a repeated group are
  // tested without waiting.
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
  std::unique_ptr<DBWrapper> store_;
};

TEST_F(HistoryTest, PutNumbersGroupsFromOne) {
  Record a = record("1620000000.1");
  // An Error converts to true when something failed, so ASSERT_FALSE means success here and in the
  // other tests. Put takes the record by reference and writes the assigned number into it.
  ASSERT_FALSE(store_->Put("history", a));
  EXPECT_EQ(a.No, "1");
  auto stored = raw("history", recordKey(1));
  ASSERT_TRUE(stored);
  // rfind with position 0 compares only at the start, which makes it a prefix test. The number is
  // expected ahead of the CDR's own fields.
  EXPECT_EQ(stored->rfind("{\"no\":\"1\",\"event\":\"provider.v1.cdr\",\"entire_id\":\"1620000000.1\"", 0), 0u)
      << *stored;
  Record b = record("1620000000.2");
  ASSERT_FALSE(store_->Put("history", b));
  EXPECT_EQ(b.No, "2");
  // Keys are eight bytes with the most significant first, so byte order in the bucket is number
  // order. The length 8 must be given, since the literal would otherwise end at its first zero
  // byte.
  EXPECT_EQ(recordKey(2), std::string("\0\0\0\0\0\0\0\2", 8));
}

TEST_F(HistoryTest, SameGroupWithinAnHourKeepsItsNumber) {
  Record first = record("group-a");
  ASSERT_FALSE(store_->Put("history", first));
  Record other = record("group-b");
  ASSERT_FALSE(store_->Put("history", other));
  Record again = record("group-a");
  again.Cdr.Line = "trunk-2";
  // Still inside the hour: the record is written over number 1 with its new line, and the section
  // keeps two keys.
  now_ += std::chrono::minutes(59);
  ASSERT_FALSE(store_->Put("history", again));
  EXPECT_EQ(again.No, "1");
  EXPECT_EQ(keys("history"), 2u);
  EXPECT_NE(raw("history", recordKey(1))->find("\"line\":\"trunk-2\""), std::string::npos);
  // After the hour the group counts as new.
  now_ += std::chrono::minutes(61);
  // The clock is now 120 minutes past the group's first write and 61 past its last, so the hour is
  // over counted from either. Numbers 1 and 2 are taken, which gives 3.
  Record late = record("group-a");
  ASSERT_FALSE(store_->Put("history", late));
  EXPECT_EQ(late.No, "3");
}

TEST_F(HistoryTest, PutDetailTrimsToTheLimitPlusOne) {
  auto started = [](int i) {
    char buf[40];
    // Zero padding makes text order equal time order, on which trimming the oldest and reading the
    // newest first depend. For example, 51 gives 10:00:51.
    std::snprintf(buf, sizeof buf, "2021-05-04T10:%02d:%02d+03:00", i / 60, i % 60);
    return std::string(buf);
  };
  // c0 to c50 are 51 details, one more than the limit of 50, and all of them stay.
  for (int i = 0; i < 51; ++i) {
    ASSERT_FALSE(store_->PutDetail("users/user_201", Detail{detail("c" + std::to_string(i), started(i))}, 50));
  }
  EXPECT_EQ(keys("users/user_201"), 51u);
  // The 52nd detail pushes the count past the limit plus one, so the smallest key, that of c0, is
  // removed in the same call.
  ASSERT_FALSE(store_->PutDetail("users/user_201", Detail{detail("c51", started(51))}, 50));
  EXPECT_EQ(keys("users/user_201"), 51u);
  EXPECT_FALSE(raw("users/user_201", started(0))) << "the oldest went";
  EXPECT_TRUE(raw("users/user_201", started(1)));

  // Reverse reading begins at the largest key: 20 details down from c51 end at c32.
  auto newest = store_->GetReverse("users/user_201", 20);
  ASSERT_TRUE(newest);
  ASSERT_EQ(newest->size(), 20u);
  EXPECT_EQ(newest->front().Cdr.CallId, "c51");
  EXPECT_EQ(newest->back().Cdr.CallId, "c32");
}

// Two calls of one employee that start in the same second are both kept, in
// the order they were stored, between the seconds around them; the same call
// stored again replaces itself.
TEST_F(HistoryTest, SameStartTimeKeepsEveryCallAndEmptyStartIsRefused) {
  const std::string second = "2021-05-04T10:15:30+03:00";
  // The neighbouring seconds are stored first, so the calls that share a second have to sort in
  // between keys that already exist.
  ASSERT_FALSE(store_->PutDetail("users/user_202", Detail{detail("before", "2021-05-04T10:15:29+03:00")}, 50));
  ASSERT_FALSE(store_->PutDetail("users/user_202", Detail{detail("after", "2021-05-04T10:15:31+03:00")}, 50));
  for (const char* id : {"first", "second", "third"}) {
    ASSERT_FALSE(store_->PutDetail("users/user_202", Detail{detail(id, second)}, 50));
  }
  // The same call id and start time with another status: it must be found under its suffixed key
  // and replaced there, not appended as a fourth entry.
  Detail again{detail("second", second)};
  again.Cdr.Status = "BUSY";
  ASSERT_FALSE(store_->PutDetail("users/user_202", again, 50));
  auto all = store_->GetReverse("users/user_202", 50);
  ASSERT_TRUE(all);
  std::vector<std::string> ids;
  for (const auto& d : *all) ids.push_back(d.Cdr.CallId + (d.Cdr.Status == "BUSY" ? "(again)" : ""));
  // Newest first. The suffix keeps the order, because "...30+03:00" sorts before
  // "...30+03:00#001", and both sort before "...31+03:00". The replaced call keeps its middle
  // place.
  EXPECT_EQ(ids, (std::vector<std::string>{"after", "third", "second(again)", "first", "before"}));
  EXPECT_TRUE(raw("users/user_202", second));
  EXPECT_TRUE(raw("users/user_202", second + "#001"));
  EXPECT_TRUE(raw("users/user_202", second + "#002"));
  EXPECT_EQ(keys("users/user_202"), 5u);

  // The start time is the key, so a detail without one cannot be filed and the whole call fails.
  Error err = store_->PutDetail("users/user_203", Detail{detail("x", "")}, 50);
  EXPECT_EQ(err.text, "key required");
  EXPECT_FALSE(raw("users", "user_203")) << "nothing of the write is stored";
  auto none = store_->GetReverse("users/user_203", 20);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(HistoryTest, GetRangeFromAnOffset) {
  for (int i = 1; i <= 5; ++i) {
    Record r = record("g" + std::to_string(i));
    ASSERT_FALSE(store_->Put("history", r));
  }
  // The offset is inclusive and need not exist: 3 gives 3, 4 and 5, while 0 begins at the first
  // key present, 1. An offset past the end and a count of zero or less give an empty list, not an
  // error.
  struct Case {
    std::uint64_t offset;
    int n;
    std::vector<std::string> numbers;
  } cases[] = {
      {3, 20, {"3", "4", "5"}}, {6, 20, {}}, {0, 2, {"1", "2"}}, {1, 0, {}}, {1, -1, {}},
  };
  for (const auto& c : cases) {
    auto got = store_->GetRange("history", recordKey(c.offset), c.n);
    ASSERT_TRUE(got);
    std::vector<std::string> numbers;
    for (const auto& r : *got) numbers.push_back(r.No);
    EXPECT_EQ(numbers, c.numbers) << "offset " << c.offset << " n " << c.n;
  }
}

TEST_F(HistoryTest, ReadsOfMissingSectionsAreEmpty) {
  // A section exists only once something was written to it, so a read before that has to succeed
  // with an empty list. Callers need no special case for a new file or an employee without calls.
  auto range = store_->GetRange("history", recordKey(1), 20);
  ASSERT_TRUE(range);
  EXPECT_TRUE(range->empty());
  auto reverse = store_->GetReverse("users/user_999", 20);
  ASSERT_TRUE(reverse);
  EXPECT_TRUE(reverse->empty());
}

TEST_F(HistoryTest, UndecodableValuesAreSkipped) {
  for (int i = 1; i <= 3; ++i) {
    Record r = record("g" + std::to_string(i));
    ASSERT_FALSE(store_->Put("history", r));
  }
  auto* kv = static_cast<KeyValueDBWrapper*>(store_.get());
  // Writes through the database underneath, since Put could not store a value that is no record.
  ASSERT_FALSE(kv->database()->update([](db::Tx& tx) -> Error {
    auto b = getBucket(tx, "history");
    return (*b)->put(recordKey(2), "not json");
  }));
  // The count applies to records returned, not to keys visited: with a limit of 2 the read passes
  // over key 2 and goes on to key 3.
  auto got = store_->GetRange("history", recordKey(1), 2);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].No, "1");
  EXPECT_EQ((*got)[1].No, "3");
}

// The history page's JSON is the stored texts where they are the writer's
// own form; it must stay byte for byte what decoding and encoding each
// record gives, for every kind of stored value, on first and later reads
// and after a value is replaced.
TEST_F(HistoryTest, RangeJsonIsWhatDecodingAndEncodingGives) {
  // The samples cover what an encoder may treat specially: quotes, backslashes, control
  // characters, markup, text beyond ASCII, U+2028, an empty details list and one with two entries.
  std::vector<Record> records = {record("plain"), record("esc\"ape\\\n\t<&>\x01"), record("юникод ☎ 😀"),
                                 record("g4"), record("g5")};
  records[1].Cdr.Details[0].From = UniversalCaller("PJSIP/201", "Ivan \"The\" </Phone>");
  records[2].Cdr.Details[0].To = UniversalCaller("", "Пётр\u2028");
  records[3].Cdr.Details.clear();
  records[4].Cdr.Details.push_back(detail("g4-2", "2021-05-04T10:16:00+03:00"));
  for (auto& r : records) ASSERT_FALSE(store_->Put("history", r));
  // Values the writer never writes: spaces, another key order, escapes
  // where plain text would do, and one that is no record at all.
  auto* kv = static_cast<KeyValueDBWrapper*>(store_.get());
  ASSERT_FALSE(kv->database()->update([](db::Tx& tx) -> Error {
    auto b = getBucket(tx, "history");
    // Keys 1 to 5 came from Put, so these three follow on. Keys 6 and 7 decode but are not in the
    // writer's form, so their stored bytes must not be passed through as they are.
    if (Error e = (*b)->put(recordKey(6), R"({ "entire_id" : "g6", "no": "6" })")) return e;
    if (Error e = (*b)->put(recordKey(7), R"({"no":"7","entire_id":"\u0067\u00e97"})")) return e;
    // Valid JSON but an array, so it is skipped: of the eight keys, seven count.
    return (*b)->put(recordKey(8), "[1,2]");
  }));
  // The reference result: GetRange decodes, json() encodes, and commas join the records without
  // brackets around them.
  auto expected = [&](std::string_view offset, int n) {
    auto list = store_->GetRange("history", offset, n);
    EXPECT_TRUE(list);
    std::string out;
    for (std::size_t i = 0; i < list->size(); ++i) out += (i ? "," : "") + (*list)[i].json();
    return std::make_pair(out, list->size());
  };
  auto check = [&](std::string_view offset, int n, std::size_t count) {
    const auto [want, size] = expected(offset, n);
    // Starting from a non-empty string shows that GetRangeJson appends to its output and leaves
    // what was there before.
    std::string got = "prefix:";
    auto appended = store_->GetRangeJson("history", offset, n, got);
    ASSERT_TRUE(appended) << appended.error().text;
    EXPECT_EQ(*appended, size);
    EXPECT_EQ(*appended, count);
    EXPECT_EQ(got, "prefix:" + want);
  };
  for (int round = 0; round < 2; ++round) {  // the second from what was checked
    check(recordKey(0), 20, 7);
    // From key 2 with a limit of 3 the range holds 2, 3 and 4, so a limit that ends before the
    // last record is covered too.
    check(recordKey(2), 3, 3);
    check(recordKey(9), 20, 0);
  }
  check(recordKey(0), 0, 0);
  // A record written again replaces its text; the new one is served.
  records[0].Cdr.Details[0].Status = "NOANSWER";
  // The record carries number 1 from its first Put and its group is still within the hour, so this
  // replaces key 1 and adds none.
  ASSERT_FALSE(store_->Put("history", records[0]));
  ASSERT_FALSE(kv->database()->update([](db::Tx& tx) -> Error {
    // This replacement bypasses Put. A text remembered under its key alone, without regard to the
    // value now stored, would show up here as the old "g6".
    return (*getBucket(tx, "history"))->put(recordKey(6), R"({"no":"6","entire_id":"g6b"})");
  }));
  check(recordKey(0), 20, 7);
  std::string none;
  // A missing section appends nothing and reports 0 records, again as a success.
  auto missing = store_->GetRangeJson("nothing/here", recordKey(0), 20, none);
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, 0u);
  EXPECT_EQ(none, "");
}

TEST_F(HistoryTest, BadSectionNamesAreRefused) {
  Record r = record("g");
  // The section is a path split at "/", and an empty part, in the middle or as the whole name,
  // cannot name a bucket.
  EXPECT_EQ(store_->Put("users//x", r).text, "failed to create bucket: bucket name required");
  EXPECT_EQ(store_->Put("", r).text, "failed to create bucket: bucket name required");
  EXPECT_FALSE(raw("users", "x"));
}

// What operators read of the history: the records numbered so far (a group
// stored again keeps its number, a failed write gives none), the writes
// and their failures counted, and the last failure's text.
TEST_F(HistoryTest, FacadeCountsWritesAndKeepsTheLastError) {
  // Declared before the history, so it is destroyed after it.
  metrics::Registry registry;
  // The history takes over the store, and store_ is empty from here on.
  History history(std::move(store_));
  ASSERT_FALSE(history.attachMetrics(registry));
  EXPECT_EQ(*history.LastNumber("history"), 0u);
  EXPECT_EQ(history.lastWriteError(), "");
  // g1 comes back within the hour, so three writes give only the numbers 1 and 2.
  for (const char* group : {"g1", "g2", "g1"}) {
    Record r = record(group);
    ASSERT_FALSE(history.Put("history", r));
  }
  ASSERT_FALSE(history.PutDetail("users/user_201", Detail{detail("g1-1", "2021-05-04T10:15:30+03:00")}, 50));
  Record bad = record("g3");
  EXPECT_TRUE(history.Put("users//x", bad));
  EXPECT_EQ(*history.LastNumber("history"), 2u);
  // This section has a detail, but under a start time and not a number, and LastNumber gives 0 for
  // it.
  EXPECT_EQ(*history.LastNumber("users/user_201"), 0u);
  EXPECT_EQ(history.lastWriteError(), "failed to create bucket: bucket name required");
  const std::string text = registry.render();
  // Four commits are the three Puts and the one PutDetail. The latency count is 5 because the
  // failed write is timed as well.
  EXPECT_NE(text.find("callvane_history_commits_total 4\n"), std::string::npos) << text;
  EXPECT_NE(text.find("callvane_history_commit_errors_total 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("callvane_history_commit_latency_seconds_count 5\n"), std::string::npos) << text;
  // A later success leaves the last failure readable.
  Record r = record("g4");
  ASSERT_FALSE(history.Put("history", r));
  EXPECT_EQ(history.lastWriteError(), "failed to create bucket: bucket name required");
  // The refused g3 used up no number: 2 was the last one, and g4 gets 3.
  EXPECT_EQ(*history.LastNumber("history"), 3u);
  EXPECT_FALSE(history.Close());
}

// Readers may keep what they read while the generation stays the same even
// number before and after their read: so every write must make it odd for
// its whole length. Two readings under one generation that differ show a
// write that was not marked.
TEST_F(HistoryTest, OneGenerationNeverShowsTwoStates) {
  const std::uint64_t start = store_->Generation();
  // At rest the value is even, and it is not zero even before the first write.
  EXPECT_NE(start, 0u);
  EXPECT_EQ(start % 2, 0u);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 150; ++i) {
      Record r = record("g" + std::to_string(i));
      // Every third write takes the batch path, so that both ways of writing have to mark the
      // generation.
      if (i % 3 == 0) {
        std::vector<RecordWrite> writes(1);
        writes[0].record = r;
        store_->PutBatch("history", writes, 50);
      } else {
        EXPECT_FALSE(store_->Put("history", r));
      }
    }
    done = true;
  });
  std::map<std::uint64_t, std::uint64_t> seen;  // generation -> records then
  while (!done) {
    // The generation is read before and after the count. An odd first value or a changed second
    // one means a write was under way, and the reading is thrown away.
    const std::uint64_t before = store_->Generation();
    auto count = store_->LastNumber("history");
    ASSERT_TRUE(count);
    if (before % 2 != 0 || store_->Generation() != before) continue;
    // emplace inserts only for a generation not met before; otherwise it returns the earlier
    // entry. The comparison therefore sets a later count against the first one seen under the same
    // generation.
    const auto at = seen.emplace(before, *count).first;
    EXPECT_EQ(at->second, *count) << "generation " << before;
  }
  writer.join();
  const std::uint64_t end = store_->Generation();
  EXPECT_EQ(end % 2, 0u);
  // Each write moves the value at least twice, to odd at its start and to even at its end, so 150
  // writes add 300 or more.
  EXPECT_GE(end, start + 2 * 150);
  // Reads leave it alone.
  ASSERT_TRUE(store_->GetRange("history", recordKey(0), 20));
  std::string page;
  ASSERT_TRUE(store_->GetRangeJson("history", recordKey(0), 20, page));
  EXPECT_EQ(store_->Generation(), end);
  EXPECT_FALSE(store_->Close());
  // Closing changes the value too, so a reader does not go on using what it kept from the open
  // store.
  EXPECT_GT(store_->Generation(), end);
}

// The history file deleted or replaced while the service writes to it: the
// loss is noticed at the next commit, reported once, and no record is lost.
class LostFileTest : public HistoryTest {
 protected:
  void SetUp() override {
    HistoryTest::SetUp();
    // Set before the history exists, so that whatever it logs lands in logged_, where logLines()
    // counts it.
    log::setConsoleStream(&logged_);
    history_ = std::make_unique<History>(std::move(store_));
  }
  void TearDown() override {
    // The history is closed first, since it may still log and still holds the file. The console
    // stream must be reset before logged_ is destroyed with the fixture.
    history_.reset();
    log::setConsoleStream(nullptr);
    std::error_code ec;
    // Removes the file and whatever lies beside it under a longer name, such as a saved copy. With
    // an error code instead of exceptions, a directory that a test has already deleted merely ends
    // the loop.
    for (fs::directory_iterator it(fs::path(path_).parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().string().rfind(path_, 0) == 0) fs::remove(it->path(), ec);
    }
    HistoryTest::TearDown();
  }
  // A failed ASSERT returns from this helper only; the test that called it goes on.
  void put(const std::string& group) {
    Record r = record(group);
    ASSERT_FALSE(history_->Put("history", r)) << group;
  }
  // The groups stored in the history file at `path`, opened afresh.
  static std::vector<std::string> groupsIn(const std::string& path) {
    // Opens the file a second time, so the history that uses it must be closed before. If the open
    // fails, its text becomes the only element, and the comparison in the test then prints the
    // reason.
    auto db = ConnectToDB(path);
    if (!db) return {"<" + db.error().text + ">"};
    auto records = (*db)->GetRange("history", recordKey(0), 100);
    std::vector<std::string> groups;
    for (const auto& r : *records) groups.push_back(r.Cdr.EntireID);
    return groups;
  }
  std::size_t logLines(const std::string& text) const {
    std::size_t n = 0;
    const std::string all = logged_.str();
    // Counts occurrences of the text rather than lines; a message that holds it twice would count
    // as 2.
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }

  std::ostringstream logged_;
  std::unique_ptr<History> history_;
};

TEST_F(LostFileTest, DeletedFileIsWrittenBackWithEveryRecord) {
  put("g1");
  put("g2");
  EXPECT_FALSE(history_->fileLost());
  // Only the name goes away: the store's open descriptor still reaches the old file, so the next
  // write succeeds and the loss shows only when the path is checked.
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  put("g3");  // into the deleted file; the check after it writes the file back
  ASSERT_TRUE(fs::exists(path_));
  // Stays true after the file has been written back; it tells that a loss happened, not that it
  // persists.
  EXPECT_TRUE(history_->fileLost());
  EXPECT_EQ(history_->lastWriteError(), "history file " + path_ +
                                            " was deleted while in use; written back with every record, and records "
                                            "go on into it");
  put("g4");
  put("g5");
  EXPECT_EQ(logLines("history file lost while in use"), 1u) << logged_.str();
  EXPECT_EQ(*history_->LastNumber("history"), 5u);
  // Closes the file so that groupsIn() can open it.
  ASSERT_FALSE(history_->Close());
  EXPECT_EQ(groupsIn(path_), (std::vector<std::string>{"g1", "g2", "g3", "g4", "g5"}));
  // The temporary name used for writing back must not be left behind.
  EXPECT_FALSE(fs::exists(path_ + ".restoring"));
}

TEST_F(LostFileTest, ReplacedFileIsUsedAndTheRecordsOfTheOldOneAreSavedBesideIt) {
  put("g1");
  // An operator moves another history file into place.
  const std::string other = path_ + ".other";
  {
    // The inner block closes this second store before its file is moved.
    auto db = ConnectToDB(other);
    ASSERT_TRUE(db);
    Record r = record("restored");
    ASSERT_FALSE((*db)->Put("history", r));
  }
  // The path now names the other file, while the history still has the old one open.
  ASSERT_EQ(::rename(other.c_str(), path_.c_str()), 0);
  // This write still goes into the old file, and the check after it finds the replacement. That is
  // why g2 turns up in the saved file and not in the new one.
  put("g2");
  EXPECT_TRUE(history_->fileLost());
  const std::string error = history_->lastWriteError();
  EXPECT_NE(error.find("was replaced while in use; records go on into the replacement; the records of the replaced "
                       "file are saved in " +
                       path_ + ".replaced-"),
            std::string::npos)
      << error;
  put("g3");
  put("g1");  // written again within the hour: its old number belongs to the replaced file
  ASSERT_FALSE(history_->Close());
  // In the replacement "restored" is number 1, g3 becomes 2 and g1 becomes 3. Had g1 kept its
  // number 1 from the old file, it would have overwritten "restored".
  EXPECT_EQ(groupsIn(path_), (std::vector<std::string>{"restored", "g3", "g1"}));
  // The message ends with the name of the saved file, so the text after the last space is its
  // path.
  const std::string saved = error.substr(error.rfind(' ') + 1);
  EXPECT_EQ(groupsIn(saved), (std::vector<std::string>{"g1", "g2"}));
  EXPECT_EQ(logLines("history file lost while in use"), 1u) << logged_.str();
}

TEST_F(LostFileTest, FileThatCannotBeWrittenBackYetIsTriedAgainAndLoggedOnce) {
  // The whole directory goes: nothing can be written back until it returns.
  history_.reset();
  const fs::path dir = fs::path(path_ + "-dir");
  fs::create_directories(dir);
  path_ = (dir / "history.db").string();
  // Opens a new store at the path inside the directory; the history is then built on it as in
  // SetUp.
  open();
  history_ = std::make_unique<History>(std::move(store_));
  put("g1");
  fs::remove_all(dir);
  // The write itself succeeds through the open descriptor; it is the writing back that fails,
  // because the directory is gone.
  put("g2");
  EXPECT_TRUE(history_->fileLost());
  EXPECT_NE(history_->lastWriteError().find("cannot write it back"), std::string::npos) << history_->lastWriteError();
  fs::create_directories(dir);
  put("g3");  // too soon: no new attempt
  EXPECT_FALSE(fs::exists(path_));
  // Attempts are spaced by the store's clock, which has not moved so far. After 11 seconds the
  // next write tries again and brings back g1 to g4.
  now_ += std::chrono::seconds(11);
  put("g4");
  ASSERT_TRUE(fs::exists(path_));
  // One line for the loss and one for the recovery, although several writes happened in between.
  EXPECT_EQ(logLines("history file lost while in use"), 1u) << logged_.str();
  EXPECT_EQ(logLines("history file back in use"), 1u) << logged_.str();
  put("g5");
  ASSERT_FALSE(history_->Close());
  EXPECT_EQ(groupsIn(path_), (std::vector<std::string>{"g1", "g2", "g3", "g4", "g5"}));
  fs::remove_all(dir);
}

TEST_F(HistoryTest, RecordsSurviveReopening) {
  Record r = record("g1");
  ASSERT_FALSE(store_->Put("history", r));
  ASSERT_FALSE(store_->PutDetail("users/user_201", Detail{detail("g1-1", "2021-05-04T10:15:30+03:00")}, 50));
  // Closes the store and opens the same file again, as a restart of the service would.
  open();
  Record next = record("g1");  // the cache is not persisted
  ASSERT_FALSE(store_->Put("history", next));
  // Without the remembered group, a record of g1 counts as new and gets the next free number.
  EXPECT_EQ(next.No, "2");
  auto details = store_->GetReverse("users/user_201", 20);
  ASSERT_TRUE(details);
  ASSERT_EQ(details->size(), 1u);
  EXPECT_EQ(details->front().Cdr.FinishCause, "Normal Clearing");
}

TEST_F(HistoryTest, SecondOpenFailsWithTimeoutAfterThreeSeconds) {
  const auto start = std::chrono::steady_clock::now();
  // The fixture's store has the file open, and its lock holds even against another open in the
  // same process.
  auto second = ConnectToDB(path_);
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text, "failed to open '" + path_ + "' with reason 'timeout'");
  // The lower bound leaves a little room for timer granularity, the upper one for a busy machine.
  EXPECT_GE(waited, std::chrono::milliseconds(2900));
  EXPECT_LT(waited, std::chrono::seconds(10));
}

// Readers beside the writer see whole commits: numbers 1..n without gaps,
// never fewer than before, while the file grows and is mapped anew.
TEST_F(HistoryTest, ReadersSeeConsistentSnapshotsWhileTheFileGrows) {
  std::atomic<bool> done{false};
  // The reader threads only count what went wrong, and the test judges the total after both have
  // been joined.
  std::atomic<int> faults{0};
  auto reader = [&] {
    std::size_t seen = 0;
    while (!done) {
      // The limit is far above the 150 records written, so each read returns the whole section.
      auto got = store_->GetRange("history", recordKey(1), 100000);
      if (!got) {
        ++faults;
        continue;
      }
      for (std::size_t i = 0; i < got->size(); ++i) {
        // Records come in number order from 1, so the one at index i must carry i + 1; a gap or a
        // half-visible commit breaks that.
        if ((*got)[i].No != std::to_string(i + 1)) ++faults;
      }
      // A shorter list than last time would mean that a reader went back to an older state.
      if (got->size() < seen) ++faults;
      seen = got->size();
    }
  };
  std::thread r1(reader), r2(reader);
  for (int i = 0; i < 150; ++i) {
    Record r = record("grow-" + std::to_string(i));
    // 150 records with 1500 characters each make 225,000 bytes before the other fields, which
    // together with them take the file past the 262,144 checked below.
    r.Cdr.Details[0].FinishCause = std::string(1500, 'x');  // about a page each
    ASSERT_FALSE(store_->Put("history", r));
  }
  done = true;
  r1.join();
  r2.join();
  EXPECT_EQ(faults, 0);
  EXPECT_GT(fs::file_size(path_), 256u * 1024) << "the file grew past several mapping sizes";
}

// A batch stores exactly what the same writes one by one store: the same
// numbers (a group met again, in the batch or within the hour, keeps its
// number), the same records and the same trimmed employee lists.
TEST_F(HistoryTest, BatchStoresWhatOneByOneStores) {
  // Builds the input afresh for each of the two runs, because storing fills in the numbers and the
  // results.
  auto writes = [] {
    std::vector<RecordWrite> out;
    int minute = 0;
    for (const char* group : {"g1", "g2", "g1", "g3", "g4", "g2"}) {
      RecordWrite w;
      w.record = record(group);
      w.record.Cdr.Line = "line-" + std::to_string(minute);
      for (const char* user : {"201", "202"}) {
        // Each write has its own minute, so the repeated groups g1 and g2 bring details with new
        // start times, which are stored as new entries.
        UniversalCdrDetail d = detail(std::string(group) + "-" + user, "2021-05-04T10:" +
                                                                           std::string(minute < 10 ? "0" : "") +
                                                                           std::to_string(minute) + ":00+03:00");
        w.details.push_back({std::string("users/user_") + user, Detail{d}});
      }
      ++minute;
      out.push_back(std::move(w));
    }
    return out;
  };
  Record earlier = record("g4");
  ASSERT_FALSE(store_->Put("history", earlier));  // within the hour: g4 keeps number 1
  auto batch = writes();
  store_->PutBatch("history", batch, 3);
  std::vector<std::string> numbers;
  for (const RecordWrite& w : batch) {
    EXPECT_FALSE(w.err) << w.err.text;
    EXPECT_TRUE(w.detailErrors.empty());
    numbers.push_back(w.record.No);
  }
  // g4 already has 1, so the batch starts at 2: g1 is 2, g2 is 3, g1 again 2, g3 is 4, g4 keeps 1
  // and g2 again 3.
  EXPECT_EQ(numbers, (std::vector<std::string>{"2", "3", "2", "4", "1", "3"}));
  // Both results are held in memory, as the file is about to be removed.
  const auto batchHistory = store_->GetRange("history", recordKey(1), 100);
  const auto batchUser = store_->GetReverse("users/user_201", 100);

  // The same writes one by one, in a fresh file.
  fs::remove(path_);
  open();
  // The reopened store remembers no groups, so g4 has to be stored first again to get number 1 as
  // before.
  ASSERT_FALSE(store_->Put("history", earlier));
  auto single = writes();
  for (RecordWrite& w : single) {
    ASSERT_FALSE(store_->Put("history", w.record));
    for (const auto& d : w.details) ASSERT_FALSE(store_->PutDetail(d.section, d.detail, 3));
  }
  const auto singleHistory = store_->GetRange("history", recordKey(1), 100);
  const auto singleUser = store_->GetReverse("users/user_201", 100);
  ASSERT_TRUE(batchHistory && singleHistory && batchUser && singleUser);
  ASSERT_EQ(batchHistory->size(), singleHistory->size());
  for (std::size_t i = 0; i < batchHistory->size(); ++i) EXPECT_EQ((*batchHistory)[i].json(), (*singleHistory)[i].json());
  // Six details per employee were written, at minutes 0 to 5; with a limit of 3 those of minutes 2
  // to 5 remain.
  ASSERT_EQ(batchUser->size(), 4u);  // the limit plus one
  ASSERT_EQ(batchUser->size(), singleUser->size());
  for (std::size_t i = 0; i < batchUser->size(); ++i) EXPECT_EQ((*batchUser)[i].json(), (*singleUser)[i].json());
}

// The writer hands over the texts it already has (the routed CDR, each
// detail encoded once): the stored bytes are those the store encodes itself.
TEST_F(HistoryTest, BatchWithTextsAlreadyEncodedStoresTheSameBytes) {
  auto cases = [] {
    std::vector<Record> out;
    out.push_back(record("plain"));
    Record full = record("full \"quoted\" \\ \u0436 \x01");
    full.Cdr.Line = "line \t 1";
    full.Cdr.LineNumber = "+7 495";
    full.Cdr.Details.push_back(detail("full-2 \"x\"", "2021-05-04T10:16:30+03:00"));
    out.push_back(full);
    Record bare;  // no event name, no details
    bare.Cdr.EntireID = "bare";
    out.push_back(bare);
    return out;
  };
  auto store = [&](bool encoded) {
    std::vector<RecordWrite> batch;
    for (Record& r : cases()) {
      RecordWrite w;
      // The CDR's text does not include the number, which belongs to the record, so the store
      // still has to join the two.
      if (encoded) w.cdrJson = r.Cdr.json();
      for (const auto& d : r.Cdr.Details) {
        w.details.push_back({"users/user_201", Detail{d}, encoded ? d.json() : std::string()});
      }
      // Moving the record has to wait until its details have been copied above.
      w.record = std::move(r);
      batch.push_back(std::move(w));
    }
    store_->PutBatch("history", batch, 50);
    std::vector<std::optional<std::string>> texts;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      EXPECT_FALSE(batch[i].err) << batch[i].err.text;
      // The file is new and the three groups differ, so they get the numbers 1 to 3 in batch
      // order.
      texts.push_back(raw("history", recordKey(i + 1)));
      for (const auto& d : batch[i].details) texts.push_back(raw("users/user_201", d.detail.Cdr.Started));
    }
    return texts;
  };
  const auto own = store(false);
  fs::remove(path_);
  open();
  const auto handed = store(true);
  // Three records and their three details (one, two and none). The list runs record by record, so
  // the last text, index 5, is the bare record.
  ASSERT_EQ(own.size(), 6u);
  ASSERT_EQ(handed.size(), own.size());
  for (std::size_t i = 0; i < own.size(); ++i) {
    ASSERT_TRUE(own[i]) << i;
    EXPECT_EQ(handed[i], own[i]) << i;
  }
  // An empty event name is left out, but an empty details list is still written.
  EXPECT_EQ(*own[5], R"({"no":"3","entire_id":"bare","details":[]})");
}

// One write that cannot be stored rolls the batch's transaction back; the
// records are then stored one by one and only that write fails.
TEST_F(HistoryTest, BatchWithOneBadWriteStoresTheRest) {
  std::vector<RecordWrite> batch(3);
  batch[0].record = record("a");
  batch[1].record = record("b");
  // The empty part makes this section name invalid, while the record itself and the next detail
  // can be stored.
  batch[1].details.push_back({"users//bad", Detail{detail("b-1", "2021-05-04T10:15:30+03:00")}});
  batch[1].details.push_back({"users/user_201", Detail{detail("b-2", "2021-05-04T10:15:31+03:00")}});
  batch[2].record = record("c");
  metrics::Registry registry;
  History history(std::move(store_));
  ASSERT_FALSE(history.attachMetrics(registry));
  history.PutBatch("history", batch, 50);
  // A detail that fails does not fail its record: it is reported in detailErrors by call id, and
  // err stays clear.
  for (const RecordWrite& w : batch) EXPECT_FALSE(w.err) << w.err.text;
  ASSERT_EQ(batch[1].detailErrors.size(), 1u);
  EXPECT_EQ(batch[1].detailErrors[0].first, "b-1");
  EXPECT_EQ(batch[1].detailErrors[0].second.text, "failed to create bucket: bucket name required");
  EXPECT_EQ(*history.LastNumber("history"), 3u);
  // Numbers handed out in the rolled-back transaction leave no gap; the three records end up as 1
  // to 3.
  EXPECT_EQ(batch[2].record.No, "3");
  auto user = history.GetReverse("users/user_201", 10);
  ASSERT_TRUE(user);
  // The valid detail b-2 is stored although b-1 before it failed.
  EXPECT_EQ(user->size(), 1u);
  EXPECT_EQ(history.lastWriteError(), "failed to create bucket: bucket name required");
  EXPECT_FALSE(history.Close());
}

// The writer child of the kill test: batches of records with one detail
// each, reporting the total stored after every batch.
[[noreturn]] void batchWriterChild(const std::string& path, int report, unsigned seed) {
  HistoryOptions options;
  options.lockTimeout = std::chrono::milliseconds(5000);
  auto db = ConnectToDB(path, options);
  if (!db) _exit(2);
  std::mt19937 random(seed);
  auto last = (*db)->LastNumber("history");
  if (!last) _exit(3);
  // Goes on from what earlier rounds left in the file, so ids stay unique and match the record
  // numbers.
  long total = static_cast<long>(*last);
  for (;;) {
    const int count = 1 + int(random() % 40);
    std::vector<RecordWrite> batch(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
      const std::string id = "kill-" + std::to_string(total + i + 1);
      batch[std::size_t(i)].record = record(id);
      // The id also serves as the start time, which gives each detail a key of its own. The
      // details are spread over seven sections, and the parent adds those up.
      batch[std::size_t(i)].details.push_back({"users/user_" + std::to_string((total + i) % 7), Detail{detail(id, id)}});
    }
    (*db)->PutBatch("history", batch, 0);
    for (const RecordWrite& w : batch) {
      if (w.err || !w.detailErrors.empty()) _exit(4);
    }
    total += count;
    // Reported only after the batch is stored, so a reported total is one that must survive. A
    // write this small goes into a pipe whole, so the parent does not see part of a value.
    if (write(report, &total, sizeof total) != sizeof total) _exit(5);
  }
}

// A batch is one commit: a writer killed at any point leaves whole batches,
// each record with its detail, and the file passes the check.
TEST(HistoryBatchCrashTest, WriterKilledAtRandomPointsLeavesWholeBatches) {
  const std::string path =
      (fs::temp_directory_path() / ("callvane-batch-kill-" + std::to_string(getpid()))).string();
  fs::remove(path);
  std::mt19937 random(20);
  // The number of rounds can be set from the environment for longer runs; the default is 40.
  const char* env = std::getenv("CALLVANE_KILL_ROUNDS");
  const int rounds = env ? std::atoi(env) : 40;
  long lastSeen = 0;
  for (int round = 0; round < rounds; ++round) {
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(pipeFds[0]);
      // Does not return. The seed is drawn from the child's copy of the generator, so the parent's
      // own sequence does not move.
      batchWriterChild(path, pipeFds[1], random());
    }
    // The parent must give up its write end, or the read loop below would wait forever instead of
    // seeing the end of the pipe.
    close(pipeFds[1]);
    // Waits between 2 and just under 62 milliseconds, so the kill can hit opening, writing or
    // committing.
    usleep(useconds_t(2000 + random() % 60000));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    // The child may die before its first report; then the total of the previous round is the least
    // that must be there.
    long reported = lastSeen;
    long value;
    while (read(pipeFds[0], &value, sizeof value) == sizeof value) reported = value;
    close(pipeFds[0]);
    // The child ends by itself only when a step failed, so anything but death by a signal is an
    // error, and the exit code tells which step.
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer exited early with " << WEXITSTATUS(status);

    auto opened = ConnectToDB(path);
    ASSERT_TRUE(opened) << opened.error().text;
    auto* kv = static_cast<KeyValueDBWrapper*>(opened->get());
    {
      // The inner block ends this read transaction before the store is used further.
      auto tx = std::move(*kv->database()->begin(false));
      auto faults = tx->check();
      ASSERT_TRUE(faults.empty()) << "round " << round << ": " << faults.front();
    }
    const long found = static_cast<long>(*(*opened)->LastNumber("history"));
    ASSERT_GE(found, reported) << "round " << round;
    // The child can be killed after a commit but before its report, so one batch of up to 40 may
    // be there unreported: after a report of 120, any total from 120 to 160 is right.
    ASSERT_LE(found, reported + 40) << "round " << round;
    auto records = (*opened)->GetRange("history", recordKey(1), 1 << 20);
    ASSERT_TRUE(records);
    ASSERT_EQ(static_cast<long>(records->size()), found);
    std::size_t details = 0;
    for (int u = 0; u < 7; ++u) details += (*opened)->GetReverse("users/user_" + std::to_string(u), 1 << 20)->size();
    // Record and detail belong to the same commit, so the totals must agree; a difference would
    // show a commit that was stored in part.
    ASSERT_EQ(static_cast<long>(details), found) << "round " << round << ": a record without its detail";
    for (long n = 0; n < found; ++n) ASSERT_EQ((*records)[std::size_t(n)].No, std::to_string(n + 1));
    lastSeen = found;
  }
  fs::remove(path);
}

TEST(HistoryRecordTest, JsonAndXmlForms) {
  Record r = record("1620000000.7");
  r.No = "7";
  r.Cdr.Line = "trunk";
  const std::string json = r.json();
  EXPECT_EQ(json.rfind("{\"no\":\"7\",\"event\":\"provider.v1.cdr\",\"entire_id\":\"1620000000.7\",\"details\":[{", 0),
            0u)
      << json;
  auto back = Record::decode(json);
  ASSERT_TRUE(back);
  // Decoding and encoding again gives the same bytes, so the round trip loses no field and keeps
  // the order.
  EXPECT_EQ(back->json(), json);

  const std::string xml = r.xml();
  EXPECT_EQ(xml.rfind("<history_record no=\"7\" entire_id=\"1620000000.7\" line=\"trunk\"><details call_id=", 0), 0u)
      << xml;
  EXPECT_EQ(xml.find("provider.v1.cdr"), std::string::npos) << "no event in XML";
  // 17 is the length of the closing tag.
  EXPECT_EQ(xml.substr(xml.size() - 17), "</history_record>");

  Detail d{detail("c1", "2021-05-04T10:15:30+03:00")};
  EXPECT_EQ(d.xml().rfind("<history_detail call_id=\"c1\" status=\"ANSWER\"", 0), 0u) << d.xml();
  EXPECT_EQ(d.json().rfind("{\"event\":\"provider.v1.cdr.detail\",\"call_id\":\"c1\"", 0), 0u) << d.json();
  // An array is no record, and a call id of the wrong type is refused rather than converted.
  EXPECT_FALSE(Record::decode("[1,2]"));
  EXPECT_FALSE(Detail::decode("{\"call_id\":5}"));
}

// A stored record is read in one pass when it is in the writer's form; the
// number key "no" belongs to the same object. Damaged copies read exactly
// as the general decoder (simdjson's document) reads them.
TEST(HistoryRecordTest, DecodeReadsDamagedCopiesAsTheGeneralDecoderDoes) {
  // The reference decoder: parse the whole document, require an object, then read "no" and the CDR
  // from it. The first step that fails ends the chain and gives nothing. The parser is a local
  // beside the element and object, which refer to its memory.
  auto general = [](const std::string& json) -> std::optional<std::string> {
    simdjson::dom::parser parser;
    simdjson::dom::element doc;
    simdjson::dom::object object;
    Record r;
    std::string error;
    if (parser.parse(json).get(doc) || doc.get(object) || !json::readString(object, "no", r.No, error) ||
        !r.Cdr.readJson(object, error)) {
      return std::nullopt;
    }
    return r.json();
  };
  Record r = record("1620000000.7");
  r.No = "7";
  const std::string json = r.json();
  {
    json::CompactReader in(json);
    Record fast;
    // Makes sure that the one-pass reader accepts the undamaged text to its end. If it gave up
    // early, the comparison below could pass without testing it.
    ASSERT_TRUE(fast.Cdr.readCompact(in, "no", &fast.No) && in.atEnd()) << "the writer's form reads in one pass";
    EXPECT_EQ(fast.json(), json);
  }
  // For each position, nine replacement characters that matter to JSON or to this record are
  // tried, and also the text without that character.
  for (std::size_t at = 0; at < json.size(); ++at) {
    for (char c : std::string("\"\\{},:n7\x01")) {
      std::string copy = json;
      copy[at] = c;
      for (const std::string& text : {copy, json.substr(0, at) + json.substr(at + 1)}) {
        auto want = general(text);
        auto got = Record::decode(text);
        // Some damage still leaves a readable record, such as a changed letter in a name, so the
        // two decoders must agree on refusing and, where they accept, on the content.
        ASSERT_EQ(got.has_value(), want.has_value()) << text;
        if (got) {
          EXPECT_EQ(got->json(), *want) << text;
        }
      }
    }
  }
}

TEST(HistoryOpenTest, UnusableFilesGiveTheOpenMessage) {
  const std::string path = (fs::temp_directory_path() / ("callvane-history-bad-" + std::to_string(getpid()))).string();
  {
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fputs("not a history file", f);
    // Closing writes out the buffered text, so the open below finds the file's 18 bytes.
    std::fclose(f);
  }
  auto db = ConnectToDB(path);
  ASSERT_FALSE(db);
  // The file is refused for its size, and the message carries both the path and the reason.
  EXPECT_EQ(db.error().text, "failed to open '" + path + "' with reason 'file size too small'");
  fs::remove(path);
}

}  // namespace
}  // namespace callvane
