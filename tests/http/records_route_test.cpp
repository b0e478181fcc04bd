// The record routes over the real record links: a link handed out by
// "/history/record" downloads once and serves the file it names, and the
// file route cannot be walked out of the download directory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "history/records.h"
#include "http/http_server.h"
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

}  // namespace
}  // namespace callvane::http
