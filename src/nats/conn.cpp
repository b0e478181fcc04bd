// A NATS connection: options, the server pool, the opening handshake, the
// reader, closing and the queries. See conn_impl.h for how the other parts
// are split.
#include <algorithm>
#include <random>

#include "common/json.h"
#include "common/thread_name.h"
#include "nats/conn_impl.h"
#include "nats/creds.h"

namespace callvane::nats {

using namespace detail;

namespace {
// Opens a NATS connection, reads from it and closes it. Connect() turns its settings into a server
// pool and tries the entries in order; for each, createConn() dials, setup() resets the state of
// the connection and handshake() exchanges INFO, CONNECT, PING and PONG. Success starts a reader
// and a flusher thread, and the reader feeds a parser. The shared state is guarded by the mutex
// mu, which is released around the handshake's socket waits, so the state has to be checked again
// afterwards. User callbacks go through a queue to a thread of their own.
std::mt19937_64& processRandom() {
  static std::mt19937_64 random(std::random_device{}());
  return random;
}
std::mutex processRandomMu;

// Each item swaps with one at a random position from 0 to its own, which makes every order equally
// likely. For two items, the first swaps with itself and the second picks 0 or 1, so they change
// places half the time.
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

void Conn::Impl::queueCallback(std::function<void()> callback) {
  if (ach) ach->send(std::move(callback));
}

// The handler is copied as it is now, so replacing it later does not affect an event already
// queued. The shared pointer keeps the Conn alive until the handler has run.
void Conn::Impl::queueConnCallback(const ConnHandler& handler) {
  if (!handler) return;
  queueCallback([handler, c = shared()] { handler(*c); });
}

Error Conn::Impl::addURLToPool(std::string_view text, bool implicit) {
  Expected<Url> url = parseUrl(text);
  if (!url) return url.error();
  auto srv = std::make_shared<Srv>();
  srv->url = std::move(*url);
  srv->isImplicit = implicit;
  urls.insert(srv->url.hostPort);
  srvPool.push_back(std::move(srv));
  return {};
}

Error Conn::Impl::setupServerPool() {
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
    // Puts opts.Url first: servers a and b with Url c give a, b, c and after the swap c, b, a. It
    // joins after the shuffle, which would otherwise move it from the front.
    if (srvPool.size() >= 2) std::swap(srvPool.front(), srvPool.back());
  } else if (srvPool.empty()) {
    if (Error e = addURLToPool("nats://localhost:4222", false)) return e;
  }
  // One tls entry makes TLS compulsory for the whole pool, since the handshake consults
  // opts.Secure and not the scheme of the current server.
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

Error Conn::Impl::createConn() {
  if (opts.Timeout < Duration::zero()) return error(Err::BadTimeout);
  if (!current || std::find(srvPool.begin(), srvPool.end(), current) == srvPool.end()) return error(Err::NoServers);
  current->lastAttempt = Clock::now();
  auto dialed = Transport::dial(current->url.host, current->url.port, opts.Timeout);
  if (!dialed) return dialed.error();
  conn = std::move(*dialed);
  bwToPending = false;
  bw.clear();
  bwSent = 0;
  bw.reserve(kWriteBufferSize);
  handshakeBuf.clear();
  return {};
}

void Conn::Impl::dropConn() {
  if (conn) conn->shutdown();
  conn.reset();
  bw.clear();
  bwSent = 0;
}

// Gives the attempt empty subscription and ping lists and a new wake-up channel. A failed earlier
// attempt has closed closedSignal in close(), so those who wait on this one need a fresh signal.
void Conn::Impl::setup() {
  subs.clear();
  pongs.clear();
  pingsSent.clear();
  fch = std::make_shared<Channel<char>>(kFlusherWakeups, ChannelWait::Sleep);
  flusherKicked = false;
  scratch = "PUB ";
  if (closedSignal->closed()) closedSignal = std::make_shared<Signal>();
}

namespace {
// Reads one line ending in LF during the handshake; what follows it stays in
// `buffered`.
Expected<std::string> readLine(Transport& link, std::string& buffered) {
  for (;;) {
    const std::size_t lf = buffered.find('\n');
    if (lf != std::string::npos) {
      std::string line = buffered.substr(0, lf + 1);
      buffered.erase(0, lf + 1);
      return line;
    }
    // Tested only when no LF was found, so the buffer can grow to the limit plus one read of 4096
    // bytes and no further.
    if (buffered.size() > Parser::kMaxControlLine) return error(Err::MaxControlLine);
    char buffer[4096];
    auto n = link.read(buffer, sizeof(buffer));
    if (!n) return n.error();
    buffered.append(buffer, *n);
  }
}
}  // namespace

// Updates info from the server's JSON and adds newly announced servers to the pool. Called with mu
// held, as it changes both. Fields are read in order and the first bad one stops the chain,
// leaving those before it already stored; the pool is then left alone.
Error Conn::Impl::processInfo(std::string_view args) {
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
            json::readInt(object, "max_payload", info.MaxPayload, problem) &&
            json::readString(object, "nonce", info.Nonce, problem);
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
    // urls holds the host and port of each pool entry, so a server that is announced in one INFO
    // after another is added once.
    if (urls.count(hostPort) != 0) continue;
    Error e = addURLToPool("nats://" + hostPort, true);
    (void)e;  // an entry that does not parse is skipped
  }
  return {};
}

std::string Conn::Impl::connectJson(const std::string& jwt, const std::string& sig) {
  std::string user, pass, token;
  const Url& url = current->url;
  if (url.hasUser) {
    // A user without a password is taken as a token: the user part abc alone is sent as auth_token
    // abc. Credentials in the URL replace all three from the options, even where the URL leaves
    // one empty.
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
      .optionalField("jwt", jwt)
      .optionalField("sig", sig)
      .field("tls_required", opts.Secure || info.TLSRequired)
      .field("name", opts.Name)
      .field("lang", kClientLang)
      .field("version", kClientVersion)
      .field("protocol", 1)
      // Headers let the server answer a request nobody is subscribed to at
      // once (status 503) instead of leaving it to time out.
      .field("headers", true)
      .field("no_responders", true)
      .endObject();
  return w.take();
}

// Expects the lock held and holds it again on every return, but releases it twice in between. What
// the waits need is therefore copied first, and the caller has to check that the link is still the
// current one.
Error Conn::Impl::handshake(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Transport>& link) {
  // The socket waits happen without the lock: while a reconnection waits
  // for a server's INFO or PONG, publishers go on filling the reconnect
  // buffer instead of waiting for the lock.
  const Url url = current->url;
  const std::string credentialsPath = opts.UserCredentials;
  // One absolute deadline covers INFO, the TLS handshake and the PONG together; a slow INFO leaves
  // less time for the rest.
  link->setDeadline(Clock::now() + opts.Timeout);
  std::string buffered;
  lock.unlock();
  Expected<std::string> line = readLine(*link, buffered);
  // Read at every handshake: a file renewed meanwhile (user JWTs expire)
  // is used from the next connection on.
  std::optional<Expected<UserCredentials>> credentials;
  if (line && !credentialsPath.empty()) credentials = readCredentials(credentialsPath);
  lock.lock();
  Error e;
  std::string hello;
  std::optional<TLSConfig> tls;
  bool verbose = opts.Verbose;
  if (!line) {
    e = line.error();
  } else {
    std::string_view text = *line;
    std::string_view op = text, args;
    const std::size_t space = text.find(' ');
    if (space != std::string_view::npos) {
      op = text.substr(0, space);
      args = text.substr(space + 1);
    }
    if (trim(op) != "INFO") {
      e = error(Err::NoInfoReceived);
    } else {
      info.Nonce.clear();  // a nonce belongs to the connection whose INFO sent it
      e = processInfo(trim(args));
    }
    // Fails before CONNECT is built, so credentials are not sent in plain when TLS was asked for
    // and the server does not announce it.
    if (!e && opts.Secure && !info.TLSRequired) e = error(Err::SecureConnWanted);
    // A server that requires TLS gets it even when no setting asked for it:
    // its certificate is verified all the same (against the configured roots,
    // else the system's), so nothing is sent in plain to a server that
    // expects to be reached privately.
    if (!e && (opts.Secure || info.TLSRequired)) tls = opts.TLS ? *opts.TLS : TLSConfig{};
    std::string jwt, sig;
    if (!e && credentials) {
      if (!*credentials) {
        e = credentials->error();
      } else {
        jwt = (*credentials)->jwt;
        if (!info.Nonce.empty()) {
          Expected<std::string> signature = (*credentials)->sign(info.Nonce);
          if (signature) {
            sig = std::move(*signature);
          } else {
            e = signature.error();
          }
        }
      }
    }
    // The PING goes out with CONNECT because a good CONNECT may have no answer of its own: the
    // PONG then shows that it was accepted, while a refusal arrives as -ERR.
    hello = "CONNECT " + connectJson(jwt, sig) + "\r\nPING\r\n";
  }
  if (!e) {
    lock.unlock();
    if (tls) e = link->startTls(*tls, url.host);
    if (!e) e = link->write(hello);
    if (!e) line = readLine(*link, buffered);
    // In verbose mode the server acknowledges CONNECT with +OK, which comes ahead of the PONG.
    if (!e && line && verbose && *line == "+OK\r\n") line = readLine(*link, buffered);
    lock.lock();
    if (!e && !line) e = line.error();
  }
  // The handshake's deadline must not cut off the reader, which later waits on the same link
  // however long the server is quiet.
  link->setDeadline(Clock::time_point{});
  if (e) return e;
  if (*line != "PONG\r\n") {
    std::string text = *line;
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
    if (text.rfind("-ERR", 0) == 0) return protocolError(normalizeErr(text));
    return protocolError("expected 'PONG', got '" + text + "'");
  }
  // The server may send more right behind the PONG; readLoop parses these bytes before it reads
  // the socket.
  handshakeBuf = std::move(buffered);
  return {};
}

Error Conn::Impl::processConnectInit(std::unique_lock<std::mutex>& lock) {
  status = StatusConnecting;
  std::shared_ptr<Transport> link = conn;
  if (Error e = handshake(lock, link)) return e;
  // close() or the loss of the link may have come in while handshake() had the lock released;
  // going on would start workers for a link that has been given up.
  if (status == StatusClosed || conn != link) return error(Err::ConnectionClosed);
  status = StatusConnected;
  pout = 0;
  spinUpWorkers();
  return {};
}

Error Conn::Impl::connect() {
  std::unique_lock lock(mu);
  Error retained;
  // The size is read anew at each turn, so servers announced by an INFO during this loop are tried
  // in it too.
  for (std::size_t i = 0; i < srvPool.size(); ++i) {
    current = srvPool[i];
    if (Error e = createConn()) {
      // Dial errors are not reported themselves: with no handshake error kept, the result is
      // NoServers. A refused dial also clears one kept earlier, so a failed login on the first
      // server and a refusal by the second end in NoServers.
      if (e.text.find("connection refused") != std::string::npos) retained = Error{};
      continue;
    }
    setup();
    Error e = processConnectInit(lock);
    if (!e) {
      current->didConnect = true;
      current->reconnects = 0;
      retained = Error{};
      break;
    }
    retained = e;
    // close() takes mu itself, and the mutex is not recursive.
    lock.unlock();
    close(StatusDisconnected, false);
    lock.lock();
    current.reset();
  }
  if (!retained && status != StatusConnected) retained = error(Err::NoServers);
  return retained;
}

// Called with mu held once the handshake is through. Both threads are detached and hold the Conn,
// so it lives at least until they end; flusherDone stands in for a join.
void Conn::Impl::spinUpWorkers() {
  flusherDone = std::make_shared<Signal>();
  std::shared_ptr<Conn> c = shared();
  std::thread([c] { c->d->readLoop(); }).detach();
  // done is captured by value, so an old flusher that ends late closes its own signal and not that
  // of a newer link.
  std::thread([c, done = flusherDone] {
    c->d->flusher();
    done->close();
  }).detach();
  // The flusher of a lost link may have taken the last wake-up and ended
  // without clearing the flag, which would keep every later publication
  // waiting for a wake-up that is never sent: the new flusher starts awake.
  flusherKicked = false;
  kickFlusher();
  // The handshake's PING has just been answered: the first liveness probe
  // after writes is due a probe interval from now.
  lastProbe = Clock::now();
  if (opts.PingInterval > Duration::zero()) {
    if (!ptmr) {
      // A weak pointer, because the Conn owns the timer: a strong one would form a cycle that
      // keeps both alive.
      std::weak_ptr<Conn> weak = c;
      ptmr = std::make_unique<KeepAliveTimer>([weak] {
        if (auto alive = weak.lock()) alive->d->processPingTimer();
      });
    }
    ptmr->reset(opts.PingInterval);
  }
}

void Conn::Impl::readLoop() {
  nameThisThread("nats-read");
  Parser parser(*this);
  std::string leftover;
  std::shared_ptr<Transport> transport;
  {
    std::lock_guard lock(mu);
    if (info.MaxPayload > 0) parser.setMaxPayload(static_cast<std::size_t>(info.MaxPayload));
    leftover.swap(handshakeBuf);
    transport = conn;
  }
  if (!transport) return;
  // Once the link is given up, this reader goes on taking what the server
  // still sends, unheard (see fromCurrentLink), until the stream ends.
  readingFrom = transport.get();
  if (!leftover.empty()) {
    if (Error e = parser.parse(leftover)) {
      processOpErr(e);
      return;
    }
  }
  std::vector<char> buffer(kReadBufferSize);
  for (;;) {
    {
      std::lock_guard lock(mu);
      // Ends the thread while close() has set the status but not yet taken conn away; after that
      // the loop reads on to the end of the stream.
      if (status == StatusClosed && conn == transport) return;
    }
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

// Call with mu held, as it reads conn. A null readingFrom counts as current; the reader of an
// abandoned link does not, so its late PING, PONG or INFO cannot touch the new connection.
bool Conn::Impl::fromCurrentLink() const { return readingFrom == nullptr || readingFrom == conn.get(); }

void Conn::Impl::onPing() {
  std::lock_guard lock(mu);
  if (!fromCurrentLink()) return;
  sendProto("PONG\r\n");
}

// PONGs come in the order of the PINGs, so the oldest waiter is served. pongs and pingsSent lose
// their fronts together to stay in step. A PONG that nobody waits for still resets pout.
void Conn::Impl::onPong() {
  std::shared_ptr<Signal> waiter;
  {
    std::lock_guard lock(mu);
    if (!fromCurrentLink()) return;
    if (!pongs.empty()) {
      waiter = std::move(pongs.front());
      pongs.pop_front();
      pingsSent.pop_front();
    }
    pout = 0;
  }
  if (waiter) waiter->trySend(1);  // room for one: never blocks the reader
}

void Conn::Impl::onInfo(std::string_view json) {
  std::lock_guard lock(mu);
  if (!fromCurrentLink()) return;
  Error ignored = processInfo(json);
  (void)ignored;
}

// If the status is already closed, only the final status is recorded and nothing is torn down
// again. With doCallbacks false the callback queue stays open, which connect() relies on between
// attempts.
void Conn::Impl::close(Status finalStatus, bool doCallbacks) {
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
  // What is buffered still goes out, after a write under way; a server
  // that takes nothing holds the close for one write deadline at most.
  if (conn && waitForWriter(lock, Clock::now() + opts.Timeout) && conn) {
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
    // The order is disconnected, closed, then the callback that closes the queue; being last, it
    // lets those before it run.
    if (hadConn) queueConnCallback(opts.DisconnectedCB);
    queueConnCallback(opts.ClosedCB);
    queueCallback([c = shared()] {
      std::lock_guard l(c->d->mu);
      if (c->d->ach) c->d->ach->close();
      c->d->ach.reset();
    });
  }
  status = finalStatus;
  // Taken out under the lock but shut down after its release, so a slow shutdown does not hold up
  // other callers.
  std::shared_ptr<Transport> transport = std::move(conn);
  bw.clear();
  bwSent = 0;
  closedSignal->close();
  lock.unlock();
  if (transport) transport->shutdown();
}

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
    // Must come before remove_prefix: npos + 1 wraps to 0, so nothing would be removed and the
    // loop would not end.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  for (const Option& option : options) {
    if (Error e = option(o)) return e;
  }
  return Connect(std::move(o));
}

Expected<std::shared_ptr<Conn>> Connect(Options o) {
  // Zero stands for the default in these four settings, so none of them can be switched off with
  // it.
  if (o.MaxPingsOut == 0) o.MaxPingsOut = 2;
  if (o.SubChanLen == 0) o.SubChanLen = 8192;
  if (o.ReconnectBufSize == 0) o.ReconnectBufSize = 8 * 1024 * 1024;
  if (o.Timeout == Duration::zero()) o.Timeout = std::chrono::seconds(2);
  // An unusable credentials file is a mistake of the settings: it fails at
  // once rather than at every server in turn.
  if (!o.UserCredentials.empty()) {
    Expected<UserCredentials> credentials = readCredentials(o.UserCredentials);
    if (!credentials) return credentials.error();
  }
  std::shared_ptr<Conn> c(new Conn(std::move(o)));
  {
    std::lock_guard lock(c->d->mu);
    if (Error e = c->d->setupServerPool()) return e;
    // Made before connect(), so callbacks can be queued during the attempts; the thread that runs
    // them starts only after success.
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

// A snapshot: another thread may change the status as soon as the lock is released, which also
// holds for the three tests below.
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
// The value from the latest INFO, whether or not the connection is still up; the getters for the
// server's id, host and version return an empty string unless connected.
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

}  // namespace callvane::nats
