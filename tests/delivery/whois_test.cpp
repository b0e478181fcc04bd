#include "delivery/whois.h"

#include <gtest/gtest.h>

#include "fakes.h"

namespace callvane::delivery {
namespace {

using testing::FakeQueue;

TEST(WhoisResponse, DecodesKeysInAnyLetterCase) {
  auto reply = decodeWhoisResponse(
      R"({"data":{"CLIENT":"Acme","responsible":[{"assigned":"manual","EMPLOYEE":"Ann","extension":"201"}],)"
      R"("IS_EMPLOYEE":true,"Extension":"205","other":1},"ignored":[1]})");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Data.Client, "Acme");
  ASSERT_EQ(reply->Data.Responsible.size(), 1u);
  EXPECT_EQ(reply->Data.Responsible[0].Assigned, "manual");
  EXPECT_EQ(reply->Data.Responsible[0].Employee, "Ann");
  EXPECT_EQ(reply->Data.Responsible[0].Extension, "201");
  EXPECT_TRUE(reply->Data.IsEmployee);
  EXPECT_EQ(reply->Data.Extension, "205");
}

TEST(WhoisResponse, RepliesThatDoNotDecode) {
  for (const char* bad : {"", "not json", "[]", R"({"Data":"x"})", R"({"Data":{"Client":5}})",
                          R"({"Data":{"Responsible":{}}})", R"({"Data":{"Responsible":["x"]}})",
                          R"({"Data":{"is_employee":"yes"}})"}) {
    std::string error;
    EXPECT_FALSE(decodeWhoisResponse(bad, &error)) << bad;
    EXPECT_FALSE(error.empty()) << bad;
  }
  // No data at all is an answer that knows nothing.
  auto empty = decodeWhoisResponse(R"({})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Data.Client, "");
}

TEST(Whois, AsksTheCrmAndCachesOnlyWhenAsked) {
  FakeQueue mq([](std::string_view, std::string_view) -> Expected<std::string> {
    return std::string(R"({"Data":{"Client":"Acme"}})");
  });
  Whois whois(mq);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(whois.whois("+100", true));
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(whois.whois("+100", false));
  const auto requests = mq.requests();
  ASSERT_EQ(requests.size(), 3u) << "one cached ask, then every uncached one";
  EXPECT_EQ(requests[0].subject, "crm.v1.cmd.whois");
  EXPECT_EQ(requests[0].data, R"({"Number":"+100"})");
  EXPECT_EQ(whois.cached(), 1u);
}

TEST(Whois, FailuresAreReturnedAndNotCached) {
  int calls = 0;
  FakeQueue mq([&](std::string_view, std::string_view) -> Expected<std::string> {
    ++calls;
    if (calls == 1) return Error(ErrorKind::Timeout, "nats: timeout");
    return std::string("garbage");
  });
  Whois whois(mq);
  auto first = whois.whois("+100", true);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text, "nats: timeout");
  EXPECT_FALSE(whois.whois("+100", true));
  EXPECT_EQ(whois.cached(), 0u);
  // While stopping only the cache answers.
  whois.setCacheOnly(true);
  EXPECT_FALSE(whois.whois("+100", true));
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace callvane::delivery

namespace callvane::delivery {
namespace {

// Only requests that reach the CRM count; a time-out counts as one and has
// no latency, while any answer (even one that does not decode) has.
TEST(Whois, MetricsCountRequestsTimeoutsAndAnswerTimes) {
  metrics::Registry registry;
  FakeQueue mq([](std::string_view, std::string_view message) -> Expected<std::string> {
    if (message.find("\"slow\"") != std::string_view::npos) return Error(ErrorKind::Timeout, "nats: timeout");
    if (message.find("\"bad\"") != std::string_view::npos) return std::string("not json");
    return std::string(R"({"Data":{"Client":"Acme"}})");
  });
  Whois whois(mq);
  ASSERT_FALSE(whois.attachMetrics(registry));
  EXPECT_TRUE(whois.whois("100", true));
  EXPECT_TRUE(whois.whois("100", true));  // from the cache
  EXPECT_FALSE(whois.whois("slow", true));
  EXPECT_FALSE(whois.whois("bad", false));
  const std::string text = registry.render();
  EXPECT_NE(text.find("callvane_whois_requests_total 3\n"), std::string::npos) << text;
  EXPECT_NE(text.find("callvane_whois_timeouts_total 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("callvane_whois_latency_seconds_count 2\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace callvane::delivery
