// The console's stream without a browser: frames, the newest history page,
// the opening picture followed by routed events with nothing lost or
// reordered, a client that falls behind dropped while the others carry on,
// and the page served as it should be.
#include <gtest/gtest.h>

#include "../http/test_support.h"
#include "console/console.h"
#include "http/router.h"

namespace callvane::console {
namespace {

using http::testing::FakeDB;
using http::testing::historyRecord;

// Joins the pieces in order, so a test compares the text and not how it was cut up. Taking also
// empties the stream: a second call returns only what was queued in between.
std::string drain(http::Stream& stream) {
  std::string out;
  for (const auto& piece : stream.take().pieces) out += *piece;
  return out;
}

// The command API's two queries, each answering with pieces; `during` runs
// inside the presence query, while the picture is being taken.
class Queries final : public api::CommandInterface {
 public:
  std::function<void()> during;
  std::string Invoke(std::string_view command, std::string_view) override {
    if (command == "provider.v1.cmd.calls.active") {
      return R"({"result":"Success","no":1,"total":1,"data":{"call_id":"c1","state":"Connected"}})"
             "\n"
             R"({"result":"Success"})";
    }
    if (command == "provider.v1.cmd.extensions.presence") {
      // Tested first, because calling an empty std::function throws; most tests leave it unset.
      if (during) during();
      return R"({"result":"Success","no":1,"total":1,"data":{"extension":"PJSIP/201","online":true}})"
             "\n"
             R"({"result":"Success"})";
    }
    return R"({"result":"Error: command not found"})";
  }
};

// A blank line ends a frame in the event-stream format, so a line break in the data must open
// another data field instead. CR LF counts as one break, empty data still gives one field, and a
// final newline gives one more, empty field: "end\n" becomes "data: end" and "data: ".
TEST(ConsoleTest, FramesCarryEveryLineOfTheirData) {
  struct Case {
    std::string data;
    std::string frame;
  };
  const std::vector<Case> cases = {
      {R"({"a":1})", "event: calls\ndata: {\"a\":1}\n\n"},
      {"", "event: calls\ndata: \n\n"},
      {"one\ntwo", "event: calls\ndata: one\ndata: two\n\n"},
      // A carriage return ends a line for the browser too: it must not let
      // data start a field of its own.
      {"one\r\ntwo\rthree", "event: calls\ndata: one\ndata: two\ndata: three\n\n"},
      {"x\nevent: fake", "event: calls\ndata: x\ndata: event: fake\n\n"},
      {"end\n", "event: calls\ndata: end\ndata: \n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(sseFrame("calls", c.data), c.frame) << c.data;
}

// The page is a count of records, not a range of numbers. With 40 and 41 after a gap and n = 3,
// going back from 41 to 39 would find two records; the expected page reaches over the gap to 11.
// The order stays oldest first.
TEST(ConsoleTest, NewestRecordsAreTheLastNumbers) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> numbers;
    int n;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"empty history", {}, 3, {}},
      {"fewer than a page", {1, 2}, 3, {"1", "2"}},
      {"the last page", {1, 2, 3, 4, 5, 6, 7}, 3, {"5", "6", "7"}},
      {"numbers with gaps", {1, 2, 3, 10, 11, 40, 41}, 3, {"11", "40", "41"}},
      {"far from zero", {1000000007, 1000000008}, 5, {"1000000007", "1000000008"}},
      {"nothing asked", {1, 2}, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = std::make_unique<FakeDB>();
    // Filled before the move below, which hands the database to History.
    for (auto n : c.numbers) db->records.push_back(historyRecord(n));
    History history(std::move(db));
    auto records = newestRecords(history, c.n);
    ASSERT_TRUE(records) << records.error().text;
    std::vector<std::string> got;
    for (const auto& r : *records) got.push_back(r.No);
    EXPECT_EQ(got, c.expected);
  }
}

TEST(ConsoleTest, APictureOpensTheStreamAndEventsRoutedMeanwhileFollowIt) {
  auto db = std::make_unique<FakeDB>();
  // Thirty records against a page of 20: the picture must run from 30 - 20 + 1 = 11 to 30, so 10
  // is the newest number that must be absent.
  for (std::uint64_t n = 1; n <= 30; ++n) db->records.push_back(historyRecord(n));
  History history(std::move(db));
  Queries queries;
  Console console(&queries, &history);
  // An event routed while the picture is being taken must come after it,
  // not be lost and not jump ahead of it.
  queries.during = [&] { console.routed("presence", R"({"extension":"PJSIP/202","online":false})"); };
  auto stream = console.open();
  queries.during = nullptr;
  console.routed("calls", R"({"call_id":"c2","state":"Calling"})");

  const std::string text = drain(*stream);
  const std::vector<std::string> order = {
      "retry: 2000\n\n",
      "event: snapshot.calls\ndata: {\"result\":\"Success\",\"no\":1,\"total\":1,\"data\":{\"call_id\":\"c1\"",
      "event: snapshot.presence\ndata: {\"result\":\"Success\",\"no\":1,\"total\":1,\"data\":{\"extension\":\"PJSIP/201\"",
      "event: snapshot.history\ndata: {\"history\":[{\"no\":\"11\"",
      "\"no\":\"30\"",
      "event: snapshot.ready\n",
      "event: presence\ndata: {\"extension\":\"PJSIP/202\",\"online\":false}\n\n",
      "event: calls\ndata: {\"call_id\":\"c2\",\"state\":\"Calling\"}\n\n",
  };
  // Each search starts where the last match ended, so a part that occurs only earlier in the text
  // counts as missing.
  std::size_t at = 0;
  for (const auto& part : order) {
    const auto found = text.find(part, at);
    // Has to stop the test: npos plus the part's size would wrap round to a small position and
    // make the later searches meaningless.
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << part << "\nin:\n" << text;
    at = found + part.size();
  }
  EXPECT_EQ(text.find("\"no\":\"10\""), std::string::npos) << "only the newest 20 records";
  EXPECT_EQ(console.clients(), 1u);
}

TEST(ConsoleTest, AClientThatFallsBehindIsDroppedAndTheOthersCarryOn) {
  ConsoleOptions options;
  // An event's frame is 13 + 6 + 200 + 2 = 221 bytes, so by size alone 18 of them (3978 bytes) fit
  // and the 19th does not. The bound of 30 rounds below leaves room for other accounting.
  options.clientBuffer = 4096;
  Console console(nullptr, nullptr, options);
  auto slow = console.open();
  auto quick = console.open();
  const std::string event(200, 'e');
  int refusedAt = -1;
  for (int i = 0; i < 100; ++i) {
    console.routed("calls", event);
    drain(*quick);  // this one keeps up
    // Keeps the first round in which the stream was over. The slow stream is not read inside the
    // loop, so its buffer can only fill.
    if (refusedAt < 0 && slow->over()) refusedAt = i;
  }
  EXPECT_GE(refusedAt, 0) << "the slow client was never dropped";
  EXPECT_LT(refusedAt, 30);
  // A stream is over both when dropped and when closed; this flag tells the first case from the
  // second, where ended is set.
  EXPECT_TRUE(slow->take().overflowed);
  EXPECT_FALSE(quick->over());
  EXPECT_EQ(console.clients(), 1u);
  console.routed("calls", "{}");
  // The loop drained everything earlier, the opening text included, so exactly this one frame may
  // be left.
  EXPECT_EQ(drain(*quick), "event: calls\ndata: {}\n\n");
}

TEST(ConsoleTest, ClosingEndsEveryStreamAndGoneClientsAreForgotten) {
  Console console(nullptr, nullptr);
  auto kept = console.open();
  auto gone = console.open();
  gone->detach();  // its connection closed
  console.routed("calls", "{}");
  // Counted after an event has been routed to both; the test does not say what the count is
  // between the detach and that event.
  EXPECT_EQ(console.clients(), 1u);
  console.close();
  EXPECT_TRUE(kept->over());
  EXPECT_TRUE(kept->take().ended);
  EXPECT_EQ(console.clients(), 0u);
  console.routed("calls", "{}");  // nobody left: nothing happens
}

TEST(ConsoleTest, ThePageLoadsNothingFromElsewhereAndShowsOnlyText) {
  http::Router router;
  Console console(nullptr, nullptr);
  console.install(router);
  std::vector<std::pair<std::string, std::string>> vars;
  const http::Route* route = router.find("/console", vars);
  ASSERT_NE(route, nullptr);
  http::Response response;
  http::Request request;
  // The response is read right after this call, so the handler has to reply before it returns. A
  // reply made later would find the locals gone.
  route->handler(request, http::callbackReply([&](http::Response r) { response = std::move(r); }));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(http::findHeader(response.headers, "Content-Type"), "text/html; charset=utf-8");
  const auto policy = std::string(http::findHeader(response.headers, "Content-Security-Policy"));
  EXPECT_NE(policy.find("default-src 'none'"), std::string::npos);
  EXPECT_NE(policy.find("connect-src 'self'"), std::string::npos);
  // A browser runs an inline script under such a policy only if its hash matches the script's
  // exact bytes. The test sees that a hash is there, not that it matches.
  EXPECT_NE(policy.find("script-src 'sha256-"), std::string::npos) << policy;
  EXPECT_EQ(policy.find("unsafe-inline"), std::string::npos) << policy;
  const std::string& page = response.body;
  EXPECT_EQ(page, std::string(console::page()));
  // These would turn text into markup or code, reach another host, or need inline styles. It is a
  // plain text search, so even a mention in a script comment fails.
  for (const char* banned : {"innerHTML", "outerHTML", "insertAdjacentHTML", "document.write", "eval(", "http://",
                             "https://", "new Function", " style=\""}) {
    EXPECT_EQ(page.find(banned), std::string::npos) << banned;
  }
  // The address is relative: from /console the browser resolves it to /console/events, the route
  // looked up next.
  EXPECT_NE(page.find("EventSource(\"console/events\")"), std::string::npos);
  ASSERT_NE(router.find("/console/events", vars), nullptr);
  EXPECT_EQ(router.find("/console/events", vars)->runs, http::Runs::Blocking) << "the picture reads the history";
}

}  // namespace
}  // namespace callvane::console
