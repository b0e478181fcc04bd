// What the event emission sends for call-state changes and finished groups:
// one "Calling" per callee extension and group, the user data the CRM
// attached to a number, calls to oneself, and the recording lookup on
// FreePBX.
#include <gtest/gtest.h>

#include "handlers_fixture.h"

namespace callvane::tracking::testing {
namespace {

using Emission = HandlerFixture;

// Three legs toward 102 show how call numbers and "Calling" events relate. A leg takes the next
// number of group g even when its ringing is not announced, so the second device's leg uses up g-2
// and the later dial becomes g-3. What is suppressed is the repeated event, not the leg behind it.
TEST_F(Emission, TwoLegsRingingOneExtensionRingTheCrmOnceUntilTheExtensionsCallEnds) {
  newchannel("PJSIP/101-01", "101", "g", "4");
  newchannel("PJSIP/102-02", "102", "g");
  newchannel("PJSIP/102-03", "102", "g");  // a second device of 102
  dial("PJSIP/101-01", "PJSIP/102-02");
  dial("PJSIP/101-01", "PJSIP/102-03");
  newstate("PJSIP/102-02", "5", "10:00:01");
  newstate("PJSIP/102-03", "5", "10:00:01");
  EXPECT_EQ(emitted(), (std::vector<std::string>{"calls Calling g-1 PJSIP/101|101 > PJSIP/102|102 @10:00:01"}));
  // The unanswered device stops ringing: its leg ends silently.
  hangup("PJSIP/102-03", "10:00:04", "Answered elsewhere");
  EXPECT_TRUE(emitted().empty());
  newstate("PJSIP/102-02", "6", "10:00:04");
  newstate("PJSIP/101-01", "6", "10:00:04");
  hangup("PJSIP/102-02", "10:00:10");
  EXPECT_EQ(emitted(), (std::vector<std::string>{
                           "calls Connected g-1 PJSIP/101|101 > PJSIP/102|102 @10:00:04",
                           "calls Finished g-1 PJSIP/101|101 > PJSIP/102|102 @10:00:10 status=ANSWER cause=Normal "
                           "Clearing",
                       }));
  // Once the extension's call ended, it may ring the CRM again in the group
  // (101 is still up, so the group goes on; g-2 was the second device's leg).
  newchannel("PJSIP/102-04", "102", "g");
  dial("PJSIP/101-01", "PJSIP/102-04", "10:00:11");
  newstate("PJSIP/102-04", "5", "10:00:11");
  EXPECT_EQ(emitted(), (std::vector<std::string>{"calls Calling g-3 PJSIP/101|101 > PJSIP/102|102 @10:00:11"}));
  hangup("PJSIP/102-04", "10:00:12");
  hangup("PJSIP/101-01", "10:00:12");
  const auto out = emitted();
  ASSERT_EQ(out.size(), 2u);
  // Totals follow from the three times. For g-1, 10:00:01 to 10:00:10 gives dur=9, and 10:00:04 to
  // 10:00:10 gives conv=6. Unanswered g-3 has "zero" as its answer time, so conv=0 while dur=1.
  // The silent leg g-2 has no line here either.
  EXPECT_EQ(out[1],
            "cdr g\n  g-1 ANSWER PJSIP/101|101 > PJSIP/102|102 10:00:01/10:00:04/10:00:10 dur=9 conv=6 flow= "
            "cause=Normal Clearing record=\n"
            "  g-3 NOANSWER PJSIP/101|101 > PJSIP/102|102 10:00:11/zero/10:00:12 dur=1 conv=0 flow= "
            "cause=Normal Clearing record=");
}

TEST_F(Emission, UserDataGoesWithRingingAndTalkingRecordsOnly) {
  // The data is stored under the callee's number and set before the call starts, so it is there
  // when the first event is built.
  model().phoneData.set("102", StringMap{{"deal", "42"}});
  connectedCall();
  hangup("PJSIP/102-02", "10:00:10");
  hangup("PJSIP/101-01", "10:00:10");
  const auto out = emitted();
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0], "calls Calling g-1 PJSIP/101|101 > PJSIP/102|102 @10:00:01 user_data");
  EXPECT_EQ(out[1], "calls Connected g-1 PJSIP/101|101 > PJSIP/102|102 @10:00:05 user_data");
  // The comparison is exact, so a trailing "user_data" on the Finished event would fail here.
  EXPECT_EQ(out[2], "calls Finished g-1 PJSIP/101|101 > PJSIP/102|102 @10:00:10 status=ANSWER cause=Normal Clearing");
}

TEST_F(Emission, AnOutsideCallerIsLookedUpByItsOwnNumber) {
  // The key is the caller's outside number, not that of the ringing extension 101. The trunk has
  // no extension of its own, hence the empty part before the bar in "|74957771122".
  model().phoneData.set("74957771122", StringMap{{"client", "7"}});
  newchannel("PJSIP/mts-trunk-01", "74957771122", "t", "6");
  newchannel("PJSIP/101-01", "101", "t");
  dial("PJSIP/mts-trunk-01", "PJSIP/101-01");
  newstate("PJSIP/101-01", "5", "10:00:01");
  EXPECT_EQ(emitted(),
            (std::vector<std::string>{"calls Calling t-1 |74957771122 > PJSIP/101|101 @10:00:01 user_data"}));
}

// Both channels carry number 101. The call goes through ringing, answer and hang-up, yet the
// single read at the end must find nothing from these steps, and the group must still be removed
// with its last channel.
TEST_F(Emission, ACallToOneselfEmitsNothingAndLeavesNoRecord) {
  newchannel("PJSIP/101-01", "101", "g", "4");
  newchannel("PJSIP/101-02", "101", "g");
  dial("PJSIP/101-01", "PJSIP/101-02");
  newstate("PJSIP/101-02", "5", "10:00:01");
  newstate("PJSIP/101-02", "6", "10:00:02");
  newstate("PJSIP/101-01", "6", "10:00:02");
  hangup("PJSIP/101-02", "10:00:03");
  hangup("PJSIP/101-01", "10:00:03");
  EXPECT_TRUE(emitted().empty());
  EXPECT_TRUE(model().groups.empty());
}

// TEST_F builds its fixture without arguments, so the PBX name has to be passed on by a default
// constructor.
class FreePbxEmission : public HandlerFixture {
 protected:
  FreePbxEmission() : HandlerFixture("FreePBX") {}
};

TEST_F(FreePbxEmission, AConnectedCallTakesItsRecordingFromTheCallersVariable) {
  // The fake is keyed by channel name and variable name together. The value sits on the caller's
  // channel, and 102 has none.
  vars.values[{"PJSIP/101-01", "MIXMONITOR_FILENAME"}] = "/rec/101.wav";
  connectedCall();
  hangup("PJSIP/102-02", "10:00:10");
  hangup("PJSIP/101-01", "10:00:10");
  const auto out = emitted();
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[2],
            "calls Finished g-1 PJSIP/101|101 > PJSIP/102|102 @10:00:10 status=ANSWER cause=Normal Clearing "
            "record=/rec/101.wav");
  // The detail record must carry the same file name as the Finished event.
  EXPECT_NE(out[3].find("record=/rec/101.wav"), std::string::npos);
}

TEST_F(FreePbxEmission, WithoutAValueOnThePartiesALocalChannelOfTheCallsGroupIsAsked) {
  vars.values[{"Local/102@from-queue-05;1", "MIXMONITOR_FILENAME"}] = "/rec/q.wav";
  newchannel("PJSIP/101-01", "101", "g", "4");
  // This channel takes no part in the dial. Its Linkedid g is what ties it to the call.
  newchannel("Local/102@from-queue-05;1", "", "g");
  newchannel("PJSIP/102-02", "102", "g");
  dial("PJSIP/101-01", "PJSIP/102-02");
  newstate("PJSIP/102-02", "6", "10:00:05");
  newstate("PJSIP/101-01", "6", "10:00:05");
  hangup("PJSIP/102-02", "10:00:10");
  const auto out = emitted();
  ASSERT_GE(out.size(), 2u);
  // 101 stays up, so this checks a call event and not the group's detail record. The streamed text
  // shows the actual event on failure.
  EXPECT_NE(out[1].find("record=/rec/q.wav"), std::string::npos) << out[1];
}

TEST_F(Emission, OtherPbxFlavoursNeverAskForTheRecording) {
  vars.values[{"PJSIP/101-01", "MIXMONITOR_FILENAME"}] = "/rec/101.wav";
  connectedCall();
  // A value is available, but counting the questions also catches a lookup whose answer would be
  // thrown away.
  EXPECT_EQ(vars.asks, 0);
}

}  // namespace
}  // namespace callvane::tracking::testing
