// Subscriptions against a real nats-server: ownership of a number, session
// ends, cancellation messages, the deadline with the quiet minute, and what
// 10,000 subscribed numbers cost.
#include "delivery/subscriptions.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iostream>

#include "../nats/test_servers.h"
#include "common/log.h"
#include "delivery/base64.h"
#include "nats/conn.h"

namespace callvane::delivery {
namespace {

using namespace std::chrono_literals;
using nats::testing::NatsServer;

// Keeps its own copies of what is notified, since the string_views need not outlive the call. The
// mutex lets notify() run on another thread while the test reads.
class RecordingNotifier final : public Notifier {
 public:
  void notify(std::string_view subject, std::string_view json) override {
    std::lock_guard lock(mu_);
    notes_.push_back({std::string(subject), std::string(json)});
  }
  // Returns a copy made under the lock, so a test can loop over it while more notes arrive.
  std::vector<std::pair<std::string, std::string>> notes() const {
    std::lock_guard lock(mu_);
    return notes_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> notes_;
};

// Time that stands still until the test calls advance(), so deadlines of minutes are tested in
// milliseconds. The mutex is needed because Subscriptions may read the clock from its watcher
// thread.
struct ManualClock {
  std::mutex mu;
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point(std::chrono::hours(1000));
  void advance(std::chrono::steady_clock::duration d) {
    std::lock_guard lock(mu);
    now += d;
  }
  // The closure holds a plain this pointer, so the clock must outlive whatever keeps the function.
  // The expiry test declares the clock before the Subscriptions, which is therefore destroyed
  // first.
  std::function<std::chrono::steady_clock::time_point()> fn() {
    return [this] {
      std::lock_guard lock(mu);
      return now;
    };
  }
};

std::shared_ptr<nats::Conn> publisher(const NatsServer& server) {
  auto conn = nats::Connect(server.url());
  EXPECT_TRUE(conn);
  return *conn;
}

// Both calls return an error that converts to true on failure. Flush gets the message to the
// server, but delivery to the subscriber is still asynchronous, so callers wait or poll
// afterwards.
void publishCalls(nats::Conn& conn, const std::string& text) {
  EXPECT_FALSE(conn.Publish(kServiceCallsSubject, text));
  EXPECT_FALSE(conn.Flush());
}

TEST(Subscriptions, ANumberStaysWithTheSessionThatOpenedItAndSessionsEndWhole) {
  NatsServer server;
  RecordingNotifier notifier;
  Subscriptions subs("127.0.0.1", std::to_string(server.port()), &notifier);
  subs.Subscribe("s1", "ann", "201");
  subs.Subscribe("s1", "ann", "202");
  subs.Subscribe("s1", "ann", "203");
  subs.Subscribe("s2", "bob", "202");  // only refreshes 202
  subs.Subscribe("s2", "bob", "204");
  EXPECT_EQ(subs.size(), 4u);
  // Sorted so that the check does not depend on the order in which numbersOf lists them.
  auto s1 = subs.numbersOf("s1");
  std::sort(s1.begin(), s1.end());
  EXPECT_EQ(s1, (std::vector<std::string>{"201", "202", "203"}));
  EXPECT_TRUE(subs.subscribed("202"));
  subs.Unsubscribe("nobody");
  EXPECT_EQ(subs.size(), 4u);
  // Takes 202 along although s2 asked for it later, because ownership did not move. What remains
  // is 204, which s2 opened itself.
  subs.Unsubscribe("s1");
  EXPECT_FALSE(subs.subscribed("201"));
  EXPECT_FALSE(subs.subscribed("202"));
  EXPECT_FALSE(subs.subscribed("203"));
  EXPECT_TRUE(subs.subscribed("204"));
}

TEST(Subscriptions, ACancellationEndsEverySessionAndIsForwardedPerNumber) {
  NatsServer server;
  RecordingNotifier notifier;
  Subscriptions subs("127.0.0.1", std::to_string(server.port()), &notifier);
  subs.Subscribe("s1", "ann", "201");
  subs.Subscribe("s1", "ann", "202");
  subs.Subscribe("s2", "bob", "203");
  auto conn = publisher(server);
  // Ordinary call events change nothing.
  publishCalls(*conn, R"({"event":"provider.v1.calls","state":"Calling"})");
  // There is no change to poll for here, so a wrong removal gets 200 ms to show itself.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(subs.size(), 3u);
  publishCalls(*conn, R"({"reason":"subscription has been canceled","extension":"x","code":7})");
  ASSERT_TRUE(nats::testing::eventually([&] { return subs.size() == 0; }));
  // Read as soon as size() reaches 0, so the count of 3 holds only if the notices go out before
  // the sessions disappear.
  auto notes = notifier.notes();
  ASSERT_EQ(notes.size(), 3u);
  // The order of the notices is left open. Three notes that contain three different expected texts
  // mean exactly one per number.
  std::set<std::string> texts;
  for (const auto& [subject, json] : notes) {
    EXPECT_EQ(subject, "crm.v1.cmd.call_notify");
    texts.insert(json);
  }
  for (const char* number : {"201", "202", "203"}) {
    // The keys come out sorted, not in the order sent. The number replaces the "x" in extension,
    // event is added, and code is carried over.
    const std::string expected = std::string(R"({"code":7,"event":"provider.v1.calls","extension":")") + number +
                                 R"(","reason":"subscription has been canceled"})";
    EXPECT_EQ(texts.count(expected), 1u) << expected;
  }
  // A cancellation that is not a JSON object ends the sessions silently.
  subs.Subscribe("s3", "cy", "205");
  publishCalls(*conn, "subscription has been canceled");
  ASSERT_TRUE(nats::testing::eventually([&] { return subs.size() == 0; }));
  EXPECT_EQ(notifier.notes().size(), 3u);
  conn->Close();
}

TEST(Subscriptions, ExpireAfterTheDeadlineOnlyInAQuietMinute) {
  NatsServer server;
  RecordingNotifier notifier;
  ManualClock clock;
  SubscriptionsOptions options;
  // The watcher ticks in real time while the deadlines follow the manual clock, so a real sleep of
  // 100 ms spans several ticks.
  options.tick = 10ms;
  options.now = clock.fn();
  Subscriptions subs("127.0.0.1", std::to_string(server.port()), &notifier, options);
  subs.Subscribe("s1", "ann", "201");
  subs.Subscribe("s1", "ann", "202");
  auto conn = publisher(server);
  clock.advance(9min);
  subs.Subscribe("s1", "ann", "202");  // 202's deadline moves to 19 min, 201's stays at 10
  // The call arrives while the clock stands still, so the watcher cannot
  // tick past a quiet minute before it is delivered.
  clock.advance(59s);
  for (int i = 0; i < 10; ++i) {  // any one of them, however late, stamps 9:59
    // The event names no number, yet it is enough to keep 201 alive.
    publishCalls(*conn, R"({"event":"provider.v1.calls"})");
    std::this_thread::sleep_for(50ms);
  }
  clock.advance(59s);  // 10:58, 201 past its deadline, but a call came within the minute
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(subs.size(), 2u) << "a call in the last minute keeps it";
  // Now 11:00, 61 seconds after the last call at 9:59. The deadline of 202 is still eight minutes
  // away, but it ends with 201 because s1 owns both.
  clock.advance(2s);
  // The quiet minute has passed: 201 expires, and with it its whole session.
  ASSERT_TRUE(nats::testing::eventually([&] { return subs.size() == 0; }));
  // Expiry is silent, unlike a cancellation, which sends a notice per number.
  EXPECT_TRUE(notifier.notes().empty());
  conn->Close();
}

TEST(Subscriptions, NoSubscriptionWithoutAQueueConnection) {
  std::ostringstream logged;
  log::setConsoleStream(&logged);
  RecordingNotifier notifier;
  Subscriptions subs("127.0.0.1", std::to_string(nats::testing::freePort()), &notifier);
  subs.Subscribe("s1", "ann", "201");
  // The logger holds a pointer to a local stream, so it is detached before that stream goes away.
  log::setConsoleStream(nullptr);
  EXPECT_FALSE(subs.subscribed("201"));
  EXPECT_NE(logged.str().find("could not connect to message queue"), std::string::npos) << logged.str();
}

// Counts the entries of a /proc directory, or returns 0 if it cannot be opened. The descriptor
// that opendir itself uses shows up in /proc/self/fd, but it is a directory and drops out when
// only sockets are counted.
std::size_t countEntries(const char* dir, bool socketsOnly) {
  std::size_t n = 0;
  DIR* d = ::opendir(dir);
  if (d == nullptr) return 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    if (socketsOnly) {
      struct stat st {};
      // stat follows the link in /proc/self/fd to what the descriptor refers to. A descriptor
      // closed in the meantime fails here and is skipped.
      if (::stat((std::string(dir) + "/" + e->d_name).c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    }
    ++n;
  }
  ::closedir(d);
  return n;
}

long residentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // The label is six characters long. stol then skips the blanks and stops at the unit, so
    // "VmRSS:   5120 kB" gives 5120.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// The cost of 10,000 subscribed numbers: one connection and one watcher
// thread in all, and a map entry each. Printed for the record; the counts
// are checked, memory only reported (sanitizer builds inflate it).
TEST(Subscriptions, TenThousandNumbersShareOneConnectionAndOneThread) {
  NatsServer server;
  RecordingNotifier notifier;
  // The baselines are taken with the server already running, so the differences below belong to
  // Subscriptions.
  const std::size_t socketsBefore = countEntries("/proc/self/fd", true);
  const std::size_t threadsBefore = countEntries("/proc/self/task", false);
  const long rssBefore = residentKiB();
  Subscriptions subs("127.0.0.1", std::to_string(server.port()), &notifier);
  constexpr int kNumbers = 10'000;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kNumbers; ++i) {
    // Ten numbers per session: i from 0 to 9 falls in session-0, 9999 in session-999. The numbers
    // 100000 to 109999 are all different, so size() must equal the loop count.
    subs.Subscribe("session-" + std::to_string(i / 10), "user", std::to_string(100000 + i));
  }
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(subs.size(), static_cast<std::size_t>(kNumbers));
  const std::size_t sockets = countEntries("/proc/self/fd", true) - socketsBefore;
  const std::size_t threads = countEntries("/proc/self/task", false) - threadsBefore;
  const long rss = residentKiB() - rssBefore;
  std::cout << "10000 subscribed numbers: " << sockets << " queue connection(s), " << threads
            << " thread(s) added, " << rss << " KiB resident added, subscribing took "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
  EXPECT_EQ(sockets, 1u);
  EXPECT_LE(threads, 10u) << "the connection's own threads and one watcher, whatever the count of numbers";
  // Every watcher still sees every message: a cancellation reaches all.
  auto conn = publisher(server);
  publishCalls(*conn, R"({"reason":"subscription has been canceled"})");
  ASSERT_TRUE(nats::testing::eventually([&] { return subs.size() == 0; }, 20s));
  EXPECT_EQ(notifier.notes().size(), static_cast<std::size_t>(kNumbers));
  conn->Close();
}

// The result is sorted by key: the old event "x" is overwritten, extension is added, and the
// nested array with its null survives. Plain text and a JSON array give no notice, since neither
// has keys to extend.
TEST(CancellationNotice, KeepsTheMessageKeysAndSetsEventAndExtension) {
  EXPECT_EQ(cancellationNotice(R"({"z":[1,{"a":null}],"event":"x","a":"subscription has been canceled"})", "201"),
            R"({"a":"subscription has been canceled","event":"provider.v1.calls","extension":"201","z":[1,{"a":null}]})");
  EXPECT_FALSE(cancellationNotice("subscription has been canceled", "201"));
  EXPECT_FALSE(cancellationNotice(R"(["subscription has been canceled"])", "201"));
}

}  // namespace
}  // namespace callvane::delivery
