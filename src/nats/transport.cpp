/*
 * Resolves a host, connects to the first address that answers, and then moves bytes over the bare
 * socket or a TLS session. Reads, writes and the handshake share one pattern: try the call, and
 * when it cannot progress, let waitReady() block until the socket is ready, the deadline passes or
 * the connection is shut, then try again. The presence of ssl_ picks the TLS or the plain path and
 * is tested without a lock, so startTls() must finish before a second thread reads or writes.
 * Deadlines and shut flags are atomics, which lets another thread change them while a call is in
 * progress.
 */
#include "nats/transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace callvane::nats {
namespace {

// Lowers the first letter so the text reads well after a prefix: "Connection refused" becomes
// "connection refused". The code is taken by value, so later calls that change errno do not
// matter.
std::string lowerErrno(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

Error timeoutError() { return Error(ErrorKind::Timeout, "i/o timeout"); }

}  // namespace

// SSL_set_fd() attaches the descriptor without handing over its ownership, so SSL_free() leaves it
// open and the close here is the one that releases it.
Transport::~Transport() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  ::close(fd_);
}

// Tries the addresses in resolver order under one shared deadline, which starts before the lookup,
// so a slow lookup leaves less time for connecting. When none connects, the error of the last
// address tried is returned.
Expected<std::shared_ptr<Transport>> Transport::dial(const std::string& host, const std::string& port,
                                                     std::chrono::nanoseconds timeout) {
  // A colon in the host marks an IPv6 address, which needs brackets to keep the port apart: "::1"
  // and "4222" give "dial tcp [::1]:4222".
  const std::string target = "dial tcp " + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
  const auto deadline = Clock::now() + timeout;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
  if (rc != 0) return Error(ErrorKind::Io, target + ": lookup " + host + ": " + ::gai_strerror(rc));
  Error last(ErrorKind::Io, target + ": no address");
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = Error(ErrorKind::Io, target + ": socket: " + lowerErrno(errno));
      continue;
    }
    int err = 0;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) < 0) {
      err = errno;
      if (err == EINPROGRESS) {
        // The count is cut to whole milliseconds, so 0.4 ms left becomes 0 and is treated as a
        // timeout without polling.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{fd, POLLOUT, 0};
        const int n = left > 0 ? ::poll(&p, 1, static_cast<int>(left)) : 0;
        if (n <= 0) {
          err = ETIMEDOUT;
        } else {
          // Writability only says that the connect attempt has ended, since a refused one wakes
          // poll() too. SO_ERROR holds the outcome and overwrites EINPROGRESS in err, with 0 on
          // success.
          socklen_t len = sizeof(err);
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        }
      }
    }
    // A failed address gives up its descriptor here and the loop goes on, so a host with a dead
    // IPv6 address can still be reached over IPv4.
    if (err != 0) {
      last = Error(err == ETIMEDOUT ? ErrorKind::Timeout : ErrorKind::Io,
                   target + ": " + (err == ETIMEDOUT ? std::string("i/o timeout") : lowerErrno(err)));
      ::close(fd);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    // Plain reads block in recv() (shutdown() wakes them), which saves a
    // poll() per read; writes and deadline-bound reads pass MSG_DONTWAIT.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    ::freeaddrinfo(list);
    // The constructor is private, which rules out std::make_shared. From here the Transport owns
    // the descriptor.
    return std::shared_ptr<Transport>(new Transport(fd));
  }
  ::freeaddrinfo(list);
  return last;
}

// Returns an empty Error when the caller should retry its call. Flags and deadline are loaded anew
// on each turn, so a change made during a writer's slice is seen at the next one.
Error Transport::waitReady(short events, const std::atomic<std::int64_t>& deadline) {
  // A writer waits in slices, so closeWrite() reaches one blocked on a
  // server that takes nothing.
  constexpr int kSliceMs = 100;
  for (;;) {
    if (shut_.load() || ((events & POLLOUT) != 0 && writeShut_.load()))
      return Error(ErrorKind::Closed, "use of closed network connection");
    // A reader without a deadline waits indefinitely (-1). It needs no slices because shutdown()
    // on the socket makes poll() return.
    int waitMs = (events & POLLOUT) != 0 ? kSliceMs : -1;
    const std::int64_t d = deadline.load();
    if (d != 0) {
      const auto left = Clock::time_point(Clock::duration(d)) - Clock::now();
      if (left <= Clock::duration::zero()) return timeoutError();
      // The cast rounds down, so one is added: with 0.3 ms left, poll() would otherwise get 0 and
      // the loop would spin until the deadline. 2.7 ms becomes 3.
      const int leftMs = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count()) + 1;
      // The shorter wait wins: a writer with 250 ms left sleeps for 100 ms and checks again, one
      // with 30 ms left sleeps for 30.
      waitMs = waitMs < 0 ? leftMs : std::min(waitMs, leftMs);
    }
    pollfd p{fd_, events, 0};
    const int n = ::poll(&p, 1, waitMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(ErrorKind::Io, "poll: " + lowerErrno(errno));
    }
    if (n > 0) return {};  // ready, hung up or failed: the next call tells which
  }
}

// Must run right after the failed call, since it reads the thread's OpenSSL error queue and errno.
// It empties that queue on the way out, so that a later failure does not report stale entries.
Error Transport::tlsError(std::string_view what, int code) {
  std::string text = "tls: " + std::string(what);
  if (ssl_ != nullptr && code == SSL_ERROR_SSL) {
    // A rejected certificate is reported as Auth instead of Io, with the verifier's own reason,
    // which says more than the queue's general handshake error. Setup failures arrive before ssl_
    // exists, hence the null test above.
    const long verify = SSL_get_verify_result(ssl_);
    if (verify != X509_V_OK) {
      text += ": certificate verify failed: ";
      text += X509_verify_cert_error_string(verify);
      ERR_clear_error();
      return Error(ErrorKind::Auth, text);
    }
  }
  const unsigned long e = ERR_get_error();
  if (e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof(buf));
    text += ": ";
    text += buf;
  } else if (code == SSL_ERROR_SYSCALL) {
    // With nothing queued, the cause lies in the socket: errno names it, and an errno of 0 means
    // the peer closed without a TLS goodbye.
    text += errno != 0 ? ": " + lowerErrno(errno) : std::string(": EOF");
  }
  ERR_clear_error();
  return Error(ErrorKind::Io, text);
}

Error Transport::startTls(const TLSConfig& config, const std::string& host) {
  // OpenSSL writes to the socket without MSG_NOSIGNAL: a peer that hangs up
  // mid-handshake (a refused certificate) would kill the process with
  // SIGPIPE. A process that still has the default action gets it ignored;
  // the write then fails with EPIPE like our own writes do.
  static std::once_flag ignorePipe;
  std::call_once(ignorePipe, [] {
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) ::signal(SIGPIPE, SIG_IGN);
  });
  // Held through the whole handshake, waits included. waitReady() does not take this lock, so it
  // can be called below without a deadlock.
  std::lock_guard lock(sslMu_);
  ctx_ = SSL_CTX_new(TLS_client_method());
  if (ctx_ == nullptr) return tlsError("context", SSL_ERROR_SSL);
  SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
  // Makes SSL_connect() fail on a chain that does not lead to a trusted root; without it a client
  // would carry on regardless.
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  if (!config.caFile.empty()) {
    if (SSL_CTX_load_verify_locations(ctx_, config.caFile.c_str(), nullptr) != 1)
      return tlsError("loading roots from " + config.caFile, SSL_ERROR_SSL);
  } else {
    SSL_CTX_set_default_verify_paths(ctx_);
  }
  if (!config.certFile.empty()) {
    // The certificate goes first because loading the key then also checks that the two belong
    // together.
    if (SSL_CTX_use_certificate_chain_file(ctx_, config.certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, config.keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
      return tlsError("loading client certificate", SSL_ERROR_SSL);
  }
  // The TLS session is shared by the reader and the writer under sslMu_,
  // so no call into it may block: the socket becomes non-blocking.
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  ssl_ = SSL_new(ctx_);
  if (ssl_ == nullptr) return tlsError("session", SSL_ERROR_SSL);
  // A write that has to be repeated may then come from another address, as long as the bytes are
  // the same. Partial writes stay off, so SSL_write() reports success only once the whole piece it
  // was given is written.
  SSL_set_mode(ssl_, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_set_fd(ssl_, fd_);
  const std::string name = config.serverName.empty() ? host : config.serverName;
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
  in6_addr addr6{};
  in_addr addr4{};
  // An IP literal is matched against the certificate's IP entries and is not sent as SNI, which
  // carries host names only. Any other name is sent as SNI and matched as a host name.
  if (::inet_pton(AF_INET, name.c_str(), &addr4) == 1 || ::inet_pton(AF_INET6, name.c_str(), &addr6) == 1) {
    X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl_, name.c_str());
    X509_VERIFY_PARAM_set1_host(param, name.c_str(), 0);
  }
  for (;;) {
    const int rc = SSL_connect(ssl_);
    if (rc == 1) return {};
    const int code = SSL_get_error(ssl_, rc);
    // The direction to wait for comes from OpenSSL and changes during the handshake, and each
    // direction has its own deadline.
    if (code == SSL_ERROR_WANT_READ) {
      if (Error e = waitReady(POLLIN, readDeadline_)) return e;
    } else if (code == SSL_ERROR_WANT_WRITE) {
      if (Error e = waitReady(POLLOUT, writeDeadline_)) return e;
    } else {
      return tlsError("handshake", code);
    }
  }
}

// `size` must be at least 1: recv() of zero bytes returns 0, which is taken here as the end of the
// stream.
Expected<std::size_t> Transport::read(char* buffer, std::size_t size) {
  for (;;) {
    short waitFor = POLLIN;
    if (ssl_ != nullptr) {
      // The lock ends with this block, before waitReady(), so a reader waiting for data does not
      // keep the writer out of the session.
      std::unique_lock lock(sslMu_);
      const int n = SSL_read(ssl_, buffer, static_cast<int>(size));
      if (n > 0) return static_cast<std::size_t>(n);
      const int code = SSL_get_error(ssl_, n);
      if (code == SSL_ERROR_ZERO_RETURN) return Error(ErrorKind::Io, "EOF");
      // A TLS read may have to send protocol data of its own first, so it can be waiting for room
      // to write.
      if (code == SSL_ERROR_WANT_WRITE) {
        waitFor = POLLOUT;
      } else if (code != SSL_ERROR_WANT_READ) {
        if (code == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
          ERR_clear_error();
          return Error(ErrorKind::Io, shut_.load() ? "use of closed network connection" : "EOF");
        }
        return tlsError("read", code);
      }
    } else {
      // With a deadline set, recv() must not block, as it knows nothing of readDeadline_; EAGAIN
      // then leads to waitReady(), which enforces it.
      const bool noDeadline = readDeadline_.load() == 0;
      const ssize_t n = ::recv(fd_, buffer, size, noDeadline ? 0 : MSG_DONTWAIT);
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) return Error(ErrorKind::Io, shut_.load() ? "use of closed network connection" : "EOF");
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        return Error(ErrorKind::Io, "read: " + lowerErrno(errno));
    }
    if (Error e = waitReady(waitFor, readDeadline_)) return e;
  }
}

Error Transport::write(std::string_view data, std::size_t* written) {
  const std::size_t total = data.size();
  Error e = writeAll(data);
  // writeAll() moves the front of `data` past what was sent, so the difference is the amount
  // written: 100 bytes with 40 left gives 60. It is filled in on failure too.
  if (written != nullptr) *written = total - data.size();
  if (e) closeWrite();
  return e;
}

Error Transport::trySend(std::string_view data, std::size_t* written) {
  *written = 0;
  while (!data.empty()) {
    if (writeShut_.load()) return Error(ErrorKind::Closed, "use of closed network connection");
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      *written += static_cast<std::size_t>(n);
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A full socket is no error: the caller gets an empty Error with `written` below the size and
    // keeps the rest.
    if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) return {};
    Error e(ErrorKind::Io, "write: " + lowerErrno(errno));
    closeWrite();
    return e;
  }
  return {};
}

Error Transport::writeAll(std::string_view& data) {
  while (!data.empty()) {
    if (writeShut_.load()) return Error(ErrorKind::Closed, "use of closed network connection");
    short waitFor = POLLOUT;
    if (ssl_ != nullptr) {
      std::unique_lock lock(sslMu_);
      // SSL_write() takes an int, so a larger buffer goes out in pieces of at most 1 GiB. When it
      // must wait, `data` stays as it is and the next turn repeats the same bytes, as OpenSSL
      // demands.
      const int n = SSL_write(ssl_, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 30)));
      if (n > 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      const int code = SSL_get_error(ssl_, n);
      if (code == SSL_ERROR_WANT_READ) {
        waitFor = POLLIN;
      } else if (code != SSL_ERROR_WANT_WRITE) {
        return tlsError("write", code);
      }
    } else {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      // A full socket or an interrupted call falls through to the wait below; other errors end the
      // write.
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        return Error(ErrorKind::Io, "write: " + lowerErrno(errno));
    }
    if (Error e = waitReady(waitFor, writeDeadline_)) return e;
  }
  return {};
}

void Transport::closeWrite() {
  // Set before the socket call, so a writer woken by it finds the flag and reports a closed
  // connection.
  writeShut_.store(true);
  ::shutdown(fd_, SHUT_WR);
}

void Transport::shutdown() {
  // Set first, so that a reader whose recv() returns 0 because of this call reports a closed
  // connection instead of "EOF".
  shut_.store(true);
  ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace callvane::nats
