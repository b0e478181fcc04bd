#include "nats/encoders.h"

#include <gtest/gtest.h>

#include <string>

namespace callvane::nats {
namespace {

TEST(NatsEncoders, ThreeAreRegisteredAtStart) {
  EXPECT_NE(EncoderForType("json"), nullptr);
  EXPECT_NE(EncoderForType("obj"), nullptr);
  EXPECT_NE(EncoderForType("default"), nullptr);
  EXPECT_EQ(EncoderForType("yaml"), nullptr);
}

TEST(NatsEncoders, DefaultEncoderWritesPlainText) {
  auto enc = EncoderForType("default");
  EXPECT_EQ(*enc->Encode("s", Value{}), "");
  EXPECT_EQ(*enc->Encode("s", Value{std::string("hi")}), "hi");
  EXPECT_EQ(*enc->Encode("s", Value{Bytes{'a', 'b'}}), "ab");
  EXPECT_EQ(*enc->Encode("s", Value{true}), "true");
  EXPECT_EQ(*enc->Encode("s", Value{std::int64_t{-42}}), "-42");
  EXPECT_EQ(*enc->Encode("s", Value{2.5}), "2.5");
}

TEST(NatsEncoders, DefaultEncoderReadsByTargetType) {
  auto enc = EncoderForType("default");
  bool flag = false;
  EXPECT_FALSE(enc->Decode("s", "T", &flag));
  EXPECT_TRUE(flag);
  EXPECT_FALSE(enc->Decode("s", "False", &flag));
  EXPECT_FALSE(flag);
  EXPECT_TRUE(enc->Decode("s", "yes", &flag));
  EXPECT_FALSE(flag) << "a failed decode leaves the target alone";

  std::int64_t n = 7;
  EXPECT_FALSE(enc->Decode("s", "-123", &n));
  EXPECT_EQ(n, -123);
  EXPECT_TRUE(enc->Decode("s", "12x", &n));
  EXPECT_EQ(n, -123);
  std::int32_t low = 0;
  EXPECT_FALSE(enc->Decode("s", "4294967297", &low));
  EXPECT_EQ(low, 1) << "cut to the low 32 bits";
  double d = 0;
  EXPECT_FALSE(enc->Decode("s", "1.25", &d));
  EXPECT_EQ(d, 1.25);
  std::string text;
  EXPECT_FALSE(enc->Decode("s", "as is", &text));
  EXPECT_EQ(text, "as is");

  std::uint64_t u = 0;
  EXPECT_EQ(enc->Decode("s", "1", &u).text, "nats: Default Encoder can't decode to type uint64");
}

TEST(NatsEncoders, JsonEncoderStripsOneLayerOfQuotesForTexts) {
  auto enc = EncoderForType("json");
  std::string text;
  EXPECT_FALSE(enc->Decode("s", "\"ok\"", &text));
  EXPECT_EQ(text, "ok");
  EXPECT_FALSE(enc->Decode("s", "\"", &text));
  EXPECT_EQ(text, "\"");
  EXPECT_EQ(*enc->Encode("s", Value{std::string("a<b")}), "\"a\\u003cb\"");
  EXPECT_EQ(*enc->Encode("s", Value{}), "null");
  EXPECT_EQ(*enc->Encode("s", Value{Bytes{'h', 'i'}}), "\"aGk=\"");
  std::int64_t n = 0;
  EXPECT_FALSE(enc->Decode("s", "17", &n));
  EXPECT_EQ(n, 17);
  bool b = false;
  EXPECT_TRUE(enc->Decode("s", "17", &b));
  EXPECT_TRUE(enc->Decode("s", "{", &n));
}

TEST(NatsEncoders, ObjectStreamRoundTripsEveryKind) {
  auto enc = EncoderForType("obj");
  std::string text;
  ASSERT_FALSE(enc->Decode("s", *enc->Encode("s", Value{std::string("hello")}), &text));
  EXPECT_EQ(text, "hello");
  std::int64_t n = 0;
  ASSERT_FALSE(enc->Decode("s", *enc->Encode("s", Value{std::int64_t{-9000000000}}), &n));
  EXPECT_EQ(n, -9000000000);
  double d = 0;
  ASSERT_FALSE(enc->Decode("s", *enc->Encode("s", Value{3.75}), &d));
  EXPECT_EQ(d, 3.75);
  bool b = false;
  ASSERT_FALSE(enc->Decode("s", *enc->Encode("s", Value{true}), &b));
  EXPECT_TRUE(b);
  EXPECT_TRUE(enc->Decode("s", *enc->Encode("s", Value{true}), &n));
  EXPECT_TRUE(enc->Decode("s", "", &n));
}

TEST(NatsEncoders, RegisterReplacesAnEarlierEncoder) {
  auto original = EncoderForType("default");
  RegisterEncoder("default", EncoderForType("json"));
  EXPECT_EQ(EncoderForType("default"), EncoderForType("json"));
  RegisterEncoder("default", original);
  EXPECT_EQ(EncoderForType("default"), original);
}

}  // namespace
}  // namespace callvane::nats
