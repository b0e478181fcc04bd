// The JSON history page kept between requests: it must be exactly what
// reading the store gives, after every kind of write, and never a page a
// write may have changed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "http/routes.h"
#include "test_support.h"

namespace callvane::http {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// Sets vars by hand because the request goes straight to handleMainRequest, with no server or
// router in between to take the offset out of the path.
Request pageRequest(const std::string& offset) {
  Request request;
  request.method = "GET";
  request.path = "/history/" + offset;
  request.vars = {{"offset", offset}};
  return request;
}

// What the page must be: the records as read and encoded one by one.
std::string expectedPage(History& history, std::uint64_t offset) {
  // The limit of 20 has to match the page size of the route, or offsets with more records behind
  // them would differ. A store error becomes its text plus a newline, which does not begin with
  // '{'; expectPage relies on that to tell the two apart.
  auto records = history.GetRange("history", recordKey(offset), 20);
  if (!records) return records.error().text + "\n";
  std::string body = R"({"history":[)";
  for (std::size_t i = 0; i < records->size(); ++i) body += (i ? "," : "") + (*records)[i].json();
  return body + "]}\n";
}

// The details depend only on the group, so writing the same group again differs from the stored
// record only in what the test then changes, such as Status.
Record newRecord(const std::string& group) {
  Record r;
  r.Cdr.Event = std::string(uni::kCdrEvent);
  r.Cdr.EntireID = group;
  r.Cdr.Details.push_back(cdrDetail(group + "-1", "2021-05-04T10:15:30+03:00"));
  return r;
}

// Runs the routes over a real store in a temporary file, so that pages are checked against what
// that store reads back.
class HistoryPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep parallel runs from sharing a file.
    path_ = fs::temp_directory_path() / ("callvane-page-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove(path_);
    auto db = ConnectToDB(path_.string());
    ASSERT_TRUE(db) << db.error().text;
    history_ = std::make_unique<History>(std::move(*db));
    routes_ = std::make_unique<HttpRoutes>(history_.get(), nullptr, nullptr, nullptr);
  }
  void TearDown() override {
    // The routes hold a plain pointer to the history, so they go first; the file is removed once
    // its store has been destroyed.
    routes_.reset();
    history_.reset();
    fs::remove(path_);
  }
  // Asks for the page twice: both times what the store holds, the second
  // time the very body of the first (kept, not read again).
  void expectPage(const std::string& offset) {
    SCOPED_TRACE("offset " + offset);
    const Response first = routes_->handleMainRequest(pageRequest(offset));
    const Response second = routes_->handleMainRequest(pageRequest(offset));
    // Read after both requests, with no write in between, so the reference cannot prepare anything
    // for them.
    const std::string want = expectedPage(*history_, parseOffset(offset));
    EXPECT_EQ(first.text(), want);
    EXPECT_EQ(second.text(), want);
    if (want.front() == '{') {  // a page, not a store error
      ASSERT_TRUE(first.sharedHeaders);
      EXPECT_EQ(findHeader(*first.sharedHeaders, "Content-Type"), "application/json");
      // Compares the shared pointers, not the text: a page built again would have equal bytes but
      // another body.
      EXPECT_EQ(first.sharedBody, second.sharedBody);
    }
  }

  fs::path path_;
  std::unique_ptr<History> history_;
  std::unique_ptr<HttpRoutes> routes_;
};

TEST_F(HistoryPageTest, KeptPageFollowsEveryWrite) {
  // 25 records are more than one page of 20, so offset 0 gives a full page and higher offsets
  // reach the rest.
  for (int n = 1; n <= 25; ++n) {
    Record r = newRecord("g" + std::to_string(n));
    ASSERT_FALSE(history_->Put("history", r));
  }
  struct Step {
    const char* what;
    std::function<void()> write;
  };
  // The steps build on each other in this order: each write meets pages kept since the step
  // before, and closing comes last because nothing can be read afterwards.
  const std::vector<Step> steps = {
      {"nothing written yet", [] {}},
      {"a new record", [&] {
         Record r = newRecord("g26");
         ASSERT_FALSE(history_->Put("history", r));
       }},
      {"a record of the first page written again", [&] {
         Record r = newRecord("g2");
         r.Cdr.Details[0].Status = "NOANSWER";
         ASSERT_FALSE(history_->Put("history", r));
       }},
      {"a batch, as the CDR writer stores", [&] {
         std::vector<RecordWrite> writes(2);
         writes[0].record = newRecord("g3");  // again: replaces record 3
         writes[0].record.Cdr.Details[0].Status = "BUSY";
         writes[1].record = newRecord("g27");
         writes[1].details.push_back({"users/user_201", Detail{cdrDetail("g27-1", "2021-05-04T11:00:00+03:00")}});
         history_->PutBatch("history", writes, 50);
         ASSERT_FALSE(writes[0].err);
         ASSERT_FALSE(writes[1].err);
       }},
      {"an employee's detail only", [&] {
         ASSERT_FALSE(history_->PutDetail("users/user_202", Detail{cdrDetail("x-1", "2021-05-04T12:00:00+03:00")}, 50));
       }},
      {"a write that fails", [&] {
         Record r = newRecord("bad");
         ASSERT_TRUE(history_->Put("users//x", r));
       }},
      {"the store closed", [&] { ASSERT_FALSE(history_->Close()); }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.write();
    // A new record 26 lies outside the full page at 0 but inside the one at 21; 99 is past every
    // record written, and "abc" is no number.
    for (const std::string offset : {"0", "2", "21", "abc", "99"}) expectPage(offset);
  }
  EXPECT_EQ(routes_->handleMainRequest(pageRequest("0")).text(), "database not open\n");
}

// A store whose generation the test sets, over fixed records it may change
// behind the generation's back.
class GenerationDB final : public DBWrapper {
 public:
  std::vector<Record> records;
  std::uint64_t generation = 0;
  // Each read moves generation to this value and then raises it: from 10, the first read leaves
  // generation at 10 and this at 11.
  std::uint64_t generationAfterRead = 0;  // when set, a write "ends" during each read
  int reads = 0;

  Error Close() override { return {}; }
  Expected<std::vector<Record>> GetRange(std::string_view, std::string_view offset, int n) override {
    ++reads;
    std::vector<Record> out;
    for (const auto& r : records) {
      if (static_cast<int>(out.size()) < n && recordKey(std::stoull(r.No)) >= std::string(offset)) out.push_back(r);
    }
    if (generationAfterRead != 0) generation = generationAfterRead++;
    return out;
  }
  Expected<std::vector<Detail>> GetReverse(std::string_view, int) override { return std::vector<Detail>{}; }
  Error Put(std::string_view, Record&) override { return {}; }
  Error PutDetail(std::string_view, const Detail&, int) override { return {}; }
  std::uint64_t Generation() const override { return generation; }
};

TEST(HistoryPageGenerationTest, PagesAreKeptOnlyWhileTheStoreVouchesForThem) {
  struct Case {
    const char* what;
    std::uint64_t generation;
    std::uint64_t generationAfterRead;
    bool kept;
  };
  // Zero means the store cannot tell, an odd number that a write is under way; only an even,
  // nonzero generation that is the same before and after the read lets a page be kept.
  const std::vector<Case> cases = {
      {"store that cannot tell", 0, 0, false},
      {"store in the middle of a write", 7, 0, false},
      {"write ending during the read", 8, 10, false},
      {"quiet store", 8, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto owned = std::make_unique<GenerationDB>();
    // History takes ownership, so this pointer is valid only while history lives.
    GenerationDB* db = owned.get();
    db->records = {historyRecord(1), historyRecord(2)};
    db->generation = c.generation;
    db->generationAfterRead = c.generationAfterRead;
    History history(std::move(owned));
    HttpRoutes routes(&history, nullptr, nullptr, nullptr);
    const std::string before = routes.handleMainRequest(pageRequest("0")).text();
    EXPECT_EQ(before, R"({"history":[)" + historyRecord(1).json() + "," + historyRecord(2).json() + "]}\n");
    // Changed behind the generation: only a kept page hides it.
    db->records.push_back(historyRecord(3));
    db->generationAfterRead = 0;
    // The first read already left generation at 10, so a page wrongly kept under 10 would be
    // served here and show as one read instead of two.
    if (c.generationAfterRead != 0) db->generation = c.generationAfterRead;  // the write's end, stable now
    const std::string after = routes.handleMainRequest(pageRequest("0")).text();
    EXPECT_EQ(db->reads, c.kept ? 1 : 2);
    // The third record makes a fresh page longer, so equal text means the kept page was served.
    EXPECT_EQ(after == before, c.kept);
  }
}

}  // namespace
}  // namespace callvane::http
