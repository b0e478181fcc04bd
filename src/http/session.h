// Private to the HTTP server: one connection (Session) and what the
// sessions of the server share with it and with their I/O thread (options,
// the router, the worker queue, each thread's mailbox and idle sweep).
// Included by the two translation units that use Beast: session.cpp (a
// connection's requests and answers) and server.cpp (the listener and the
// threads).
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/channel.h"
#include "http/idle_list.h"
#include "http/message.h"
#include "http/send_ring.h"
#include "http/server.h"

namespace callvane::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

constexpr std::size_t kWorkQueue = 4096;  // Blocking requests waiting for a worker

// I/O threads block SIGPIPE (see session.cpp).
void blockPipeSignal();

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
  // An answer sharing its response with many others (a long-poll publish).
  // `keep` is the reply's state, which holds the session.
  struct SharedItem {
    Session* session;
    std::uint64_t request;
    const Response* response;  // held by Load::responses
    std::shared_ptr<const void> keep;
  };
  struct Load {
    std::vector<Item> items;
    std::vector<SharedItem> shared;
    std::vector<std::shared_ptr<const Response>> responses;  // those `shared` points at

    void addShared(Session* session, std::uint64_t request, const std::shared_ptr<const Response>& response,
                   std::shared_ptr<const void> keep) {
      if (responses.empty() || responses.back() != response) responses.push_back(response);
      shared.push_back(SharedItem{session, request, response.get(), std::move(keep)});
    }
    bool empty() const { return items.empty() && shared.empty(); }
    void clear() {
      items.clear();
      shared.clear();
      responses.clear();
    }
  };
  // Sends of many shared answers for one system call; used by the thread's
  // drain only. None: one send each.
  std::unique_ptr<SendRing> ring;
  std::mutex mu;
  Load load;               // guarded by mu
  bool scheduled = false;  // a drain is posted; guarded by mu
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
    load.shared.reserve(expected);
  }
  void handOver() override;

  net::io_context& context;
  Mailbox& mailbox;
  Mailbox::Load load;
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

  void complete(std::uint64_t request, Response response) override;
  void completeShared(std::uint64_t request, const std::shared_ptr<const Response>& response,
                      std::shared_ptr<const void> keep) override;

  static void drain(Mailbox& mailbox);
  void watchDisconnect(std::uint64_t request, std::function<void()> onGone) override;

 private:
  enum class State { Reading, Handling, Writing, Streaming, Closed };

  void readNext();
  void readRequest();
  void readBody();
  void onRead(beast::error_code ec);
  void failRequest(int status);
  void watchSocket();
  void cancelWatch();
  MailboxPart& batchPart(ReplyBatch& batch);
  void onReply(std::uint64_t request, Response response);
  void answerShared(std::uint64_t request, const Response& response);
  // answerShared in two steps, so that a ring can carry many sends:
  // prepareShared() takes the request up (false: it is no longer waiting)
  // and names the bytes to send; sentShared() goes on with the send's
  // result (bytes sent or -errno).
  struct Outgoing {
    const std::string* bytes = nullptr;
    std::size_t length = 0;
  };
  bool prepareShared(std::uint64_t request, const Response& response, Outgoing& out);
  void sentShared(const Outgoing& out, ssize_t result);
  static void sendAll(SendRing& ring, std::vector<Mailbox::SharedItem>& items);
  int socketFd() { return stream_.socket().native_handle(); }
  // The Beast stream's read and write deadline; cleared only when set (a
  // timer operation per answer otherwise).
  void armDeadline(std::chrono::milliseconds after) {
    stream_.expires_after(after);
    deadline_ = true;
  }
  void clearDeadline() {
    if (std::exchange(deadline_, false)) stream_.expires_never();
  }
  void startStream();
  void pumpStream();
  void armHeartbeat();
  void watchStreamPeer();
  void finishResponse();
  void startFile();
  void sendFile();
  void copyFile();

  // The file ended before the announced length: the client can only learn
  // that from the connection closing early.
  void fileShrank() { closeNow(); }

  void closeNow();

  ServerShared& shared_;
  net::io_context& context_;  // the one thread this connection runs on
  Mailbox& mailbox_;
  IdleSweep& idle_;  // this thread's
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  net::steady_timer fileTimer_;
  State state_ = State::Reading;
  bool deadline_ = false;  // the stream's deadline is set
  std::uint64_t requestNo_ = 0;
  bool keepAlive_ = true;
  bool http10_ = false;
  bool headOnly_ = false;
  bool closeAfter_ = false;
  bool watching_ = false;      // a disconnect watch is pending on the socket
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

}  // namespace callvane::http
