// Ownership: records stay valid while anything refers to them, and nothing
// is left once every call of a long run has come and gone.
#include <gtest/gtest.h>

#include <thread>

#include "fixture.h"
#include "tracking/group.h"
#include "tracking/model.h"

namespace callvane::tracking {
namespace {

using namespace channel_state;

// The member initialisers read the classes' static counters, so `Live{}` is a snapshot of the
// moment it is built. Tests take one as `before` and compare a fresh one with it later; a baseline
// is used rather than zero because the counters belong to the whole process and not to one
// fixture.
struct Live {
  long channels = Channel::liveCount();
  long calls = Call::liveCount();
  long groups = Group::liveCount();
  long relations = Relation::liveCount();
  bool operator==(const Live&) const = default;
};

// Lets gtest print the four counts when two snapshots differ, so a failure shows which kind of
// record was left over.
std::ostream& operator<<(std::ostream& out, const Live& l) {
  return out << "{channels " << l.channels << ", calls " << l.calls << ", groups " << l.groups << ", relations "
             << l.relations << "}";
}

// A scenario builds its channel names and Linkedids from the id it is given, so rounds with
// different ids do not meet in the model. Its local pointers end with the function, and after that
// only the tracking structures can still keep a record alive.
class Ownership : public testing::ModelFixture {
 protected:
  // Each scenario is one conversation, every step followed by the end of
  // its event as the processor would do it.
  void step() { endEvent(); }

  void internalCall(const std::string& id) {
    auto a = channel("PJSIP/101-" + id, "101", id, kUp);
    auto b = channel("PJSIP/102-" + id, "102", id);
    step();
    dial(a, b);
    step();
    setState(b, kRinging);
    setState(b, kUp);
    step();
    hangup(b);
    step();
    hangup(a);
    step();
  }

  // Two calls make up this conversation, trunk to ;1 and ;2 to 102, and the relation from ;1 to ;2
  // is what joins them. The hang-ups run from the answering phone back to the trunk, one event
  // each, so the chain is taken apart link by link.
  void queueThroughLocalPair(const std::string& id) {
    auto trunk = channel("PJSIP/trunk-" + id, "79161234567", id, kUp);
    auto one = channel("Local/600@queue-" + id + ";1", "", id);
    auto two = channel("Local/600@queue-" + id + ";2", "", id, kUp);
    one->relations.insert_or_assign(two->name, two);  // Newchannel links the halves
    step();
    dial(trunk, one);
    group(id)->QueueJoin("79161234567", "sales");
    auto b = channel("PJSIP/102-" + id, "102", id, kRinging);
    dial(two, b);
    setState(b, kUp);
    step();
    for (auto& c : {b, two, one, trunk}) {
      hangup(c);
      step();
    }
  }

  // The relation runs from a placeholder to the real phone, so the phone starts as the called side
  // and later becomes the caller of the outside leg in the same group.
  void originate(const std::string& id) {
    auto phone = channel("PJSIP/101-" + id, "101", id, kRinging);
    auto p = Channel::NewPlaceholder("101");
    p->state = kUp;
    p->vars = phone->vars;
    phone->role = channel_role::kDialled;
    group(id)->AddRelation(p, phone, true);
    // A reference kept here would hold the placeholder through all the later steps and hide one
    // that was freed too early.
    p.reset();
    step();
    setState(phone, kUp);
    auto out = channel("PJSIP/trunk-" + id, "79161234567", id);
    dial(phone, out);
    setState(out, kUp);
    step();
    hangup(out);
    step();
    hangup(phone);
    step();
  }

  // One leg answers and the other is hung up within the same event, so the group goes on with one
  // finished call beside a connected one.
  void parallelLegs(const std::string& id) {
    auto a = channel("PJSIP/101-" + id, "101", id, kUp);
    auto desk = channel("PJSIP/102-" + id + "a", "102", id, kRinging);
    auto mobile = channel("PJSIP/102-" + id + "b", "102", id, kRinging);
    dial(a, desk);
    dial(a, mobile);
    step();
    setState(mobile, kUp);
    hangup(desk);
    step();
    hangup(a);
    hangup(mobile);
    step();
  }

  // Two Linkedids bridge the same two channels one way and then the other:
  // their relation maps point at each other.
  void bridgedBothWays(const std::string& id) {
    // The Linkedids differ on purpose: the x to y relation goes into y's group and the y to x
    // relation into x's group, which gives two groups and a loop between the channels.
    auto x = channel("PJSIP/101-" + id, "101", id + "x", kUp);
    auto y = channel("PJSIP/102-" + id, "102", id + "y", kUp);
    group(id + "y")->AddRelation(x, y, false);
    step();
    group(id + "x")->AddRelation(y, x, false);
    step();
    // Proves that the loop exists. Without these two checks the scenario could pass with nothing
    // to collect.
    EXPECT_EQ(x->relations.count(y->name), 1u);
    EXPECT_EQ(y->relations.count(x->name), 1u);
    hangup(x);
    step();
    hangup(y);
    step();
  }

  void mergedByPickup(const std::string& id) {
    auto a = channel("PJSIP/101-" + id, "101", id + "a", kUp);
    auto b = channel("PJSIP/102-" + id, "102", id + "a", kRinging);
    auto c = channel("PJSIP/103-" + id, "103", id + "c", kUp);
    dial(a, b);
    step();
    // 103 picks up the call ringing at 102.
    auto target = group(id + "a");
    // The state is set directly because 102 only stops ringing here; its hang-up follows in the
    // next event, when the groups are already merged.
    b->state = kHungUp;
    target->calls[0]->callee = c;
    target->calls[0]->RefreshLabel();
    // The first argument is the group that stays. 103's own group goes into it, so the last
    // hang-ups all concern one conversation.
    processor().merge(target, group(id + "c"));
    target->Update();
    step();
    hangup(b);
    hangup(c);
    hangup(a);
    step();
  }

  // The call is reachable from its group and from a parking slot at once, and the phone that
  // parked it leaves first. The slot is emptied explicitly, since the next round parks its own
  // call under 701 again.
  void parkedAndGivenUp(const std::string& id) {
    auto trunk = channel("PJSIP/trunk-" + id, "79161234567", id, kUp);
    auto a = channel("PJSIP/101-" + id, "101", id, kUp);
    dial(trunk, a);
    auto call = group(id)->calls[0];
    call->hold = call->parked = true;
    call->holder = a;
    call->Update();
    model().AddParkedCall("701", call);
    call.reset();
    step();
    hangup(a);
    step();
    hangup(trunk);
    model().DeleteParkedCall("701");
    step();
  }

  // The supervisor's call lives in a group of its own but refers to the connected call of another
  // group through the placeholder's `spy`. Both phones are up before `getConnected` is asked, so
  // there is a connected call to refer to.
  void listenIn(const std::string& id) {
    auto a = channel("PJSIP/101-" + id, "101", id, kUp);
    auto b = channel("PJSIP/102-" + id, "102", id, kUp);
    dial(a, b);
    auto supervisor = channel("PJSIP/105-" + id, "105", id + "s", kRinging);
    auto p = Channel::NewPlaceholder("105");
    p->state = kUp;
    p->spy = group(id)->getConnected();
    group(id + "s")->AddRelation(p, supervisor, true);
    p.reset();
    EXPECT_TRUE(group(id + "s")->calls[0]->spy);
    step();
    hangup(supervisor);
    hangup(a);
    hangup(b);
    step();
  }
};

// Eight scenarios run per round on one model. The comparison sits inside the loop and is an
// ASSERT, so the first round that leaves something behind stops the test and is named in the
// message.
TEST_F(Ownership, NothingOutlivesThousandsOfCalls) {
  const Live before;
  for (int i = 0; i < 1000; ++i) {
    const std::string n = std::to_string(i);
    internalCall("i" + n);
    queueThroughLocalPair("q" + n);
    originate("o" + n);
    parallelLegs("p" + n);
    bridgedBothWays("b" + n);
    mergedByPickup("m" + n);
    parkedAndGivenUp("k" + n);
    listenIn("l" + n);
    ASSERT_EQ(Live{}, before) << "after round " << i;
  }
  EXPECT_TRUE(model().groups.empty());
  EXPECT_TRUE(model().channels.empty());
  // Guards against an empty success: 7000 records over 1000 rounds means at least seven per round
  // on average, so calls really ran to their end.
  EXPECT_GE(cdrEvents.size(), 7000u);
}

TEST_F(Ownership, ALoopOfRelationsIsFreedAtTheEndOfTheEvent) {
  const Live before;
  auto x = channel("PJSIP/101-01", "101", "gx", kUp);
  auto y = channel("PJSIP/102-02", "102", "gy", kUp);
  group("gy")->AddRelation(x, y, false);
  group("gx")->AddRelation(y, x, false);
  std::weak_ptr<Channel> watch = x;
  // From here the channels are held by the tracking structures and by each other. The hang-ups
  // look them up again by name, which leaves no new local reference behind.
  x.reset();
  y.reset();
  hangup(model().findChannel("PJSIP/101-01"));
  hangup(model().findChannel("PJSIP/102-02"));
  EXPECT_FALSE(watch.expired());  // the loop holds itself until the event ends
  endEvent();
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(Live{}, before);
}

// The loop is x to y to x, with z pointing at x. Relations are set by hand and no calls are made,
// so z's entry is the one path from the model into the loop.
TEST_F(Ownership, ALoopStillReachedFromOutsideIsKept) {
  auto x = channel("PJSIP/101-01", "101", "g1", kUp);
  auto y = channel("PJSIP/102-02", "102", "g1", kUp);
  auto z = channel("PJSIP/103-03", "103", "g1", kUp);
  x->relations.insert_or_assign(y->name, y);
  y->relations.insert_or_assign(x->name, x);
  z->relations.insert_or_assign(x->name, x);
  std::weak_ptr<Channel> wx = x, wy = y;
  x.reset();
  y.reset();
  model().removeChannel("PJSIP/101-01");
  model().removeChannel("PJSIP/102-02");
  endEvent();
  ASSERT_FALSE(wx.expired());  // z, still in the model, leads into the loop
  // Being alive is not enough: freeing a loop means cutting its relations, so a loop that was kept
  // must still have both entries.
  EXPECT_EQ(wx.lock()->relations.count("PJSIP/102-02"), 1u);
  EXPECT_EQ(wy.lock()->relations.count("PJSIP/101-01"), 1u);
  model().removeChannel("PJSIP/103-03");
  // Removing z from the model leaves this local pointer, which would still lead into the loop at
  // the coming sweep.
  z.reset();
  endEvent();
  EXPECT_TRUE(wx.expired());
  EXPECT_TRUE(wy.expired());
}

TEST_F(Ownership, ACallHeldByACommandOutlivesItsGroup) {
  const Live before;
  {
    auto a = channel("PJSIP/101-01", "101", "g1", kUp);
    auto b = channel("PJSIP/102-02", "102", "g1", kRinging);
    dial(a, b);
  }
  // The block above has dropped `a` and `b`, so once the group is gone this pointer alone keeps
  // the call and its two parties readable.
  auto held = model().FindCall("g1-1");  // a command in flight
  ASSERT_NE(held, nullptr);
  hangup(model().findChannel("PJSIP/102-02"));
  hangup(model().findChannel("PJSIP/101-01"));
  endEvent();
  EXPECT_EQ(model().GetGroup("g1"), nullptr);
  EXPECT_EQ(held->caller->name, "PJSIP/101-01");
  EXPECT_EQ(held->callee->name, "PJSIP/102-02");
  EXPECT_EQ(held->state, call_state::kFinished);
  // No event end follows: this call is not part of a loop, so dropping the last reference frees it
  // at once.
  held.reset();
  EXPECT_EQ(Live{}, before);
}

// Nothing is hung up and no event ends, so the destructors alone must free everything. The inner
// braces matter: the processor has to be gone before the counts are compared.
TEST(OwnershipTeardown, TheEndOfTheModelFreesLoopsItStillHolds) {
  const Live before;
  {
    testing::FakeVars vars;
    Processor processor("", &vars);
    auto& model = processor.model();
    auto x = Channel::NewChannel("PJSIP/101-01", "");
    auto y = Channel::NewChannel("PJSIP/102-02", "");
    x->number = "101";
    y->number = "102";
    x->state = y->state = kUp;
    model.addChannel(x);
    model.addChannel(y);
    processor.getGroup("g1")->AddRelation(x, y, true);  // a connected call: channels hold it
    y->relations.insert_or_assign(x->name, x);          // and a loop
    processor.getGroup("g2");
  }
  EXPECT_EQ(Live{}, before);
}

}  // namespace
}  // namespace callvane::tracking

namespace callvane::tracking {
namespace {

TEST(OwnershipFrame, ProcessFreesTheLoopsAnEventLeftBehind) {
  testing::FakeVars vars;
  Processor processor("", &vars);
  // The handler's own pointers end when it returns, so by the time `Process` finishes the event
  // the two channels are held by nothing but each other.
  processor.registerHandler("Hangup", [&processor](const EventJson&) {
    // Two channels that led to each other leave the model together.
    auto x = Channel::NewChannel("PJSIP/101-01", "");
    auto y = Channel::NewChannel("PJSIP/102-02", "");
    x->relations.insert_or_assign(y->name, y);
    y->relations.insert_or_assign(x->name, x);
    processor.model().addChannel(x);
    processor.model().addChannel(y);
    processor.model().removeChannel(x->name);
    processor.model().removeChannel(y->name);
  });
  const Live before;
  processor.Process("Hangup", R"({"Event":"Hangup","Time":"2024-03-01T10:00:00Z"})");
  EXPECT_EQ(Live{}, before);
  EXPECT_EQ(processor.model().collector().pending(), 0u);
}

}  // namespace
}  // namespace callvane::tracking

namespace callvane::tracking {
namespace {

using OwnershipAcrossThreads = testing::ModelFixture;

TEST_F(OwnershipAcrossThreads, ALoopACommandLetGoOfIsFreedByTheNextEvent) {
  const Live before;
  auto x = channel("PJSIP/101-01", "101", "gx", channel_state::kUp);
  auto y = channel("PJSIP/102-02", "102", "gy", channel_state::kUp);
  group("gy")->AddRelation(x, y, false);  // call gy-1, and x -> y
  group("gx")->AddRelation(y, x, false);  // call gx-1, and y -> x: a loop
  x.reset();
  y.reset();
  // Call gy-1 holds x and y as its parties, so this one pointer keeps the whole loop reachable
  // after both hang-ups and the event end.
  auto held = model().FindCall("gy-1");  // a command in flight
  ASSERT_NE(held, nullptr);
  hangup(model().findChannel("PJSIP/101-01"));
  hangup(model().findChannel("PJSIP/102-02"));
  endEvent();
  std::weak_ptr<Channel> watch = held->caller;
  EXPECT_FALSE(watch.expired());  // the command still reaches the loop
  // The pointer is moved into the lambda, so the last outside reference is dropped on the other
  // thread. The join makes sure that has happened before the next check.
  std::thread command([call = std::move(held)]() mutable { call.reset(); });
  command.join();
  EXPECT_FALSE(watch.expired());  // the command's thread does not free loops
  // No channel changes in this event; its end alone must find the loop that became unreachable in
  // between.
  endEvent();
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(Live{}, before);
}

}  // namespace
}  // namespace callvane::tracking
