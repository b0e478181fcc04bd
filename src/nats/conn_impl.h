// The inside of a NATS connection, shared by the files that implement it:
// conn.cpp (options, server pool, handshake, reader, closing and queries),
// conn_writer.cpp (the buffered writer, the flusher, publishing, flushing and
// requests), conn_subscriptions.cpp (subscribing and message delivery) and
// conn_reconnect.cpp (keep-alive, server errors and reconnection).
//
// Every field of Conn::Impl is guarded by its `mu` unless noted; the
// threads that touch it are listed in conn.h.
#pragma once

#include <simdjson.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/channel.h"
#include "nats/conn.h"
#include "nats/parser.h"
#include "nats/url.h"

namespace callvane::nats {
namespace detail {
using Clock = std::chrono::steady_clock;

constexpr std::size_t kWriteBufferSize = 32768;  // the buffered writer over the socket
constexpr std::size_t kMaxBuffered = 1 << 20;    // what publishers may buffer while a write is under way
constexpr std::size_t kScratchSize = 512;        // where PUB headers are assembled
constexpr Duration kFlusherLinger = std::chrono::microseconds(100);
constexpr std::size_t kReadBufferSize = 32768;
constexpr std::size_t kCallbackQueue = 32;
constexpr std::size_t kFlusherWakeups = 1024;
constexpr std::int64_t kDefaultPendingMsgsLimit = 65536;
constexpr std::int64_t kDefaultPendingBytesLimit = 64 * 1024 * 1024;
constexpr Duration kDefaultFlushTimeout = std::chrono::seconds(60);
// How long one write may wait for the server to take bytes when
// Options::FlusherTimeout sets no other limit. A server that takes nothing
// for this long (stopped, wedged, or a peer that stopped reading) is
// treated as gone: waiting longer would stall every publisher behind it.
constexpr Duration kDefaultWriteTimeout = std::chrono::seconds(2);
// How long a given-up link stays open for reading (see giveUp).
constexpr Duration kGiveUpLinger = std::chrono::seconds(30);
// How often the flusher looks for an unanswered PING, and how long after its
// last probe a write sends the next one.
constexpr Duration kLivenessTick = std::chrono::milliseconds(250);
constexpr Duration kProbeEvery = std::chrono::seconds(1);
constexpr Duration kDefaultPingTimeout = std::chrono::seconds(4);
constexpr const char* kClientVersion = "1.2.2";
constexpr const char* kClientLang = "cpp";

// One server of the pool.
struct Srv {
  Url url;
  bool didConnect = false;
  int reconnects = 0;
  Clock::time_point lastAttempt{};
  bool isImplicit = false;
};

struct ServerInfo {
  std::string Id;
  std::string Host;
  std::uint64_t Port = 0;
  std::string Version;
  bool AuthRequired = false;
  bool TLSRequired = false;
  std::int64_t MaxPayload = 0;
  std::string Nonce;  // what the server wants signed; empty when it wants no signature
};

// Blanks or line ends in a subject would split or end the protocol line it
inline bool hasLineBreakers(std::string_view s) {
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return true;
  }
  return false;
}

inline std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Appends to `out` every PUB message of `buffer` (whole protocol lines and
// messages) that does not lie entirely before `from`; other lines are left
// out, since subscriptions are replayed from their own state and PINGs are
// answered on the link they were sent on.
void appendPublications(std::string& out, std::string_view buffer, std::size_t from);

// The start of the protocol line or message of `buffer` (whole lines and
// messages) in which the byte at `offset` lies.
std::size_t messageStart(std::string_view buffer, std::size_t offset);

inline void appendDecimal(std::string& out, std::uint64_t n) {
  char digits[20];
  const auto result = std::to_chars(digits, digits + sizeof(digits), n);
  out.append(digits, result.ptr);
}

// Fires a callback after a delay that can be reset or stopped; its own thread
// waits on a command channel.
class KeepAliveTimer {
 public:
  explicit KeepAliveTimer(std::function<void()> fire) : commands_(std::make_shared<Channel<std::int64_t>>(64)) {
    std::thread([commands = commands_, fire = std::move(fire)] {
      std::optional<Clock::time_point> deadline;
      for (;;) {
        std::optional<std::int64_t> command;
        if (deadline) {
          command = commands->receiveFor(*deadline - Clock::now());
          if (!command) {
            if (commands->closed()) return;
            if (Clock::now() >= *deadline) {
              deadline.reset();
              fire();
            }
            continue;
          }
        } else {
          command = commands->receive();
          if (!command) return;
        }
        if (*command > 0) {
          deadline = Clock::now() + Duration(*command);
        } else {
          deadline.reset();
        }
      }
    }).detach();
  }
  ~KeepAliveTimer() { shutdown(); }
  KeepAliveTimer(const KeepAliveTimer&) = delete;
  KeepAliveTimer& operator=(const KeepAliveTimer&) = delete;

  void reset(Duration after) { commands_->trySend(std::max<std::int64_t>(after.count(), 1)); }
  void stop() { commands_->trySend(0); }
  // Ends the timer's thread; the timer is unusable afterwards.
  void shutdown() { commands_->close(); }

 private:
  std::shared_ptr<Channel<std::int64_t>> commands_;
};

}  // namespace detail

struct Conn::Impl : ParserHandler {
  using Clock = detail::Clock;
  using Srv = detail::Srv;
  using ServerInfo = detail::ServerInfo;
  using KeepAliveTimer = detail::KeepAliveTimer;

  explicit Impl(Conn& owner, Options options) : self(owner), opts(std::move(options)) {}

  Conn& self;
  std::atomic<std::uint64_t> ssid{0};

  // A thread that will flush the writer itself right after its current work
  // (a request, or a delivery handler whose replies should leave at once)
  // sets this to its connection, so publishing does not wake the flusher.
  static thread_local const Impl* inlineFlusher;
  // On a reader thread: the link it reads. What a reader hears after its
  // link was given up is ignored (see fromCurrentLink).
  static thread_local const Transport* readingFrom;

  std::mutex mu;  // the connection lock: guards every field below
  Statistics stats;
  Options opts;
  std::shared_ptr<Srv> current;     // the current server (identity of a pool entry)
  std::shared_ptr<Transport> conn;  // the network connection
  std::vector<std::shared_ptr<Srv>> srvPool;
  std::set<std::string> urls;  // host:port of every pool entry
  std::string bw;              // buffered writer over `conn`; always whole protocol lines and messages
  // The write turn: one thread at a time writes to the socket, without the
  // lock, a batch it took out of `bw` into `outgoing`. Others wait on
  // `writeDone` (made by the first of them, closed when the turn ends).
  bool writing = false;
  std::shared_ptr<Signal> writeDone;
  std::string outgoing;  // used only by the thread whose turn it is
  // Bytes at the front of `bw` that are already on the socket: a send that
  // did not wait stopped inside the first message. `bw` still starts on a
  // message boundary, so a failed link knows what to send again.
  std::size_t bwSent = 0;
  bool bwToPending = false;  // while reconnecting, writes go to `pending`
  bool hasPending = false;
  std::string pending;                 // the reconnect buffer
  std::shared_ptr<Channel<char>> fch;  // flusher wake-ups
  bool flusherKicked = false;          // a wake-up is queued and not yet taken
  bool flushNow = false;               // a batch publisher is done: write without lingering
  ServerInfo info;
  std::map<std::uint64_t, std::shared_ptr<Subscription>> subs;
  std::shared_ptr<Channel<std::function<void()>>> ach;  // queued callbacks
  std::deque<std::shared_ptr<Signal>> pongs;            // waiters for PONG in PING order; null: keep-alive
  std::deque<Clock::time_point> pingsSent;              // when each PING of `pongs` was sent
  Clock::time_point lastProbe{};                        // the last PING sent after writes
  Clock::time_point lastSingle{};                       // the last Publish outside a batch
  std::string scratch = "PUB ";
  Status status = StatusDisconnected;
  Error err;
  std::unique_ptr<KeepAliveTimer> ptmr;
  int pout = 0;
  std::shared_ptr<Signal> flusherDone;                                // closed when the link's flusher ends
  std::shared_ptr<Signal> closedSignal = std::make_shared<Signal>();  // closed by close(); wakes sleeps
  std::string handshakeBuf;  // bytes read during the handshake and not yet used
  simdjson::dom::parser json;

  std::shared_ptr<Conn> shared() { return self.shared_from_this(); }

  // ---- output ----
  // Lock held. The deadline of a write: FlusherTimeout, or the default.
  Duration writeTimeout() const;
  // Lock held, and no write turn can be taken (the handshake, the replay
  // after a reconnection, a close): writes `bw` holding the lock.
  Error bwFlush();
  // Lock held. Appends to the writer, or to the reconnect buffer while the
  // link is down; never touches the socket.
  Error bwWrite(std::string_view data);
  // Lock held through `lock`, released while waiting. Waits until no write
  // is under way; false when one still is at `deadline`.
  bool waitForWriter(std::unique_lock<std::mutex>& lock, Clock::time_point deadline);
  // Lock held through `lock`, released while writing. Takes the write turn
  // (waiting for it until `deadline` when `wait`, else leaving the work to
  // the flusher) and writes `bw` from this thread: its first 32 KiB within
  // `deadline`, each further 32 KiB within a write deadline of its own. A
  // failed or stalled write fails the link (see linkFailed).
  Error writeOut(std::unique_lock<std::mutex>& lock, Clock::time_point deadline, bool wait);
  // Lock held. True when this thread may send `bw` itself at once: the link
  // is up, plain TCP, no write under way and nothing left over from a send
  // the socket did not take whole.
  bool canSendNow() const;
  // Lock held through `lock`, released while sending. Sends what is
  // buffered from this thread without ever waiting for the socket (with a
  // liveness PING when one is due); what the socket does not take stays
  // in `bw`, in order, for the flusher, which is woken. When this thread
  // cannot send now, only the flusher is woken.
  void sendWithoutWaiting(std::unique_lock<std::mutex>& lock);
  // Lock held. Takes the write turn: `bw` moves to `outgoing`; returns how
  // much of it is already on the socket.
  std::size_t takeTurn();
  // Lock held through `lock`. Ends the write turn on `transport` after
  // `written` bytes of `outgoing` went out: on `e` the link has failed and
  // what it did not take whole goes to the next link; otherwise the rest
  // goes back in front of what was buffered meanwhile.
  void endTurn(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Transport>& transport, std::size_t written,
               const Error& e);
  // Lock held through `lock` (released only while sending). Appends one
  // publication to the writer (the reconnect buffer while the link is
  // down). `inBatch`: never wait for the socket (see Conn::PublishBatch).
  Error appendPublication(std::unique_lock<std::mutex>& lock, std::string_view subject, std::string_view reply,
                          bool hasReply, std::string_view data, std::string_view headers, bool inBatch);
  void kickFlusher();
  void sendProto(std::string_view line);
  void sendPing(std::unique_lock<std::mutex>& lock, std::shared_ptr<Signal> waiter);
  void clearPendingFlushCalls();
  // Lock held. True when the oldest PING has gone unanswered for longer than
  // the ping timeout.
  bool pingOverdue() const;
  void queueCallback(std::function<void()> callback);
  void queueConnCallback(const ConnHandler& handler);

  // ---- pool ----
  Error addURLToPool(std::string_view text, bool implicit);
  Error setupServerPool();
  Expected<std::shared_ptr<Srv>> selectNextServer();

  // ---- connecting ----
  Error createConn();
  void dropConn();
  void setup();
  Error processInfo(std::string_view args);
  // `jwt` and `sig` (empty when none) prove the user of a credentials file.
  std::string connectJson(const std::string& jwt, const std::string& sig);
  // Lock held through `lock`, released while waiting on the socket: reads
  // INFO, upgrades to TLS when asked, sends CONNECT and PING and waits for
  // PONG on `link`. What the server sent after the PONG is left in
  // handshakeBuf for the link's reader.
  Error handshake(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Transport>& link);
  // The first connection's handshake on `conn`; lock held through `lock`.
  // Starts the link's workers on success.
  Error processConnectInit(std::unique_lock<std::mutex>& lock);
  Error connect();
  // Lock held. The previous reader and flusher have ended by now: the first
  // connection never started any, and the reconnect task waited for them.
  void spinUpWorkers();

  // ---- workers ----
  void readLoop();
  // Lock held. False on the reader of a link that was given up.
  bool fromCurrentLink() const;
  void flusher();

  // ---- inbound (reader thread) ----
  void onMsg(std::string_view subject, std::string_view reply, bool /*hasReply*/, std::uint64_t sid,
             std::string_view payload) override;
  void onHMsg(std::string_view subject, std::string_view reply, bool hasReply, std::uint64_t sid,
              std::string_view headers, std::string_view payload) override;
  void deliverMsg(Msg msg, std::uint64_t sid);
  // Lock and subscription lock held.
  void processSlowConsumer(const std::shared_ptr<Subscription>& sub);
  void onPing() override;
  void onPong() override;
  void onInfo(std::string_view json) override;
  void onErr(std::string_view text) override { processErr(text); }
  void processErr(std::string_view text);

  // ---- keep-alive and reconnection ----
  void processPingTimer();
  void processOpErr(const Error& e);
  // Lock held through `lock` (released only to close when reconnecting is
  // not allowed). The link is lost: nothing more is written to it, and the
  // publications it did not take (`unsent`, then those still in `bw`)
  // start the reconnect buffer, in order.
  void linkFailed(std::unique_lock<std::mutex>& lock, const Error& e, std::string unsent);
  // Stops writing to a lost link at once, and shuts it for good later.
  void giveUp(std::shared_ptr<Transport> link);
  void resendSubscriptions();
  void doReconnect();

  // ---- closing ----
  void close(Status finalStatus, bool doCallbacks);
  // Lock held.
  void removeSub(const std::shared_ptr<Subscription>& sub);
  void waitForMsgs(const std::shared_ptr<Subscription>& sub);
};

}  // namespace callvane::nats
