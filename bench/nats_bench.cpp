// nats_bench: how fast callvane's NATS client publishes and makes requests,
// measured against a running nats-server and, with --raw, against a bare
// blocking socket speaking the same protocol through the same server.
//
//   nats_bench --url nats://127.0.0.1:4222 --count 1000000 --size 16 --raw
//
// Runs are interleaved (client, raw, client, raw, ...) for --rounds rounds
// and the medians are reported, since the server shares the machine.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "nats/conn.h"
#include "nats/url.h"

// nats_stream_bench.cpp
int runStreamBench(long records, long rounds, const std::string& serverBinary);

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using callvane::nats::Conn;

// Defaults for the command line. The help text in usage() repeats these numbers by hand, so a
// change here needs the same change there.
struct Settings {
  std::string url = "nats://127.0.0.1:4222";
  long count = 1000000;
  long size = 16;
  long requests = 5000;
  long rounds = 5;
  bool raw = false;
  // Zero keeps the publish and request runs; a positive value makes main run the stream bench in
  // their place.
  long streamRecords = 0;
  std::string natsServer = "/usr/sbin/nats-server";
};

// Goes to stdout even when it follows a usage error; the error line itself goes to stderr.
void usage() {
  std::puts(
      "usage: nats_bench [--url URL] [--count N] [--size BYTES] [--requests N] [--rounds N] [--raw] [--help]\n"
      "\n"
      "Measures callvane's NATS client against a running nats-server:\n"
      "  publish     --count messages of --size bytes, then a flush; prints messages per second\n"
      "  request     --requests request/reply round trips of --size bytes with a responder on a\n"
      "              second connection; prints the median and 99th percentile latency\n"
      "\n"
      "  --url       server URL (default nats://127.0.0.1:4222)\n"
      "  --count     messages per publish run (default 1000000)\n"
      "  --size      payload size in bytes (default 16)\n"
      "  --requests  round trips per request run (default 5000)\n"
      "  --rounds    runs of each kind, interleaved; medians are reported (default 5)\n"
      "  --raw       also run the baselines: a bare blocking socket writing pre-formatted PUB\n"
      "              lines, and a bare-socket request/reply through the same server, both with\n"
      "              the client's wire pattern (SUB inbox, UNSUB 1, PUB) and with one standing inbox\n"
      "  --stream-records N  instead of the above: call records per second acknowledged by a\n"
      "              JetStream stream (one node R1, three nodes R3) beside plain publishing, on\n"
      "              servers the bench starts itself (--url is not used)\n"
      "  --nats-server PATH  the nats-server binary for --stream-records (default /usr/sbin/nats-server)\n"
      "  --help      this text");
}

// Takes a copy, so sorting leaves the caller's samples in their order. With an even number of
// values it returns the upper of the two middle ones: 1, 2, 3, 4 gives 3. An empty vector gives 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  std::size_t i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// Turns the client's error result into an exception, so a failed connect ends the whole bench
// through the handler in main.
std::shared_ptr<Conn> connect(const std::string& url) {
  auto c = callvane::nats::Connect(url);
  if (!c) throw std::runtime_error("connect: " + c.error().text);
  return *c;
}

// ---- the bare socket ----

class RawConn {
 public:
  // Blocks until the server has answered the handshake, so a constructed RawConn is ready for SUB
  // and PUB. The address family in the hints stays unspecified, so the lookup may give IPv4 or
  // IPv6; the first address returned is the one tried.
  explicit RawConn(const std::string& url) {
    auto u = callvane::nats::parseUrl(url);
    if (!u) throw std::runtime_error(u.error().text);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(u->host.c_str(), u->port.c_str(), &hints, &list) != 0) throw std::runtime_error("lookup");
    fd_ = socket(list->ai_family, SOCK_STREAM, 0);
    if (::connect(fd_, list->ai_addr, list->ai_addrlen) != 0) throw std::runtime_error("raw connect");
    freeaddrinfo(list);
    int one = 1;
    // Without this, Nagle's algorithm could hold back a small write while earlier data is
    // unacknowledged, and the request latencies would include that wait.
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    // The server speaks first, so its greeting has to be taken off the stream before the reply to
    // PING is looked for.
    line();  // INFO
    // With verbose off the server does not acknowledge each command with +OK. The PING makes the
    // end of the handshake visible: its PONG comes after CONNECT has been processed.
    write("CONNECT {\"verbose\":false,\"pedantic\":false,\"protocol\":1}\r\nPING\r\n");
    waitPong();
  }
  ~RawConn() { close(fd_); }

  void write(std::string_view data) {
    while (!data.empty()) {
      // send may accept only part of the data, hence the loop. MSG_NOSIGNAL makes a closed
      // connection show up as an error here, and so as an exception, instead of a SIGPIPE that
      // would kill the process.
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("raw write");
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Returns one line with its line feed, blocking until it is complete. Bytes received beyond it
  // stay in the buffer for the next call. The search starts again after each fill(), because
  // fill() moves the data and resets pos_.
  std::string line() {
    for (;;) {
      const std::size_t lf = buf_.find('\n', pos_);
      if (lf != std::string::npos) {
        std::string l = buf_.substr(pos_, lf + 1 - pos_);
        pos_ = lf + 1;
        return l;
      }
      fill();
    }
  }

  // Drops every line other than PONG and PING, messages included, so call it only while no message
  // that matters can be on its way. The callers use it for the handshake, after SUB and at the end
  // of a publish run.
  void waitPong() {
    for (;;) {
      const std::string l = line();
      if (l.rfind("PONG", 0) == 0) return;
      if (l.rfind("PING", 0) == 0) write("PONG\r\n");
    }
  }

  // The next MSG, payload included; answers PINGs on the way.
  void readMsg(std::string& subject, std::string& reply) {
    for (;;) {
      const std::string l = line();
      if (l.rfind("PING", 0) == 0) {
        write("PONG\r\n");
        continue;
      }
      if (l.rfind("MSG ", 0) != 0) continue;
      char s[256], a[256], b[256];
      long size = 0;
      // The reply subject is optional in a MSG line, so the field count decides what the third
      // word is. "MSG bench.raw.svc 1 inbox 16" gives four fields, with the reply in b; "MSG inbox
      // 1 16" gives three, and b holds the size as text. The 255 limits leave room for the
      // terminating zero.
      const int n = std::sscanf(l.c_str(), "MSG %255s %255s %255s %ld", s, a, b, &size);
      subject = s;
      if (n == 4) {
        reply = b;
      } else {
        reply.clear();
        size = std::atol(b);
      }
      while (buf_.size() - pos_ < static_cast<std::size_t>(size) + 2) fill();
      // Steps over the payload and its closing CRLF, so the next line() starts on a protocol line.
      // The payload itself is not handed out.
      pos_ += static_cast<std::size_t>(size) + 2;
      return;
    }
  }

 private:
  // Blocks for at least one more byte. Consumed bytes are dropped first, which keeps the buffer
  // from growing over a run; positions into buf_ taken before the call are no longer valid after
  // it.
  void fill() {
    if (pos_ > 0) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
    // Zero means the server closed the connection, a negative value an error; both end the read
    // with an exception.
    if (n <= 0) throw std::runtime_error("raw read");
    buf_.append(chunk, static_cast<std::size_t>(n));
  }

  int fd_ = -1;
  std::string buf_;
  // Everything in buf_ before this offset has been consumed. Moving the offset is cheaper than
  // erasing the front of the string for each line.
  std::size_t pos_ = 0;
};

// ---- runs ----

double clientPublish(const Settings& s) {
  // Connecting and building the payload happen before the clock starts, so only publishing and the
  // flush are measured.
  auto c = connect(s.url);
  const std::string payload(static_cast<std::size_t>(s.size), 'p');
  const auto start = Clock::now();
  for (long i = 0; i < s.count; ++i) {
    if (auto e = c->Publish("bench.pub", payload)) throw std::runtime_error(e.text);
  }
  // Inside the timed part on purpose: Publish may return before its data has left the process, and
  // rawPublish likewise ends on a PONG.
  if (auto e = c->Flush()) throw std::runtime_error(e.text);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  c->Close();
  return static_cast<double>(s.count) / seconds;
}

double rawPublish(const Settings& s) {
  RawConn raw(s.url);
  const std::string one =
      "PUB bench.pub " + std::to_string(s.size) + "\r\n" + std::string(static_cast<std::size_t>(s.size), 'p') + "\r\n";
  // Pre-formatted lines, written in blocks as large as the client's buffer.
  const long perBlock = std::max<long>(1, 32768 / static_cast<long>(one.size()));
  std::string block;
  for (long i = 0; i < perBlock; ++i) block += one;
  const auto start = Clock::now();
  long left = s.count;
  // With 16-byte payloads one message takes 36 bytes, so a block holds 32768 / 36 = 910 of them. A
  // million messages are then 1098 full blocks, and the 820 left over go out as the first 820 * 36
  // bytes of the same block.
  while (left >= perBlock) {
    raw.write(block);
    left -= perBlock;
  }
  raw.write(std::string_view(block).substr(0, static_cast<std::size_t>(left) * one.size()));
  // The server handles a connection's commands in order, so the PONG shows that it has read all
  // the PUBs before it. Stopping the clock earlier would count data still in socket buffers as
  // delivered.
  raw.write("PING\r\n");
  raw.waitPong();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(s.count) / seconds;
}

// Latencies in microseconds.
std::vector<double> clientRequests(const Settings& s) {
  auto responder = connect(s.url);
  auto requester = connect(s.url);
  // The handler holds the connection weakly, so a callback stored by the connection cannot keep
  // that same connection alive.
  std::weak_ptr<Conn> weak = responder;
  auto sub = responder->Subscribe("bench.svc", [weak](const callvane::nats::Msg& m) {
    if (auto r = weak.lock()) r->Publish(m.Reply, m.Data);
  });
  if (!sub) throw std::runtime_error(sub.error().text);
  // The requests come over another connection, and nothing orders the two at the server. Flushing
  // first gets the subscription there before the first request looks for a responder.
  responder->Flush();
  const std::string payload(static_cast<std::size_t>(s.size), 'q');
  std::vector<double> out;
  out.reserve(static_cast<std::size_t>(s.requests));
  for (long i = 0; i < s.requests; ++i) {
    const auto start = Clock::now();
    auto reply = requester->Request("bench.svc", payload, 5s);
    if (!reply) throw std::runtime_error(reply.error().text);
    out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  requester->Close();
  responder->Close();
  return out;
}

// The bare-socket round trip. With `samePattern` the requester puts on the
// wire what the client's Request does (SUB of a fresh inbox, UNSUB after one
// message, PUB with that inbox as reply subject); without it, a single
// standing inbox subscription serves every request.
std::vector<double> rawRequests(const Settings& s, bool samePattern) {
  RawConn responder(s.url), requester(s.url);
  // The PONG confirms that the subscription is in place before the other connection sends anything
  // to it. The standing inbox below is set up the same way, under sid 1.
  responder.write("SUB bench.raw.svc 1\r\nPING\r\n");
  responder.waitPong();
  requester.write("SUB bench.raw.inbox 1\r\nPING\r\n");
  requester.waitPong();
  std::atomic<bool> done{false};
  // Uses the responder and the flag by reference, so the thread must be joined before this
  // function returns. The catch is there because an exception leaving a thread function would
  // terminate the process.
  std::thread serve([&] {
    std::string subject, reply;
    try {
      while (!done) {
        responder.readMsg(subject, reply);
        if (subject == "bench.raw.stop") break;
        responder.write("PUB " + reply + " " + std::to_string(s.size) + "\r\n" +
                        std::string(static_cast<std::size_t>(s.size), 'q') + "\r\n");
      }
    } catch (const std::exception&) {
    }
  });
  // Starts with the size, so it completes the PUB line it is appended to as well as carrying the
  // body.
  const std::string payload =
      std::to_string(s.size) + "\r\n" + std::string(static_cast<std::size_t>(s.size), 'q') + "\r\n";
  const std::string standing = "PUB bench.raw.svc bench.raw.inbox " + payload;
  // Inboxes of the client's length: "_INBOX." and 22 characters.
  const std::string inboxPrefix = "_INBOX.benchrawinbox";
  std::vector<double> out;
  std::string subject, reply, request;
  for (long i = 0; i < s.requests; ++i) {
    if (samePattern) {
      char serial[8];
      // Seven digits and the terminating zero fill the buffer exactly; the modulo keeps longer
      // runs within it. The prefix has 20 characters, "xx" and the serial add 9, which makes the
      // 29 wanted.
      std::snprintf(serial, sizeof(serial), "%07ld", i % 10000000);
      const std::string inbox = inboxPrefix + "xx" + serial;
      // Sid 1 belongs to the standing inbox, so the fresh ones start at 2: request 42 uses serial
      // 0000042 and sid 44.
      const std::string sid = std::to_string(i + 2);
      request = "SUB " + inbox + "  " + sid + "\r\nUNSUB " + sid + " 1\r\nPUB bench.raw.svc " + inbox + " " + payload;
    }
    // The request text is built before this point, so the sample covers the write, the trip
    // through the server and the responder, and the read.
    const auto start = Clock::now();
    requester.write(samePattern ? request : standing);
    requester.readMsg(subject, reply);
    out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  // Must be set before the wake-up message. The thread tests the flag only between messages, so
  // setting it afterwards could let it block in readMsg again, and join would not return.
  done = true;
  requester.write("PUB bench.raw.svc 0\r\n\r\n");  // wakes the responder, which then sees done
  serve.join();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Moves i onto the value it returns, so the loop's own increment goes on to the next option.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    // A whole number, or a usage error: "--count 1e6" must not run with 1.
    auto number = [&]() -> long {
      const std::string text = value();
      long n = 0;
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
      // Comparing end with the end of the text refuses trailing characters, and the error code
      // covers text that is no number or does not fit a long. A minus sign is accepted here; the
      // range check after the loop deals with negative counts.
      if (error != std::errc() || end != text.data() + text.size()) {
        std::fprintf(stderr, "%s wants a whole number, not '%s'\n", a.c_str(), text.c_str());
        usage();
        std::exit(2);
      }
      return n;
    };
    if (a == "--help" || a == "-h") {
      usage();
      return 0;
    } else if (a == "--url") {
      s.url = value();
    } else if (a == "--count") {
      s.count = number();
    } else if (a == "--size") {
      s.size = number();
    } else if (a == "--requests") {
      s.requests = number();
    } else if (a == "--rounds") {
      s.rounds = number();
    } else if (a == "--raw") {
      s.raw = true;
    } else if (a == "--stream-records") {
      s.streamRecords = number();
    } else if (a == "--nats-server") {
      s.natsServer = value();
    } else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      usage();
      return 2;
    }
  }
  // A size of 0 is allowed and means empty payloads. At least one round is required, so the
  // medians and ratios below have samples to work on.
  if (s.count <= 0 || s.size < 0 || s.requests <= 0 || s.rounds <= 0) {
    std::fprintf(stderr, "counts must be positive\n");
    return 2;
  }
  try {
    // The stream bench replaces the runs below, and its result becomes the exit status.
    if (s.streamRecords > 0) return runStreamBench(s.streamRecords, s.rounds, s.natsServer);
    std::vector<double> pub, rawPub, reqMedian, reqP99, rawMedian, rawP99, rawStanding;
    for (long round = 1; round <= s.rounds; ++round) {
      pub.push_back(clientPublish(s));
      std::printf("round %ld publish  client %12.0f msgs/s", round, pub.back());
      if (s.raw) {
        rawPub.push_back(rawPublish(s));
        std::printf("   raw %12.0f msgs/s", rawPub.back());
      }
      std::printf("\n");
      // Each round is reduced to its own median and 99th percentile. The summary then takes the
      // median of those per-round figures and does not pool the samples, so one disturbed round
      // has little effect.
      auto lat = clientRequests(s);
      reqMedian.push_back(median(lat));
      reqP99.push_back(percentile(lat, 0.99));
      std::printf("round %ld request  client median %8.1f us p99 %8.1f us", round, reqMedian.back(), reqP99.back());
      if (s.raw) {
        auto rawLat = rawRequests(s, true);
        rawMedian.push_back(median(rawLat));
        rawP99.push_back(percentile(rawLat, 0.99));
        std::printf("   raw median %8.1f us p99 %8.1f us", rawMedian.back(), rawP99.back());
        auto standing = rawRequests(s, false);
        rawStanding.push_back(median(standing));
        std::printf("   raw standing inbox median %8.1f us", rawStanding.back());
      }
      std::printf("\n");
      std::fflush(stdout);
    }
    std::printf("\nmedians over %ld rounds (%ld messages of %ld bytes, %ld requests)\n", s.rounds, s.count, s.size,
                s.requests);
    std::printf("publish: client %.0f msgs/s\n", median(pub));
    std::printf("request: client median %.1f us, p99 %.1f us\n", median(reqMedian), median(reqP99));
    if (s.raw) {
      // This ratio compares throughput, so below 1 means the client is slower than the raw socket.
      // The request ratios below compare latency, where above 1 means slower.
      std::printf("publish: raw    %.0f msgs/s   client/raw = %.2f\n", median(rawPub), median(pub) / median(rawPub));
      std::printf("request: raw    median %.1f us, p99 %.1f us   client/raw median = %.2f\n", median(rawMedian),
                  median(rawP99), median(reqMedian) / median(rawMedian));
      std::printf("request: raw with one standing inbox, median %.1f us   client/that = %.2f\n", median(rawStanding),
                  median(reqMedian) / median(rawStanding));
    }
  } catch (const std::exception& e) {
    // A failed run exits with 1, while usage errors exit with 2, so a script can tell them apart.
    std::fprintf(stderr, "nats_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
