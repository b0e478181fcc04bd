/*
 * Feeds literal AMI text to the parser, drains the results and compares them with expected maps,
 * then checks the message type and the wire writer against plain maps in the same way. The parser
 * is incremental: a test feeds bytes, asks for results until more input is needed, and may then
 * feed again. The cases centre on the places where that can go wrong, such as input cut in
 * mid-line, repeated headers, size limits and line breaks inside values.
 */
#include "ami/ami_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace callvane {
namespace {

// What a parser has produced so far; `error` stays empty unless the parser failed.
struct Parsed {
  std::vector<std::string> greetings;
  std::vector<StringMap> messages;
  std::string error;
};

// Takes the earlier results and returns them extended, so a test can feed and drain in turns and
// still compare the whole stream at the end. It must return on Error as well as on NeedMore: the
// error is reported again at each call, and the loop would never end.
Parsed drain(AmiParser& parser, Parsed parsed = {}) {
  while (true) {
    switch (parser.next()) {
      case AmiParser::Result::NeedMore:
        return parsed;
      case AmiParser::Result::Greeting:
        parsed.greetings.push_back(parser.greeting());
        break;
      case AmiParser::Result::Message:
        parsed.messages.push_back(parser.takeMessage().toMap());
        break;
      case AmiParser::Result::Error:
        parsed.error = parser.error();
        return parsed;
    }
  }
}

// Besides plain headers this holds a value with a colon of its own, a header without a space after
// the colon, an empty value, and a last message that ends its lines with a bare line feed.
const std::string kStream =
    "Asterisk Call Manager/5.0.1\r\n"
    "Response: Success\r\nActionID: 1\r\nMessage: Authentication accepted\r\n\r\n"
    "Event: Newchannel\r\nChannel: PJSIP/201-00000001\r\nCallerIDName: Alice: the boss\r\n"
    "Exten:202\r\nEmpty:\r\n\r\n"
    "\r\n"  // a stray blank line between messages
    "Event: Hangup\nCause: 16\n\n";

// The size is asserted before the messages are indexed. A failed ASSERT leaves only this function,
// not the test that called it.
void expectStream(const Parsed& parsed) {
  ASSERT_EQ(parsed.error, "");
  ASSERT_EQ(parsed.greetings, std::vector<std::string>{"Asterisk Call Manager/5.0.1"});
  ASSERT_EQ(parsed.messages.size(), 3u);
  EXPECT_EQ(parsed.messages[0],
            (StringMap{{"Response", "Success"}, {"ActionID", "1"}, {"Message", "Authentication accepted"}}));
  EXPECT_EQ(parsed.messages[1], (StringMap{{"Event", "Newchannel"},
                                           {"Channel", "PJSIP/201-00000001"},
                                           {"CallerIDName", "Alice: the boss"},
                                           {"Exten", "202"},
                                           {"Empty", ""}}));
  EXPECT_EQ(parsed.messages[2], (StringMap{{"Event", "Hangup"}, {"Cause", "16"}}));
}

TEST(AmiParser, ReadsGreetingAndMessagesWhateverTheSplit) {
  {
    AmiParser parser;
    parser.feed(kStream);
    expectStream(drain(parser));
  }
  // The network may cut the stream anywhere: at every byte offset, and in
  // one-byte pieces.
  for (std::size_t cut = 0; cut <= kStream.size(); ++cut) {
    AmiParser parser;
    parser.feed(std::string_view(kStream).substr(0, cut));
    // Draining between the two pieces makes the parser stop at the cut and resume from it; without
    // this the pieces could simply be joined before any parsing. The cuts at 0 and at the full
    // length also feed it an empty piece.
    Parsed parsed = drain(parser);
    parser.feed(std::string_view(kStream).substr(cut));
    expectStream(drain(parser, std::move(parsed)));
  }
  AmiParser parser;
  Parsed parsed;
  for (char c : kStream) {
    parser.feed(std::string_view(&c, 1));
    parsed = drain(parser, std::move(parsed));
  }
  expectStream(parsed);
}

TEST(AmiParser, ServerSideHasNoGreeting) {
  // With false the parser expects no greeting, so the first line is already a header.
  AmiParser parser(false);
  parser.feed("Action: Ping\r\nActionID: 7\r\n\r\n");
  Parsed parsed = drain(parser);
  EXPECT_TRUE(parsed.greetings.empty());
  ASSERT_EQ(parsed.messages.size(), 1u);
  EXPECT_EQ(parsed.messages[0].at("Action"), "Ping");
}

TEST(AmiParser, KeepsTheLastOfRepeatedHeadersAndSkipsFreeText) {
  AmiParser parser(false);
  // The two lines without a colon must leave no trace in the map, nor end the message early.
  parser.feed("Response: Follows\r\nVariable: a=1\r\nVariable: b=2\r\nfree text output\r\n--END COMMAND--\r\n\r\n");
  Parsed parsed = drain(parser);
  ASSERT_EQ(parsed.messages.size(), 1u);
  EXPECT_EQ(parsed.messages[0], (StringMap{{"Response", "Follows"}, {"Variable", "b=2"}}));
}

TEST(AmiMessage, WritesTheSameJsonAsItsMapAndSetReplacesEveryRepeat) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  // The map is the reference: adding a header to the message must have the same visible effect as
  // insert_or_assign. Names differ by case, so in the last row "b" ends as 4 and "B" stays 2.
  const Headers cases[] = {
      {},
      {{"Event", "Newchannel"}, {"Channel", "PJSIP/201-1"}, {"#", "7"}},
      {{"Variable", "a=1"}, {"Response", "Follows"}, {"Variable", "b=2"}, {"Variable", "c=3"}},
      {{"CallerIDName", "<Alice & \"Bob\"> \xc3\xa9t\xc3\xa9 \\ \x01 \xff"}, {"", "empty name"}, {"B", ""}},
      {{"b", "1"}, {"B", "2"}, {"a", "3"}, {"b", "4"}, {"Ab", "5"}, {"a", "6"}},
  };
  // Longer than what is sorted on the stack, in descending order, with
  // repeats and names past ASCII; and as many as fit on the stack.
  std::vector<Headers> all(std::begin(cases), std::end(cases));
  Headers many;
  // The names run H10 down to H0, then H69 down to H1, so H1 to H10 occur twice. H10 is first 80
  // and finally 10, the value that must win.
  for (int i = 80; i > 0; --i) many.push_back({"H" + std::to_string(i % 70), std::to_string(i)});
  many.push_back({"\xff", "high"});
  many.push_back({"A", "first"});
  all.push_back(many);
  // Two neighbouring sizes, 64 and 65 headers, taken from the end so that both include "\xff" and
  // "A".
  all.emplace_back(many.end() - 64, many.end());
  all.emplace_back(many.end() - 65, many.end());
  for (const Headers& headers : all) {
    AmiMessage message;
    StringMap map;
    for (const auto& [name, value] : headers) {
      message.add(name, value);
      map.insert_or_assign(name, value);
    }
    EXPECT_EQ(message.toMap(), map);
    EXPECT_EQ(message.json(), encodeStringMap(map));
    for (const auto& [name, value] : map) EXPECT_EQ(message.find(name), value);
    EXPECT_EQ(message.find("Missing"), std::nullopt);

    // Some cases hold "b" twice, others not at all, so this covers both replacing and adding.
    message.set("b", "set");
    map.insert_or_assign("b", "set");
    EXPECT_EQ(message.json(), encodeStringMap(map));
    EXPECT_EQ(AmiMessage(map).json(), encodeStringMap(map));
  }
}

TEST(AmiParser, LimitsLineLengthAndHeaderCount) {
  {
    AmiParser parser(false);
    // The line has no end yet: the parser must fail on length alone instead of collecting input
    // until a line break comes.
    parser.feed("Event: x\r\nLong: " + std::string(AmiParser::kMaxLine, 'a'));
    EXPECT_NE(drain(parser).error, "");
    EXPECT_EQ(parser.next(), AmiParser::Result::Error) << "the error sticks";
  }
  {
    // A line of exactly the limit is fine.
    AmiParser parser(false);
    // "Long: " takes 6 bytes, so name, separator and value together make exactly kMaxLine; the
    // line break is not counted.
    const std::string value(AmiParser::kMaxLine - 6, 'a');
    parser.feed("Long: " + value + "\r\n\r\n");
    Parsed parsed = drain(parser);
    ASSERT_EQ(parsed.error, "");
    ASSERT_EQ(parsed.messages.size(), 1u);
    EXPECT_EQ(parsed.messages[0].at("Long"), value);
  }
  {
    AmiParser parser(false);
    std::string many;
    // The <= gives one header more than kMaxHeaders. No blank line follows, so the error has to
    // come before the message is complete.
    for (std::size_t i = 0; i <= AmiParser::kMaxHeaders; ++i) many += "H" + std::to_string(i) + ": v\r\n";
    parser.feed(many);
    EXPECT_NE(drain(parser).error, "");
  }
}

TEST(AmiMessage, WritesHeadersInWireFormAndRefusesLineBreaks) {
  std::string out;
  // The result is an error text, empty on success. Action goes first on the wire although
  // "ActionID" is listed ahead of it here.
  EXPECT_EQ(appendAmiMessage(out, {{"ActionID", "42"}, {"Channel", "PJSIP/201"}, {"Action", "Hangup"}}), "");
  EXPECT_EQ(out, "Action: Hangup\r\nActionID: 42\r\nChannel: PJSIP/201\r\n\r\n");

  // Written as it stands, the first value would put a second Action header on the wire. A bare
  // line feed, a lone carriage return and a break inside a name must be refused too.
  const std::vector<StringMap> smuggling = {
      {{"Action", "SetVar"}, {"Value", "x\r\nAction: Originate"}},
      {{"Action", "SetVar"}, {"Value", "x\nAction: Originate"}},
      {{"Action", "SetVar"}, {"Value", "x\r"}},
      {{"Action", "SetVar"}, {"Bad\r\nName", "x"}},
  };
  for (const auto& headers : smuggling) {
    // The earlier content shows that a refusal neither appends a partial message nor clears what
    // the caller had already gathered.
    std::string wire = "kept";
    EXPECT_NE(appendAmiMessage(wire, headers), "");
    EXPECT_EQ(wire, "kept") << "nothing is written for a refused message";
  }
}

}  // namespace
}  // namespace callvane
