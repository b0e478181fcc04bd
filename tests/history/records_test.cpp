// Record links: downloads from a small local record server (files, error
// statuses, slow and oversized answers, a redirect to a local file), the
// naming and escaping rules, expiry, the directory cleared at start, and
// GetFile never leaving the download directory.
#include "history/records.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

namespace callvane::history {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A record server on a free loopback port. Targets:
//   /status/<code>   answers that status with an error page
//   /slow...         promises 100 bytes, sends 3 and stalls
//   /big...          sends 10 MiB
//   /delay...        answers after 300 ms
//   /to-file         redirects to file:///etc/hostname
//   anything else    200 with "body of <target>"
// A leading "/records" is ignored (the tests' request template has it).
class RecordServer {
 public:
  // The port in addr stays 0, so the kernel picks a free one and getsockname reads it back. The
  // socket listens before the thread starts, so a client that connects at once waits in the queue
  // instead of being refused.
  RecordServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  // The order matters: stop_ ends the serving loops, the shutdown wakes the blocked accept, and
  // the acceptor is joined before the connections because until then it can still add threads to
  // the list.
  ~RecordServer() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    std::lock_guard lock(mu_);
    for (auto& t : connections_) t.join();
  }

  std::uint16_t port() const { return port_; }
  // Returns a copy taken under the lock, since connection threads may append while a test looks at
  // the list.
  std::vector<std::string> targets() {
    std::lock_guard lock(mu_);
    return targets_;
  }

 private:
  // Each connection gets its own thread, so a stalled answer does not hold up the next request. A
  // failing accept ends the loop, which is how the destructor's shutdown gets through.
  void acceptLoop() {
    while (!stop_) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      std::lock_guard lock(mu_);
      connections_.emplace_back([this, fd] { serve(fd); });
    }
  }
  // Without MSG_NOSIGNAL, writing to a client that has already hung up would raise SIGPIPE and
  // kill the whole test process.
  void sendAll(int fd, const std::string& bytes) { ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // Handles one request and then closes the connection. Only the method and target of the request
  // line are used; the headers are read just to find the blank line that ends them.
  void serve(int fd) {
    std::string request;
    char buf[2048];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
    }
    std::istringstream first(request);
    std::string method, target;
    first >> method >> target;
    {
      // Recorded before anything is sent, so a test that has its answer is sure to find the target
      // in the list.
      std::lock_guard lock(mu_);
      targets_.push_back(target);
    }
    std::string route = target;
    // Erases 8 of the 9 characters matched, keeping the slash: "/records/status/404/rec.mp3"
    // becomes "/status/404/rec.mp3".
    if (route.rfind("/records/", 0) == 0) route.erase(0, 8);
    if (route.rfind("/status/", 0) == 0) {
      // The three characters after "/status/" are the code. The Content-Length of 10 is the exact
      // length of "error page".
      const std::string code = route.substr(8, 3);
      sendAll(fd, "HTTP/1.1 " + code + " Oops\r\nContent-Length: 10\r\nConnection: close\r\n\r\nerror page");
    } else if (route.rfind("/slow", 0) == 0) {
      sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc");
      // Holds the connection open without sending more. The 50 ms poll lets the thread notice
      // stop_ even when the client stays silent, so the destructor can join it.
      while (!stop_) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0 && ::recv(fd, buf, sizeof buf, 0) <= 0) break;  // the client gave up
      }
    } else if (route.rfind("/big", 0) == 0) {
      // 160 chunks of 65536 bytes make 10485760, ten times the fixture's limit of 1048576. A
      // client that gives up early makes send fail, which ends the loop.
      const std::string chunk(64 * 1024, 'x');
      sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(160 * chunk.size()) + "\r\n\r\n");
      for (int i = 0; i < 160 && !stop_; ++i) {
        if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) break;
      }
    } else if (route == "/to-file") {
      sendAll(fd, "HTTP/1.1 302 Found\r\nLocation: file:///etc/hostname\r\nContent-Length: 0\r\n\r\n");
    } else {
      if (route.rfind("/delay", 0) == 0) std::this_thread::sleep_for(300ms);
      // The body repeats the target as received, with "/records" still on it, so a file's content
      // shows which URL it was downloaded from.
      const std::string body = "body of " + target;
      sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nConnection: close\r\n\r\n" + body);
    }
    ::close(fd);
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  // Atomic because the acceptor and the connection threads read it without holding mu_.
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> connections_;  // guarded by mu_
  std::vector<std::string> targets_;      // guarded by mu_
};

// Reads from the descriptor's current position to the end. A read error also ends the loop, and
// the bytes read so far are returned.
std::string readAll(FileHandle& file) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(file.fd(), buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// Runs real downloads against the local server, but with a clock the test controls: links age only
// when a test adds to now_, so an hour's expiry needs no waiting.
class RecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run in parallel out of each other's
    // directories.
    dir_ = (fs::temp_directory_path() / ("callvane-records-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name()))
               .string();
    make();
  }
  void TearDown() override {
    // Records was given a plain pointer to the storage, so it goes first; the directory is removed
    // once neither object is left to use it.
    records_.reset();
    storage_.reset();
    fs::remove_all(dir_);
  }
  // Builds the storage and Records afresh on the same directory; calling it again within a test
  // acts as a restart. A null downloader means curl with a 1 s timeout and a 1 MiB limit. An empty
  // template means the local server, so a truly empty one cannot be set up through here.
  void make(std::shared_ptr<Downloader> downloader = nullptr, std::string requestTemplate = "") {
    if (!downloader) {
      DownloadLimits limits;
      limits.timeout = 1000ms;
      limits.maxBytes = 1024 * 1024;
      downloader = std::make_shared<CurlDownloader>(limits);
    }
    if (requestTemplate.empty()) requestTemplate = base() + "/records%s";
    records_.reset();
    storage_.reset();
    // As the service starts: the directory is claimed (and cleared) first.
    ASSERT_FALSE(claimFilesDirectory(dir_));
    // The lambda reads now_ at each call, so a later change to the member is seen by the storage
    // already built.
    storage_ = std::make_unique<FileStorage>(dir_, 1h, downloader, [this] { return now_; }, 0s);
    records_ = std::make_unique<Records>(storage_.get(), dir_, requestTemplate);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  // A failure comes back as its error text in angle brackets, so a comparison with the expected
  // body fails and prints the reason.
  std::string content(const std::string& name) {
    auto file = records_->GetFile(name);
    if (!file) return "<" + file.error().text + ">";
    return readAll(*file);
  }
  // Counts the directory's direct entries, subdirectories included, but not the marker, so 0 means
  // no download is left. A directory that cannot be opened also counts as 0.
  std::size_t filesInDir() const {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = fs::directory_iterator(dir_, ec); !ec && it != fs::directory_iterator(); ++it) {
      n += it->path().filename() != kFilesMarker;
    }
    return n;
  }

  RecordServer server_;
  std::string dir_;
  FileStorage::Clock::time_point now_ = FileStorage::Clock::now();
  std::unique_ptr<FileStorage> storage_;
  std::unique_ptr<Records> records_;
};

TEST_F(RecordsTest, OneDownloadPerIdWithinTheHour) {
  auto first = records_->GetPath("/2021/05/04/rec-1.wav");
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(*first, "rec-1.wav.mp3");
  // One minute short of the hour, so the link is still valid. The single target recorded below
  // shows that the second call sent no request.
  now_ += 59min;
  auto second = records_->GetPath("/2021/05/04/rec-1.wav");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(server_.targets(), std::vector<std::string>{"/records/2021/05/04/rec-1.wav"});
  EXPECT_EQ(content(*first), "body of /records/2021/05/04/rec-1.wav");
}

TEST_F(RecordsTest, LocalNamesAndDownloadUrls) {
  struct Case {
    std::string id;
    std::string name;    // local file name
    std::string target;  // what the record server was asked for
  };
  // A final ".mp3" is accepted in either case and not added twice, while other names get it
  // appended. Spaces, ";" and "&" become "_" in the local name, and an id ending in a slash is
  // named after its last directory, "b" for "/b/".
  const std::vector<Case> cases = {
      {"/a/rec.MP3", "rec.MP3", "/records/a/rec.MP3"},
      {"/a/rec.wav", "rec.wav.mp3", "/records/a/rec.wav"},
      {"/a/rec 1.mp3", "rec_1.mp3", "/records/a/rec%2B1.mp3"},  // escaped "+" for the space, then "%2B"
      {"/a+b/rec.mp3", "rec.mp3", "/records/a%2Bb/rec.mp3"},
      {"/a/rec 2.wav", "rec_2.wav.mp3", "/records/a/rec%202.wav"},  // no escaping step; the space is still sent encoded
      {"/a/x;y&z.mp3", "x_y_z.mp3", "/records/a/x%3By%26z.mp3"},
      {"/b/", "b.mp3", "/records/b/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto name = records_->GetPath(c.id);
    ASSERT_TRUE(name) << name.error().text;
    EXPECT_EQ(*name, c.name);
    // Calling back() on an empty vector is undefined, so the test must stop here if no request
    // arrived.
    ASSERT_FALSE(server_.targets().empty());
    EXPECT_EQ(server_.targets().back(), c.target);
    EXPECT_EQ(content(c.name), "body of " + c.target);
  }
}

TEST_F(RecordsTest, SameFileNameForTwoIdsKeepsTwoFiles) {
  auto first = records_->GetPath("/day1/rec.wav");
  // The second link is 30 minutes younger. After 31 more minutes the first is 61 minutes old and
  // past the hour, the second only 31. The "-2" that sets its name apart goes before the final
  // ".mp3".
  now_ += 30min;
  auto second = records_->GetPath("/day2/rec.wav");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, "rec.wav.mp3");
  EXPECT_EQ(*second, "rec.wav-2.mp3");
  EXPECT_EQ(content(*second), "body of /records/day2/rec.wav");

  // The first link expires; its file goes, the second link's stays.
  now_ += 31min;
  storage_->sweep();
  EXPECT_FALSE(storage_->Get("/day1/rec.wav"));
  EXPECT_FALSE(records_->GetFile(*first));
  EXPECT_EQ(content(*second), "body of /records/day2/rec.wav");
  // Its name is free again for the next download.
  auto again = records_->GetPath("/day1/rec.wav");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, "rec.wav.mp3");
}

TEST_F(RecordsTest, ExpiryDeletesTheFileAndTheNextRequestDownloadsAgain) {
  auto name = records_->GetPath("/x/rec.mp3");
  ASSERT_TRUE(name);
  now_ += 61min;
  EXPECT_FALSE(storage_->Get("/x/rec.mp3"));  // expired before any sweep
  storage_->sweep();
  EXPECT_EQ(filesInDir(), 0u);
  auto renewed = records_->GetPath("/x/rec.mp3");
  ASSERT_TRUE(renewed);
  // Two requests show that the renewed link came from a new download and not from the expired
  // file.
  EXPECT_EQ(server_.targets().size(), 2u);
  EXPECT_EQ(content(*renewed), "body of /records/x/rec.mp3");
}

TEST_F(RecordsTest, ExpiredButUnsweptLinkDoesNotLoseItsNewFile) {
  // The same id downloaded again after expiry, before the sweep ran: the
  // sweep must not delete the new download.
  ASSERT_TRUE(records_->GetPath("/x/rec.mp3"));
  now_ += 61min;
  auto renewed = records_->GetPath("/x/rec.mp3");
  ASSERT_TRUE(renewed);
  storage_->sweep();
  EXPECT_EQ(content(*renewed), "body of /records/x/rec.mp3");
  // Exactly one file: the new download survived and the expired one left no second copy behind.
  EXPECT_EQ(filesInDir(), 1u);
}

TEST_F(RecordsTest, StartClearsTheDirectory) {
  ASSERT_TRUE(records_->GetPath("/x/old.mp3"));
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // restart.
  std::ofstream(fs::path(dir_) / "stray.mp3") << "left over";
  fs::create_directories(fs::path(dir_) / "kept");
  // The marker from the first claim is still there, which is what permits this one to clear the
  // directory.
  make();
  EXPECT_EQ(filesInDir(), 1u) << "only the subdirectory, which callvane never makes, stays";
  EXPECT_TRUE(fs::exists(fs::path(dir_) / "kept"));
  EXPECT_TRUE(fs::exists(fs::path(dir_) / kFilesMarker));
  // The new storage starts with no links, so the old id is unknown even though its hour has not
  // passed.
  EXPECT_FALSE(storage_->Get("/x/old.mp3"));
  EXPECT_FALSE(records_->GetFile("old.mp3"));
}

// The start-up clear deletes only from a directory callvane marked as its
// own: a wrong `files` setting naming someone's directory is refused with
// everything in it left as it was.
TEST(FilesDirectory, ClaimClearsOnlyWhatCallvaneMarkedAsItsOwn) {
  const fs::path root = fs::temp_directory_path() / ("callvane-claim-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  auto count = [](const fs::path& dir) {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(dir)) n += entry.path().filename() != kFilesMarker;
    return n;
  };

  // Missing: made, with the marker.
  EXPECT_FALSE(claimFilesDirectory((root / "new" / "files").string()));
  EXPECT_TRUE(fs::exists(root / "new" / "files" / kFilesMarker));

  // Empty: taken, with the marker.
  fs::create_directories(root / "empty");
  EXPECT_FALSE(claimFilesDirectory((root / "empty").string()));
  EXPECT_TRUE(fs::exists(root / "empty" / kFilesMarker));

  // Someone else's: refused, nothing touched.
  fs::create_directories(root / "theirs" / "sub");
  std::ofstream(root / "theirs" / "history.db") << "the call history";
  const Error refused = claimFilesDirectory((root / "theirs").string());
  EXPECT_EQ(refused.kind, ErrorKind::Invalid) << refused.text;
  EXPECT_NE(refused.text.find("holds files callvane did not put there"), std::string::npos) << refused.text;
  // The two entries are "sub" and "history.db", both still in place.
  EXPECT_EQ(count(root / "theirs"), 2u);
  EXPECT_FALSE(fs::exists(root / "theirs" / kFilesMarker));
  // Subdirectories alone are enough for a refusal; only a directory with nothing in it is taken
  // without a marker.
  fs::create_directories(root / "only-dirs" / "sub");
  EXPECT_EQ(claimFilesDirectory((root / "only-dirs").string()).kind, ErrorKind::Invalid);

  // Ours: the files and links of the earlier run go, the rest stays; a link
  // is removed, never what it points at.
  std::ofstream(root / "empty" / "rec.mp3") << "recording";
  fs::create_symlink(root / "theirs" / "history.db", root / "empty" / "link.mp3");
  fs::create_directories(root / "empty" / "sub");
  EXPECT_FALSE(claimFilesDirectory((root / "empty").string()));
  // Of the three entries added, only "sub" remains. The count for "theirs" below shows that
  // deleting the link left its target alone.
  EXPECT_EQ(count(root / "empty"), 1u);
  EXPECT_TRUE(fs::exists(root / "empty" / "sub"));
  EXPECT_EQ(count(root / "theirs"), 2u);

  // A file is not a directory.
  EXPECT_EQ(claimFilesDirectory((root / "theirs" / "history.db").string()).kind, ErrorKind::Invalid);
  fs::remove_all(root);
}

TEST_F(RecordsTest, FailedDownloadsLinkNothingAndLeaveNoFile) {
  struct Case {
    std::string id;
    std::string errorHas;
    ErrorKind kind;
  };
  // Every error status is reported as NotFound, 500 as well as 404. The timeout and size texts
  // follow from the limits set in make(): 1000 ms and 1024 * 1024 bytes.
  const std::vector<Case> cases = {
      {"/status/404/rec.mp3", "status 404", ErrorKind::NotFound},
      {"/status/500/rec.mp3", "status 500", ErrorKind::NotFound},
      {"/slow/rec.mp3", "no complete answer within 1 s", ErrorKind::Timeout},
      {"/big/rec.mp3", "larger than 1048576 bytes", ErrorKind::Invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto started = std::chrono::steady_clock::now();
    auto got = records_->GetPath(c.id);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().text.find(c.errorHas), std::string::npos) << got.error().text;
    EXPECT_EQ(got.error().kind, c.kind);
    // A loose bound that tells a working timeout from a hang without failing on a busy machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_FALSE(storage_->Get(c.id));
    EXPECT_EQ(filesInDir(), 0u);
  }
}

TEST_F(RecordsTest, UnreachableServerAndEmptyTemplateFail) {
  // Bound but never put into listening state, so connections are refused while no other process
  // can take the port. It is closed only after the request.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);  // a port with nobody listening
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  make(nullptr, "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/records%s");
  auto got = records_->GetPath("/x/rec.mp3");
  ::close(fd);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text.rfind("Get \"http://127.0.0.1:", 0), 0u) << got.error().text;
  EXPECT_FALSE(storage_->Get("/x/rec.mp3"));

  // Built directly, because make() would replace the empty template with the local server's.
  Records empty(storage_.get(), dir_, "");  // the configuration's default: no URL at all
  got = empty.GetPath("/x/rec.mp3");
  ASSERT_FALSE(got);
  EXPECT_FALSE(storage_->Get("/x/rec.mp3"));
  EXPECT_EQ(filesInDir(), 0u);
}

TEST_F(RecordsTest, RedirectToALocalFileIsNotFollowed) {
  // Following the redirect would store a file of this machine as if it were a recording.
  auto got = records_->GetPath("/to-file");
  ASSERT_FALSE(got);
  EXPECT_EQ(filesInDir(), 0u);
}

TEST_F(RecordsTest, IdCannotMoveTheDownloadToAnotherServer) {
  make(nullptr, base() + "%s");  // the id follows the host directly
  auto evil = records_->GetPath("@evil.invalid/rec.mp3");
  ASSERT_FALSE(evil);
  EXPECT_EQ(evil.error().kind, ErrorKind::Invalid);
  EXPECT_TRUE(server_.targets().empty());
  auto port = records_->GetPath(":1/rec.mp3");
  EXPECT_FALSE(port);
  auto fine = records_->GetPath("/plain/rec.mp3");
  ASSERT_TRUE(fine) << fine.error().text;
  // The one recorded target also shows that the ":1" id sent no request to this server.
  EXPECT_EQ(server_.targets(), std::vector<std::string>{"/plain/rec.mp3"});
}

TEST_F(RecordsTest, ConcurrentRequestsForOneIdShareOneDownload) {
  std::vector<std::future<Expected<std::string>>> calls;
  for (int i = 0; i < 8; ++i) {
    // The async policy gives each call its own thread. The server's 300 ms delay keeps the first
    // download running while the others ask for the same id.
    calls.push_back(std::async(std::launch::async, [this] { return records_->GetPath("/delay/rec.mp3"); }));
  }
  for (auto& call : calls) {
    auto name = call.get();
    ASSERT_TRUE(name) << name.error().text;
    EXPECT_EQ(*name, "rec.mp3");
  }
  EXPECT_EQ(server_.targets().size(), 1u);
}

// A downloader that writes part of a body and then fails, as a connection
// lost halfway would.
class HalfwayDownloader final : public Downloader {
 public:
  Error Download(const std::string&, int fd) override {
    // The bytes reach the file before the error is returned, so there is a partly written file for
    // the caller to remove.
    EXPECT_EQ(::write(fd, "partial", 7), 7);
    return Error(ErrorKind::Io, "connection reset by peer");
  }
};

TEST_F(RecordsTest, DownloadFailingHalfwayLeavesNothingBehind) {
  make(std::make_shared<HalfwayDownloader>());
  auto got = records_->GetPath("/x/rec.mp3");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, "connection reset by peer");
  EXPECT_FALSE(storage_->Get("/x/rec.mp3"));
  EXPECT_EQ(filesInDir(), 0u);
  // The name was not kept reserved.
  make();
  EXPECT_EQ(*records_->GetPath("/x/rec.mp3"), "rec.mp3");
}

TEST_F(RecordsTest, GetFileNeverLeavesTheDirectory) {
  ASSERT_TRUE(records_->GetPath("/x/ok.mp3"));
  // Placed beside the download directory, so the "../" names below lead to a file that really
  // exists and a refusal is not just a missing file.
  const fs::path outside = fs::path(dir_).parent_path() / ("callvane-secret-" + std::to_string(::getpid()));
  std::ofstream(outside) << "secret";
  fs::create_symlink(outside, fs::path(dir_) / "link.mp3");
  fs::create_directory(fs::path(dir_) / "sub.mp3");
  // The name with an embedded null is given its length, 12, because otherwise the string would end
  // at the null and be the valid "ok.mp3".
  const std::vector<std::string> refused = {
      "",
      ".",
      "..",
      "../" + outside.filename().string(),
      "..%2f" + outside.filename().string(),
      "%2e%2e",
      "%2E%2E%2F",
      "a/b",
      outside.string(),
      "..\\" + outside.filename().string(),
      std::string("ok.mp3\0/../x", 12),
      "link.mp3",  // a link out of the directory
      "sub.mp3",   // not a file
      "nothing.mp3",
  };
  for (const auto& name : refused) {
    auto got = records_->GetFile(name);
    EXPECT_FALSE(got) << name;
    if (!got) {
      // Forbidden and missing names give the same kind of error, so the caller cannot tell them
      // apart by it.
      EXPECT_EQ(got.error().kind, ErrorKind::NotFound) << name;
    }
  }
  // A proper name still works, so the refusals above do not come from GetFile failing altogether.
  EXPECT_EQ(content("ok.mp3"), "body of /records/x/ok.mp3");
  // This file lies outside dir_, so TearDown would not remove it.
  fs::remove(outside);
}

TEST(RecordUrls, FormattingAndEscaping) {
  // The id is inserted as it is, so its leading slash doubles the template's, and "%%" becomes a
  // single "%". Only the first "%s" is filled; the next line shows a second one left standing.
  EXPECT_EQ(formatTemplate("http://r/%s?x=%%", "/a"), "http://r//a?x=%");
  EXPECT_EQ(formatTemplate("http://r/get?f=%s&g=%s", "a"), "http://r/get?f=a&g=%s");
  EXPECT_EQ(formatTemplate("", "a"), "");
  EXPECT_EQ(queryEscape("a b+c/~._-"), "a+b%2Bc%2F~._-");
  EXPECT_EQ(pathBase("http://r/a/b.wav"), "b.wav");
  EXPECT_EQ(pathBase("http://r/a/"), "a");
  EXPECT_EQ(pathBase(""), ".");
  // An empty URL has the base ".", and appending ".mp3" gives "..mp3".
  EXPECT_EQ(localFileName(""), "..mp3");
  // 300 letters with ".wav" and the added ".mp3" would be 308 characters; the name is cut to 200.
  EXPECT_EQ(localFileName("http://r/" + std::string(300, 'n') + ".wav").size(), 200u);
  // Port 80 is the default for http, so writing it out changes nothing. In the next case "r" is
  // only the user name and the host is "evil"; in the last one the scheme differs.
  EXPECT_TRUE(sameServer("http://r:80/a", "http://r/b"));
  EXPECT_FALSE(sameServer("http://r@evil/a", "http://r/b"));
  EXPECT_FALSE(sameServer("https://r/a", "http://r/b"));
}

}  // namespace
}  // namespace callvane::history
