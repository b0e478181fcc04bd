/*
 * Implements the Queue interface on one NATS connection and swaps in a fresh one when the server
 * ends it for good. Each operation takes its own reference to the current connection from Shared,
 * then works without the lock, so a swap cannot destroy a connection in use. The connection's
 * handlers and the metrics gauge reach Shared rather than the queue object. Incoming messages go
 * to a handler, through a forwarding thread into a caller's channel, or through a reply inbox that
 * sorts answers by tag. Name, keep-alive, server settings and metrics have to be set before
 * Connect, which reads or wires them in; Close ends the link and the forwarding threads.
 */
#include <atomic>
#include <charconv>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "common/log.h"
#include "nats/conn.h"
#include "nats/headers.h"
#include "queue/queue.h"

namespace callvane::queue {
namespace {

using nats::Conn;

// What the connection's disconnect handler shares with the queue. The handler
// runs on the connection's callback thread and may replace the connection
// while other threads publish, so the connection is swapped under `mu`.
struct Shared {
  std::mutex mu;
  std::shared_ptr<Conn> conn;  // guarded by mu; absent before Connect, after a failure and after Close
  bool closed = false;         // guarded by mu; set by Close so a late replacement is dropped
  std::atomic<std::uint64_t> reconnects{0};
  // Set while the link is down, so an outage is logged once each way however
  // many attempts it takes.
  std::atomic<bool> down{false};
  metrics::Counter* reconnectCount = nullptr;  // set before Connect; absent without a registry

  // Returns a counted reference, so the caller's connection object survives even if it is replaced
  // or closed right after the lock is released.
  std::shared_ptr<Conn> current() {
    std::lock_guard lock(mu);
    return conn;
  }
};

class NatsQueue final : public Queue {
 public:
  NatsQueue() : shared_(std::make_shared<Shared>()) {}
  ~NatsQueue() override { Close(); }

  void SetName(std::string_view name) override { name_.assign(name); }
  void SetKeepAlive(std::chrono::nanoseconds interval) override { keepAlive_ = interval; }

  void SetServerSettings(ServerSettings settings) override { settings_ = std::move(settings); }

  Error Connect(std::string_view host, std::string_view port) override {
    host_.assign(host);
    // Name and keep-alive are read here, so a later SetName or SetKeepAlive has no effect until
    // the next Connect.
    nats::Options o = options(name_, keepAlive_);
    // The configured host comes first; the further servers follow it in
    // random order, and the cluster's own announcements after them. An
    // empty host counts only when there is nothing else (and then fails).
    if (!host.empty() || settings_.servers.empty()) o.Url = "nats://" + std::string(host) + ":" + std::string(port);
    o.Servers = settings_.servers;
    if (!settings_.tlsCa.empty()) {
      o.Secure = true;
      o.TLS = nats::TLSConfig{settings_.tlsCa, "", "", ""};
    }
    o.UserCredentials = settings_.credentials;
    auto connected = nats::Connect(o);
    // A failed attempt stores null, and later operations then return InvalidConnection instead of
    // using an earlier connection.
    std::shared_ptr<Conn> conn = connected ? *connected : nullptr;
    {
      std::lock_guard lock(shared_->mu);
      shared_->conn = conn;
      // Lets the disconnect handler replace connections again when the queue is reused after
      // Close.
      shared_->closed = false;
    }
    if (conn) {
      // A replacement connection carries no name.
      o.Name.clear();
      // The handler keeps its own copy of the options, so the name has to be cleared before this
      // call.
      conn->SetDisconnectHandler(disconnectHandler(o, shared_));
      conn->SetReconnectHandler(reconnectHandler(shared_));
    }
    return connected ? Error{} : connected.error();
  }

  Error Publish(std::string_view subject, std::string_view message) override {
    std::shared_ptr<Conn> conn = shared_->current();
    Error err = conn ? conn->Publish(subject, message) : nats::error(nats::Err::InvalidConnection);
    // Exactly one counter moves per call, and a message refused for lack of a connection counts as
    // an error. Both pointers are null until attachMetrics has succeeded.
    if (metrics::Counter* counter = err ? publishErrors_ : published_) counter->inc();
    return err;
  }

  Error PublishBatch(const std::vector<queue::Publication>& messages) override {
    std::shared_ptr<Conn> conn = shared_->current();
    if (!conn) {
      if (publishErrors_) publishErrors_->inc(messages.size());
      return nats::error(nats::Err::InvalidConnection);
    }
    std::vector<nats::Publication> views;
    views.reserve(messages.size());
    for (const queue::Publication& message : messages) views.push_back({message.subject, message.data});
    // The client reports how many messages it refused, and the rest count as published: with 5
    // messages and 2 failures the error counter grows by 2 and the other by 3.
    std::size_t failed = 0;
    Error err = conn->PublishBatch(views, &failed);
    if (publishErrors_ && failed > 0) publishErrors_->inc(failed);
    if (published_ && failed < messages.size()) published_->inc(messages.size() - failed);
    return err;
  }

  Link link() override {
    Link link;
    link.reconnects = shared_->reconnects.load();
    std::shared_ptr<Conn> conn = shared_->current();
    link.connected = conn && conn->IsConnected();
    link.bufferedBytes = bufferedBytes(conn.get());
    return link;
  }

  Error attachMetrics(metrics::Registry& registry) override {
    auto published = registry.counter("callvane_nats_publications_total", "Messages published on NATS.");
    auto errors = registry.counter("callvane_nats_publish_errors_total", "Publications NATS refused.");
    auto reconnects = registry.counter("callvane_nats_reconnects_total", "NATS links repaired or replaced.");
    // The pointers are assigned only after all three registrations succeeded, so a failure leaves
    // the queue without counters rather than with some of them.
    if (Error err = metrics::firstError(published, errors, reconnects)) return err;
    published_ = *published;
    publishErrors_ = *errors;
    shared_->reconnectCount = *reconnects;
    // The gauge holds the shared state, not the queue: a scrape after the
    // queue is gone reads 0.
    return registry.gaugeCallback("callvane_nats_buffered_bytes", "Bytes written and not yet taken by NATS.",
                                  [shared = shared_] { return bufferedBytes(shared->current().get()); });
  }

  Expected<std::string> Request(std::string_view subject, std::string_view message,
                                std::chrono::nanoseconds timeout) override {
    std::shared_ptr<Conn> conn = shared_->current();
    if (!conn) return nats::error(nats::Err::InvalidConnection);
    Expected<nats::Msg> reply = conn->Request(subject, message, timeout);
    if (!reply) return reply.error();
    return std::move(reply->Data);
  }

  Error RequestAsync(std::string_view subject, const HeaderFields& headers, std::string_view message, std::uint64_t tag,
                     const std::shared_ptr<Channel<AsyncReply>>& replies) override {
    std::shared_ptr<Conn> conn = shared_->current();
    if (!conn) return nats::error(nats::Err::InvalidConnection);
    // The subscription has to exist before the request leaves, or a quick answer would find nobody
    // listening.
    auto inbox = replyInbox(conn, replies);
    if (!inbox) return inbox.error();
    nats::Msg msg;
    msg.Subject.assign(subject);
    // The tag travels as the last token of the reply subject: tag 42 gives the inbox prefix
    // followed by ".42", which the wildcard subscription matches and its callback parses back.
    msg.Reply = *inbox + "." + std::to_string(tag);
    msg.Data.assign(message);
    msg.Header = headers;
    Error err = conn->PublishMsg(&msg);
    if (metrics::Counter* counter = err ? publishErrors_ : published_) counter->inc();
    return err;
  }

  Error RegisterRPC(std::string_view subject, RequestHandler handler) override {
    std::shared_ptr<Conn> conn = shared_->current();
    if (!conn) return nats::error(nats::Err::InvalidConnection);
    // The callback holds a plain pointer to this queue, for the answer is published through it;
    // this is why the queue must outlive its handlers.
    auto sub = conn->Subscribe(subject, [this, handler = std::move(handler)](const nats::Msg& msg) {
      struct Request request {
        msg.Data, msg.Subject, msg.Reply, this
      };
      const std::string answer = handler(request);
      if (!answer.empty()) {
        Error ignored = request.Reply(answer);
        (void)ignored;
      }
    });
    if (!sub) return sub.error();
    // Handlers and channel subscriptions share this map, so Unsubscribe finds either kind by its
    // subject.
    subscription_[std::string(subject)] = *sub;
    return {};
  }

  Error Subscribe(std::string_view subject, std::shared_ptr<Channel<std::string>> out) override {
    std::shared_ptr<Conn> conn = shared_->current();
    if (!conn) return nats::error(nats::Err::InvalidConnection);
    // This bounded channel sits between the connection and the caller's channel, so a slow reader
    // blocks the forwarding thread and not the connection's delivery.
    auto messages = std::make_shared<nats::MsgChannel>(64);
    auto sub = conn->ChanSubscribe(subject, messages);
    if (!sub) return sub.error();
    subscription_[std::string(subject)] = *sub;
    forwarding_.push_back(messages);
    // The thread is never joined. It owns references to both channels and touches nothing of the
    // queue, so it may outlast it; it ends when `messages` is closed and drained, or when `out` no
    // longer accepts a send.
    std::thread([messages, out] {
      while (std::optional<nats::Msg> msg = messages->receive()) {
        if (!out->send(std::move(msg->Data))) break;
      }
    }).detach();
    return {};
  }

  Error Unsubscribe(std::string_view subject) override {
    auto it = subscription_.find(std::string(subject));
    // Unsubscribing from an unknown subject succeeds.
    if (it == subscription_.end()) return {};
    return it->second->Unsubscribe();
  }

  Error Flush(std::chrono::nanoseconds timeout) override {
    std::shared_ptr<Conn> conn = shared_->current();
    if (!conn) return nats::error(nats::Err::InvalidConnection);
    return conn->FlushTimeout(timeout);
  }

  Error LastError() override {
    std::shared_ptr<Conn> conn = shared_->current();
    if (!conn) return nats::error(nats::Err::InvalidConnection);
    return conn->LastError();
  }

  void Close() override {
    std::shared_ptr<Conn> conn;
    {
      std::lock_guard lock(shared_->mu);
      // Taking the connection out and setting `closed` under one lock means a replacement in
      // progress either is already here to be closed, or sees the flag and closes itself. A second
      // Close finds no connection and returns.
      conn = std::move(shared_->conn);
      shared_->conn.reset();
      shared_->closed = true;
    }
    if (!conn) return;
    // Removed first, so that the deliberate close below is not handled as a lost link.
    conn->SetDisconnectHandler(nullptr);
    conn->Close();
    // Ends every forwarding thread (the stop signal of each Subscribe).
    for (auto& messages : forwarding_) messages->close();
    forwarding_.clear();
    subscription_.clear();
    // RequestAsync may be using the inboxes from another thread.
    std::lock_guard lock(inboxMu_);
    inboxes_.clear();
  }

 private:
  // One wildcard inbox per reply channel, subscribed on the current
  // connection (again after the connection was replaced). The tag is the
  // reply subject's last token.
  struct ReplyInbox {
    std::string prefix;
    std::shared_ptr<Conn> conn;
    std::shared_ptr<nats::Subscription> sub;
  };

  Expected<std::string> replyInbox(const std::shared_ptr<Conn>& conn,
                                   const std::shared_ptr<Channel<AsyncReply>>& replies) {
    std::lock_guard lock(inboxMu_);
    ReplyInbox& inbox = inboxes_[replies.get()];
    // Reuse needs the same connection as well as a live subscription, because an inbox subscribed
    // on a replaced connection would receive no answers.
    if (inbox.conn == conn && inbox.sub) return inbox.prefix;
    if (inbox.sub) {
      Error ignored = inbox.sub->Unsubscribe();
      (void)ignored;
    }
    inbox.prefix = Conn::NewInbox();
    // A weak reference keeps the subscription from holding the caller's channel alive; answers
    // arriving after the channel is gone are dropped.
    std::weak_ptr<Channel<AsyncReply>> weak = replies;
    auto sub = conn->Subscribe(inbox.prefix + ".*", [weak](const nats::Msg& msg) {
      std::shared_ptr<Channel<AsyncReply>> out = weak.lock();
      if (!out) return;
      AsyncReply reply;
      const std::size_t dot = msg.Subject.rfind('.');
      // Without any dot, npos + 1 wraps to 0 and the whole subject is taken as the tag.
      const std::string_view tag = std::string_view(msg.Subject).substr(dot + 1);
      // A token that does not start with a number, or one too large for the tag, belongs to no
      // request and is dropped.
      if (std::from_chars(tag.data(), tag.data() + tag.size(), reply.tag).ec != std::errc{}) return;
      // The server itself answers with this status and an empty body when nobody subscribes to the
      // request's subject.
      if (msg.Status == nats::kNoRespondersStatus && msg.Data.empty()) {
        reply.err = nats::error(nats::Err::NoResponders);
      } else {
        reply.data = msg.Data;
      }
      // Does not wait for room, since blocking here would hold up the other answers of this inbox.
      out->trySend(std::move(reply));
    });
    if (!sub) {
      // With `sub` empty the reuse test fails, so the next request subscribes afresh.
      inbox.sub.reset();
      return sub.error();
    }
    inbox.conn = conn;
    inbox.sub = *sub;
    return inbox.prefix;
  }

  static std::int64_t bufferedBytes(Conn* conn) {
    if (conn == nullptr) return 0;
    auto buffered = conn->Buffered();
    return buffered ? *buffered : 0;
  }

  static nats::Options options(const std::string& name, std::chrono::nanoseconds keepAlive) {
    nats::Options o = nats::DefaultOptions();
    // A negative limit means the client never gives up reconnecting.
    o.MaxReconnect = -1;
    o.Name = name;
    if (keepAlive > std::chrono::nanoseconds::zero()) o.PingInterval = keepAlive;
    return o;
  }

  static void countReconnect(Shared& shared) {
    shared.reconnects.fetch_add(1);
    if (shared.reconnectCount) shared.reconnectCount->inc();
    // exchange returns the former value, so the message appears only if a loss was logged before
    // it, and once per outage.
    if (shared.down.exchange(false)) log::info("NATS link restored");
  }

  static void linkLost(Shared& shared) {
    if (!shared.down.exchange(true)) log::warning("NATS link lost");
  }

  static nats::ConnHandler reconnectHandler(std::weak_ptr<Shared> weak) {
    // The handler is stored in the connection and Shared owns the connection; a strong reference
    // here would form a cycle and neither would be freed.
    return [weak](Conn&) {
      if (std::shared_ptr<Shared> shared = weak.lock()) countReconnect(*shared);
    };
  }

  // Replaces a connection that closed for good; leaves a link the client is
  // still repairing alone.
  static nats::ConnHandler disconnectHandler(nats::Options o, std::weak_ptr<Shared> weak) {
    return [o = std::move(o), weak](Conn& conn) {
      std::shared_ptr<Shared> shared = weak.lock();
      if (!shared) return;
      {
        std::lock_guard lock(shared->mu);
        // An event from a connection that is no longer the current one must not disturb its
        // successor.
        if (shared->closed || shared->conn.get() != &conn) return;
      }
      linkLost(*shared);
      if (conn.status() != nats::StatusClosed) return;
      {
        // The lock was released while the loss was logged, so Close or another Connect may have
        // intervened; the check is repeated before a costly connection attempt.
        std::lock_guard lock(shared->mu);
        if (shared->closed || shared->conn.get() != &conn) return;
      }
      // Connecting can take long, so it runs without the lock; publishers meanwhile still get the
      // old connection from current().
      auto fresh = nats::Connect(o);
      std::shared_ptr<Conn> replacement = fresh ? *fresh : nullptr;
      {
        std::lock_guard lock(shared->mu);
        // Close ran during the attempt and could not see this connection, so it has to be closed
        // here.
        if (shared->closed) {
          if (replacement) replacement->Close();
          return;
        }
        // Stores null when the attempt failed, after which operations report InvalidConnection.
        shared->conn = replacement;
      }
      if (replacement) {
        replacement->SetReconnectHandler(reconnectHandler(weak));
        countReconnect(*shared);
      }
      if (!fresh) std::fprintf(stderr, "%s\n", fresh.error().text.c_str());
    };
  }

  metrics::Counter* published_ = nullptr;  // set before Connect; absent without a registry
  metrics::Counter* publishErrors_ = nullptr;
  std::string host_;  // the host of the last Connect
  std::string name_;
  std::chrono::nanoseconds keepAlive_{0};
  ServerSettings settings_;
  std::shared_ptr<Shared> shared_;
  // Has no lock of its own: Subscribe, RegisterRPC, Unsubscribe and Close use it, and callers run
  // those one at a time.
  std::map<std::string, std::shared_ptr<nats::Subscription>> subscription_;
  std::vector<std::shared_ptr<nats::MsgChannel>> forwarding_;
  std::mutex inboxMu_;
  std::map<const Channel<AsyncReply>*, ReplyInbox> inboxes_;  // guarded by inboxMu_
};

}  // namespace

Error Request::Reply(std::string_view data) const {
  if (queue == nullptr) return nats::error(nats::Err::InvalidConnection);
  // The reply is an ordinary publication on the request's reply subject, so it also moves the
  // publication counters.
  return queue->Publish(Id, data);
}

std::unique_ptr<Queue> New(std::string_view kind) {
  if (kind.empty() || kind == "nats") return std::make_unique<NatsQueue>();
  return nullptr;
}

}  // namespace callvane::queue
