/*
 * Carries an answer from a route handler to whichever sink its request came from, on any thread.
 * Copies of a Reply share one State whose atomic flag lets a single answer through, and the last
 * copy to go answers 500 if none was sent. A Stream is a mutex-guarded queue between writers and
 * one connection: write() queues and wakes, take() empties the queue and re-arms the wake.
 * ReplyBatch parks per-destination parts in a thread-local batch until the outermost one ends.
 */
#include "http/message.h"

#include <strings.h>

#include <atomic>
#include <utility>

namespace callvane::http {

// Sizes are compared first because strncasecmp alone would accept a key that merely starts with
// `name`. A header present with an empty value looks the same as an absent one.
std::string_view findHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() && ::strncasecmp(key.data(), name.data(), name.size()) == 0) return value;
  }
  return {};
}

const std::string* Request::var(std::string_view name) const {
  for (const auto& [key, value] : vars) {
    if (key == name) return &value;
  }
  return nullptr;
}

Response textResponse(int status, std::string body) {
  Response r(status, std::move(body));
  if (!r.body.empty()) r.header("Content-Type", "text/plain; charset=utf-8");
  return r;
}

Response notFound() {
  Response r = textResponse(404, "404 page not found\n");
  r.header("X-Content-Type-Options", "nosniff");
  return r;
}

// The wake is copied under the lock and run after it is released, so a wake that calls take() at
// once does not deadlock.
bool Stream::write(Piece piece) {
  std::function<void()> wake;
  bool kept = false;
  {
    std::lock_guard lock(mu_);
    if (ended_ || gone_) return false;
    // Reaching the limit exactly is allowed: with a limit of 10 and 8 bytes waiting, a piece of 2
    // is kept, while a piece of 3 makes 11 and ends the stream.
    if (bytes_ + piece->size() > limit_) {
      // Dropped: what is queued goes too, the connection closes at once.
      ended_ = overflowed_ = true;
      pieces_.clear();
      bytes_ = 0;
    } else {
      bytes_ += piece->size();
      pieces_.push_back(std::move(piece));
      kept = true;
    }
    // Runs after an overflow too, since the connection learns of it through take(). While `woken_`
    // is set, further writes stay silent, so a burst costs one wake.
    if (wake_ && !std::exchange(woken_, true)) wake = wake_;
  }
  if (wake) wake();
  return kept;
}

void Stream::end() {
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    if (ended_ || gone_) return;
    ended_ = true;
    if (wake_ && !std::exchange(woken_, true)) wake = wake_;
  }
  if (wake) wake();
}

bool Stream::over() const {
  std::lock_guard lock(mu_);
  return ended_ || gone_;
}

// Does not run `wake` for pieces queued earlier; they stay until the next take().
void Stream::attach(std::function<void()> wake) {
  std::lock_guard lock(mu_);
  wake_ = std::move(wake);
  woken_ = false;
}

Stream::Taken Stream::take() {
  std::lock_guard lock(mu_);
  Taken taken;
  taken.pieces.swap(pieces_);
  taken.bytes = std::exchange(bytes_, 0);
  taken.ended = ended_;
  taken.overflowed = overflowed_;
  // Cleared under the same lock as the swap, so a piece arriving just after it triggers a new wake
  // instead of being stranded.
  woken_ = false;
  return taken;
}

// A write that had already copied the wake can still run it after this returns.
void Stream::detach() {
  std::lock_guard lock(mu_);
  gone_ = true;
  pieces_.clear();
  bytes_ = 0;
  wake_ = nullptr;
}

namespace {
thread_local ReplyBatch* openBatch = nullptr;
}  // namespace

ReplyBatch::ReplyBatch(std::size_t expected) : outer_(openBatch), expected_(expected) {
  if (outer_ == nullptr) openBatch = this;
}

ReplyBatch::~ReplyBatch() {
  if (outer_ != nullptr) return;
  // Cleared before the hand-over, so a reply sent from within handOver() cannot add to `parts_`
  // while it is being walked.
  openBatch = nullptr;
  for (auto& [key, part] : parts_) part->handOver();
}

ReplyBatch* ReplyBatch::current() { return openBatch; }

ReplyBatch::Part* ReplyBatch::find(const void* key) const {
  for (const auto& [k, part] : parts_) {
    if (k == key) return part.get();
  }
  return nullptr;
}

// The reference outlives growth of `parts_`, because each part has its own heap allocation.
// Callers try find() first; a second part under the same key would never be found.
ReplyBatch::Part& ReplyBatch::add(const void* key, std::unique_ptr<Part> part) {
  parts_.emplace_back(key, std::move(part));
  return *parts_.back().second;
}

struct Reply::State {
  std::shared_ptr<ReplySink> sink;
  std::uint64_t request;
  std::atomic<bool> sent{false};

  State(std::shared_ptr<ReplySink> s, std::uint64_t r) : sink(std::move(s)), request(r) {}
  ~State() {
    if (!sent.exchange(true) && sink) sink->complete(request, Response(500));
  }
};

Reply::Reply(std::shared_ptr<ReplySink> sink, std::uint64_t request)
    : state_(std::make_shared<State>(std::move(sink), request)) {}

void Reply::send(Response response) const {
  if (state_->sent.exchange(true)) return;
  state_->sink->complete(state_->request, std::move(response));
}

// Copies the fields one by one, leaving out file and stream; a shared body is passed on by
// pointer, not duplicated.
void ReplySink::completeShared(std::uint64_t request, const std::shared_ptr<const Response>& response,
                               std::shared_ptr<const void> /*keep*/) {
  Response copy(response->status, response->body);
  copy.sharedHeaders = response->sharedHeaders;
  copy.headers = response->headers;
  copy.sharedBody = response->sharedBody;
  complete(request, std::move(copy));
}

void Reply::sendShared(const std::shared_ptr<const Response>& response) && {
  if (state_->sent.exchange(true)) return;
  // Read out before `state_` is moved into the call. The raw pointer stays valid because the moved
  // state owns the sink.
  ReplySink* sink = state_->sink.get();
  const std::uint64_t request = state_->request;
  sink->completeShared(request, response, std::move(state_));
}

void Reply::watchDisconnect(std::function<void()> onGone) const {
  if (state_->sent.load()) return;
  state_->sink->watchDisconnect(state_->request, std::move(onGone));
}

bool Reply::sent() const { return state_->sent.load(); }

namespace {

// Ignores the request number and never reports a disconnect, as there is no connection to lose.
class CallbackSink final : public ReplySink {
 public:
  explicit CallbackSink(std::function<void(Response)> done) : done_(std::move(done)) {}
  void complete(std::uint64_t, Response response) override { done_(std::move(response)); }
  void watchDisconnect(std::uint64_t, std::function<void()>) override {}

 private:
  std::function<void(Response)> done_;
};

}  // namespace

Reply callbackReply(std::function<void(Response)> done) {
  return Reply(std::make_shared<CallbackSink>(std::move(done)), 0);
}

}  // namespace callvane::http
