// The record routes over the real record links: a link handed out by
// "/history/record" downloads once and serves the file it names, and the
// file route cannot be walked out of the download directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <mutex>

#include "history/records.h"
#include "http/http_server.h"
#include "http/ops_routes.h"
#include "test_support.h"

namespace callvane::http {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// Serves every URL with its own text, counting downloads.
class EchoDownloader final : public history::Downloader {
 public:
  Error Download(const std::string& url, int fd) override {
    std::lock_guard lock(mu);
    urls.push_back(url);
    const std::string body = "audio of " + url;
    return ::write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size()) ? Error() : Error("short write");
  }
  std::mutex mu;
  std::vector<std::string> urls;  // guarded by mu
};

TEST(RecordRoutes, LinkDownloadsOnceAndServesItsFile) {
  const fs::path dir = fs::temp_directory_path() / ("callvane-record-routes-" + std::to_string(::getpid()));
  auto downloader = std::make_shared<EchoDownloader>();
  history::FileStorage storage(dir.string(), std::chrono::hours(1), downloader);
  history::Records records(&storage, dir.string(), "http://records.invalid/get%s");
  History history(std::make_unique<FakeDB>());
  FakeSubscriptions subscriptions;
  auto server = SetupHttpServer(&history, &records, nullptr, &subscriptions);
  server->SetAddress("127.0.0.1:0");
  ASSERT_FALSE(server->Start());
  const std::string base = "http://127.0.0.1:" + std::to_string(server->Port());

  Fetched link = fetch(base + "/history/record/2021/05/04/rec%201.wav");
  EXPECT_EQ(link.status, 200);
  EXPECT_EQ(link.body, base + "/history/files/rec_201.wav.mp3");
  EXPECT_EQ(fetch(base + "/history/record/2021/05/04/rec%201.wav").body, link.body);
  {
    std::lock_guard lock(downloader->mu);
    EXPECT_EQ(downloader->urls, std::vector<std::string>{"http://records.invalid/get/2021/05/04/rec%201.wav"});
  }
  const Fetched file = fetch(link.body);
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, "audio of http://records.invalid/get/2021/05/04/rec%201.wav");

  for (const std::string target : {"/history/files/..", "/history/files/%2e%2e", "/history/files/..%2F..%2Fetc%2Fpasswd",
                                   "/history/files/%252e%252e", "/history/files/rec_201.wav.mp3%00",
                                   "/history/files/%2Fetc%2Fpasswd"}) {
    const Fetched got = fetch(base + target);
    EXPECT_EQ(got.status, 404) << target;
  }
  server->Close();
  fs::remove_all(dir);
}

// What only a hostile or broken directory holds: a FIFO (whose open would
// wait for a writer), a symlink out of the directory and a directory. Each
// is answered 404 at once, with no path in the body, and more of them at
// the same time than the server has threads leave /status answering.
TEST(RecordRoutes, FifosLinksAndDirectoriesAreNotFoundAtOnce) {
  const fs::path dir = fs::temp_directory_path() / ("callvane-record-odd-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  history::FileStorage storage(dir.string(), std::chrono::hours(1), std::make_shared<EchoDownloader>());
  fs::create_directories(dir);
  ASSERT_EQ(::mkfifo((dir / "pipe.mp3").c_str(), 0600), 0);
  fs::create_symlink("/etc/passwd", dir / "link.mp3");
  fs::create_directories(dir / "dir.mp3");
  history::Records records(&storage, dir.string(), "http://records.invalid/get%s");
  History history(std::make_unique<FakeDB>());
  FakeSubscriptions subscriptions;
  metrics::Registry registry;
  ServerOptions options;
  options.ioThreads = 2;
  options.workerThreads = 2;
  auto server = SetupHttpServer(&history, &records, nullptr, &subscriptions, options);
  installOpsRoutes(
      server->server().router(), [] { return ServiceStatus{}; }, registry);
  server->SetAddress("127.0.0.1:0");
  ASSERT_FALSE(server->Start());
  const std::string base = "http://127.0.0.1:" + std::to_string(server->Port());

  std::vector<std::future<Fetched>> odd;
  for (int round = 0; round < 3; ++round) {
    for (const char* name : {"pipe.mp3", "link.mp3", "dir.mp3"}) {
      odd.push_back(std::async(std::launch::async, [&base, name] { return fetch(base + "/history/files/" + name); }));
    }
  }
  EXPECT_EQ(fetch(base + "/status").status, 503);  // answered: the links are down in this test
  for (auto& f : odd) {
    const Fetched got = f.get();
    EXPECT_EQ(got.error, "");
    EXPECT_EQ(got.status, 404);
    EXPECT_EQ(got.body, "not found");
  }
  // Nor does a missing file's answer tell where the files are.
  const Fetched missing = fetch(base + "/history/files/none.mp3");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body.find(dir.string()), std::string::npos);
  // The server still stops at once: nothing waits on the FIFO.
  const auto before = std::chrono::steady_clock::now();
  server->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace callvane::http
