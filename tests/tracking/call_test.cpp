/*
 * Drives single calls through Update() and checks the state, the reports and the detail record
 * that come out. The parties' channel states and the call's hold flag are set by hand, then
 * Update() derives the new state from them and passes it through the onNewState hook to the
 * processor, whose reports the fixture collects. Those reports pile up within a test, so a test
 * that counts them per case has to clear them first. The remaining tests cover the words for a
 * state, what NewCall fills in, and how TransformForCallTo swaps the parties.
 */
#include "tracking/call.h"

#include <gtest/gtest.h>

#include "fixture.h"

namespace callvane::tracking {
namespace {

using namespace channel_state;

// Calls built by hand, with the processor's hook recording every report.
class CallTest : public testing::ModelFixture {
 protected:
  std::shared_ptr<Call> makeCall(ChannelRef caller, ChannelRef callee) {
    // NewCall gets no hook here, so without the next line Update() would have no way to reach the
    // processor and reports would stay empty. The hook captures the fixture, so the call must not
    // be updated after the test ends.
    auto call = Call::NewCall("g1-1", std::move(caller), std::move(callee));
    call->onNewState = [this](Call& c) { processor().onNewCallState(c); };
    return call;
  }
};

struct StateCase {
  const char* what;
  ChannelState caller;
  ChannelState callee;
  // Picks a Local name for the callee; the channel takes its local flag from that name, so the
  // test never sets the flag itself.
  bool calleeLocal;
  bool hold;
  CallState start;
  CallState expected;
};

// The table also fixes precedence: a hang-up beats hold (OnHold becomes Finished although hold is
// still set), and hold beats ringing or up. Pairs that match no rule keep the starting state.
TEST_F(CallTest, StateRule) {
  const StateCase cases[] = {
      {"ringing out, callee down: nothing yet", kRing, kDown, false, false, call_state::kNone, call_state::kNone},
      {"ring / ringing", kRing, kRinging, false, false, call_state::kNone, call_state::kCalling},
      {"up / ringing", kUp, kRinging, false, false, call_state::kNone, call_state::kCalling},
      {"up / up", kUp, kUp, false, false, call_state::kCalling, call_state::kConnected},
      {"up / up to a Local callee stays", kUp, kUp, true, false, call_state::kCalling, call_state::kCalling},
      {"up / up to a Local callee from nothing", kUp, kUp, true, false, call_state::kNone, call_state::kNone},
      {"held", kUp, kUp, false, true, call_state::kConnected, call_state::kOnHold},
      {"held while ringing", kUp, kRinging, false, true, call_state::kNone, call_state::kOnHold},
      {"callee hung up while held", kUp, kHungUp, false, true, call_state::kOnHold, call_state::kFinished},
      {"caller hung up", kHungUp, kUp, false, false, call_state::kConnected, call_state::kFinished},
      {"unrelated states keep the state", kDown, kUp, false, false, call_state::kCalling, call_state::kCalling},
      {"a picked-up call comes back from Finished", kUp, kUp, false, false, call_state::kFinished,
       call_state::kConnected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto a = Channel::NewChannel("PJSIP/101-01", "");
    auto b = Channel::NewChannel(c.calleeLocal ? "Local/102@x-02;1" : "PJSIP/102-02", "");
    a->number = "101";
    b->number = "102";
    a->state = c.caller;
    b->state = c.callee;
    auto call = makeCall(a, b);
    call->state = c.start;
    call->hold = c.hold;
    // The cases share one fixture, so reports of the previous case would otherwise be counted
    // again.
    reports.clear();
    call->Update();
    EXPECT_EQ(call->state, c.expected);
    // A fresh call has reported nothing yet, so even an unchanged state is reported once: Calling
    // to a Local callee stays Calling and still gives one report. Only None stays silent.
    const bool reported = c.expected != call_state::kNone;
    EXPECT_EQ(reports.size(), reported ? 1u : 0u);
    if (reported) {
      // prevState takes the starting state even when the state does not move, as with Calling and
      // Calling.
      EXPECT_EQ(call->prevState, c.start);
    }
  }
}

TEST_F(CallTest, ReportsOnlyWhatTheCrmWouldSeeChange) {
  auto a = channel("PJSIP/101-01", "101", "g1", kUp);
  auto b = channel("PJSIP/102-02", "102", "g1", kRinging);
  auto call = makeCall(a, b);
  call->Update();
  // Nothing changed since the first update, so this one must add no report.
  call->Update();
  EXPECT_EQ(states(), (std::vector<std::string>{"Calling"}));
  b->number = "1020";  // same state, other party: reported again
  call->Update();
  EXPECT_EQ(states(), (std::vector<std::string>{"Calling", "Calling"}));
  EXPECT_EQ(call->subscribersString, "101;PJSIP/101 : 1020;PJSIP/102");
  // The answer moves the call to Connected, which also turns the record's status from NOANSWER to
  // ANSWER.
  b->state = kUp;
  call->Update();
  EXPECT_EQ(call->state, call_state::kConnected);
  EXPECT_EQ(call->cdr.status, "ANSWER");
  EXPECT_EQ(a->call(), call);  // connected calls become the parties' current call
  EXPECT_EQ(b->call(), call);
}

TEST_F(CallTest, APlaceholderCallerNeverAnswers) {
  auto p = Channel::NewPlaceholder("101");
  p->state = kUp;
  // Differs from the callee's 101, so the missing answer cannot be put down to the rule for calls
  // to one's own number.
  p->number = "555";
  auto b = channel("PJSIP/101-01", "101", "g1", kUp);
  auto call = makeCall(p, b);
  call->Update();
  EXPECT_EQ(call->state, call_state::kConnected);
  EXPECT_EQ(call->cdr.status, "NOANSWER");
  EXPECT_TRUE(call->cdr.started.isZero());  // nor is it timed
}

TEST(CallNames, StringAndSpyStates) {
  // Each row holds the state, its StringState and its SpyState. OnHold has no spy word, and a
  // number outside the known states, such as 9, gives Unknown for both.
  const std::tuple<CallState, const char*, const char*> cases[] = {
      {0, "Unknown", "Unknown"}, {1, "Calling", "Joining"}, {2, "Connected", "Joined"},
      {3, "OnHold", "Unknown"},  {4, "Finished", "Leave"},  {9, "Unknown", "Unknown"},
  };
  for (const auto& [state, text, spy] : cases) {
    Call call;
    call.state = state;
    EXPECT_EQ(call.StringState(), text);
    EXPECT_EQ(call.SpyState(), spy);
  }
}

TEST(CallNames, NewCallFillsLabelAndRecord) {
  auto a = Channel::NewChannel("PJSIP/101-01", "");
  auto b = Channel::NewChannel("PJSIP/trunk-02", "");
  a->number = "101";
  b->number = "4951234567";
  auto call = Call::NewCall("1700000000.1-7", a, b);
  EXPECT_EQ(call->label, "PJSIP/101-01 : PJSIP/trunk-02");
  EXPECT_EQ(call->cdr.id, "1700000000.1-7");
  EXPECT_EQ(call->cdr.from, (Caller{"101", "PJSIP/101"}));
  // A trunk's name yields no extension, so only the number identifies that party.
  EXPECT_EQ(call->cdr.to, (Caller{"4951234567", ""}));
  EXPECT_EQ(call->cdr.status, "NOANSWER");
  EXPECT_EQ(call->state, call_state::kNone);
  EXPECT_EQ(call->GetProviderChannel(), b);
  EXPECT_EQ(call->GetInternalChannel(), a);
  // With the sides swapped the same channels must be found: the provider is recognised by the
  // channel itself, not by being caller or callee.
  auto incoming = Call::NewCall("x-1", b, a);
  EXPECT_EQ(incoming->GetProviderChannel(), b);
  EXPECT_EQ(incoming->GetInternalChannel(), a);
}

TEST_F(CallTest, TransformForCallToReplacesAPlaceholderCaller) {
  auto p = Channel::NewPlaceholder("101");
  auto x = channel("PJSIP/101-01", "101");
  auto y = channel("PJSIP/trunk-02", "4951234567");
  y->record = "rec-1.wav";
  auto call = makeCall(p, x);
  // The parties go from (p, x) to (x, y): the old callee takes the placeholder's side and the new
  // channel becomes the callee.
  call->TransformForCallTo(y);
  EXPECT_EQ(call->caller, x);
  EXPECT_EQ(call->callee, y);
  EXPECT_EQ(call->label, "PJSIP/101-01 : PJSIP/trunk-02");
  EXPECT_EQ(y->call(), call);
  EXPECT_EQ(call->cdr.record, "rec-1.wav");
  EXPECT_EQ(y->record, "rec-1.wav");  // the channel keeps its copy
  EXPECT_TRUE(reports.empty());       // the state is recomputed by the next update

  auto z = channel("PJSIP/103-03", "103");
  call->TransformForCallTo(z);  // a real caller stays
  EXPECT_EQ(call->caller, x);
  EXPECT_EQ(call->callee, z);
  EXPECT_EQ(call->cdr.record, "rec-1.wav");  // no record on the new callee: kept
}

}  // namespace
}  // namespace callvane::tracking
