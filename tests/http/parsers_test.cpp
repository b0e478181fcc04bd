// The byte-level pieces of the HTTP module, fed text directly: URL
// decoding and forms, route patterns, history offsets and Range headers.
#include <gtest/gtest.h>

#include "http/form.h"
#include "http/router.h"
#include "http/routes.h"

namespace callvane::http {
namespace {

// Checks the parsing helpers by themselves, with no server and no state shared between tests. Most
// tests are tables in which a row holds one input and its expected result, and a failure prints
// the row's input. Much of the input is malformed on purpose, because these helpers give it a
// defined result instead of an error: a bad pair is dropped, a bad offset becomes 0 and an
// unreadable range means the whole file.
TEST(Form, DecodesPairsAndDropsMalformedOnes) {
  struct Case {
    std::string text;
    std::vector<std::pair<std::string, std::string>> pairs;
  };
  // Text is split at "&", then at the first "=", and only then decoded. So "a=1=2" keeps "1=2" as
  // its value, and "%26" can put a "&" inside a value. The last row gives its length, 5, because
  // the zero byte would otherwise end the literal.
  const std::vector<Case> cases = {
      {"", {}},
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"a=1&a=2", {{"a", "1"}, {"a", "2"}}},
      {"a", {{"a", ""}}},
      {"a=", {{"a", ""}}},
      {"=v", {{"", "v"}}},
      {"&&a=1&", {{"a", "1"}}},
      {"a=x%20y+z", {{"a", "x y z"}}},
      {"a=%2B%26%3D", {{"a", "+&="}}},
      {"k%41=%e2%82%ac", {{"kA", "\xe2\x82\xac"}}},
      {"a=1=2", {{"a", "1=2"}}},
      {"bad=%zz&ok=1", {{"ok", "1"}}},  // a malformed escape drops its pair only
      {"bad=%2&ok=1", {{"ok", "1"}}},
      {"bad=%&ok=1", {{"ok", "1"}}},
      {"a=1;b=2&c=3", {{"c", "3"}}},  // ";" is no separator
      {std::string("n=a\0b", 5), {{"n", std::string("a\0b", 3)}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormValues::parse(c.text).pairs(), c.pairs) << c.text;
  }
  // get() returns the first of repeated values and "" for a missing key. find() is what tells a
  // key sent empty from one not sent.
  const FormValues v = FormValues::parse("x=1&x=2&y=");
  EXPECT_EQ(v.get("x"), "1");
  EXPECT_EQ(v.get("missing"), "");
  EXPECT_EQ(v.find("y"), std::optional<std::string>(""));
  EXPECT_EQ(v.find("missing"), std::nullopt);
}

TEST(Form, ContentTypeOfForms) {
  EXPECT_TRUE(isFormContentType("application/x-www-form-urlencoded"));
  // Letter case, surrounding blanks and parameters after ";" are ignored.
  EXPECT_TRUE(isFormContentType(" Application/X-WWW-Form-URLEncoded ; charset=UTF-8"));
  EXPECT_FALSE(isFormContentType(""));
  EXPECT_FALSE(isFormContentType("multipart/form-data; boundary=x"));
  // One letter more is another type, so comparing only the beginning would not do.
  EXPECT_FALSE(isFormContentType("application/x-www-form-urlencodedx"));
}

TEST(Router, PatternsMatchWholeSegments) {
  struct Case {
    std::string pattern;
    Match match;
    std::string path;
    bool matches;
    std::string var;  // the one variable's value when it matches
  };
  // Exact must use up the path, while Prefix lets more follow, even inside a segment:
  // "/history/record" takes "/history/recordings/x". A variable takes one segment, which must not
  // be empty and must decode.
  const std::vector<Case> cases = {
      {"/history", Match::Exact, "/history", true, ""},
      {"/history", Match::Exact, "/history/", false, ""},
      {"/history/{offset}", Match::Exact, "/history/12", true, "12"},
      {"/history/{offset}", Match::Exact, "/history/", false, ""},
      {"/history/{offset}", Match::Exact, "/history/1/2", false, ""},
      {"/history/{offset}", Match::Exact, "/history/a%20b", true, "a b"},
      {"/history/{offset}", Match::Exact, "/history/a%2Fb", true, "a/b"},  // decoded after splitting
      {"/history/{offset}", Match::Exact, "/history/%zz", false, ""},
      {"/history/record", Match::Prefix, "/history/record", true, ""},
      {"/history/record", Match::Prefix, "/history/recordings/x", true, ""},
      {"/history/record", Match::Prefix, "/history/recor", false, ""},
      {"/history/files/{record}", Match::Prefix, "/history/files/a.mp3/more", true, "a.mp3"},
      {"/history/files/{record}", Match::Prefix, "/history/files/", false, ""},
      {"/history/files/{record}", Match::Prefix, "/history/files//x", false, ""},
      {"/events", Match::Exact, "/events/", false, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> vars;
    EXPECT_EQ(matchPattern(c.pattern, c.match, c.path, vars), c.matches) << c.pattern << " " << c.path;
    // vars is new for each row, so a size of 1 shows that this match alone set it.
    if (c.matches && !c.var.empty()) {
      ASSERT_EQ(vars.size(), 1u);
      EXPECT_EQ(vars[0].second, c.var);
    }
  }
}

TEST(Router, FirstMatchingRouteWins) {
  Router router;
  std::string hit;
  auto handler = [&](std::string name) {
    // The name is captured by value because the parameter is gone once the factory returns; hit
    // outlives the handlers.
    return [&hit, name](Request&, const Reply&) { hit = name; };
  };
  // "/a/b" fits both routes, and the one added first wins. "/a/b/c" has a segment too many for the
  // exact pattern and falls through to the prefix.
  router.add("/a/{x}", Match::Exact, Runs::Inline, handler("exact"));
  router.add("/a/b", Match::Prefix, Runs::Inline, handler("prefix"));
  std::vector<std::pair<std::string, std::string>> vars;
  Request request;
  const Reply reply = callbackReply([](Response) {});
  router.find("/a/b", vars)->handler(request, reply);
  EXPECT_EQ(hit, "exact");
  router.find("/a/b/c", vars)->handler(request, reply);
  EXPECT_EQ(hit, "prefix");
  EXPECT_EQ(router.find("/a", vars), nullptr);
}

TEST(Offsets, UnsignedDecimalOrZero) {
  EXPECT_EQ(parseOffset("0"), 0u);
  EXPECT_EQ(parseOffset("42"), 42u);
  EXPECT_EQ(parseOffset("18446744073709551615"), 18446744073709551615ull);
  // One above the largest 64-bit value gives 0; it neither wraps nor stops at the maximum.
  EXPECT_EQ(parseOffset("18446744073709551616"), 0u);
  EXPECT_EQ(parseOffset("+1"), 0u);
  EXPECT_EQ(parseOffset("1a"), 0u);
  EXPECT_EQ(parseOffset(""), 0u);
}

TEST(Ranges, SpanTable) {
  struct Case {
    std::string header;
    std::uint64_t size;
    bool unsatisfiable, partial;
    std::uint64_t start, length;
  };
  const std::uint64_t big = 5'000'000'000ull;  // beyond 32 bits
  // The last byte is inclusive: 4000000000-4100000000 has length 100000001. An end past the file,
  // or too large for 64 bits, is cut to the file's end, while a start at or past the size is
  // unsatisfiable. A "bytes=" header without a usable range is still partial, but covers the whole
  // file.
  const std::vector<Case> cases = {
      {"", 1000, false, false, 0, 1000},
      {"bytes=0-0", 1000, false, true, 0, 1},
      {"bytes=4999999999-", big, false, true, 4999999999ull, 1},
      {"bytes=4000000000-4100000000", big, false, true, 4000000000ull, 100000001},
      {"bytes=5000000000-", big, true, false, 0, 0},
      {"bytes=18446744073709551615-", big, true, false, 0, 0},
      {"bytes=0-18446744073709551616", big, false, true, 0, big},
      {"bytes=abc", 1000, false, true, 0, 1000},
      {"bytes=5", 1000, false, true, 0, 1000},  // no hyphen: no match, whole file
      {"bytes=x-1, bytes=7-8", 1000, false, true, 7, 2},
      {"", 0, false, false, 0, 0},
      {"bytes=-5", 0, false, false, 0, 0},  // empty file and no usable range: plain 200
      {"bytes=0-", 0, true, false, 0, 0},
  };
  for (const auto& c : cases) {
    const ByteSpan s = rangeSpan(c.header, c.size);
    SCOPED_TRACE(c.header + " of " + std::to_string(c.size));
    EXPECT_EQ(s.unsatisfiable, c.unsatisfiable);
    // Start and length have no meaning here, so the zeros in those rows are not compared.
    if (c.unsatisfiable) continue;
    EXPECT_EQ(s.partial, c.partial);
    EXPECT_EQ(s.start, c.start);
    EXPECT_EQ(s.length, c.length);
  }
}

TEST(Links, PathSegmentEscaping) {
  EXPECT_EQ(escapePathSegment("rec-1.wav.mp3"), "rec-1.wav.mp3");
  // Escaping "/" keeps the name in one path segment, and escaping "%" keeps it from being decoded
  // into something else.
  EXPECT_EQ(escapePathSegment("a b/c?d#e%"), "a%20b%2Fc%3Fd%23e%25");
}

}  // namespace
}  // namespace callvane::http
