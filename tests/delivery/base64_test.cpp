/*
 * Checks the Base64 codec both ways against fixed pairs, with each padding length, binary bytes
 * and the characters + and /, then gives the decoder texts it must refuse.
 */
#include "delivery/base64.h"

#include <gtest/gtest.h>

namespace callvane::delivery {
namespace {

TEST(Base64, EncodesAndDecodesWithPadding) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {std::string("\xff\xfe\x00\x01", 4), "//4AAQ=="},
      {R"({"a":"<b>"})", "eyJhIjoiPGI+In0="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(c.bytes), c.text) << c.bytes;
    EXPECT_EQ(base64Decode(c.text), c.bytes) << c.text;
  }
}

TEST(Base64, RejectsWhatIsNotPaddedStandardBase64) {
  // Covers missing, misplaced and inner padding, the URL-safe alphabet and a space.
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zg==Zg==", "Zm9-", "Zm9_", "Zm 9v", "=Zm9"}) {
    EXPECT_FALSE(base64Decode(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace callvane::delivery
