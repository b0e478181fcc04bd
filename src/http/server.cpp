// The HTTP server's listener and threads: accepting connections and
// spreading them over the I/O threads, the workers of Blocking routes, each
// I/O thread's mailbox of late answers and its idle sweep, and shutdown.
// A connection itself is a Session (session.cpp).
#include "http/server.h"

#include <unistd.h>

#include <boost/asio/post.hpp>
#include <iterator>
#include <thread>

#include "common/log.h"
#include "http/session.h"
#include "http/tls_front.h"

namespace callvane::http {

namespace {
constexpr unsigned kSendRingEntries = 512;  // sends per system call at most
}  // namespace

void IdleSweep::add(Session& session) {
  list.add(session, IdleList::Clock::now());
  if (!armed && !stopped) arm();
}

void IdleSweep::remove(Session& session) { list.remove(session); }

void IdleSweep::arm() {
  armed = true;
  timer->expires_at(std::max(*list.nextDeadline(), lastSweep + period));
  timer->async_wait([this](beast::error_code ec) {
    armed = false;
    if (!ec) sweep();
  });
}

void IdleSweep::sweep() {
  lastSweep = IdleList::Clock::now();
  list.sweep(lastSweep, [](IdleList::Entry& entry) { static_cast<Session&>(entry).idleExpired(); });
  if (!list.empty() && !stopped) arm();
}

void IdleSweep::stop() {
  stopped = true;
  timer->cancel();
}

void MailboxPart::handOver() {
  bool post = false;
  {
    std::lock_guard lock(mailbox.mu);
    if (mailbox.load.empty()) {
      std::swap(mailbox.load, load);
    } else {
      auto& to = mailbox.load;
      std::move(load.items.begin(), load.items.end(), std::back_inserter(to.items));
      std::move(load.shared.begin(), load.shared.end(), std::back_inserter(to.shared));
      std::move(load.responses.begin(), load.responses.end(), std::back_inserter(to.responses));
    }
    post = !std::exchange(mailbox.scheduled, true);
  }
  load.clear();
  if (post) net::post(context, [&mailbox = mailbox] { Session::drain(mailbox); });
}

struct Server::Impl {
  ServerShared shared;
  std::vector<std::unique_ptr<Mailbox>> mailboxes;  // one per context
  std::vector<std::unique_ptr<IdleSweep>> idle;     // one per context
  std::vector<std::unique_ptr<net::io_context>> contexts;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<net::steady_timer> retry;
  std::vector<std::thread> ioThreads;
  std::vector<std::thread> workers;
  Channel<char> ioDone{64};
  std::unique_ptr<TlsFront> tls;  // HTTPS only, when set
  std::size_t next = 0;
  std::atomic<std::size_t> nextAdopted{0};
  std::uint16_t port = 0;
  bool closed = false;
  // Accept failures (descriptors run out) repeat as fast as they are
  // retried: the pause grows while they last and the log shows them once
  // per interval with their count. Both used on the acceptor's thread.
  std::chrono::milliseconds acceptPause{0};
  log::Throttle acceptFailures{std::chrono::seconds(10)};

  ~Impl() {
    // Sessions still queued in a context die with it, before `shared`.
    acceptor.reset();
    retry.reset();
    guards.clear();
    for (auto& mailbox : mailboxes) {
      std::lock_guard lock(mailbox->mu);
      mailbox->load.clear();
    }
    for (auto& sweep : idle) sweep->timer.reset();
    contexts.clear();  // sessions still idle leave their lists as they go
  }

  void accept() {
    const std::size_t index = next++ % contexts.size();
    acceptor->async_accept(*contexts[index], [this, index](beast::error_code ec, tcp::socket socket) {
      if (ec == net::error::operation_aborted || !acceptor->is_open()) return;
      if (ec) {
        // Out of descriptors or a failed handshake: pause rather than spin,
        // longer while it goes on, and keep accepting.
        acceptPause = std::clamp(acceptPause * 2, std::chrono::milliseconds(50), std::chrono::milliseconds(1000));
        acceptFailures.write(log::Level::Warning, "http accept failed", {{"error", ec.message()}});
        retry->expires_after(acceptPause);
        retry->async_wait([this](beast::error_code e) {
          if (!e) accept();
        });
        return;
      }
      acceptPause = std::chrono::milliseconds(0);
      beast::error_code peer;
      std::string remote = socket.remote_endpoint(peer).address().to_string();
      if (tls) {
        tls->take(socket.release(peer), std::move(remote));
      } else {
        std::make_shared<Session>(shared, *contexts[index], *mailboxes[index], *idle[index], std::move(socket),
                                  std::move(remote))
            ->start();
      }
      accept();
    });
  }

  // A connection the TLS front has opened: its plain end, served like any
  // accepted one. Runs on a front thread.
  void adopt(int fd, std::string remote) {
    if (shared.closing.load()) {
      ::close(fd);
      return;
    }
    const std::size_t index = nextAdopted.fetch_add(1) % contexts.size();
    net::post(*contexts[index], [this, index, fd, remote = std::move(remote)]() mutable {
      tcp::socket socket(*contexts[index]);
      beast::error_code ec;
      socket.assign(tcp::v4(), fd, ec);  // a local socket pair; only its descriptor matters
      if (ec) {
        ::close(fd);
        return;
      }
      std::make_shared<Session>(shared, *contexts[index], *mailboxes[index], *idle[index], std::move(socket),
                                std::move(remote))
          ->start();
    });
  }
};

Server::Server(ServerOptions options) : options_(options) {}

Server::~Server() { close(); }

std::uint16_t Server::port() const { return impl_ ? impl_->port : 0; }

Error Server::start() {
  if (impl_) return Error(ErrorKind::Invalid, "http server already started");
  const auto colon = address_.rfind(':');
  if (colon == std::string::npos) return Error(ErrorKind::Invalid, "listen address needs a port: " + address_);
  std::string host = address_.substr(0, colon);
  const std::string portText = address_.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned long portNumber = 0;
  try {
    std::size_t used = 0;
    portNumber = std::stoul(portText, &used);
    if (used != portText.size() || portNumber > 65535) throw std::out_of_range("port");
  } catch (const std::exception&) {
    return Error(ErrorKind::Invalid, "invalid listen port: " + portText);
  }
  beast::error_code ec;
  const auto ip = host.empty() ? net::ip::address(net::ip::address_v4::any()) : net::ip::make_address(host, ec);
  if (ec) return Error(ErrorKind::Invalid, "invalid listen host: " + host);

  auto impl = std::make_unique<Impl>();
  impl->shared.options = options_;
  impl->shared.router = &router_;
  impl->shared.guard = guard_.get();
  const unsigned ioThreads =
      options_.ioThreads ? options_.ioThreads : std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < ioThreads; ++i) {
    impl->contexts.push_back(std::make_unique<net::io_context>(1));
    impl->mailboxes.push_back(std::make_unique<Mailbox>());
    if (options_.sendRing) impl->mailboxes.back()->ring = SendRing::open(kSendRingEntries);
    impl->idle.push_back(std::make_unique<IdleSweep>(*impl->contexts.back(), options_.idleTimeout));
    impl->guards.push_back(net::make_work_guard(*impl->contexts.back()));
  }
  if (!options_.tlsCert.empty() || !options_.tlsKey.empty()) {
    if (options_.tlsCert.empty() || options_.tlsKey.empty()) {
      return Error(ErrorKind::Invalid, "tls needs both a certificate and a key");
    }
    TlsFront::Options tls;
    tls.certFile = options_.tlsCert;
    tls.keyFile = options_.tlsKey;
    tls.threads = ioThreads;
    tls.handshakeTimeout = options_.readTimeout;
    tls.writeTimeout = options_.writeTimeout;
    if (Error err = TlsFront::create(
            std::move(tls), [raw = impl.get()](int fd, std::string remote) { raw->adopt(fd, std::move(remote)); },
            impl->tls)) {
      return err;
    }
  }
  // A context makes its reactor (an epoll descriptor) the first time a
  // socket is made on it, which for all but the first is an accept: made
  // now, so an accept while descriptors run out fails with an error
  // instead of throwing out of the context's thread.
  for (auto& context : impl->contexts) tcp::socket reactorNow(*context);
  impl->acceptor = std::make_unique<tcp::acceptor>(*impl->contexts[0]);
  impl->retry = std::make_unique<net::steady_timer>(*impl->contexts[0]);
  const tcp::endpoint endpoint(ip, static_cast<std::uint16_t>(portNumber));
  auto fail = [&](const char* what) {
    return Error(ErrorKind::Io, std::string("listen tcp ") + address_ + ": " + what + ": " + ec.message());
  };
  impl->acceptor->open(endpoint.protocol(), ec);
  if (ec) return fail("socket");
  impl->acceptor->set_option(net::socket_base::reuse_address(true), ec);
  impl->acceptor->bind(endpoint, ec);
  if (ec) return fail("bind");
  impl->acceptor->listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  impl->port = impl->acceptor->local_endpoint(ec).port();

  impl_ = std::move(impl);
  impl_->accept();
  for (auto& context : impl_->contexts) {
    impl_->ioThreads.emplace_back([this, ctx = context.get()] {
      blockPipeSignal();
      ctx->run();
      impl_->ioDone.trySend(1);
    });
  }
  const unsigned workers =
      options_.workerThreads ? options_.workerThreads : 4 * std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < workers; ++i) {
    impl_->workers.emplace_back([this] {
      while (auto task = impl_->shared.work.receive()) (*task)();
    });
  }
  return {};
}

void Server::close() {
  auto hooks = std::move(closeHooks_);
  closeHooks_.clear();
  for (auto& hook : hooks) hook();
  if (!impl_ || impl_->closed) return;
  impl_->closed = true;
  impl_->shared.closing = true;
  net::post(*impl_->contexts[0], [impl = impl_.get()] {
    beast::error_code ec;
    impl->acceptor->close(ec);
    impl->retry->cancel();
  });
  // Requests already with a worker finish and post their answers.
  impl_->shared.work.close();
  for (auto& worker : impl_->workers) worker.join();
  std::vector<std::shared_ptr<Session>> open;
  {
    std::lock_guard lock(impl_->shared.mu);
    for (auto& [session, weak] : impl_->shared.sessions) {
      if (auto s = weak.lock()) open.push_back(std::move(s));
    }
  }
  for (auto& session : open) session->shutdown();
  open.clear();
  // After the sessions' own shutdown (same queue): nothing is idle any more.
  for (std::size_t i = 0; i < impl_->contexts.size(); ++i) {
    net::post(*impl_->contexts[i], [sweep = impl_->idle[i].get()] { sweep->stop(); });
  }
  impl_->guards.clear();
  // Give responses in flight a moment, then stop whatever is left.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  std::size_t finished = 0;
  while (finished < impl_->ioThreads.size()) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= decltype(left)::zero() || !impl_->ioDone.receiveFor(left)) break;
    ++finished;
  }
  for (auto& context : impl_->contexts) context->stop();
  for (auto& thread : impl_->ioThreads) thread.join();
  if (impl_->tls) impl_->tls->stop();
  impl_.reset();
}

}  // namespace callvane::http
