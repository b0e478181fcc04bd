/*
 * Holds long-poll requests until an event is published in their category, their time runs out or
 * the feed shuts down. park() answers at once from kept events or files the request under a ticket
 * in waiters_, deadlines_ and categories_, which must change together under mu_. Publish,
 * expireDue, cancel and Shutdown each take tickets out under that lock, so a request is answered
 * at most once. Answers go out through deliver() after the lock is released, since an answer may
 * call back into the feed. Event stamps use the wall clock, deadlines the steady clock.
 */
#include "http/longpoll_feed.h"

#include <simdjson.h>

#include <limits>
#include <vector>

#include "common/json.h"
#include "http/form.h"

namespace callvane::http {

namespace {

constexpr std::size_t kMaxCategory = 1024;

std::int64_t wallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A decimal integer with an optional sign, as the query's numbers are read;
// nullopt for anything else, overflow included.
std::optional<std::int64_t> parseInteger(std::string_view text) {
  if (text.empty()) return std::nullopt;
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
  }
  std::uint64_t n = 0;
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With the positive limit 9223372036854775807 and n =
    // 922337203685477580, the digit 7 still fits, while for 8 the right side drops to
    // 922337203685477579 and the number is refused.
    if (n > (limit - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  // The minimum is returned as such, because 2^63 does not fit a positive int64_t that could then
  // be negated.
  if (negative)
    return n == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(n);
  return static_cast<std::int64_t>(n);
}

std::shared_ptr<const std::string> shared(std::string text) {
  return std::make_shared<const std::string>(std::move(text));
}

}  // namespace

std::string invalidTimeoutBody(int maxTimeoutSeconds) {
  return R"({"error": "Invalid timeout arg.  Must be 1-)" + std::to_string(maxTimeoutSeconds) + R"(."})";
}

Response feedResponse(std::shared_ptr<const std::string> body) {
  // One publish may answer thousands of requests: their headers are built once.
  static const auto kHeaders = std::make_shared<const HeaderList>(HeaderList{
      {"Content-Type", "application/json"},
      {"Cache-Control", "no-cache, no-store, must-revalidate"},
      {"Pragma", "no-cache"},
      {"Expires", "0"},
  });
  Response r(200);
  r.sharedBody = std::move(body);
  r.sharedHeaders = kHeaders;
  return r;
}

LongPollFeed::LongPollFeed(FeedOptions options)
    : options_([&] {
        if (!options.nowMs) options.nowMs = wallMs;
        if (!options.steadyNow) options.steadyNow = [] { return std::chrono::steady_clock::now(); };
        return options;
      }()) {
  // Without the timer thread nothing here calls expireDue(), so the owner must call it for
  // time-outs to be answered.
  if (options_.timerThread) timer_ = std::thread([this] { runTimer(); });
}

LongPollFeed::~LongPollFeed() { Shutdown(); }

std::shared_ptr<const std::string> LongPollFeed::timeoutBody() const {
  JsonWriter w;
  w.beginObject().field("timeout", "no events before timeout").key("timestamp").number(options_.nowMs()).endObject();
  return shared(w.take());
}

void LongPollFeed::dropExpired(Category& category, std::int64_t now) {
  // A lifetime of zero keeps events until they are taken or pushed out by maxEvents. Expiry runs
  // only when the category is polled, or published to without waiters; the caller holds mu_.
  if (options_.eventTimeToLive.count() <= 0) return;
  const std::int64_t ttl = options_.eventTimeToLive.count();
  while (!category.kept.empty() && now - category.kept.front().stamp > ttl) category.kept.pop_front();
}

LongPollFeed::Outcome LongPollFeed::poll(std::string_view query, Answer answer) {
  return park(query, std::move(answer));
}

LongPollFeed::Outcome LongPollFeed::park(std::string_view query, Target target) {
  // The outcome is either a body with ticket 0, for errors and kept events alike, which the caller
  // must send itself, or no body and the ticket under which the target now waits.
  const FormValues values = FormValues::parse(query);
  const auto timeout = parseInteger(values.get("timeout"));
  if (!timeout || *timeout < 1 || *timeout > options_.maxTimeoutSeconds) {
    return {shared(invalidTimeoutBody(options_.maxTimeoutSeconds)), 0};
  }
  const std::string category = values.get("category");
  if (category.empty() || category.size() > kMaxCategory) return {shared(std::string(kInvalidCategoryBody)), 0};
  const std::string sinceText = values.get("since_time");
  const std::int64_t now = options_.nowMs();
  std::int64_t since = now;  // absent: only what is published from now on
  if (!sinceText.empty()) {
    const auto parsed = parseInteger(sinceText);
    if (!parsed) return {shared(std::string(kInvalidSinceTimeBody)), 0};
    since = *parsed;
  }

  std::lock_guard lock(mu_);
  if (shut_) return {shared(std::string(kCannotSubscribeBody)), 0};
  auto found = categories_.find(category);
  if (found != categories_.end()) {
    Category& c = found->second;
    dropExpired(c, now);
    // Kept events are in publishing order, so the newer ones are a suffix.
    auto first = c.kept.end();
    while (first != c.kept.begin() && std::prev(first)->stamp > since) --first;
    // Only events stamped later than since are sent, and those are removed. With stamps 100, 200
    // and 300, a since of 200 takes 300 and leaves the other two.
    if (first != c.kept.end()) {
      std::string body = R"({"events":[)";
      for (auto it = first; it != c.kept.end(); ++it) {
        if (it != first) body.push_back(',');
        body += it->json;
      }
      body += "]}";
      c.kept.erase(first, c.kept.end());
      if (c.kept.empty() && c.waiters.empty()) categories_.erase(found);
      return {shared(std::move(body)), 0};
    }
  }
  // Still under the lock that covered the look at kept events, so no event can be published
  // between that look and joining the waiters.
  const std::uint64_t ticket = ++nextTicket_;
  const auto deadline = options_.steadyNow() + std::chrono::seconds(*timeout);
  // Worked out before the insert: the timer needs waking only when the new deadline comes before
  // the one it sleeps towards.
  const bool nearest = deadlines_.empty() || deadline < deadlines_.begin()->first;
  auto at = deadlines_.emplace(deadline, ticket);
  waiters_.emplace(ticket, Waiter{category, at, std::move(target)});
  categories_[category].waiters.insert(ticket);
  if (nearest) wake_.trySend(1);
  return {nullptr, ticket};
}

void LongPollFeed::cancel(std::uint64_t ticket) {
  Target dropped;  // released outside the lock: it may hold the last reference to a connection
  std::lock_guard lock(mu_);
  auto it = waiters_.find(ticket);
  // The ticket may already have been answered, as when a client disconnects just after an event;
  // that is no error.
  if (it == waiters_.end()) return;
  dropped = std::move(it->second.target);
  deadlines_.erase(it->second.deadline);
  auto c = categories_.find(it->second.category);
  if (c != categories_.end()) {
    c->second.waiters.erase(ticket);
    if (c->second.waiters.empty() && c->second.kept.empty()) categories_.erase(c);
  }
  waiters_.erase(it);
}

void LongPollFeed::expireDue() {
  std::vector<Target> due;
  {
    std::lock_guard lock(mu_);
    const auto now = options_.steadyNow();
    while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
      const std::uint64_t ticket = deadlines_.begin()->second;
      deadlines_.erase(deadlines_.begin());
      auto it = waiters_.find(ticket);
      if (it == waiters_.end()) continue;
      auto c = categories_.find(it->second.category);
      if (c != categories_.end()) {
        c->second.waiters.erase(ticket);
        if (c->second.waiters.empty() && c->second.kept.empty()) categories_.erase(c);
      }
      due.push_back(std::move(it->second.target));
      waiters_.erase(it);
    }
  }
  if (due.empty()) return;
  deliver(due, timeoutBody());
}

std::size_t LongPollFeed::waiting() const {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

Error LongPollFeed::Publish(std::string_view category, std::string_view jsonValue) {
  if (category.empty() || category.size() > kMaxCategory) {
    return Error(ErrorKind::Invalid, "category must be 1-1024 characters long");
  }
  {
    // Clients parse what they get as JSON: refuse anything else here, where
    // the publisher can still learn of it.
    thread_local simdjson::dom::parser parser;
    simdjson::dom::element element;
    if (parser.parse(jsonValue.data(), jsonValue.size()).get(element) != simdjson::SUCCESS || !element.is_object()) {
      return Error(ErrorKind::Invalid, "long-poll event is not a JSON object");
    }
  }
  std::vector<Target> answers;
  std::shared_ptr<const std::string> body;
  {
    std::lock_guard lock(mu_);
    if (shut_) return Error(ErrorKind::Closed, "long-poll feed is shut down");
    // Read under the lock, so events are stored in the order they are stamped, which the suffix
    // search in park() relies on.
    const std::int64_t now = options_.nowMs();
    JsonWriter w;
    w.beginObject().key("timestamp").number(now).field("category", category).key("data").raw(jsonValue).endObject();
    std::string event = w.take();
    Category& c = categories_[std::string(category)];
    // With nobody waiting, the event is kept for a later poll. Otherwise all waiters get it,
    // whatever since_time they sent, and it is not kept, so a poll that arrives a moment later
    // does not see it.
    if (c.waiters.empty()) {
      dropExpired(c, now);
      c.kept.push_back(Kept{now, std::move(event)});
      while (c.kept.size() > options_.maxEvents) c.kept.pop_front();
      return {};
    }
    body = shared(R"({"events":[)" + event + "]}");
    answers.reserve(c.waiters.size());
    for (const std::uint64_t ticket : c.waiters) {
      auto it = waiters_.find(ticket);
      if (it == waiters_.end()) continue;
      deadlines_.erase(it->second.deadline);
      answers.push_back(std::move(it->second.target));
      waiters_.erase(it);
    }
    c.waiters.clear();
    if (c.kept.empty()) categories_.erase(std::string(category));
  }
  deliver(answers, body);
  return {};
}

void LongPollFeed::Shutdown() {
  std::vector<Target> answers;
  {
    std::lock_guard lock(mu_);
    if (shut_) return;
    shut_ = true;
    for (auto& [ticket, waiter] : waiters_) answers.push_back(std::move(waiter.target));
    waiters_.clear();
    deadlines_.clear();
    categories_.clear();
  }
  wake_.close();
  // The lock must be free by now, as the timer may take it once more before it sees the close. A
  // call made on the timer thread itself, for instance from an answer it delivers, skips the join,
  // because a thread cannot join itself.
  if (timer_.joinable() && timer_.get_id() != std::this_thread::get_id()) timer_.join();
  if (!answers.empty()) deliver(answers, timeoutBody());
}

void LongPollFeed::runTimer() {
  while (!wake_.closed()) {
    std::chrono::steady_clock::duration wait = std::chrono::seconds(1);
    {
      std::lock_guard lock(mu_);
      if (!deadlines_.empty()) {
        // A deadline already past gives zero, and the wait is skipped. With the one-second cap, a
        // deadline five seconds off takes several rounds, whose early expireDue() calls find
        // nothing due.
        wait = std::max<std::chrono::steady_clock::duration>(deadlines_.begin()->first - options_.steadyNow(),
                                                             std::chrono::steady_clock::duration::zero());
        wait = std::min<std::chrono::steady_clock::duration>(wait, std::chrono::seconds(1));
      }
    }
    if (wait > std::chrono::steady_clock::duration::zero()) wake_.receiveFor(wait);
    if (wake_.closed()) return;
    expireDue();
  }
}

void LongPollFeed::deliver(std::vector<Target>& targets, const std::shared_ptr<const std::string>& body) {
  // Every waiting request gets the same response: made once, not per waiter.
  std::shared_ptr<const Response> response;
  ReplyBatch batch(targets.size());
  for (auto& target : targets) {
    if (auto* reply = std::get_if<Reply>(&target)) {
      // Built at the first Reply, so a batch of Answer callbacks, which take the bare body, never
      // pays for it.
      if (!response) response = std::make_shared<const Response>(feedResponse(body));
      std::move(*reply).sendShared(response);
    } else {
      std::get<Answer>(target)(body);
    }
  }
}

void LongPollFeed::handle(Request& request, const Reply& reply) {
  auto outcome = park(request.query, reply);
  if (outcome.body) return reply.send(feedResponse(std::move(outcome.body)));
  // The weak reference lets the feed go while connections are still watched. If an event answers
  // the request before the watch is set, a later cancel finds no ticket and does nothing.
  reply.watchDisconnect([weak = weak_from_this(), ticket = outcome.ticket] {
    if (auto feed = weak.lock()) feed->cancel(ticket);
  });
}

}  // namespace callvane::http
