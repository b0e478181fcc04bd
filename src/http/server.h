// Server: the HTTP/1.1 listener under callvane's routes.
//
// One session per connection, each served by one of the I/O threads; the
// route handlers see only Request/Response (http/message.h), and those
// marked Blocking run on a pool of worker threads instead. Every stage of a
// connection has a deadline:
//   idle    the wait for the first byte of the next request (60 s),
//   read    from that byte to the end of the request body (15 s),
//   write   each response, including a streamed file (60 s); on a streamed
//           body (http::Stream) each piece, with a comment line sent after
//           a quiet `streamHeartbeat` so proxies keep the connection.
// A request body above the limit (1 MiB) is answered 413 and the connection
// closed; oversized or malformed headers get 431 or 400 likewise.
//
// Threads: set up the router, then start(); close() may be called from any
// thread once and also runs from the destructor.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "http/router.h"

namespace callvane::http {

struct ServerOptions {
  std::chrono::milliseconds readTimeout{15000};
  std::chrono::milliseconds writeTimeout{60000};
  std::chrono::milliseconds idleTimeout{60000};
  std::chrono::milliseconds streamHeartbeat{15000};
  std::uint64_t bodyLimit = 1024 * 1024;
  unsigned ioThreads = 0;  // 0: one per processor
  // For Blocking routes; 0: four per processor. They mostly wait (on the
  // PBX, a download, the disk), so a few per processor keep the cores busy;
  // many more only hold stacks and malloc arenas while idle.
  unsigned workerThreads = 0;
  // One publish answering thousands of long polls: each I/O thread sends
  // its share through an io_uring ring (many sends per system call) where
  // the kernel has one. False: one send system call each.
  bool sendRing = true;
  // PEM files; with both set the port speaks HTTPS only (TLS 1.2 or later).
  std::string tlsCert;
  std::string tlsKey;
};

class AccessGuard;

class Server {
 public:
  explicit Server(ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  Router& router() { return router_; }
  // Checks every request against the route's access before it is handled
  // (http/access.h); none: every route is open. Set before start().
  void setAccessGuard(std::shared_ptr<AccessGuard> guard) { guard_ = std::move(guard); }

  // "host:port"; an empty host means all interfaces. Port 0 picks a free one.
  void setAddress(std::string address) { address_ = std::move(address); }
  const std::string& address() const { return address_; }

  // Binds, listens and starts serving. Returns the bind or listen error (a
  // port already taken, say), or the TLS files' error, and serves nothing
  // then; the process goes on.
  Error start();
  // The port actually bound, once started.
  std::uint16_t port() const;
  // Stops accepting, closes idle connections and streams, lets responses in
  // flight finish for a moment and joins the threads. The close hooks run first, so
  // whatever holds late replies (the long-poll feed) lets go of them.
  void close();
  void addCloseHook(std::function<void()> hook) { closeHooks_.push_back(std::move(hook)); }

 private:
  struct Impl;
  ServerOptions options_;
  Router router_;
  std::shared_ptr<AccessGuard> guard_;
  std::string address_ = "0.0.0.0:0";
  std::vector<std::function<void()>> closeHooks_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace callvane::http
