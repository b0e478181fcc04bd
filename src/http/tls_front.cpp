// The TLS side of the HTTP server: handshakes, then moves bytes between the
// client's TLS connection and a local socket pair whose other end is a plain
// session of the server (see tls_front.h).
#include "http/tls_front.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

namespace callvane::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
using tcp = net::ip::tcp;

namespace {

// Accepts raw client sockets, runs TLS on them and relays the plain bytes to a local socket pair.
// FrontImpl loads one shared TLS context, starts its threads and spreads the descriptors over
// them; a Connection then handshakes, hands one end of the pair to the adopt callback and runs two
// loops, one for each direction. Each io_context is run by a single thread, so a connection's
// handlers never overlap and its flags need no lock. Pending handlers hold the shared pointer that
// keeps a connection alive, while stop() finds the live ones through weak pointers.
constexpr std::size_t kPiece = 16 * 1024;  // one TLS record's worth of plain bytes
constexpr auto kShutdownTimeout = std::chrono::seconds(3);

class FrontImpl;

// Lives as long as a pending handshake, read, write or shutdown handler holds it. The one timer
// serves handshake, write and shutdown in turn, so arming it for one replaces the deadline of
// another.
class Connection final : public std::enable_shared_from_this<Connection> {
 public:
  Connection(net::io_context& context, ssl::context& tls, tcp::socket socket, std::string remote,
             const TlsFront::Options& options, const TlsFront::Adopt& adopt)
      : tls_(std::move(socket), tls),
        pair_(context),
        timer_(context),
        remote_(std::move(remote)),
        options_(options),
        adopt_(adopt) {}

  void start() {
    armTimer(options_.handshakeTimeout);
    tls_.async_handshake(ssl::stream_base::server, [self = shared_from_this()](beast::error_code ec) {
      self->timer_.cancel();
      if (ec) return self->close();
      self->joinPair();
    });
  }

  // Several handlers may call this; only the first call acts. Closing the sockets completes
  // pending operations with an error, and their handlers then find closed_ set and stop. The
  // session at the other end of the pair sees its connection end.
  void close() {
    if (std::exchange(closed_, true)) return;
    beast::error_code ec;
    timer_.cancel();
    tls_.next_layer().close(ec);
    pair_.close(ec);
  }

 private:
  void armTimer(std::chrono::milliseconds after) {
    timer_.expires_after(after);
    // The wait holds only a weak pointer, so a running timer does not prolong the connection's
    // life. Re-arming or cancelling completes the old wait with an error, which must not close
    // anything.
    timer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->close();
    });
  }

  void joinPair() {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return close();
    beast::error_code ec;
    // On success pair_ owns ends[0]; on failure neither end has an owner yet, so both are closed
    // by hand.
    pair_.assign(net::local::stream_protocol(), ends[0], ec);
    if (ec) {
      ::close(ends[0]);
      ::close(ends[1]);
      return close();
    }
    adopt_(ends[1], remote_);
    readTls();
    readPair();
  }

  // Client to session.
  void readTls() {
    if (closed_) return;
    if (ending_) return finishTls();
    tlsReading_ = true;
    tls_.async_read_some(net::buffer(fromClient_), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      self->tlsReading_ = false;
      if (self->closed_) return;
      // Must come before the test of ec: readPair cancels this read when the session ends, and the
      // aborted read would otherwise pass for a client that left, with close_notify never sent.
      if (self->ending_) return self->finishTls();
      if (ec) {
        // The client is gone or sends no more: the session reads the end.
        self->clientDone_ = true;
        beast::error_code ignored;
        // Only the sending half closes, so an answer still being produced goes on reaching the
        // client through readPair.
        self->pair_.shutdown(net::socket_base::shutdown_send, ignored);
        return;
      }
      // The next TLS read waits for this write, so a slow session holds the client back and
      // fromClient_ is not overwritten while in use.
      net::async_write(self->pair_, net::buffer(self->fromClient_.data(), n),
                       [self](beast::error_code ec, std::size_t) {
                         if (ec) return self->close();
                         self->readTls();
                       });
    });
  }

  // Session to client.
  void readPair() {
    if (closed_) return;
    pair_.async_read_some(net::buffer(toClient_), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      if (self->closed_) return;
      if (ec) {
        // The session closed the connection: end TLS properly, so the
        // client can tell a complete body (one that ends with the
        // connection) from a cut one. A pending read must stop first.
        self->ending_ = true;
        if (self->clientDone_) return self->close();
        if (self->tlsReading_) {
          beast::error_code ignored;
          self->tls_.next_layer().cancel(ignored);
          return;
        }
        return;  // the write to the pair under way calls readTls, which finishes
      }
      // The limit covers one piece of at most 16 KiB, not the whole answer, so a long download may
      // outlast writeTimeout as long as each piece gets through in time.
      self->armTimer(self->options_.writeTimeout);
      net::async_write(self->tls_, net::buffer(self->toClient_.data(), n), [self](beast::error_code ec, std::size_t) {
        self->timer_.cancel();
        if (ec) return self->close();
        self->readPair();
      });
    });
  }

  void finishTls() {
    if (std::exchange(shuttingDown_, true)) return;
    // A client may never answer close_notify; the timer then closes the sockets after three
    // seconds.
    armTimer(std::chrono::duration_cast<std::chrono::milliseconds>(kShutdownTimeout));
    tls_.async_shutdown([self = shared_from_this()](beast::error_code) { self->close(); });
  }

  beast::ssl_stream<tcp::socket> tls_;
  net::local::stream_protocol::socket pair_;
  net::steady_timer timer_;
  const std::string remote_;
  // This and adopt_ refer to members of FrontImpl that are declared before contexts_, so they
  // outlive connections still held by handlers left in a context.
  const TlsFront::Options& options_;
  const TlsFront::Adopt& adopt_;
  std::array<char, kPiece> fromClient_;
  std::array<char, kPiece> toClient_;
  bool closed_ = false;
  bool tlsReading_ = false;
  bool clientDone_ = false;    // the client's side has ended
  bool ending_ = false;        // the session's side has ended
  bool shuttingDown_ = false;  // close_notify under way
};

class FrontImpl final : public TlsFront {
 public:
  FrontImpl(Options options, Adopt adopt) : options_(std::move(options)), adopt_(std::move(adopt)) {}
  ~FrontImpl() override { stop(); }

  Error load() {
    beast::error_code ec;
    tls_.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                         ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use,
                     ec);
    if (ec) return Error(ErrorKind::Invalid, "tls: " + ec.message());
    ::SSL_CTX_set_min_proto_version(tls_.native_handle(), TLS1_2_VERSION);
    tls_.use_certificate_chain_file(options_.certFile, ec);
    if (ec) return Error(ErrorKind::Invalid, "tls certificate " + options_.certFile + ": " + ec.message());
    tls_.use_private_key_file(options_.keyFile, ssl::context::pem, ec);
    if (ec) return Error(ErrorKind::Invalid, "tls key " + options_.keyFile + ": " + ec.message());
    if (::SSL_CTX_check_private_key(tls_.native_handle()) != 1) {
      return Error(ErrorKind::Invalid, "tls key " + options_.keyFile + " does not match the certificate");
    }
    const unsigned threads = std::max(1u, options_.threads);
    // All contexts exist before the first thread starts, because track() walks contexts_ from
    // those threads without a lock. The guards keep run() from returning while a context has no
    // work.
    for (unsigned i = 0; i < threads; ++i) {
      contexts_.push_back(std::make_unique<net::io_context>(1));
      guards_.push_back(net::make_work_guard(*contexts_.back()));
    }
    for (auto& context : contexts_) threads_.emplace_back([ctx = context.get()] { ctx->run(); });
    return {};
  }

  void take(int fd, std::string remote) override {
    if (stopped_.load()) {
      ::close(fd);
      return;
    }
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    const bool v6 = ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 && local.ss_family == AF_INET6;
    // Round robin: with three contexts, calls go to 0, 1, 2, 0 and so on.
    net::io_context& context = *contexts_[next_.fetch_add(1) % contexts_.size()];
    net::post(context, [this, &context, fd, v6, remote = std::move(remote)]() mutable {
      tcp::socket socket(context);
      beast::error_code ec;
      socket.assign(v6 ? tcp::v6() : tcp::v4(), fd, ec);
      if (ec) {
        ::close(fd);
        return;
      }
      auto connection =
          std::make_shared<Connection>(context, tls_, std::move(socket), std::move(remote), options_, adopt_);
      track(connection);
      connection->start();
    });
  }

  // Only the first call does the work. It joins the front's threads, so it must not be called from
  // one of them, for instance inside the adopt callback.
  void stop() override {
    if (stopped_.exchange(true)) return;
    for (std::size_t i = 0; i < contexts_.size(); ++i) {
      // Every connection closes, then the thread ends; what the closing
      // cancelled is dropped with the context.
      net::post(*contexts_[i], [this, i] {
        for (auto& weak : live_[i]) {
          if (auto c = weak.lock()) c->close();
        }
        contexts_[i]->stop();
      });
    }
    for (auto& thread : threads_) thread.join();
    guards_.clear();
    threads_.clear();
  }

 private:
  // Connections by context, each list touched only on its context's thread;
  // dead entries are swept as new ones come.
  void track(const std::shared_ptr<Connection>& connection) {
    // Only the context run by the calling thread answers true, so its position is the index of the
    // list to use.
    std::size_t index = 0;
    for (; index < contexts_.size(); ++index) {
      if (contexts_[index]->get_executor().running_in_this_thread()) break;
    }
    auto& list = live_[index];
    // Sweeps only when the length is a multiple of 64: with 60 of 64 entries dead the list shrinks
    // to 4 and then grows to 5; with none dead the next sweep comes at 128.
    if (list.size() >= 64 && list.size() % 64 == 0) {
      std::erase_if(list, [](const std::weak_ptr<Connection>& w) { return w.expired(); });
    }
    list.push_back(connection);
  }

  const Options options_;
  const Adopt adopt_;
  ssl::context tls_{ssl::context::tls_server};
  std::vector<std::unique_ptr<net::io_context>> contexts_;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
  // As many lists as create() allows threads; raising that limit alone would index past the end.
  std::array<std::vector<std::weak_ptr<Connection>>, 64> live_;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> stopped_{false};
};

}  // namespace

Error TlsFront::create(Options options, Adopt adopt, std::unique_ptr<TlsFront>& out) {
  // The upper bound matches the size of live_; a zero is raised to one in load().
  options.threads = std::min(options.threads, 64u);
  auto front = std::make_unique<FrontImpl>(std::move(options), std::move(adopt));
  if (Error err = front->load()) return err;
  out = std::move(front);
  return {};
}

}  // namespace callvane::http
