// The message queue as the rest of callvane sees it.
//
// A Queue publishes messages, makes requests, serves request subjects with a
// handler, copies a subject's messages into a channel of the caller's, and
// closes. Payloads are raw bytes (std::string); callers do their own JSON.
// The one implementation keeps one NATS connection that repairs lost links
// by itself and, should the server end it for good (an authorization error,
// for example), is replaced once by a fresh, unnamed connection.
//
// Publish, Request, Reply and link() may be called from any thread. SetName,
// Connect, attachMetrics, Subscribe, RegisterRPC, Unsubscribe and Close are
// called from one thread at a time (start-up, or whoever owns a subscriber's
// queue).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/channel.h"
#include "common/error.h"
#include "common/metrics.h"

namespace callvane::queue {

class Queue;

// One incoming request as a handler sees it.
struct Request {
  std::string Data;        // the payload as received
  std::string Subj;        // the subject it arrived on
  std::string Id;          // the reply subject; empty when the sender gave none
  Queue* queue = nullptr;  // the queue it came through; valid while the handler runs

  // Publishes `data` on Id through the queue.
  Error Reply(std::string_view data) const;
};

// Returns the answer; an empty answer sends nothing. Handlers of one subject
// run one at a time, in arrival order; different subjects run in parallel.
// A handler may still be running when Close() returns: the queue must
// outlive its handlers.
using RequestHandler = std::function<std::string(const Request&)>;

// One message of a PublishBatch.
struct Publication {
  std::string subject;
  std::string data;
};

// The answer to a request sent with RequestAsync.
struct AsyncReply {
  std::uint64_t tag = 0;  // as given to RequestAsync
  Error err;              // "nats: no responders available for request" when nobody took it
  std::string data;
};

using HeaderFields = std::vector<std::pair<std::string, std::string>>;

// The link to the server as an operator sees it.
struct Link {
  bool connected = false;
  std::uint64_t reconnects = 0;    // links repaired or replaced since Connect
  std::int64_t bufferedBytes = 0;  // written but not yet taken by the server
};

// Where else the servers are and how the link proves itself; see SetServerSettings.
struct ServerSettings {
  // Server URLs (nats:// or tls://, with "user:password@" or "token@"),
  // tried after Connect's host and port, in random order so that many
  // services spread over a cluster.
  std::vector<std::string> servers;
  // A CA file that verifies the servers' certificates; when set, every
  // server must speak TLS. Empty: the system's roots, for the servers that
  // speak TLS (tls:// URLs, or a server that requires it).
  std::string tlsCa;
  // Path of a credentials file (user JWT and nkey seed) for servers that
  // authenticate users by JWT.
  std::string credentials;
};

class Queue {
 public:
  virtual ~Queue() = default;

  // Closes the connection; nothing is reconnected afterwards. Subscribe's
  // forwarding ends. Does nothing without a connection.
  virtual void Close() = 0;
  // Connects to nats://host:port (left out when `host` is empty) and the
  // servers of SetServerSettings, with unlimited reconnection attempts.
  virtual Error Connect(std::string_view host, std::string_view port) = 0;
  // Further servers, TLS roots and credentials for the next Connect.
  virtual void SetServerSettings(ServerSettings settings) { (void)settings; }
  // The connection's last asynchronous error ("nats: invalid connection" without one).
  virtual Error LastError() = 0;
  virtual Error Publish(std::string_view subject, std::string_view message) = 0;
  // Publishes the messages in order, as Publish would one by one, and then
  // lets them leave at once together (a publisher with several messages in
  // hand saves a wake-up per message). Returns the first error; the messages
  // after a failed one are still published.
  virtual Error PublishBatch(const std::vector<Publication>& messages) {
    Error first;
    for (const Publication& message : messages) {
      Error err = Publish(message.subject, message.data);
      if (err && !first) first = err;
    }
    return first;
  }
  virtual Error RegisterRPC(std::string_view subject, RequestHandler handler) = 0;
  // Waits up to `timeout` for the answer; "nats: timeout" when none came.
  virtual Expected<std::string> Request(std::string_view subject, std::string_view message,
                                        std::chrono::nanoseconds timeout) = 0;
  // Sends a request carrying `headers` and returns without waiting: its
  // answer arrives on `replies` with `tag`. Answers that find `replies` full
  // are dropped, and a request may get no answer at all (a lost link): the
  // caller keeps its own time limit. Requests for one `replies` channel share
  // one subscription. Queues without a server answer nothing.
  virtual Error RequestAsync(std::string_view subject, const HeaderFields& headers, std::string_view message,
                             std::uint64_t tag, const std::shared_ptr<Channel<AsyncReply>>& replies) {
    (void)subject, (void)headers, (void)message, (void)tag, (void)replies;
    return {};
  }
  // The connection name announced by the next Connect.
  virtual void SetName(std::string_view name) = 0;
  // The interval of keep-alive PINGs on an idle link; call before Connect.
  // Zero or less keeps the client's default (two minutes).
  virtual void SetKeepAlive(std::chrono::nanoseconds interval) { (void)interval; }
  // Copies the payload of every message on `subject` into `out`, waiting
  // while `out` is full (the connection drops messages beyond 64 waiting).
  virtual Error Subscribe(std::string_view subject, std::shared_ptr<Channel<std::string>> out) = 0;
  // Stops the server sending `subject`; Subscribe's forwarding ends only at Close.
  virtual Error Unsubscribe(std::string_view subject) = 0;
  // Waits until the server has seen everything published so far (a stop
  // must not lose what was handed over). Queues without a server have
  // nothing to wait for.
  virtual Error Flush(std::chrono::nanoseconds timeout) {
    (void)timeout;
    return {};
  }
  // Queues without a server are always connected.
  virtual Link link() { return Link{true, 0, 0}; }
  // Counts publications, publish errors and reconnections on `registry`
  // (which must outlive the queue) and reports the bytes buffered for the
  // server when it is rendered. Call before Connect.
  virtual Error attachMetrics(metrics::Registry& registry) {
    (void)registry;
    return {};
  }
};

// The factory; "nats" is the only kind (an empty kind means it too).
// Returns nullptr for an unknown kind.
std::unique_ptr<Queue> New(std::string_view kind = "nats");

}  // namespace callvane::queue
