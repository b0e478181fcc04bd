// The model store and the processor frame around it: keyed storage,
// searches, the phone-data cache and the garbage sweep on the event clock.
#include "tracking/model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "fixture.h"

namespace callvane::tracking {
namespace {

using namespace channel_state;
using ModelTest = testing::ModelFixture;

TEST_F(ModelTest, KeyedStorageReplacesAndDeletes) {
  auto first = std::make_shared<Group>("g1");
  auto second = std::make_shared<Group>("g1");
  first->dieAfter = clock("10:00:00");
  second->dieAfter = clock("12:00:00");
  model().AddGroup(first);
  model().AddGroup(second);
  EXPECT_EQ(model().GetGroup("g1"), second);
  EXPECT_FALSE(model().expiredGroup(clock("11:00:00")).has_value());  // the replaced group's expiry went with it
  EXPECT_FALSE(model().expiredGroup(clock("12:00:00")).has_value());
  EXPECT_EQ(model().expiredGroup(clock("12:00:01")), std::optional<std::string>("g1"));
  model().DeleteGroup("g1");
  model().DeleteGroup("g1");
  EXPECT_EQ(model().GetGroup("g1"), nullptr);
  EXPECT_FALSE(model().expiredGroup(clock("23:00:00")).has_value());  // the expiry index follows

  auto a = Call::NewCall("g1-1", Channel::NewChannel("PJSIP/101-01", ""), Channel::NewChannel("PJSIP/102-02", ""));
  auto b = Call::NewCall("g1-2", a->caller, a->callee);
  model().AddParkedCall("701", a);
  model().AddParkedCall("701", b);
  EXPECT_EQ(model().GetParkedCall("701"), b);
  EXPECT_EQ(model().FindParkedCall("g1-2"), std::optional<std::string>("701"));
  EXPECT_EQ(model().FindParkedCall("g1-1"), std::nullopt);
  model().DeleteParkedCall("701");
  EXPECT_EQ(model().GetParkedCall("701"), nullptr);
  EXPECT_EQ(model().GetHint("PJSIP/101"), nullptr);
  EXPECT_EQ(model().GetConf("100"), nullptr);
}

TEST_F(ModelTest, LiveChannelsAreIndexedByLinkedidWhileInTheModel) {
  auto names = [this](const std::string& linkedid) {
    std::vector<std::string> out;
    for (const Channel* c : model().liveChannels(linkedid)) out.push_back(c->name);
    std::sort(out.begin(), out.end());
    return out;
  };
  auto a = channel("PJSIP/101-01", "101", "l1");
  channel("PJSIP/102-02", "102", "l1");
  channel("PJSIP/103-03", "103", "l2");
  EXPECT_EQ(names("l1"), (std::vector<std::string>{"PJSIP/101-01", "PJSIP/102-02"}));
  channel("PJSIP/102-02", "102", "l2");  // a new channel reusing a live name moves with it
  EXPECT_EQ(names("l1"), (std::vector<std::string>{"PJSIP/101-01"}));
  EXPECT_EQ(names("l2"), (std::vector<std::string>{"PJSIP/102-02", "PJSIP/103-03"}));
  model().removeChannel("PJSIP/101-01");
  model().removeChannel("PJSIP/101-01");
  EXPECT_TRUE(names("l1").empty());
  model().removeChannel("PJSIP/102-02");
  model().removeChannel("PJSIP/103-03");
  EXPECT_TRUE(names("l2").empty());
  EXPECT_TRUE(names("never").empty());
}

// The counts other threads read for the live gauges follow the maps: a
// channel reusing a live name is one channel, a second removal removes
// nothing.
TEST_F(ModelTest, GroupAndChannelCountsFollowTheMaps) {
  EXPECT_EQ(model().ChannelCount(), 0u);
  EXPECT_EQ(model().GroupCount(), 0u);
  channel("PJSIP/101-01", "101", "l1");
  channel("PJSIP/102-02", "102", "l1");
  channel("PJSIP/102-02", "102", "l2");
  group("l1");
  group("l2");
  EXPECT_EQ(model().ChannelCount(), 2u);
  EXPECT_EQ(model().GroupCount(), 2u);
  model().removeChannel("PJSIP/101-01");
  model().removeChannel("PJSIP/101-01");
  model().DeleteGroup("l1");
  EXPECT_EQ(model().ChannelCount(), 1u);
  EXPECT_EQ(model().GroupCount(), 1u);
}

// Whether an empty group must wait for a live channel before it ends.
TEST_F(ModelTest, AnEmptyGroupWaitsForTheChannelsThatMayGoOnInIt) {
  auto a = channel("PJSIP/101-01", "101", "g1", kUp);
  auto b = channel("PJSIP/102-02", "102", "g1", kUp);
  auto g = group("g1");
  EXPECT_TRUE(model().waitsForChannels(*g, *a)) << "102 is still up";
  model().removeChannel(b->name);
  EXPECT_FALSE(model().waitsForChannels(*g, *a)) << "only the leaving channel is left";

  // A channel of the Linkedid talking in a call of another live group (an
  // attended transfer's target) goes on there.
  auto c = channel("PJSIP/103-03", "103", "g1", kUp);
  auto d = channel("PJSIP/104-04", "104", "g2", kRinging);
  dial(d, c);
  EXPECT_FALSE(model().waitsForChannels(*g, *a));
  // Once that call has ended the channel may dial on in its own group.
  hangup(d);
  EXPECT_TRUE(model().waitsForChannels(*g, *a));
  model().removeChannel(c->name);

  // The channels of a group merged into this one lead here too.
  auto e = channel("PJSIP/105-05", "105", "g3", kUp);
  auto merged = group("g3");
  processor().merge(g, merged);
  EXPECT_TRUE(model().waitsForChannels(*g, *a));
  model().removeChannel(a->name);
  EXPECT_FALSE(model().waitsForChannels(*g, *e));
}

TEST_F(ModelTest, FindParkedCallIgnoresTheOriginal) {
  auto a = channel("PJSIP/101-01", "101", "g1", kUp);
  auto desk = channel("PJSIP/102-02", "102", "g1", kRinging);
  auto mobile = channel("PJSIP/102-03", "102", "g1", kRinging);
  dial(a, desk);
  dial(a, mobile);
  model().AddParkedCall("701", group()->calls[1]);
  EXPECT_EQ(model().FindParkedCall("g1-1"), std::nullopt);
  EXPECT_EQ(model().FindParkedCall("g1-2"), std::optional<std::string>("701"));
  EXPECT_EQ(model().FindCall("g1-1"), group()->calls[0]);
}

TEST_F(ModelTest, ActiveCallsCountsEveryCallOfEveryGroup) {
  EXPECT_EQ(model().ActiveCalls(), 0u);
  group("empty");
  EXPECT_EQ(model().ActiveCalls(), 0u);
  auto a = channel("PJSIP/101-01", "101", "g1", kUp);
  auto b = channel("PJSIP/102-02", "102", "g1", kDown);
  auto c = channel("PJSIP/103-03", "103", "g2", kUp);
  auto p = Channel::NewPlaceholder("103");
  p->state = kRinging;
  c->canIntercept = true;
  dial(a, b);
  group("g2")->AddRelation(c, p, true);  // hidden legs count too
  EXPECT_EQ(model().ActiveCalls(), 2u);
}

TEST_F(ModelTest, ActiveCallsIsSafeBesideTheEventThread) {
  // Calls are created on the event thread while a command thread counts
  // and looks them up (a thread-sanitizer build reports any race).
  std::atomic<bool> done{false};
  std::thread reader([&] {
    for (int i = 0; !done.load(); i = (i + 1) % 200) {
      (void)model().ActiveCalls();
      if (auto call = model().FindCall("r" + std::to_string(i) + "-1")) {
        auto parties = call->parties();
        EXPECT_EQ(parties.caller->name, "PJSIP/101-r" + std::to_string(i));
      }
    }
  });
  for (int i = 0; i < 200; ++i) {
    const std::string id = "r" + std::to_string(i);
    auto a = channel("PJSIP/101-" + id, "101", id, kUp);
    auto b = channel("PJSIP/102-" + id, "102", id, kRinging);
    auto one = channel("Local/600@q-" + id + ";1", "", id);
    dial(a, one);  // a call to a Local channel, re-pointed below while readers copy its parties
    auto two = channel("Local/600@q-" + id + ";2", "", id, kUp);
    one->relations.insert_or_assign(two->name, two);
    dial(two, b);
  }
  done = true;
  reader.join();
  EXPECT_EQ(model().ActiveCalls(), 200u);
}

TEST_F(ModelTest, TheEventThreadReadsItsOwnChangesWhileOtherThreadsSeeEachWhole) {
  // While it handles an event the event thread looks groups and parked
  // calls up without the model's lock (nobody else changes them); its
  // changes still take the lock, so a command thread finds each group and
  // call whole or not at all, and never waits for a whole event.
  std::atomic<bool> done{false};
  std::atomic<long> found{0};
  std::thread reader([&] {
    while (!done.load()) {
      for (int i = 0; i < 8; ++i) {
        const std::string id = "g" + std::to_string(i);
        if (auto group = model().GetGroup(id)) {
          EXPECT_EQ(group->id, id);
          found.fetch_add(1);
        }
        if (auto call = model().GetParkedCall("70" + std::to_string(i))) EXPECT_EQ(call->id, id + "-1");
        (void)model().FindParkedCall(id + "-1");
      }
      (void)model().GroupCount();
      (void)model().ActiveCalls();
    }
  });
  bool live[8] = {};
  {
    const Model::Writing writing(model());
    for (int round = 0; round < 4000 || found.load() == 0; ++round) {
      const int slot = round % 8;
      const std::string id = "g" + std::to_string(slot);
      auto group = std::make_shared<Group>(id);
      group->dieAfter = clock(slot % 2 == 0 ? "10:00:00" : "12:00:00");
      model().AddGroup(group);
      live[slot] = true;
      ASSERT_EQ(model().GetGroup(id), group);
      auto call = Call::NewCall(id + "-1", Channel::NewChannel("PJSIP/101-" + id, ""),
                                Channel::NewChannel("PJSIP/102-" + id, ""));
      model().AddParkedCall("70" + std::to_string(slot), call);
      ASSERT_EQ(model().GetParkedCall("70" + std::to_string(slot)), call);
      ASSERT_EQ(model().FindParkedCall(id + "-1"), std::optional<std::string>("70" + std::to_string(slot)));
      if (slot % 2 == 0) ASSERT_TRUE(model().expiredGroup(clock("11:00:00")).has_value());
      if (round % 3 == 0) {
        model().DeleteGroup(id);
        live[slot] = false;
        model().DeleteParkedCall("70" + std::to_string(slot));
        ASSERT_EQ(model().GetGroup(id), nullptr);
        ASSERT_EQ(model().GetParkedCall("70" + std::to_string(slot)), nullptr);
      }
    }
  }
  done = true;
  reader.join();
  EXPECT_GT(found.load(), 0);
  // Outside the scope the same thread reads under the lock again, and finds
  // what the last rounds left.
  for (int slot = 0; slot < 8; ++slot) {
    EXPECT_EQ(model().GetGroup("g" + std::to_string(slot)) != nullptr, live[slot]) << slot;
  }
  EXPECT_EQ(model().GroupCount(), static_cast<std::size_t>(std::count(live, live + 8, true)));
}

TEST(ModelCache, PhoneDataLivesFiveMinutes) {
  auto now = ExpiringCache<StringMap>::Clock::now();
  auto clock = [&now] { return now; };
  Model model(clock);
  model.phoneData.set("79161234567", StringMap{{"deal", "42"}});
  now += std::chrono::minutes(4);
  ASSERT_TRUE(model.phoneData.get("79161234567").has_value());
  EXPECT_EQ(model.phoneData.get("79161234567")->at("deal"), "42");
  now += std::chrono::minutes(1) + std::chrono::seconds(1);
  EXPECT_FALSE(model.phoneData.get("79161234567").has_value());
}

// The frame: events through Process with a handler that makes a group per
// Linkedid, so the sweep can be watched on the event clock.
class SweepTest : public ::testing::Test {
 protected:
  SweepTest() : processor("", &vars) {
    processor.registerHandler("Newchannel", [this](const EventJson& event) {
      std::string_view linkedid;
      if (auto value = json::findField(event.object, "Linkedid")) {
        if (value->get(linkedid)) linkedid = "";
      }
      processor.getGroup(std::string(linkedid));
    });
  }
  void event(const std::string& name, const std::string& time, const std::string& linkedid = "x") {
    StringMap map{{"Event", name}, {"Linkedid", linkedid}};
    if (!time.empty()) map["Time"] = "2024-03-01T" + time + "Z";
    processor.Process(name, encodeStringMap(map));
  }
  std::size_t groups() { return processor.model().groups.size(); }

  testing::FakeVars vars;
  Processor processor;
};

TEST_F(SweepTest, ExpiredGroupsGoOnePerEvent) {
  processor.SetCallLifetime(std::chrono::hours(4));
  event("Newchannel", "10:00:00", "a");
  event("Newchannel", "10:00:00", "b");
  event("Newchannel", "11:00:00", "c");
  EXPECT_EQ(processor.model().GetGroup("a")->dieAfter.formatNano(), "2024-03-01T14:00:00Z");
  event("Newchannel", "14:00:00", "c");  // not after the expiry yet
  EXPECT_EQ(groups(), 3u);
  event("Newchannel", "14:00:01", "c");
  EXPECT_EQ(groups(), 2u);
  event("DialEnd", "18:00:00", "c");  // not in the table: no clock, no sweep
  EXPECT_EQ(groups(), 2u);
  event("Newchannel", "14:00:02", "c");
  EXPECT_EQ(groups(), 1u);
  EXPECT_NE(processor.model().GetGroup("c"), nullptr);
}

TEST_F(SweepTest, AGroupMadeWithoutAClockGoesAtTheFirstTimedEvent) {
  processor.SetCallLifetime(std::chrono::hours(4));
  event("Newchannel", "", "z");
  EXPECT_TRUE(processor.time().isZero());
  event("Newchannel", "10:00:00", "y");
  EXPECT_EQ(processor.model().GetGroup("z"), nullptr);
  EXPECT_NE(processor.model().GetGroup("y"), nullptr);
}

TEST_F(SweepTest, NoLifetimeNoSweep) {
  event("Newchannel", "10:00:00", "a");
  EXPECT_TRUE(processor.model().GetGroup("a")->dieAfter.isZero());
  event("Newchannel", "23:59:59", "b");
  EXPECT_EQ(groups(), 2u);
}

}  // namespace
}  // namespace callvane::tracking
