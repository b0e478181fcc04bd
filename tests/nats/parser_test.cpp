#include "nats/parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "nats/errors.h"
#include "nats/headers.h"
#include "nats/url.h"

namespace callvane::nats {
namespace {

// Records what the parser reports, as text, so runs can be compared.
struct Recorder : ParserHandler {
  std::vector<std::string> events;
  void onMsg(std::string_view subject, std::string_view reply, bool hasReply, std::uint64_t sid,
             std::string_view payload) override {
    events.push_back("MSG " + std::string(subject) + (hasReply ? " reply=" + std::string(reply) : "") +
                     " sid=" + std::to_string(sid) + " [" + std::string(payload) + "]");
  }
  void onHMsg(std::string_view subject, std::string_view reply, bool hasReply, std::uint64_t sid,
              std::string_view headers, std::string_view payload) override {
    events.push_back("HMSG " + std::string(subject) + (hasReply ? " reply=" + std::string(reply) : "") +
                     " sid=" + std::to_string(sid) + " {" + std::string(headers) + "} [" + std::string(payload) + "]");
  }
  void onPing() override { events.push_back("PING"); }
  void onPong() override { events.push_back("PONG"); }
  void onInfo(std::string_view json) override { events.push_back("INFO " + std::string(json)); }
  void onErr(std::string_view text) override { events.push_back("ERR " + std::string(text)); }
};

std::vector<std::string> parseWhole(const std::string& input, Error* err = nullptr) {
  Recorder r;
  Parser p(r);
  Error e = p.parse(input);
  if (err) *err = e;
  return r.events;
}

struct Case {
  const char* name;
  std::string input;
  std::vector<std::string> expected;
};

std::vector<Case> validCases() {
  const std::string big(3000, 'x');
  return {
      {"msg", "MSG foo 1 5\r\nhello\r\n", {"MSG foo sid=1 [hello]"}},
      {"msg with reply", "MSG foo 1 bar 5\r\nhello\r\n", {"MSG foo reply=bar sid=1 [hello]"}},
      {"empty payload", "MSG foo 7 0\r\n\r\n", {"MSG foo sid=7 []"}},
      {"payload with line ends", "MSG a 2 4\r\n\r\n\r\n\r\n", {"MSG a sid=2 [\r\n\r\n]"}},
      {"tabs and runs of blanks", "MSG\t foo  3 \t bar\t2\r\nhi\r\n", {"MSG foo reply=bar sid=3 [hi]"}},
      {"payload over the scratch size", "MSG big 9 3000\r\n" + big + "\r\n", {"MSG big sid=9 [" + big + "]"}},
      {"ping pong ok", "PING\r\nPONG\r\n+OK\r\n", {"PING", "PONG"}},
      {"lower case",
       "ping\r\npong\r\nmsg q 1 1\r\nz\r\ninfo {}\r\n-err 'x'\r\n",
       {"PING", "PONG", "MSG q sid=1 [z]", "INFO {}", "ERR 'x'"}},
      {"info", "INFO {\"server_id\":\"a\"}\r\n", {"INFO {\"server_id\":\"a\"}"}},
      {"err", "-ERR 'Stale Connection'\r\n", {"ERR 'Stale Connection'"}},
      {"sequence",
       "MSG a 1 1\r\nA\r\nPING\r\nMSG b 2 r 1\r\nB\r\n",
       {"MSG a sid=1 [A]", "PING", "MSG b reply=r sid=2 [B]"}},
      {"hmsg", "HMSG foo 1 22 33\r\nNATS/1.0\r\nBar: Baz\r\n\r\nHello NATS!\r\n",
       {"HMSG foo sid=1 {NATS/1.0\r\nBar: Baz\r\n\r\n} [Hello NATS!]"}},
      {"no responders", "HMSG _INBOX.x 3 16 16\r\nNATS/1.0 503\r\n\r\n\r\nPONG\r\n",
       {"HMSG _INBOX.x sid=3 {NATS/1.0 503\r\n\r\n} []", "PONG"}},
      {"hmsg with reply between messages",
       "MSG a 1 1\r\nA\r\nhmsg b 2 r 12 13\r\nNATS/1.0\r\n\r\nB\r\nMSG c 3 1\r\nC\r\n",
       {"MSG a sid=1 [A]", "HMSG b reply=r sid=2 {NATS/1.0\r\n\r\n} [B]", "MSG c sid=3 [C]"}},
  };
}

TEST(NatsParser, DeliversEveryLineWhole) {
  for (const Case& c : validCases()) {
    Error e;
    EXPECT_EQ(parseWhole(c.input, &e), c.expected) << c.name;
    EXPECT_FALSE(e) << c.name << ": " << e.text;
  }
}

// The result must not depend on where the socket splits the stream.
TEST(NatsParser, SameResultAtEverySplit) {
  for (const Case& c : validCases()) {
    for (std::size_t cut = 0; cut <= c.input.size(); ++cut) {
      Recorder r;
      Parser p(r);
      Error e1 = p.parse(std::string_view(c.input).substr(0, cut));
      Error e2 = p.parse(std::string_view(c.input).substr(cut));
      ASSERT_FALSE(e1 || e2) << c.name << " cut " << cut;
      ASSERT_EQ(r.events, c.expected) << c.name << " cut " << cut;
    }
  }
}

TEST(NatsParser, SameResultFedOneByteAtATimeTwice) {
  for (const Case& c : validCases()) {
    Recorder r;
    Parser p(r);
    for (int round = 0; round < 2; ++round) {
      for (char b : c.input) ASSERT_FALSE(p.parse(std::string_view(&b, 1))) << c.name;
    }
    std::vector<std::string> twice = c.expected;
    twice.insert(twice.end(), c.expected.begin(), c.expected.end());
    EXPECT_EQ(r.events, twice) << c.name;
  }
}

// A message split across chunks must not keep views into the first chunk:
// the reader reuses its buffer for the next read.
TEST(NatsParser, SplitMessageSurvivesReuseOfTheReadBuffer) {
  Recorder r;
  Parser p(r);
  std::string first = "MSG subject.one 4 reply.two 2000\r\n" + std::string(500, 'a');
  const std::string second = std::string(1500, 'b') + "\r\n";
  ASSERT_FALSE(p.parse(first));
  std::fill(first.begin(), first.end(), '#');
  ASSERT_FALSE(p.parse(second));
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ(r.events[0],
            "MSG subject.one reply=reply.two sid=4 [" + std::string(500, 'a') + std::string(1500, 'b') + "]");
}

TEST(NatsParser, ReportsMalformedInput) {
  struct ErrorCase {
    std::string input;
    std::string text;
  };
  const std::vector<ErrorCase> cases = {
      {"FOO\r\n", "nats: Parse Error [0]: 'FOO\r\n'"},
      {"\r\n", "nats: Parse Error [0]: '\r\n'"},
      {"PING\r\n\r\nPING\r\n", "nats: Parse Error [0]: '\r\nPING\r\n'"},
      {"PX\r\n", "nats: Parse Error [17]: 'X\r\n'"},
      {"MSGfoo\r\n", "nats: Parse Error [12]: 'foo\r\n'"},
      {"-ERX\r\n", "nats: Parse Error [6]: 'X\r\n'"},
      {"MSG foo x 5\r\nhello\r\n", "nats: processMsgArgs Bad or Missing Sid: 'foo x 5'"},
      {"MSG foo 1 -5\r\n", "nats: processMsgArgs Bad or Missing Size: 'foo 1 -5'"},
      {"MSG foo 1\r\n", "nats: processMsgArgs Parse Error: 'foo 1'"},
      {"MSG a b c d e\r\n", "nats: processMsgArgs Parse Error: 'a b c d e'"},
      {"MSG foo 1 99999999999999999999\r\n", "nats: processMsgArgs Bad or Missing Size: 'foo 1 99999999999999999999'"},
      {"MSG foo 1 70000000\r\n", "nats: maximum payload exceeded"},
      {"HX\r\n", "nats: Parse Error [30]: 'X\r\n'"},
      {"HMSG foo 1 5\r\n", "nats: processHeaderMsgArgs Parse Error: 'foo 1 5'"},
      {"HMSG foo 1 r 2 3 4\r\n", "nats: processHeaderMsgArgs Parse Error: 'foo 1 r 2 3 4'"},
      {"HMSG foo 1 9 5\r\n", "nats: processHeaderMsgArgs Bad or Missing Size: 'foo 1 9 5'"},
      {"HMSG foo x 1 5\r\n", "nats: processHeaderMsgArgs Bad or Missing Sid: 'foo x 1 5'"},
      {"HMSG foo 1 1 70000000\r\n", "nats: maximum payload exceeded"},
  };
  for (const ErrorCase& c : cases) {
    Error e;
    parseWhole(c.input, &e);
    EXPECT_EQ(e.text, c.text) << c.input;
  }
}

// Found by fuzzing: a CR inside an argument counted differently when the
// argument was carried over a chunk boundary, so the same bytes parsed to a
// different message (or an error) depending on where the socket cut them.
TEST(NatsParser, CarriageReturnInsideAnArgumentParsesTheSameAtEverySplit) {
  const std::vector<std::string> inputs = {
      "MSG foo 1 bar 5\rh\nello\r\nPING\r\n",
      "MSG foo 1 5\r\r\nhello\r\n",
      "-ERR a\rb\r\nPING\r\n",
      "INFO {}\r \r\nPONG\r\n",
  };
  for (const std::string& input : inputs) {
    Recorder whole;
    Parser p(whole);
    const Error wholeError = p.parse(input);
    for (std::size_t cut = 0; cut <= input.size(); ++cut) {
      Recorder r;
      Parser split(r);
      Error e = split.parse(input.substr(0, cut));
      if (!e) e = split.parse(input.substr(cut));
      EXPECT_EQ(r.events, whole.events) << input << " cut " << cut;
      EXPECT_EQ(static_cast<bool>(e), static_cast<bool>(wholeError)) << input << " cut " << cut;
    }
  }
}

TEST(NatsParser, RefusesPayloadsAboveTheServerLimit) {
  Recorder r;
  Parser p(r, 10);
  EXPECT_FALSE(p.parse("MSG a 1 10\r\n0123456789\r\n"));
  EXPECT_EQ(p.parse("MSG a 1 11\r\n").text, "nats: maximum payload exceeded");
}

TEST(NatsParser, RefusesEndlessControlLines) {
  Recorder r;
  Parser p(r);
  Error e;
  const std::string chunk(64 * 1024, 'x');
  ASSERT_FALSE(p.parse("INFO "));
  for (int i = 0; i < 20 && !e; ++i) e = p.parse(chunk);
  EXPECT_EQ(e.text, "nats: maximum control line exceeded");
}

TEST(NatsHeaders, ReadsStatusAndFields) {
  auto plain = parseHeaders("NATS/1.0\r\nBar: Baz\r\nbar:  two words \r\nBar: Baz\r\n\r\n");
  ASSERT_TRUE(plain) << plain.error().text;
  EXPECT_EQ(plain->status, 0);
  const std::vector<std::pair<std::string, std::string>> fields = {{"Bar", "Baz"}, {"bar", "two words"}, {"Bar", "Baz"}};
  EXPECT_EQ(plain->fields, fields);
  auto noResponders = parseHeaders("NATS/1.0 503\r\n\r\n");
  ASSERT_TRUE(noResponders);
  EXPECT_EQ(noResponders->status, kNoRespondersStatus);
  auto described = parseHeaders("NATS/1.0 408 Request Timeout\r\nNats-Pending-Messages: 1\r\n\r\n");
  ASSERT_TRUE(described);
  EXPECT_EQ(described->status, 408);
  EXPECT_EQ(described->description, "Request Timeout");
  ASSERT_EQ(described->fields.size(), 1u);

  for (const char* bad : {"", "NATS/1.0", "NATS/1.0\r\n", "HTTP/1.0\r\n\r\n", "NATS/1.0 5x3\r\n\r\n",
                          "NATS/1.0 5030\r\n\r\n", "NATS/1.0\r\nNoColon\r\n\r\n", "NATS/1.0\r\n: v\r\n\r\n",
                          "NATS/1.0\r\nA B: v\r\n\r\n", "NATS/1.0\r\n\r\nextra", "NATS/1.0x\r\n\r\n"}) {
    EXPECT_FALSE(parseHeaders(bad)) << bad;
  }
  std::string many = "NATS/1.0\r\n";
  for (std::size_t i = 0; i <= kMaxHeaderFields; ++i) many += "K: v\r\n";
  EXPECT_FALSE(parseHeaders(many + "\r\n"));
}

// The block written for HPUB reads back as written; fields that would break
// the block are refused.
TEST(NatsHeaders, WrittenBlockReadsBackAndBadFieldsAreRefused) {
  const std::vector<std::pair<std::string, std::string>> fields = {{"Nats-Msg-Id", "1702.5.1702.5-1"},
                                                                   {"X", "two words"}};
  std::string block;
  ASSERT_FALSE(encodeHeaders(fields, block));
  EXPECT_EQ(block, "NATS/1.0\r\nNats-Msg-Id: 1702.5.1702.5-1\r\nX: two words\r\n\r\n");
  auto back = parseHeaders(block);
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(back->fields, fields);
  for (const auto& bad : std::vector<std::pair<std::string, std::string>>{
           {"", "v"}, {"A B", "v"}, {"A:", "v"}, {"A", "line\r\nInjected: 1"}, {"A", "v\n"}}) {
    EXPECT_TRUE(encodeHeaders({bad}, block)) << bad.first << "=" << bad.second;
  }
}

// Random blocks and random mutations of valid ones: the reader never reads
// out of bounds (the test build has ASan) and never keeps more than the limit.
TEST(NatsHeaders, SurvivesRandomBlocks) {
  std::mt19937 random(20);
  const std::string seed = "NATS/1.0 503 No Responders\r\nA: b\r\nNats-Msg-Id: 7\r\n\r\n";
  const std::string alphabet = "NATS/1.0 :\r\nab5";
  for (int round = 0; round < 20000; ++round) {
    std::string block = seed;
    const int edits = 1 + static_cast<int>(random() % 6);
    for (int e = 0; e < edits && !block.empty(); ++e) {
      const std::size_t at = random() % block.size();
      switch (random() % 3) {
        case 0:
          block[at] = alphabet[random() % alphabet.size()];
          break;
        case 1:
          block.erase(at, 1 + random() % 4);
          break;
        default:
          block.insert(at, 1, alphabet[random() % alphabet.size()]);
      }
    }
    if (round % 4 == 0) block.resize(random() % 64);
    auto parsed = parseHeaders(block);
    if (parsed) {
      EXPECT_LE(parsed->fields.size(), kMaxHeaderFields);
    }
  }
}

TEST(NatsErrors, NormalizesServerErrorLines) {
  EXPECT_EQ(normalizeErr("-ERR 'Authorization Violation'"), "authorization violation");
  EXPECT_EQ(normalizeErr("  'Stale Connection'  "), "stale connection");
  EXPECT_EQ(normalizeErr("-ERR 'Permissions Violation for Publish to \"x\"'"),
            "permissions violation for publish to \"x\"");
  EXPECT_EQ(error(Err::Timeout).text, "nats: timeout");
  EXPECT_EQ(error(Err::ReconnectBufExceeded).text, "nats: outbound buffer limit exceeded");
  EXPECT_EQ(error(Err::Timeout).kind, ErrorKind::Timeout);
  EXPECT_EQ(error(Err::ConnectionClosed).kind, ErrorKind::Closed);
  EXPECT_EQ(error(Err::NoResponders).text, "nats: no responders available for request");
}

TEST(NatsUrl, ParsesServerUrls) {
  auto u = parseUrl("nats://alice:s%40cret@example.org:4333");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "nats");
  EXPECT_EQ(u->host, "example.org");
  EXPECT_EQ(u->port, "4333");
  EXPECT_TRUE(u->hasUser && u->hasPassword);
  EXPECT_EQ(u->user, "alice");
  EXPECT_EQ(u->password, "s@cret");

  auto token = parseUrl("tls://tok@127.0.0.1");
  ASSERT_TRUE(token);
  EXPECT_EQ(token->scheme, "tls");
  EXPECT_EQ(token->hostPort, "127.0.0.1:4222");
  EXPECT_TRUE(token->hasUser);
  EXPECT_FALSE(token->hasPassword);

  auto v6 = parseUrl("nats://[::1]:5000");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->text(), "nats://[::1]:5000");

  EXPECT_TRUE(parseUrl("localhost:4222"));
  EXPECT_FALSE(parseUrl("nats://"));
  EXPECT_FALSE(parseUrl("nats://host:port"));
  EXPECT_FALSE(parseUrl("nats://host:99999"));
  EXPECT_FALSE(parseUrl("nats://a:%zz@host"));
}

}  // namespace
}  // namespace callvane::nats
