// Keep-alive, error lines from the server, link failure and reconnection.
#include <algorithm>

#include "nats/conn_impl.h"

namespace callvane::nats {

using namespace detail;

Expected<std::shared_ptr<Srv>> Conn::Impl::selectNextServer() {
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

void Conn::Impl::processErr(std::string_view text) {
  {
    std::lock_guard lock(mu);
    if (!fromCurrentLink()) return;
  }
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

void Conn::Impl::processPingTimer() {
  {
    std::unique_lock lock(mu);
    if (status != StatusConnected) return;
    pout += 1;
    if (pout <= opts.MaxPingsOut) {
      // The ping never waits for a write under way (the flusher sends it
      // after that write), so a server that stopped reading is still
      // counted out here.
      sendPing(lock, nullptr);
      if (ptmr && status == StatusConnected) ptmr->reset(opts.PingInterval);
      return;
    }
  }
  processOpErr(error(Err::StaleConnection));
}

void Conn::Impl::processOpErr(const Error& e) {
  std::unique_lock lock(mu);
  if (!fromCurrentLink()) return;
  linkFailed(lock, e, {});
}

void Conn::Impl::linkFailed(std::unique_lock<std::mutex>& lock, const Error& e, std::string unsent) {
  if (status == StatusConnecting || status == StatusClosed || status == StatusReconnecting) return;
  if (!opts.AllowReconnect || status != StatusConnected) {
    status = StatusDisconnected;
    err = e;
    lock.unlock();
    close(StatusClosed, true);
    lock.lock();
    return;
  }
  status = StatusReconnecting;
  if (ptmr) ptmr->stop();
  // Nothing more is written to a failed link: bytes a dead or stopped
  // server never reads would be lost, while the next link takes them for
  // sure. A write still under way ends when the link is shut and puts its
  // own remainder in front (see endTurn).
  pending = std::move(unsent);
  appendPublications(pending, bw, bwSent);
  bw.clear();
  bwSent = 0;
  if (conn) giveUp(std::move(conn));
  hasPending = true;
  bwToPending = true;
  kickFlusher();
  std::thread([c = shared()] { c->d->doReconnect(); }).detach();
}

void Conn::Impl::giveUp(std::shared_ptr<Transport> link) {
  link->closeWrite();
  // The reader keeps the stream open for a while: a server that was only
  // stopped then reads what it was sent before it notices the end, instead
  // of losing it to a reset. The link is shut for good once its reader has
  // seen the end, or after kGiveUpLinger.
  std::thread([link = std::move(link)] {
    const auto until = Clock::now() + kGiveUpLinger;
    while (Clock::now() < until && link.use_count() > 1) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    link->shutdown();
  }).detach();
}

void Conn::Impl::resendSubscriptions() {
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

void Conn::Impl::doReconnect() {
  // The flusher of the lost link ends at once. Its reader may go on taking
  // what the server still sends, but nothing it reads counts any more.
  std::shared_ptr<Signal> flusherSignal;
  {
    std::lock_guard lock(mu);
    flusherSignal = flusherDone;
  }
  if (flusherSignal) flusherSignal->receive();

  std::unique_lock lock(mu);
  // A publisher may still be writing to the shut link; what it could not
  // send goes in front of the reconnect buffer before that is replayed.
  waitForWriter(lock, Clock::time_point::max());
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
    cur->lastAttempt = Clock::now();
    // Dialling and the handshake wait on the network without the lock;
    // meanwhile publications go on into the reconnect buffer.
    const Url url = cur->url;
    const Duration timeout = opts.Timeout;
    lock.unlock();
    auto dialed = Transport::dial(url.host, url.port, timeout);
    lock.lock();
    if (!dialed) {
      err = Error{};
      if (status == StatusClosed) break;
      continue;
    }
    std::shared_ptr<Transport> link = std::move(*dialed);
    if (status == StatusClosed) {
      link->shutdown();
      break;
    }
    stats.Reconnects += 1;
    // A close() during the handshake shuts the link through `conn`.
    conn = link;
    Error e = handshake(lock, link);
    if (status == StatusClosed) {
      link->shutdown();
      break;
    }
    if (e) {
      err = e;
      dropConn();
      continue;
    }
    cur->didConnect = true;
    cur->reconnects = 0;
    // The link is up: subscriptions first, then the reconnect buffer in
    // order, written by this thread without the lock (see writeOut) while
    // new publications queue up behind it.
    bw.clear();
    bwSent = 0;
    bwToPending = false;
    resendSubscriptions();
    bw.append(pending);
    pending.clear();
    pending.shrink_to_fit();
    hasPending = false;
    status = StatusConnected;
    pout = 0;
    spinUpWorkers();
    queueConnCallback(opts.ReconnectedCB);
    Error ignored = writeOut(lock, Clock::now() + writeTimeout(), true);
    lock.unlock();
    if (!ignored) ignored = self.FlushTimeout(kDefaultFlushTimeout);
    (void)ignored;
    return;
  }
  if (!err) err = error(Err::NoServers);
  lock.unlock();
  close(StatusClosed, true);
}

}  // namespace callvane::nats
