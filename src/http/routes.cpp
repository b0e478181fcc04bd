/*
 * Turns parsed requests into responses, with install() binding each URL pattern to a handler and
 * to the kind of thread it runs on. JSON history pages take a short path: stored texts are joined
 * into one body, which PageCache can then share between requests. XML pages and user lists go
 * through listResponse instead, entry by entry. File requests pass their Range header to
 * rangeSpan, whose result decides between 200, 206 and 416. The page cache is the one member that
 * handlers change, and it carries its own lock.
 */
#include "http/routes.h"

#include <sys/stat.h>

#include <limits>
#include <utility>

#include "common/json.h"
#include "common/log.h"
#include "http/form.h"
#include "uni/xml.h"

namespace callvane::http {

namespace {

constexpr int kPageSize = 20;
constexpr std::uint64_t kMaxNumber = std::numeric_limits<std::uint64_t>::max();

// A plain substring test: order and q-values in the header are ignored, so
// "text/html,application/xml;q=0.9" selects XML.
bool wantsXml(const Request& request) {
  return request.header("Accept").find("application/xml") != std::string_view::npos;
}

// Shared by Record and Detail, which only need writeXml and writeJson. An empty list still yields
// a well-formed document with an empty "history".
template <typename Entry>
Response listResponse(const Request& request, const std::vector<Entry>& list) {
  Response r(200);
  if (wantsXml(request)) {
    XmlWriter w;
    w.open("history");
    for (const auto& entry : list) entry.writeXml(w);
    w.close();
    r.body = w.take();
    r.header("Content-Type", "application/xml");
  } else {
    JsonWriter w;
    w.beginObject().key("history").beginArray();
    for (const auto& entry : list) entry.writeJson(w);
    w.endArray().endObject();
    r.body = w.take();
    r.header("Content-Type", "application/json");
  }
  r.body.push_back('\n');
  return r;
}

// Reads a run of decimal digits at `pos`, saturating at the largest value.
std::uint64_t readNumber(std::string_view text, std::size_t& pos) {
  std::uint64_t n = 0;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
    const unsigned digit = static_cast<unsigned>(text[pos] - '0');
    // The test runs before multiplying, so n * 10 + digit cannot wrap. Once n is kMaxNumber it
    // stays there, while the loop still steps over the remaining digits.
    n = n > (kMaxNumber - digit) / 10 ? kMaxNumber : n * 10 + digit;
    ++pos;
  }
  return n;
}

// Compares characters directly, so the result depends on no locale and a negative char is simply
// not a digit.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Response httpResponse(const Request& request, const std::vector<Record>& list) { return listResponse(request, list); }
Response httpResponse(const Request& request, const std::vector<Detail>& list) { return listResponse(request, list); }

std::uint64_t parseOffset(std::string_view text) {
  // The largest 64-bit value has 20 digits, so longer text is refused outright, even if it only
  // has leading zeros.
  if (text.empty() || text.size() > 20) return 0;
  std::uint64_t n = 0;
  for (char c : text) {
    if (!isDigit(c)) return 0;
    const unsigned digit = static_cast<unsigned>(c - '0');
    // With n at 1844674407370955161, a next digit of 5 gives exactly kMaxNumber and passes; a 6
    // lowers the limit by one and is refused.
    if (n > (kMaxNumber - digit) / 10) return 0;  // out of range is no number
    n = n * 10 + digit;
  }
  return n;
}

// Callers must look at `unsatisfiable` before using the span, because `length` still holds the
// whole size in that case. For a file of 1000 bytes, "bytes=0-499" gives start 0 and length 500,
// "bytes=500-" gives start 500 and length 500, and "bytes=1000-" is unsatisfiable.
ByteSpan rangeSpan(std::string_view header, std::uint64_t size) {
  ByteSpan span;
  span.length = size;
  if (header.empty()) return span;
  // The first place where "bytes=<digits>-<digits?>" matches; further ranges
  // are ignored.
  static constexpr std::string_view kUnit = "bytes=";
  for (std::size_t at = header.find(kUnit); at != std::string_view::npos; at = header.find(kUnit, at + 1)) {
    std::size_t pos = at + kUnit.size();
    // A suffix range such as "bytes=-500" has no digit here, so it never matches and ends up as a
    // partial reply covering the whole file.
    if (pos >= header.size() || !isDigit(header[pos])) continue;
    const std::uint64_t start = readNumber(header, pos);
    if (pos >= header.size() || header[pos] != '-') continue;
    ++pos;
    const bool hasEnd = pos < header.size() && isDigit(header[pos]);
    const std::uint64_t endAsked = hasEnd ? readNumber(header, pos) : 0;
    // The zero test must come first, since size - 1 would wrap around for an empty file and let
    // any start through.
    if (size == 0 || start > size - 1) {
      span.unsatisfiable = true;
      return span;
    }
    // An end at or past the size is cut to the last byte. This also covers a saturated number, so
    // "bytes=0-99999999999999999999999" on 1000 bytes ends at 999.
    const std::uint64_t end = hasEnd && endAsked < size ? endAsked : size - 1;
    // Reached by a reversed range such as "bytes=5-2". Refusing it here keeps the length below
    // from wrapping.
    if (end < start) {
      span.unsatisfiable = true;
      return span;
    }
    span.start = start;
    span.length = end - start + 1;
    span.partial = true;
    return span;
  }
  // A Range header we cannot read still gets a range reply for the whole
  // file, except for an empty file, where "bytes 0--1/0" would be no range.
  span.partial = size > 0;
  return span;
}

// Works byte by byte, so a space becomes %20, a slash becomes %2F, and each byte of a multi-byte
// UTF-8 character gets its own escape.
std::string escapePathSegment(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size());
  // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative and index
  // outside kHex.
  for (unsigned char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// The handlers registered here capture `this`, so this object must outlive the router's use of
// them. Both helpers wrap a member function the same way and differ only in the Runs value.
void HttpRoutes::install(Router& router) {
  auto inlineRoute = [&](std::string pattern, Match match, Response (HttpRoutes::*handle)(const Request&)) {
    router.add(std::move(pattern), match, Runs::Inline,
               [this, handle](Request& request, const Reply& reply) { reply.send((this->*handle)(request)); });
  };
  // Downloads, commands and subscriptions may wait on other systems: they
  // run on worker threads so the I/O threads keep serving.
  auto blockingRoute = [&](std::string pattern, Match match, Response (HttpRoutes::*handle)(const Request&)) {
    router.add(std::move(pattern), match, Runs::Blocking,
               [this, handle](Request& request, const Reply& reply) { reply.send((this->*handle)(request)); });
  };
  inlineRoute("/history", Match::Exact, &HttpRoutes::handleMainRequest);
  inlineRoute("/history/{offset}", Match::Exact, &HttpRoutes::handleMainRequest);
  inlineRoute("/history/users/{user}", Match::Exact, &HttpRoutes::handleUserRequest);
  blockingRoute("/history/record", Match::Prefix, &HttpRoutes::handleRecordRequest);
  // Opening a file may wait on the disk or a stalled mount: a worker does
  // it; the I/O thread only sends what is already open.
  blockingRoute("/history/files/{record}", Match::Prefix, &HttpRoutes::handleFileRequest);
  blockingRoute("/pbx/invoke", Match::Prefix, &HttpRoutes::handleInvoke);
  blockingRoute("/pbx/subscribe", Match::Prefix, &HttpRoutes::handleSubscribe);
  blockingRoute("/pbx/unsubscribe", Match::Prefix, &HttpRoutes::handleUnsubscribe);
}

std::shared_ptr<const std::string> PageCache::find(std::uint64_t offset, std::uint64_t generation) const {
  std::lock_guard lock(mu_);
  const auto it = pages_.find(offset);
  // An entry of another generation counts as a miss but stays in the map; a later keep() for the
  // same offset replaces its body.
  if (it == pages_.end() || it->second.generation != generation) return nullptr;
  return it->second.body;
}

void PageCache::keep(std::uint64_t offset, std::uint64_t generation, std::shared_ptr<const std::string> body) {
  // Declared before the lock because locals are destroyed in reverse order: the mutex is released
  // first, then the replaced body.
  std::shared_ptr<const std::string> dropped;  // freed outside the lock
  std::lock_guard lock(mu_);
  // There is no eviction order: a new offset arriving at 64 pages empties the whole map. Replacing
  // a page already held does not trigger this.
  if (pages_.size() >= kMaxPages && pages_.find(offset) == pages_.end()) pages_.clear();
  Page& page = pages_[offset];
  // Two threads can read the same offset at different generations and arrive in either order. A
  // fresh entry has generation 0, so it never stops the first body.
  if (page.generation > generation) return;  // a newer reading got here first
  page.generation = generation;
  dropped = std::exchange(page.body, std::move(body));
}

Response HttpRoutes::handleMainRequest(const Request& request) {
  const std::string* offset = request.var("offset");
  // A missing or malformed offset becomes 0, so such a request gets the page read from offset 0
  // and no error.
  const std::uint64_t from = offset ? parseOffset(*offset) : 0;
  if (!wantsXml(request)) {
    // Built once and shared by JSON pages, so a cached page needs neither a header list nor a body
    // of its own.
    static const auto kHeaders = std::make_shared<const HeaderList>(HeaderList{{"Content-Type", "application/json"}});
    Response r(200);
    r.sharedHeaders = kHeaders;
    // A page read while the store wrote, or from a store that cannot tell
    // (odd or 0 generation), is served once and not kept.
    const std::uint64_t generation = h_->Generation();
    const bool keepable = generation != 0 && generation % 2 == 0;
    if (keepable) {
      if (auto page = pages_.find(from, generation)) {
        r.sharedBody = std::move(page);
        return r;
      }
    }
    // The stored texts are the page's entries as they are: no decoding and
    // encoding of each record per request.
    static constexpr std::string_view kHead = R"({"history":[)";
    std::string body;
    body.reserve(16 * 1024);
    body = kHead;
    // The entries land between kHead and the closing text, so `body` must already hold the head
    // when this is called.
    auto count = h_->GetRangeJson("history", recordKey(from), kPageSize, body);
    if (!count) return textResponse(200, count.error().text + "\n");
    body += "]}\n";
    r.sharedBody = std::make_shared<const std::string>(std::move(body));
    // The second reading of the generation proves that no write came between: if it moved, the
    // body may mix old and new entries and is only sent, not kept.
    if (keepable && h_->Generation() == generation) pages_.keep(from, generation, r.sharedBody);
    return r;
  }
  auto records = h_->GetRange("history", recordKey(from), kPageSize);
  if (!records) return textResponse(200, records.error().text + "\n");
  return httpResponse(request, *records);
}

Response HttpRoutes::handleUserRequest(const Request& request) {
  const std::string* user = request.var("user");
  auto details = h_->GetReverse("users/user_" + (user ? *user : std::string()), kPageSize);
  if (!details) return textResponse(200, details.error().text + "\n");
  return httpResponse(request, *details);
}

Response HttpRoutes::handleRecordRequest(const Request& request) {
  static constexpr std::string_view kPrefix = "/history/record";
  // Only the first occurrence of the prefix is removed and the slash after it stays, so
  // "/history/record/abc" asks for "/abc".
  std::string name = request.target;
  if (const auto at = name.find(kPrefix); at != std::string::npos) name.erase(at, kPrefix.size());
  auto path = r_->GetPath(name);
  if (!path) {
    log::error("cannot retrieve record", {{"error", path.error().text}});
    return textResponse(200, path.error().text);
  }
  return textResponse(200, "http://" + std::string(request.header("Host")) + "/history/files/" +
                               escapePathSegment(*path));
}

Response HttpRoutes::handleFileRequest(const Request& request) {
  const std::string* name = request.var("record");
  auto file = r_->GetFile(name ? *name : std::string());
  // The error names the directory's path on this host: the client is
  // told no more than that there is no such file.
  if (!file) return textResponse(404, "not found");
  struct stat st {};
  // Checks the descriptor already open rather than the path, so type and size belong to the very
  // file that is sent. A directory or device is answered like a missing file.
  if (::fstat(file->fd(), &st) != 0 || !S_ISREG(st.st_mode)) return textResponse(404, "not found");
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const ByteSpan span = rangeSpan(request.header("Range"), size);
  if (span.unsatisfiable) return Response(416);

  Response r(span.partial ? 206 : 200);
  r.header("Connection", "keep-alive");
  r.header("Accept-Ranges", "bytes");
  r.header("Content-Type", "audio/mpeg");
  if (span.partial) {
    // A partial span has at least one byte, so the subtraction cannot wrap. The first 500 bytes of
    // 1000 give "bytes 0-499/1000".
    r.header("Content-Range", "bytes " + std::to_string(span.start) + "-" +
                                  std::to_string(span.start + span.length - 1) + "/" + std::to_string(size));
  }
  // The open file moves into the response, so it must come after the last use of `file`.
  r.file = std::move(*file);
  r.fileOffset = span.start;
  r.fileLength = span.length;
  return r;
}

Response HttpRoutes::handleInvoke(const Request& request) {
  // The command name comes from the query string, while the body is handed on unparsed as the
  // command's input.
  const std::string command = FormValues::parse(request.query).get("command");
  if (c_ == nullptr) return Response(500);
  Response r(200, c_->Invoke(command, request.body));
  r.header("Content-Type", "application/json");
  return r;
}

namespace {

// Form values come from the body of a POST, PUT or PATCH only; the query
// string is never consulted.
FormValues bodyForm(const Request& request) {
  const bool bodyMethod = request.method == "POST" || request.method == "PUT" || request.method == "PATCH";
  // Other methods or content types give an empty form, so the handlers below answer 400 for a
  // missing field.
  if (!bodyMethod || !isFormContentType(request.header("Content-Type"))) return {};
  return FormValues::parse(request.body);
}

}  // namespace

Response HttpRoutes::handleSubscribe(const Request& request) {
  const FormValues form = bodyForm(request);
  const std::string user = form.get("user");
  const std::string extension = form.get("extension");
  const std::string session = form.get("session");
  // Fields are checked in a fixed order and the first one missing is named, so an empty form
  // reports 'extension'.
  if (extension.empty()) return textResponse(400, "Missing 'extension'");
  if (user.empty()) return textResponse(400, "Missing 'user'");
  if (session.empty()) return textResponse(400, "Missing 'session'");
  if (sub_ == nullptr) return Response(500);
  sub_->Subscribe(session, user, extension);
  return Response(200);
}

Response HttpRoutes::handleUnsubscribe(const Request& request) {
  const std::string session = bodyForm(request).get("session");
  if (session.empty()) return textResponse(400, "Missing 'session'");
  if (sub_ == nullptr) return Response(500);
  sub_->Unsubscribe(session);
  return Response(200);
}

}  // namespace callvane::http
