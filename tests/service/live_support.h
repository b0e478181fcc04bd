// Helpers for the live-service tests: child processes, a CRM double on
// nats-server that collects what callvane publishes and answers whois, and
// the replayed universal events of a record file.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../ami/test_support.h"
#include "../nats/test_servers.h"
#include "nats/conn.h"

namespace callvane::live {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using callvane::testing::eventually;
using callvane::testing::readFile;
using callvane::testing::readLines;
using callvane::testing::TempDir;

inline std::string binary(const std::string& name) { return std::string(CALLVANE_BINARY_DIR) + "/" + name; }
inline std::string sample(const std::string& name) { return std::string(CALLVANE_SOURCE_DIR) + "/samples/" + name; }

using Child = callvane::testing::ChildProcess;

struct Message {
  std::string subject;
  std::string data;
};

// The CRM's side of the queue: every message on provider.v1.> and
// crm.v1.cmd.call_notify in arrival order, and whois answered by `answer`.
class Crm {
 public:
  using Answer = std::function<std::string(const std::string& request)>;

  explicit Crm(const std::string& url, Answer answer = nullptr) : Crm(urlOptions(url), std::move(answer)) {}
  // With complete options: TLS settings, credentials.
  explicit Crm(nats::Options options, Answer answer = nullptr) {
    auto conn = nats::Connect(std::move(options));
    if (!conn) throw std::runtime_error("crm: " + conn.error().text);
    conn_ = *conn;
    inbox_ = std::make_shared<nats::MsgChannel>(1 << 20);
    conn_->ChanSubscribe("provider.v1.>", inbox_);
    conn_->ChanSubscribe("crm.v1.cmd.call_notify", inbox_);
    if (answer) {
      conn_->Subscribe("crm.v1.cmd.whois", [this, answer](const nats::Msg& msg) {
        {
          std::lock_guard lock(mu_);
          whois_.push_back(msg.Data);
        }
        if (!msg.Reply.empty()) conn_->Publish(msg.Reply, answer(msg.Data));
      });
    }
    conn_->Flush();
    collector_ = std::thread([this] {
      while (auto msg = inbox_->receive()) {
        std::lock_guard lock(mu_);
        messages_.push_back({msg->Subject, msg->Data});
      }
    });
  }
  ~Crm() { close(); }
  void close() {
    if (!conn_) return;
    conn_->Close();
    inbox_->close();
    collector_.join();
    conn_.reset();
  }

  std::vector<Message> messages() const {
    std::lock_guard lock(mu_);
    return messages_;
  }
  std::vector<std::string> whoisRequests() const {
    std::lock_guard lock(mu_);
    return whois_;
  }
  // Universal events: provider.v1.<name> without the service copy and the details.
  std::size_t universal() const {
    std::size_t n = 0;
    for (const auto& m : messages()) n += isUniversal(m.subject);
    return n;
  }
  static bool isUniversal(const std::string& subject) {
    return subject.rfind("provider.v1.", 0) == 0 && subject != "provider.v1.service.calls" &&
           subject != "provider.v1.cdr.detail";
  }

 private:
  static nats::Options urlOptions(const std::string& url) {
    nats::Options o = nats::DefaultOptions();
    o.Servers = {url};
    return o;
  }

  std::shared_ptr<nats::Conn> conn_;
  std::shared_ptr<nats::MsgChannel> inbox_;
  std::thread collector_;
  mutable std::mutex mu_;
  std::vector<Message> messages_;
  std::vector<std::string> whois_;
};

// The text after "listening on 127.0.0.1:" in the simulator's output.
inline std::string simulatorPort(const Child& sim) {
  std::smatch match;
  std::string out;
  if (!eventually([&] {
        out = sim.out();
        return std::regex_search(out, match, std::regex("listening on 127\\.0\\.0\\.1:(\\d+)"));
      })) {
    return "";
  }
  return match[1];
}

inline std::string liveConfig(const std::string& amiPort, int natsPort, const std::string& extra = "") {
  return R"({"ami": {"user": "callvane", "password": "live-secret", "host": "127.0.0.1", "port": ")" + amiPort +
         R"("}, "mq": {"host": "127.0.0.1", "port": ")" + std::to_string(natsPort) +
         R"("}, "database": {"path": "history.db"}, "files": "files", "log_level": 4, "log_path": "logs")" + extra +
         "}";
}

// The universal events `callvane --test FILE -v` prints, as "name: json" lines.
inline std::vector<std::string> replayed(const std::string& file, const fs::path& dir) {
  Child replay({binary("callvane"), "--test", file, "-v", "-c", "config.json"}, dir, "replay");
  if (replay.wait(60s) != 0) return {"replay failed: " + replay.err()};
  std::vector<std::string> events;
  std::istringstream lines(replay.err());
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) events.push_back(line);
  }
  return events;
}

// An event's JSON without what the live link stamps: the times (a time
// never set stays as it is) and the durations computed from them.
inline std::string withoutStampedTimes(const std::string& json) {
  static const std::regex times(R"re("(time|started|answered|finished)":"(?!0001-)[^"]*")re");
  static const std::regex durations(R"re("(duration|conversation)":"?[0-9]+"?)re");
  return std::regex_replace(std::regex_replace(json, times, "\"$1\":\"T\""), durations, "\"$1\":0");
}

// One HTTP/1.1 request over a fresh connection; the status line and body.
inline std::string httpRequest(int port, const std::string& method, const std::string& path,
                               const std::string& form = "") {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return "";
  }
  std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (!form.empty()) {
    request += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(form.size()) +
               "\r\n";
  }
  request += "\r\n" + form;
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string reply;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof(buffer), 0)) > 0;) reply.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return reply;
}

}  // namespace callvane::live
