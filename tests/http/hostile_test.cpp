// Slow and hostile clients: many idle connections, headers dribbled one
// byte a second, bodies that never finish, readers that never read. Each is
// cut off by its deadline and none keeps the server from serving others.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <cerrno>
#include <filesystem>
#include <sstream>
#include <thread>

#include "common/log.h"
#include "http/http_server.h"
#include "test_support.h"

namespace callvane::http {
namespace {

using namespace testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

class HostileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = std::make_unique<FakeDB>();
    db->records.push_back(historyRecord(1));
    history_ = std::make_unique<History>(std::move(db));
    records_ = std::make_unique<FakeRecords>(fs::temp_directory_path() /
                                             ("callvane-hostile-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name()));
  }
  void start(ServerOptions options = {}) {
    server_ = SetupHttpServer(history_.get(), records_.get(), nullptr, &subscriptions_, options);
    server_->SetAddress("127.0.0.1:0");
    ASSERT_FALSE(server_->Start());
  }
  std::string url(const std::string& target) const {
    return "http://127.0.0.1:" + std::to_string(server_->Port()) + target;
  }

  std::unique_ptr<History> history_;
  std::unique_ptr<FakeRecords> records_;
  FakeSubscriptions subscriptions_;
  std::unique_ptr<HttpServer> server_;
};

TEST_F(HostileTest, ThousandIdleConnectionsDoNotStopOtherRequests) {
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  const rlim_t needed = 2300;  // both ends of every connection live in this process
  if (files.rlim_cur < needed) {
    files.rlim_cur = std::min(needed, files.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  if (files.rlim_cur < needed) GTEST_SKIP() << "only " << files.rlim_cur << " file descriptors allowed";
  start();
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 1000; ++i) {
    idle.push_back(std::make_unique<RawClient>(server_->Port()));
    ASSERT_TRUE(idle.back()->connected()) << i;
    if (i % 2 == 1) idle.back()->send("GET /history HTTP/1.1\r\nHost: x\r\n");  // half a request
  }
  FetchOptions quick;
  quick.timeoutMs = 5000;
  for (int i = 0; i < 20; ++i) {
    const Fetched got = fetch(url("/history"), quick);
    ASSERT_EQ(got.error, "");
    EXPECT_EQ(got.status, 200);
  }
  // Every idle connection is still open and usable.
  ASSERT_TRUE(idle[0]->send("GET /history HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(idle[0]->receive(5s).rfind("HTTP/1.1 200", 0), 0u);
}

TEST_F(HostileTest, HeadersSentOneByteASecondAreCutOffByTheReadTimeout) {
  ServerOptions options;
  options.readTimeout = 2s;
  start(options);
  RawClient slow(server_->Port());
  const std::string request = "GET /history HTTP/1.1\r\nHost: x\r\n\r\n";
  const auto started = std::chrono::steady_clock::now();
  bool cut = false;
  std::string answer;
  for (char c : request) {
    if (!slow.send(std::string_view(&c, 1))) {
      cut = true;
      break;
    }
    answer += slow.receive(1s);
    if (slow.peerClosed(0ms)) {
      cut = true;
      break;
    }
  }
  EXPECT_TRUE(cut);
  EXPECT_EQ(answer, "");  // never answered
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 6s);
  // Meanwhile and afterwards the server serves others.
  EXPECT_EQ(fetch(url("/history")).status, 200);
}

TEST_F(HostileTest, IdleAndUnfinishedConnectionsAreClosed) {
  ServerOptions options;
  options.idleTimeout = 1s;
  options.readTimeout = 1s;
  start(options);
  RawClient silent(server_->Port());
  RawClient unfinishedBody(server_->Port());
  ASSERT_TRUE(unfinishedBody.send("POST /pbx/invoke HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123456789"));
  RawClient keptAlive(server_->Port());
  ASSERT_TRUE(keptAlive.send("GET /history HTTP/1.1\r\nHost: x\r\n\r\n"));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(silent.peerClosed(4s));
  EXPECT_TRUE(unfinishedBody.peerClosed(4s));
  EXPECT_TRUE(keptAlive.peerClosed(4s));  // answered, then idle too long
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST_F(HostileTest, ReaderThatNeverReadsIsCutOffByTheWriteTimeout) {
  ServerOptions options;
  options.writeTimeout = 1s;
  start(options);
  {
    // A sparse 256 MiB file: more than any socket buffer holds.
    std::ofstream(records_->dir() / "huge.mp3");
    fs::resize_file(records_->dir() / "huge.mp3", 256ull << 20);
  }
  RawClient stalled(server_->Port());
  ASSERT_TRUE(stalled.send("GET /history/files/huge.mp3 HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::this_thread::sleep_for(2500ms);  // read nothing while the deadline passes
  std::size_t received = 0;
  bool closed = false;
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!closed && std::chrono::steady_clock::now() < until) {
    received += stalled.receive(200ms).size();
    closed = stalled.peerClosed(0ms);
  }
  EXPECT_TRUE(closed);
  EXPECT_LT(received, 256ull << 20);
  EXPECT_EQ(fetch(url("/history")).status, 200);
}

TEST_F(HostileTest, ClientLeavingDuringAFileDoesNotEndTheProcess) {
  start();
  {
    std::ofstream(records_->dir() / "big.mp3");
    fs::resize_file(records_->dir() / "big.mp3", 64ull << 20);
  }
  for (int i = 0; i < 20; ++i) {
    RawClient leaving(server_->Port());
    ASSERT_TRUE(leaving.send("GET /history/files/big.mp3 HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_NE(leaving.receiveOnce(2s), "");  // the first piece arrives
    leaving.close();  // mid-transfer: the server's next write hits a closed connection
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(fetch(url("/history")).status, 200);
}

// Descriptors run out: each accept fails for as long as a connection
// waits. Before, "http accept failed" was logged 20 times a second; now the
// first failure is logged, repeats once per interval with their count, and
// the waiting client is served once descriptors are free again.
TEST_F(HostileTest, AcceptFailuresWhileDescriptorsRunOutAreLoggedOncePerInterval) {
  std::ostringstream logged;
  log::setConsoleStream(&logged);
  struct Restore {
    ~Restore() { log::setConsoleStream(nullptr); }
  } restore;
  // The sanitizer checks dynamic types and, the first time it meets one,
  // probes memory through a pipe, which it cannot open while descriptors
  // are out: the logger's stream is met once before.
  log::info("descriptors run out next");
  start();
  // So are the server's own types: one request served before, or an I/O
  // thread that first runs on a loaded machine meets them without a pipe.
  // Both ways a connection ends (the server closes it; the client does, an
  // end of file) are met now too, not when a client's cached connection
  // happens to close while descriptors are out.
  ASSERT_EQ(fetch(url("/history")).status, 200);
  {
    RawClient closedByServer(server_->Port());
    ASSERT_TRUE(closedByServer.send("GET /history HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    ASSERT_TRUE(closedByServer.peerClosed(5s));
    RawClient closedByClient(server_->Port());
    ASSERT_TRUE(closedByClient.send("GET /history HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_NE(closedByClient.receiveOnce(5s), "");
  }
  std::this_thread::sleep_for(200ms);
  // And the error codes' categories a failed accept meets.
  for (const auto* category : {&boost::system::system_category(), &boost::system::generic_category(),
                               &boost::asio::error::get_misc_category()}) {
    EXPECT_TRUE(boost::system::error_code(EMFILE, *category).failed());
  }
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(client, 0);
  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  rlimit low = saved;
  low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 1024);
  ::setrlimit(RLIMIT_NOFILE, &low);
  std::vector<int> filler;
  for (int fd; (fd = ::dup(client)) >= 0;) filler.push_back(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(server_->Port());
  const bool connected = ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  std::this_thread::sleep_for(3s);
  for (int fd : filler) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(connected);

  // Served as soon as the pause after the last failure ends.
  const std::string request = "GET /history HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(client, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
  std::string reply;
  char buffer[4096];
  pollfd p{client, POLLIN, 0};
  while (::poll(&p, 1, 10000) > 0) {
    const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    reply.append(buffer, std::size_t(n));
  }
  ::close(client);
  EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
  const std::string text = logged.str();
  std::size_t lines = 0;
  for (auto at = text.find("http accept failed"); at != std::string::npos;
       at = text.find("http accept failed", at + 1)) {
    ++lines;
  }
  EXPECT_GE(lines, 1u) << "the accept never failed: the test did not run out of descriptors";
  EXPECT_LE(lines, 1u) << text;
}

}  // namespace
}  // namespace callvane::http
