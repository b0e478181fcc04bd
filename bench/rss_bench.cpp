// rss_bench: does the HTTP server hand memory back after a load?
//
// The server runs in a process of its own (this program again, with
// --serve), once per malloc variant:
//   glibc      glibc's malloc as it comes
//   tuned      glibc with the settings the daemon applies when it is built
//              without jemalloc (service/malloc_settings.h, a trim every 10 s)
//   jemalloc   Debian's libjemalloc2, preloaded, with its background thread:
//              what the daemon links where it is installed (skipped when not)
// Each gets the same load: --connections connections that each fetch a
// history page and stay open, then --commands POSTs of --body bytes to
// /pbx/invoke from 25 threads, then every connection closes. Its resident
// size is read idle, right after the load and every 10 s for --settle
// seconds; the goal is to be back within 2x of idle a minute after.
//
//   rss_bench [--connections 19000] [--commands 500] [--body 524288]
//             [--settle 60] [--rounds 1] [--dir /tmp]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_args.h"
#include "history/history.h"
#include "history/records.h"
#include "http/http_server.h"
#include "service/malloc_settings.h"

namespace {

using namespace callvane;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kJemalloc = "/usr/lib/x86_64-linux-gnu/libjemalloc.so.2";

struct Settings {
  // 20,000 is asked for; the hard descriptor limit here is 20,000 per
  // process, and the server needs a few of its own.
  long connections = 19000;
  long commands = 500;
  long body = 512 * 1024;
  long settle = 60;
  long rounds = 1;
  std::string dir = "/tmp";
  std::string serve;  // internal: run the server with this variant
};

void raiseFileLimit(rlim_t want) {
  rlimit r{};
  ::getrlimit(RLIMIT_NOFILE, &r);
  rlimit raised{std::max<rlim_t>(r.rlim_cur, want), std::max<rlim_t>(r.rlim_max, want)};
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {  // not allowed to raise the hard limit: take what there is
    r.rlim_cur = r.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &r);
  }
}

int connectTo(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads one response with a Content-Length; false when the connection ends first.
bool readResponse(int fd) {
  std::string got;
  char buf[65536];
  for (;;) {
    const auto head = got.find("\r\n\r\n");
    if (head != std::string::npos) {
      const auto at = got.find("Content-Length: ");
      const std::size_t length = at == std::string::npos ? 0 : std::strtoull(got.c_str() + at + 16, nullptr, 10);
      if (got.size() >= head + 4 + length) return true;
    }
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<std::size_t>(n));
  }
}

class EchoSize final : public api::CommandInterface {
 public:
  // A reply as large as a quarter of the request, made on the worker thread
  // as the command API's replies are.
  std::string Invoke(std::string_view, std::string_view payload) override {
    return "{\"result\":\"" + std::string(payload.size() / 4, 'r') + "\"}";
  }
};

class NoSubscriptions final : public delivery::Subscription {
 public:
  void Subscribe(const std::string&, const std::string&, const std::string&) override {}
  void Unsubscribe(const std::string&) override {}
};

// The server process: prints its port, serves until its standard input closes.
int serve(const Settings& s) {
  raiseFileLimit(static_cast<rlim_t>(s.connections) + 1024);
  if (s.serve == "tuned") limitMallocArenas();
  std::atomic<bool> done{false};
  std::thread trimmer;
  if (s.serve == "tuned") {
    // As the daemon does: a trim every 10 s (service/main.cpp).
    trimmer = std::thread([&] {
      while (!done) {
        for (int i = 0; i < 100 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        trimMalloc();
      }
    });
  }
  const fs::path dir = fs::path(s.dir) / ("callvane-rss-" + std::to_string(::getpid()));
  fs::create_directories(dir / "files");
  {
    auto opened = ConnectToDB((dir / "history.db").string());
    if (!opened) throw std::runtime_error(opened.error().text);
    History history(std::move(*opened));
    for (int i = 0; i < 40; ++i) {
      Record r;
      r.Cdr.Event = "provider.v1.cdr";
      r.Cdr.EntireID = "1609459200." + std::to_string(i);
      if (Error e = history.Put("history", r)) throw std::runtime_error(e.text);
    }
    history::FileStorage storage((dir / "files").string(), std::chrono::hours(1),
                                 std::make_shared<history::CurlDownloader>());
    history::Records records(&storage, (dir / "files").string(), "");
    EchoSize commands;
    NoSubscriptions subscriptions;
    auto server = http::SetupHttpServer(&history, &records, &commands, &subscriptions);
    server->SetAddress("127.0.0.1:0");
    if (Error e = server->Start()) throw std::runtime_error(e.text);
    std::printf("%u\n", server->Port());
    std::fflush(stdout);
    // Each byte on standard input asks what malloc holds for the
    // program: the bytes in use, then what glibc's arenas and mappings
    // hold in all (a preloaded jemalloc does not answer this, 0 0).
    char c;
    while (::read(0, &c, 1) > 0) {
      const struct mallinfo2 m = ::mallinfo2();
      std::printf("%zu %zu\n", (m.uordblks + m.hblkhd) / 1024, (m.arena + m.hblkhd) / 1024);
      std::fflush(stdout);
    }
    server->Close();
  }
  done = true;
  if (trimmer.joinable()) trimmer.join();
  fs::remove_all(dir);
  return 0;
}

struct Child {
  pid_t pid = -1;
  int stdinFd = -1;
  int stdoutFd = -1;
  std::uint16_t port = 0;
};

Child startServer(const Settings& s, const std::string& variant) {
  int in[2], out[2];
  if (::pipe(in) || ::pipe(out)) throw std::runtime_error("pipe");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
    if (variant == "jemalloc") {
      ::setenv("LD_PRELOAD", kJemalloc, 1);
      // Without its background thread jemalloc purges only while the
      // program allocates, so an idle server would keep everything.
      ::setenv("MALLOC_CONF", "background_thread:true", 1);
    }
    const std::string connections = std::to_string(s.connections);
    ::execl("/proc/self/exe", "rss_bench", "--serve", variant.c_str(), "--connections", connections.c_str(), "--dir",
            s.dir.c_str(), static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  char line[32] = {0};
  std::size_t got = 0;
  while (got < sizeof line - 1) {
    const ssize_t n = ::read(out[0], line + got, 1);
    if (n <= 0 || line[got] == '\n') break;
    ++got;
  }
  Child c{pid, in[1], out[0], static_cast<std::uint16_t>(std::atoi(line))};
  if (c.port == 0) throw std::runtime_error("server (" + variant + ") did not start");
  return c;
}

long residentKiB(pid_t pid) {
  std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * ::sysconf(_SC_PAGESIZE) / 1024;
}

long threadsOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::atol(line.c_str() + 8);
  }
  return 0;
}

struct Outcome {
  long idle = 0, loaded = 0, threads = 0;
  std::vector<long> after;  // every 10 s
  double loadSeconds = 0;
  long failed = 0;
  std::string heap;  // "<in use> <held>" KiB at the end
};

Outcome measure(const Settings& s, const std::string& variant) {
  Child server = startServer(s, variant);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  Outcome o;
  o.idle = residentKiB(server.pid);
  const auto start = Clock::now();
  std::vector<int> fds;
  fds.reserve(static_cast<std::size_t>(s.connections));
  const std::string page = "GET /history/0 HTTP/1.1\r\nHost: bench\r\n\r\n";
  for (long i = 0; i < s.connections; ++i) {
    const int fd = connectTo(server.port);
    if (fd < 0 || !sendAll(fd, page) || !readResponse(fd)) {
      ++o.failed;
      if (fd >= 0) ::close(fd);
      continue;
    }
    fds.push_back(fd);
  }
  std::atomic<long> failed{0};
  std::vector<std::thread> clients;
  constexpr long kClients = 25;
  for (long t = 0; t < kClients; ++t) {
    clients.emplace_back([&, t] {
      const int fd = connectTo(server.port);
      const std::string body(static_cast<std::size_t>(s.body), 'x');
      const std::string request = "POST /pbx/invoke?command=provider.v1.cmd.bench HTTP/1.1\r\nHost: bench\r\n"
                                  "Content-Type: application/json\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\n\r\n" + body;
      for (long i = t; i < s.commands; i += kClients) {
        if (fd < 0 || !sendAll(fd, request) || !readResponse(fd)) ++failed;
      }
      if (fd >= 0) ::close(fd);
    });
  }
  for (auto& c : clients) c.join();
  o.loadSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  o.failed += failed;
  o.loaded = residentKiB(server.pid);
  o.threads = threadsOf(server.pid);
  for (int fd : fds) ::close(fd);
  for (long waited = 0; waited < s.settle;) {
    const long step = std::min(10L, s.settle - waited);
    std::this_thread::sleep_for(std::chrono::seconds(step));
    waited += step;
    o.after.push_back(residentKiB(server.pid));
  }
  if (::write(server.stdinFd, "s", 1) == 1) {
    char line[64] = {0};
    const ssize_t n = ::read(server.stdoutFd, line, sizeof line - 1);
    if (n > 0) o.heap.assign(line, static_cast<std::size_t>(n) - (line[n - 1] == '\n' ? 1 : 0));
  }
  ::close(server.stdinFd);
  ::close(server.stdoutFd);
  ::waitpid(server.pid, nullptr, 0);
  return o;
}

int run(const Settings& s) {
  raiseFileLimit(static_cast<rlim_t>(s.connections) + 1024);
  std::vector<std::string> variants = {"glibc", "tuned"};
  if (fs::exists(kJemalloc)) variants.push_back("jemalloc");
  std::printf("load: %ld connections with a history page each, then %ld commands of %ld bytes; settle %ld s\n",
              s.connections, s.commands, s.body, s.settle);
  for (long round = 0; round < s.rounds; ++round) {
    for (const auto& v : variants) {
      const Outcome o = measure(s, v);
      std::printf("round %ld %-9s idle %6ld KiB  loaded %7ld KiB (%ld threads, load %.1f s%s)  after:", round + 1,
                  v.c_str(), o.idle, o.loaded, o.threads, o.loadSeconds,
                  o.failed ? (", " + std::to_string(o.failed) + " failed").c_str() : "");
      for (long kib : o.after) std::printf(" %ld", kib);
      const long last = o.after.empty() ? o.loaded : o.after.back();
      std::printf(" KiB  -> %.2fx idle %s; malloc in use / held: %s KiB\n",
                  o.idle > 0 ? static_cast<double>(last) / o.idle : 0.0,
                  o.idle > 0 && last <= 2 * o.idle ? "(met)" : "(MISSED: target 2x)", o.heap.c_str());
      std::fflush(stdout);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    Settings s;
    bench::parseCommandLine(
        argc, argv,
        "Resident size of the HTTP server before, right after and up to --settle seconds after a load,\n"
        "for glibc malloc as it comes, the daemon's settings and jemalloc.",
        {{.name = "connections", .help = "connections, each with a history page", .number = &s.connections},
         {.name = "commands", .help = "large POSTs to /pbx/invoke", .number = &s.commands, .min = 0},
         {.name = "body", .help = "bytes per command", .number = &s.body},
         {.name = "settle", .help = "seconds watched after the load", .number = &s.settle, .min = 0},
         {.name = "rounds", .help = "rounds over the variants", .number = &s.rounds},
         {.name = "dir", .help = "where the server's files are made", .text = &s.dir},
         {.name = "serve", .help = "(internal) run the server with this variant", .text = &s.serve}});
    return s.serve.empty() ? run(s) : serve(s);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "rss_bench: %s\n", e.what());
    return 1;
  }
}
