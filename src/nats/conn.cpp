#include "nats/conn.h"

#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <deque>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "common/json.h"
#include "nats/parser.h"
#include "nats/url.h"

namespace callvane::nats {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kWriteBufferSize = 32768;  // the buffered writer over the socket
constexpr std::size_t kScratchSize = 512;        // where PUB headers are assembled
constexpr Duration kFlusherLinger = std::chrono::microseconds(100);
constexpr std::size_t kReadBufferSize = 32768;
constexpr std::size_t kCallbackQueue = 32;
constexpr std::size_t kFlusherWakeups = 1024;
constexpr std::int64_t kDefaultPendingMsgsLimit = 65536;
constexpr std::int64_t kDefaultPendingBytesLimit = 64 * 1024 * 1024;
constexpr Duration kDefaultFlushTimeout = std::chrono::seconds(60);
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
};

// Blanks or line ends in a subject would split or end the protocol line it
// travels in, letting a text change what is sent; such subjects are refused.
bool hasLineBreakers(std::string_view s) {
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return true;
  }
  return false;
}

std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Appends `n` in decimal without allocating.
void appendDecimal(std::string& out, std::uint64_t n) {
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

// Unique 22-character tokens: 12 random base-62 characters and a 10-character
// sequence that advances by a random step.
class TokenGenerator {
 public:
  std::string next() {
    std::lock_guard lock(mu_);
    sequence_ += increment_;
    if (sequence_ >= kMaxSequence) reseed();
    std::string token = prefix_;
    char digits[10];
    std::uint64_t n = sequence_;
    for (int i = 9; i >= 0; --i) {
      digits[i] = kDigits[n % 62];
      n /= 62;
    }
    token.append(digits, 10);
    return token;
  }

 private:
  static constexpr const char* kDigits = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  static constexpr std::uint64_t kMaxSequence = 839299365868340224ULL;  // 62^10

  void reseed() {
    prefix_.clear();
    for (int i = 0; i < 12; ++i) prefix_.push_back(kDigits[random_() % 62]);
    sequence_ = random_() % kMaxSequence;
    increment_ = 33 + random_() % 300;
  }

  std::mutex mu_;
  std::mt19937_64 random_{std::random_device{}()};
  std::string prefix_;
  std::uint64_t sequence_ = kMaxSequence;  // forces a seed on first use
  std::uint64_t increment_ = 1;
};

TokenGenerator& tokens() {
  static TokenGenerator generator;
  return generator;
}

std::mt19937_64& processRandom() {
  static std::mt19937_64 random(std::random_device{}());
  return random;
}
std::mutex processRandomMu;

template <typename T>
void shuffle(std::vector<T>& items, std::mt19937_64& random) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    std::uniform_int_distribution<std::size_t> pick(0, i);
    std::swap(items[i], items[pick(random)]);
  }
}

}  // namespace

Options DefaultOptions() { return Options{}; }

Option Name(std::string name) {
  return [name = std::move(name)](Options& o) {
    o.Name = name;
    return Error{};
  };
}

Option MaxReconnects(int max) {
  return [max](Options& o) {
    o.MaxReconnect = max;
    return Error{};
  };
}

struct Conn::Impl : ParserHandler {
  explicit Impl(Conn& owner, Options options) : self(owner), opts(std::move(options)) {}

  Conn& self;
  std::atomic<std::uint64_t> ssid{0};

  // A thread that will flush the writer itself right after its current work
  // (a request, or a delivery handler whose replies should leave at once)
  // sets this to its connection, so publishing does not wake the flusher.
  static thread_local const Impl* inlineFlusher;

  std::mutex writeMu;  // orders writes to the socket; taken after `mu`, never before it
  std::mutex mu;       // the connection lock: guards every field below
  Statistics stats;
  Options opts;
  std::shared_ptr<Srv> current;     // the current server (identity of a pool entry)
  std::shared_ptr<Transport> conn;  // the network connection
  std::vector<std::shared_ptr<Srv>> srvPool;
  std::set<std::string> urls;  // host:port of every pool entry
  std::string bw;              // buffered writer over `conn`
  bool bwToPending = false;    // while reconnecting, writes go to `pending`
  bool hasPending = false;
  std::string pending;                 // the reconnect buffer
  std::shared_ptr<Channel<char>> fch;  // flusher wake-ups
  bool flusherKicked = false;          // a wake-up is queued and not yet taken
  ServerInfo info;
  std::map<std::uint64_t, std::shared_ptr<Subscription>> subs;
  std::shared_ptr<Channel<std::function<void()>>> ach;  // queued callbacks
  std::deque<std::shared_ptr<Signal>> pongs;            // waiters for PONG in PING order; null: keep-alive
  std::string scratch = "PUB ";
  Status status = StatusDisconnected;
  Error err;
  std::unique_ptr<KeepAliveTimer> ptmr;
  int pout = 0;
  std::shared_ptr<Signal> readerDone, flusherDone;                    // closed when the link's workers end
  std::shared_ptr<Signal> closedSignal = std::make_shared<Signal>();  // closed by close(); wakes sleeps
  std::string handshakeBuf;  // bytes read during the handshake and not yet used
  simdjson::dom::parser json;

  std::shared_ptr<Conn> shared() { return self.shared_from_this(); }

  // ---- output ----

  // Lock held. Socket writes are ordered by writeMu, which the flusher holds
  // while it writes a batch it took out of `bw` (see flusher()).
  Error bwFlush() {
    if (bwToPending || bw.empty()) return {};
    if (!conn) return error(Err::ConnectionClosed);
    std::lock_guard writing(writeMu);
    Error e = conn->write(bw);
    bw.clear();
    return e;
  }

  Error bwWrite(std::string_view data) {
    if (bwToPending) {
      pending.append(data);
      return {};
    }
    if (bw.size() + data.size() > kWriteBufferSize) {
      if (Error e = bwFlush()) return e;
      if (data.size() >= kWriteBufferSize) {
        if (!conn) return error(Err::ConnectionClosed);
        std::lock_guard writing(writeMu);
        return conn->write(data);
      }
    }
    bw.append(data);
    return {};
  }

  void kickFlusher() {
    if (inlineFlusher == this) return;  // this thread sends the data itself when it is done
    if (fch && !flusherKicked) {
      flusherKicked = fch->trySend(1);
    }
  }

  void sendProto(std::string_view line) {
    bwWrite(line);
    kickFlusher();
  }

  void sendPing(std::shared_ptr<Signal> waiter) {
    pongs.push_back(std::move(waiter));
    bwWrite("PING\r\n");
    bwFlush();
  }

  void clearPendingFlushCalls() {
    for (auto& waiter : pongs) {
      if (waiter) waiter->close();
    }
    pongs.clear();
  }

  void queueCallback(std::function<void()> callback) {
    if (ach) ach->send(std::move(callback));
  }

  void queueConnCallback(const ConnHandler& handler) {
    if (!handler) return;
    queueCallback([handler, c = shared()] { handler(*c); });
  }

  // ---- pool ----

  Error addURLToPool(std::string_view text, bool implicit) {
    Expected<Url> url = parseUrl(text);
    if (!url) return url.error();
    auto srv = std::make_shared<Srv>();
    srv->url = std::move(*url);
    srv->isImplicit = implicit;
    urls.insert(srv->url.hostPort);
    srvPool.push_back(std::move(srv));
    return {};
  }

  Error setupServerPool() {
    srvPool.reserve(4);
    for (const std::string& s : opts.Servers) {
      if (Error e = addURLToPool(s, false)) return e;
    }
    if (!opts.NoRandomize && srvPool.size() >= 2) {
      std::mt19937_64 random(static_cast<std::uint64_t>(Clock::now().time_since_epoch().count()));
      shuffle(srvPool, random);
    }
    if (!opts.Url.empty()) {
      if (Error e = addURLToPool(opts.Url, false)) return e;
      if (srvPool.size() >= 2) std::swap(srvPool.front(), srvPool.back());
    } else if (srvPool.empty()) {
      if (Error e = addURLToPool("nats://localhost:4222", false)) return e;
    }
    for (const auto& srv : srvPool) {
      if (srv->url.scheme == "tls") {
        opts.Secure = true;
        if (!opts.TLS) opts.TLS = TLSConfig{};
      }
    }
    if (srvPool.empty()) return error(Err::NoServers);
    current = srvPool.front();
    return {};
  }

  Expected<std::shared_ptr<Srv>> selectNextServer() {
    auto it = std::find(srvPool.begin(), srvPool.end(), current);
    if (it == srvPool.end()) return error(Err::NoServers);
    std::shared_ptr<Srv> cur = *it;
    srvPool.erase(it);
    if (!(opts.MaxReconnect >= 0 && cur->reconnects >= opts.MaxReconnect)) srvPool.push_back(cur);
    if (srvPool.empty()) {
      current.reset();
      return error(Err::NoServers);
    }
    current = srvPool.front();
    return current;
  }

  // ---- connecting ----

  Error createConn() {
    if (opts.Timeout < Duration::zero()) return error(Err::BadTimeout);
    if (!current || std::find(srvPool.begin(), srvPool.end(), current) == srvPool.end()) return error(Err::NoServers);
    current->lastAttempt = Clock::now();
    auto dialed = Transport::dial(current->url.host, current->url.port, opts.Timeout);
    if (!dialed) return dialed.error();
    conn = std::move(*dialed);
    bwToPending = false;
    bw.clear();
    bw.reserve(kWriteBufferSize);
    handshakeBuf.clear();
    return {};
  }

  void dropConn() {
    if (conn) conn->shutdown();
    conn.reset();
    bw.clear();
  }

  void setup() {
    subs.clear();
    pongs.clear();
    fch = std::make_shared<Channel<char>>(kFlusherWakeups);
    flusherKicked = false;
    scratch = "PUB ";
    if (closedSignal->closed()) closedSignal = std::make_shared<Signal>();
  }

  // Reads one line ending in LF during the handshake.
  Expected<std::string> readOp() {
    for (;;) {
      const std::size_t lf = handshakeBuf.find('\n');
      if (lf != std::string::npos) {
        std::string line = handshakeBuf.substr(0, lf + 1);
        handshakeBuf.erase(0, lf + 1);
        return line;
      }
      if (handshakeBuf.size() > Parser::kMaxControlLine) return error(Err::MaxControlLine);
      char buffer[4096];
      auto n = conn->read(buffer, sizeof(buffer));
      if (!n) return n.error();
      handshakeBuf.append(buffer, *n);
    }
  }

  Error processInfo(std::string_view args) {
    if (args.empty()) return {};
    simdjson::dom::element doc;
    if (auto e = json.parse(args.data(), args.size()).get(doc))
      return Error(ErrorKind::Protocol, simdjson::error_message(e));
    simdjson::dom::object object;
    if (auto e = doc.get_object().get(object)) return Error(ErrorKind::Protocol, simdjson::error_message(e));
    std::string problem;
    std::int64_t port = static_cast<std::int64_t>(info.Port);
    bool ok = json::readString(object, "server_id", info.Id, problem) &&
              json::readString(object, "host", info.Host, problem) && json::readInt(object, "port", port, problem) &&
              json::readString(object, "version", info.Version, problem) &&
              json::readBool(object, "auth_required", info.AuthRequired, problem) &&
              json::readBool(object, "tls_required", info.TLSRequired, problem) &&
              json::readInt(object, "max_payload", info.MaxPayload, problem);
    if (!ok) return Error(ErrorKind::Protocol, problem);
    info.Port = static_cast<std::uint64_t>(port);
    std::vector<std::string> connectUrls;
    if (auto field = json::findField(object, "connect_urls")) {
      simdjson::dom::array array;
      if (field->get_array().get(array) == simdjson::SUCCESS) {
        for (auto item : array) {
          std::string_view text;
          if (item.get_string().get(text) == simdjson::SUCCESS) connectUrls.emplace_back(text);
        }
      }
    }
    if (!opts.NoRandomize && connectUrls.size() >= 2) {
      std::lock_guard lock(processRandomMu);
      shuffle(connectUrls, processRandom());
    }
    for (const std::string& hostPort : connectUrls) {
      if (urls.count(hostPort) != 0) continue;
      Error e = addURLToPool("nats://" + hostPort, true);
      (void)e;  // an entry that does not parse is skipped
    }
    return {};
  }

  Error processExpectedInfo() {
    Expected<std::string> line = readOp();
    if (!line) return line.error();
    std::string_view text = *line;
    std::string_view op = text, args;
    const std::size_t space = text.find(' ');
    if (space != std::string_view::npos) {
      op = text.substr(0, space);
      args = text.substr(space + 1);
    }
    op = trim(op);
    args = trim(args);
    if (op != "INFO") return error(Err::NoInfoReceived);
    if (Error e = processInfo(args)) return e;
    if (opts.Secure && !info.TLSRequired) return error(Err::SecureConnWanted);
    if (info.TLSRequired && !opts.Secure) return error(Err::SecureConnRequired);
    if (opts.Secure) {
      const TLSConfig config = opts.TLS ? *opts.TLS : TLSConfig{};
      if (Error e = conn->startTls(config, current->url.host)) return e;
    }
    return {};
  }

  std::string connectJson() {
    std::string user, pass, token;
    const Url& url = current->url;
    if (url.hasUser) {
      if (url.hasPassword) {
        user = url.user;
        pass = url.password;
      } else {
        token = url.user;
      }
    } else {
      user = opts.User;
      pass = opts.Password;
      token = opts.Token;
    }
    JsonWriter w;
    w.beginObject()
        .field("verbose", opts.Verbose)
        .field("pedantic", opts.Pedantic)
        .optionalField("user", user)
        .optionalField("pass", pass)
        .optionalField("auth_token", token)
        .field("tls_required", opts.Secure)
        .field("name", opts.Name)
        .field("lang", kClientLang)
        .field("version", kClientVersion)
        .field("protocol", 1)
        .endObject();
    return w.take();
  }

  Error sendConnect() {
    bwWrite("CONNECT " + connectJson() + "\r\n");
    bwWrite("PING\r\n");
    if (Error e = bwFlush()) return e;
    Expected<std::string> line = readOp();
    if (!line) return line.error();
    if (opts.Verbose && *line == "+OK\r\n") {
      line = readOp();
      if (!line) return line.error();
    }
    if (*line == "PONG\r\n") {
      status = StatusConnected;
      return {};
    }
    std::string text = *line;
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
    if (text.rfind("-ERR", 0) == 0) return protocolError(normalizeErr(text));
    return protocolError("expected 'PONG', got '" + text + "'");
  }

  // The handshake; lock held. Starts the link's workers on success.
  Error processConnectInit() {
    conn->setDeadline(Clock::now() + opts.Timeout);
    status = StatusConnecting;
    Error e = processExpectedInfo();
    if (!e) e = sendConnect();
    if (conn) conn->setDeadline(Clock::time_point{});
    if (e) return e;
    pout = 0;
    spinUpWorkers();
    return {};
  }

  Error connect() {
    std::unique_lock lock(mu);
    Error retained;
    for (std::size_t i = 0; i < srvPool.size(); ++i) {
      current = srvPool[i];
      if (Error e = createConn()) {
        if (e.text.find("connection refused") != std::string::npos) retained = Error{};
        continue;
      }
      setup();
      Error e = processConnectInit();
      if (!e) {
        current->didConnect = true;
        current->reconnects = 0;
        retained = Error{};
        break;
      }
      retained = e;
      lock.unlock();
      close(StatusDisconnected, false);
      lock.lock();
      current.reset();
    }
    if (!retained && status != StatusConnected) retained = error(Err::NoServers);
    return retained;
  }

  // Lock held. The previous reader and flusher have ended by now: the first
  // connection never started any, and the reconnect task waited for them.
  void spinUpWorkers() {
    readerDone = std::make_shared<Signal>();
    flusherDone = std::make_shared<Signal>();
    std::shared_ptr<Conn> c = shared();
    std::thread([c, done = readerDone] {
      c->d->readLoop();
      done->close();
    }).detach();
    std::thread([c, done = flusherDone] {
      c->d->flusher();
      done->close();
    }).detach();
    if (opts.PingInterval > Duration::zero()) {
      if (!ptmr) {
        std::weak_ptr<Conn> weak = c;
        ptmr = std::make_unique<KeepAliveTimer>([weak] {
          if (auto alive = weak.lock()) alive->d->processPingTimer();
        });
      }
      ptmr->reset(opts.PingInterval);
    }
  }

  // ---- workers ----

  void readLoop() {
    Parser parser(*this);
    std::string leftover;
    {
      std::lock_guard lock(mu);
      if (info.MaxPayload > 0) parser.setMaxPayload(static_cast<std::size_t>(info.MaxPayload));
      leftover.swap(handshakeBuf);
    }
    if (!leftover.empty()) {
      if (Error e = parser.parse(leftover)) {
        processOpErr(e);
        return;
      }
    }
    std::vector<char> buffer(kReadBufferSize);
    for (;;) {
      std::shared_ptr<Transport> transport;
      {
        std::lock_guard lock(mu);
        if (status == StatusClosed || status == StatusReconnecting) return;
        transport = conn;
      }
      if (!transport) return;
      auto n = transport->read(buffer.data(), buffer.size());
      if (!n) {
        processOpErr(n.error());
        return;
      }
      if (Error e = parser.parse(std::string_view(buffer.data(), *n))) {
        processOpErr(e);
        return;
      }
    }
  }

  void flusher() {
    std::shared_ptr<Transport> transport;
    std::shared_ptr<Channel<char>> wakeups;
    Duration timeout;
    {
      std::lock_guard lock(mu);
      transport = conn;
      wakeups = fch;
      timeout = opts.FlusherTimeout;
    }
    if (!transport || !wakeups) return;
    std::string batch;
    batch.reserve(kWriteBufferSize);
    while (wakeups->receive()) {
      // While a burst of publications is under way, a short linger lets it
      // fill the writer: fewer, larger writes leave more of the machine to
      // the publisher and the server. Requests and handler replies never
      // wait for this; they flush themselves.
      std::unique_lock lock(mu);
      if (bw.size() < kWriteBufferSize / 2) {
        lock.unlock();
        std::this_thread::sleep_for(kFlusherLinger);
        lock.lock();
      }
      flusherKicked = false;
      if (status != StatusConnected || conn != transport || bwToPending) return;
      if (bw.empty()) continue;
      // Take the batch out and write it without the connection lock, so
      // publishers keep filling the writer meanwhile; writeMu, taken before
      // the lock is released, keeps the socket's byte order.
      batch.swap(bw);
      std::unique_lock writing(writeMu);
      lock.unlock();
      if (timeout > Duration::zero()) transport->setWriteDeadline(Clock::now() + timeout);
      Error e = transport->write(batch);
      if (timeout > Duration::zero()) transport->setWriteDeadline(Clock::time_point{});
      writing.unlock();
      batch.clear();
      if (e) {
        lock.lock();
        if (!err) err = e;
      }
    }
  }

  // ---- inbound (reader thread) ----

  void onMsg(std::string_view subject, std::string_view reply, bool /*hasReply*/, std::uint64_t sid,
             std::string_view payload) override {
    std::lock_guard lock(mu);
    stats.InMsgs += 1;
    stats.InBytes += payload.size();
    auto it = subs.find(sid);
    if (it == subs.end()) return;
    const std::shared_ptr<Subscription>& sub = it->second;
    Msg msg{std::string(subject), std::string(reply), std::string(payload), sub};
    const auto bytes = static_cast<std::int64_t>(payload.size());
    std::lock_guard subLock(sub->mu);
    if (sub->closed) return;
    const bool counted = sub->typ != SubChan;
    bool drop = false;
    if (counted) {
      sub->pMsgs += 1;
      sub->pBytes += bytes;
      sub->pMsgsMax = std::max(sub->pMsgsMax, sub->pMsgs);
      sub->pBytesMax = std::max(sub->pBytesMax, sub->pBytes);
      drop = (sub->pMsgsLimit > 0 && sub->pMsgs > sub->pMsgsLimit) ||
             (sub->pBytesLimit > 0 && sub->pBytes > sub->pBytesLimit);
    }
    if (!drop) {
      if (sub->mch) {
        drop = !sub->mch->trySend(std::move(msg));
      } else if (sub->pending) {
        drop = !sub->pending->trySend(std::move(msg));
      }
    }
    if (!drop) {
      sub->sc = false;
      return;
    }
    sub->dropped += 1;
    processSlowConsumer(sub);
    if (counted) {
      sub->pMsgs -= 1;
      sub->pBytes -= bytes;
    }
  }

  // Lock and subscription lock held.
  void processSlowConsumer(const std::shared_ptr<Subscription>& sub) {
    err = error(Err::SlowConsumer);
    if (opts.AsyncErrorCB && !sub->sc) {
      queueCallback([cb = opts.AsyncErrorCB, c = shared(), sub, e = err] { cb(*c, sub.get(), e); });
    }
    sub->sc = true;
  }

  void onPing() override {
    std::lock_guard lock(mu);
    sendProto("PONG\r\n");
  }

  void onPong() override {
    std::shared_ptr<Signal> waiter;
    {
      std::lock_guard lock(mu);
      if (!pongs.empty()) {
        waiter = std::move(pongs.front());
        pongs.pop_front();
      }
      pout = 0;
    }
    if (waiter) waiter->trySend(1);  // room for one: never blocks the reader
  }

  void onInfo(std::string_view json) override {
    std::lock_guard lock(mu);
    Error ignored = processInfo(json);
    (void)ignored;
  }

  void onErr(std::string_view text) override { processErr(text); }

  void processErr(std::string_view text) {
    const std::string e = normalizeErr(text);
    if (e == "stale connection") {
      processOpErr(error(Err::StaleConnection));
      return;
    }
    if (e.rfind("permissions violation", 0) == 0) {
      std::lock_guard lock(mu);
      err = protocolError(e);
      if (opts.AsyncErrorCB) {
        queueCallback([cb = opts.AsyncErrorCB, c = shared(), er = err] { cb(*c, nullptr, er); });
      }
      return;
    }
    {
      std::lock_guard lock(mu);
      err = protocolError(e);
    }
    close(StatusClosed, true);
  }

  // ---- keep-alive and reconnection ----

  void processPingTimer() {
    {
      std::lock_guard lock(mu);
      if (status != StatusConnected) return;
      pout += 1;
      if (pout <= opts.MaxPingsOut) {
        sendPing(nullptr);
        if (ptmr) ptmr->reset(opts.PingInterval);
        return;
      }
    }
    processOpErr(error(Err::StaleConnection));
  }

  void processOpErr(const Error& e) {
    std::unique_lock lock(mu);
    if (status == StatusConnecting || status == StatusClosed || status == StatusReconnecting) return;
    if (!opts.AllowReconnect || status != StatusConnected) {
      status = StatusDisconnected;
      err = e;
      lock.unlock();
      close(StatusClosed, true);
      return;
    }
    status = StatusReconnecting;
    if (ptmr) ptmr->stop();
    if (conn) {
      // Whatever is still buffered goes out if the socket takes it; a dead
      // peer must not hold us here.
      conn->setWriteDeadline(Clock::now() + std::chrono::milliseconds(100));
      Error ignored = bwFlush();
      (void)ignored;
    }
    dropConn();
    pending.clear();
    hasPending = true;
    bwToPending = true;
    kickFlusher();
    std::thread([c = shared()] { c->d->doReconnect(); }).detach();
  }

  void resendSubscriptions() {
    for (const auto& [sid, sub] : subs) {
      std::uint64_t max, delivered;
      {
        std::lock_guard subLock(sub->mu);
        max = sub->max;
        delivered = sub->delivered;
      }
      std::string line;
      if (max > 0 && delivered >= max) {
        line = "UNSUB " + std::to_string(sid) + " \r\n";
      } else {
        line = "SUB " + sub->Subject + " " + sub->Queue + " " + std::to_string(sid) + "\r\n";
        if (max > 0) line += "UNSUB " + std::to_string(sid) + " " + std::to_string(max - delivered) + "\r\n";
      }
      bwWrite(line);
    }
  }

  void doReconnect() {
    std::shared_ptr<Signal> reader, flusherSignal;
    {
      std::lock_guard lock(mu);
      reader = readerDone;
      flusherSignal = flusherDone;
    }
    if (reader) reader->receive();
    if (flusherSignal) flusherSignal->receive();

    std::unique_lock lock(mu);
    clearPendingFlushCalls();
    err = Error{};
    queueConnCallback(opts.DisconnectedCB);
    while (!srvPool.empty()) {
      auto next = selectNextServer();
      if (!next) {
        err = next.error();
        break;
      }
      std::shared_ptr<Srv> cur = *next;
      const auto sinceLast = Clock::now() - cur->lastAttempt;
      std::shared_ptr<Signal> closing = closedSignal;
      lock.unlock();
      if (sinceLast < opts.ReconnectWait) {
        closing->receiveFor(opts.ReconnectWait - sinceLast);
      } else {
        std::this_thread::yield();
      }
      lock.lock();
      if (status == StatusClosed) break;
      cur->reconnects += 1;
      if (Error e = createConn()) {
        err = Error{};
        continue;
      }
      stats.Reconnects += 1;
      if (Error e = processConnectInit()) {
        err = e;
        status = StatusReconnecting;
        dropConn();
        bwToPending = true;
        continue;
      }
      cur->didConnect = true;
      cur->reconnects = 0;
      resendSubscriptions();
      Error e = bwWrite(pending);
      if (!e) e = bwFlush();
      if (e) {
        err = e;
        status = StatusReconnecting;
        dropConn();
        bwToPending = true;
        continue;
      }
      pending.clear();
      pending.shrink_to_fit();
      hasPending = false;
      status = StatusConnected;
      queueConnCallback(opts.ReconnectedCB);
      lock.unlock();
      Error ignored = self.FlushTimeout(kDefaultFlushTimeout);
      (void)ignored;
      return;
    }
    if (!err) err = error(Err::NoServers);
    lock.unlock();
    close(StatusClosed, true);
  }

  // ---- closing ----

  void close(Status finalStatus, bool doCallbacks) {
    std::unique_lock lock(mu);
    if (status == StatusClosed) {
      status = finalStatus;
      return;
    }
    status = StatusClosed;
    kickFlusher();
    lock.unlock();

    lock.lock();
    clearPendingFlushCalls();
    if (ptmr) {
      ptmr->shutdown();
      ptmr.reset();
    }
    const bool hadConn = conn != nullptr;
    if (conn) {
      conn->setWriteDeadline(Clock::now() + opts.Timeout);
      Error ignored = bwFlush();
      (void)ignored;
    }
    for (auto& [sid, sub] : subs) {
      std::lock_guard subLock(sub->mu);
      if (sub->typ == SubSync && sub->mch) sub->mch->close();
      sub->mch.reset();
      sub->closed = true;
      sub->connClosed = true;
      if (sub->pending) sub->pending->close();
    }
    subs.clear();
    if (doCallbacks) {
      if (hadConn) queueConnCallback(opts.DisconnectedCB);
      queueConnCallback(opts.ClosedCB);
      queueCallback([c = shared()] {
        std::lock_guard l(c->d->mu);
        if (c->d->ach) c->d->ach->close();
        c->d->ach.reset();
      });
    }
    status = finalStatus;
    std::shared_ptr<Transport> transport = std::move(conn);
    bw.clear();
    closedSignal->close();
    lock.unlock();
    if (transport) transport->shutdown();
  }

  // Lock held.
  void removeSub(const std::shared_ptr<Subscription>& sub) {
    subs.erase(sub->sid);
    std::lock_guard subLock(sub->mu);
    if (sub->typ == SubSync && sub->mch) sub->mch->close();
    sub->mch.reset();
    sub->conn.reset();
    sub->closed = true;
    if (sub->pending) sub->pending->close();
  }

  void waitForMsgs(const std::shared_ptr<Subscription>& sub) {
    std::shared_ptr<MsgChannel> list = sub->pending;
    while (std::optional<Msg> msg = list->receive()) {
      MsgHandler handler;
      std::uint64_t max, delivered;
      bool closed;
      {
        std::lock_guard subLock(sub->mu);
        sub->pMsgs -= 1;
        sub->pBytes -= static_cast<std::int64_t>(msg->Data.size());
        handler = sub->mcb;
        max = sub->max;
        closed = sub->closed;
        if (!closed) sub->delivered += 1;
        delivered = sub->delivered;
      }
      if (closed) break;
      if (max == 0 || delivered <= max) {
        const Impl* saved = inlineFlusher;
        inlineFlusher = this;
        handler(*msg);
        inlineFlusher = saved;
        // Replies the handler published leave now, unless more messages
        // wait; then they leave with the next batch or the flusher.
        std::lock_guard lock(mu);
        if (list->size() == 0) {
          if (status == StatusConnected) {
            Error e = bwFlush();
            if (e && !err) err = e;
          }
        } else {
          kickFlusher();
        }
      }
      if (max > 0 && delivered >= max) {
        std::lock_guard lock(mu);
        removeSub(sub);
        break;
      }
    }
    // Messages left behind refer to the subscription; let them go.
    list->close();
    while (list->tryReceive()) {
    }
  }
};

thread_local const Conn::Impl* Conn::Impl::inlineFlusher = nullptr;

// ---------------------------------------------------------------------------

Conn::Conn(Options options) : d(std::make_unique<Impl>(*this, std::move(options))) {}
Conn::~Conn() = default;

Expected<std::shared_ptr<Conn>> Connect(std::string_view url, const std::vector<Option>& options) {
  Options o = DefaultOptions();
  std::string_view rest = url;
  while (true) {
    const std::size_t comma = rest.find(',');
    std::string_view piece = trim(rest.substr(0, comma));
    if (!piece.empty()) o.Servers.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  for (const Option& option : options) {
    if (Error e = option(o)) return e;
  }
  return Connect(std::move(o));
}

Expected<std::shared_ptr<Conn>> Connect(Options o) {
  if (o.MaxPingsOut == 0) o.MaxPingsOut = 2;
  if (o.SubChanLen == 0) o.SubChanLen = 8192;
  if (o.ReconnectBufSize == 0) o.ReconnectBufSize = 8 * 1024 * 1024;
  if (o.Timeout == Duration::zero()) o.Timeout = std::chrono::seconds(2);
  std::shared_ptr<Conn> c(new Conn(std::move(o)));
  {
    std::lock_guard lock(c->d->mu);
    if (Error e = c->d->setupServerPool()) return e;
    c->d->ach = std::make_shared<Channel<std::function<void()>>>(kCallbackQueue);
  }
  if (Error e = c->d->connect()) {
    // Nothing was started; drop what the attempts left behind.
    c->d->close(StatusClosed, false);
    return e;
  }
  std::shared_ptr<Channel<std::function<void()>>> callbacks;
  {
    std::lock_guard lock(c->d->mu);
    callbacks = c->d->ach;
  }
  if (callbacks) {
    std::thread([callbacks] {
      while (auto callback = callbacks->receive()) (*callback)();
    }).detach();
  }
  return c;
}

// ---- publishing ----

Error Conn::publish(std::string_view subject, std::string_view reply, bool hasReply, std::string_view data) {
  if (subject.empty() || hasLineBreakers(subject) || hasLineBreakers(reply)) return error(Err::BadSubject);
  std::lock_guard lock(d->mu);
  if (d->info.MaxPayload > 0 && static_cast<std::int64_t>(data.size()) > d->info.MaxPayload)
    return error(Err::MaxPayload);
  if (d->status == StatusClosed) return error(Err::ConnectionClosed);
  if (d->status == StatusReconnecting && static_cast<std::int64_t>(d->pending.size()) >= d->opts.ReconnectBufSize)
    return error(Err::ReconnectBufExceeded);
  // The header is assembled in a small area of its own (the connection's
  // scratch string for very long subjects), then written with the payload.
  char area[kScratchSize];
  std::string_view header;
  const std::size_t headerMax = 4 + subject.size() + 1 + (hasReply ? reply.size() + 1 : 0) + 20 + 2;
  if (headerMax <= sizeof(area)) {
    char* p = area;
    std::memcpy(p, "PUB ", 4);
    p += 4;
    std::memcpy(p, subject.data(), subject.size());
    p += subject.size();
    *p++ = ' ';
    if (hasReply) {
      std::memcpy(p, reply.data(), reply.size());
      p += reply.size();
      *p++ = ' ';
    }
    p = std::to_chars(p, area + sizeof(area), data.size()).ptr;
    *p++ = '\r';
    *p++ = '\n';
    header = std::string_view(area, static_cast<std::size_t>(p - area));
  } else {
    std::string& line = d->scratch;
    line.resize(4);  // keeps "PUB "
    line.append(subject);
    line.push_back(' ');
    if (hasReply) {
      line.append(reply);
      line.push_back(' ');
    }
    appendDecimal(line, data.size());
    line.append("\r\n", 2);
    header = line;
  }
  const std::size_t frame = header.size() + data.size() + 2;
  if (!d->bwToPending && d->bw.size() + frame <= kWriteBufferSize) {
    d->bw.append(header);
    d->bw.append(data);
    d->bw.append("\r\n", 2);
  } else {
    if (Error e = d->bwWrite(header)) return e;
    if (Error e = d->bwWrite(data)) return e;
    if (Error e = d->bwWrite("\r\n")) return e;
  }
  d->stats.OutMsgs += 1;
  d->stats.OutBytes += data.size();
  d->kickFlusher();
  return {};
}

Error Conn::Publish(std::string_view subject, std::string_view data) { return publish(subject, {}, false, data); }

Error Conn::PublishRequest(std::string_view subject, std::string_view reply, std::string_view data) {
  return publish(subject, reply, true, data);
}

Error Conn::PublishMsg(const Msg* msg) {
  if (msg == nullptr) return error(Err::InvalidMsg);
  return publish(msg->Subject, msg->Reply, !msg->Reply.empty(), msg->Data);
}

// ---- subscribing ----

Expected<std::shared_ptr<Subscription>> Conn::subscribe(std::string_view subject, std::string_view queue,
                                                        MsgHandler handler, std::shared_ptr<MsgChannel> channel,
                                                        bool isSync) {
  if (subject.empty() || hasLineBreakers(subject) || hasLineBreakers(queue)) return error(Err::BadSubject);
  std::lock_guard lock(d->mu);
  if (d->status == StatusClosed) return error(Err::ConnectionClosed);
  if (!handler && !channel) return error(Err::BadSubscription);
  auto sub = std::make_shared<Subscription>(std::string(subject), std::string(queue));
  sub->conn = shared_from_this();
  sub->pMsgsLimit = kDefaultPendingMsgsLimit;
  sub->pBytesLimit = kDefaultPendingBytesLimit;
  if (handler) {
    sub->typ = SubAsync;
    sub->mcb = std::move(handler);
    // Unbounded here: the pending limits above bound it.
    sub->pending = std::make_shared<MsgChannel>(SIZE_MAX);
    std::thread([c = shared_from_this(), sub] { c->d->waitForMsgs(sub); }).detach();
  } else {
    sub->typ = isSync ? SubSync : SubChan;
    sub->mch = std::move(channel);
  }
  sub->sid = ++d->ssid;
  d->subs[sub->sid] = sub;
  if (d->status != StatusReconnecting) {
    std::string line = "SUB " + sub->Subject + " " + sub->Queue + " ";
    appendDecimal(line, sub->sid);
    line += "\r\n";
    d->bwWrite(line);
  }
  d->kickFlusher();
  return sub;
}

Expected<std::shared_ptr<Subscription>> Conn::Subscribe(std::string_view subject, MsgHandler handler) {
  return subscribe(subject, {}, std::move(handler), nullptr, false);
}
Expected<std::shared_ptr<Subscription>> Conn::QueueSubscribe(std::string_view subject, std::string_view queue,
                                                             MsgHandler handler) {
  return subscribe(subject, queue, std::move(handler), nullptr, false);
}
Expected<std::shared_ptr<Subscription>> Conn::ChanSubscribe(std::string_view subject,
                                                            std::shared_ptr<MsgChannel> channel) {
  return subscribe(subject, {}, nullptr, std::move(channel), false);
}
Expected<std::shared_ptr<Subscription>> Conn::ChanQueueSubscribe(std::string_view subject, std::string_view group,
                                                                 std::shared_ptr<MsgChannel> channel) {
  return subscribe(subject, group, nullptr, std::move(channel), false);
}
Expected<std::shared_ptr<Subscription>> Conn::QueueSubscribeSyncWithChan(std::string_view subject,
                                                                         std::string_view queue,
                                                                         std::shared_ptr<MsgChannel> channel) {
  return subscribe(subject, queue, nullptr, std::move(channel), false);
}
Expected<std::shared_ptr<Subscription>> Conn::SubscribeSync(std::string_view subject) {
  return QueueSubscribeSync(subject, {});
}
Expected<std::shared_ptr<Subscription>> Conn::QueueSubscribeSync(std::string_view subject, std::string_view queue) {
  int length;
  {
    std::lock_guard lock(d->mu);
    length = d->opts.SubChanLen;
  }
  return subscribe(subject, queue, nullptr, std::make_shared<MsgChannel>(static_cast<std::size_t>(length)), true);
}

Error Conn::unsubscribe(const std::shared_ptr<Subscription>& sub, int max) {
  std::lock_guard lock(d->mu);
  if (d->status == StatusClosed) {
    d->kickFlusher();
    return error(Err::ConnectionClosed);
  }
  auto it = d->subs.find(sub->sid);
  if (it == d->subs.end() || it->second != sub) return {};
  std::string limit;
  if (max < 1) {
    d->removeSub(sub);
  } else {
    std::lock_guard subLock(sub->mu);
    sub->max = static_cast<std::uint64_t>(max);
    limit = std::to_string(max);
  }
  if (d->status != StatusReconnecting) d->bwWrite("UNSUB " + std::to_string(sub->sid) + " " + limit + "\r\n");
  d->kickFlusher();
  return {};
}

// ---- requests and flushing ----

std::string Conn::NewInbox() { return "_INBOX." + tokens().next(); }

Expected<Msg> Conn::Request(std::string_view subject, std::string_view data, Duration timeout) {
  const std::string inbox = NewInbox();
  // The caller waits for the answer anyway: the lines go out from this
  // thread right away instead of on the flusher's next turn.
  const Impl* saved = Impl::inlineFlusher;
  Impl::inlineFlusher = d.get();
  auto reply = subscribe(inbox, {}, nullptr, std::make_shared<MsgChannel>(8), false);
  Error ignored;
  Error published;
  std::shared_ptr<Subscription> sub;
  if (reply) {
    sub = *reply;
    ignored = sub->AutoUnsubscribe(1);
    published = publish(subject, inbox, true, data);
    if (published) ignored = sub->Unsubscribe();
  }
  Impl::inlineFlusher = saved;
  {
    std::lock_guard lock(d->mu);
    if (d->status == StatusConnected) {
      ignored = d->bwFlush();
    } else {
      d->kickFlusher();
    }
  }
  if (!reply) return reply.error();
  if (published) return published;
  Expected<Msg> msg = sub->NextMsg(timeout);
  ignored = sub->Unsubscribe();
  (void)ignored;
  return msg;
}

Error Conn::FlushTimeout(Duration timeout) {
  if (timeout <= Duration::zero()) return error(Err::BadTimeout);
  auto waiter = std::make_shared<Signal>(1);
  {
    std::lock_guard lock(d->mu);
    if (d->status == StatusClosed) return error(Err::ConnectionClosed);
    d->sendPing(waiter);
  }
  Error result;
  if (!waiter->receiveFor(timeout)) result = waiter->closed() ? error(Err::ConnectionClosed) : error(Err::Timeout);
  if (result) {
    std::lock_guard lock(d->mu);
    for (auto& entry : d->pongs) {
      if (entry == waiter) entry.reset();
    }
  }
  return result;
}

Error Conn::Flush() { return FlushTimeout(kDefaultFlushTimeout); }

Expected<std::int64_t> Conn::Buffered() {
  std::lock_guard lock(d->mu);
  if (d->status == StatusClosed) return error(Err::ConnectionClosed);
  if (d->bwToPending) return static_cast<std::int64_t>(d->pending.size());
  if (!d->conn) return error(Err::ConnectionClosed);
  return static_cast<std::int64_t>(d->bw.size());
}

std::vector<std::string> Conn::Servers() {
  std::lock_guard lock(d->mu);
  std::vector<std::string> out;
  for (const auto& srv : d->srvPool) out.push_back(srv->url.text());
  return out;
}

std::vector<std::string> Conn::DiscoveredServers() {
  std::lock_guard lock(d->mu);
  std::vector<std::string> out;
  for (const auto& srv : d->srvPool) {
    if (srv->isImplicit) out.push_back(srv->url.text());
  }
  return out;
}

void Conn::Close() { d->close(StatusClosed, true); }

void Conn::SetDisconnectHandler(ConnHandler handler) {
  std::lock_guard lock(d->mu);
  d->opts.DisconnectedCB = std::move(handler);
}
void Conn::SetReconnectHandler(ConnHandler handler) {
  std::lock_guard lock(d->mu);
  d->opts.ReconnectedCB = std::move(handler);
}
void Conn::SetClosedHandler(ConnHandler handler) {
  std::lock_guard lock(d->mu);
  d->opts.ClosedCB = std::move(handler);
}
void Conn::SetErrorHandler(ErrHandler handler) {
  std::lock_guard lock(d->mu);
  d->opts.AsyncErrorCB = std::move(handler);
}

Status Conn::status() {
  std::lock_guard lock(d->mu);
  return d->status;
}
bool Conn::IsClosed() { return status() == StatusClosed; }
bool Conn::IsReconnecting() { return status() == StatusReconnecting; }
bool Conn::IsConnected() { return status() == StatusConnected; }
Error Conn::LastError() {
  std::lock_guard lock(d->mu);
  return d->err;
}
Statistics Conn::Stats() {
  std::lock_guard lock(d->mu);
  return d->stats;
}
std::int64_t Conn::MaxPayload() {
  std::lock_guard lock(d->mu);
  return d->info.MaxPayload;
}
bool Conn::AuthRequired() {
  std::lock_guard lock(d->mu);
  return d->info.AuthRequired;
}
bool Conn::TLSRequired() {
  std::lock_guard lock(d->mu);
  return d->info.TLSRequired;
}
std::string Conn::ConnectedUrl() {
  std::lock_guard lock(d->mu);
  if (d->status != StatusConnected || !d->current) return {};
  return d->current->url.text();
}
std::string Conn::ConnectedServerId() {
  std::lock_guard lock(d->mu);
  return d->status == StatusConnected ? d->info.Id : std::string();
}
std::string Conn::ConnectedServerHost() {
  std::lock_guard lock(d->mu);
  return d->status == StatusConnected ? d->info.Host : std::string();
}
std::string Conn::ConnectedServerVersion() {
  std::lock_guard lock(d->mu);
  return d->status == StatusConnected ? d->info.Version : std::string();
}

// ---- subscriptions ----

Error Subscription::checkValid() const {
  if (!conn) return error(Err::BadSubscription);
  return {};
}

Error Subscription::checkPending() const {
  if (Error e = checkValid()) return e;
  if (typ == SubChan) return error(Err::TypeSubscription);
  return {};
}

Error Subscription::Unsubscribe() {
  std::shared_ptr<Conn> c;
  {
    std::lock_guard lock(mu);
    c = conn;
  }
  if (!c) return error(Err::BadSubscription);
  return c->unsubscribe(shared_from_this(), 0);
}

Error Subscription::AutoUnsubscribe(int max) {
  std::shared_ptr<Conn> c;
  {
    std::lock_guard lock(mu);
    c = conn;
  }
  if (!c) return error(Err::BadSubscription);
  return c->unsubscribe(shared_from_this(), max);
}

Expected<Msg> Subscription::NextMsg(Duration timeout) {
  std::shared_ptr<MsgChannel> channel;
  std::shared_ptr<Conn> c;
  std::uint64_t limit;
  {
    std::lock_guard lock(mu);
    if (connClosed) return error(Err::ConnectionClosed);
    if (!mch) {
      if (max > 0 && delivered >= max) return error(Err::MaxMessages);
      if (closed) return error(Err::BadSubscription);
    }
    if (mcb) return error(Err::SyncSubRequired);
    if (sc) {
      sc = false;
      return error(Err::SlowConsumer);
    }
    channel = mch;
    c = conn;
    limit = max;
  }
  if (!channel) return error(Err::BadSubscription);
  std::optional<Msg> msg = channel->receiveFor(timeout);
  if (!msg) return channel->closed() ? error(Err::ConnectionClosed) : error(Err::Timeout);
  std::uint64_t count;
  {
    std::lock_guard lock(mu);
    delivered += 1;
    count = delivered;
    if (typ == SubSync) {
      pMsgs -= 1;
      pBytes -= static_cast<std::int64_t>(msg->Data.size());
    }
  }
  if (limit > 0) {
    if (count > limit) return error(Err::MaxMessages);
    if (count == limit && c) {
      std::lock_guard lock(c->d->mu);
      c->d->removeSub(shared_from_this());
    }
  }
  return std::move(*msg);
}

SubscriptionType Subscription::Type() const {
  std::lock_guard lock(mu);
  return typ;
}

bool Subscription::IsValid() const {
  std::lock_guard lock(mu);
  return conn != nullptr;
}

Expected<Subscription::Counts> Subscription::Pending() const {
  std::lock_guard lock(mu);
  if (Error e = checkPending()) return e;
  return Counts{pMsgs, pBytes};
}

Expected<std::int64_t> Subscription::QueuedMsgs() const {
  std::lock_guard lock(mu);
  if (Error e = checkPending()) return e;
  return pMsgs;
}

Expected<Subscription::Counts> Subscription::MaxPending() const {
  std::lock_guard lock(mu);
  if (Error e = checkPending()) return e;
  return Counts{pMsgsMax, pBytesMax};
}

Error Subscription::ClearMaxPending() {
  std::lock_guard lock(mu);
  if (Error e = checkPending()) return e;
  pMsgsMax = 0;
  pBytesMax = 0;
  return {};
}

Expected<Subscription::Counts> Subscription::PendingLimits() const {
  std::lock_guard lock(mu);
  if (Error e = checkPending()) return e;
  return Counts{pMsgsLimit, pBytesLimit};
}

Error Subscription::SetPendingLimits(std::int64_t msgs, std::int64_t bytes) {
  std::lock_guard lock(mu);
  if (Error e = checkPending()) return e;
  if (msgs == 0 || bytes == 0) return error(Err::InvalidArg);
  pMsgsLimit = msgs;
  pBytesLimit = bytes;
  return {};
}

Expected<std::uint64_t> Subscription::Delivered() const {
  std::lock_guard lock(mu);
  if (Error e = checkValid()) return e;
  return delivered;
}

Expected<std::int64_t> Subscription::Dropped() const {
  std::lock_guard lock(mu);
  if (Error e = checkValid()) return e;
  return dropped;
}

}  // namespace callvane::nats
