/*
 * Checks a cache whose items expire, mostly with a hand-moved clock so that hours pass without
 * waiting. The last test instead uses real time and the background sweeper, which a sweep interval
 * of 0s leaves out of the others.
 */
#include "common/expiring_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace callvane {
namespace {

using namespace std::chrono_literals;

struct FakeClock {
  ExpiringCache<int>::Clock::time_point now{};
  auto fn() {
    return [this] { return now; };
  }
};

TEST(ExpiringCache, ItemsExpireAfterTheirLifetimeAndSweepCallsBack) {
  FakeClock clock;
  ExpiringCache<int> cache(5min, 0s, clock.fn());
  std::vector<std::string> evicted;
  cache.setEvictionCallback([&](const std::string& k, const int&) { evicted.push_back(k); });
  cache.set("default", 1);
  cache.set("short", 2, 1min);
  // A negative lifetime means the item does not expire, so it outlasts the ten hours below.
  cache.set("forever", 3, -1s);
  clock.now += 2min;
  EXPECT_EQ(cache.get("short"), std::nullopt);
  EXPECT_EQ(cache.get("default"), 1);
  cache.sweep();
  EXPECT_EQ(evicted, std::vector<std::string>{"short"});
  clock.now += 10h;
  cache.sweep();
  EXPECT_EQ(cache.get("forever"), 3);
  EXPECT_EQ(cache.size(), 1u);
}

TEST(ExpiringCache, SetReplacesAndRemoveReportsEviction) {
  FakeClock clock;
  ExpiringCache<int> cache(1min, 0s, clock.fn());
  int calls = 0;
  // Sums the evicted values: 5 shows that replacing 1 was not reported and that the second remove
  // found nothing.
  cache.setEvictionCallback([&](const std::string&, const int& v) { calls += v; });
  cache.set("k", 1);
  cache.set("k", 5);
  EXPECT_EQ(cache.get("k"), 5);
  cache.remove("k");
  cache.remove("k");
  EXPECT_EQ(calls, 5);
}

TEST(ExpiringCache, BackgroundSweeperRemovesExpiredItems) {
  ExpiringCache<int> cache(1ms, 5ms);
  std::atomic<int> evicted{0};
  cache.setEvictionCallback([&](const std::string&, const int&) { ++evicted; });
  cache.set("a", 1);
  // Polls for about a second at least before giving up, and stops at the first eviction.
  for (int i = 0; i < 200 && evicted == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(evicted.load(), 1);
  EXPECT_EQ(cache.size(), 0u);
}

}  // namespace
}  // namespace callvane
