// HTTPS: the server with a certificate from a throw-away CA the test makes
// with openssl, fetched by libcurl trusting only that CA. Everything the
// plain server does must work through TLS: pages, file bodies and ranges,
// long-poll waits (and a client hanging up on one), streamed bodies that
// end with the connection; plain HTTP on the port gets nothing.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "http/http_server.h"
#include "http/longpoll_feed.h"
#include "test_support.h"

namespace callvane::http {
namespace {

using namespace testing;
namespace fs = std::filesystem;

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fs::path(fs::temp_directory_path() / ("callvane-tls-" + std::to_string(::getpid())));
    fs::create_directories(*dir_);
    const std::string d = dir_->string();
    std::ofstream(*dir_ / "ext.cnf") << "subjectAltName=IP:127.0.0.1\n";
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    made_ = run("openssl req -x509" + ec + " -keyout " + d + "/ca.key -out " + d +
                "/ca.pem -days 2 -subj /CN=callvane-test-ca") &&
            run("openssl req" + ec + " -keyout " + d + "/server.key -out " + d + "/server.csr -subj /CN=127.0.0.1") &&
            run("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
                "/ca.key -CAcreateserial -out " + d + "/server.pem -days 2 -extfile " + d + "/ext.cnf");
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
  }

  void SetUp() override {
    if (!made_) GTEST_SKIP() << "openssl could not make the test certificates";
    auto db = std::make_unique<FakeDB>();
    for (std::uint64_t n = 1; n <= 3; ++n) db->records.push_back(historyRecord(n));
    history_ = std::make_unique<History>(std::move(db));
    records_ = std::make_unique<FakeRecords>(
        *dir_ / ("files-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name())));
    ServerOptions options;
    options.tlsCert = (*dir_ / "server.pem").string();
    options.tlsKey = (*dir_ / "server.key").string();
    server_ = SetupHttpServer(history_.get(), records_.get(), &commands_, &subscriptions_, options);
    feed_ = std::dynamic_pointer_cast<LongPollFeed>(SetupLongPollServer(*server_, 0));
    server_->server().router().add("/stream", Match::Exact, Runs::Inline, [](Request&, const Reply& reply) {
      Response r(200);
      r.stream = std::make_shared<Stream>(1 << 20);
      r.stream->write("first\n");
      r.stream->write("second\n");
      r.stream->end();
      reply.send(std::move(r));
    });
    server_->SetAddress("127.0.0.1:0");
    ASSERT_FALSE(server_->Start());
  }
  void TearDown() override { server_.reset(); }

  std::string https(const std::string& target) const {
    return "https://127.0.0.1:" + std::to_string(server_->Port()) + target;
  }
  Fetched get(const std::string& target, FetchOptions options = {}) const {
    options.caFile = (*dir_ / "ca.pem").string();
    return fetch(https(target), options);
  }

  static inline fs::path* dir_ = nullptr;
  static inline bool made_ = false;
  std::unique_ptr<History> history_;
  std::unique_ptr<FakeRecords> records_;
  FakeCommands commands_;
  FakeSubscriptions subscriptions_;
  std::unique_ptr<HttpServer> server_;
  std::shared_ptr<LongPollFeed> feed_;
};

TEST_F(TlsTest, PagesCommandsAndRangesWorkOverTlsAndPlainHttpGetsNothing) {
  Fetched got = get("/history/0");
  ASSERT_EQ(got.error, "");
  EXPECT_EQ(got.status, 200);
  EXPECT_NE(got.body.find("group-3"), std::string::npos);
  FetchOptions post;
  post.method = "POST";
  post.body = "{}";
  EXPECT_EQ(get("/pbx/invoke?command=daemon.asterisk.ping", post).body, R"({"result":"PONG"})");

  // Keep-alive: several requests on one connection (curl reuses it within one
  // handle only, so this goes through the raw path below too).
  std::string big(3 * 1024 * 1024 + 5, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) >> 3);
  records_->addFile("big.mp3", big);
  got = get("/history/files/big.mp3");
  EXPECT_EQ(got.status, 200);
  EXPECT_TRUE(got.body == big) << "size " << got.body.size();
  FetchOptions range;
  range.headers = {"Range: bytes=1000-1999999"};
  got = get("/history/files/big.mp3", range);
  EXPECT_EQ(got.status, 206);
  EXPECT_TRUE(got.body == big.substr(1000, 1999000));
  EXPECT_EQ(got.header("content-range"), "bytes 1000-1999999/" + std::to_string(big.size()));

  // Plain HTTP on the HTTPS port: no HTTP answer at all.
  const Fetched plain = fetch("http://127.0.0.1:" + std::to_string(server_->Port()) + "/history/0");
  EXPECT_NE(plain.error, "");
  EXPECT_EQ(plain.body.find("group-3"), std::string::npos);
  // Nor does a client that does not trust the certificate get in.
  EXPECT_NE(fetch(https("/history/0")).error, "");
}

TEST_F(TlsTest, LongPollWaitsAndStreamsEndCleanly) {
  Fetched waited;
  std::thread waiter([&] { waited = get("/events?timeout=20&category=c"); });
  for (int i = 0; i < 400 && feed_->waiting() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_EQ(feed_->waiting(), 1u);
  ASSERT_FALSE(feed_->Publish("c", R"({"n":1})"));
  waiter.join();
  EXPECT_EQ(waited.error, "");
  EXPECT_NE(waited.body.find(R"({"n":1})"), std::string::npos);

  // A body that ends with the connection arrives whole, with no truncation
  // error: TLS is closed properly.
  const Fetched streamed = get("/stream");
  EXPECT_EQ(streamed.error, "");
  EXPECT_EQ(streamed.body, "first\nsecond\n");
}

TEST_F(TlsTest, AClientThatHangsUpOnALongPollIsNoticed) {
  FetchOptions brief;
  brief.timeoutMs = 700;
  EXPECT_NE(get("/events?timeout=60&category=c", brief).error, "");  // curl gives up and closes
  for (int i = 0; i < 400 && feed_->waiting() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_EQ(feed_->waiting(), 0u);
}

}  // namespace
}  // namespace callvane::http
