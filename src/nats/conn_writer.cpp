// The sending side of a NATS connection: the buffered writer, the background
// flusher, publishing, flushing and requests.
#include <charconv>
#include <cstring>
#include <random>

#include "nats/conn_impl.h"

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

Error Conn::Impl::bwFlush() {
  if (bwToPending || bw.empty()) return {};
  if (!conn) return error(Err::ConnectionClosed);
  std::lock_guard writing(writeMu);
  Error e = conn->write(bw);
  bw.clear();
  return e;
}

Error Conn::Impl::bwWrite(std::string_view data) {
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

void Conn::Impl::sendPing(std::shared_ptr<Signal> waiter) {
  pongs.push_back(std::move(waiter));
  bwWrite("PING\r\n");
  bwFlush();
}

void Conn::Impl::clearPendingFlushCalls() {
  for (auto& waiter : pongs) {
    if (waiter) waiter->close();
  }
  pongs.clear();
}

void Conn::Impl::flusher() {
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

thread_local const Conn::Impl* Conn::Impl::inlineFlusher = nullptr;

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

}  // namespace callvane::nats
