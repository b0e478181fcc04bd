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

void Conn::Impl::processOpErr(const Error& e) {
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

}  // namespace callvane::nats
