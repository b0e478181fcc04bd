// libFuzzer target for the HTTP module's byte-level readers: query and form
// decoding, route matching, Range headers and the long-poll query, all fed
// the same input. Build with -DCALLVANE_FUZZ=ON and clang.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/form.h"
#include "http/longpoll_feed.h"
#include "http/router.h"
#include "http/routes.h"

using namespace callvane::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const FormValues values = FormValues::parse(text);
  (void)values.get("timeout");
  (void)percentDecode(text, true);
  (void)isFormContentType(text);
  std::vector<std::pair<std::string, std::string>> vars;
  for (const char* pattern : {"/history", "/history/{offset}", "/history/users/{user}", "/history/files/{record}"}) {
    (void)matchPattern(pattern, Match::Exact, text, vars);
    (void)matchPattern(pattern, Match::Prefix, text, vars);
  }
  const ByteSpan span = rangeSpan(text, size);
  if (!span.unsatisfiable && span.start + span.length > size) __builtin_trap();
  (void)parseOffset(text);
  (void)escapePathSegment(text);

  static LongPollFeed* feed = [] {
    FeedOptions options;
    options.timerThread = false;
    return new LongPollFeed(options);
  }();
  auto outcome = feed->poll(text, [](const std::shared_ptr<const std::string>&) {});
  if (outcome.ticket) feed->cancel(outcome.ticket);
  return 0;
}
