// A TCP connection to a NATS server, optionally upgraded to TLS.
//
// One reader thread and one writer (the thread holding the connection's
// write turn) may use a Transport at the same time; the TLS session is
// serialised internally. Every wait honours the deadline in force, and shutdown() wakes
// any thread blocked in read() or write() so the connection can be torn
// down from another thread. The socket is closed when the last owner drops
// the Transport.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/error.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace callvane::nats {

// TLS settings. The server's certificate is always verified: against the
// roots in `caFile` when given, else the system's roots, and for the name
// `serverName` (or the URL's host when empty). TLS 1.2 is the least version.
struct TLSConfig {
  std::string caFile;
  std::string serverName;
  std::string certFile;  // optional client certificate (PEM)
  std::string keyFile;   // its key (PEM)
};

class Transport {
 public:
  using Clock = std::chrono::steady_clock;

  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Opens a TCP connection within `timeout`. Errors read like
  // "dial tcp 127.0.0.1:4222: connection refused".
  static Expected<std::shared_ptr<Transport>> dial(const std::string& host, const std::string& port,
                                                   std::chrono::nanoseconds timeout);

  // Runs the TLS client handshake on the open connection, within the
  // deadline in force.
  Error startTls(const TLSConfig& config, const std::string& host);

  // Deadlines for reads and writes; Clock::time_point{} clears them.
  void setReadDeadline(Clock::time_point t) { readDeadline_.store(t.time_since_epoch().count()); }
  void setWriteDeadline(Clock::time_point t) { writeDeadline_.store(t.time_since_epoch().count()); }
  void setDeadline(Clock::time_point t) {
    setReadDeadline(t);
    setWriteDeadline(t);
  }

  // Reads at least one byte; end of stream is the error "EOF".
  Expected<std::size_t> read(char* buffer, std::size_t size);
  // Writes everything or fails; `written` (when given) receives how much of
  // `data` went out. A failed write may have sent part of a protocol line, so
  // the sending side is closed then (see closeWrite): nothing may follow a
  // cut line on the same stream.
  Error write(std::string_view data, std::size_t* written = nullptr);
  // Sends what the socket takes right now, without waiting for room or
  // honouring a deadline; `written` receives how much went out (possibly
  // nothing). Only for plain TCP (see sendsWithoutWaiting). A failed send
  // closes the sending side, as write() does.
  Error trySend(std::string_view data, std::size_t* written);
  // False on a TLS session: a TLS write the socket did not take must be
  // repeated with the same bytes, which only the blocking write() does.
  bool sendsWithoutWaiting() const { return ssl_ == nullptr; }
  // Ends the sending side: what the kernel holds still goes out, followed by
  // the end of the stream; a write blocked now fails within a tenth of a
  // second, and later writes fail at once. Reading goes on, so a server
  // that was only stopped for a while still gets every byte it was sent
  // (a socket closed for reading would answer its next line with a reset,
  // and the reset throws away what the server had not read yet).
  void closeWrite();
  // Wakes blocked calls; later calls fail.
  void shutdown();

 private:
  explicit Transport(int fd) : fd_(fd) {}
  Error waitReady(short events, const std::atomic<std::int64_t>& deadline);
  // Writes from the front of `data`, leaving in it what did not go out.
  Error writeAll(std::string_view& data);
  Error tlsError(std::string_view what, int code);

  int fd_;
  std::mutex sslMu_;  // serialises calls into the TLS session
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::atomic<std::int64_t> readDeadline_{0};
  std::atomic<std::int64_t> writeDeadline_{0};
  std::atomic<bool> shut_{false};
  std::atomic<bool> writeShut_{false};
};

}  // namespace callvane::nats
