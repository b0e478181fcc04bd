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

}  // namespace
}  // namespace callvane
