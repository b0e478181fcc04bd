// Call detection: how relations between channels become calls.
#include <gtest/gtest.h>

#include "fixture.h"
#include "tracking/group.h"

namespace callvane::tracking {
namespace {

using namespace channel_state;
using Detection = testing::ModelFixture;

std::vector<std::string> callLabels(const Group& g) {
  std::vector<std::string> out;
  for (const auto& c : g.calls) out.push_back(c->id + " " + c->label);
  return out;
}

// dial() runs AddRelation, which detects the call on the spot, so the call already exists while
// the callee is Down, before anything is reported.
TEST_F(Detection, ADialBecomesACallThatRingsAndConnects) {
  auto a = channel("PJSIP/101-01", "101", "g1", kUp);
  auto b = channel("PJSIP/102-02", "102", "g1", kDown);
  dial(a, b);
  auto g = group();
  EXPECT_EQ(callLabels(*g), (std::vector<std::string>{"g1-1 PJSIP/101-01 : PJSIP/102-02"}));
  EXPECT_TRUE(reports.empty());  // state 0 until the callee rings
  EXPECT_EQ(a->call(), g->calls[0]);
  EXPECT_EQ(b->call(), g->calls[0]);
  EXPECT_FALSE(g->allowLocal);
  setState(b, kRinging);
  setState(b, kUp);
  EXPECT_EQ(reports,
            (std::vector<testing::Report>{{"g1-1", "Calling", "101", "102"}, {"g1-1", "Connected", "101", "102"}}));
}

TEST_F(Detection, ParallelLegsShareTheFirstCallsId) {
  // Two devices registered for 102 ring at once for one call from 101.
  auto a = channel("PJSIP/101-01", "101", "g1", kUp);
  auto desk = channel("PJSIP/102-02", "102", "g1", kRinging);
  auto mobile = channel("PJSIP/102-03", "102", "g1", kRinging);
  dial(a, desk);
  dial(a, mobile);
  auto g = group();
  ASSERT_EQ(g->calls.size(), 2u);
  auto first = g->calls[0];
  auto second = g->calls[1];
  EXPECT_EQ(second->original, first);
  // The second leg keeps its own id g1-2 but is recorded and reported under g1-1, so listeners see
  // one call.
  EXPECT_EQ(second->cdr.id, "g1-1");
  EXPECT_EQ(second->id, "g1-2");
  EXPECT_EQ(second->publicId(), "g1-1");
  // Counted under the device part of the channel name, PJSIP/102. Two ringing legs give 1, the leg
  // beyond the first, and the end of one leg brings it back to 0.
  EXPECT_EQ(g->multi["PJSIP/102"], 1);
  EXPECT_EQ(model().FindCall("g1-1"), first);  // the earlier one wins

  // The unanswered leg ends silently and leaves no record.
  setState(mobile, kUp);
  reports.clear();
  hangup(desk, "Answered elsewhere");
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(g->multi["PJSIP/102"], 0);
  EXPECT_TRUE(g->cdr.empty());
  // mobile answered at 10:00:00, the fixture's starting time, so ending at 10:00:30 gives the
  // conversation of 30 checked below.
  at("10:00:30");
  hangup(mobile);
  hangup(a);
  ASSERT_EQ(cdrEvents.size(), 1u);
  ASSERT_EQ(cdrEvents[0].size(), 1u);
  EXPECT_EQ(cdrEvents[0][0].id, "g1-1");
  EXPECT_EQ(cdrEvents[0][0].status, "ANSWER");
  EXPECT_EQ(cdrEvents[0][0].conversation, 30);
}

// Here desk is already Up when dialled, so the first call is connected before mobile is related to
// the caller. The second call then has no original, keeps a record id of its own and is not
// counted in multi.
TEST_F(Detection, TheSamePairAfterAnAnswerIsAnIndependentCall) {
  auto a = channel("PJSIP/101-01", "101", "g1", kUp);
  auto desk = channel("PJSIP/102-02", "102", "g1", kUp);
  auto mobile = channel("PJSIP/102-03", "102", "g1", kRinging);
  dial(a, desk);  // connected at once
  dial(a, mobile);
  auto g = group();
  ASSERT_EQ(g->calls.size(), 2u);
  EXPECT_EQ(g->calls[1]->original, nullptr);
  EXPECT_EQ(g->calls[1]->cdr.id, "g1-2");
  EXPECT_TRUE(g->multi.empty());
}

// One row of the table below: an earlier record, the direction in which the weak relation is
// given, and the number that must end up as the caller.
struct ForecastCase {
  const char* what;
  std::string recordFrom, recordTo;  // an earlier record of the group
  bool relationFromPhone;            // the weak relation leads from 101
  std::string expectedCaller;
};

// A weak relation gives no sure direction, so detection looks for an earlier record between the
// same two numbers. A record 79161234567 -> 101 makes the trunk the caller even when the relation
// was given as 101 -> trunk.
TEST_F(Detection, DirectionForecastFollowsTheGroupsHistory) {
  // Numbers match despite different prefixes: 9161234567 and 89161234567 both count as
  // 79161234567, having the same last ten digits. In the last two rows 101 matches but 555 does
  // not, so one matching end is not enough and the given order stays.
  const ForecastCase cases[] = {
      {"long number called 101, relation from 101", "79161234567", "101", true, "79161234567"},
      {"long number called 101, relation to 101", "79161234567", "101", false, "79161234567"},
      {"short form in the record", "9161234567", "101", true, "79161234567"},
      {"101 called out", "101", "89161234567", false, "101"},
      {"no history: the relation's own order", "555", "101", true, "101"},
      {"no history, other order", "555", "101", false, "79161234567"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = "f" + std::to_string(++n);
    auto phone = channel("PJSIP/101-0" + std::to_string(n), "101", id, kUp);
    auto trunk = channel("PJSIP/trunk-0" + std::to_string(n), "79161234567", id, kUp);
    auto g = group(id);
    CDR earlier;
    earlier.from.number = c.recordFrom;
    earlier.to.number = c.recordTo;
    // The record has to be in the group before AddRelation, because detection runs inside that
    // call and reads the history there.
    g->cdr.push_back(earlier);
    if (c.relationFromPhone) {
      g->AddRelation(phone, trunk, false);
    } else {
      g->AddRelation(trunk, phone, false);
    }
    ASSERT_EQ(g->calls.size(), 1u);
    EXPECT_EQ(g->calls[0]->caller->number, c.expectedCaller);
  }
}

// History and direction are those of the first table row, but the relation is strong, so the phone
// stays the caller against the record.
TEST_F(Detection, AStrongRelationIsNeverReoriented) {
  auto phone = channel("PJSIP/101-01", "101", "g1", kUp);
  auto trunk = channel("PJSIP/trunk-02", "79161234567", "g1", kUp);
  auto g = group();
  CDR earlier;
  earlier.from.number = "79161234567";
  earlier.to.number = "101";
  g->cdr.push_back(earlier);
  g->AddRelation(phone, trunk, true);
  EXPECT_EQ(g->calls[0]->caller, phone);
}

TEST_F(Detection, AnOriginateCarriesItsCallOverToTheDialledNumber) {
  // Click-to-call: the PBX rings 101 first (placeholder -> 101), then 101 dials out.
  auto phone = channel("PJSIP/101-01", "101", "g1", kRinging);
  auto p = Channel::NewPlaceholder("101");
  p->state = kUp;
  auto g = group();
  g->AddRelation(p, phone, true);
  ASSERT_EQ(g->calls.size(), 1u);
  auto call = g->calls[0];
  EXPECT_EQ(call->caller, p);
  EXPECT_EQ(reports, (std::vector<testing::Report>{{"g1-1", "Calling", "", "101"}}));
  setState(phone, kUp);
  EXPECT_EQ(call->cdr.status, "NOANSWER");  // a placeholder's answer is not an answer
  EXPECT_TRUE(call->cdr.started.isZero());

  auto out = channel("PJSIP/trunk-02", "79161234567", "g1", kDown);
  // A relation led by the phone takes over the call in which the phone was the callee of a
  // placeholder. Without this step the originate and the outgoing dial would show as two calls.
  dial(phone, out);
  EXPECT_EQ(g->calls.size(), 1u);  // the same call, re-pointed
  EXPECT_EQ(call->caller, phone);
  EXPECT_EQ(call->callee, out);
  EXPECT_EQ(call->id, "g1-1");
  EXPECT_EQ(call->label, "PJSIP/101-01 : PJSIP/trunk-02");
  ASSERT_EQ(g->relations.size(), 1u);  // the placeholder's relation is gone
  EXPECT_EQ(g->relations[0].label, "PJSIP/101-01 : PJSIP/trunk-02");
  at("10:00:05");
  setState(out, kRinging);
  EXPECT_EQ(reports.back(), (testing::Report{"g1-1", "Calling", "101", "79161234567"}));
  EXPECT_EQ(iso(call->cdr.started), iso("10:00:05"));
}

TEST_F(Detection, ALocalPairChainBecomesACallToTheTelephone) {
  // 101 calls a queue: 101 -> L;1, L;1 -> L;2 (linked at creation), L;2 -> 102.
  auto a = channel("PJSIP/101-01", "101", "g1", kUp);
  auto one = channel("Local/600@queue-0a;1", "", "g1", kDown);
  auto two = channel("Local/600@queue-0a;2", "", "g1", kUp);
  // The two halves are linked only in one's relations map, so the link gives no entry in the
  // group's list and starts no detection.
  one->relations.insert_or_assign(two->name, two);
  dial(a, one);
  auto g = group();
  ASSERT_EQ(callLabels(*g), (std::vector<std::string>{"g1-1 PJSIP/101-01 : Local/600@queue-0a;1"}));
  one->state = kUp;
  g->Update();
  EXPECT_EQ(g->calls[0]->state, call_state::kNone);  // never Connected to a Local channel

  auto b = channel("PJSIP/102-02", "102", "g1", kRinging);
  b->record = "q-rec.wav";
  // The walk now runs 101, L;1, L;2, 102, and g1-1 is re-pointed to its end instead of a second
  // call being made. Its first and only report comes now, with 102 as the callee.
  dial(two, b);
  EXPECT_EQ(callLabels(*g), (std::vector<std::string>{"g1-1 PJSIP/101-01 : PJSIP/102-02"}));
  EXPECT_EQ(g->calls[0]->cdr.record, "q-rec.wav");  // copied, not moved
  EXPECT_EQ(b->record, "q-rec.wav");
  EXPECT_EQ(b->call(), g->calls[0]);
  EXPECT_EQ(reports, (std::vector<testing::Report>{{"g1-1", "Calling", "101", "102"}}));
}

// The dial to 102 makes a visible call, which switches allowLocal off. After that a chain ending
// on a Local channel, here 103 -> L;1, makes no call, so the order of the two dials matters.
TEST_F(Detection, LocalTailsAfterTheFirstVisibleCallYieldNothing) {
  auto a = channel("PJSIP/101-01", "101", "g1", kUp);
  auto b = channel("PJSIP/102-02", "102", "g1", kRinging);
  dial(a, b);
  auto c = channel("PJSIP/103-03", "103", "g1", kUp);
  auto one = channel("Local/600@queue-0a;1", "", "g1", kDown);
  dial(c, one);
  EXPECT_EQ(group()->calls.size(), 1u);
}

TEST_F(Detection, PlaceholderOrLocalCallersNeverMakeALocalTailACallee) {
  auto a = channel("PJSIP/101-01", "101", "g1", kUp);
  auto one = channel("Local/600@queue-0a;1", "", "g1");
  auto g = group();
  // The relation 101 -> L;1 is there; who triggers detection decides.
  g->relations.emplace_back(CallLabel(*a, *one), a, one, true);
  // Each trigger goes straight to detectNewCall, so the graph stays the same and only the trigger
  // differs. A placeholder and a Local channel produce nothing and leave allowLocal on, so the
  // telephone can still get its call afterwards.
  g->detectNewCall(Channel::NewPlaceholder("1"));
  g->detectNewCall(channel("Local/1@x-0b;2", "", "g1", kUp));
  EXPECT_TRUE(g->calls.empty());
  EXPECT_TRUE(g->allowLocal);
  g->detectNewCall(a);
  EXPECT_EQ(callLabels(*g), (std::vector<std::string>{"g1-1 PJSIP/101-01 : Local/600@queue-0a;1"}));
}

TEST_F(Detection, ARelationLedByALocalChannelYieldsNoCall) {
  auto two = channel("Local/600@queue-0a;2", "", "g1", kUp);
  auto b = channel("PJSIP/102-02", "102", "g1", kRinging);
  dial(two, b);
  EXPECT_TRUE(group()->calls.empty());
}

TEST_F(Detection, MakeRelationsStrongReversesTheOtherHalfsWeakRelation) {
  // A bridge related L;1 weakly to the caller; then L;2 dials 102.
  auto a = channel("PJSIP/101-01", "101", "g1", kUp);
  auto one = channel("Local/600@queue-0a;1", "", "g1", kUp);
  auto two = channel("Local/600@queue-0a;2", "", "g1", kUp);
  one->relations.insert_or_assign(two->name, two);
  auto g = group();
  g->AddRelation(one, a, false);
  EXPECT_TRUE(g->calls.empty());  // led by a Local channel
  auto b = channel("PJSIP/102-02", "102", "g1", kRinging);
  // The dial from L;2 shows that the pair leads on to 102, so the weak L;1 -> 101 must become a
  // strong 101 -> L;1. Only then does a walk from 101 reach 102.
  dial(two, b);
  std::vector<std::string> relations;
  for (const auto& r : g->relations) relations.push_back(r.label + (r.strong ? " strong" : " weak"));
  EXPECT_EQ(relations, (std::vector<std::string>{"PJSIP/101-01 : Local/600@queue-0a;1 strong",
                                                 "Local/600@queue-0a;2 : PJSIP/102-02 strong"}));
  // The reversal has to move the map entry as well, out of one's map and into a's, since walks
  // follow the maps and not the labels.
  EXPECT_EQ(one->relations.count(a->name), 0u);
  EXPECT_EQ(a->relations.count(one->name), 1u);
  EXPECT_EQ(callLabels(*g), (std::vector<std::string>{"g1-1 PJSIP/101-01 : PJSIP/102-02"}));
}

// findTails follows the relations maps and returns the channels that lead nowhere further. A walk
// has to remember where it has been, or b -> c -> b would never end.
TEST_F(Detection, LoopsInTheRelationGraphEndTheWalk) {
  auto a = channel("PJSIP/101-01", "101", "g1", kUp);
  auto b = channel("PJSIP/102-02", "102", "g1", kRinging);
  auto c = channel("PJSIP/103-03", "103", "g1", kRinging);
  // b -> c -> b, reached from a.
  b->relations.insert_or_assign(c->name, c);
  c->relations.insert_or_assign(b->name, b);
  auto g = group();
  EXPECT_TRUE(g->findTails(b).empty());  // every channel leads on: no tail
  c->relations.clear();
  auto d = channel("PJSIP/104-04", "104", "g1", kRinging);
  c->relations.insert_or_assign(b->name, b);
  c->relations.insert_or_assign(d->name, d);
  auto tails = g->findTails(b);
  ASSERT_EQ(tails.size(), 1u);
  EXPECT_EQ(tails[0], d);
  g->AddRelation(a, b, true);
  EXPECT_EQ(callLabels(*g), (std::vector<std::string>{"g1-1 PJSIP/101-01 : PJSIP/104-04"}));
  EXPECT_EQ(g->findTails(d), std::vector<ChannelRef>{d});
}

TEST_F(Detection, ATailReachedTwiceIsListedOnce) {
  auto a = channel("PJSIP/101-01", "101");
  auto l1 = channel("Local/1@x-1;1", "");
  auto l2 = channel("Local/2@x-2;1", "");
  auto b = channel("PJSIP/102-02", "102");
  a->relations.insert_or_assign(l1->name, l1);
  a->relations.insert_or_assign(l2->name, l2);
  l1->relations.insert_or_assign(b->name, b);
  l2->relations.insert_or_assign(b->name, b);
  EXPECT_EQ(group()->findTails(a), std::vector<ChannelRef>{b});
}

// With b hung up before the dial no call is made. In g2 the call to L;1 is made first, and that
// existing call is still re-pointed to a hung-up telephone and so ends.
TEST_F(Detection, AHungUpPartyPreventsCreationButNotUpdating) {
  auto a = channel("PJSIP/101-01", "101", "g1", kUp);
  auto b = channel("PJSIP/102-02", "102", "g1", kHungUp);
  dial(a, b);
  EXPECT_TRUE(group()->calls.empty());

  auto c = channel("PJSIP/103-03", "103", "g2", kUp);
  auto one = channel("Local/600@queue-0a;1", "", "g2", kDown);
  dial(c, one);
  ASSERT_EQ(group("g2")->calls.size(), 1u);
  auto two = channel("Local/600@queue-0a;2", "", "g2", kUp);
  one->relations.insert_or_assign(two->name, two);
  auto d = channel("PJSIP/104-04", "104", "g2", kHungUp);
  dial(two, d);
  EXPECT_EQ(group("g2")->calls[0]->callee, d);  // re-pointed to the hung-up telephone
  EXPECT_EQ(group("g2")->calls[0]->state, call_state::kFinished);
}

TEST_F(Detection, AnyChainFromTheCallerUpdatesItsCallToALocalChannel) {
  // The rule re-points every call from the caller that still ends on a
  // Local channel, whichever relation of the caller is being walked.
  auto a = channel("PJSIP/101-01", "101", "g1", kUp);
  auto one = channel("Local/600@queue-0a;1", "", "g1", kDown);
  dial(a, one);
  auto b = channel("PJSIP/102-02", "102", "g1", kRinging);
  dial(a, b);
  auto g = group();
  EXPECT_EQ(callLabels(*g), (std::vector<std::string>{"g1-1 PJSIP/101-01 : PJSIP/102-02"}));
}

TEST_F(Detection, CreateCallMovesPendingRecordingNames) {
  auto a = channel("PJSIP/101-01", "101", "g1", kUp);
  auto b = channel("PJSIP/102-02", "102", "g1", kRinging);
  a->record = "a.wav";
  b->record = "b1.wav;b2.wav";
  // Creating the call empties both channels' names, while re-pointing one in the queue test above
  // left the callee's in place.
  dial(a, b);
  auto call = group()->calls[0];
  EXPECT_EQ(call->cdr.record, "b1.wav;b2.wav");  // the callee's replaces the caller's
  EXPECT_TRUE(a->record.empty());
  EXPECT_TRUE(b->record.empty());
}

TEST_F(Detection, NewCallsCarryTheGroupsFacts) {
  auto in = channel("PJSIP/trunk-01", "79161234567", "g1", kUp);
  auto a = channel("PJSIP/101-02", "101", "g1", kRinging);
  auto g = group();
  g->did = "4951112233";
  g->queue = "sales";
  // canIntercept is set while the first relation is added and cleared before the second. The first
  // call, to a placeholder, comes out hidden and leaves allowLocal on; the second, to a telephone,
  // is visible and switches it off.
  in->canIntercept = true;
  auto p = Channel::NewPlaceholder("79161234567");
  p->state = kRinging;
  g->AddRelation(in, p, true);
  ASSERT_EQ(g->calls.size(), 1u);
  EXPECT_TRUE(g->calls[0]->hidden);
  EXPECT_TRUE(g->allowLocal);  // hidden calls do not count
  in->canIntercept = false;
  g->AddRelation(in, a, true);
  ASSERT_EQ(g->calls.size(), 2u);
  auto call = g->calls[1];
  EXPECT_EQ(call->did, "4951112233");
  EXPECT_EQ(call->queue, "sales");
  EXPECT_EQ(call->groupId, "g1");
  EXPECT_FALSE(call->hidden);
  EXPECT_FALSE(g->allowLocal);
}

TEST_F(Detection, CallFlowAfterABlindTransferOrWhileACallIsHeld) {
  auto a = channel("PJSIP/101-01", "101", "g1", kUp);
  auto b = channel("PJSIP/102-02", "102", "g1", kUp);
  dial(a, b);
  auto g = group();
  auto first = g->calls[0];
  g->flow = "transfer;g1-7";
  first->hold = true;
  first->Update();
  ASSERT_EQ(first->state, call_state::kOnHold);
  dial(channel("PJSIP/103-03", "103", "g1", kUp), channel("PJSIP/104-04", "104", "g1", kRinging));
  EXPECT_EQ(g->calls[1]->flow, "transfer;g1-1");  // the held call's record id wins
  first->hold = false;
  first->Update();
  g->flow = "transfer;g1-9";
  dial(channel("PJSIP/105-05", "105", "g1", kUp), channel("PJSIP/106-06", "106", "g1", kRinging));
  EXPECT_EQ(g->calls[2]->flow, "transfer;g1-9");
  // Calls are numbered in order, so the next one is the fourth and gets the id g1-4. The flow
  // names that same id, and a call must not be shown as a transfer of itself.
  g->flow = "transfer;g1-4";
  dial(channel("PJSIP/107-07", "107", "g1", kUp), channel("PJSIP/108-08", "108", "g1", kRinging));
  ASSERT_EQ(g->calls[3]->id, "g1-4");
  EXPECT_EQ(g->calls[3]->flow, "");  // the transferred call itself is excluded
}

TEST_F(Detection, ParkedCallsAreGivenBackTheirParties) {
  auto trunk = channel("PJSIP/trunk-01", "79161234567", "g1", kUp);
  auto a = channel("PJSIP/101-02", "101", "g1", kUp);
  dial(trunk, a);
  auto g = group();
  auto call = g->calls[0];
  ASSERT_EQ(call->state, call_state::kConnected);
  call->hold = true;
  call->parked = true;
  call->Update();
  ASSERT_EQ(call->state, call_state::kOnHold);
  // The telephone that parked it hangs up; the parked call stays.
  hangup(a);
  EXPECT_EQ(g->calls.size(), 1u);
  setState(trunk, kUp);
  EXPECT_EQ(call->state, call_state::kOnHold);  // skipped by group updates while parked
  // 102 takes it back: bridged with the trunk, which leads.
  auto b = channel("PJSIP/102-03", "102", "g1", kUp);
  // trunk is the call's caller and also leads the new relation, so b takes the callee's place and
  // both flags are cleared. The parked call is kept rather than replaced, so the group still holds
  // one call.
  g->AddRelation(trunk, b, false);
  EXPECT_EQ(call->caller, trunk);
  EXPECT_EQ(call->callee, b);
  EXPECT_FALSE(call->parked);
  EXPECT_FALSE(call->hold);
  EXPECT_EQ(call->state, call_state::kConnected);
  EXPECT_EQ(g->calls.size(), 1u);
}

// The call is a -> trunk, and the bridge gives a as the new callee. Since a is the call's caller,
// b takes that place and trunk stays where it was.
TEST_F(Detection, AParkedCallWhoseCallerIsTheNewCalleeGetsTheNewCaller) {
  auto a = channel("PJSIP/101-01", "101", "g1", kUp);
  auto trunk = channel("PJSIP/trunk-02", "79161234567", "g1", kUp);
  dial(a, trunk);
  auto g = group();
  auto call = g->calls[0];
  call->hold = call->parked = true;
  call->Update();
  auto b = channel("PJSIP/102-03", "102", "g1", kUp);
  g->detectUnparking(b, a);  // b bridged with the parking party a
  EXPECT_EQ(call->caller, b);
  EXPECT_EQ(call->callee, trunk);
  EXPECT_EQ(call->state, call_state::kConnected);
  auto other = channel("PJSIP/103-04", "103", "g1", kUp);
  call->hold = call->parked = true;
  // The call is b -> trunk by now. trunk as the second argument is only its callee, and that does
  // not unpark it; what counted in both cases above was the call's caller.
  g->detectUnparking(other, trunk);  // neither party: left alone
  EXPECT_TRUE(call->parked);
  // b as the second argument is the call's caller, as a was in the first call, so the placeholder
  // is the only reason the call stays parked.
  g->detectUnparking(Channel::NewPlaceholder("1"), b);  // never for placeholders
  EXPECT_TRUE(call->parked);
}

}  // namespace
}  // namespace callvane::tracking
