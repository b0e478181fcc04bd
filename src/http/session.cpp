// A connection of the HTTP server: reading its requests, handing them to
// the routes, and writing their answers (plain, files, streams). Beast is
// used here and in server.cpp only (it is slow to compile).
#include "http/session.h"

#include <pthread.h>
#include <signal.h>
#include <strings.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <ctime>

#include "http/access.h"

namespace callvane::http {

namespace {

constexpr std::size_t kHeaderLimit = 16 * 1024;    // request line and headers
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

// The status line and headers of `response`, ending with the empty line.
// `length`: the body's, announced unless the body is streamed.
void writeHead(std::string& head, const Response& response, bool close, bool http10, bool streamed,
               std::uint64_t length) {
  head = statusLine(response.status);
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
  if (response.sharedHeaders) addHeaders(*response.sharedHeaders);
  addHeaders(response.headers);
  if (close) {
    head += "Connection: close\r\n";
  } else if (http10 || !findHeader(response.headers, "Connection").empty()) {
    head += "Connection: keep-alive\r\n";
  }
  if (!streamed) {
    head += "Content-Length: ";
    head += std::to_string(length);
    head += "\r\n";
  }
  head += "\r\n";
}

// The bytes one I/O thread sends for a shared response, made once per body,
// kind of connection and second. Made anew (not rewritten) on a change, so
// that sends queued on the old ones keep them.
struct Prepared {
  std::shared_ptr<const std::string> body;  // held, so its address names it
  std::shared_ptr<const HeaderList> headers;
  int status = 0;
  bool close = false;
  bool http10 = false;
  std::time_t second = 0;
  std::shared_ptr<const std::string> bytes;  // head, then body
  std::size_t headLength = 0;
};
thread_local Prepared prepared;

}  // namespace

void blockPipeSignal() {
  const sigset_t set = pipeSignal();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

MailboxPart& Session::batchPart(ReplyBatch& batch) {
  auto* part = static_cast<MailboxPart*>(batch.find(&mailbox_));
  if (part == nullptr) {
    auto made = std::make_unique<MailboxPart>(context_, mailbox_, batch.expected());
    part = made.get();
    batch.add(&mailbox_, std::move(made));
  }
  return *part;
}

void Session::complete(std::uint64_t request, Response response) {
  if (context_.get_executor().running_in_this_thread()) return onReply(request, std::move(response));
  if (ReplyBatch* batch = ReplyBatch::current()) {
    batchPart(*batch).load.items.push_back(Mailbox::Item{shared_from_this(), request, std::move(response)});
    return;
  }
  bool post = false;
  {
    std::lock_guard lock(mailbox_.mu);
    mailbox_.load.items.push_back(Mailbox::Item{shared_from_this(), request, std::move(response)});
    post = !std::exchange(mailbox_.scheduled, true);
  }
  if (post) net::post(context_, [&mailbox = mailbox_] { drain(mailbox); });
}

void Session::completeShared(std::uint64_t request, const std::shared_ptr<const Response>& response,
                             std::shared_ptr<const void> keep) {
  if (context_.get_executor().running_in_this_thread()) return answerShared(request, *response);
  // `keep` holds the reply's state, which holds this session: the item
  // needs no reference of its own (no count touched per answer here and
  // again on the I/O thread).
  if (ReplyBatch* batch = ReplyBatch::current()) {
    batchPart(*batch).load.addShared(this, request, response, std::move(keep));
    return;
  }
  bool post = false;
  {
    std::lock_guard lock(mailbox_.mu);
    mailbox_.load.addShared(this, request, response, std::move(keep));
    post = !std::exchange(mailbox_.scheduled, true);
  }
  if (post) net::post(context_, [&mailbox = mailbox_] { drain(mailbox); });
}

void Session::drain(Mailbox& mailbox) {
  Mailbox::Load load;
  {
    std::lock_guard lock(mailbox.mu);
    std::swap(load, mailbox.load);
    mailbox.scheduled = false;
  }
  for (auto& item : load.items) item.session->onReply(item.request, std::move(item.response));
  if (mailbox.ring && load.shared.size() > 1) {
    sendAll(*mailbox.ring, load.shared);
  } else {
    for (auto& item : load.shared) {
      item.session->answerShared(item.request, *item.response);
      item.keep.reset();  // the reply's state, freed on the thread that made it; may end the session
    }
  }
}

// The shared answers of one hand-over through the thread's ring: their
// sends queued, submitted a ringful at a time, each session going on with
// its result. The replies' states (which hold the sessions) go with `items`.
void Session::sendAll(SendRing& ring, std::vector<Mailbox::SharedItem>& items) {
  struct Queued {
    Session* session;
    Outgoing out;
  };
  std::vector<Queued> queued;
  std::vector<ssize_t> results;
  std::vector<std::shared_ptr<const std::string>> held;  // the bytes queued sends point into
  queued.reserve(std::min(items.size(), ring.capacity()));
  results.reserve(queued.capacity());
  auto flush = [&] {
    // A send the ring did not carry out counts as one the socket did not
    // take: its session writes it the ordinary way.
    results.assign(queued.size(), -EAGAIN);
    ring.flush([&](std::uint64_t tag, ssize_t result) {
      if (tag < results.size()) results[tag] = result;
    });
    for (std::size_t i = 0; i < queued.size(); ++i) queued[i].session->sentShared(queued[i].out, results[i]);
    queued.clear();
    held.clear();
  };
  for (auto& item : items) {
    if (ring.full()) flush();
    Outgoing out;
    if (!item.session->prepareShared(item.request, *item.response, out)) continue;
    if (held.empty() || held.back().get() != out.bytes) held.push_back(prepared.bytes);
    ring.push(item.session->socketFd(), out.bytes->data(), out.length, queued.size());
    queued.push_back({item.session, out});
  }
  flush();
  items.clear();
}

void Session::watchDisconnect(std::uint64_t request, std::function<void()> onGone) {
  net::dispatch(stream_.get_executor(), [self = shared_from_this(), request, fn = std::move(onGone)]() mutable {
    if (request != self->requestNo_ || self->state_ != State::Handling) return;
    // A request that waits long holds no read buffer meanwhile.
    if (self->buffer_.size() == 0) self->buffer_.shrink_to_fit();
    self->onGone_ = std::move(fn);
    if (!self->watching_) self->watchSocket();
  });
}

void Session::readNext() {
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

void Session::readRequest() {
  // A request usually arrives whole in one read: parsed here at once, it
  // skips the asynchronous read (its timer and its posted completion).
  // What is not complete goes on below from where the parser stopped.
  if (buffer_.size() > 0) {
    beast::error_code ec;
    buffer_.consume(parser_->put(buffer_.data(), ec));
    if (ec != bhttp::error::need_more && (ec || parser_->is_done())) return onRead(ec);
  }
  armDeadline(shared_.options.readTimeout);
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

void Session::readBody() {
  bhttp::async_read(stream_, buffer_, *parser_,
                    [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onRead(ec); });
}

void Session::onRead(beast::error_code ec) {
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
  clearDeadline();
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
  const bool queued = shared_.work.trySend(
      [handler = &route->handler, request = std::move(request), reply]() mutable { (*handler)(request, reply); });
  if (!queued) reply.send(textResponse(503, "server busy\n"));
}

void Session::failRequest(int status) {
  closeAfter_ = true;
  state_ = State::Handling;
  onReply(++requestNo_, textResponse(status, status == 413 ? "request body too large\n" : ""));
}

// While a handler answers late (the long-poll feed), watch the socket so a
// client that hangs up is noticed at once rather than at the next write.
// After the answer the same watch waits for the next request (readNext).
void Session::watchSocket() {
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

void Session::cancelWatch() {
  watching_ = false;
  ++watchNo_;  // its handler, called with an error, is then stale
  beast::error_code ec;
  stream_.socket().cancel(ec);
}

void Session::onReply(std::uint64_t request, Response response) {
  if (request != requestNo_ || state_ != State::Handling) return;
  if (response.sharedBody && response.headers.empty() && response.file.fd() < 0 && !response.stream) {
    return answerShared(request, response);
  }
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
  writeHead(head_, response_, close, http10_, streamed, length);

  std::array<net::const_buffer, 2> buffers{net::buffer(head_), net::const_buffer()};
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
  for (auto& buffer : buffers) {
    const std::size_t skip = std::min(done, buffer.size());
    buffer += skip;
    done -= skip;
  }
  armDeadline(shared_.options.writeTimeout);
  net::async_write(stream_, buffers,
                   [self = shared_from_this(), fileBody, streamed](beast::error_code ec, std::size_t) {
                     if (ec) return self->closeNow();
                     if (fileBody && !self->headOnly_ && self->response_.fileLength > 0) return self->startFile();
                     if (streamed && !self->headOnly_) return self->startStream();
                     self->finishResponse();
                   });
}

// One published event answers thousands of waiting requests with the same
// response: each I/O thread writes its bytes (head and body in one piece)
// once per body, kind of connection and second, and each request costs one
// send of those bytes (through the thread's ring, many for one system call).
// Nothing of the response is copied or counted here.
void Session::answerShared(std::uint64_t request, const Response& response) {
  Outgoing out;
  if (!prepareShared(request, response, out)) return;
  const ssize_t sent = ::send(socketFd(), out.bytes->data(), out.length, MSG_NOSIGNAL | MSG_DONTWAIT);
  sentShared(out, sent < 0 ? -errno : sent);
}

bool Session::prepareShared(std::uint64_t request, const Response& response, Outgoing& out) {
  if (request != requestNo_ || state_ != State::Handling) return false;
  onGone_ = nullptr;
  if (shared_.closing.load()) closeAfter_ = true;
  state_ = State::Writing;
  const bool close = closeAfter_ || !keepAlive_;
  // On a connection that stays open the disconnect watch becomes the wait
  // for the next request (readNext).
  if (watching_ && close) cancelWatch();

  Prepared& cached = prepared;
  const std::time_t now = std::time(nullptr);
  if (!cached.bytes || cached.body != response.sharedBody || cached.headers != response.sharedHeaders ||
      cached.status != response.status || cached.close != close || cached.http10 != http10_ || cached.second != now) {
    cached.body = response.sharedBody;
    cached.headers = response.sharedHeaders;
    cached.status = response.status;
    cached.close = close;
    cached.http10 = http10_;
    cached.second = now;
    auto bytes = std::make_shared<std::string>();
    writeHead(*bytes, response, close, http10_, false, response.text().size());
    cached.headLength = bytes->size();
    *bytes += response.text();
    cached.bytes = std::move(bytes);
  }
  out.bytes = cached.bytes.get();
  out.length = headOnly_ ? cached.headLength : cached.bytes->size();
  return true;
}

void Session::sentShared(const Outgoing& out, ssize_t result) {
  if (result < 0 && result != -EAGAIN && result != -EWOULDBLOCK && result != -EINTR) return closeNow();
  const std::size_t done = result > 0 ? static_cast<std::size_t>(result) : 0;
  if (done == out.length) return finishResponse();
  // The rest is written from the connection's own copy: the thread's
  // prepared bytes may change before the write ends.
  head_.assign(*out.bytes, done, out.length - done);
  armDeadline(shared_.options.writeTimeout);
  net::async_write(stream_, net::buffer(head_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
    if (ec) return self->closeNow();
    self->finishResponse();
  });
}

// A streamed body: pieces are written as the stream hands them over,
// a comment line keeps a quiet stream from looking dead to proxies, and a
// client that hangs up is noticed at once. The connection closes when the
// stream ends, the client goes or the server closes.
void Session::startStream() {
  if (shared_.closing.load()) return finishResponse();  // the server is going: no stream starts now
  state_ = State::Streaming;
  clearDeadline();
  response_.stream->attach([weak = weak_from_this(), executor = stream_.get_executor()] {
    net::post(executor, [weak] {
      if (auto self = weak.lock()) self->pumpStream();
    });
  });
  watchStreamPeer();
  armHeartbeat();
  pumpStream();
}

void Session::pumpStream() {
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
  armDeadline(shared_.options.writeTimeout);
  net::async_write(stream_, buffers, [self = shared_from_this()](beast::error_code ec, std::size_t) {
    self->streamWriting_ = false;
    self->streamPieces_.clear();
    if (ec) return self->closeNow();
    self->clearDeadline();
    self->pumpStream();
  });
}

void Session::armHeartbeat() {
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
void Session::watchStreamPeer() {
  stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
    if (ec || self->state_ != State::Streaming) return;
    char scrap[512];
    const auto n = ::recv(self->stream_.socket().native_handle(), scrap, sizeof scrap, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return self->closeNow();
    self->watchStreamPeer();
  });
}

void Session::finishResponse() {
  if (response_.stream) response_.stream->detach();
  response_ = Response();
  clearDeadline();
  if (closeAfter_ || !keepAlive_) {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    return closeNow();
  }
  readNext();
}

// File bodies go from the file to the socket with sendfile, falling back
// to pieces read into memory where the kernel cannot do that.
void Session::startFile() {
  fileOffset_ = static_cast<off_t>(response_.fileOffset);
  fileLeft_ = response_.fileLength;
  clearDeadline();
  fileTimer_.expires_after(shared_.options.writeTimeout);
  fileTimer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->closeNow();
  });
  beast::error_code ec;
  stream_.socket().native_non_blocking(true, ec);
  sendFile();
}

void Session::sendFile() {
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

void Session::copyFile() {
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

void Session::closeNow() {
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

}  // namespace callvane::http
