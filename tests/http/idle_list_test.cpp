// The idle list under the server's idle time-out: order, leaving it, and a
// sweep that closes exactly those whose time has run out.
#include "http/idle_list.h"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

namespace callvane::http {
namespace {

using namespace std::chrono_literals;
using Clock = IdleList::Clock;

struct Conn : IdleList::Entry {
  explicit Conn(int id) : id(id) {}
  int id;
};

std::vector<int> swept(IdleList& list, Clock::time_point now) {
  std::vector<int> ids;
  list.sweep(now, [&](IdleList::Entry& e) { ids.push_back(static_cast<Conn&>(e).id); });
  return ids;
}

TEST(IdleListTest, SweepTakesExactlyThoseIdleForTheTimeoutOldestFirst) {
  IdleList list(10s);
  const Clock::time_point t0{};
  std::deque<Conn> conns;  // entries never move
  for (int i = 0; i < 5; ++i) conns.emplace_back(i);
  for (int i = 0; i < 5; ++i) list.add(conns[i], t0 + std::chrono::seconds(i));
  EXPECT_EQ(list.nextDeadline(), t0 + 10s);
  EXPECT_TRUE(swept(list, t0 + 10s - 1ns).empty());  // one tick short of the time-out
  // Busy again: 1 answered a request (off the list), 2 went idle anew.
  list.remove(conns[1]);
  list.add(conns[2], t0 + 11s);
  EXPECT_FALSE(conns[1].idle());
  EXPECT_EQ(swept(list, t0 + 13s), (std::vector<int>{0, 3}));
  EXPECT_FALSE(conns[0].idle());
  EXPECT_EQ(list.size(), 2u);
  EXPECT_EQ(list.nextDeadline(), t0 + 14s);
  EXPECT_EQ(swept(list, t0 + 30s), (std::vector<int>{4, 2}));
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(list.nextDeadline(), std::nullopt);
  list.remove(conns[0]);  // not on the list: nothing
  EXPECT_TRUE(list.empty());
}

// Removing the front, the back and the last entry keeps both ends right;
// an expiry that closes another idle connection takes it off the list.
TEST(IdleListTest, EndsStayRightAsEntriesLeave) {
  IdleList list(1s);
  const Clock::time_point t0{};
  Conn a(1), b(2), c(3);
  list.add(a, t0);
  list.add(b, t0 + 1ms);
  list.add(c, t0 + 2ms);
  list.remove(a);  // front
  list.remove(c);  // back
  EXPECT_EQ(list.nextDeadline(), t0 + 1ms + 1s);
  list.add(a, t0 + 3ms);
  list.add(c, t0 + 4ms);
  std::vector<int> ids;
  list.sweep(t0 + 10s, [&](IdleList::Entry& e) {
    ids.push_back(static_cast<Conn&>(e).id);
    if (&e == &b) list.remove(a);
  });
  EXPECT_EQ(ids, (std::vector<int>{2, 3}));
  EXPECT_TRUE(list.empty());
  EXPECT_FALSE(a.idle() || b.idle() || c.idle());
}

}  // namespace
}  // namespace callvane::http
