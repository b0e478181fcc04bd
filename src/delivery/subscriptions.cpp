/*
 * Keeps a table of phone numbers, each held by the session that opened it, and watches the
 * service's call messages to end sessions. The first Subscribe opens one queue connection and one
 * watcher thread, which all later subscriptions share. Call events that the router publishes come
 * back through the queue into a channel; the watcher forwards cancellations under each number and,
 * when the channel is quiet, drops expired sessions. connMu_ guards the connection, mu_ the table,
 * and neither is held while the other is taken.
 */
#include "delivery/subscriptions.h"

#include <map>
#include <set>

#include "common/json.h"
#include "common/log.h"
#include "uni/uni.h"

namespace callvane::delivery {

// Nullopt when the message is not a JSON object. Values are copied in encoded form, and the map
// puts the keys in sorted order: {"b":1,"a":2} for extension 101 gives a, b, event, extension. A
// repeated key keeps its last value, and the message's own "event" and "extension" are replaced.
std::optional<std::string> cancellationNotice(std::string_view message, std::string_view extension) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (parser.parse(message.data(), message.size()).get(root)) return std::nullopt;
  simdjson::dom::object object;
  if (root.get(object)) return std::nullopt;
  std::map<std::string, std::string> fields;  // key -> encoded value
  for (auto field : object) fields.insert_or_assign(std::string(field.key), simdjson::minify(field.value));
  std::string text;
  appendJsonString(text, uni::kCallsEvent);
  fields.insert_or_assign("event", text);
  text.clear();
  appendJsonString(text, extension);
  fields.insert_or_assign("extension", text);
  JsonWriter w;
  w.beginObject();
  for (const auto& [key, value] : fields) w.key(key).raw(value);
  w.endObject();
  return w.take();
}

Subscriptions::Subscriptions(std::string host, std::string port, Notifier* notifier, SubscriptionsOptions options)
    : host_(std::move(host)), port_(std::move(port)), options_(std::move(options)), notifier_(notifier) {}

Subscriptions::~Subscriptions() { Close(); }

// Closing the channel is what makes watch() return. The join comes after connMu_ is released
// because watch() takes that mutex when it starts; joining under it could deadlock. closed_ stays
// set, so a later connect() cannot start another watcher.
void Subscriptions::Close() {
  std::unique_ptr<queue::Queue> mq;
  {
    std::lock_guard lock(connMu_);
    closed_ = true;
    mq = std::move(mq_);
    if (c_) c_->close();
  }
  if (mq) mq->Close();
  if (watcher_.joinable()) watcher_.join();
}

// True when the shared connection exists, whoever opened it. A failed attempt leaves mq_ null, so
// the next Subscribe tries again.
bool Subscriptions::connect(const std::string& session, const std::string& user) {
  std::lock_guard lock(connMu_);
  if (closed_) return false;
  if (mq_) return true;
  auto mq = options_.newQueue();
  // The connection serves every subscription; it carries the name of the
  // session that opened it, as a subscription's own connection would.
  mq->SetName(session + " " + user);
  if (Error err = mq->Connect(host_, port_)) {
    log::error("could not connect to message queue", {{"error", err.text}});
    return false;
  }
  c_ = std::make_shared<Channel<std::string>>(1024);
  // Set before the watcher starts, so expire() counts the quiet time from the connection, not from
  // an unset clock.
  lastMessage_.store(options_.now().time_since_epoch().count());
  Error ignored = mq->Subscribe(kServiceCallsSubject, c_);
  (void)ignored;
  mq_ = std::move(mq);
  watcher_ = std::thread([this, c = c_] {
    (void)c;
    watch();
  });
  return true;
}

void Subscriptions::Subscribe(const std::string& session, const std::string& user, const std::string& extension) {
  const auto now = options_.now();
  const auto deadline = now + options_.lifetime;
  {
    // A refresh only moves the deadline; the number stays with the session
    // that opened it.
    std::unique_lock lock(mu_);
    if (auto it = filter_.find(extension); it != filter_.end()) {
      it->second.timeout = deadline;
      return;
    }
  }
  // Connecting may take time, so mu_ is free meanwhile and subscribed() is not held up.
  if (!connect(session, user)) return;
  std::unique_lock lock(mu_);
  // Another thread may have added the number during the connect; try_emplace then leaves that
  // entry as it is.
  filter_.try_emplace(extension, Subscriber{session, deadline, now});
}

void Subscriptions::Unsubscribe(const std::string& session) {
  std::unique_lock lock(mu_);
  std::erase_if(filter_, [&](const auto& entry) { return entry.second.session == session; });
}

bool Subscriptions::subscribed(const std::string& number) const {
  std::shared_lock lock(mu_);
  return filter_.count(number) != 0;
}

std::size_t Subscriptions::size() const {
  std::shared_lock lock(mu_);
  return filter_.size();
}

std::vector<std::string> Subscriptions::numbersOf(const std::string& session) const {
  std::vector<std::string> numbers;
  std::shared_lock lock(mu_);
  for (const auto& [number, sub] : filter_) {
    if (sub.session == session) numbers.push_back(number);
  }
  return numbers;
}

void Subscriptions::watch() {
  std::shared_ptr<Channel<std::string>> c;
  {
    std::lock_guard lock(connMu_);
    c = c_;
  }
  for (;;) {
    auto message = c->receiveFor(options_.tick);
    if (message) {
      lastMessage_.store(options_.now().time_since_epoch().count());
      if (message->find(kCancelMarker) != std::string::npos) onCancel(*message);
      continue;
    }
    // Looked at only when no message came, so one that is still received is handled first.
    if (c->closed()) return;
    expire();
  }
}

// Works from a copy of the table: notify() runs without mu_, and Unsubscribe needs that lock
// exclusively. Sessions end even when the message gives no notice.
void Subscriptions::onCancel(const std::string& message) {
  // Every subscription sees the message: each forwards it under its own
  // number and ends its session.
  std::vector<std::pair<std::string, std::string>> subs;  // number, session
  {
    std::shared_lock lock(mu_);
    for (const auto& [number, sub] : filter_) subs.emplace_back(number, sub.session);
  }
  std::set<std::string> sessions;
  for (const auto& [number, session] : subs) {
    if (auto notice = cancellationNotice(message, number)) {
      if (Notifier* n = notifier_.load()) n->notify(kCallNotifySubject, *notice);
    }
    sessions.insert(session);
  }
  for (const auto& session : sessions) Unsubscribe(session);
}

// A number must be past its deadline and the feed quiet long enough. With a deadline at 100 s, a
// quiet limit of 10 s and the last message at 95 s, it stays at 101 s and goes at 105 s. One such
// number ends its whole session, including numbers refreshed since.
void Subscriptions::expire() {
  const auto now = options_.now();
  const auto last = Clock::time_point(Clock::duration(lastMessage_.load()));
  std::set<std::string> sessions;
  {
    std::shared_lock lock(mu_);
    for (const auto& [number, sub] : filter_) {
      const auto quietSince = std::max(last, sub.since);
      if (now > sub.timeout && now - quietSince >= options_.quiet) sessions.insert(sub.session);
    }
  }
  for (const auto& session : sessions) Unsubscribe(session);
}

}  // namespace callvane::delivery
