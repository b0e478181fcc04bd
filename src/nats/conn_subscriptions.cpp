// Subscriptions of a NATS connection and the delivery of their messages.
#include <algorithm>

#include "nats/conn_impl.h"
#include "nats/headers.h"

namespace callvane::nats {

using namespace detail;

void Conn::Impl::onMsg(std::string_view subject, std::string_view reply, bool /*hasReply*/, std::uint64_t sid,
                       std::string_view payload) {
  Msg msg;
  msg.Subject = subject;
  msg.Reply = reply;
  msg.Data = payload;
  deliverMsg(std::move(msg), sid);
}

void Conn::Impl::onHMsg(std::string_view subject, std::string_view reply, bool /*hasReply*/, std::uint64_t sid,
                        std::string_view headers, std::string_view payload) {
  Msg msg;
  msg.Subject = subject;
  msg.Reply = reply;
  msg.Data = payload;
  // A block we cannot read leaves the message without headers: its payload
  // is still what the publisher sent.
  if (auto parsed = parseHeaders(headers)) {
    msg.Status = parsed->status;
    msg.Header = std::move(parsed->fields);
  }
  deliverMsg(std::move(msg), sid);
}

// Entered without locks. It takes the connection's `mu` and then the subscription's, an order the
// rest of the code must keep to avoid a deadlock.
void Conn::Impl::deliverMsg(Msg msg, std::uint64_t sid) {
  std::lock_guard lock(mu);
  // After a reconnection the old link's reader may still hand in messages. They are left out of
  // the statistics as well as the delivery.
  if (!fromCurrentLink()) return;
  stats.InMsgs += 1;
  stats.InBytes += msg.Data.size();
  auto it = subs.find(sid);
  // Messages can still arrive for a subscription that was just removed, because the server had
  // sent them before it saw the UNSUB. They count as received and go nowhere.
  if (it == subs.end()) return;
  const std::shared_ptr<Subscription>& sub = it->second;
  msg.Sub = sub;
  const auto bytes = static_cast<std::int64_t>(msg.Data.size());
  std::lock_guard subLock(sub->mu);
  if (sub->closed) return;
  // A SubChan channel is drained by its owner, unseen by this code, so nothing could take its
  // messages off the count again. Its capacity is the bound instead.
  const bool counted = sub->typ != SubChan;
  bool drop = false;
  if (counted) {
    // The message is counted before the limits are tested. With `pMsgsLimit` 2 and two waiting, a
    // third makes `pMsgs` 3, which also raises `pMsgsMax` to 3; it is dropped because 3 > 2, and
    // the count returns to 2 below. A limit of zero or less does not bound anything.
    sub->pMsgs += 1;
    sub->pBytes += bytes;
    sub->pMsgsMax = std::max(sub->pMsgsMax, sub->pMsgs);
    sub->pBytesMax = std::max(sub->pBytesMax, sub->pBytes);
    drop = (sub->pMsgsLimit > 0 && sub->pMsgs > sub->pMsgsLimit) ||
           (sub->pBytesLimit > 0 && sub->pBytes > sub->pBytesLimit);
  }
  if (!drop) {
    // Neither send waits, since this runs on the reader with both locks held. A full channel makes
    // the message a dropped one.
    if (sub->mch) {
      drop = !sub->mch->trySend(std::move(msg));
    } else if (sub->pending) {
      drop = !sub->pending->trySend(std::move(msg));
    }
  }
  if (!drop) {
    // One message getting through ends the slow spell, so the next drop is reported again.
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

// The caller holds both the connection's and the subscription's `mu`. `sc` limits the callback to
// one per slow spell: of ten drops in a row, the first queues it and the other nine just set
// `err`.
void Conn::Impl::processSlowConsumer(const std::shared_ptr<Subscription>& sub) {
  err = error(Err::SlowConsumer);
  if (opts.AsyncErrorCB && !sub->sc) {
    // The callback is queued because both locks are held here. It receives a plain reference and
    // pointer, so the captured shared pointers keep the connection and subscription alive until it
    // has run.
    queueCallback([cb = opts.AsyncErrorCB, c = shared(), sub, e = err] { cb(*c, sub.get(), e); });
  }
  sub->sc = true;
}

// The caller holds the connection's `mu` but not the subscription's, which is taken here. `sub`
// must not refer to the entry in `subs`, as the erase would destroy it before the lines that
// follow use it.
void Conn::Impl::removeSub(const std::shared_ptr<Subscription>& sub) {
  subs.erase(sub->sid);
  std::lock_guard subLock(sub->mu);
  // Closing wakes a NextMsg that is waiting. A SubChan channel was supplied by the subscriber, who
  // may still be using it, so it is left open.
  if (sub->typ == SubSync && sub->mch) sub->mch->close();
  sub->mch.reset();
  sub->conn.reset();
  sub->closed = true;
  if (sub->pending) sub->pending->close();
}

// Body of the thread that serves one handler subscription. It takes messages from `pending` one at
// a time, so the handler never runs twice at once for the same subscription, and it ends once the
// list is closed or the message limit is reached.
void Conn::Impl::waitForMsgs(const std::shared_ptr<Subscription>& sub) {
  std::shared_ptr<MsgChannel> list = sub->pending;
  while (std::optional<Msg> msg = list->receive()) {
    MsgHandler handler;
    std::uint64_t max, delivered;
    bool closed;
    {
      // Handler, limit and count are copied under the lock and used after it is released, so the
      // handler may itself call methods of its subscription.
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
    // A limit can be set below what was already delivered. With 3 delivered and a new `max` of 2,
    // the next message makes `delivered` 4: the handler is skipped, and the subscription is
    // removed below.
    if (max == 0 || delivered <= max) {
      // While this is set, kickFlusher does nothing on this thread, so publications from the
      // handler gather in the buffer. The old value is put back because Request uses the same
      // variable and may be called inside a handler.
      const Impl* saved = inlineFlusher;
      inlineFlusher = this;
      handler(*msg);
      inlineFlusher = saved;
      // Replies the handler published leave now, unless more messages
      // wait; then they leave with the next batch or the flusher.
      std::unique_lock lock(mu);
      if (list->size() == 0) {
        if (status == StatusConnected) {
          Error e = writeOut(lock, Clock::now() + writeTimeout(), false);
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

// ---- subscribing ----

Expected<std::shared_ptr<Subscription>> Conn::subscribe(std::string_view subject, std::string_view queue,
                                                        MsgHandler handler, std::shared_ptr<MsgChannel> channel,
                                                        bool isSync) {
  // A line break in either name would end the SUB line early and turn the remainder into a
  // protocol line of its own.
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
    // The thread holds both the connection and the subscription, so they live at least until
    // removeSub closes `pending` and the loop ends.
    std::thread([c = shared_from_this(), sub] { c->d->waitForMsgs(sub); }).detach();
  } else {
    sub->typ = isSync ? SubSync : SubChan;
    sub->mch = std::move(channel);
  }
  sub->sid = ++d->ssid;
  // Registered before the SUB line is buffered and under the same lock, so the first message finds
  // its subscription.
  d->subs[sub->sid] = sub;
  // During a reconnection the line is left out, because resendSubscriptions walks `subs` and
  // writes it for the new link.
  if (d->status != StatusReconnecting) {
    // An empty queue leaves two spaces, as in "SUB orders  7", which the server reads as a subject
    // and an id.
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
// This yields a SubChan subscription: pending limits do not apply, and removal leaves the channel
// open.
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
    // The lock is released before subscribe, which takes the same mutex.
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
  // A subscription that is already gone counts as success, so repeated calls do no harm.
  if (it == d->subs.end() || it->second != sub) return {};
  std::string limit;
  if (max < 1) {
    d->removeSub(sub);
  } else {
    std::lock_guard subLock(sub->mu);
    // The limit counts from the start of the subscription. If the link is lost with `max` 5 and 2
    // delivered, resendSubscriptions asks the next server for the remaining 3.
    sub->max = static_cast<std::uint64_t>(max);
    limit = std::to_string(max);
  }
  if (d->status != StatusReconnecting) d->bwWrite("UNSUB " + std::to_string(sub->sid) + " " + limit + "\r\n");
  d->kickFlusher();
  return {};
}

// ---- subscriptions ----

Error Subscription::checkValid() const {
  // Callers hold `mu`. removeSub clears `conn`, which is what makes a subscription invalid.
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
    // `mu` is released before unsubscribe, which locks the connection first and then this
    // subscription.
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
    // With the channel gone, a limit that was reached is told apart from an ordinary removal.
    if (!mch) {
      if (max > 0 && delivered >= max) return error(Err::MaxMessages);
      if (closed) return error(Err::BadSubscription);
    }
    if (mcb) return error(Err::SyncSubRequired);
    // A drop is reported once, ahead of the messages still queued; the next call goes on with
    // those.
    if (sc) {
      sc = false;
      return error(Err::SlowConsumer);
    }
    // The wait below runs without `mu`, which deliverMsg needs in order to put a message into this
    // channel.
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
    // The last permitted message removes the subscription and is still returned. Request relies on
    // this with a limit of 1. `c` was copied earlier because a removal meanwhile would have
    // cleared `conn`.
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
  // Zero is refused, while a negative value switches that limit off, since deliverMsg tests only
  // limits above zero.
  if (msgs == 0 || bytes == 0) return error(Err::InvalidArg);
  pMsgsLimit = msgs;
  pBytesLimit = bytes;
  return {};
}

// A handler's message is counted just before the handler runs, and a synchronous one when NextMsg
// takes it.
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
