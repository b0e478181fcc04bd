// Detail records: hang-up statuses, the detail-record clock and the record
// of an outside call that reached nobody.
#include <gtest/gtest.h>

#include "fixture.h"
#include "tracking/group.h"

namespace callvane::tracking {
namespace {

using namespace channel_state;
using Cdr = testing::ModelFixture;

struct StatusCase {
  std::string cause;
  std::string queue;
  bool answered;
  std::string status;
};

TEST_F(Cdr, HangUpStatuses) {
  const StatusCase cases[] = {
      {"Normal Clearing", "", true, "ANSWER"},
      {"Normal Clearing", "", false, "NOANSWER"},
      {"User busy", "", false, "BUSY"},
      {"USER BUSY", "", false, "NOANSWER"},  // only the lower-case word counts
      {"Normal Clearing", "sales", false, "CANCEL"},
      {"Normal Clearing", "sales", true, "ANSWER"},
      {"User busy", "sales", false, "BUSY"},
      {"busy here", "", true, "BUSY"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cause + "/" + c.queue + (c.answered ? "/answered" : ""));
    const std::string id = "s" + std::to_string(++n);
    auto a = channel("PJSIP/101-" + id, "101", id, kUp);
    auto b = channel("PJSIP/102-" + id, "102", id, kRinging);
    group(id)->queue = c.queue;
    dial(a, b);
    if (c.answered) setState(b, kUp);
    hangup(b, c.cause);
    hangup(a);
    ASSERT_EQ(cdrEvents.size(), static_cast<std::size_t>(n));
    ASSERT_EQ(cdrEvents.back().size(), 1u);
    const CDR& record = cdrEvents.back()[0];
    EXPECT_EQ(record.status, c.status);
    EXPECT_EQ(record.finishCause, c.cause);
    EXPECT_EQ(record.callFlow, c.queue);  // no flow of its own: the group's queue
  }
}

struct Step {
  std::string at;
  enum { Answer, Hold, Unhold, RenumberWhileHeld, HangUp } what;
};

struct TimingCase {
  const char* what;
  std::vector<Step> steps;  // the call starts ringing at 10:00:00
  std::int64_t duration;
  std::int64_t conversation;
  std::string answered;  // "" for never
};

TEST_F(Cdr, DetailRecordClock) {
  const TimingCase cases[] = {
      {"answered", {{"10:00:05", Step::Answer}, {"10:01:05", Step::HangUp}}, 65, 60, "10:00:05"},
      {"held and resumed",
       {{"10:00:00", Step::Answer}, {"10:00:30", Step::Hold}, {"10:01:00", Step::Unhold}, {"10:01:10", Step::HangUp}},
       70,
       40,
       "10:00:00"},
      {"hung up while held",
       {{"10:00:10", Step::Answer}, {"10:00:30", Step::Hold}, {"10:00:50", Step::HangUp}},
       50,
       20,
       "10:00:10"},
      {"a hold reported twice counts twice",
       {{"10:00:10", Step::Answer},
        {"10:00:30", Step::Hold},
        {"10:00:40", Step::RenumberWhileHeld},
        {"10:00:50", Step::HangUp}},
       50,
       50,
       "10:00:10"},
      {"never answered", {{"10:00:20", Step::HangUp}}, 20, 0, ""},
      {"held before an answer talks for no time", {{"10:00:05", Step::Hold}, {"10:00:09", Step::HangUp}}, 9, 0, ""},
      {"seconds are cut, not rounded",
       {{"10:00:00.900", Step::Answer}, {"10:00:02.899999999", Step::HangUp}},
       2,
       1,
       "10:00:00.9"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = "t" + std::to_string(++n);
    at("10:00:00");
    auto a = channel("PJSIP/101-" + id, "101", id, kUp);
    auto b = channel("PJSIP/102-" + id, "102", id, kRinging);
    dial(a, b);
    auto call = group(id)->calls.at(0);
    for (const auto& step : c.steps) {
      at(step.at);
      switch (step.what) {
        case Step::Answer:
          setState(b, kUp);
          break;
        case Step::Hold:
          call->hold = true;
          call->Update();
          break;
        case Step::Unhold:
          call->hold = false;
          call->Update();
          break;
        case Step::RenumberWhileHeld:
          b->number = "1020";
          call->Update();
          break;
        case Step::HangUp:
          hangup(b);
          break;
      }
    }
    hangup(a);
    ASSERT_EQ(cdrEvents.size(), static_cast<std::size_t>(n));
    const CDR& record = cdrEvents.back().at(0);
    EXPECT_EQ(iso(record.started), iso("10:00:00"));
    EXPECT_EQ(record.duration, c.duration);
    EXPECT_EQ(record.conversation, c.conversation);
    EXPECT_EQ(iso(record.answered), iso(c.answered));
    EXPECT_EQ(iso(record.finished), iso(c.steps.back().at));
  }
}

TEST_F(Cdr, RecordTakesThePartiesAsTheyAreAtTheEnd) {
  auto trunk = channel("PJSIP/trunk-01", "79161234567", "g1", kUp);
  auto a = channel("PJSIP/101-02", "101", "g1", kRinging);
  dial(trunk, a);
  setState(a, kUp);
  trunk->number = "79160000000";  // a caller-id update after the call began
  auto g = group();
  hangup(trunk);
  ASSERT_EQ(g->cdr.size(), 1u);
  EXPECT_EQ(g->cdr[0].from, (Caller{"79160000000", ""}));
  EXPECT_EQ(g->cdr[0].to, (Caller{"101", "PJSIP/101"}));
  EXPECT_EQ(g->provider, "trunk");
}

TEST_F(Cdr, AnOutsideCallLostInTheVoiceMenuLeavesOneRecord) {
  auto trunk = channel("PJSIP/city-line-01", "79161234567", "g1", kUp);
  trunk->vars->insert_or_assign("FROM_DID", "4951112233");
  group();  // the handlers made the group while the caller listened to the menu
  at("10:00:42");
  hangup(trunk, "Normal Clearing");
  ASSERT_EQ(cdrEvents.size(), 1u);
  ASSERT_EQ(cdrEvents[0].size(), 1u);
  const CDR& record = cdrEvents[0][0];
  EXPECT_EQ(record.id, "g1");
  EXPECT_EQ(record.from.number, "79161234567");
  EXPECT_EQ(record.to.number, "4951112233");
  EXPECT_EQ(record.status, "NOANSWER");
  EXPECT_EQ(iso(record.started), iso("10:00:42"));
  EXPECT_EQ(iso(record.finished), iso("10:00:42"));
  EXPECT_EQ(record.duration, 0);
  EXPECT_EQ(vars.asks, 0);  // only a cached dialled line is used
}

TEST_F(Cdr, NoOutsideLineRecordWhenTheTrunkHadACallOrTheGroupARecord) {
  auto trunk = channel("PJSIP/trunk-01", "79161234567", "g1", kUp);
  auto a = channel("PJSIP/101-02", "101", "g1", kRinging);
  dial(trunk, a);
  auto g = group();
  hangup(trunk);  // rang 101, nobody answered: the call's own record only
  ASSERT_EQ(g->cdr.size(), 1u);
  EXPECT_EQ(g->cdr[0].id, "g1-1");
  auto trunk1 = channel("PJSIP/trunk-03", "79160000000", "g1");
  EXPECT_FALSE(g->addOutsideLineRecord(*trunk1, processor().time()));
  EXPECT_FALSE(g->addOutsideLineRecord(*a, processor().time()));  // not a provider
  hangup(a);
  hangup(trunk1);  // the group's last channel; still no outside-line record
  ASSERT_EQ(cdrEvents.size(), 1u);
  EXPECT_EQ(cdrEvents[0].size(), 1u);

  // A trunk whose only call left no record (a call to its own number) had
  // a call all the same: no outside-line record.
  auto trunk2 = channel("PJSIP/trunk-04", "79162222222", "g2", kUp);
  auto b = channel("PJSIP/trunk-05", "79162222222", "g2", kRinging);
  dial(trunk2, b);
  auto g2 = group("g2");
  hangup(trunk2);
  hangup(b);
  EXPECT_TRUE(g2->cdr.empty());
  EXPECT_EQ(cdrEvents.size(), 1u);
  // The same trunk without any call gets the record.
  auto trunk3 = channel("PJSIP/trunk-06", "79163333333", "g3", kUp);
  group("g3");
  hangup(trunk3);
  ASSERT_EQ(cdrEvents.size(), 2u);
  EXPECT_EQ(cdrEvents[1][0].id, "g3");
}

TEST_F(Cdr, APlaceholderCallerNeverYieldsARecord) {
  auto p = Channel::NewPlaceholder("101");
  p->state = kUp;
  p->number = "555";
  auto a = channel("PJSIP/101-01", "101", "g1", kRinging);
  group()->AddRelation(p, a, true);
  setState(a, kUp);
  at("10:00:30");
  hangup(a);
  EXPECT_TRUE(cdrEvents.empty());
  EXPECT_EQ(model().GetGroup("g1"), nullptr);  // finished without records
}

TEST_F(Cdr, ACallToOneselfIsNeitherTimedNorRecorded) {
  auto a = channel("PJSIP/101-01", "101", "g1", kUp);
  auto b = channel("PJSIP/101-02", "101", "g1", kRinging);
  dial(a, b);
  setState(b, kUp);
  EXPECT_TRUE(reports.empty());
  hangup(b);
  hangup(a);
  EXPECT_TRUE(cdrEvents.empty());
}

TEST_F(Cdr, NoEventOutputNoTimes) {
  processor().SetEventHandler(nullptr);
  auto a = channel("PJSIP/101-01", "101", "g1", kUp);
  auto b = channel("PJSIP/102-02", "102", "g1", kRinging);
  dial(a, b);
  setState(b, kUp);
  auto g = group();
  EXPECT_TRUE(g->calls[0]->cdr.started.isZero());
  hangup(b);
  EXPECT_TRUE(g->cdr.empty());
  EXPECT_TRUE(cdrEvents.empty());
}

TEST_F(Cdr, ListeningAndInterceptionLegsLeaveNoRecord) {
  auto a = channel("PJSIP/101-01", "101", "g1", kUp);
  auto b = channel("PJSIP/102-02", "102", "g1", kRinging);
  dial(a, b);
  setState(b, kUp);
  auto g = group();
  auto c = channel("PJSIP/103-03", "103", "g1", kRinging);
  dial(a, c);
  g->calls[0]->spy = true;
  g->calls[1]->hidden = true;
  hangup(b);
  hangup(c);
  EXPECT_TRUE(g->cdr.empty());
  EXPECT_TRUE(cdrEvents.empty());
}

TEST_F(Cdr, HangUpOfAPhoneThatParkedACallLeavesTheParkedCall) {
  auto trunk = channel("PJSIP/trunk-01", "79161234567", "g1", kUp);
  auto a = channel("PJSIP/101-02", "101", "g1", kUp);
  dial(trunk, a);
  auto call = group()->calls[0];
  call->hold = call->parked = true;
  call->Update();
  model().AddParkedCall("701", call);
  at("10:00:20");
  hangup(a);
  EXPECT_EQ(group()->calls.size(), 1u);
  EXPECT_TRUE(cdrEvents.empty());
  at("10:01:00");
  hangup(trunk);
  EXPECT_EQ(call->state, call_state::kFinished);
  ASSERT_EQ(cdrEvents.size(), 1u);
  EXPECT_EQ(cdrEvents[0][0].conversation, 0);  // parked at once, counted until the hold
  EXPECT_EQ(cdrEvents[0][0].duration, 60);
  EXPECT_EQ(model().GetParkedCall("701"), call);  // parking keeps it until the slot is reused or given up
  model().DeleteParkedCall("701");
}

// Events out of order can leave a telephone talking to an application
// placeholder when the parking happens; the placeholder never hangs up, so
// the telephone's hang-up must end the parked call or the group never ends.
TEST_F(Cdr, AParkedCallToAPlaceholderEndsWithTheTelephone) {
  auto a = channel("PJSIP/101-02", "101", "g1", kUp);
  ChannelRef application = Channel::NewPlaceholder("4951112233");
  application->state = kUp;
  group()->AddRelation(a, application, true);
  auto call = group()->calls[0];
  call->hold = call->parked = true;
  call->Update();
  at("10:00:20");
  hangup(a);
  EXPECT_EQ(call->state, call_state::kFinished);
  EXPECT_TRUE(group()->calls.empty());
  ASSERT_EQ(cdrEvents.size(), 1u);
  EXPECT_EQ(cdrEvents[0][0].id, "g1-1");
}

TEST_F(Cdr, TwoFinishedCallsMakeOneEventWithTwoDetails) {
  auto a = channel("PJSIP/101-01", "101", "g1", kUp);
  auto b = channel("PJSIP/102-02", "102", "g1", kRinging);
  auto c = channel("PJSIP/103-03", "103", "g1", kRinging);
  dial(a, b);
  dial(a, c);
  setState(b, kUp);
  hangup(c, "User busy");
  hangup(b);
  // 101's dials are gone with 102 and 103, but 101 itself may still dial on.
  EXPECT_TRUE(cdrEvents.empty());
  hangup(a);
  ASSERT_EQ(cdrEvents.size(), 1u);
  ASSERT_EQ(cdrEvents[0].size(), 2u);
  EXPECT_EQ(cdrEvents[0][0].id, "g1-2");
  EXPECT_EQ(cdrEvents[0][0].status, "BUSY");
  EXPECT_EQ(cdrEvents[0][1].id, "g1-1");
  EXPECT_EQ(cdrEvents[0][1].status, "ANSWER");
  auto fresh = group();  // a later event with the same Linkedid starts a new group
  EXPECT_TRUE(fresh->calls.empty());
  EXPECT_EQ(fresh->callsCounter, 0);
}

}  // namespace
}  // namespace callvane::tracking
