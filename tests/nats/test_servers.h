// Peers for the NATS client tests: the real nats-server, started on a free
// loopback port and stopped at the end, and a scripted fake server for what
// the real one never does (a stale-connection error line, unanswered PINGs,
// malformed lines).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/channel.h"

namespace callvane::nats::testing {

// A port nobody listens on right now.
inline int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

inline bool portAccepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

// The nats-server binary. The tests cannot run without it, so its absence
// is a failure, not a skip.
inline std::string natsServerBinary() {
  for (const char* candidate : {"/usr/sbin/nats-server", "/usr/bin/nats-server", "/usr/local/bin/nats-server"}) {
    if (::access(candidate, X_OK) == 0) return candidate;
  }
  if (const char* path = std::getenv("PATH")) {
    const std::string paths = path;
    std::size_t start = 0;
    while (start <= paths.size()) {
      std::size_t end = paths.find(':', start);
      if (end == std::string::npos) end = paths.size();
      const std::string candidate = paths.substr(start, end - start) + "/nats-server";
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      start = end + 1;
    }
  }
  throw std::runtime_error("nats-server not found: install it (scripts/install-deps.sh) to run the NATS tests");
}

// A temporary directory removed at the end.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/callvane-nats-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name, const std::string& contents) const {
    const std::string p = path_ + "/" + name;
    std::ofstream(p) << contents;
    return p;
  }

 private:
  std::string path_;
};

// A CA and a server certificate for 127.0.0.1, made with the openssl tool.
struct TestCertificates {
  TempDir dir;
  std::string ca, cert, key, otherCa;

  TestCertificates() {
    const std::string d = dir.path();
    const std::string ext = dir.file("san.ext", "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
    const std::string quiet = " 2>/dev/null";
    const std::string script =
        "cd " + d + " && " +
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=test-ca" + quiet +
        " && openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1" + quiet +
        " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2"
        " -extfile " +
        ext + quiet +
        " && openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other.pem -days 2 -subj /CN=other" +
        quiet;
    if (std::system(script.c_str()) != 0) throw std::runtime_error("openssl could not make test certificates");
    ca = d + "/ca.pem";
    cert = d + "/server.pem";
    key = d + "/server.key";
    otherCa = d + "/other.pem";
  }

  // A nats-server configuration file that requires TLS with this certificate.
  std::string serverConfig() const {
    return dir.file("tls.conf", "tls {\n  cert_file: \"" + cert + "\"\n  key_file: \"" + key + "\"\n}\n");
  }
};

// One nats-server process on 127.0.0.1. Extra arguments (cluster, config
// file) are kept across restarts, and so is the port.
class NatsServer {
 public:
  // `binary` empty: the installed nats-server. Benches pass another build.
  explicit NatsServer(std::vector<std::string> extraArgs = {}, int port = 0, std::string binary = {})
      : binary_(binary.empty() ? natsServerBinary() : std::move(binary)),
        port_(port == 0 ? freePort() : port),
        args_(std::move(extraArgs)) {
    start();
  }
  ~NatsServer() { stop(); }
  NatsServer(const NatsServer&) = delete;
  NatsServer& operator=(const NatsServer&) = delete;

  int port() const { return port_; }
  std::string url() const { return "nats://127.0.0.1:" + std::to_string(port_); }

  void start() {
    if (pid_ > 0) return;
    std::vector<std::string> argv = {binary_, "-a", "127.0.0.1", "-p", std::to_string(port_)};
    argv.insert(argv.end(), args_.begin(), args_.end());
    pid_ = ::fork();
    if (pid_ == 0) {
      // The server goes down with the test binary, even when a test crashes.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      std::vector<char*> raw;
      for (auto& a : argv) raw.push_back(a.data());
      raw.push_back(nullptr);
      const int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      ::execv(raw[0], raw.data());
      ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!portAccepts(port_)) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("nats-server exited at start");
      }
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("nats-server did not start: " + binary_);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // SIGKILL: the server vanishes as in a crash.
  void kill() { stopWith(SIGKILL); }
  // SIGTERM, and SIGKILL when the server has not ended within five seconds:
  // a frozen or wedged server must not hang the test.
  void stop() { stopWith(SIGTERM); }
  // Makes the server read its configuration file again.
  void reload() {
    if (pid_ > 0) ::kill(pid_, SIGHUP);
  }
  // SIGSTOP: the process stays, its sockets stay open and the kernel keeps
  // accepting bytes for it until the buffers are full, but nothing is read
  // or answered; thaw() lets it go on.
  void freeze() {
    if (pid_ > 0) ::kill(pid_, SIGSTOP);
  }
  void thaw() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
  }

 private:
  void stopWith(int sig) {
    if (pid_ <= 0) return;
    ::kill(pid_, sig);
    // A stopped process holds a SIGTERM until it runs again.
    if (sig != SIGKILL) ::kill(pid_, SIGCONT);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
  }

  std::string binary_;
  int port_;
  std::vector<std::string> args_;
  pid_t pid_ = -1;
};

// One accepted connection of the fake server, as its script sees it.
class FakePeer {
 public:
  explicit FakePeer(int fd) : fd_(fd) {}
  ~FakePeer() { ::close(fd_); }

  void send(const std::string& text) { ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL); }

  // The next line without CR LF; nullopt when the client closed or `timeout` passed.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const std::size_t lf = buffer_.find('\n');
      if (lf != std::string::npos) {
        std::string line = buffer_.substr(0, lf);
        buffer_.erase(0, lf + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      timeval tv{static_cast<time_t>(left.count() / 1000), static_cast<suseconds_t>((left.count() % 1000) * 1000)};
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
      char chunk[4096];
      const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
      if (n == 0) return std::nullopt;
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        return std::nullopt;
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // What is buffered, or else the bytes of one read (empty when the client
  // closed or `timeout` passed).
  std::string readSome(std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
    if (!buffer_.empty()) return std::exchange(buffer_, {});
    timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    char chunk[4096];
    const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
    return n > 0 ? std::string(chunk, static_cast<std::size_t>(n)) : std::string();
  }

  // Reads lines until one starts with `prefix`; returns it.
  std::optional<std::string> expect(const std::string& prefix) {
    while (auto line = readLine()) {
      if (line->rfind(prefix, 0) == 0) return line;
    }
    return std::nullopt;
  }

  // The usual opening: INFO, then CONNECT and PING answered with PONG.
  // Returns the CONNECT line.
  std::string handshake(const std::string& info = R"({"server_id":"fake","version":"2.9.0","max_payload":1048576})") {
    send("INFO " + info + "\r\n");
    std::string connect = readLine().value_or("");
    readLine();  // PING
    send("PONG\r\n");
    return connect;
  }

 private:
  int fd_;
  std::string buffer_;
};

// A scripted server on a free loopback port. Each accepted connection is
// handed, in order, to the next script.
class FakeServer {
 public:
  using Script = std::function<void(FakePeer&)>;

  explicit FakeServer(std::vector<Script> scripts) : scripts_(std::move(scripts)) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(listenFd_, 16);
    thread_ = std::thread([this] { run(); });
  }
  ~FakeServer() {
    ::shutdown(listenFd_, SHUT_RDWR);
    thread_.join();
    ::close(listenFd_);
  }

  std::string url() const { return "nats://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

 private:
  void run() {
    std::vector<std::thread> workers;
    for (auto& script : scripts_) {
      const int fd = ::accept(listenFd_, nullptr, nullptr);
      if (fd < 0) break;
      workers.emplace_back([fd, &script] {
        FakePeer peer(fd);
        script(peer);
      });
    }
    for (auto& w : workers) w.join();
  }

  std::vector<Script> scripts_;
  int listenFd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Waits until `condition` holds or `timeout` passes.
template <typename F>
bool eventually(F condition, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Counts calls of a connection callback. Callbacks run on the connection's
// own thread and may come after a test body has ended (Close queues them),
// so the channel is shared with the callback rather than borrowed.
template <typename ConnT>
struct Events {
  std::shared_ptr<Channel<int>> ch = std::make_shared<Channel<int>>(1024);
  std::function<void(ConnT&)> handler() const {
    return [ch = ch](ConnT&) { ch->trySend(1); };
  }
  bool wait(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const {
    return ch->receiveFor(timeout).has_value();
  }
};

}  // namespace callvane::nats::testing
