// The long-poll feed: its logic with a hand-moved clock, then "/events"
// through the server with real clients waiting, timing out and hanging up.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "http/http_server.h"
#include "http/longpoll_feed.h"
#include "test_support.h"

namespace callvane::http {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// A long poll on the "events" category, and a history page, as raw requests.
const std::string kPoll = "GET /events?timeout=60&category=events HTTP/1.1\r\nHost: x\r\n\r\n";
const std::string kPage = "GET /history HTTP/1.1\r\nHost: x\r\n\r\n";

class FeedTest : public ::testing::Test {
 protected:
  FeedTest() : feed_(options()) {}

  FeedOptions options(std::chrono::milliseconds ttl = 0ms) {
    FeedOptions o;
    o.eventTimeToLive = ttl;
    o.nowMs = [this] { return nowMs_; };
    o.steadyNow = [this] { return steady_; };
    o.timerThread = false;
    return o;
  }
  // Polls; returns the immediate body, or "" with the answers collected in `answers`.
  std::string poll(LongPollFeed& feed, const std::string& query) {
    auto outcome =
        feed.poll(query, [this](const std::shared_ptr<const std::string>& body) { answers_.push_back(*body); });
    lastTicket_ = outcome.ticket;
    return outcome.body ? *outcome.body : std::string();
  }
  std::string poll(const std::string& query) { return poll(feed_, query); }
  static std::string event(std::int64_t stamp, const std::string& data) {
    return R"({"timestamp":)" + std::to_string(stamp) + R"(,"category":"events","data":)" + data + "}";
  }

  std::int64_t nowMs_ = 1'600'000'000'000;
  std::chrono::steady_clock::time_point steady_{};
  std::vector<std::string> answers_;
  std::uint64_t lastTicket_ = 0;
  LongPollFeed feed_;
};

TEST_F(FeedTest, ParameterErrorsInCheckingOrder) {
  const std::string badTimeout = R"({"error": "Invalid timeout arg.  Must be 1-120."})";
  const std::string badCategory = R"({"error": "Invalid subscription category, must be 1-1024 characters long."})";
  const std::string badSince = R"({"error": "Invalid last_event_time arg."})";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"category=events", badTimeout},
      {"timeout=&category=events", badTimeout},
      {"timeout=abc&category=events", badTimeout},
      {"timeout=0&category=events", badTimeout},
      {"timeout=121&category=events", badTimeout},
      {"timeout=-5&category=events", badTimeout},
      {"timeout=1.5&category=events", badTimeout},
      {"timeout=99999999999999999999&category=events", badTimeout},
      {"timeout=0", badTimeout},  // timeout is checked before category
      {"timeout=10", badCategory},
      {"timeout=10&category=", badCategory},
      {"timeout=10&category=" + std::string(1025, 'c'), badCategory},
      {"timeout=10&category=events&since_time=abc", badSince},
      {"timeout=10&category=events&since_time=1.5", badSince},
      {"timeout=10&category=events&since_time=99999999999999999999", badSince},
      {"timeout=10&since_time=abc", badCategory},
  };
  for (const auto& [query, body] : cases) {
    EXPECT_EQ(poll(query), body) << query;
    EXPECT_EQ(lastTicket_, 0u) << query;
  }
  // The edges that are accepted park the request.
  const std::vector<std::string> accepted = {
      "timeout=1&category=events", "timeout=120&category=" + std::string(1024, 'c'),
      "timeout=%2B5&category=events&since_time=-1", "category=events&timeout=7&x=y"};
  for (const auto& query : accepted) {
    EXPECT_EQ(poll(query), "") << query;
    EXPECT_NE(lastTicket_, 0u) << query;
  }
  EXPECT_EQ(feed_.waiting(), 4u);
}

TEST_F(FeedTest, OnePublishAnswersEveryWaiterAndIsNotKept) {
  poll("timeout=30&category=events");
  poll("timeout=60&category=events");
  poll("timeout=60&category=other");
  ASSERT_EQ(feed_.waiting(), 3u);
  ASSERT_FALSE(feed_.Publish("events", R"({"callId":"1"})"));
  const std::string expected = R"({"events":[)" + event(nowMs_, R"({"callId":"1"})") + "]}";
  EXPECT_EQ(answers_, (std::vector<std::string>{expected, expected}));
  EXPECT_EQ(feed_.waiting(), 1u);  // the other category still waits
  // Handed out, not kept: a later request with an old since_time waits.
  EXPECT_EQ(poll("timeout=30&category=events&since_time=0"), "");
  EXPECT_NE(lastTicket_, 0u);
}

TEST_F(FeedTest, KeptEventsAreTakenOnceOldestFirstAndTheBufferHolds250) {
  const std::int64_t start = nowMs_;
  for (int i = 0; i < 251; ++i) {
    ASSERT_FALSE(feed_.Publish("events", "{\"n\":" + std::to_string(i) + "}"));
    ++nowMs_;
  }
  std::string expected = R"({"events":[)";
  for (int i = 1; i < 251; ++i) {
    if (i > 1) expected += ",";
    expected += event(start + i, "{\"n\":" + std::to_string(i) + "}");
  }
  expected += "]}";
  EXPECT_EQ(poll("timeout=5&category=events&since_time=0"), expected);
  EXPECT_EQ(poll("timeout=5&category=events&since_time=0"), "");  // deleted on first retrieval
}

TEST_F(FeedTest, SinceTimeSelectsStrictlyLaterEvents) {
  for (std::int64_t stamp : {1000, 2000, 3000}) {
    nowMs_ = stamp;
    feed_.Publish("events", "{\"at\":" + std::to_string(stamp) + "}");
  }
  nowMs_ = 4000;
  EXPECT_EQ(poll("timeout=5&category=events&since_time=2000"), R"({"events":[)" + event(3000, R"({"at":3000})") + "]}");
  EXPECT_EQ(poll("timeout=5&category=events&since_time=0"),
            R"({"events":[)" + event(1000, R"({"at":1000})") + "," + event(2000, R"({"at":2000})") + "]}");
}

TEST_F(FeedTest, WithoutSinceTimeOnlyLaterEventsArrive) {
  feed_.Publish("events", R"({"old":true})");
  nowMs_ += 10;
  EXPECT_EQ(poll("timeout=5&category=events"), "");
  nowMs_ += 10;
  feed_.Publish("events", R"({"new":true})");
  EXPECT_EQ(answers_, (std::vector<std::string>{R"({"events":[)" + event(nowMs_, R"({"new":true})") + "]}"}));
}

TEST_F(FeedTest, KeptEventsExpireAfterTheirLifetime) {
  LongPollFeed feed(options(60s));
  feed.Publish("events", R"({"a":1})");
  nowMs_ += 30'000;
  feed.Publish("events", R"({"b":2})");
  nowMs_ += 31'000;  // the first is now 61 s old, the second 31 s
  EXPECT_EQ(poll(feed, "timeout=5&category=events&since_time=0"),
            R"({"events":[)" + event(nowMs_ - 31'000, R"({"b":2})") + "]}");
}

TEST_F(FeedTest, TimeoutAnswersWithTheTimeoutBody) {
  poll("timeout=5&category=events");
  poll("timeout=10&category=events");
  steady_ += 4s;
  feed_.expireDue();
  EXPECT_TRUE(answers_.empty());
  steady_ += 1s;
  nowMs_ += 5000;
  feed_.expireDue();
  EXPECT_EQ(answers_, (std::vector<std::string>{R"({"timeout":"no events before timeout","timestamp":)" +
                                                std::to_string(nowMs_) + "}"}));
  EXPECT_EQ(feed_.waiting(), 1u);
}

TEST_F(FeedTest, CancelledWaiterIsForgottenAndTheEventKept) {
  poll("timeout=30&category=events");
  feed_.cancel(lastTicket_);
  EXPECT_EQ(feed_.waiting(), 0u);
  feed_.Publish("events", R"({"x":1})");
  EXPECT_TRUE(answers_.empty());
  EXPECT_EQ(poll("timeout=30&category=events&since_time=0"), R"({"events":[)" + event(nowMs_, R"({"x":1})") + "]}");
}

TEST_F(FeedTest, PublishRefusesBadInputAndShutdownAnswersWaiters) {
  EXPECT_EQ(feed_.Publish("", "{}").kind, ErrorKind::Invalid);
  EXPECT_EQ(feed_.Publish(std::string(1025, 'c'), "{}").kind, ErrorKind::Invalid);
  EXPECT_EQ(feed_.Publish("events", "not json").kind, ErrorKind::Invalid);
  EXPECT_EQ(feed_.Publish("events", "[1,2]").kind, ErrorKind::Invalid);
  EXPECT_FALSE(feed_.Publish(std::string(1024, 'c'), "{}"));

  poll("timeout=30&category=events");
  feed_.Shutdown();
  ASSERT_EQ(answers_.size(), 1u);
  EXPECT_NE(answers_[0].find("no events before timeout"), std::string::npos);
  EXPECT_EQ(poll("timeout=30&category=events"), R"({"error": "Error creating new Subscription."})");
  EXPECT_EQ(feed_.Publish("events", "{}").kind, ErrorKind::Closed);
}

// Through the server, with real clients.
class EventsRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    history_ = std::make_unique<History>(std::make_unique<FakeDB>());
    restart({});
  }
  // Serves with `options` from now on (a new server and feed).
  void restart(const ServerOptions& options) {
    if (server_) server_->Close();
    server_ = SetupHttpServer(history_.get(), nullptr, nullptr, &subscriptions_, options);
    server_->SetAddress("127.0.0.1:0");
    feed_ = std::dynamic_pointer_cast<LongPollFeed>(SetupLongPollServer(*server_, 0));
    ASSERT_TRUE(feed_);
    ASSERT_FALSE(server_->Start());
  }
  std::string url(const std::string& target) const {
    return "http://127.0.0.1:" + std::to_string(server_->Port()) + target;
  }
  bool waitForWaiters(std::size_t n, std::chrono::milliseconds limit = 5s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (feed_->waiting() != n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  FakeSubscriptions subscriptions_;
  std::unique_ptr<History> history_;
  std::unique_ptr<HttpServer> server_;
  std::shared_ptr<LongPollFeed> feed_;
};

void expectFeedHeaders(const Fetched& got) {
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.header("content-type"), "application/json");
  EXPECT_EQ(got.header("cache-control"), "no-cache, no-store, must-revalidate");
  EXPECT_EQ(got.header("pragma"), "no-cache");
  EXPECT_EQ(got.header("expires"), "0");
}

TEST_F(EventsRouteTest, TwoWaitingClientsBothReceiveOnePublishedEvent) {
  auto a = std::async(std::launch::async, [&] { return fetch(url("/events?timeout=30&category=events")); });
  auto b = std::async(std::launch::async, [&] {
    FetchOptions post;
    post.method = "POST";  // any method
    return fetch(url("/events?timeout=30&category=events"), post);
  });
  ASSERT_TRUE(waitForWaiters(2));
  ASSERT_FALSE(feed_->Publish("events", R"({"event":"calls","id":"42"})"));
  const Fetched first = a.get();
  const Fetched second = b.get();
  expectFeedHeaders(first);
  EXPECT_EQ(first.body, second.body);
  EXPECT_EQ(first.body.rfind(R"({"events":[{"timestamp":)", 0), 0u) << first.body;
  EXPECT_NE(first.body.find(R"(,"category":"events","data":{"event":"calls","id":"42"}}]})"), std::string::npos)
      << first.body;
}

// The head of a published answer is written once per I/O thread and reused:
// every answer must still carry its own body's length and its own
// connection's keep-alive or close, publish after publish.
TEST_F(EventsRouteTest, EachPublishAnswersWithItsOwnLengthAndConnection) {
  // One I/O thread, so the kinds of connection share its written head.
  ServerOptions one;
  one.ioThreads = 1;
  restart(one);
  for (const std::string id : {"1", "22222222222222222222", "333"}) {
    auto keep = std::async(std::launch::async, [&] { return fetch(url("/events?timeout=30&category=events")); });
    auto close = std::async(std::launch::async, [&] {
      FetchOptions options;
      options.headers = {"Connection: close"};
      return fetch(url("/events?timeout=30&category=events"), options);
    });
    ASSERT_TRUE(waitForWaiters(2));
    ASSERT_FALSE(feed_->Publish("events", R"({"id":")" + id + R"("})"));
    const Fetched a = keep.get();
    const Fetched b = close.get();
    for (const Fetched* got : {&a, &b}) {
      expectFeedHeaders(*got);
      EXPECT_EQ(got->error, "");
      EXPECT_EQ(got->header("content-length"), std::to_string(got->body.size()));
      EXPECT_NE(got->body.find(R"("data":{"id":")" + id + R"("}}]})"), std::string::npos) << got->body;
    }
    EXPECT_EQ(a.header("connection"), "");
    EXPECT_EQ(b.header("connection"), "close");
  }
}

// Responses read one at a time from a connection: what arrives behind one
// (a pipelined answer) is kept for the next.
class ResponseReader {
 public:
  explicit ResponseReader(std::uint16_t port) : raw(port) {}
  // One complete response, head and Content-Length bytes of body (the head
  // alone for a HEAD request); empty when it does not come within `wait`.
  std::string next(std::chrono::milliseconds wait = 10s, bool headOnly = false) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
      const auto head = rest_.find("\r\n\r\n");
      const auto length = rest_.find("Content-Length: ");
      if (head != std::string::npos && length != std::string::npos && length < head) {
        const std::size_t end = head + 4 + (headOnly ? 0 : std::stoul(rest_.substr(length + 16, 20)));
        if (rest_.size() >= end) {
          std::string one = rest_.substr(0, end);
          rest_.erase(0, end);
          return one;
        }
      }
      rest_ += raw.receiveOnce(200ms);
    }
    return {};
  }

  RawClient raw;

 private:
  std::string rest_;
};

// One publish answers waiters spread over both I/O threads, each thread's
// share handed over at once; after its answer every connection is still
// served: the next request on it is read and answered (another long poll,
// a history page, one already sent behind the first), and a connection that
// stays silent is closed once it has idled for the idle time-out.
TEST_F(EventsRouteTest, AnsweredWaitersServeTheirNextRequestOrCloseWhenIdle) {
  ServerOptions options;
  options.ioThreads = 2;
  options.idleTimeout = 2s;
  restart(options);

  enum class Next { Poll, Page, Pipelined, Silent };
  struct Client {
    Next next;
    std::unique_ptr<ResponseReader> reader;
  };
  std::vector<Client> clients;
  for (int i = 0; i < 40; ++i) {
    const auto next = static_cast<Next>(i % 4);
    clients.push_back({next, std::make_unique<ResponseReader>(server_->Port())});
    ASSERT_TRUE(clients.back().reader->raw.send(next == Next::Pipelined ? kPoll + kPage : kPoll));
  }
  ASSERT_TRUE(waitForWaiters(clients.size()));
  ASSERT_FALSE(feed_->Publish("events", R"({"n":1})"));
  for (auto& c : clients) {
    const std::string answer = c.reader->next();
    EXPECT_NE(answer.find(R"("data":{"n":1}}]})"), std::string::npos) << answer;
    if (c.next == Next::Poll || c.next == Next::Page) {
      ASSERT_TRUE(c.reader->raw.send(c.next == Next::Poll ? kPoll : kPage));
    }
  }
  for (auto& c : clients) {
    if (c.next == Next::Page || c.next == Next::Pipelined) {
      const std::string answer = c.reader->next();
      EXPECT_NE(answer.find("\r\n\r\n{\"history\":[]}\n"), std::string::npos) << answer;
    }
  }
  ASSERT_TRUE(waitForWaiters(clients.size() / 4));
  ASSERT_FALSE(feed_->Publish("events", R"({"n":2})"));
  for (auto& c : clients) {
    if (c.next != Next::Poll) continue;
    const std::string answer = c.reader->next();
    EXPECT_NE(answer.find(R"("data":{"n":2}}]})"), std::string::npos) << answer;
  }
  // Silent after the answer: closed once idle (a generous bound for a
  // loaded machine).
  EXPECT_TRUE(clients[static_cast<int>(Next::Silent)].reader->raw.peerClosed(15s));
}

// The idle time-out counts from the end of the last answer: a connection
// that asks again before it runs out stays open however long it lives, on
// both ways of waiting for the next request (after a long-poll answer, after
// a plain one); silent for the whole time-out, it is closed.
TEST_F(EventsRouteTest, IdleTimeoutCountsFromTheLastAnswer) {
  ServerOptions options;
  options.ioThreads = 2;
  options.idleTimeout = 3s;
  restart(options);

  ResponseReader polling(server_->Port());
  ResponseReader paging(server_->Port());
  // Three rounds 1.5 s apart: 4.5 s in all, longer than the time-out.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(polling.raw.send(kPoll));
    ASSERT_TRUE(paging.raw.send(kPage));
    ASSERT_TRUE(waitForWaiters(1));
    ASSERT_FALSE(feed_->Publish("events", R"({"n":1})"));
    EXPECT_NE(polling.next().find(R"("data":{"n":1}}]})"), std::string::npos);
    EXPECT_NE(paging.next().find("{\"history\":[]}"), std::string::npos);
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(polling.raw.peerClosed(0ms));
    EXPECT_FALSE(paging.raw.peerClosed(0ms));
  }
  // Silent from now on: closed once the time-out has run (a generous bound
  // for a loaded machine).
  EXPECT_TRUE(polling.raw.peerClosed(15s));
  EXPECT_TRUE(paging.raw.peerClosed(15s));
}

// One publish to hundreds of waiters on one I/O thread: every one is
// answered, and the server closes cleanly with connections still idle
// (silent since they connected, or after their answer).
TEST_F(EventsRouteTest, ALargePublishAnswersEveryWaiterAndCloseLeavesNoIdleConnection) {
  ServerOptions options;
  options.ioThreads = 1;  // all on one thread's idle list
  restart(options);

  std::vector<std::unique_ptr<ResponseReader>> waiters;
  for (int i = 0; i < 300; ++i) {
    waiters.push_back(std::make_unique<ResponseReader>(server_->Port()));
    ASSERT_TRUE(waiters.back()->raw.send(kPoll));
  }
  std::vector<std::unique_ptr<RawClient>> silent;
  for (int i = 0; i < 5; ++i) silent.push_back(std::make_unique<RawClient>(server_->Port()));
  ASSERT_TRUE(waitForWaiters(waiters.size(), 20s));
  ASSERT_FALSE(feed_->Publish("events", R"({"n":7})"));
  std::size_t answered = 0;
  for (auto& w : waiters) answered += w->next().find(R"("data":{"n":7}}]})") != std::string::npos;
  EXPECT_EQ(answered, waiters.size());

  server_->Close();
  for (auto& w : waiters) EXPECT_TRUE(w->raw.peerClosed(5s));
  for (auto& s : silent) EXPECT_TRUE(s->peerClosed(5s));
}

// The Date line's value replaced, so that answers written in different
// seconds compare equal.
std::string withoutDate(std::string answer) {
  const auto at = answer.find("\r\nDate: ");
  if (at == std::string::npos) return answer;
  const auto end = answer.find("\r\n", at + 2);
  const std::string date = answer.substr(at + 8, end - at - 8);
  EXPECT_EQ(date.size(), 29u) << date;  // "Mon, 14 Dec 2026 09:00:00 GMT"
  EXPECT_EQ(date.substr(date.size() - 4), " GMT") << date;
  return answer.replace(at + 8, end - at - 8, "(date)");
}

// The bytes of a feed answer carrying `body`, as each kind of connection
// gets them (`connection`: its Connection line, if any).
std::string feedAnswer(const std::string& body, const std::string& connection, bool headOnly) {
  return "HTTP/1.1 200 OK\r\nDate: (date)\r\nContent-Type: application/json\r\n"
         "Cache-Control: no-cache, no-store, must-revalidate\r\nPragma: no-cache\r\nExpires: 0\r\n" +
         connection + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + (headOnly ? "" : body);
}

// The shared answers of a publish go out through each I/O thread's send
// ring, or one send each where there is none (GetParam(): the ring is used).
class SharedAnswerTest : public EventsRouteTest, public ::testing::WithParamInterface<bool> {};

// One publish to waiters of every kind spread over two I/O threads: each
// gets exactly the bytes its kind of connection needs (one shared response
// written per thread), a HEAD request the head alone; waiters that hung up
// just before the publish are passed over; and every connection that stays
// open is served again, while the others are closed.
TEST_P(SharedAnswerTest, OnePublishSendsEveryKindOfWaiterItsExactBytes) {
  ServerOptions options;
  options.ioThreads = 2;
  options.sendRing = GetParam();
  restart(options);
  const std::string target = "/events?timeout=60&category=events";
  struct Kind {
    std::string request;
    std::string connection;  // the answer's Connection line
    bool headOnly;
    bool staysOpen;
  };
  const std::vector<Kind> kinds = {
      {"GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n", "", false, true},
      {"GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "Connection: close\r\n", false, false},
      {"GET " + target + " HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "Connection: keep-alive\r\n", false, true},
      {"GET " + target + " HTTP/1.0\r\n\r\n", "Connection: close\r\n", false, false},
      {"HEAD " + target + " HTTP/1.1\r\nHost: x\r\n\r\n", "", true, true},
  };
  struct Client {
    const Kind* kind;
    std::unique_ptr<ResponseReader> reader;
  };
  std::vector<Client> clients;
  for (int i = 0; i < 60; ++i) {
    const Kind& kind = kinds[static_cast<std::size_t>(i) % kinds.size()];
    clients.push_back({&kind, std::make_unique<ResponseReader>(server_->Port())});
    ASSERT_TRUE(clients.back().reader->raw.send(kind.request));
  }
  std::vector<std::unique_ptr<RawClient>> gone;
  for (int i = 0; i < 8; ++i) {
    gone.push_back(std::make_unique<RawClient>(server_->Port()));
    ASSERT_TRUE(gone.back()->send(kinds[0].request));
  }
  ASSERT_TRUE(waitForWaiters(clients.size() + gone.size(), 20s));
  for (auto& g : gone) g->close();  // the publish may or may not find them still waiting
  ASSERT_FALSE(feed_->Publish("events", R"({"n":1})"));

  std::string body;  // the same for all: one event, one timestamp
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    std::size_t answered = 0;
    for (auto& c : clients) {
      if (round == 2 && !c.kind->staysOpen) continue;
      const std::string answer = c.reader->next(20s, c.kind->headOnly);
      ASSERT_FALSE(answer.empty());
      if (body.empty() || (round == 2 && body.find(R"({"n":2})") == std::string::npos)) {
        ASSERT_FALSE(c.kind->headOnly);  // the first client is a plain GET
        body = answer.substr(answer.find("\r\n\r\n") + 4);
        ASSERT_NE(body.find(R"("data":{"n":)" + std::to_string(round) + "}}]}"), std::string::npos) << body;
      }
      EXPECT_EQ(withoutDate(answer), feedAnswer(body, c.kind->connection, c.kind->headOnly));
      ++answered;
    }
    if (round == 1) {
      EXPECT_EQ(answered, clients.size());
      for (auto& c : clients) {
        if (c.kind->staysOpen) {
          ASSERT_TRUE(c.reader->raw.send(c.kind->request));
        } else {
          EXPECT_TRUE(c.reader->raw.peerClosed(5s));
        }
      }
      ASSERT_TRUE(waitForWaiters(clients.size() * 3 / 5, 20s));
      ASSERT_FALSE(feed_->Publish("events", R"({"n":2})"));
    }
  }
}

// Answers larger than the socket takes at once: what is left is written
// from the connection's own copy, so a second publish (a smaller event to
// other waiters on the same I/O thread, changing the thread's prepared
// bytes) does not touch it. Every big waiter gets the whole big answer.
TEST_P(SharedAnswerTest, AnswersTheSocketTakesInPartsAreWrittenWhole) {
  ServerOptions options;
  options.ioThreads = 1;
  options.sendRing = GetParam();
  restart(options);
  std::vector<std::unique_ptr<ResponseReader>> big, small;
  for (int i = 0; i < 3; ++i) {
    big.push_back(std::make_unique<ResponseReader>(server_->Port()));
    ASSERT_TRUE(big.back()->raw.send("GET /events?timeout=60&category=big HTTP/1.1\r\nHost: x\r\n\r\n"));
    small.push_back(std::make_unique<ResponseReader>(server_->Port()));
    ASSERT_TRUE(small.back()->raw.send("GET /events?timeout=60&category=small HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  ASSERT_TRUE(waitForWaiters(big.size() + small.size(), 20s));
  const std::string pad(12 << 20, 'p');  // well past what loopback sockets buffer
  ASSERT_FALSE(feed_->Publish("big", R"({"pad":")" + pad + R"("})"));
  ASSERT_FALSE(feed_->Publish("small", R"({"n":1})"));
  for (auto& s : small) EXPECT_NE(s->next(20s).find(R"("data":{"n":1}}]})"), std::string::npos);
  std::string first;
  for (auto& b : big) {
    const std::string answer = b->next(60s);
    ASSERT_NE(answer.find(R"("data":{"pad":")" + pad + R"("}}]})"), std::string::npos) << answer.size();
    if (first.empty()) first = withoutDate(answer);
    EXPECT_EQ(withoutDate(answer), first);
  }
}

INSTANTIATE_TEST_SUITE_P(Sends, SharedAnswerTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Ring" : "OneByOne"; });

TEST_F(EventsRouteTest, ErrorsAndTimeoutAreAnsweredWith200) {
  Fetched got = fetch(url("/events?timeout=0&category=events"));
  expectFeedHeaders(got);
  EXPECT_EQ(got.body, R"({"error": "Invalid timeout arg.  Must be 1-120."})");
  got = fetch(url("/events?timeout=1&category=events"));
  expectFeedHeaders(got);
  EXPECT_EQ(got.body.rfind(R"({"timeout":"no events before timeout","timestamp":)", 0), 0u) << got.body;
  EXPECT_EQ(fetch(url("/events/extra?timeout=1&category=events")).status, 404);  // an exact route
}

TEST_F(EventsRouteTest, ClientThatHangsUpIsRemovedAtOnce) {
  RawClient client(server_->Port());
  ASSERT_TRUE(client.send("GET /events?timeout=120&category=events HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(waitForWaiters(1));
  client.close();
  EXPECT_TRUE(waitForWaiters(0, 2s));
  // The event published afterwards is kept for the next request.
  feed_->Publish("events", R"({"kept":1})");
  EXPECT_NE(fetch(url("/events?timeout=5&category=events&since_time=0")).body.find(R"({"kept":1})"), std::string::npos);
}

// A client that sends its request and half-closes is taken as gone, as the
// feed cannot tell it from one that hung up: no answer, and never the 500
// that a dropped request once produced.
TEST_F(EventsRouteTest, ClientThatHalfClosesGetsNo500) {
  for (const char* method : {"HEAD", "GET"}) {
    SCOPED_TRACE(method);
    RawClient client(server_->Port());
    ASSERT_TRUE(client.send(std::string(method) + " /events?timeout=5&category=events HTTP/1.1\r\nHost: x\r\n\r\n"));
    client.shutdownWrite();
    const std::string reply = client.receive(3s);
    EXPECT_EQ(reply.find("500"), std::string::npos) << reply;
    EXPECT_TRUE(waitForWaiters(0, 2s));
  }
}

TEST_F(EventsRouteTest, ClosingTheServerAnswersWaitingClients) {
  auto waiting = std::async(std::launch::async, [&] { return fetch(url("/events?timeout=120&category=events")); });
  ASSERT_TRUE(waitForWaiters(1));
  const auto before = std::chrono::steady_clock::now();
  server_->Close();
  const Fetched got = waiting.get();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  EXPECT_NE(got.body.find("no events before timeout"), std::string::npos) << got.error;
}

TEST(LongPollSetup, NegativeLifetimeLeavesTheServerWithoutAFeed) {
  FakeSubscriptions subscriptions;
  History history(std::make_unique<FakeDB>());
  auto server = SetupHttpServer(&history, nullptr, nullptr, &subscriptions);
  server->SetAddress("127.0.0.1:0");
  EXPECT_EQ(SetupLongPollServer(*server, -1), nullptr);
  ASSERT_FALSE(server->Start());
  EXPECT_EQ(fetch("http://127.0.0.1:" + std::to_string(server->Port()) + "/events?timeout=1&category=events").status,
            404);
}

}  // namespace
}  // namespace callvane::http
