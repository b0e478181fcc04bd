// The network side of the HTTP server, on Boost.Beast. This is the only
// translation unit of the module that includes Beast (it is slow to
// compile); everything it hands to the routes is plain http/message.h.
#include "http/server.h"

#include <pthread.h>
#include <signal.h>
#include <strings.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <ctime>
#include <iterator>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/channel.h"
#include "common/log.h"
#include "http/access.h"
#include "http/idle_list.h"
#include "http/tls_front.h"

namespace callvane::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

namespace {

constexpr std::size_t kHeaderLimit = 16 * 1024;    // request line and headers
constexpr std::size_t kWorkQueue = 4096;           // Blocking requests waiting for a worker
constexpr std::uint64_t kSendfileChunk = 1 << 20;  // bytes per sendfile call
constexpr std::size_t kCopyChunk = 64 * 1024;      // piece size when sendfile is unavailable

// "Mon, 14 Dec 2026 09:00:00 GMT", formatted once a second per thread.
const std::string& dateHeader() {
  thread_local std::time_t second = 0;
  thread_local std::string text;
  const std::time_t now = std::time(nullptr);
  if (now != second) {
    second = now;
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    char buf[64];
    const auto n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    text.assign(buf, n);
  }
  return text;
}

// sendfile has no MSG_NOSIGNAL: writing to a connection the client has
// closed raises SIGPIPE, which would end the process. The I/O threads block
// it, so the call fails with EPIPE instead, and take back the signal left
// pending on the thread.
sigset_t pipeSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  return set;
}

void blockPipeSignal() {
  const sigset_t set = pipeSignal();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void discardPipeSignal() {
  const sigset_t set = pipeSignal();
  const timespec now{};
  while (::sigtimedwait(&set, nullptr, &now) == SIGPIPE) {
  }
}

std::string statusLine(int status) {
  std::string line = "HTTP/1.1 " + std::to_string(status) + " ";
  const auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  line.append(reason.data(), reason.size());
  line += "\r\n";
  return line;
}

}  // namespace

class Session;

// The idle connections of one I/O thread and the timer that sweeps them:
// armed for the oldest one's time-out, but at most once a `period`, so that
// connections going idle one after another are closed in one sweep, at most
// a period after their time-out.
struct IdleSweep {
  IdleSweep(net::io_context& context, std::chrono::milliseconds timeout)
      : list(timeout),
        period(
            std::clamp<IdleList::Clock::duration>(timeout / 4, std::chrono::milliseconds(1), std::chrono::seconds(1))),
        timer(std::make_unique<net::steady_timer>(context)) {}
  void add(Session& session);
  void remove(Session& session);
  void arm();
  void sweep();
  // Server shutdown: the timer must not keep the thread's context running.
  void stop();

  IdleList list;
  const IdleList::Clock::duration period;
  std::unique_ptr<net::steady_timer> timer;  // dropped before the context
  IdleList::Clock::time_point lastSweep{};
  bool armed = false;
  bool stopped = false;
};

// Answers handed to one I/O thread from other threads (workers, the
// long-poll feed's publisher), collected so that a burst of them (one event
// answering thousands of waiting requests) costs one wake-up of the thread,
// not one each.
struct Mailbox {
  struct Item {
    std::shared_ptr<Session> session;
    std::uint64_t request;
    Response response;
  };
  std::mutex mu;
  std::vector<Item> items;  // guarded by mu
  bool scheduled = false;   // a drain is posted; guarded by mu
};

// What sessions share with the server. Sessions may outlive a request but
// never the io_contexts (they die with them), so plain references suffice.
struct ServerShared {
  ServerOptions options;
  const Router* router = nullptr;
  AccessGuard* guard = nullptr;  // none: every route is open
  Channel<std::function<void()>> work{kWorkQueue};
  std::mutex mu;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;  // guarded by mu
  std::atomic<bool> closing{false};
};

// The answers of one reply batch (a long-poll publish) bound for one I/O
// thread: gathered without a lock, then handed over in one piece.
struct MailboxPart final : ReplyBatch::Part {
  // Sized for the whole batch: a large block whose untouched pages cost
  // nothing, where growing it answer by answer would copy it over and over.
  MailboxPart(net::io_context& context, Mailbox& mailbox, std::size_t expected) : context(context), mailbox(mailbox) {
    items.reserve(expected);
  }
  void handOver() override;

  net::io_context& context;
  Mailbox& mailbox;
  std::vector<Mailbox::Item> items;
};

class Session final : public ReplySink, public IdleList::Entry, public std::enable_shared_from_this<Session> {
 public:
  Session(ServerShared& shared, net::io_context& context, Mailbox& mailbox, IdleSweep& idle, tcp::socket socket,
          std::string remote)
      : shared_(shared),
        context_(context),
        mailbox_(mailbox),
        idle_(idle),
        stream_(std::move(socket)),
        fileTimer_(stream_.get_executor()),
        remote_(std::move(remote)) {}
  ~Session() override {
    idle_.remove(*this);  // only when the thread's context goes with sessions still idle
    if (response_.stream) response_.stream->detach();
    std::lock_guard lock(shared_.mu);
    shared_.sessions.erase(this);
  }

  void start() {
    {
      std::lock_guard lock(shared_.mu);
      shared_.sessions.emplace(this, weak_from_this());
    }
    beast::error_code ec;
    stream_.socket().set_option(tcp::no_delay(true), ec);
    readNext();
  }

  // Server shutdown: an idle or waiting connection closes now, one that is
  // writing closes after its response.
  void shutdown() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      self->closeAfter_ = true;
      if (self->state_ != State::Writing) self->closeNow();
    });
  }

  // Idle for the whole idle time-out (the sweep has taken it off the list).
  void idleExpired() {
    auto self = shared_from_this();  // closing must not end it mid-call
    closeNow();
  }

  void complete(std::uint64_t request, Response response) override {
    if (context_.get_executor().running_in_this_thread()) return onReply(request, std::move(response));
    if (ReplyBatch* batch = ReplyBatch::current()) {
      auto* part = static_cast<MailboxPart*>(batch->find(&mailbox_));
      if (part == nullptr) {
        auto made = std::make_unique<MailboxPart>(context_, mailbox_, batch->expected());
        part = made.get();
        batch->add(&mailbox_, std::move(made));
      }
      part->items.push_back(Mailbox::Item{shared_from_this(), request, std::move(response)});
      return;
    }
    bool post = false;
    {
      std::lock_guard lock(mailbox_.mu);
      mailbox_.items.push_back(Mailbox::Item{shared_from_this(), request, std::move(response)});
      post = !std::exchange(mailbox_.scheduled, true);
    }
    if (post) net::post(context_, [&mailbox = mailbox_] { drain(mailbox); });
  }

  static void drain(Mailbox& mailbox) {
    std::vector<Mailbox::Item> items;
    {
      std::lock_guard lock(mailbox.mu);
      items.swap(mailbox.items);
      mailbox.scheduled = false;
    }
    for (auto& item : items) item.session->onReply(item.request, std::move(item.response));
  }

  void watchDisconnect(std::uint64_t request, std::function<void()> onGone) override {
    net::dispatch(stream_.get_executor(), [self = shared_from_this(), request, fn = std::move(onGone)]() mutable {
      if (request != self->requestNo_ || self->state_ != State::Handling) return;
      // A request that waits long holds no read buffer meanwhile.
      if (self->buffer_.size() == 0) self->buffer_.shrink_to_fit();
      self->onGone_ = std::move(fn);
      if (!self->watching_) self->watchSocket();
    });
  }

 private:
  enum class State { Reading, Handling, Writing, Streaming, Closed };

  void readNext() {
    state_ = State::Reading;
    if (watching_ && buffer_.size() > 0) cancelWatch();  // a pipelined request: read it now
    if (watching_) {
      // A long-poll answer went out and the disconnect watch is still armed:
      // it now waits for the next request, and only then does the read
      // start (its parser, buffer and speculative recv). One publish
      // answers thousands of such connections; each is left costing a place
      // on the idle list.
      idleOnWatch_ = true;
      idle_.add(*this);
      return;
    }
    idleOnWatch_ = false;
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(shared_.options.bodyLimit);
    if (buffer_.size() > 0) {
      readRequest();
      return;
    }
    // Idle until the first byte (on the idle list, not a timer of its own);
    // the read deadline starts with it.
    idle_.add(*this);
    stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      self->idle_.remove(*self);
      if (ec) return self->closeNow();
      self->buffer_.commit(n);
      self->readRequest();
    });
  }

  void readRequest() {
    // A request usually arrives whole in one read: parsed here at once, it
    // skips the asynchronous read (its timer and its posted completion).
    // What is not complete goes on below from where the parser stopped.
    if (buffer_.size() > 0) {
      beast::error_code ec;
      buffer_.consume(parser_->put(buffer_.data(), ec));
      if (ec != bhttp::error::need_more && (ec || parser_->is_done())) return onRead(ec);
    }
    stream_.expires_after(shared_.options.readTimeout);
    bhttp::async_read_header(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec || self->parser_->is_done()) return self->onRead(ec);
      // A client that asks before sending its body gets the go-ahead; the
      // body limit was already checked against the announced length.
      const auto expect = self->parser_->get()[bhttp::field::expect];
      if (beast::iequals(expect, "100-continue")) {
        static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        net::async_write(self->stream_, net::buffer(kContinue), [self](beast::error_code ec, std::size_t) {
          if (ec) return self->closeNow();
          self->readBody();
        });
        return;
      }
      self->readBody();
    });
  }

  void readBody() {
    bhttp::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->onRead(ec);
    });
  }

  void onRead(beast::error_code ec) {
    if (state_ == State::Closed) return;
    if (ec) {
      if (ec == bhttp::error::body_limit) return failRequest(413);
      if (ec == bhttp::error::header_limit) return failRequest(431);
      if (ec == bhttp::error::end_of_stream || ec == beast::error::timeout || ec == net::error::eof ||
          ec == net::error::operation_aborted || ec == net::error::connection_reset) {
        return closeNow();
      }
      return failRequest(400);
    }
    auto message = parser_->release();
    parser_.reset();
    stream_.expires_never();
    keepAlive_ = message.keep_alive();
    http10_ = message.version() == 10;
    headOnly_ = message.method() == bhttp::verb::head;

    Request request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    std::string_view target = request.target;
    // An absolute-form target ("http://host/path") routes by its path.
    if (const auto scheme = target.find("://"); scheme != std::string_view::npos && target.front() != '/') {
      const auto slash = target.find('/', scheme + 3);
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    const auto question = target.find('?');
    request.path = std::string(target.substr(0, question));
    if (question != std::string_view::npos) request.query = std::string(target.substr(question + 1));
    request.headers.reserve(8);
    for (const auto& field : message) {
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    request.body = std::move(message.body());
    request.remote = remote_;

    state_ = State::Handling;
    const std::uint64_t number = ++requestNo_;
    const Route* route = shared_.router->find(request.path, request.vars);
    if (shared_.guard != nullptr) {
      if (auto refused = shared_.guard->check(request, route ? routeAccess(route->pattern) : Access::Read)) {
        return onReply(number, std::move(*refused));
      }
    }
    if (route == nullptr) return onReply(number, notFound());
    Reply reply(shared_from_this(), number);
    if (route->runs == Runs::Inline) {
      route->handler(request, reply);
      return;
    }
    const bool queued = shared_.work.trySend([handler = &route->handler, request = std::move(request), reply]() mutable {
      (*handler)(request, reply);
    });
    if (!queued) reply.send(textResponse(503, "server busy\n"));
  }

  void failRequest(int status) {
    closeAfter_ = true;
    state_ = State::Handling;
    onReply(++requestNo_, textResponse(status, status == 413 ? "request body too large\n" : ""));
  }

  // While a handler answers late (the long-poll feed), watch the socket so a
  // client that hangs up is noticed at once rather than at the next write.
  // After the answer the same watch waits for the next request (readNext).
  void watchSocket() {
    watching_ = true;
    const std::uint64_t watch = ++watchNo_;
    stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this(), watch](beast::error_code ec) {
      if (watch != self->watchNo_) return;  // a later watch is the one pending
      self->watching_ = false;
      if (ec) return;
      if (self->state_ == State::Reading && self->idleOnWatch_) {
        // The next request (or the end of the connection) is there.
        self->idleOnWatch_ = false;
        self->idle_.remove(*self);
        return self->readNext();
      }
      if (self->state_ != State::Handling) return;
      char byte;
      const auto n = ::recv(self->stream_.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n > 0) return;  // a pipelined request: read once this one is answered
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return self->watchSocket();
      // Closed before the handler hears of it: a handler that drops its
      // reply then must not have a 500 written to a client that only
      // half-closed and still reads.
      auto gone = std::move(self->onGone_);
      self->closeNow();
      if (gone) gone();
    });
  }

  void cancelWatch() {
    watching_ = false;
    ++watchNo_;  // its handler, called with an error, is then stale
    beast::error_code ec;
    stream_.socket().cancel(ec);
  }

  void onReply(std::uint64_t request, Response response) {
    if (request != requestNo_ || state_ != State::Handling) return;
    onGone_ = nullptr;
    if (shared_.closing.load()) closeAfter_ = true;
    state_ = State::Writing;
    response_ = std::move(response);

    // A streamed body has no length: it ends when the connection closes.
    const bool streamed = response_.stream != nullptr;
    if (streamed) closeAfter_ = true;
    const bool close = closeAfter_ || !keepAlive_;

    const bool fileBody = response_.file.fd() >= 0;
    // A plain answer on a connection that stays open keeps the disconnect
    // watch: it becomes the wait for the next request (readNext).
    if (watching_ && (close || fileBody || streamed)) cancelWatch();
    const std::uint64_t length = fileBody ? response_.fileLength : response_.text().size();
    auto writeHead = [&](std::string& head) {
      head = statusLine(response_.status);
      head += "Date: ";
      head += dateHeader();
      head += "\r\n";
      auto addHeaders = [&head](const HeaderList& list) {
        for (const auto& [name, value] : list) {
          if (::strcasecmp(name.c_str(), "Connection") == 0) continue;  // decided below
          head += name;
          head += ": ";
          head += value;
          head += "\r\n";
        }
      };
      if (response_.sharedHeaders) addHeaders(*response_.sharedHeaders);
      addHeaders(response_.headers);
      if (close) {
        head += "Connection: close\r\n";
      } else if (http10_ || !findHeader(response_.headers, "Connection").empty()) {
        head += "Connection: keep-alive\r\n";
      }
      if (!streamed) {
        head += "Content-Length: ";
        head += std::to_string(length);
        head += "\r\n";
      }
      head += "\r\n";
    };
    const std::string* headText = &head_;
    if (response_.sharedBody && response_.headers.empty() && !fileBody && !streamed) {
      // One published event answers thousands of waiting requests with the
      // same bytes: each I/O thread writes their head once (per body, kind
      // of connection and second), and each request costs one sendmsg.
      struct SharedHead {
        std::shared_ptr<const std::string> body;  // held, so its address names it
        std::shared_ptr<const HeaderList> headers;
        int status = 0;
        bool close = false;
        bool http10 = false;
        std::string date;
        std::string head;
      };
      thread_local SharedHead cached;
      const std::string& date = dateHeader();
      if (cached.body != response_.sharedBody || cached.headers != response_.sharedHeaders ||
          cached.status != response_.status || cached.close != close || cached.http10 != http10_ ||
          cached.date != date) {
        cached.body = response_.sharedBody;
        cached.headers = response_.sharedHeaders;
        cached.status = response_.status;
        cached.close = close;
        cached.http10 = http10_;
        cached.date = date;
        writeHead(cached.head);
      }
      headText = &cached.head;
    } else {
      writeHead(head_);
    }

    std::array<net::const_buffer, 2> buffers{net::buffer(*headText), net::const_buffer()};
    if (!fileBody && !headOnly_) buffers[1] = net::buffer(response_.text());
    // Most answers fit the socket's buffer: send them at once and skip the
    // asynchronous write (its timer and completion) altogether.
    iovec parts[2] = {{const_cast<void*>(buffers[0].data()), buffers[0].size()},
                      {const_cast<void*>(buffers[1].data()), buffers[1].size()}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    const ssize_t sent = ::sendmsg(stream_.socket().native_handle(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return closeNow();
    std::size_t done = sent > 0 ? static_cast<std::size_t>(sent) : 0;
    if (done == buffers[0].size() + buffers[1].size()) {
      if (fileBody && !headOnly_ && response_.fileLength > 0) return startFile();
      if (streamed && !headOnly_) return startStream();
      return finishResponse();
    }
    if (headText != &head_) {  // the thread's cached head may change before the write ends
      head_ = *headText;
      buffers[0] = net::buffer(head_);
    }
    for (auto& buffer : buffers) {
      const std::size_t skip = std::min(done, buffer.size());
      buffer += skip;
      done -= skip;
    }
    stream_.expires_after(shared_.options.writeTimeout);
    net::async_write(stream_, buffers, [self = shared_from_this(), fileBody, streamed](beast::error_code ec, std::size_t) {
      if (ec) return self->closeNow();
      if (fileBody && !self->headOnly_ && self->response_.fileLength > 0) return self->startFile();
      if (streamed && !self->headOnly_) return self->startStream();
      self->finishResponse();
    });
  }

  // A streamed body: pieces are written as the stream hands them over,
  // a comment line keeps a quiet stream from looking dead to proxies, and a
  // client that hangs up is noticed at once. The connection closes when the
  // stream ends, the client goes or the server closes.
  void startStream() {
    if (shared_.closing.load()) return finishResponse();  // the server is going: no stream starts now
    state_ = State::Streaming;
    stream_.expires_never();
    response_.stream->attach([weak = weak_from_this(), executor = stream_.get_executor()] {
      net::post(executor, [weak] {
        if (auto self = weak.lock()) self->pumpStream();
      });
    });
    watchStreamPeer();
    armHeartbeat();
    pumpStream();
  }

  void pumpStream() {
    if (state_ != State::Streaming || streamWriting_) return;
    auto taken = response_.stream->take();
    if (taken.overflowed) return closeNow();
    if (taken.pieces.empty()) {
      if (taken.ended) finishResponse();
      return;
    }
    streamPieces_ = std::move(taken.pieces);
    std::vector<net::const_buffer> buffers;
    buffers.reserve(streamPieces_.size());
    for (const auto& piece : streamPieces_) buffers.push_back(net::buffer(*piece));
    streamWriting_ = true;
    wroteSinceBeat_ = true;
    stream_.expires_after(shared_.options.writeTimeout);
    net::async_write(stream_, buffers, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->streamWriting_ = false;
      self->streamPieces_.clear();
      if (ec) return self->closeNow();
      self->stream_.expires_never();
      self->pumpStream();
    });
  }

  void armHeartbeat() {
    fileTimer_.expires_after(shared_.options.streamHeartbeat);
    fileTimer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
      if (ec) return;
      auto self = weak.lock();
      if (!self || self->state_ != State::Streaming) return;
      if (!std::exchange(self->wroteSinceBeat_, false)) {
        static const auto kBeat = std::make_shared<const std::string>(":\n\n");
        self->response_.stream->write(kBeat);
      }
      self->armHeartbeat();
    });
  }

  // The client says nothing on a stream; end of file or an error means it
  // is gone, and anything it does send is read and dropped.
  void watchStreamPeer() {
    stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
      if (ec || self->state_ != State::Streaming) return;
      char scrap[512];
      const auto n = ::recv(self->stream_.socket().native_handle(), scrap, sizeof scrap, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return self->closeNow();
      self->watchStreamPeer();
    });
  }

  void finishResponse() {
    if (response_.stream) response_.stream->detach();
    response_ = Response();
    stream_.expires_never();
    if (closeAfter_ || !keepAlive_) {
      beast::error_code ec;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
      return closeNow();
    }
    readNext();
  }

  // File bodies go from the file to the socket with sendfile, falling back
  // to pieces read into memory where the kernel cannot do that.
  void startFile() {
    fileOffset_ = static_cast<off_t>(response_.fileOffset);
    fileLeft_ = response_.fileLength;
    stream_.expires_never();
    fileTimer_.expires_after(shared_.options.writeTimeout);
    fileTimer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->closeNow();
    });
    beast::error_code ec;
    stream_.socket().native_non_blocking(true, ec);
    sendFile();
  }

  void sendFile() {
    if (state_ == State::Closed) return;
    const int socket = stream_.socket().native_handle();
    while (fileLeft_ > 0) {
      const auto chunk = static_cast<std::size_t>(std::min(fileLeft_, kSendfileChunk));
      const ssize_t n = ::sendfile(socket, response_.file.fd(), &fileOffset_, chunk);
      if (n > 0) {
        fileLeft_ -= static_cast<std::uint64_t>(n);
        continue;
      }
      if (n == 0) return fileShrank();
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        stream_.socket().async_wait(tcp::socket::wait_write, [self = shared_from_this()](beast::error_code ec) {
          if (ec) return self->closeNow();
          self->sendFile();
        });
        return;
      }
      if (errno == EINVAL || errno == ENOSYS) return copyFile();
      if (errno == EPIPE) discardPipeSignal();
      return closeNow();
    }
    fileTimer_.cancel();
    finishResponse();
  }

  void copyFile() {
    if (state_ == State::Closed) return;
    if (fileLeft_ == 0) {
      fileTimer_.cancel();
      return finishResponse();
    }
    piece_.resize(kCopyChunk);
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(fileLeft_, piece_.size()));
    const ssize_t n = ::pread(response_.file.fd(), piece_.data(), want, fileOffset_);
    if (n <= 0) return fileShrank();
    fileOffset_ += n;
    fileLeft_ -= static_cast<std::uint64_t>(n);
    net::async_write(stream_.socket(), net::buffer(piece_.data(), static_cast<std::size_t>(n)),
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       if (ec) return self->closeNow();
                       self->copyFile();
                     });
  }

  // The file ended before the announced length: the client can only learn
  // that from the connection closing early.
  void fileShrank() { closeNow(); }

  void closeNow() {
    idle_.remove(*this);
    if (state_ == State::Closed) return;
    state_ = State::Closed;
    onGone_ = nullptr;
    if (response_.stream) response_.stream->detach();
    response_ = Response();
    fileTimer_.cancel();
    beast::error_code ec;
    stream_.socket().close(ec);
  }

  ServerShared& shared_;
  net::io_context& context_;  // the one thread this connection runs on
  Mailbox& mailbox_;
  IdleSweep& idle_;  // this thread's
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  net::steady_timer fileTimer_;
  State state_ = State::Reading;
  std::uint64_t requestNo_ = 0;
  bool keepAlive_ = true;
  bool http10_ = false;
  bool headOnly_ = false;
  bool closeAfter_ = false;
  bool watching_ = false;  // a disconnect watch is pending on the socket
  std::uint64_t watchNo_ = 0;  // the pending watch's number; older ones are stale
  bool idleOnWatch_ = false;   // idle after an answer, waiting through the watch
  std::function<void()> onGone_;
  Response response_;
  std::string head_;
  off_t fileOffset_ = 0;
  std::uint64_t fileLeft_ = 0;
  std::vector<char> piece_;
  std::vector<Stream::Piece> streamPieces_;  // being written
  bool streamWriting_ = false;
  bool wroteSinceBeat_ = false;
  const std::string remote_;  // the client's IP address
};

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
    if (mailbox.items.empty()) {
      mailbox.items.swap(items);
    } else {
      std::move(items.begin(), items.end(), std::back_inserter(mailbox.items));
    }
    post = !std::exchange(mailbox.scheduled, true);
  }
  items.clear();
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
      mailbox->items.clear();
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
  const unsigned ioThreads = options_.ioThreads ? options_.ioThreads : std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < ioThreads; ++i) {
    impl->contexts.push_back(std::make_unique<net::io_context>(1));
    impl->mailboxes.push_back(std::make_unique<Mailbox>());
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
