/*
 * Exercises the lookup of a phone number in the CRM: decoding the reply, caching it, counting
 * requests, and pausing when the CRM falls silent. A FakeQueue takes the place of the message
 * queue; its handler returns a reply or an Error, and the requests it received can be inspected.
 * The second argument of whois() selects whether the cache is used. After a run of failures
 * lookups fail without a request until probeDue() grants a probe and probe() gets an answer.
 * Metrics are attached before the first lookup so that the expected counts cover the whole test.
 */
#include "delivery/whois.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "common/log.h"
#include "fakes.h"

namespace callvane::delivery {
namespace {

using testing::FakeQueue;

// Also passes unknown keys, "other" inside the data and "ignored" beside it, which must be skipped
// whatever type their values have.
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
  // From no JSON at all to a single value of the wrong type deep inside: one mismatch rejects the
  // whole reply, and no half-filled result is returned.
  for (const char* bad : {"", "not json", "[]", R"({"Data":"x"})", R"({"Data":{"Client":5}})",
                          R"({"Data":{"Responsible":{}}})", R"({"Data":{"Responsible":["x"]}})",
                          R"({"Data":{"is_employee":"yes"}})"}) {
    // Declared inside the loop so that the text of an earlier case cannot satisfy the check for a
    // later one.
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
  // These go to the queue even though +100 is already cached, which makes 1 + 2 = 3 requests.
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
  // A different number, because a number that timed out may be remembered and then fail without
  // reaching the queue. This reply arrives but does not decode.
  EXPECT_FALSE(whois.whois("+200", true));
  EXPECT_EQ(whois.cached(), 0u);
  // While stopping only the cache answers.
  whois.setCacheOnly(true);
  EXPECT_FALSE(whois.whois("+100", true));
  // Still the two calls from before: in cache-only mode a miss fails without a request.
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
    // The quotes make the search match the whole number in the request, which looks like
    // {"Number":"slow"}.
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
  // Four lookups, one served from the cache, leave 3 requests. One of them timed out, so the
  // latency histogram has 2 entries, for "100" and "bad".
  const std::string text = registry.render();
  EXPECT_NE(text.find("callvane_whois_requests_total 3\n"), std::string::npos) << text;
  EXPECT_NE(text.find("callvane_whois_timeouts_total 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("callvane_whois_latency_seconds_count 2\n"), std::string::npos) << text;
}

// A run of failures stops the asking (logged once, counted); then whois
// fails at once without a request, a failed number is not asked again
// within its memory, and a probe the CRM answers resumes asking.
TEST(Whois, ARunOfFailuresStopsAskingUntilAProbeIsAnswered) {
  std::ostringstream logged;
  log::setConsoleStream(&logged);
  // Shared with the handler, so the test can bring the CRM back while the queue stays in use.
  auto up = std::make_shared<std::atomic<bool>>(false);
  FakeQueue mq([up](std::string_view, std::string_view) -> Expected<std::string> {
    if (!up->load()) return Error(ErrorKind::Io, "nats: no responders available for request");
    return std::string(R"({"Data":{"Client":"Acme"}})");
  });
  metrics::Registry registry;
  WhoisOptions options;
  options.failuresToStop = 3;
  options.probeInterval = std::chrono::milliseconds(50);
  Whois whois(mq, options);
  ASSERT_FALSE(whois.attachMetrics(registry));
  EXPECT_FALSE(whois.whois("+1", true));
  EXPECT_FALSE(whois.whois("+1", true));  // remembered: not asked again
  EXPECT_EQ(mq.requests().size(), 1u);
  EXPECT_TRUE(whois.answering());
  EXPECT_FALSE(whois.whois("+2", true));
  // The third failure in a row, after +1 and +2, reaches failuresToStop. It is an uncached lookup,
  // so those count towards the run as well.
  EXPECT_FALSE(whois.whois("+3", false));
  EXPECT_FALSE(whois.answering());
  EXPECT_FALSE(whois.whois("+4", true));
  EXPECT_FALSE(whois.whois("+5", false));
  EXPECT_EQ(mq.requests().size(), 3u) << "nothing is asked while the CRM does not answer";
  EXPECT_FALSE(whois.probeDue()) << "the first probe waits one interval";
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  // A true result uses up the interval's one probe, so the call must not be repeated just to look.
  ASSERT_TRUE(whois.probeDue());
  EXPECT_FALSE(whois.probeDue()) << "one caller per interval";
  // The CRM is still down, so this probe fails and the next one has to wait for another interval.
  whois.probe("+4");
  EXPECT_FALSE(whois.answering());
  up->store(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  ASSERT_TRUE(whois.probeDue());
  whois.probe("+4");
  EXPECT_TRUE(whois.answering());
  EXPECT_TRUE(whois.whois("+6", true));
  EXPECT_FALSE(whois.whois("+1", true)) << "a failed number is remembered for a while";
  log::setConsoleStream(nullptr);
  const std::string text = logged.str();
  // Equal first and last positions mean the text occurs at most once. Two misses would be equal
  // too, so the next check makes sure it was logged.
  EXPECT_EQ(text.find("CRM not answering whois: records stored without CRM data"),
            text.rfind("CRM not answering whois: records stored without CRM data"));
  EXPECT_NE(text.find("CRM not answering whois"), std::string::npos);
  EXPECT_NE(text.find("CRM answers whois again"), std::string::npos);
  const std::string rendered = registry.render();
  EXPECT_NE(rendered.find("callvane_crm_not_answering_total 1\n"), std::string::npos) << rendered;
  EXPECT_NE(rendered.find("callvane_crm_answering 1\n"), std::string::npos) << rendered;
  // The four are the second +1, then +4 and +5 during the pause, and the last +1, which is still
  // remembered.
  EXPECT_NE(rendered.find("callvane_whois_skipped_total 4\n"), std::string::npos) << rendered;
}

// A failed number's memory runs out; failures that say nothing about the
// CRM (an answer that does not decode, the queue closing) neither count
// towards the run nor are remembered.
TEST(Whois, OnlyTheCrmsSilenceCountsAndIsRemembered) {
  std::atomic<int> calls{0};
  FakeQueue mq([&](std::string_view, std::string_view message) -> Expected<std::string> {
    ++calls;
    if (message.find("closed") != std::string_view::npos) return Error(ErrorKind::Closed, "nats: connection closed");
    if (message.find("slow") != std::string_view::npos) return Error(ErrorKind::Timeout, "nats: timeout");
    return std::string("not json");
  });
  WhoisOptions options;
  options.failuresToStop = 2;
  options.failureMemory = std::chrono::milliseconds(100);
  Whois whois(mq, options);
  // Five failures of each kind go well past the limit of 2, yet all ten reach the queue and
  // answering() stays true.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(whois.whois("bad", false));
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(whois.whois("closed", false));
  EXPECT_EQ(calls.load(), 10);
  EXPECT_TRUE(whois.answering());
  EXPECT_FALSE(whois.whois("slow", true));
  // Falls within the 100 ms memory, so the call count stops at 11.
  EXPECT_FALSE(whois.whois("slow", true));
  EXPECT_EQ(calls.load(), 11);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  // The 150 ms sleep outlasts the memory, so the number is asked again. This second time-out
  // reaches the limit of 2 and stops the asking.
  EXPECT_FALSE(whois.whois("slow", true));
  EXPECT_EQ(calls.load(), 12);
  EXPECT_FALSE(whois.answering());
}

}  // namespace
}  // namespace callvane::delivery
