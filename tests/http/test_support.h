// Clients and doubles for the HTTP tests: a libcurl client (a real HTTP
// client, as browsers and the CRM would be), a raw socket for what no
// well-behaved client does, and small fakes of the history store, the
// record links, the command API and the subscriptions.
#pragma once

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "api/command_interface.h"
#include "delivery/subscription.h"
#include "history/history.h"
#include "history/records_getter.h"

namespace callvane::http::testing {

struct Fetched {
  long status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string error;  // transport failure, empty on success

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  bool has(const std::string& name) const { return headers.count(name) > 0; }
};

struct FetchOptions {
  std::string method = "GET";
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
  bool sendBody = false;
  long timeoutMs = 10000;
  std::string caFile;  // for https: the only CA trusted
};

inline Fetched fetch(const std::string& url, const FetchOptions& options = {}) {
  Fetched out;
  CURL* curl = curl_easy_init();
  curl_slist* list = nullptr;
  for (const auto& h : options.headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, options.timeoutMs);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  if (!options.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, options.caFile.c_str());
  if (options.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (options.method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, options.method.c_str());
  }
  if (options.sendBody || !options.body.empty()) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, options.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(options.body.size()));
    if (options.method == "GET") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "POST");
  }
  auto onBody = +[](char* data, size_t size, size_t n, void* user) -> size_t {
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
  };
  auto onHeader = +[](char* data, size_t size, size_t n, void* user) -> size_t {
    std::string line(data, size * n);
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      std::string value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
      while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
      (*static_cast<std::map<std::string, std::string>*>(user))[name] = value;
    }
    return size * n;
  };
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &out.headers);
  const CURLcode rc = curl_easy_perform(curl);
  if (rc != CURLE_OK) out.error = curl_easy_strerror(rc);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return out;
}

// A plain TCP connection to the server, for slow, silent or half-written
// requests.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() { close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  // Ends the sending side only; the client still reads.
  void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  bool send(std::string_view bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Reads until the peer closes or `wait` passes without data; returns
  // what arrived.
  std::string receive(std::chrono::milliseconds wait) {
    std::string out;
    char buf[4096];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) break;
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closedByPeer_ = true;
        break;
      }
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  // One read of whatever has arrived within `wait`.
  std::string receiveOnce(std::chrono::milliseconds wait) {
    char buf[4096];
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return {};
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }
  // True once the server has closed the connection (reads end).
  bool peerClosed(std::chrono::milliseconds wait) {
    receive(wait);
    return closedByPeer_;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closedByPeer_ = false;
};

// A history store that answers from fixed lists and remembers what it was
// asked.
class FakeDB final : public DBWrapper {
 public:
  std::vector<Record> records;  // in key order; GetRange serves those numbered >= offset
  std::vector<Detail> details;  // newest first
  std::string failWith;         // when set, reads fail with this text
  std::mutex mu;
  std::vector<std::string> sections;  // guarded by mu
  std::vector<std::string> offsets;   // guarded by mu

  Error Close() override { return {}; }
  Expected<std::vector<Record>> GetRange(std::string_view section, std::string_view offset, int n) override {
    {
      std::lock_guard lock(mu);
      sections.emplace_back(section);
      offsets.emplace_back(offset);
    }
    if (!failWith.empty()) return Error(failWith);
    std::vector<Record> out;
    for (const auto& r : records) {
      if (static_cast<int>(out.size()) >= n) break;
      if (recordKey(std::stoull(r.No)) >= std::string(offset)) out.push_back(r);
    }
    return out;
  }
  Expected<std::vector<Detail>> GetReverse(std::string_view section, int n) override {
    {
      std::lock_guard lock(mu);
      sections.emplace_back(section);
    }
    if (!failWith.empty()) return Error(failWith);
    std::vector<Detail> out(details.begin(), details.begin() + std::min<std::size_t>(n, details.size()));
    return out;
  }
  Error Put(std::string_view, Record&) override { return {}; }
  Error PutDetail(std::string_view, const Detail&, int) override { return {}; }
};

inline UniversalCdrDetail cdrDetail(const std::string& callId, const std::string& started) {
  UniversalCdrDetail d;
  d.Event = std::string(uni::kCdrDetailEvent);
  d.CallId = callId;
  d.Status = "ANSWER";
  d.Started = started;
  d.From = UniversalCaller("PJSIP/201", "201");
  d.To = UniversalCaller("", "202");
  d.Duration = 12;
  return d;
}

inline Record historyRecord(std::uint64_t number) {
  Record r;
  r.No = std::to_string(number);
  r.Cdr.Event = std::string(uni::kCdrEvent);
  r.Cdr.EntireID = "group-" + std::to_string(number);
  r.Cdr.Details.push_back(cdrDetail(r.Cdr.EntireID + "-1", "2021-05-04T10:15:30+03:00"));
  return r;
}

// Record links over a directory the test fills; GetPath answers from a map.
class FakeRecords final : public history::RecordsGetter {
 public:
  explicit FakeRecords(std::filesystem::path dir) : dir_(std::move(dir)) { std::filesystem::create_directories(dir_); }
  ~FakeRecords() override { std::filesystem::remove_all(dir_); }

  const std::filesystem::path& dir() const { return dir_; }
  void addFile(const std::string& name, const std::string& content) {
    std::ofstream(dir_ / name, std::ios::binary) << content;
  }

  std::mutex mu;
  std::map<std::string, std::string> paths;  // id -> file name; guarded by mu
  std::vector<std::string> asked;            // guarded by mu

  Expected<std::string> GetPath(const std::string& record) override {
    std::lock_guard lock(mu);
    asked.push_back(record);
    auto it = paths.find(record);
    if (it == paths.end()) return Error("record server said no");
    return it->second;
  }
  Expected<history::FileHandle> GetFile(const std::string& name) override {
    if (name.empty() || name.find('/') != std::string::npos || name == "..") {
      return Error(ErrorKind::NotFound, "open " + name + ": no such file or directory");
    }
    const int fd = ::open((dir_ / name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error(ErrorKind::NotFound, "open " + name + ": no such file or directory");
    return history::FileHandle(fd);
  }

 private:
  std::filesystem::path dir_;
};

class FakeCommands final : public api::CommandInterface {
 public:
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> calls;  // guarded by mu

  std::string Invoke(std::string_view command, std::string_view payload) override {
    std::lock_guard lock(mu);
    calls.emplace_back(command, payload);
    if (command == "daemon.asterisk.ping") return R"({"result":"PONG"})";
    return R"({"result":"Error: command not found"})";
  }
};

class FakeSubscriptions final : public delivery::Subscription {
 public:
  std::mutex mu;
  std::vector<std::string> calls;  // "sub session user extension" or "unsub session"; guarded by mu

  void Subscribe(const std::string& session, const std::string& user, const std::string& extension) override {
    std::lock_guard lock(mu);
    calls.push_back("sub " + session + " " + user + " " + extension);
  }
  void Unsubscribe(const std::string& session) override {
    std::lock_guard lock(mu);
    calls.push_back("unsub " + session);
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(mu);
    return std::exchange(calls, {});
  }
};

}  // namespace callvane::http::testing
