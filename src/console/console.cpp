#include "console/console.h"

#include <openssl/sha.h>

#include <charconv>
#include <limits>
#include <utility>

#include "common/json.h"
#include "common/log.h"
#include "delivery/base64.h"
#include "http/access.h"

namespace callvane::console {

namespace {

constexpr std::string_view kHistorySection = "history";
constexpr std::string_view kActiveCalls = "provider.v1.cmd.calls.active";
constexpr std::string_view kPresence = "provider.v1.cmd.extensions.presence";

std::optional<std::uint64_t> recordNumber(const Record& record) {
  std::uint64_t n = 0;
  const char* end = record.No.data() + record.No.size();
  auto [at, ec] = std::from_chars(record.No.data(), end, n);
  if (ec != std::errc() || at != end) return std::nullopt;
  return n;
}

// The number of the first record at or after number `from`; nullopt when
// there is none (or it cannot be read).
Expected<std::optional<std::uint64_t>> firstAtOrAfter(History& history, std::uint64_t from) {
  auto found = history.GetRange(kHistorySection, recordKey(from), 1);
  if (!found) return found.error();
  if (found->empty()) return std::optional<std::uint64_t>();
  return recordNumber(found->front());
}

// "'sha256-<Base64>'" of the text between the page's first `open` and
// the next `close` tag: the policy then lets that one inline block run and
// nothing else, should markup ever reach the page.
std::string inlineHash(std::string_view open, std::string_view close) {
  const std::string_view text = page();
  const auto start = text.find(open);
  const auto end = start == std::string_view::npos ? start : text.find(close, start + open.size());
  if (end == std::string_view::npos) return "'none'";
  const std::string_view block = text.substr(start + open.size(), end - start - open.size());
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(block.data()), block.size(), digest);
  return "'sha256-" + delivery::base64Encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest)) + "'";
}

const std::string& pagePolicy() {
  static const std::string policy = "default-src 'none'; script-src " + inlineHash("<script>", "</script>") +
                                    "; style-src " + inlineHash("<style>", "</style>") +
                                    "; connect-src 'self'; img-src data:; base-uri 'none'; form-action 'none'; "
                                    "frame-ancestors 'none'";
  return policy;
}

}  // namespace

// A browser on the stream. Until its opening picture is written it is held:
// events routed meanwhile wait in `pending` and follow the picture.
struct Console::Client {
  std::shared_ptr<http::Stream> stream;
  bool held = true;                          // guarded by Console::mu_
  std::vector<http::Stream::Piece> pending;  // guarded by Console::mu_
  std::size_t pendingBytes = 0;              // guarded by Console::mu_
};

std::string sseFrame(std::string_view name, std::string_view data) {
  std::string frame;
  frame.reserve(name.size() + data.size() + 24);
  frame += "event: ";
  frame += name;
  frame += '\n';
  // Every line of the data gets its own field; the browser joins them with
  // line feeds again. A carriage return would also end a line there.
  std::size_t start = 0;
  for (;;) {
    const auto end = data.find_first_of("\r\n", start);
    frame += "data: ";
    frame += data.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    frame += '\n';
    if (end == std::string_view::npos) break;
    start = end + 1;
    if (data[end] == '\r' && start < data.size() && data[start] == '\n') ++start;
  }
  frame += '\n';
  return frame;
}

Expected<std::vector<Record>> newestRecords(History& history, int n) {
  std::vector<Record> none;
  if (n <= 0) return none;
  auto first = firstAtOrAfter(history, 0);
  if (!first) return first.error();
  if (!*first) return none;
  // The largest number in use: every number up to `low` has a record at or
  // after it, nothing lies beyond `high`.
  std::uint64_t low = **first;
  std::uint64_t high = std::numeric_limits<std::uint64_t>::max();
  while (low < high) {
    const std::uint64_t probe = low + (high - low) / 2 + 1;
    auto next = firstAtOrAfter(history, probe);
    if (!next) return next.error();
    if (*next && **next >= probe) {
      low = **next;
    } else {
      high = probe - 1;
    }
  }
  const auto want = static_cast<std::uint64_t>(n);
  std::vector<Record> page;
  // A gap in the numbers leaves the page short: look further back, a few
  // times, each time twice as far.
  for (std::uint64_t span = want; span <= want << 16; span *= 2) {
    const std::uint64_t from = low >= span - 1 ? low - (span - 1) : 0;
    auto range = history.GetRange(kHistorySection, recordKey(from), static_cast<int>(span));
    if (!range) return range.error();
    page = std::move(*range);
    if (page.size() >= want || from == 0) break;
  }
  if (page.size() > want) page.erase(page.begin(), page.end() - static_cast<std::ptrdiff_t>(want));
  return page;
}

Console::Console(api::CommandInterface* commands, History* history, ConsoleOptions options)
    : commands_(commands), history_(history), options_(options) {}

Console::~Console() { close(); }

void Console::install(http::Router& router) {
  router.add("/console", http::Match::Exact, http::Runs::Inline, [](http::Request&, const http::Reply& reply) {
    http::Response r(200, std::string(page()));
    r.header("Content-Type", "text/html; charset=utf-8");
    r.header("Cache-Control", "no-store");
    // The page loads nothing from anywhere, runs only its own script and
    // nothing may frame it.
    r.header("Content-Security-Policy", pagePolicy());
    r.header("X-Content-Type-Options", "nosniff");
    r.header("Referrer-Policy", "no-referrer");
    reply.send(std::move(r));
  });
  // The page hands the token it was given (a form, or "#token=" in its
  // address) here once, as a bearer token; the answer keeps it in an
  // HttpOnly cookie that the browser sends with the event stream, which
  // cannot carry headers. Asked without a token, the answer says whether
  // the cookie (or an open server) lets the page in: the access check runs
  // before this handler.
  router.add("/console/session", http::Match::Exact, http::Runs::Inline,
             [secure = options_.secureCookie](http::Request& request, const http::Reply& reply) {
               http::Response r(204);
               r.header("Cache-Control", "no-store");
               const std::string_view token = http::bearerToken(request);
               if (!token.empty() && http::validToken(token)) {
                 r.header("Set-Cookie", "callvane_token=" + std::string(token) +
                                            "; Path=/console; HttpOnly; SameSite=Strict" + (secure ? "; Secure" : ""));
               }
               reply.send(std::move(r));
             });
  // The opening picture reads the model and the history file: a worker
  // thread does that, never an I/O thread.
  router.add("/console/events", http::Match::Exact, http::Runs::Blocking,
             [this](http::Request&, const http::Reply& reply) {
               http::Response r(200);
               r.header("Content-Type", "text/event-stream; charset=utf-8");
               r.header("Cache-Control", "no-store");
               r.header("X-Accel-Buffering", "no");  // a proxy in front must pass events on at once
               r.header("X-Content-Type-Options", "nosniff");
               r.stream = open();
               reply.send(std::move(r));
             });
}

std::shared_ptr<http::Stream> Console::open() {
  auto client = std::make_shared<Client>();
  client->stream = std::make_shared<http::Stream>(options_.clientBuffer);
  {
    std::lock_guard lock(mu_);
    clients_.push_back(client);
    count_.store(clients_.size(), std::memory_order_relaxed);
  }
  client->stream->write("retry: " + std::to_string(options_.retryMs) + "\n\n");
  client->stream->write(picture());
  release(client);
  return client->stream;
}

std::string Console::picture() const {
  // Named apart from every universal event ("calls", "presence", ...), which
  // carry the same kinds of records one at a time.
  std::string out;
  if (commands_ != nullptr) {
    // Streamed query replies: one envelope per line, the pieces first.
    out += sseFrame("snapshot.calls", commands_->Invoke(kActiveCalls, "{}"));
    out += sseFrame("snapshot.presence", commands_->Invoke(kPresence, "{}"));
  }
  if (history_ != nullptr) {
    JsonWriter w;
    w.beginObject().key("history").beginArray();
    if (auto records = newestRecords(*history_, options_.historyPage)) {
      for (const auto& record : *records) record.writeJson(w);
    } else {
      log::warning("console cannot read the call history", {{"error", records.error().text}});
    }
    w.endArray().endObject();
    out += sseFrame("snapshot.history", w.str());
  }
  out += sseFrame("snapshot.ready", "{}");
  return out;
}

void Console::release(const std::shared_ptr<Client>& client) {
  std::lock_guard lock(mu_);
  client->held = false;
  bool open = true;
  for (auto& piece : client->pending) {
    if (!(open = client->stream->write(std::move(piece)))) break;
  }
  client->pending.clear();
  client->pending.shrink_to_fit();
  if (!open) std::erase(clients_, client);
  count_.store(clients_.size(), std::memory_order_relaxed);
}

void Console::routed(std::string_view name, std::string_view json) {
  // Most of the time nobody watches: then an event costs one load.
  if (count_.load(std::memory_order_relaxed) == 0) return;
  const auto frame = std::make_shared<const std::string>(sseFrame(name, json));
  std::lock_guard lock(mu_);
  std::erase_if(clients_, [&](const std::shared_ptr<Client>& client) {
    if (!client->held) return !client->stream->write(frame);
    // Held back by a picture still being taken: kept within the same bound.
    client->pendingBytes += frame->size();
    if (client->pendingBytes > options_.clientBuffer) {
      client->stream->end();
      client->pending.clear();
      return true;
    }
    client->pending.push_back(frame);
    return false;
  });
  count_.store(clients_.size(), std::memory_order_relaxed);
}

void Console::close() {
  std::vector<std::shared_ptr<Client>> clients;
  {
    std::lock_guard lock(mu_);
    clients.swap(clients_);
    count_.store(0, std::memory_order_relaxed);
  }
  for (auto& client : clients) client->stream->end();
}

std::size_t Console::clients() const {
  std::lock_guard lock(mu_);
  return clients_.size();
}

}  // namespace callvane::console
