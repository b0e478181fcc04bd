// http_bench: callvane's HTTP server beside nginx, same machine, same
// client (wrk), same settings, in one run.
//
//   history   GET /history/0 (20 records of a store of --records) against
//             nginx serving a static 2 KiB file
//   range     GET /history/files/rec.mp3 with a 1 MiB Range of a 5 MB file
//             against nginx serving the same file with the same Range
//   https     GET /history/0 over TLS against the same page over plain HTTP,
//             two callvane servers over one store (the certificate is made
//             with openssl for the run)
//   fan-out   --waiters concurrent requests waiting on /events, one publish:
//             time until every waiter has its answer, and server memory per
//             waiter (no nginx counterpart)
//
//   http_bench [--seconds 5] [--rounds 3] [--connections 64] [--threads 2]
//              [--records 100000] [--waiters 10000] [--dir /tmp]
//              [--only pages|tls|fan-out]
//
// The two servers run interleaved (callvane, nginx, callvane, ...) for
// --rounds rounds and the medians are compared, since the machine is
// shared. Needs wrk and nginx on the PATH (scripts/install-deps.sh).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench_args.h"
#include "history/history.h"
#include "history/records.h"
#include "http/http_server.h"
#include "http/longpoll_feed.h"

namespace {

using namespace callvane;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The initial values are the defaults of the command line: parse() hands out pointers to these
// members, and an option that is not given leaves its member alone.
struct Settings {
  long seconds = 5;
  long rounds = 3;
  long connections = 64;
  long threads = 2;
  long records = 100000;
  long waiters = 10000;
  std::string dir = "/tmp";
  std::string only;  // "pages" (history and range), "tls" or "fan-out"; empty: all
  std::string perfFifo;  // perf record's control fifo: profile only callvane's busy parts
};

// `perf record --control fifo:<path> -D -1 -p <bench>` then samples only
// what runs between profile("enable") and profile("disable"): callvane's
// wrk runs and the fan-out, not the setup or nginx's runs.
std::string perfFifoPath;
// Opens and closes the fifo for each command; closing flushes the line, so perf has it before the
// measured work starts. Opening a fifo for writing waits until a reader has it open. Without
// --perf-fifo the calls do nothing.
void profile(const char* command) {
  if (perfFifoPath.empty()) return;
  std::ofstream fifo(perfFifoPath);
  fifo << command << "\n";
}

Settings parse(int argc, char** argv) {
  Settings s;
  // The table ties each option to the member it fills. Waiters has a minimum of 0 of its own,
  // since 0 is how the fan-out is switched off.
  bench::parseCommandLine(
      argc, argv,
      "Compares callvane's HTTP server with nginx using wrk (history page vs a static 2 KiB file,\n"
      "a 1 MiB range of a 5 MB recording on both), interleaved for --rounds rounds (medians), then\n"
      "measures the long-poll fan-out to --waiters waiting requests (0 skips it). Needs wrk and nginx.",
      {{.name = "seconds", .help = "wrk run per server and round", .number = &s.seconds},
       {.name = "rounds", .help = "interleaved rounds", .number = &s.rounds},
       {.name = "connections", .help = "wrk connections", .number = &s.connections},
       {.name = "threads", .help = "wrk threads", .number = &s.threads},
       {.name = "records", .help = "history records in the store", .number = &s.records},
       {.name = "waiters", .help = "long-poll waiters of the fan-out", .number = &s.waiters, .min = 0},
       {.name = "dir", .help = "where the store and files are made", .text = &s.dir},
       {.name = "only", .help = "one part: pages, tls or fan-out (empty: all)", .text = &s.only},
       {.name = "perf-fifo", .help = "control fifo of a perf record attached to this process", .text = &s.perfFifo}});
  // Kept in a global as well, so that profile() can be called from places that have no Settings.
  perfFifoPath = s.perfFifo;
  // A misspelt part would match none of the later tests and run nothing, so it is refused here
  // with the usage status 2.
  if (!s.only.empty() && s.only != "pages" && s.only != "tls" && s.only != "fan-out") {
    std::fprintf(stderr, "http_bench: --only takes pages, tls or fan-out\n");
    std::exit(2);
  }
  return s;
}

// Takes a copy, so the caller's rounds stay in order. An even count gives the upper of the two
// middle values: 1, 2, 3, 4 gives 3. An empty list gives 0, and the callers test for 0 before they
// divide.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Binds to port 0, which lets the kernel pick, and reads the choice back. nginx needs a number
// written in its configuration beforehand, unlike the callvane server, which is started on port 0
// and asked for its port afterwards. The socket is closed before the return so that nginx can bind
// the port.
std::uint16_t freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Returns a blocking, connected loopback socket that the caller has to close, or -1 when nothing
// accepts on the port. startNginx uses that as its sign to try again.
int connectTo(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Starts a program without fork(): a fork write-protects every page of
// this process (the server under test), whose next write to each then
// faults and flushes the other processor's TLB, which is no cost of serving.
pid_t spawn(const std::vector<std::string>& args, int stdoutTo = -1, int closeInChild = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicate becomes the child's standard output. closeInChild is for the pipe's other end,
  // which the child has no use for.
  if (stdoutTo >= 0) posix_spawn_file_actions_adddup2(&actions, stdoutTo, 1);
  if (closeInChild >= 0) posix_spawn_file_actions_addclose(&actions, closeInChild);
  // The array holds pointers into args and has to end with a null pointer. args outlives the call,
  // so nothing needs copying.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  // Looks the program up on the PATH. The error comes back as the return value and not in errno,
  // hence strerror(rc).
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(rc));
  return pid;
}

// Runs a program and returns its standard output.
std::string runCapture(const std::vector<std::string>& args) {
  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe");
  // The child writes into out[1]. The parent closes its own copy right after, because read()
  // reports the end only once no writer is left.
  const pid_t pid = spawn(args, out[1], out[0]);
  ::close(out[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  // The child is waited for after its output has been read to the end. The other way round, a
  // child with more output than the pipe holds would block in write and never exit.
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A signal or a non-zero status both count as failure. The exception carries what the program
  // printed to standard output, as nothing else was captured.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("failed: " + args[0] + "\n" + text);
  return text;
}

// Only the rate is turned into a number, because medians and ratios are taken from it. The others
// stay in wrk's own words and units, to be printed as they are.
struct WrkResult {
  double requestsPerSecond = 0;
  std::string transfer;
  std::string maxLatency;
  std::string errors;  // socket errors and non-2xx lines, if any
};

WrkResult wrk(const Settings& s, const std::string& url, const std::string& header) {
  // With the defaults this becomes "wrk -t2 -c64 -d5s", followed by the optional header and the
  // URL.
  std::vector<std::string> args = {"wrk", "-t" + std::to_string(s.threads), "-c" + std::to_string(s.connections),
                                   "-d" + std::to_string(s.seconds) + "s"};
  if (!header.empty()) {
    args.push_back("-H");
    args.push_back(header);
  }
  args.push_back(url);
  const std::string text = runCapture(args);
  WrkResult r;
  std::size_t at = text.find("Requests/sec:");
  // Without this line there is no result to compare, so it is an error, while the transfer and
  // latency lines may be missing and leave their fields empty.
  if (at == std::string::npos) throw std::runtime_error("no wrk result:\n" + text);
  // 13 is the length of "Requests/sec:", and of "Transfer/sec:" below; atof skips the blanks in
  // front of the number.
  r.requestsPerSecond = std::atof(text.c_str() + at + 13);
  at = text.find("Transfer/sec:");
  if (at != std::string::npos) {
    const auto end = text.find('\n', at);
    r.transfer = text.substr(at + 13, end - at - 13);
    r.transfer.erase(0, r.transfer.find_first_not_of(' '));
  }
  at = text.find("Latency");
  if (at != std::string::npos) {
    // "Latency  avg  stdev  max  +/-": keep the maximum, stalls show there.
    std::istringstream line(text.substr(at, text.find('\n', at) - at));
    std::string word, avg, stdev;
    line >> word >> avg >> stdev >> r.maxLatency;
  }
  // wrk prints these lines only when something went wrong, so an empty string means that neither
  // was found. A high rate with such a line would be a rate of failures, so the text is shown
  // beside the result.
  for (const char* marker : {"Socket errors", "Non-2xx"}) {
    at = text.find(marker);
    if (at != std::string::npos) r.errors += text.substr(at, text.find('\n', at) - at) + "; ";
  }
  return r;
}

// The same shape of times as in the history benchmark: seven seconds from record to record, fixed
// width, one offset.
std::string timeText(long i) {
  std::time_t t = 1609459200 + i * 7;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S+03:00", &tm);
  return buf;
}

// A history file of `n` records, written in large transactions.
std::unique_ptr<DBWrapper> buildHistory(const std::string& path, long n) {
  // Starts from an empty file, so the sequence and the record count match n.
  fs::remove(path);
  auto opened = ConnectToDB(path);
  if (!opened) throw std::runtime_error(opened.error().text);
  auto* db = static_cast<KeyValueDBWrapper*>(opened->get())->database();
  constexpr long kBatch = 5000;
  // 100,000 records take 20 transactions of 5,000. The last one may be shorter, and n = 0 leaves
  // the store as it was opened.
  for (long start = 0; start < n; start += kBatch) {
    Error err = db->update([&](db::Tx& tx) -> Error {
      // The bucket is fetched anew in each batch, since it is reached through the transaction it
      // is used in.
      auto bucket = createBucketsIfNotExists(tx, "history");
      if (!bucket) return bucket.error();
      (*bucket)->setFillPercent(1.0);
      for (long i = start; i < std::min(n, start + kBatch); ++i) {
        Record r;
        r.Cdr.Event = "provider.v1.cdr";
        r.Cdr.EntireID = "1609459200." + std::to_string(i);
        UniversalCdrDetail d;
        d.Event = "provider.v1.cdr.detail";
        d.CallId = r.Cdr.EntireID + "-1";
        d.Status = i % 3 ? "ANSWER" : "NOANSWER";
        d.Started = timeText(i);
        d.Answered = timeText(i + 1);
        d.Finished = timeText(i + 30);
        // Callers cycle through the 100 extensions 200 to 299, and the called number keeps seven
        // digits, so records stay about the same size all through the file.
        d.From = UniversalCaller("PJSIP/" + std::to_string(200 + i % 100), std::to_string(200 + i % 100));
        d.To = UniversalCaller("", "+7495" + std::to_string(1000000 + i % 9000000));
        d.Duration = 30 + i % 300;
        d.Conversation = 25 + i % 280;
        d.Record = "2021/01/01/rec-" + std::to_string(i) + ".wav";
        d.FinishCause = "Normal Clearing";
        r.Cdr.Details.push_back(d);
        auto number = (*bucket)->nextSequence();
        // The number goes into the JSON and into the key from one sequence value, and so has to be
        // set before r.json() is called.
        r.No = std::to_string(*number);
        if (Error e = (*bucket)->put(recordKey(*number), r.json())) return e;
      }
      return {};
    });
    if (err) throw std::runtime_error(err.text);
  }
  // The store is held by a unique_ptr inside the result object, which cannot be copied, so it is
  // moved out to the caller, who owns it from here on.
  return std::move(*opened);
}

// The HTTP server is given a subscription object, and the requests made here are for history
// pages, a recording and events, so one that does nothing is enough.
class NoSubscriptions final : public delivery::Subscription {
 public:
  void Subscribe(const std::string&, const std::string&, const std::string&) override {}
  void Unsubscribe(const std::string&) override {}
};

pid_t startNginx(const fs::path& dir, std::uint16_t port, long workers) {
  const fs::path conf = dir / "nginx.conf";
  // The stream is a temporary that closes at the end of this statement, so the configuration is
  // complete on disk before nginx is started.
  std::ofstream(conf) << "worker_processes " << workers << ";\n"
                      << "pid " << (dir / "nginx.pid").string() << ";\n"
                      << "events { worker_connections 20000; }\n"
                      << "http {\n"
                      << "  access_log off;\n"
                      << "  sendfile on;\n"
                      << "  tcp_nopush on;\n"
                      << "  keepalive_requests 1000000;\n"
                      << "  types { text/plain txt; audio/mpeg mp3; }\n"
                      << "  server { listen 127.0.0.1:" << port << "; root " << (dir / "files").string() << "; }\n"
                      << "}\n";
  // Forks here instead of calling spawn(), because the parent-death signal has to be set by the
  // child itself, between fork and exec. "daemon off" keeps nginx in this very process, so the pid
  // returned is the master's, as stopping it and nginxCpu() require.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // no nginx left behind if the bench dies
    const std::string prefix = dir.string() + "/";
    const std::string errorLog = (dir / "nginx-error.log").string();
    ::execlp("nginx", "nginx", "-p", prefix.c_str(), "-e", errorLog.c_str(), "-c", conf.c_str(), "-g", "daemon off;",
             static_cast<char*>(nullptr));
    // Reached only when exec failed. _Exit leaves without running the destructors and exit
    // handlers that the child inherited from the bench.
    std::_Exit(127);
  }
  // nginx is ready once its port accepts a connection: up to 100 tries with 50 ms between them,
  // about five seconds. After that it is stopped, reaped and reported with the path of its log.
  for (int i = 0; i < 100; ++i) {
    const int fd = connectTo(port);
    if (fd >= 0) {
      ::close(fd);
      return pid;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  throw std::runtime_error("nginx did not start; see " + (dir / "nginx-error.log").string());
}

long residentBytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  // The second number in statm is the resident size in pages: 5,000 pages of 4,096 bytes are
  // 20,480,000 bytes.
  statm >> pages >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

// User and system CPU seconds of this process (the callvane server and the
// bench's idle threads).
std::pair<double, double> ownCpu() {
  // RUSAGE_SELF covers all threads of this process but not its children, so the CPU that wrk burns
  // stays out of callvane's figure.
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return {static_cast<double>(usage.ru_utime.tv_sec) + static_cast<double>(usage.ru_utime.tv_usec) / 1e6,
          static_cast<double>(usage.ru_stime.tv_sec) + static_cast<double>(usage.ru_stime.tv_usec) / 1e6};
}

// User and system CPU seconds of nginx: its master `pid` and the workers it
// forked (read from /proc, as they never exit during the bench).
std::pair<double, double> nginxCpu(pid_t master) {
  // /proc counts CPU time in clock ticks: at 100 ticks a second, 250 ticks are 2.5 seconds.
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  double user = 0, system = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Only the directories named by digits are processes.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // A process may exit between the listing and the read, and then it is simply passed over.
    if (!std::getline(stat, line)) continue;
    // The program name stands in parentheses and may itself contain blanks or a ')', so the fields
    // are counted from the last ')'.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    // Two characters on begins field 3, so fields[k] is field k + 3 of the line, and 13 of them
    // reach as far as field 15.
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    std::vector<std::string> fields;
    while (rest >> field && fields.size() < 13) fields.push_back(field);
    if (fields.size() < 13) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    const pid_t parent = static_cast<pid_t>(std::stol(fields[1]));  // field 4 of stat
    if (pid != master && parent != master) continue;
    user += std::stod(fields[11]) / tick;    // field 14: utime
    system += std::stod(fields[12]) / tick;  // field 15: stime
  }
  return {user, system};
}

// User and system time in one sum, for the fan-out, which takes differences around a single event
// instead of splitting the two.
double cpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Raises the soft limit to the hard one, which needs no privilege. The server side and the client
// side each hold one descriptor for every waiter, so both processes call it.
void raiseFileLimit() {
  rlimit r{};
  ::getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = r.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &r);
}

// CLOCK_MONOTONIC is the same clock for all processes of the machine. That is why the client may
// subtract the server process's publish time from its own arrival times.
std::int64_t monotonicNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The waiting clients, in a child process of their own (so both ends of
// 10,000 connections do not share one descriptor limit). Reports on `out`:
// "<answered> <p50 ms> <p99 ms> <max ms>".
void fanOutClient(std::uint16_t port, long waiters, int ready, int go, int out) {
  // The exchange with fanOut() has a fixed order: the number of connections goes out on `ready`,
  // the answers are collected, the publish time is read from `go`, and the summary goes out on
  // `out`.
  raiseFileLimit();
  std::vector<int> fds;
  const std::string request = "GET /events?timeout=120&category=events HTTP/1.1\r\nHost: bench\r\n\r\n";
  for (long i = 0; i < waiters; ++i) {
    const int fd = connectTo(port);
    // A failed connection or send ends the connecting early. The test goes on with those made so
    // far, and the count sent to the server process says how many to wait for.
    if (fd < 0) break;
    // Sent while the socket still blocks, so that the request goes out whole before the socket is
    // made non-blocking for the reads.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) break;
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    fds.push_back(fd);
  }
  const long connected = static_cast<long>(fds.size());
  if (::write(ready, &connected, sizeof connected) != sizeof connected) std::_Exit(1);
  const int poller = ::epoll_create1(0);
  for (std::size_t i = 0; i < fds.size(); ++i) {
    epoll_event ev{};
    // Level-triggered, so an answer that arrived before its socket was registered is still
    // reported. The index is stored instead of the descriptor because got and doneAt use it too.
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    ::epoll_ctl(poller, EPOLL_CTL_ADD, fds[i], &ev);
  }
  std::vector<std::string> got(fds.size());
  // 0 means still waiting, -1 closed without an answer, and anything above is the arrival time.
  std::vector<std::int64_t> doneAt(fds.size(), 0);
  std::size_t done = 0;
  std::vector<epoll_event> events(1024);
  // Longer than the 120 seconds the requests ask the server to wait, so a waiter that times out
  // still has its answer counted before the client gives up.
  const auto until = Clock::now() + std::chrono::seconds(150);
  while (done < fds.size() && Clock::now() < until) {
    // Wakes at least about once a second, so the time limit is checked even when nothing arrives.
    const int n = ::epoll_wait(poller, events.data(), static_cast<int>(events.size()), 1000);
    // One time for the whole batch, taken before any reading, so the client's own work on the
    // earlier sockets is not charged to the later ones. A failed wait gives -1 and skips the loop.
    const std::int64_t now = monotonicNs();
    for (int k = 0; k < n; ++k) {
      const auto i = events[k].data.u64;
      char buf[4096];
      ssize_t r;
      while ((r = ::recv(fds[i], buf, sizeof buf, 0)) > 0) got[i].append(buf, static_cast<std::size_t>(r));
      // The socket was drained above, and an answer already counted must not raise done again.
      // What r holds now is why the draining stopped: 0 is a closed connection, -1 usually no more
      // data yet.
      if (doneAt[i] != 0) continue;
      const auto head = got[i].find("\r\n\r\n");
      const auto length = got[i].find("Content-Length: ");
      if (head == std::string::npos || length == std::string::npos) {
        if (r == 0) {  // closed without an answer
          doneAt[i] = -1;
          ++done;
        }
        continue;
      }
      // 16 is the length of "Content-Length: ", and the number ends at the carriage return.
      const auto bodyLength = std::strtoull(got[i].c_str() + length + 16, nullptr, 10);
      // The 4 is the blank line after the head: with the head ending at 120 and a body of 80, the
      // answer is complete at 204 bytes. A partial one stays in got[i] until more arrives.
      if (got[i].size() >= head + 4 + bodyLength) {
        doneAt[i] = now;
        ++done;
      }
    }
  }
  std::int64_t published = 0;
  // Read only now, so that waiting for it cannot delay the arrival times. It lies in the pipe
  // since shortly after the publish.
  if (::read(go, &published, sizeof published) != sizeof published) std::_Exit(1);
  std::vector<double> ms;
  for (auto t : doneAt) {
    // Connections closed or never answered are left out, so the size of ms is the number answered
    // and the percentiles speak of those alone.
    if (t > 0) ms.push_back(static_cast<double>(t - published) / 1e6);
  }
  std::sort(ms.begin(), ms.end());
  char line[128];
  // With 10,000 answers p50 is at index 5,000 and p99 at index 9,900; an empty list gives 0.
  const auto at = [&](double q) { return ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
  const int len = std::snprintf(line, sizeof line, "%zu %.1f %.1f %.1f", ms.size(), at(0.5), at(0.99),
                                ms.empty() ? 0.0 : ms.back());
  if (::write(out, line, static_cast<std::size_t>(len)) != len) std::_Exit(1);
  // Ends the process here, so main() never goes on to parse the command line as a bench run.
  std::_Exit(0);
}

// The floor under the fan-out: the CPU of one bare send of an answer's
// bytes (the same size) on each of `n` idle loopback TCP connections, both
// ends in this process (the descriptor limit allows at most 9,000 pairs).
void bareSends(long n) {
  n = std::min(n, 9000L);
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 4096) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("bare sends: listen");
  }
  std::vector<int> clients, servers;
  for (long i = 0; i < n; ++i) {
    // One thread can do both ends in turn, because a loopback connect completes in the listener's
    // queue before accept is called. If either end fails, the pairs made so far are used.
    const int c = connectTo(ntohs(addr.sin_port));
    if (c < 0) break;
    const int s = ::accept(listener, nullptr, nullptr);
    if (s < 0) {
      ::close(c);
      break;
    }
    clients.push_back(c);
    servers.push_back(s);
  }
  const std::string answer(330, 'x');  // head and body of the fan-out's answer, about
  // Only the sends lie between the two CPU readings; setting up and closing the connections is not
  // counted.
  const double before = cpuSeconds();
  // MSG_DONTWAIT keeps a full buffer from blocking the loop, and MSG_NOSIGNAL keeps a broken
  // connection from killing the process.
  for (int s : servers) ::send(s, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  // In milliseconds; 45 ms over 9,000 connections are printed as 5.0 us each.
  const double cpuMs = (cpuSeconds() - before) * 1000;
  std::printf("  floor: one bare send of %zu bytes on each of %zu loopback connections: %.1f us CPU each\n",
              answer.size(), servers.size(), servers.empty() ? 0.0 : cpuMs * 1000 / static_cast<double>(servers.size()));
  for (int fd : clients) ::close(fd);
  for (int fd : servers) ::close(fd);
  ::close(listener);
}

void fanOut(http::HttpServer& server, http::LongPollFeed& feed, long waiters) {
  // ready and out lead from the clients to this process, go leads to the clients. Plain pipe()
  // descriptors survive exec, so the client program gets them by number on its command line.
  int ready[2], go[2], out[2];
  if (::pipe(ready) || ::pipe(go) || ::pipe(out)) throw std::runtime_error("pipe");
  // Taken before the first client connects, so the growth up to `after` is what the waiting
  // connections cost.
  const long before = residentBytes();
  // The clients run in a program of their own (this one, started again; by
  // its path, so that under valgrind the clients run natively and only the
  // server is measured).
  const pid_t child =
      spawn({fs::read_symlink("/proc/self/exe").string(), "--fan-out-client", std::to_string(server.Port()),
             std::to_string(waiters), std::to_string(ready[1]), std::to_string(go[0]), std::to_string(out[1])});
  long connected = 0;
  if (::read(ready[0], &connected, sizeof connected) != sizeof connected) throw std::runtime_error("client died");
  const auto until = Clock::now() + std::chrono::seconds(60);
  // A client counts as connected once its request is sent, which is earlier than the server parks
  // it. Publishing before all are parked would miss some, so this waits up to 60 seconds, and
  // `parked` records how many it really was.
  while (static_cast<long>(feed.waiting()) < connected && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const long parked = static_cast<long>(feed.waiting());
  const long after = residentBytes();
  profile("enable");
  const double cpuBefore = cpuSeconds();
  // Taken before the call, so the latencies of the clients include the time spent in Publish()
  // itself.
  const std::int64_t published = monotonicNs();
  const Error e = feed.Publish("events", R"({"event":"calls","callId":"1609459200.1-1","status":"Calling"})");
  const double publishMs = static_cast<double>(monotonicNs() - published) / 1e6;
  if (e) throw std::runtime_error(e.text);
  // The eight bytes fit in the pipe, so this returns at once although the client reads them only
  // after its last answer.
  if (::write(go[1], &published, sizeof published) != sizeof published) throw std::runtime_error("pipe");
  // Zeroed and read one byte short of full, so the text always ends in a null for sscanf.
  char line[128] = {0};
  // Blocks until the client has written its summary, which is after its last answer or its time
  // limit. That makes it the end mark for the CPU reading that follows.
  const ssize_t n = ::read(out[0], line, sizeof line - 1);
  // CPU the server spent answering (plus whatever idle threads used
  // meanwhile): a figure that does not depend on how busy the machine is.
  const double cpuMs = (cpuSeconds() - cpuBefore) * 1000;
  profile("disable");
  ::waitpid(child, nullptr, 0);
  // The values stay 0 when no summary came, and the report then shows no answers.
  std::size_t answered = 0;
  double p50 = 0, p99 = 0, worst = 0;
  if (n > 0) std::sscanf(line, "%zu %lf %lf %lf", &answered, &p50, &p99, &worst);
  std::printf("\nfan-out: %ld waiters connected, %ld parked on /events, one publish\n", connected, parked);
  std::printf("  answered %zu; after publish p50 %.1f ms, p99 %.1f ms, last %.1f ms (target: all within 100 ms)\n",
              answered, p50, p99, worst);
  std::printf("  Publish() returned in %.1f ms; server CPU for the fan-out %.1f ms (%.1f us per waiter)\n", publishMs,
              cpuMs, parked > 0 ? cpuMs * 1000 / parked : 0.0);
  // A growth from 50,000 to 90,000 KiB with 10,000 parked is 4,096 bytes for each.
  std::printf("  server memory %.0f bytes per waiter (RSS %ld -> %ld KiB)\n",
              parked > 0 ? static_cast<double>(after - before) / parked : 0.0, before / 1024, after / 1024);
  // The child has been reaped, so both ends of all three pipes can go.
  for (int fd : {ready[0], ready[1], go[0], go[1], out[0], out[1]}) ::close(fd);
  // Uses the number of waiters that were answered for, so that its figure per send can be set
  // against the figure per waiter above.
  bareSends(parked > 0 ? parked : waiters);
}

// GET /history/0 over HTTPS beside plain HTTP: what TLS costs on the path
// the CRM uses most.
void tlsBeside(const Settings& s, const fs::path& dir, History& history, history::Records& records,
               const std::string& plain) {
  const std::string d = dir.string();
  // A self-signed certificate valid for one day. -nodes leaves the key without a passphrase, so
  // the server can load it unattended. A failing openssl throws here, before a server exists.
  runCapture({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
              "-keyout", d + "/key.pem", "-out", d + "/cert.pem", "-days", "1", "-subj", "/CN=127.0.0.1"});
  // Declared before the server that receives its address, and so destroyed after it.
  NoSubscriptions subscriptions;
  http::ServerOptions options;
  options.tlsCert = d + "/cert.pem";
  options.tlsKey = d + "/key.pem";
  // A second server over the same history and records, so both sides read the same data and differ
  // in the connection alone. The plain one was started by run() and is still up.
  auto server = http::SetupHttpServer(&history, &records, nullptr, &subscriptions, options);
  server->SetAddress("127.0.0.1:0");
  if (Error e = server->Start()) throw std::runtime_error(e.text);
  const std::string secure = "https://127.0.0.1:" + std::to_string(server->Port()) + "/history/0";
  std::vector<double> a, b;
  for (long round = 0; round < s.rounds; ++round) {
    // Both runs of a round follow each other directly, so a change in the machine's load falls on
    // both.
    const WrkResult t = wrk(s, secure, "");
    const WrkResult p = wrk(s, plain + "/history/0", "");
    std::printf("  %-28s round %ld: https %7.0f req/s (%s, max %s)  http %7.0f req/s (%s, max %s)  %s%s\n",
                "history page, TLS", round + 1, t.requestsPerSecond, t.transfer.c_str(), t.maxLatency.c_str(),
                p.requestsPerSecond, p.transfer.c_str(), p.maxLatency.c_str(),
                t.errors.empty() ? "" : ("https: " + t.errors).c_str(),
                p.errors.empty() ? "" : ("http: " + p.errors).c_str());
    a.push_back(t.requestsPerSecond);
    b.push_back(p.requestsPerSecond);
  }
  const double x = median(a), y = median(b);
  std::printf("%-30s %14s %14s %8s\n", "medians", "https req/s", "http req/s", "ratio");
  // The ratio is TLS over plain: 30,000 against 40,000 requests prints as 0.75x.
  std::printf("%-30s %14.0f %14.0f %7.2fx\n", "history page, TLS vs plain", x, y, y > 0 ? x / y : 0);
  server->Close();
}

int run(const Settings& s) {
  // Done before any connection exists, since this process is the server that holds one descriptor
  // for each waiter.
  raiseFileLimit();
  // mkdtemp writes the name it chose over the X characters, so it needs a writable buffer and not
  // a string constant.
  char pattern[4096];
  std::snprintf(pattern, sizeof pattern, "%s/callvane-http-bench-XXXXXX", s.dir.c_str());
  if (!::mkdtemp(pattern)) throw std::runtime_error("cannot make a directory in " + s.dir);
  const fs::path dir = pattern;
  ::chmod(dir.c_str(), 0755);  // nginx workers may run as another user

  std::printf("building a history of %ld records...\n", s.records);
  History history(buildHistory((dir / "history.db").string(), s.records));
  history::FileStorage storage((dir / "files").string(), std::chrono::hours(1),
                               std::make_shared<history::CurlDownloader>());
  fs::create_directories(dir / "files");
  ::chmod((dir / "files").c_str(), 0755);
  {
    // The file's stream closes with the statement, so both files are complete before any server
    // reads them. They lie in the directory that is nginx's root and callvane's recordings folder,
    // so both servers read the same rec.mp3.
    std::ofstream(dir / "files" / "static.txt") << std::string(2048, 's');
    std::string audio(5 * 1000 * 1000, '\0');
    // The product is shifted and cut to its low byte, which gives a changing pattern in place of
    // five million zeros: positions 0, 1 and 2 get 0, 16 and 32.
    for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<char>(i * 131 >> 3);
    std::ofstream(dir / "files" / "rec.mp3", std::ios::binary) << audio;
  }
  history::Records records(&storage, (dir / "files").string(), "");
  NoSubscriptions subscriptions;
  auto server = http::SetupHttpServer(&history, &records, nullptr, &subscriptions);
  server->SetAddress("127.0.0.1:0");
  // Set up before Start(), so /events exists when the server begins to accept. The cast reaches
  // the feed's waiting() count, which the fan-out needs.
  auto feed = std::dynamic_pointer_cast<http::LongPollFeed>(http::SetupLongPollServer(*server, 0));
  if (Error e = server->Start()) throw std::runtime_error(e.text);
  const std::uint16_t nginxPort = freePort();
  // One worker for each processor; hardware_concurrency may return 0 when it is unknown, and nginx
  // needs at least one.
  const pid_t nginx = startNginx(dir, nginxPort, static_cast<long>(std::max(1u, std::thread::hardware_concurrency())));

  const std::string ours = "http://127.0.0.1:" + std::to_string(server->Port());
  const std::string theirs = "http://127.0.0.1:" + std::to_string(nginxPort);
  // Both ends of a range are included, so this asks for 2048575 - 1000000 + 1 = 1,048,576 bytes.
  const std::string range = "Range: bytes=1000000-2048575";
  std::printf("wrk -t%ld -c%ld -d%lds, %ld interleaved rounds; %u processors\n", s.threads, s.connections, s.seconds,
              s.rounds, std::thread::hardware_concurrency());
  {
    // Fetches one page to show what is being served. The record count is worked out from the
    // opening braces at four a record, so 80 braces print as 20.
    auto page = runCapture({"curl", "-s", ours + "/history/0"});
    std::printf("GET /history/0 body: %zu bytes, %zu records\n", page.size(),
                static_cast<std::size_t>(std::count(page.begin(), page.end(), '{')) / 4);
  }

  // a and b are callvane's and nginx's rates, one entry a round. target is the lowest ratio of
  // their medians that is reported as met.
  struct Pair {
    const char* name;
    std::string oursUrl, theirsUrl, header;
    double target;
    std::vector<double> a, b;
    // Server CPU per request (us), user and system, of each round.
    std::vector<double> aUser, aSystem, bUser, bSystem;
  };
  std::vector<Pair> pairs = {
      {"history page vs static 2 KiB", ours + "/history/0", theirs + "/static.txt", "", 1.0, {}, {}, {}, {}, {}, {}},
      {"1 MiB range of 5 MB file", ours + "/history/files/rec.mp3", theirs + "/rec.mp3", range, 0.8, {}, {}, {}, {}, {}, {}},
  };
  for (auto& p : pairs) {
    // Leaves the vectors empty, and both tables below skip a pair without rounds.
    if (!s.only.empty() && s.only != "pages") break;
    for (long round = 0; round < s.rounds; ++round) {
      // The CPU readings enclose callvane's wrk run only. While it lasts, this thread mostly sits
      // in a read on wrk's output and adds next to nothing.
      const auto ownBefore = ownCpu();
      profile("enable");
      const WrkResult a = wrk(s, p.oursUrl, p.header);
      profile("disable");
      const auto ownAfter = ownCpu();
      // Read after callvane's run and just before nginx's own, for the same reason; the counters
      // only grow, so the difference belongs to this round.
      const auto nginxBefore = nginxCpu(nginx);
      const WrkResult b = wrk(s, p.theirsUrl, p.header);
      const auto nginxAfter = nginxCpu(nginx);
      // The number of requests is the rate times the planned seconds. At least 1 keeps a round
      // without answers from dividing by zero.
      const double aRequests = std::max(1.0, a.requestsPerSecond * static_cast<double>(s.seconds));
      const double bRequests = std::max(1.0, b.requestsPerSecond * static_cast<double>(s.seconds));
      // 2 seconds of CPU at 20,000 requests a second for 5 seconds is 2,000,000 us over 100,000
      // requests, or 20 us each.
      p.aUser.push_back((ownAfter.first - ownBefore.first) * 1e6 / aRequests);
      p.aSystem.push_back((ownAfter.second - ownBefore.second) * 1e6 / aRequests);
      p.bUser.push_back((nginxAfter.first - nginxBefore.first) * 1e6 / bRequests);
      p.bSystem.push_back((nginxAfter.second - nginxBefore.second) * 1e6 / bRequests);
      // The joined error texts are temporaries that live until the end of the full expression, so
      // their c_str() is still valid inside printf.
      std::printf("  %-28s round %ld: callvane %7.0f req/s (%s, max %s)  nginx %7.0f req/s (%s, max %s)  %s%s\n",
                  p.name, round + 1, a.requestsPerSecond, a.transfer.c_str(), a.maxLatency.c_str(), b.requestsPerSecond,
                  b.transfer.c_str(), b.maxLatency.c_str(), a.errors.empty() ? "" : ("callvane: " + a.errors).c_str(),
                  b.errors.empty() ? "" : ("nginx: " + b.errors).c_str());
      p.a.push_back(a.requestsPerSecond);
      p.b.push_back(b.requestsPerSecond);
    }
  }
  std::printf("\n%-30s %14s %14s %8s %8s\n", "medians", "callvane req/s", "nginx req/s", "ratio", "target");
  for (const auto& p : pairs) {
    if (p.a.empty()) continue;
    const double a = median(p.a), b = median(p.b);
    // A ratio of 0.85 meets the target of 0.8 but not one of 1.0. If nginx's median is 0, no ratio
    // exists and the target counts as missed.
    std::printf("%-30s %14.0f %14.0f %7.2fx %7.1fx %s\n", p.name, a, b, b > 0 ? a / b : 0, p.target,
                b > 0 && a / b >= p.target ? "met" : "MISSED");
  }
  std::printf("\n%-30s %22s %22s\n", "server CPU per request (us)", "callvane user / sys", "nginx user / sys");
  for (const auto& p : pairs) {
    if (p.a.empty()) continue;
    std::printf("%-30s %10.1f / %9.1f %10.1f / %9.1f\n", p.name, median(p.aUser), median(p.aSystem), median(p.bUser),
                median(p.bSystem));
  }
  ::kill(nginx, SIGTERM);
  ::waitpid(nginx, nullptr, 0);

  // nginx has been stopped and reaped by now, so the last two parts do not share the processors
  // with it.
  if (s.only.empty() || s.only == "tls") tlsBeside(s, dir, history, records, ours);

  if (s.waiters > 0 && (s.only.empty() || s.only == "fan-out")) fanOut(*server, *feed, s.waiters);
  server->Close();
  // Reached only when all parts went through. After an exception the directory stays, and with it
  // the nginx log that startNginx's message points to.
  fs::remove_all(dir);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The form in which fanOut() starts this program again: the name, the flag and five numbers,
  // which are the port, the waiters and the three pipe ends. fanOutClient does not return.
  if (argc == 7 && std::string_view(argv[1]) == "--fan-out-client") {
    fanOutClient(static_cast<std::uint16_t>(std::atol(argv[2])), std::atol(argv[3]), std::atoi(argv[4]),
                 std::atoi(argv[5]), std::atoi(argv[6]));
  }
  try {
    return run(parse(argc, argv));
  } catch (const std::exception& e) {
    // A failure from any part ends here as one line and status 1, apart from the 2 that parse()
    // uses for a bad --only.
    std::fprintf(stderr, "http_bench: %s\n", e.what());
    return 1;
  }
}
