#include "common/json.h"

#include <gtest/gtest.h>

namespace callvane {
namespace {

TEST(JsonWriter, EscapesLikeTheWireFormat) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"<unknown>", R"("\u003cunknown\u003e")"},
      {"a&b", R"("a\u0026b")"},
      {"q\"b\\s", R"("q\"b\\s")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"\xd0\x9f\xd1\x80\xd0\xb8", "\"\xd0\x9f\xd1\x80\xd0\xb8\""},  // valid UTF-8 kept
      {"bad\xff" "byte", R"("bad\ufffdbyte")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},  // overlong encoding
      {"\xe2\x82", R"("\ufffd\ufffd")"},  // truncated sequence
  };
  for (const auto& c : cases) {
    std::string out;
    appendJsonString(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(JsonWriter, NestsWithCommasAndOmitsEmptyOptionalFields) {
  JsonWriter w;
  w.beginObject().field("a", "1").optionalField("skip", "").optionalField("b", "2");
  w.key("list").beginArray().number(1).string("x").null().beginObject().endObject().endArray();
  w.key("map").stringMap({{"z", "1"}, {"a", "2"}}).field("ok", true).endObject();
  EXPECT_EQ(w.str(), R"({"a":"1","b":"2","list":[1,"x",null,{}],"map":{"a":"2","z":"1"},"ok":true})");
}

TEST(StringMap, RoundTripsAndRefusesNonStringValues) {
  StringMap m{{"Event", "Newchannel"}, {"#", "1"}, {"CallerIDName", "<unknown>"}};
  const std::string json = encodeStringMap(m);
  EXPECT_EQ(json, R"({"#":"1","CallerIDName":"\u003cunknown\u003e","Event":"Newchannel"})");
  auto back = decodeStringMap(json);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);

  for (const char* bad : {R"({"a":1})", R"({"a":null})", R"(["a"])", R"({"a":"b")", ""}) {
    std::string error;
    EXPECT_FALSE(decodeStringMap(bad, &error)) << bad;
    EXPECT_FALSE(error.empty());
  }
}

TEST(JsonRead, MatchesKeysWithoutRegardToCasePreferringExactMatch) {
  simdjson::dom::parser parser;
  simdjson::dom::object o = parser.parse(std::string(R"({"LOG_LEVEL":3,"Name":"x","name":"exact","flag":"yes"})"));
  std::int64_t level = 0;
  std::string name, error;
  EXPECT_TRUE(json::readInt(o, "log_level", level, error));
  EXPECT_EQ(level, 3);
  EXPECT_TRUE(json::readString(o, "name", name, error));
  EXPECT_EQ(name, "exact");
  bool flag = false;
  EXPECT_FALSE(json::readBool(o, "flag", flag, error));
  EXPECT_NE(error.find("cannot unmarshal string"), std::string::npos) << error;
  std::string missing = "kept";
  EXPECT_TRUE(json::readString(o, "absent", missing, error));
  EXPECT_EQ(missing, "kept");
}

// The compact reader scans strings eight bytes at a time: a byte that ends
// or escapes a string must be found at every offset within and across words,
// and the reader must give up (never misread) on an escape or a raw control
// byte wherever it sits.
TEST(CompactReader, StringsEndOrGiveUpAtTheRightByteAtEveryOffset) {
  struct Special {
    char byte;
    bool ends;  // a quote ends the string; the others make the reader give up
  };
  const Special specials[] = {{'"', true}, {'\\', false}, {'\x01', false}, {'\x1f', false}, {'\n', false}};
  for (std::size_t len = 0; len <= 40; ++len) {
    // Bytes either side of the special ones ('!' is 0x21, 0x7f and UTF-8 bytes are plain).
    std::string body;
    for (std::size_t i = 0; i < len; ++i) body += "a!~\x7f\xc3\xa9 #"[i % 8];
    for (const auto& special : specials) {
      const std::string text = "\"" + body + special.byte + "tail\":1";
      json::CompactReader in(text);
      std::string_view out;
      const bool ok = in.string(out);
      EXPECT_EQ(ok, special.ends) << "length " << len << " byte " << int(special.byte);
      if (ok) {
        EXPECT_EQ(out, body) << "length " << len;
        EXPECT_TRUE(in.consume('t')) << "the reader stops right after the closing quote";
      }
    }
    // No closing quote before the end of the text.
    const std::string open = "\"" + body;
    json::CompactReader in(open);
    std::string_view out;
    EXPECT_FALSE(in.string(out)) << "length " << len;
  }
}

TEST(CompactReader, FieldsTakeKnownKeysOnceInAnyOrder) {
  static constexpr std::array<std::string_view, 3> kNames = {"a", "bb", "ccc"};
  struct Case {
    const char* json;
    const char* read;  // the values read, in order; nullptr: gives up
  };
  const Case cases[] = {
      {R"({"a":"1","bb":"2","ccc":"3"})", "123"},
      {R"({"ccc":"3","a":"1"})", "31"},
      {R"({})", ""},
      {R"({"a":"1","a":"2"})", nullptr},       // a key twice
      {R"({"A":"1"})", nullptr},               // another letter case: left to the general decoder
      {R"({"d":"1"})", nullptr},               // unknown
      {R"({"a":"1" ,"bb":"2"})", nullptr},     // whitespace
      {R"({"a":"1","bb":"2",})", nullptr},     // trailing comma
      {R"({"a":"1")", nullptr},                // unclosed
      {R"({"a":1})", nullptr},                 // not a text
      {R"({"a\u0062":"1"})", nullptr},         // escaped key
      {R"({"a":"1","bb")", nullptr},
      {R"({"aa":"1"})", nullptr},
  };
  for (const auto& c : cases) {
    json::CompactReader in(c.json);
    std::string read;
    const bool ok = in.fields(kNames, [&](std::size_t) {
      std::string_view value;
      if (!in.string(value)) return false;
      read += value;
      return true;
    });
    EXPECT_EQ(ok, c.read != nullptr) << c.json;
    if (ok && c.read) {
      EXPECT_EQ(read, c.read) << c.json;
      EXPECT_TRUE(in.atEnd()) << c.json;
    }
  }
}

}  // namespace
}  // namespace callvane
