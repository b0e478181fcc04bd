// The HTTP exchange as the route handlers see it, free of the network
// library: a Request read in full, a Response to send, and a Reply through
// which a handler answers, at once or later from another thread.
//
// Handlers receive a Request they own and must call Reply::send exactly once
// (later calls are ignored). A Reply that is dropped unsent answers 500, so
// a forgotten path never leaves a client hanging.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "history/records_getter.h"

namespace callvane::http {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Case-insensitive lookup of the first header named `name`; empty if absent.
std::string_view findHeader(const HeaderList& headers, std::string_view name);

struct Request {
  std::string method;  // as sent: "GET", "POST", ...
  std::string target;  // path and query as sent, not decoded
  std::string path;    // target up to "?" (absolute-form targets lose scheme and host)
  std::string query;   // after "?", not decoded; empty when absent
  HeaderList headers;
  std::string body;
  std::string remote;  // the client's IP address
  // Path variables of the matched route, percent-decoded.
  std::vector<std::pair<std::string, std::string>> vars;

  std::string_view header(std::string_view name) const { return findHeader(headers, name); }
  // The value of path variable `name`; nullptr when the route has none.
  const std::string* var(std::string_view name) const;
};

// A response body written piece by piece for as long as both ends want it
// (Server-Sent Events). Any thread may write; the connection that sends the
// response takes the pieces in order and writes them as they come. At most
// `limit` bytes may wait for the connection: a write past that ends the
// stream and the connection is closed, so a client that cannot keep up is
// dropped, never waited for. Writers learn that a stream is over (client
// gone, server closing, dropped) from write() returning false.
class Stream {
 public:
  using Piece = std::shared_ptr<const std::string>;

  explicit Stream(std::size_t limit) : limit_(limit) {}
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Queues `piece`; never blocks. False once the stream is over, or when the
  // piece would pass the limit (the stream is then over too).
  bool write(Piece piece);
  bool write(std::string text) { return write(std::make_shared<const std::string>(std::move(text))); }
  // Ends the stream from the writer's side: what is queued is still sent,
  // then the connection closes.
  void end();
  // Whether writes are refused now.
  bool over() const;

  // The connection's side. `wake` runs (on the writing thread, without the
  // stream's lock) when there is something to take; once per take().
  void attach(std::function<void()> wake);
  struct Taken {
    std::vector<Piece> pieces;
    std::size_t bytes = 0;
    bool ended = false;       // send these, then close
    bool overflowed = false;  // close at once
  };
  Taken take();
  // The connection has closed: writes fail from now on.
  void detach();

 private:
  const std::size_t limit_;
  mutable std::mutex mu_;
  std::vector<Piece> pieces_;   // guarded by mu_
  std::size_t bytes_ = 0;       // queued, not yet taken; guarded by mu_
  bool ended_ = false;          // guarded by mu_
  bool overflowed_ = false;     // guarded by mu_
  bool gone_ = false;           // guarded by mu_
  bool woken_ = false;          // a wake is on its way; guarded by mu_
  std::function<void()> wake_;  // guarded by mu_
};

struct Response {
  int status = 200;
  // Headers shared by many replies (the long-poll feed's), written first.
  std::shared_ptr<const HeaderList> sharedHeaders;
  HeaderList headers;
  std::string body;
  // A body shared by many replies (one long-poll event sent to every
  // waiter); used instead of `body` when set.
  std::shared_ptr<const std::string> sharedBody;
  // A file body: `fileLength` bytes from `fileOffset` of `file`, sent after
  // the headers in pieces. Used when `file` is open.
  history::FileHandle file;
  std::uint64_t fileOffset = 0;
  std::uint64_t fileLength = 0;
  // A streamed body: sent without a length for as long as the stream lasts,
  // then the connection closes. Used instead of `body` when set.
  std::shared_ptr<Stream> stream;

  Response() = default;
  Response(int s, std::string b = {}) : status(s), body(std::move(b)) {}  // NOLINT: implicit on purpose
  Response& header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  const std::string& text() const { return sharedBody ? *sharedBody : body; }
};

// A plain-text reply ("text/plain; charset=utf-8" unless the body is empty).
Response textResponse(int status, std::string body);
// The reply to a path no route matches: 404 "404 page not found\n".
Response notFound();

// Where a Reply lands: the connection that read the request.
class ReplySink {
 public:
  virtual ~ReplySink() = default;
  virtual void complete(std::uint64_t request, Response response) = 0;
  // One response answering many requests (Reply::sendShared). `keep` holds
  // the reply's own state (and so this sink) until the answer is written;
  // `response` is shared with the other requests and never changed. By
  // default the sink gets a copy of it through complete().
  virtual void completeShared(std::uint64_t request, const std::shared_ptr<const Response>& response,
                              std::shared_ptr<const void> keep);
  virtual void watchDisconnect(std::uint64_t request, std::function<void()> onGone) = 0;
};

// Gathers the replies sent on the thread that opens it, for as long as it
// lives, so that a burst of them (one long-poll event answering thousands
// of requests) reaches each I/O thread of the server in one hand-over, with
// one wake-up, instead of one each. Batches opened inside an open one join
// it. The replies are handed over when the outermost batch ends.
class ReplyBatch {
 public:
  // `expected`: about how many replies will be sent, so that what gathers
  // them is sized once (0: not known).
  explicit ReplyBatch(std::size_t expected = 0);
  ~ReplyBatch();
  ReplyBatch(const ReplyBatch&) = delete;
  ReplyBatch& operator=(const ReplyBatch&) = delete;

  // For ReplySinks: what one destination (an I/O thread) gathers, handed
  // over once when the batch ends.
  class Part {
   public:
    virtual ~Part() = default;
    virtual void handOver() = 0;
  };
  // The batch open on this thread, or null.
  static ReplyBatch* current();
  std::size_t expected() const { return expected_; }
  // The part gathered under `key` (one per destination), or null.
  Part* find(const void* key) const;
  Part& add(const void* key, std::unique_ptr<Part> part);

 private:
  ReplyBatch* outer_;
  std::size_t expected_;
  std::vector<std::pair<const void*, std::unique_ptr<Part>>> parts_;
};

class Reply {
 public:
  Reply(std::shared_ptr<ReplySink> sink, std::uint64_t request);
  Reply(const Reply&) = default;
  Reply& operator=(const Reply&) = default;
  Reply(Reply&&) noexcept = default;
  Reply& operator=(Reply&&) noexcept = default;
  ~Reply() = default;

  // Answers the request; any thread, first call only.
  void send(Response response) const;
  // Answers with a response shared by many requests (one published event
  // to every waiter): nothing is copied or counted per request, and the
  // reply's state goes along with the answer to the connection's thread.
  // Its status, headers and body are sent (not a file or a stream). This
  // Reply is spent (empty) afterwards.
  void sendShared(const std::shared_ptr<const Response>& response) &&;
  // Runs `onGone` (on an I/O thread) if the client closes its connection
  // before the answer is sent. For handlers that answer late.
  void watchDisconnect(std::function<void()> onGone) const;
  bool sent() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Makes a Reply that hands the response to `done` (tests, or callers
// without a connection).
Reply callbackReply(std::function<void(Response)> done);

}  // namespace callvane::http
