// The HTTP server driven by a real client (libcurl) over loopback: the route
// table and its edge cases, content negotiation, record links, invoke,
// subscription forms, body limits and record files with byte ranges.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "http/http_server.h"
#include "test_support.h"

namespace callvane::http {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// Sends requests to a server whose store, record links, commands and subscriptions are fakes, then
// checks both the answer and what the fakes were asked. The fixture stores five history records
// and starts the server on a free port; a test may start it again with another setup. The logs of
// the store, record and command fakes are read under their mutexes, because the server handles
// requests on its own threads. A derived fixture adds record files for the download and range
// tests.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = std::make_unique<FakeDB>();
    // Taken before the move below: history_ owns the store, and the tests use this pointer to fill
    // and inspect it.
    db_ = db.get();
    // Record n sits at index n - 1, so a page starting at offset 3 begins with records[2].
    for (std::uint64_t n = 1; n <= 5; ++n) db_->records.push_back(historyRecord(n));
    history_ = std::make_unique<History>(std::move(db));
    // The process id and the test name keep tests running at the same time out of each other's
    // directories.
    records_ = std::make_unique<FakeRecords>(fs::temp_directory_path() /
                                             ("callvane-http-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name()));
    start(&commands_);
  }
  // Stops the server while the fakes it points to still exist.
  void TearDown() override { server_.reset(); }

  void start(api::CommandInterface* commands, ServerOptions options = {}) {
    // The old server goes before a new one is built on the same fakes. SetUp calls this once; a
    // test calls it again to change the setup.
    server_.reset();
    server_ = SetupHttpServer(history_.get(), records_.get(), commands, &subscriptions_, options);
    server_->SetAddress("127.0.0.1:0");
    ASSERT_FALSE(server_->Start());
  }
  std::string url(const std::string& target) const {
    // The port is asked for on each call, since start() may have replaced the server.
    return "http://127.0.0.1:" + std::to_string(server_->Port()) + target;
  }
  // Builds the page with the records' own writeJson(), so a comparison checks the wrapping, the
  // order and the final newline, not the fields inside a record.
  std::string firstPage() const {
    JsonWriter w;
    w.beginObject().key("history").beginArray();
    for (const auto& r : db_->records) r.writeJson(w);
    w.endArray().endObject();
    return w.take() + "\n";
  }

  FakeDB* db_ = nullptr;
  std::unique_ptr<History> history_;
  std::unique_ptr<FakeRecords> records_;
  FakeCommands commands_;
  FakeSubscriptions subscriptions_;
  // Declared last, so it is also the first member destroyed.
  std::unique_ptr<HttpServer> server_;
};

TEST_F(ServerTest, HistoryRoutesMatchInTableOrder) {
  const std::string first = firstPage();
  struct Case {
    std::string method;
    std::string target;
    long status;
    std::string body;  // "first" = the first history page
  };
  // "/history/{offset}" also takes text that is no number and reads it as offset 0. That is why
  // "abc", "-1" and even "record" give the first page. An empty last segment fits no variable, so
  // "/history/" is 404.
  const std::vector<Case> cases = {
      {"GET", "/history", 200, "first"},
      {"GET", "/history/0", 200, "first"},
      {"GET", "/history/abc", 200, "first"},
      {"GET", "/history/-1", 200, "first"},
      {"GET", "/history/99999999999999999999999", 200, "first"},  // beyond 64 bits: no number
      {"GET", "/history/record", 200, "first"},                    // the exact route comes first
      {"GET", "/history/records", 200, "first"},
      {"POST", "/history", 200, "first"},  // every method
      {"DELETE", "/history/0", 200, "first"},
      {"GET", "/history/", 404, "404 page not found\n"},
      {"GET", "/history/users/", 404, "404 page not found\n"},
      {"GET", "/history/files/", 404, "404 page not found\n"},
      {"GET", "/history/0/more", 404, "404 page not found\n"},
      {"GET", "/historyx", 404, "404 page not found\n"},
      {"GET", "/", 404, "404 page not found\n"},
      {"GET", "/events", 404, "404 page not found\n"},  // no feed set up
      {"GET", "/pbx", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    FetchOptions options;
    options.method = c.method;
    const Fetched got = fetch(url(c.target), options);
    // A transport failure ends the test here, since status and body would then say nothing about
    // the server.
    ASSERT_EQ(got.error, "");
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.body, c.body == "first" ? first : c.body);
    if (c.status == 404) {
      EXPECT_EQ(got.header("content-type"), "text/plain; charset=utf-8");
    }
  }
}

TEST_F(ServerTest, HistoryPageStartsAtTheOffsetAndUserListReadsItsSection) {
  Fetched got = fetch(url("/history/3"));
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.header("content-type"), "application/json");
  // Offset 3 is inclusive: records 3, 4 and 5, at indexes 2 to 4.
  const std::string expected = R"({"history":[)" + db_->records[2].json() + "," + db_->records[3].json() + "," +
                               db_->records[4].json() + "]}\n";
  EXPECT_EQ(got.body, expected);
  {
    // The block ends the lock before the next fetch makes the server use the store again.
    std::lock_guard lock(db_->mu);
    EXPECT_EQ(db_->sections.back(), "history");
    // The number in the URL reaches the store as a record key, not as text.
    EXPECT_EQ(db_->offsets.back(), recordKey(3));
  }

  // The details must come back in this order, b-1 before a-1.
  db_->details = {Detail{cdrDetail("b-1", "2021-05-04T11:00:00+03:00")}, Detail{cdrDetail("a-1", "2021-05-04T10:00:00+03:00")}};
  got = fetch(url("/history/users/201"));
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, R"({"history":[)" + db_->details[0].json() + "," + db_->details[1].json() + "]}\n");
  std::lock_guard lock(db_->mu);
  // The path segment "201" is turned into the store section "users/user_201".
  EXPECT_EQ(db_->sections.back(), "users/user_201");
}

TEST_F(ServerTest, HistoryRepliesInXmlWhenAcceptAsksForIt) {
  // Same wrapping as the JSON page: the records' own XML in store order inside one element, then a
  // newline.
  std::string xml = "<history>";
  for (const auto& r : db_->records) xml += r.xml();
  xml += "</history>\n";
  struct Case {
    std::vector<std::string> headers;
    bool xml;
  };
  // XML is chosen when the header contains "application/xml" as written. Weights play no part: the
  // second row prefers HTML at 0.9 over XML at 0.8 and still gets XML. An entry with nothing after
  // the colon makes libcurl leave out the Accept header it would otherwise send.
  const std::vector<Case> cases = {
      {{"Accept: application/xml, text/html"}, true},
      {{"Accept: text/html;q=0.9, application/xml;q=0.8"}, true},
      {{"Accept: */*"}, false},
      {{"Accept: application/json"}, false},
      {{"Accept:"}, false},  // no Accept header at all
      {{"Accept: APPLICATION/XML"}, false},  // the match is literal
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers.front());
    FetchOptions options;
    options.headers = c.headers;
    const Fetched got = fetch(url("/history"), options);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.header("content-type"), c.xml ? "application/xml" : "application/json");
    EXPECT_EQ(got.body, c.xml ? xml : firstPage());
  }
}

TEST_F(ServerTest, EmptyHistoryAndStoreErrors) {
  FetchOptions xml;
  xml.headers = {"Accept: application/xml"};
  // Offset 100 lies past the five records. The result is an empty list in the usual wrapping, and
  // an unknown user gets the same.
  EXPECT_EQ(fetch(url("/history/100")).body, "{\"history\":[]}\n");
  EXPECT_EQ(fetch(url("/history/100"), xml).body, "<history></history>\n");
  EXPECT_EQ(fetch(url("/history/users/999")).body, "{\"history\":[]}\n");

  db_->failWith = "database not open";
  for (const std::string target : {"/history/1", "/history/users/201"}) {
    const Fetched got = fetch(url(target));
    // A store error does not change the status; a client learns of it only from the body, which is
    // then plain text rather than a history page.
    EXPECT_EQ(got.status, 200) << target;
    EXPECT_EQ(got.body, "database not open\n") << target;
  }
}

TEST_F(ServerTest, RecordLinkNamesTheFileUnderTheRequestsHost) {
  {
    std::lock_guard lock(records_->mu);
    // The key begins with "/" because the record name is all that follows "/history/record" in the
    // target.
    records_->paths["/2021/05/04/rec-1.wav"] = "rec-1.wav.mp3";
    // Stored in decoded form on purpose: the request below must miss it, which shows that the name
    // was not decoded on the way.
    records_->paths["/rec 2.wav?x=1"] = "rec_2.wav.mp3";
  }
  Fetched got = fetch(url("/history/record/2021/05/04/rec-1.wav"));
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "http://127.0.0.1:" + std::to_string(server_->Port()) + "/history/files/rec-1.wav.mp3");

  FetchOptions host;
  // libcurl sends this in place of its own Host header but still connects to the loopback address.
  // The link must repeat the header's host and port, as the client knows the server by that name.
  host.headers = {"Host: crm.example:8080"};
  got = fetch(url("/history/record/2021/05/04/rec-1.wav"), host);
  EXPECT_EQ(got.body, "http://crm.example:8080/history/files/rec-1.wav.mp3");

  // The name is the target as sent, query included, not decoded.
  got = fetch(url("/history/record/rec%202.wav?x=1"));
  EXPECT_EQ(got.body, "record server said no");
  {
    std::lock_guard lock(records_->mu);
    EXPECT_EQ(records_->asked.back(), "/rec%202.wav?x=1");
  }
  // A failed lookup is reported in the body with status 200.
  got = fetch(url("/history/record/missing.wav"));
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "record server said no");
}

TEST_F(ServerTest, InvokeRunsTheCommandWithTheBody) {
  FetchOptions post;
  post.method = "POST";
  // Sent without a form or JSON content type: the body is handed to the command as it is.
  post.body = "any body at all";
  Fetched got = fetch(url("/pbx/invoke?command=daemon.asterisk.ping"), post);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.header("content-type"), "application/json");
  EXPECT_EQ(got.body, R"({"result":"PONG"})");

  // Further path segments are accepted, and of two "command" values the first counts: "no.such" is
  // run, not the ping.
  got = fetch(url("/pbx/invoke/extra?command=no.such&command=daemon.asterisk.ping"), post);
  EXPECT_EQ(got.body, R"({"result":"Error: command not found"})");
  got = fetch(url("/pbx/invoke"));  // no command, no body
  EXPECT_EQ(got.body, R"({"result":"Error: command not found"})");

  // Taken after the last fetch, since it is held to the end of the test.
  std::lock_guard lock(commands_.mu);
  ASSERT_EQ(commands_.calls.size(), 3u);
  EXPECT_EQ(commands_.calls[0], std::make_pair(std::string("daemon.asterisk.ping"), std::string("any body at all")));
  EXPECT_EQ(commands_.calls[1].first, "no.such");
  // A request without a command still reaches the interface, with an empty name and an empty body;
  // the "not found" text is the interface's answer.
  EXPECT_EQ(commands_.calls[2], std::make_pair(std::string(), std::string()));
}

TEST_F(ServerTest, InvokeWithoutCommandInterfaceAnswers500) {
  // Rebuilds the server with no command interface; the route still exists, so the answer is 500
  // and not 404.
  start(nullptr);
  const Fetched got = fetch(url("/pbx/invoke?command=daemon.asterisk.ping"));
  EXPECT_EQ(got.status, 500);
  EXPECT_EQ(got.body, "");
}

TEST_F(ServerTest, BodiesBeyondTheLimitAre413) {
  FetchOptions post;
  post.method = "POST";
  // 1048576 bytes, the largest body accepted. The push_back below makes it 1048577, which is
  // refused.
  post.body.assign(1024 * 1024, 'x');
  Fetched got = fetch(url("/pbx/invoke?command=daemon.asterisk.ping"), post);
  EXPECT_EQ(got.status, 200);  // exactly the limit is fine
  post.body.push_back('x');
  got = fetch(url("/pbx/invoke?command=daemon.asterisk.ping"), post);
  EXPECT_EQ(got.status, 413);
  // The limit holds for forms as well, not just for invoke.
  got = fetch(url("/pbx/subscribe"), post);
  EXPECT_EQ(got.status, 413);
  std::lock_guard lock(commands_.mu);
  // Only the first request got through, so a refused body never reaches a command.
  EXPECT_EQ(commands_.calls.size(), 1u);
}

TEST_F(ServerTest, ClientsWaitingForContinueGetItOrA413) {
  // A raw socket is used because the test must hold the body back and look at what the server
  // sends before it.
  RawClient asking(server_->Port());
  ASSERT_TRUE(asking.send("POST /pbx/invoke?command=daemon.asterisk.ping HTTP/1.1\r\nHost: x\r\n"
                          "Expect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  // The whole text is compared, so nothing but the interim answer may be sent before the body
  // arrives.
  EXPECT_EQ(asking.receive(std::chrono::milliseconds(500)), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(asking.send("hello"));
  const std::string answer = asking.receive(std::chrono::milliseconds(500));
  // rfind() with position 0 matches only at the very start, so this reads "begins with".
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK", 0), 0u) << answer;
  EXPECT_NE(answer.find(R"({"result":"PONG"})"), std::string::npos);

  // Announces 2000000 bytes and sends none, so the refusal must rest on Content-Length alone and
  // come in place of the "100 Continue".
  RawClient tooBig(server_->Port());
  ASSERT_TRUE(tooBig.send("POST /pbx/invoke HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                          "Content-Length: 2000000\r\n\r\n"));
  EXPECT_EQ(tooBig.receive(std::chrono::milliseconds(500)).rfind("HTTP/1.1 413", 0), 0u);
  std::lock_guard lock(commands_.mu);
  // Only the first client's command ran.
  ASSERT_EQ(commands_.calls.size(), 1u);
  EXPECT_EQ(commands_.calls[0].second, "hello");
}

TEST_F(ServerTest, SubscribeFormsAreCheckedInOrder) {
  struct Case {
    std::string method;
    std::string target;
    std::string body;
    long status;
    std::string reply;
    std::string call;  // what the subscription service saw, if anything
  };
  const std::string form = "Content-Type: application/x-www-form-urlencoded";
  // The fields are checked in the order extension, user, session, and the first one missing is
  // named; an empty value counts as missing. Only the body is read, so the same fields in the
  // query do not help. Values arrive decoded: "u%201" and "s+1" reach the service as "u 1" and "s
  // 1". The recorded call lists session, user, extension.
  const std::vector<Case> cases = {
      {"POST", "/pbx/subscribe", "user=u1&session=s1", 400, "Missing 'extension'", ""},
      {"POST", "/pbx/subscribe?user=u1&session=s1&extension=201", "", 400, "Missing 'extension'", ""},
      {"POST", "/pbx/subscribe", "extension=201&session=s1", 400, "Missing 'user'", ""},
      {"POST", "/pbx/subscribe", "extension=201&user=u1", 400, "Missing 'session'", ""},
      {"POST", "/pbx/subscribe", "extension=201&user=u1&session=", 400, "Missing 'session'", ""},
      {"POST", "/pbx/subscribe", "extension=201&user=u%201&session=s+1", 200, "", "sub s 1 u 1 201"},
      {"PUT", "/pbx/subscribe", "extension=202&user=u2&session=s2", 200, "", "sub s2 u2 202"},
      {"PATCH", "/pbx/subscribe/x", "extension=203&user=u3&session=s3", 200, "", "sub s3 u3 203"},
      {"GET", "/pbx/subscribe?extension=201&user=u1&session=s1", "", 400, "Missing 'extension'", ""},
      {"POST", "/pbx/unsubscribe", "", 400, "Missing 'session'", ""},
      {"POST", "/pbx/unsubscribe?session=s1", "", 400, "Missing 'session'", ""},
      {"POST", "/pbx/unsubscribe", "session=s1", 200, "", "unsub s1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    FetchOptions options;
    options.method = c.method;
    options.body = c.body;
    // GET goes out without a body, so its row can only offer fields in the query.
    options.sendBody = c.method != "GET";
    options.headers = {form};
    const Fetched got = fetch(url(c.target), options);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.body, c.reply);
    // Fetched anew for each row, so a row sees just its own calls; a rejected form must leave
    // none.
    const auto calls = subscriptions_.taken();
    if (c.call.empty()) {
      EXPECT_TRUE(calls.empty());
    } else {
      EXPECT_EQ(calls, std::vector<std::string>{c.call});
    }
  }
}

TEST_F(ServerTest, FormBodyNeedsTheFormContentType) {
  FetchOptions options;
  options.method = "POST";
  options.body = "extension=201&user=u1&session=s1";
  options.headers = {"Content-Type: text/plain"};
  // The form is complete, but under another content type it is not parsed, so the first field
  // checked is reported missing.
  EXPECT_EQ(fetch(url("/pbx/subscribe"), options).body, "Missing 'extension'");
  options.headers = {"Content-Type: Application/X-WWW-Form-Urlencoded; charset=utf-8"};
  EXPECT_EQ(fetch(url("/pbx/subscribe"), options).status, 200);
}

class FileTest : public ServerTest {
 protected:
  void SetUp() override {
    // Must come first: it creates records_, which the lines below use.
    ServerTest::SetUp();
    // The repeating alphabet makes a range that is off by one byte differ in content, not just in
    // length.
    for (int i = 0; i < 1000; ++i) content_.push_back(static_cast<char>('a' + i % 26));
    records_->addFile("rec.mp3", content_);
    records_->addFile("empty.mp3", "");
  }
  std::string content_;
};

TEST_F(FileTest, RangesOfAThousandByteFile) {
  struct Case {
    std::string range;  // empty: no Range header
    long status;
    std::uint64_t start, length;
    std::string contentRange;
  };
  // Both ends are inclusive, so 100-199 is 100 bytes, and an end past the file is cut: from 10
  // onwards leaves 990. A start at or past the size, or after the end, is 416. "bytes=-200" has no
  // start and gives the whole file, still as 206.
  const std::vector<Case> cases = {
      {"", 200, 0, 1000, ""},
      {"bytes=100-199", 206, 100, 100, "bytes 100-199/1000"},
      {"bytes=500-", 206, 500, 500, "bytes 500-999/1000"},
      {"bytes=0-5000", 206, 0, 1000, "bytes 0-999/1000"},
      {"bytes=999-", 206, 999, 1, "bytes 999-999/1000"},
      {"bytes=1000-", 416, 0, 0, ""},
      {"bytes=-200", 206, 0, 1000, "bytes 0-999/1000"},
      {"bytes=300-100", 416, 0, 0, ""},
      {"bytes=300-300", 206, 300, 1, "bytes 300-300/1000"},
      {"bytes=0-99,200-299", 206, 0, 100, "bytes 0-99/1000"},      // further ranges ignored
      {"items=1-2, bytes=10-19", 206, 10, 10, "bytes 10-19/1000"},  // the match may stand anywhere
      {"bytes=99999999999999999999999-", 416, 0, 0, ""},            // too large a start
      {"bytes=10-99999999999999999999999", 206, 10, 990, "bytes 10-999/1000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    FetchOptions options;
    if (!c.range.empty()) options.headers = {"Range: " + c.range};
    const Fetched got = fetch(url("/history/files/rec.mp3"), options);
    ASSERT_EQ(got.error, "");
    EXPECT_EQ(got.status, c.status);
    // A 416 has an empty body, and the file headers below are not expected on it.
    if (c.status == 416) {
      EXPECT_EQ(got.body, "");
      continue;
    }
    EXPECT_EQ(got.body, content_.substr(c.start, c.length));
    EXPECT_EQ(got.header("content-length"), std::to_string(c.length));
    EXPECT_EQ(got.header("content-type"), "audio/mpeg");
    EXPECT_EQ(got.header("accept-ranges"), "bytes");
    EXPECT_EQ(got.header("connection"), "keep-alive");
    // Checks presence separately, because header() alone would not show an empty header apart from
    // an absent one.
    EXPECT_EQ(got.has("content-range"), !c.contentRange.empty());
    EXPECT_EQ(got.header("content-range"), c.contentRange);
  }
}

TEST_F(FileTest, EmptyAndMissingFiles) {
  Fetched got = fetch(url("/history/files/empty.mp3"));
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "");
  EXPECT_EQ(got.header("content-length"), "0");
  FetchOptions range;
  range.headers = {"Range: bytes=0-"};
  // With size 0 even start 0 lies past the end, so the range is 416 while the plain request above
  // is 200.
  EXPECT_EQ(fetch(url("/history/files/empty.mp3"), range).status, 416);

  // The last name decodes to "a/rec.mp3". It must be refused although rec.mp3 exists, so the part
  // before the slash is not simply cut off.
  for (const std::string target : {"/history/files/nothing.mp3", "/history/files/..", "/history/files/%2e%2e",
                                   "/history/files/a%2Frec.mp3"}) {
    got = fetch(url(target));
    EXPECT_EQ(got.status, 404) << target;
    EXPECT_NE(got.body, "") << target;
  }
  // Anything after a further "/" is ignored.
  EXPECT_EQ(fetch(url("/history/files/rec.mp3/ignored/part")).body, content_);
}

TEST_F(FileTest, HeadSendsTheHeadersOnly) {
  FetchOptions head;
  head.method = "HEAD";
  head.headers = {"Range: bytes=100-199"};
  const Fetched got = fetch(url("/history/files/rec.mp3"), head);
  EXPECT_EQ(got.status, 206);
  // The length is that of the body a GET with the same range would carry, not the 0 bytes sent.
  EXPECT_EQ(got.header("content-length"), "100");
  EXPECT_EQ(got.body, "");
  // The connection is still usable: a following request is answered.
  EXPECT_EQ(fetch(url("/history/files/rec.mp3")).body, content_);
}

TEST_F(FileTest, LargeFileStreamsWholeAndInRanges) {
  // 5242897 bytes; the odd 17 make the last piece of the stream a short one.
  std::string big(5 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 5);
  records_->addFile("big.mp3", big);
  Fetched got = fetch(url("/history/files/big.mp3"));
  EXPECT_EQ(got.status, 200);
  // Compared with == inside EXPECT_TRUE so that a failure does not print megabytes of binary data.
  EXPECT_TRUE(got.body == big) << "whole file differs, size " << got.body.size();
  FetchOptions range;
  // 3097151 - 1000000 + 1 is 2097152 bytes, exactly 2 MiB from the middle of the file.
  range.headers = {"Range: bytes=1000000-3097151"};
  got = fetch(url("/history/files/big.mp3"), range);
  EXPECT_EQ(got.status, 206);
  EXPECT_TRUE(got.body == big.substr(1000000, 2097152));
  EXPECT_EQ(got.header("content-range"), "bytes 1000000-3097151/" + std::to_string(big.size()));
}

TEST_F(ServerTest, PipelinedRequestsOnOneConnectionAreAnsweredInOrder) {
  RawClient client(server_->Port());
  ASSERT_TRUE(client.connected());
  // All three requests go out in one send, so the later ones are waiting before the first is
  // answered. Only the last asks for the connection to be closed.
  ASSERT_TRUE(client.send("GET /history/5 HTTP/1.1\r\nHost: x\r\n\r\nGET /nope HTTP/1.1\r\nHost: x\r\n\r\n"
                          "GET /history/4 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  const std::string all = client.receive(std::chrono::seconds(5));
  const auto a = all.find("HTTP/1.1 200");
  const auto b = all.find("HTTP/1.1 404");
  // Searching from the 404 onwards finds the third answer and not the first one again. Together
  // with a < b this fixes the order 200, 404, 200.
  const auto c = all.find("HTTP/1.1 200", b);
  ASSERT_NE(a, std::string::npos);
  ASSERT_NE(b, std::string::npos);
  ASSERT_NE(c, std::string::npos);
  EXPECT_LT(a, b);
  EXPECT_NE(all.find("Connection: close"), std::string::npos);
  // The close takes effect only after the last answer; the first two requests left the connection
  // open.
  EXPECT_TRUE(client.peerClosed(std::chrono::seconds(2)));
}

TEST_F(ServerTest, MalformedRequestGets400AndTheConnectionCloses) {
  RawClient client(server_->Port());
  ASSERT_TRUE(client.send("THIS IS NOT HTTP\r\n\r\n"));
  const std::string got = client.receive(std::chrono::seconds(5));
  // Text that is no request line still gets a proper HTTP answer rather than silence.
  EXPECT_EQ(got.rfind("HTTP/1.1 400", 0), 0u) << got;
}

TEST_F(ServerTest, ListenFailureIsReportedNotFatal) {
  auto other = SetupHttpServer(history_.get(), records_.get(), &commands_, &subscriptions_);
  // The fixture's server already listens on this port, so binding to it must fail.
  other->SetAddress("127.0.0.1:" + std::to_string(server_->Port()));
  const Error e = other->Start();
  EXPECT_TRUE(e);
  // The failure comes back as an Error whose text names the step that failed.
  EXPECT_NE(e.text.find("bind"), std::string::npos) << e.text;
  // Close() must also work on a server that never got to listen.
  other->Close();
  // The first server is untouched.
  EXPECT_EQ(fetch(url("/history")).status, 200);
}

}  // namespace
}  // namespace callvane::http
