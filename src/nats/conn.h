// callvane's NATS client: one connection to a NATS server (or a cluster),
// speaking the client protocol over TCP, optionally TLS.
//
// A Conn is made by Connect() and lives until Close(); Close() must be
// called, since the connection's own threads keep it alive until then. All
// public members are thread-safe. Each connection runs a reader, a flusher
// that moves buffered output to the socket, a callback thread that runs the
// user's handlers one at a time (never under the connection lock), a
// keep-alive timer, a reconnect thread while the link is down, and one
// delivery thread per handler subscription.
//
// Errors are values whose texts are fixed (see errors.h). Failures that
// happen in the background (slow consumers, permission errors, the reason
// for a final close) are kept for LastError() and passed to AsyncErrorCB.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/channel.h"
#include "common/error.h"
#include "nats/errors.h"
#include "nats/transport.h"

namespace callvane::nats {

using Duration = std::chrono::nanoseconds;

enum Status : int {
  StatusDisconnected = 0,  // no link and no repair under way
  StatusConnected = 1,
  StatusClosed = 2,        // for good; every operation fails with "nats: connection closed"
  StatusReconnecting = 3,  // outbound traffic goes into the reconnect buffer
  StatusConnecting = 4,    // a handshake is in progress
};

class Conn;
class Subscription;
struct Msg;

using ConnHandler = std::function<void(Conn&)>;
using ErrHandler = std::function<void(Conn&, Subscription*, const Error&)>;
// Runs on the subscription's own delivery thread, one message at a time.
// What it publishes on the same connection is sent as soon as it returns
// and no further message waits for it.
using MsgHandler = std::function<void(const Msg&)>;

struct Options {
  std::string Url;                   // tried before all others
  std::vector<std::string> Servers;  // configured servers
  bool NoRandomize = false;
  std::string Name;
  bool Verbose = false;
  bool Pedantic = false;
  // Require TLS of every server. Without it, a server whose INFO says
  // tls_required is still reached over TLS (verified with TLS, or the
  // system's roots): only a server that offers no TLS is reached in plain.
  bool Secure = false;
  std::optional<TLSConfig> TLS;
  bool AllowReconnect = true;
  int MaxReconnect = 60;  // attempts per server; negative: unlimited
  Duration ReconnectWait = std::chrono::seconds(2);
  Duration Timeout = std::chrono::seconds(2);  // TCP connect timeout and handshake deadline
  // Deadline of socket writes after the handshake, per 32 KiB written; 0:
  // two seconds. A server that takes nothing for this long is treated as gone.
  Duration FlusherTimeout = Duration::zero();
  Duration PingInterval = std::chrono::minutes(2);
  int MaxPingsOut = 2;
  // A PING (keep-alive, flush, or the probe sent after writes when the
  // server has been quiet) that stays unanswered this long means the server
  // is gone, stopped or wedged: the link is failed and repaired. 0: four
  // seconds.
  Duration PingTimeout = Duration::zero();
  ConnHandler ClosedCB;
  ConnHandler DisconnectedCB;
  ConnHandler ReconnectedCB;
  ErrHandler AsyncErrorCB;
  std::int64_t ReconnectBufSize = 8 * 1024 * 1024;
  int SubChanLen = 8192;
  std::string User, Password, Token;  // used when the URL carries no credentials
  // Path of a credentials file (user JWT and nkey seed, see creds.h), read
  // at Connect (an unusable file fails it) and again at every handshake, so
  // a renewed file is used from the next reconnection on. When the server
  // sends a nonce, CONNECT carries the JWT and the nonce signed with the seed.
  std::string UserCredentials;
};

Options DefaultOptions();

// A setter applied to Options by Connect(url, ...).
using Option = std::function<Error(Options&)>;
Option Name(std::string name);
Option MaxReconnects(int max);

// One message of Conn::PublishBatch; the texts must outlive the call.
struct Publication {
  std::string_view subject;
  std::string_view data;
};

struct Statistics {
  std::uint64_t InMsgs = 0, OutMsgs = 0, InBytes = 0, OutBytes = 0, Reconnects = 0;
};

struct Msg {
  std::string Subject;
  std::string Reply;  // empty when none
  std::string Data;
  std::shared_ptr<Subscription> Sub;  // absent for messages built for publishing
  // From a header block (HMSG): its status (0 when none, 503 when a request
  // found no responders) and its fields in order.
  int Status = 0;
  std::vector<std::pair<std::string, std::string>> Header;
};

// Opens a connection to the servers in `url` (comma-separated).
Expected<std::shared_ptr<Conn>> Connect(std::string_view url, const std::vector<Option>& options = {});
// Opens a connection with complete options.
Expected<std::shared_ptr<Conn>> Connect(Options options);

enum SubscriptionType : int { SubAsync = 0, SubSync = 1, SubChan = 2, SubNil = 3 };

using MsgChannel = Channel<Msg>;

// One interest in a subject. Obtained from a Conn's subscribe operations;
// all members are thread-safe. A subscription stays valid until it is
// unsubscribed, reaches its auto-unsubscribe limit, or its connection closes.
class Subscription : public std::enable_shared_from_this<Subscription> {
 public:
  const std::string Subject;
  const std::string Queue;

  Error Unsubscribe();
  Error AutoUnsubscribe(int max);
  // For SubSync only.
  Expected<Msg> NextMsg(Duration timeout);
  SubscriptionType Type() const;
  bool IsValid() const;

  struct Counts {
    std::int64_t msgs = -1, bytes = -1;
  };
  Expected<Counts> Pending() const;
  Expected<std::int64_t> QueuedMsgs() const;
  Expected<Counts> MaxPending() const;
  Error ClearMaxPending();
  Expected<Counts> PendingLimits() const;
  Error SetPendingLimits(std::int64_t msgs, std::int64_t bytes);
  Expected<std::uint64_t> Delivered() const;
  Expected<std::int64_t> Dropped() const;

  Subscription(std::string subject, std::string queue) : Subject(std::move(subject)), Queue(std::move(queue)) {}

 private:
  friend class Conn;
  Error checkValid() const;    // mu held
  Error checkPending() const;  // mu held

  mutable std::mutex mu;
  std::uint64_t sid = 0;                // set once before the subscription is shared
  std::uint64_t delivered = 0;          // guarded by mu
  std::uint64_t max = 0;                // guarded by mu; 0: no limit
  std::shared_ptr<Conn> conn;           // guarded by mu; absent once removed
  MsgHandler mcb;                       // set once (SubAsync)
  std::shared_ptr<MsgChannel> mch;      // guarded by mu (SubSync, SubChan)
  std::shared_ptr<MsgChannel> pending;  // SubAsync: the list the delivery thread serves
  bool closed = false;                  // guarded by mu
  bool sc = false;                      // guarded by mu: marked slow since the last delivery
  bool connClosed = false;              // guarded by mu
  SubscriptionType typ = SubAsync;
  std::int64_t pMsgs = 0, pBytes = 0;                               // guarded by mu
  std::int64_t pMsgsMax = 0, pBytesMax = 0;                         // guarded by mu
  std::int64_t pMsgsLimit = 65536, pBytesLimit = 64 * 1024 * 1024;  // guarded by mu
  std::int64_t dropped = 0;                                         // guarded by mu
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  ~Conn();

  // Publishing. Messages are buffered and leave with the flusher's next
  // write (within about 100 us, or at once when 32 KiB have gathered); a
  // lone message, when no write is under way and nothing else waits, is
  // sent by the publishing thread itself as far as the socket takes it at
  // once (plain TCP), saving the flusher's wake-up. A Flush() makes sure
  // the server has them. Subjects and replies must not
  // contain blanks or line ends ("nats: invalid subject"), since they travel
  // inside a protocol line. While the link is down, publications are held
  // in the reconnect buffer and sent, in order, after reconnection.
  // Publishing waits for the socket only when the writer is full (32 KiB,
  // or 1 MiB while another thread writes); a server that takes nothing for
  // one write deadline (Options::FlusherTimeout) meanwhile (stopped, or no
  // longer reading) is given up, and what it had not taken whole goes to
  // the next server with the reconnect buffer. Bytes its socket already took reach it if it
  // runs again within 30 s, and are lost if it never does.
  Error Publish(std::string_view subject, std::string_view data);
  Error PublishRequest(std::string_view subject, std::string_view reply, std::string_view data);
  // With header fields in `msg` the message is sent as HPUB (the server
  // must have announced headers).
  Error PublishMsg(const Msg* msg);
  // Publishes the messages in order, as Publish would each, then sends
  // what is buffered from this thread when no write is under way, as far as
  // the socket takes it at once; the flusher is woken only for the rest
  // (TLS: for all of it). It never waits for the socket: while a server
  // takes nothing, the writer holds up to Options::ReconnectBufSize bytes
  // (at least 1 MiB) and refuses more with "nats: outbound buffer limit
  // exceeded", as the reconnect buffer does, until the link is given up.
  // Returns the first error (counting the failed ones in `failed` when
  // given); the messages after a failed one are still published.
  Error PublishBatch(std::span<const Publication> messages, std::size_t* failed = nullptr);

  // Subscribing.
  Expected<std::shared_ptr<Subscription>> Subscribe(std::string_view subject, MsgHandler handler);
  Expected<std::shared_ptr<Subscription>> QueueSubscribe(std::string_view subject, std::string_view queue,
                                                         MsgHandler handler);
  // The client offers messages into `channel` without waiting; a full channel drops them.
  Expected<std::shared_ptr<Subscription>> ChanSubscribe(std::string_view subject, std::shared_ptr<MsgChannel> channel);
  Expected<std::shared_ptr<Subscription>> ChanQueueSubscribe(std::string_view subject, std::string_view group,
                                                             std::shared_ptr<MsgChannel> channel);
  Expected<std::shared_ptr<Subscription>> QueueSubscribeSyncWithChan(std::string_view subject, std::string_view queue,
                                                                     std::shared_ptr<MsgChannel> channel);
  Expected<std::shared_ptr<Subscription>> SubscribeSync(std::string_view subject);
  Expected<std::shared_ptr<Subscription>> QueueSubscribeSync(std::string_view subject, std::string_view queue);

  // Publishes on `subject` with a fresh inbox as reply subject and waits for
  // one answer; the lines are written from the calling thread at once. When
  // nobody is subscribed to `subject` the server says so at once and the
  // request fails with "nats: no responders available for request".
  Expected<Msg> Request(std::string_view subject, std::string_view data, Duration timeout);
  // "_INBOX." and a 22-character unique token.
  static std::string NewInbox();
  // Waits until the server has seen everything sent so far.
  Error FlushTimeout(Duration timeout);
  Error Flush();
  Expected<std::int64_t> Buffered();
  std::vector<std::string> Servers();
  std::vector<std::string> DiscoveredServers();

  void Close();

  // Absent handlers remove the current one.
  void SetDisconnectHandler(ConnHandler handler);
  void SetReconnectHandler(ConnHandler handler);
  void SetClosedHandler(ConnHandler handler);
  void SetErrorHandler(ErrHandler handler);

  Status status();
  bool IsClosed();
  bool IsReconnecting();
  bool IsConnected();
  Error LastError();
  Statistics Stats();
  std::int64_t MaxPayload();
  bool AuthRequired();
  bool TLSRequired();
  std::string ConnectedUrl();
  std::string ConnectedServerId();
  std::string ConnectedServerHost();
  std::string ConnectedServerVersion();

  struct Impl;

 private:
  friend class Subscription;
  friend Expected<std::shared_ptr<Conn>> Connect(Options options);
  explicit Conn(Options options);

  Expected<std::shared_ptr<Subscription>> subscribe(std::string_view subject, std::string_view queue,
                                                    MsgHandler handler, std::shared_ptr<MsgChannel> channel,
                                                    bool isSync);
  Error unsubscribe(const std::shared_ptr<Subscription>& sub, int max);
  // `headers`, when not empty, is an encoded header block: the message goes out as HPUB.
  Error publish(std::string_view subject, std::string_view reply, bool hasReply, std::string_view data,
                std::string_view headers = {});

  std::unique_ptr<Impl> d;
};

}  // namespace callvane::nats
