/*
 * Checks the relations a group keeps between channels, the merging of groups, and the lookups by
 * group id and call id. The tests register channels through the fixture, add edges with
 * AddRelation or dial, and read the group's fields straight afterwards, because call detection
 * runs inside AddRelation. An edge lives in two places, the group's relations list and the leading
 * channel's relations map, and several tests look at both since they can differ. A merge moves
 * calls and relations to the target and redirects the source's id through the model's idMap, which
 * later group lookups consult.
 */
#include "tracking/group.h"

#include <gtest/gtest.h>

#include "fixture.h"

namespace callvane::tracking {
namespace {

using namespace channel_state;
using GroupTest = testing::ModelFixture;

std::vector<std::string> labels(const Group& g) {
  std::vector<std::string> out;
  for (const auto& r : g.relations) out.push_back(r.label + (r.strong ? " strong" : " weak"));
  return out;
}

std::vector<std::string> callLabels(const Group& g) {
  std::vector<std::string> out;
  for (const auto& c : g.calls) out.push_back(c->id + " " + c->label);
  return out;
}

TEST_F(GroupTest, AReverseOrRepeatedRelationChangesNothing) {
  auto a = channel("PJSIP/101-01", "101");
  auto b = channel("PJSIP/102-02", "102");
  auto g = group();
  // A weak edge goes in first. Neither the strong reverse nor the strong repeat is added, and the
  // first edge is not raised to strong either.
  g->AddRelation(a, b, false);
  g->AddRelation(b, a, true);
  g->AddRelation(a, b, true);
  EXPECT_EQ(labels(*g), (std::vector<std::string>{"PJSIP/101-01 : PJSIP/102-02 weak"}));
  EXPECT_EQ(g->calls.size(), 1u);
  EXPECT_EQ(a->relations.count(b->name), 1u);
  EXPECT_EQ(b->relations.count(a->name), 0u);
}

TEST_F(GroupTest, AChannelReusingANameCountsAsTheSameParty) {
  auto a = channel("PJSIP/101-01", "101");
  auto b = channel("PJSIP/102-02", "102");
  auto g = group();
  g->AddRelation(a, b, true);
  auto again = channel("PJSIP/102-02", "102");
  // again is a second channel registered under b's name. The pair is recognised by channel names,
  // so again -> a counts as the reverse of a -> b.
  g->AddRelation(again, a, true);
  EXPECT_EQ(g->relations.size(), 1u);
}

TEST_F(GroupTest, AFrozenGroupTakesNoRelation) {
  auto a = channel("PJSIP/101-01", "101");
  auto b = channel("PJSIP/102-02", "102");
  auto g = group();
  g->frozen = true;
  g->AddRelation(a, b, true);
  EXPECT_TRUE(g->relations.empty());
  EXPECT_TRUE(a->relations.empty());
  EXPECT_TRUE(g->calls.empty());
}

TEST_F(GroupTest, RemoveRelationTakesTheEdgeButNeverTheCall) {
  auto a = channel("PJSIP/101-01", "101");
  auto b = channel("PJSIP/102-02", "102");
  auto c = channel("PJSIP/103-03", "103");
  auto g = group();
  g->AddRelation(a, b, true);
  g->RemoveRelation(*c, *a);  // no such relation
  EXPECT_EQ(g->relations.size(), 1u);
  g->RemoveRelation(*b, *a);  // found by the reverse label
  EXPECT_TRUE(g->relations.empty());
  EXPECT_TRUE(a->relations.empty());
  EXPECT_EQ(g->calls.size(), 1u);
}

// Only the group's list loses the edges on both sides of a; the channels' own maps keep theirs.
// RemoveRelation above clears both places.
TEST_F(GroupTest, RemoveChannelRelationsLeavesTheMaps) {
  auto a = channel("PJSIP/101-01", "101");
  auto b = channel("PJSIP/102-02", "102");
  auto c = channel("PJSIP/103-03", "103");
  auto g = group();
  g->AddRelation(a, b, true);
  g->AddRelation(c, a, true);
  g->AddRelation(b, c, true);
  g->removeChannelRelations(*a);
  EXPECT_EQ(labels(*g), (std::vector<std::string>{"PJSIP/102-02 : PJSIP/103-03 strong"}));
  EXPECT_EQ(a->relations.count(b->name), 1u);
  EXPECT_EQ(c->relations.count(a->name), 1u);
}

TEST_F(GroupTest, ProviderNameComesFromTheFirstRelationWithATrunk) {
  struct Case {
    std::string left, right, provider;
  };
  // The technology prefix and the part after the last dash are cut off: PJSIP/city-line-02 gives
  // city-line. A name such as PJSIP/101-01 is no trunk and gives nothing.
  const Case cases[] = {
      {"PJSIP/101-01", "PJSIP/city-line-02", "city-line"},
      {"PJSIP/city-line-02", "PJSIP/101-01", "city-line"},
      {"PJSIP/in-trunk-02", "PJSIP/out-trunk-03", "out-trunk"},  // the right one wins
      {"PJSIP/101-01", "PJSIP/102-02", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "p" + std::to_string(++n);
    auto l = channel(c.left, "1", id);
    auto r = channel(c.right, "2", id);
    auto g = group(id);
    g->AddRelation(l, r, true);
    EXPECT_EQ(g->provider, c.provider) << c.left << " " << c.right;
  }
  auto g = group("p1");
  auto other = channel("PJSIP/other-09", "3", "p1");
  g->AddRelation(other, channel("PJSIP/104-04", "104", "p1"), true);
  EXPECT_EQ(g->provider, "city-line");  // set once
}

TEST_F(GroupTest, GetGroupTranslatesMergedIdsOneStep) {
  auto a = group("A");
  auto b = group("B");
  auto c = group("C");
  // The first argument is the group that stays. After both merges B leads to A and A leads to C,
  // but a lookup follows one link only.
  processor().merge(a, b);
  EXPECT_EQ(group("B"), a);
  EXPECT_EQ(processor().getOnlyExistedGroup("B"), a);
  processor().merge(c, a);
  EXPECT_EQ(group("A"), c);
  auto fresh = group("B");  // B leads to A, which is gone: a new empty group under A's id
  EXPECT_NE(fresh, a);
  EXPECT_NE(fresh, c);
  EXPECT_EQ(fresh->id, "A");
  EXPECT_EQ(processor().getOnlyExistedGroup("nothing"), nullptr);
  EXPECT_EQ(model().GetGroup("nothing"), nullptr);  // not created by the lookup
}

TEST_F(GroupTest, MergeMovesCallsAndRelationsAndDropsTheRest) {
  auto a = channel("PJSIP/101-01", "101", "A", kUp);
  auto b = channel("PJSIP/102-02", "102", "A", kRinging);
  auto c = channel("PJSIP/103-03", "103", "B", kUp);
  auto d = channel("PJSIP/104-04", "104", "B", kRinging);
  auto target = group("A");
  auto source = group("B");
  dial(a, b);
  dial(c, d);
  // did, queue and a record are put on the source alone, so the empty fields checked below show
  // that a merge leaves them behind.
  source->cdr.push_back(CDR{});
  source->did = "495";
  source->queue = "sales";
  processor().merge(target, source);
  EXPECT_EQ(callLabels(*target),
            (std::vector<std::string>{"A-1 PJSIP/101-01 : PJSIP/102-02", "B-1 PJSIP/103-03 : PJSIP/104-04"}));
  EXPECT_EQ(target->relations.size(), 2u);
  EXPECT_TRUE(target->cdr.empty());
  EXPECT_TRUE(target->did.empty());
  EXPECT_TRUE(target->queue.empty());
  EXPECT_TRUE(source->frozen);
  EXPECT_EQ(model().GetGroup("B"), nullptr);
  EXPECT_EQ(model().idMap.at("B"), "A");
  // Calls made in B keep B's ids and are no longer found by id.
  EXPECT_EQ(model().FindCall("B-1"), nullptr);
  EXPECT_NE(model().FindCall("A-1"), nullptr);

  auto again = group("C");
  processor().merge(again, source);  // a frozen source is not merged again
  EXPECT_TRUE(again->calls.empty());
}

// Taken as an ordinary source, the group would be frozen and removed from the model, and its id
// would be mapped to itself.
TEST_F(GroupTest, MergingAGroupIntoItselfLeavesItUnchanged) {
  auto a = channel("PJSIP/101-01", "101", "A", kUp);
  auto b = channel("PJSIP/102-02", "102", "A", kRinging);
  auto g = group("A");
  dial(a, b);
  processor().merge(g, g);
  EXPECT_FALSE(g->frozen);
  EXPECT_EQ(model().GetGroup("A"), g);
  EXPECT_EQ(g->calls.size(), 1u);
  EXPECT_EQ(g->relations.size(), 1u);
  EXPECT_TRUE(model().idMap.empty());
}

TEST_F(GroupTest, QueueJoinMarksPartiesAndRingingCalls) {
  auto in = channel("PJSIP/trunk-01", "79161234567", "g1", kUp);
  auto x = channel("PJSIP/101-02", "101", "g1", kRinging);
  auto y = channel("PJSIP/102-03", "102", "g1", kDown);
  auto z = channel("PJSIP/103-04", "103", "g1", kDown);
  auto g = group();
  g->AddRelation(in, x, true);
  g->AddRelation(y, z, true);
  ASSERT_EQ(g->calls.size(), 2u);
  // Number 000 belongs to no party, so the mark reaches calls[0] only because it is in the Calling
  // state. Both sides of calls[1] are Down, and it gets nothing.
  g->QueueJoin("000", "sales");
  EXPECT_EQ(g->calls[0]->queue, "sales");  // Calling
  EXPECT_EQ(g->calls[1]->queue, "");
  // 103 is the number of z, so its call is marked although it is not ringing.
  g->QueueJoin("103", "support");
  EXPECT_EQ(g->calls[1]->queue, "support");
  EXPECT_EQ(g->queue, "support");
  auto w = channel("PJSIP/104-05", "104", "g1", kDown);
  g->AddRelation(y, w, true);
  EXPECT_EQ(g->calls.back()->queue, "support");  // later calls inherit it
}

TEST_F(GroupTest, FindCallByIdWithDashesInTheGroupId) {
  const std::string id = "1700000000.12-node-a";
  auto a = channel("PJSIP/101-01", "101", id, kUp);
  auto b = channel("PJSIP/102-02", "102", id, kRinging);
  dial(a, b);
  // The id must be cut at its last dash: 1700000000.12-node-a names the group and 1 the call. An
  // id without a dash, or with an unknown group, gives null.
  auto call = model().FindCall(id + "-1");
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->id, "1700000000.12-node-a-1");
  EXPECT_EQ(call->groupId, id);
  EXPECT_EQ(model().FindCall(id + "-2"), nullptr);
  EXPECT_EQ(model().FindCall("nodash"), nullptr);
  EXPECT_EQ(model().FindCall("unknown-1"), nullptr);
  EXPECT_EQ(model().ActiveCalls(), 1u);
}

TEST_F(GroupTest, GetConnectedAndFindCallWithFakeChannel) {
  auto p = Channel::NewPlaceholder("101");
  p->state = kUp;
  auto a = channel("PJSIP/101-01", "101", "g1", kUp);
  auto b = channel("PJSIP/102-02", "102", "g1", kRinging);
  auto g = group();
  g->AddRelation(p, a, true);
  g->AddRelation(a, b, false);  // carries the placeholder's call over to a -> b
  // The call is now a -> b, so no call has the placeholder as a party any more.
  EXPECT_EQ(g->findCallWithFakeChannel(*p), nullptr);
  g->Update();
  EXPECT_EQ(g->getConnected(), nullptr);
  setState(b, kUp);
  EXPECT_EQ(g->getConnected(), g->calls.front());
  // A hidden call is passed over even while it is connected, so getConnected returns null again.
  g->calls.front()->hidden = true;
  EXPECT_EQ(g->getConnected(), nullptr);
}

}  // namespace
}  // namespace callvane::tracking
