// The sending side of a NATS connection: the buffered writer, the background
// flusher, publishing, flushing and requests.
#include <algorithm>
#include <charconv>
#include <cstring>
#include <random>
#include <utility>

#include "common/thread_name.h"
#include "nats/conn_impl.h"
#include "nats/headers.h"

namespace callvane::nats {

using namespace detail;

namespace {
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
}  // namespace

namespace {
// The end of the protocol line or message that starts at `at` (npos when
// `buffer` cuts it short); `publication` tells whether it is a PUB or HPUB.
std::size_t messageEnd(std::string_view buffer, std::size_t at, bool& publication) {
  const std::size_t lf = buffer.find('\n', at);
  if (lf == std::string_view::npos) return std::string_view::npos;
  publication = buffer.compare(at, 4, "PUB ") == 0 || buffer.compare(at, 5, "HPUB ") == 0;
  if (!publication) return lf + 1;
  // The size of everything after the line is its last field.
  std::string_view line = buffer.substr(at, lf - at);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const std::size_t space = line.rfind(' ');
  std::size_t size = 0;
  const char* first = line.data() + space + 1;
  if (std::from_chars(first, line.data() + line.size(), size).ec != std::errc{}) return std::string_view::npos;
  const std::size_t end = lf + 1 + size + 2;
  return end > buffer.size() ? std::string_view::npos : end;
}
}  // namespace

void detail::appendPublications(std::string& out, std::string_view buffer, std::size_t from) {
  std::size_t at = 0;
  while (at < buffer.size()) {
    bool publication = false;
    const std::size_t end = messageEnd(buffer, at, publication);
    if (end == std::string_view::npos) return;
    if (publication && end > from) out.append(buffer.substr(at, end - at));
    at = end;
  }
}

std::size_t detail::messageStart(std::string_view buffer, std::size_t offset) {
  std::size_t at = 0;
  for (;;) {
    bool publication = false;
    const std::size_t end = messageEnd(buffer, at, publication);
    if (end == std::string_view::npos || end > offset) return at;
    at = end;
  }
}

Duration Conn::Impl::writeTimeout() const {
  return opts.FlusherTimeout > Duration::zero() ? opts.FlusherTimeout : kDefaultWriteTimeout;
}

Error Conn::Impl::bwFlush() {
  if (bwToPending || bw.empty()) return {};
  if (!conn) return error(Err::ConnectionClosed);
  // A chunk at a time, each with its own deadline: a long replay on a slow
  // but live link goes through, a server that takes nothing does not hold
  // the lock for long.
  std::string_view rest = std::string_view(bw).substr(bwSent);
  Error e;
  while (!rest.empty() && !e) {
    const std::string_view chunk = rest.substr(0, kWriteBufferSize);
    conn->setWriteDeadline(Clock::now() + writeTimeout());
    e = conn->write(chunk);
    rest.remove_prefix(chunk.size());
  }
  conn->setWriteDeadline(Clock::time_point{});
  bw.clear();
  bwSent = 0;
  return e;
}

Error Conn::Impl::bwWrite(std::string_view data) {
  if (bwToPending) {
    pending.append(data);
  } else {
    bw.append(data);
  }
  return {};
}

bool Conn::Impl::waitForWriter(std::unique_lock<std::mutex>& lock, Clock::time_point deadline) {
  while (writing) {
    if (!writeDone) writeDone = std::make_shared<Signal>();
    std::shared_ptr<Signal> done = writeDone;
    lock.unlock();
    if (deadline == Clock::time_point::max()) {
      done->receive();
    } else {
      done->receiveFor(deadline - Clock::now());
    }
    lock.lock();
    if (writing && Clock::now() >= deadline) return false;
  }
  return true;
}

Error Conn::Impl::writeOut(std::unique_lock<std::mutex>& lock, Clock::time_point deadline, bool wait) {
  if (writing && !wait) {
    // The writer at work, or the flusher after it, takes what is buffered.
    kickFlusher();
    return {};
  }
  if (!waitForWriter(lock, deadline)) {
    // The write under way has held the socket for a whole write deadline:
    // the server takes nothing. Its writer puts back what it could not send
    // once the link is shut.
    Error stalled(ErrorKind::Timeout, "write: i/o timeout");
    linkFailed(lock, stalled, {});
    return stalled;
  }
  if (status != StatusConnected || bwToPending || !conn || bw.empty()) return {};
  std::shared_ptr<Transport> transport = conn;
  std::size_t written = takeTurn();
  lock.unlock();
  // A deadline per 32 KiB: a server that takes nothing is found out within
  // one write deadline, one that is merely slow is not mistaken for dead.
  bool first = true;
  Error e;
  while (written < outgoing.size() && !e) {
    const std::string_view chunk = std::string_view(outgoing).substr(written, kWriteBufferSize);
    transport->setWriteDeadline(first ? deadline : Clock::now() + writeTimeout());
    first = false;
    std::size_t done = 0;
    e = transport->write(chunk, &done);
    written += done;
  }
  transport->setWriteDeadline(Clock::time_point{});
  lock.lock();
  endTurn(lock, transport, written, e);
  return e;
}

std::size_t Conn::Impl::takeTurn() {
  writing = true;
  outgoing.swap(bw);
  return std::exchange(bwSent, 0);
}

void Conn::Impl::endTurn(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Transport>& transport,
                         std::size_t written, const Error& e) {
  writing = false;
  if (writeDone) {
    writeDone->close();
    writeDone.reset();
  }
  const bool linkUp = status == StatusConnected && conn == transport;
  if (!e && written < outgoing.size() && linkUp) {
    // The socket took part of it: the rest goes back in front of what was
    // buffered meanwhile, from the start of the message it stopped in.
    const std::size_t start = messageStart(outgoing, written);
    outgoing.erase(0, start);
    outgoing.append(bw);
    bw.swap(outgoing);
    bwSent = written - start;
  } else if (e || written < outgoing.size()) {
    // The write failed (the transport is shut by now), or the link was
    // given up while a send that did not wait left part of it: nothing more
    // reaches this server. The publications it did not take whole go to
    // the next link, ahead of everything buffered after them.
    std::string unsent;
    appendPublications(unsent, outgoing, written);
    if (e && linkUp) {
      linkFailed(lock, e, std::move(unsent));
    } else if (status == StatusReconnecting && bwToPending) {
      pending.insert(0, unsent);
    }
  }
  outgoing.clear();
}

bool Conn::Impl::canSendNow() const {
  return status == StatusConnected && !bwToPending && conn && !writing && bwSent == 0 && conn->sendsWithoutWaiting();
}

void Conn::Impl::sendWithoutWaiting(std::unique_lock<std::mutex>& lock) {
  if (status != StatusConnected || bwToPending || !conn || bw.empty()) return;
  if (!canSendNow()) {
    // A write under way, a socket that was full a moment ago, or TLS: the
    // flusher sends it, and it may wait for the socket.
    flushNow = true;
    kickFlusher();
    return;
  }
  // Bytes a stopped server's socket takes are not answered: a PING after
  // writes, at most once a second, finds that out within the ping timeout.
  const auto now = Clock::now();
  if (pongs.empty() && now - lastProbe >= kProbeEvery) {
    lastProbe = now;
    pongs.push_back(nullptr);
    pingsSent.push_back(now);
    bw.append("PING\r\n");
  }
  std::shared_ptr<Transport> transport = conn;
  std::size_t written = takeTurn();
  lock.unlock();
  std::size_t done = 0;
  Error e = transport->trySend(std::string_view(outgoing).substr(written), &done);
  written += done;
  lock.lock();
  endTurn(lock, transport, written, e);
  if (!e && !bw.empty()) {
    flushNow = true;
    kickFlusher();
  }
}

void Conn::Impl::kickFlusher() {
  if (inlineFlusher == this) return;  // this thread sends the data itself when it is done
  if (fch && !flusherKicked) {
    flusherKicked = fch->trySend(1);
  }
}

void Conn::Impl::sendProto(std::string_view line) {
  bwWrite(line);
  kickFlusher();
}

void Conn::Impl::sendPing(std::unique_lock<std::mutex>& lock, std::shared_ptr<Signal> waiter) {
  pongs.push_back(std::move(waiter));
  pingsSent.push_back(Clock::now());
  bwWrite("PING\r\n");
  writeOut(lock, Clock::now() + writeTimeout(), false);
}

void Conn::Impl::clearPendingFlushCalls() {
  for (auto& waiter : pongs) {
    if (waiter) waiter->close();
  }
  pongs.clear();
  pingsSent.clear();
}

bool Conn::Impl::pingOverdue() const {
  const Duration limit = opts.PingTimeout > Duration::zero() ? opts.PingTimeout : kDefaultPingTimeout;
  return !pingsSent.empty() && Clock::now() - pingsSent.front() > limit;
}

void Conn::Impl::flusher() {
  nameThisThread("nats-flush");
  std::shared_ptr<Transport> transport;
  std::shared_ptr<Channel<char>> wakeups;
  {
    std::lock_guard lock(mu);
    transport = conn;
    wakeups = fch;
  }
  if (!transport || !wakeups) return;
  for (;;) {
    // Between wake-ups the flusher watches the link: a server that leaves a
    // PING unanswered is stopped or wedged even if its socket still takes
    // bytes, and waiting for the keep-alive to count it out would take
    // minutes.
    const bool woken = wakeups->receiveFor(kLivenessTick).has_value();
    if (!woken && wakeups->closed()) return;
    {
      std::unique_lock lock(mu);
      if (status != StatusConnected || conn != transport || bwToPending) return;
      if (pingOverdue()) {
        lock.unlock();
        processOpErr(error(Err::StaleConnection));
        return;
      }
    }
    if (!woken) continue;
    // While a burst of publications is under way, a short linger lets it
    // fill the writer: fewer, larger writes leave more of the machine to
    // the publisher and the server. Requests and handler replies never
    // wait for this; they flush themselves.
    // A publisher that could not send its batch itself (a write under way,
    // a full socket, TLS) asks for it to go out at once, together with
    // whatever the others queued meanwhile.
    std::unique_lock lock(mu);
    if (bw.size() < kWriteBufferSize / 2 && !flushNow) {
      lock.unlock();
      std::this_thread::sleep_for(kFlusherLinger);
      lock.lock();
    }
    flusherKicked = false;
    flushNow = false;
    if (status != StatusConnected || conn != transport || bwToPending) return;
    if (bw.empty()) continue;
    // The batch is written without the connection lock (see writeOut), so
    // publishers keep filling the writer meanwhile.
    Error e = writeOut(lock, Clock::now() + writeTimeout(), true);
    if (e && !err) err = e;
    // Bytes a stopped server's socket takes are not answered: a PING after
    // writes, at most once a second, finds that out within the ping timeout.
    if (!e && status == StatusConnected && conn == transport && pongs.empty() &&
        Clock::now() - lastProbe >= kProbeEvery) {
      lastProbe = Clock::now();
      sendPing(lock, nullptr);
    }
  }
}

thread_local const Conn::Impl* Conn::Impl::inlineFlusher = nullptr;
thread_local const Transport* Conn::Impl::readingFrom = nullptr;

// ---- publishing ----

Error Conn::Impl::appendPublication(std::unique_lock<std::mutex>& lock, std::string_view subject,
                                    std::string_view reply, bool hasReply, std::string_view data,
                                    std::string_view headers, bool inBatch) {
  if (info.MaxPayload > 0 && static_cast<std::int64_t>(headers.size() + data.size()) > info.MaxPayload)
    return error(Err::MaxPayload);
  if (status == StatusClosed) return error(Err::ConnectionClosed);
  if (status == StatusReconnecting && static_cast<std::int64_t>(pending.size()) >= opts.ReconnectBufSize)
    return error(Err::ReconnectBufExceeded);
  // With a header block the line is "HPUB subject [reply] <header bytes> <total bytes>".
  const bool withHeaders = !headers.empty();
  const std::size_t headerMax =
      5 + subject.size() + 1 + (hasReply ? reply.size() + 1 : 0) + (withHeaders ? 21 : 0) + 20 + 2;
  const std::size_t after = bw.size() + headerMax + headers.size() + data.size() + 2;
  if (inBatch && !bwToPending && after > kWriteBufferSize) {
    // A batch publisher never waits for the socket: what the socket takes
    // now goes, the flusher sends the rest. A server that takes nothing is
    // given up by the flusher's write deadline or the liveness PING;
    // until then the writer holds as much as the reconnect buffer would,
    // and refuses more, as the reconnect buffer does.
    if (!writing && bwSent == 0) sendWithoutWaiting(lock);
    if (status == StatusClosed) return error(Err::ConnectionClosed);
    const std::size_t limit =
        std::max<std::size_t>(kMaxBuffered, static_cast<std::size_t>(std::max<std::int64_t>(opts.ReconnectBufSize, 0)));
    if (!bwToPending && bw.size() - bwSent + headerMax + headers.size() + data.size() > limit)
      return error(Err::ReconnectBufExceeded);
  } else if (!inBatch && !bwToPending && !bw.empty() && after > kWriteBufferSize &&
             (!writing || after > kMaxBuffered)) {
    // The writer is full: what it holds goes out from this thread first,
    // all within one write deadline. While another thread writes, the
    // buffer may grow on to kMaxBuffered before this one waits for it. A
    // server that takes nothing in that time is dropped, and this
    // publication waits for the next link with the rest.
    Error ignored = writeOut(lock, Clock::now() + writeTimeout(), true);
    (void)ignored;
    if (status == StatusClosed) return error(Err::ConnectionClosed);
  }
  // The header is assembled in a small area of its own (the connection's
  // scratch string for very long subjects), then written with the payload.
  char area[kScratchSize];
  std::string_view header;
  if (headerMax <= sizeof(area)) {
    char* p = area;
    if (withHeaders) *p++ = 'H';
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
    if (withHeaders) {
      p = std::to_chars(p, area + sizeof(area), headers.size()).ptr;
      *p++ = ' ';
    }
    p = std::to_chars(p, area + sizeof(area), headers.size() + data.size()).ptr;
    *p++ = '\r';
    *p++ = '\n';
    header = std::string_view(area, static_cast<std::size_t>(p - area));
  } else {
    std::string& line = scratch;
    line.assign(withHeaders ? "HPUB " : "PUB ");
    line.append(subject);
    line.push_back(' ');
    if (hasReply) {
      line.append(reply);
      line.push_back(' ');
    }
    if (withHeaders) {
      appendDecimal(line, headers.size());
      line.push_back(' ');
    }
    appendDecimal(line, headers.size() + data.size());
    line.append("\r\n", 2);
    header = line;
  }
  // A publication goes in whole, so a buffer always ends on a message
  // boundary and what a failed write leaves can be sent again.
  std::string& out = bwToPending ? pending : bw;
  out.append(header);
  out.append(headers);
  out.append(data);
  out.append("\r\n", 2);
  stats.OutMsgs += 1;
  stats.OutBytes += data.size();
  return {};
}

Error Conn::publish(std::string_view subject, std::string_view reply, bool hasReply, std::string_view data,
                    std::string_view headers) {
  if (subject.empty() || hasLineBreakers(subject) || hasLineBreakers(reply)) return error(Err::BadSubject);
  std::unique_lock lock(d->mu);
  const bool idle = d->bw.empty();
  if (Error e = d->appendPublication(lock, subject, reply, hasReply, data, headers, false)) return e;
  if (Impl::inlineFlusher == d.get()) return {};  // this thread writes when its work is done
  // A lone publication leaves from this thread at once, saving the
  // flusher's wake-up. In a run of publications (the last one came less
  // than a linger ago) the flusher's linger gathers them into fewer,
  // larger writes instead.
  const auto now = Clock::now();
  const bool lone = idle && now - d->lastSingle >= kFlusherLinger;
  d->lastSingle = now;
  if (lone && d->canSendNow()) {
    d->sendWithoutWaiting(lock);
  } else {
    d->kickFlusher();
  }
  return {};
}

Error Conn::Publish(std::string_view subject, std::string_view data) { return publish(subject, {}, false, data); }

Error Conn::PublishRequest(std::string_view subject, std::string_view reply, std::string_view data) {
  return publish(subject, reply, true, data);
}

Error Conn::PublishBatch(std::span<const Publication> messages, std::size_t* failed) {
  if (failed) *failed = 0;
  if (messages.empty()) return {};
  Error first;
  auto refused = [&](Error e) {
    if (!first) first = std::move(e);
    if (failed) ++*failed;
  };
  std::unique_lock lock(d->mu);
  for (const Publication& message : messages) {
    if (message.subject.empty() || hasLineBreakers(message.subject)) {
      refused(error(Err::BadSubject));
      continue;
    }
    if (Error e = d->appendPublication(lock, message.subject, {}, false, message.data, {}, true)) refused(e);
  }
  // The batch leaves from this thread at once, with whatever others
  // queued: no wake-up and no linger. The publisher never waits for the
  // socket (it may be the event router, which must keep reading the PBX):
  // what the socket does not take now, the flusher sends.
  if (Impl::inlineFlusher != d.get()) d->sendWithoutWaiting(lock);
  return first;
}

Error Conn::PublishMsg(const Msg* msg) {
  if (msg == nullptr) return error(Err::InvalidMsg);
  if (msg->Header.empty()) return publish(msg->Subject, msg->Reply, !msg->Reply.empty(), msg->Data);
  std::string block;
  if (Error err = encodeHeaders(msg->Header, block)) return err;
  return publish(msg->Subject, msg->Reply, !msg->Reply.empty(), msg->Data, block);
}

// ---- requests and flushing ----

std::string Conn::NewInbox() { return "_INBOX." + tokens().next(); }

Expected<Msg> Conn::Request(std::string_view subject, std::string_view data, Duration timeout) {
  const std::string inbox = NewInbox();
  // The caller waits for the answer anyway: the lines go out from this
  // thread right away instead of on the flusher's next turn.
  const Impl* saved = Impl::inlineFlusher;
  Impl::inlineFlusher = d.get();
  // A synchronous subscription: closing the connection closes its channel,
  // so a request in flight ends at once with "nats: connection closed"
  // instead of waiting out its time limit.
  auto reply = subscribe(inbox, {}, nullptr, std::make_shared<MsgChannel>(8), true);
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
    std::unique_lock lock(d->mu);
    if (d->status == StatusConnected) {
      ignored = d->writeOut(lock, Clock::now() + d->writeTimeout(), false);
    } else {
      d->kickFlusher();
    }
  }
  if (!reply) return reply.error();
  if (published) return published;
  Expected<Msg> msg = sub->NextMsg(timeout);
  ignored = sub->Unsubscribe();
  (void)ignored;
  // The server's own answer when nobody could take the request.
  if (msg && msg->Status == kNoRespondersStatus && msg->Data.empty()) return error(Err::NoResponders);
  return msg;
}

Error Conn::FlushTimeout(Duration timeout) {
  if (timeout <= Duration::zero()) return error(Err::BadTimeout);
  auto waiter = std::make_shared<Signal>(1);
  {
    std::unique_lock lock(d->mu);
    if (d->status == StatusClosed) return error(Err::ConnectionClosed);
    d->sendPing(lock, waiter);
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

}  // namespace callvane::nats
