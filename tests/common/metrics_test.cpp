/*
 * Exercises the metrics registry from a caller's side: metrics are registered on a fresh Registry,
 * updated through the pointers it hands back, and read again through render(), value() or
 * snapshot(). No test shares a Registry with another, so they can run in any order. Within a test,
 * registration comes first, because the updates go straight through the returned pointer. One test
 * compares the rendered text byte for byte, another sets updates against a concurrent render, and
 * the last hands the text to promtool.
 */
#include "common/metrics.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace callvane::metrics {
namespace {

using namespace std::chrono_literals;

// Unwraps a registration result. A refusal is recorded as a non-fatal failure with the error's
// text and gives nullptr; callers here use the pointer unchecked, so look at this failure first if
// a test dies soon after.
template <typename T>
T* must(Expected<T*> registered) {
  EXPECT_TRUE(registered.ok()) << (registered.ok() ? "" : registered.error().text);
  return registered.ok() ? registered.value() : nullptr;
}

TEST(Metrics, RendersEveryKindInTheTextFormat) {
  Registry r;
  Counter* events = must(r.counter("ami_events_total", "AMI events received."));
  auto* commands = must(r.counterFamily<2>("commands_total", "Commands by subject and result.", {"subject", "result"}));
  Gauge* calls = must(r.gauge("live_calls", "Calls up now."));
  Histogram* whois = must(r.histogram("whois_seconds", "Time to the CRM's whois answer.", {1ms, 5ms, 1s}));
  // gaugeCallback returns an error value, which is false on success; the other registrations
  // return a result whose ok() is true on success. The value -3 also shows that a gauge line may
  // be negative.
  ASSERT_FALSE(r.gaugeCallback("long_poll_waiters", "Pollers waiting.", [] { return std::int64_t{-3}; }));

  events->inc();
  events->inc(41);
  // Label values are given in the order the label names were registered: subject, then result. The
  // hangup series is created first but rendered last, so series are sorted by label values, not by
  // first use.
  commands->with({"hangup", "ok"}).inc(2);
  commands->with({"dial", "error"}).inc();
  commands->with({"dial", "ok"}).inc(5);
  // 10 - 3 + 1 leaves 8 in the rendered line.
  calls->set(10);
  calls->sub(3);
  calls->add(1);
  // Bucket lines are cumulative: 2 observations up to 0.001, 3 up to 0.005, still 3 up to 1, and 4
  // at +Inf, the same as the count. The sum is in seconds: 0.0005 + 0.001 + 0.002 + 3 = 3.0035.
  whois->observe(500us);  // first bucket
  whois->observe(1ms);    // a bound includes values equal to it
  whois->observe(2ms);    // second bucket
  whois->observe(3s);     // beyond the last bound: +Inf only

  // Metrics appear here in the order they were registered; long_poll_waiters after whois_seconds
  // rules out sorting by name.
  EXPECT_EQ(r.render(),
            "# HELP ami_events_total AMI events received.\n"
            "# TYPE ami_events_total counter\n"
            "ami_events_total 42\n"
            "# HELP commands_total Commands by subject and result.\n"
            "# TYPE commands_total counter\n"
            "commands_total{subject=\"dial\",result=\"error\"} 1\n"
            "commands_total{subject=\"dial\",result=\"ok\"} 5\n"
            "commands_total{subject=\"hangup\",result=\"ok\"} 2\n"
            "# HELP live_calls Calls up now.\n"
            "# TYPE live_calls gauge\n"
            "live_calls 8\n"
            "# HELP whois_seconds Time to the CRM's whois answer.\n"
            "# TYPE whois_seconds histogram\n"
            "whois_seconds_bucket{le=\"0.001\"} 2\n"
            "whois_seconds_bucket{le=\"0.005\"} 3\n"
            "whois_seconds_bucket{le=\"1\"} 3\n"
            "whois_seconds_bucket{le=\"+Inf\"} 4\n"
            "whois_seconds_sum 3.0035\n"
            "whois_seconds_count 4\n"
            "# HELP long_poll_waiters Pollers waiting.\n"
            "# TYPE long_poll_waiters gauge\n"
            "long_poll_waiters -3\n");
}

// Help text and label values follow different rules. In both, a backslash is doubled and a line
// feed becomes a backslash and an n, but a double quote is escaped only in a label value, where it
// would otherwise end the value.
TEST(Metrics, EscapesOutsideTextInLabelValuesAndHelp) {
  Registry r;
  auto* calls = must(r.histogramFamily<1>("call_seconds", "Per \"trunk\"\\line\nsecond line.", {"trunk"}, {1s}));
  // 2s lies beyond the only bound, so the le="1" bucket stays 0 while the count is 1.
  calls->with({"a\"b\\c\nd"}).observe(2s);
  const std::string text = r.render();
  EXPECT_NE(text.find("# HELP call_seconds Per \"trunk\"\\\\line\\nsecond line.\n"), std::string::npos) << text;
  EXPECT_NE(text.find("call_seconds_bucket{trunk=\"a\\\"b\\\\c\\nd\",le=\"1\"} 0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("call_seconds_count{trunk=\"a\\\"b\\\\c\\nd\"} 1\n"), std::string::npos) << text;
}

TEST(Metrics, RefusesBadOrConflictingRegistrations) {
  Registry r;
  ASSERT_TRUE(r.counter("taken_total", "Taken.").ok());
  ASSERT_TRUE(r.gauge("level", "Level.").ok());
  // These three registrations are what the conflict cases below collide with; the other cases fail
  // on their own arguments.
  ASSERT_FALSE(r.gaugeCallback("read_level", "Read.", [] { return std::int64_t{1}; }));

  struct Case {
    const char* what;
    // Gives true when the registration was accepted, so false is expected throughout. The
    // gaugeCallback cases negate their result because it is true on error.
    std::function<bool(Registry&)> registers;
  };
  // The cases run in turn on one registry and reuse the names g and h_seconds. That works only
  // because a refused registration does not claim its name; otherwise a later case could be
  // refused for the wrong reason.
  const Case cases[] = {
      {"name with a dash", [](Registry& r) { return r.gauge("live-calls", "x").ok(); }},
      {"name starting with a digit", [](Registry& r) { return r.gauge("2calls", "x").ok(); }},
      {"empty name", [](Registry& r) { return r.gauge("", "x").ok(); }},
      {"counter without _total", [](Registry& r) { return r.counter("events", "x").ok(); }},
      {"reserved label name", [](Registry& r) { return r.gaugeFamily<1>("g", "x", {"__name"}).ok(); }},
      {"label name with a dot", [](Registry& r) { return r.gaugeFamily<1>("g", "x", {"a.b"}).ok(); }},
      {"label given twice", [](Registry& r) { return r.gaugeFamily<2>("g", "x", {"a", "a"}).ok(); }},
      {"histogram label le", [](Registry& r) { return r.histogramFamily<1>("h_seconds", "x", {"le"}).ok(); }},
      {"no buckets", [](Registry& r) { return r.histogram("h_seconds", "x", {}).ok(); }},
      {"unsorted buckets", [](Registry& r) { return r.histogram("h_seconds", "x", {2ms, 1ms}).ok(); }},
      {"repeated bucket", [](Registry& r) { return r.histogram("h_seconds", "x", {1ms, 1ms}).ok(); }},
      {"zero bucket", [](Registry& r) { return r.histogram("h_seconds", "x", {0ms, 1ms}).ok(); }},
      {"name taken by another kind", [](Registry& r) { return r.gauge("taken_total", "Taken.").ok(); }},
      {"same name, other help", [](Registry& r) { return r.counter("taken_total", "Other.").ok(); }},
      {"same name, other labels", [](Registry& r) { return r.counterFamily<1>("taken_total", "Taken.", {"a"}).ok(); }},
      {"gauge named like a callback", [](Registry& r) { return r.gauge("read_level", "Read.").ok(); }},
      {"second callback", [](Registry& r) { return !r.gaugeCallback("read_level", "Read.", [] { return std::int64_t{2}; }); }},
      {"callback named like a gauge", [](Registry& r) { return !r.gaugeCallback("level", "Level.", [] { return std::int64_t{2}; }); }},
  };
  const std::string before = r.render();
  for (const auto& c : cases) EXPECT_FALSE(c.registers(r)) << c.what;
  // The second callback returns 2 where the first returns 1, so a replaced callback would show up
  // here as well as an added metric.
  EXPECT_EQ(r.render(), before) << "a refused registration left something behind";
}

// Registering the same name with the same kind, help, labels and buckets yields the existing
// object, so an increment through one pointer is seen through the other.
TEST(Metrics, RegisteringTheSameMetricAgainReturnsIt) {
  Registry r;
  Counter* first = must(r.counter("events_total", "Events."));
  Counter* again = must(r.counter("events_total", "Events."));
  EXPECT_EQ(first, again);
  auto* family = must(r.histogramFamily<1>("commit_seconds", "Commits.", {"section"}, {1ms}));
  EXPECT_EQ(family, must(r.histogramFamily<1>("commit_seconds", "Commits.", {"section"}, {1ms})));
  EXPECT_FALSE(r.histogramFamily<1>("commit_seconds", "Commits.", {"section"}, {2ms}).ok()) << "other buckets";
  EXPECT_EQ(&family->with({"history"}), &family->with({"history"}));
  first->inc();
  EXPECT_EQ(again->value(), 1u);
}

// The order of the arguments decides, not the order of registration: dash was registered before
// plain, yet firstError(plain, dash) gives plain's error. Without a refusal the returned Error is
// false.
TEST(Metrics, FirstErrorNamesTheFirstRefusedRegistration) {
  Registry r;
  auto good = r.counter("good_total", "Good.");
  auto dash = r.gauge("bad-name", "Bad.");
  auto plain = r.counter("no_suffix", "Bad.");
  // Leaving the buckets out is accepted, while an explicit empty list is refused.
  auto latency = r.histogram("good_seconds", "Good.");
  EXPECT_FALSE(firstError(good, latency));
  const Error err = firstError(good, dash, latency, plain);
  EXPECT_TRUE(err);
  EXPECT_EQ(err, dash.error());
  EXPECT_EQ(firstError(plain, dash), plain.error());
}

// Updates from many threads at once are neither lost nor torn, also while
// new label values are being added and the registry is rendered.
TEST(Metrics, ConcurrentUpdatesAddUpExactly) {
  Registry r;
  Counter* events = must(r.counter("events_total", "Events."));
  auto* byName = must(r.counterFamily<1>("named_total", "By name.", {"name"}));
  Gauge* level = must(r.gauge("level", "Level."));
  Histogram* latency = must(r.histogram("latency_seconds", "Latency.", {1ms, 10ms}));
  constexpr int kThreads = 4;
  constexpr int kRounds = 50000;
  std::atomic<bool> done{false};
  std::thread scraper([&] {
    while (!done.load()) (void)r.render();
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      // This reference is kept for all rounds while other threads add label values to the family,
      // so adding a series must not move the existing ones.
      Counter& mine = byName->with({std::to_string(t)});
      for (int i = 0; i < kRounds; ++i) {
        events->inc();
        mine.inc();
        byName->with({"shared"}).inc();
        // Even rounds add 1 and odd rounds take it away. kRounds must stay even for each thread to
        // end at 0 and for the two latencies below to be observed equally often.
        level->add(i % 2 ? -1 : 1);
        latency->observe(i % 2 ? 5ms : 20ms);
      }
    });
  }
  for (auto& w : workers) w.join();
  // Set after the workers have finished, so rendering overlaps their whole run. The scraper loops
  // until it sees this, so joining it earlier would hang.
  done = true;
  scraper.join();

  EXPECT_EQ(events->value(), std::uint64_t{kThreads} * kRounds);
  EXPECT_EQ(byName->with({"shared"}).value(), std::uint64_t{kThreads} * kRounds);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(byName->with({std::to_string(t)}).value(), std::uint64_t{kRounds});
  EXPECT_EQ(level->value(), 0);
  const auto snap = latency->snapshot();
  const std::uint64_t half = std::uint64_t{kThreads} * kRounds / 2;
  // half is 4 * 50000 / 2 = 100000. Nothing is within 1ms, the 5ms observations are within 10ms,
  // and the last entry also takes in the 20ms ones: 0, 100000, 200000.
  EXPECT_EQ(snap.cumulative, (std::vector<std::uint64_t>{0, half, 2 * half}));
  EXPECT_EQ(snap.sum, half * 5ms + half * 20ms);
}

// The output a Prometheus server will read passes its own checker, with the
// kinds of metrics the service exports.
TEST(Metrics, OutputPassesPromtool) {
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) GTEST_SKIP() << "promtool not installed";
  Registry r;
  must(r.counter("callvane_ami_events_total", "AMI events received."))->inc(7);
  auto* events = must(r.counterFamily<1>("callvane_universal_events_total", "Universal events routed.", {"name"}));
  events->with({"calls"}).inc(3);
  events->with({"cdr"}).inc();
  auto* commands = must(r.counterFamily<2>("callvane_commands_total", "Commands.", {"subject", "result"}));
  commands->with({"provider.v1.cmd.calls.hangup", "error"}).inc();
  must(r.gauge("callvane_live_calls", "Calls up now."))->set(2);
  ASSERT_FALSE(r.gaugeCallback("callvane_nats_buffered_bytes", "Bytes waiting for the NATS link.",
                               [] { return std::int64_t{1024}; }));
  auto* whois = must(r.histogram("callvane_whois_seconds", "CRM whois latency."));
  whois->observe(3ms);
  whois->observe(6s);
  must(r.histogramFamily<1>("callvane_history_commit_seconds", "History commits.", {"section"}))
      ->with({"he said \"hi\"\n"})
      .observe(800us);
  must(r.counter("callvane_idle_total", "Registered, never counted."));

  // The process id keeps test runs going on at the same time from sharing a file.
  const auto file = std::filesystem::temp_directory_path() / ("metrics_test_" + std::to_string(::getpid()) + ".prom");
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before promtool reads it.
  std::ofstream(file) << r.render();
  const std::string command = "promtool check metrics < " + file.string() + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buf[256];
  while (std::fgets(buf, sizeof buf, pipe)) output += buf;
  // The pipe is read to its end first; pclose then waits for the command and returns its status.
  const int status = ::pclose(pipe);
  std::filesystem::remove(file);
  EXPECT_EQ(status, 0) << output;
  // A status of 0 is not enough: standard error is merged into the pipe, so any remark from
  // promtool fails the test too.
  EXPECT_EQ(output, "");
}

}  // namespace
}  // namespace callvane::metrics
