// Channel lifecycle handlers: Newchannel, Newstate, Hangup, Hold/Unhold,
// NewCallerid, the StartRecording and Interception user events and
// QueueCallerJoin, including the input a PBX or a damaged record file may
// send that they must survive.
#include <gtest/gtest.h>

#include "handlers_fixture.h"

namespace callvane::tracking::testing {
namespace {

using Lifecycle = HandlerFixture;

// One row of the table below: what the event says, then what the registered channel must hold. The
// fields after `registered` are not compared when it is false.
struct NewchannelCase {
  std::string name, number, state;
  bool registered;
  std::string extension;
  bool provider;
  std::string storedNumber;
};

TEST_F(Lifecycle, NewchannelClassifiesAndRegistersOnlyChannelsWithAReadableState) {
  // The rows separate telephones from provider lines, which keep an empty extension. The number
  // alone does not decide: 201 with "PROVIDER" in its channel name is a provider although its
  // number is an internal one. The Local channel comes with "<unknown>", so its number 204 is
  // taken from the channel name and its extension becomes the "@app" placeholder.
  const NewchannelCase cases[] = {
      {"PJSIP/101-0a01", "101", "0", true, "PJSIP/101", false, "101"},
      {"PJSIP/15-0a05", "74951234567", "4", true, "", true, "74951234567"},
      {"PJSIP/201-PROVIDER-0a03", "201", "0", true, "", true, "201"},
      {"PJSIP/mts-trunk-0a06", "74951234567", "4", true, "", true, "74951234567"},
      {"Local/204@internal-0c2d;1", "<unknown>", "0", true, "@app", false, "204"},
      {"PJSIP/102-0a07", "102", "Ring", false, "", false, ""},
      {"PJSIP/103-0a08", "103", "200", false, "", false, ""},  // does not fit a signed byte
      {"PJSIP/104-0a09", "104", "", false, "", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    newchannel(c.name, c.number, "g", c.state);
    auto channel = model().findChannel(c.name);
    // A failed ASSERT leaves the whole test, so the rows after it are not run. It also keeps the
    // checks below from using a null channel.
    ASSERT_EQ(channel != nullptr, c.registered);
    if (!channel) continue;
    EXPECT_EQ(channel->extension, c.extension);
    EXPECT_EQ(channel->provider, c.provider);
    EXPECT_EQ(channel->number, c.storedNumber);
    EXPECT_EQ(channel->groupId, "g");
  }
  // The log collects output over the whole loop. "Ring" is not a number and gives "invalid
  // syntax"; "200" is a number but exceeds 127, the largest signed byte, and gives "value out of
  // range".
  EXPECT_TRUE(logged("channel state parse failed"));
  EXPECT_TRUE(logged("invalid syntax"));
  EXPECT_TRUE(logged("value out of range"));
  // A channel that could not be registered is unknown to every later event.
  newstate("PJSIP/102-0a07", "6", "10:00:01", "*97");
  hangup("PJSIP/102-0a07");
  // For a registered telephone, state 6 with a dialled "*97" would emit a Connected event to an
  // application, so the silence shows that the channel is really unknown.
  EXPECT_TRUE(emitted().empty());
}

TEST_F(Lifecycle, TheSecondHalfOfALocalPairIsLinkedFromTheFirstOnlyInCreationOrder) {
  newchannel("Local/201@ctx-0a02;1", "", "g");
  newchannel("Local/201@ctx-0a02;2", "", "g");
  // The link is stored on the first half and points to the second.
  EXPECT_EQ(model().findChannel("Local/201@ctx-0a02;1")->relations.count("Local/201@ctx-0a02;2"), 1u);
  // Here the ";2" half is created first, so it finds no partner, and the later arrival of ";1"
  // does not make up for it. Both relation sets stay empty.
  newchannel("Local/202@ctx-0a03;2", "", "h");
  newchannel("Local/202@ctx-0a03;1", "", "h");
  EXPECT_TRUE(model().findChannel("Local/202@ctx-0a03;1")->relations.empty());
  EXPECT_TRUE(model().findChannel("Local/202@ctx-0a03;2")->relations.empty());
}

TEST_F(Lifecycle, NewstateFillsAnUnknownNumberAndIgnoresUnknownChannelsAndBadStates) {
  newchannel("PJSIP/101-01", "<unknown>", "g");
  newstate("PJSIP/101-01", "4");
  // Built by hand because newstate() sends no CallerIDNum. The stored "<unknown>" is replaced by
  // 101, and the state is updated by the same event.
  event({{"Event", "Newstate"}, {"Channel", "PJSIP/101-01"}, {"ChannelState", "5"}, {"CallerIDNum", "101"}});
  EXPECT_EQ(model().findChannel("PJSIP/101-01")->number, "101");
  EXPECT_EQ(model().findChannel("PJSIP/101-01")->state, 5);
  // A state that cannot be parsed leaves the previous value, 5, in place.
  newstate("PJSIP/101-01", "up");
  EXPECT_EQ(model().findChannel("PJSIP/101-01")->state, 5);
  EXPECT_TRUE(logged("channel state parse failed"));
  newstate("PJSIP/999-99", "6", "10:00:00", "*97");
  // An unknown channel offers no Linkedid, so a handler that went on regardless could create a
  // group under the empty key.
  EXPECT_EQ(model().groups.count(""), 0u);
  EXPECT_EQ(model().groups.size(), 1u);  // only g, made by the Newstate of 101
}

TEST_F(Lifecycle, ATelephoneUpWithoutACallTalksToAnApplicationPlaceholder) {
  newchannel("PJSIP/101-01", "101", "g", "4");
  // No dial came before this, so the other side is made up: "@app" as its extension and the
  // dialled "*97" as its number.
  newstate("PJSIP/101-01", "6", "10:00:02", "*97");
  EXPECT_EQ(emitted(), (std::vector<std::string>{"calls Connected g-1 PJSIP/101|101 > @app|*97 @10:00:02"}));
  hangup("PJSIP/101-01", "10:00:12");
  const auto after = emitted();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0], "calls Finished g-1 PJSIP/101|101 > @app|*97 @10:00:12 status=ANSWER cause=Normal Clearing");
  // The call starts already answered, so start and answer are both 10:00:02 and dur equals conv:
  // 10 seconds up to 10:00:12.
  EXPECT_EQ(after[1],
            "cdr g\n  g-1 ANSWER PJSIP/101|101 > @app|*97 10:00:02/10:00:02/10:00:12 dur=10 conv=10 flow= "
            "cause=Normal Clearing record=");
  EXPECT_TRUE(model().groups.empty());
  EXPECT_TRUE(model().channels.empty());
}

TEST_F(Lifecycle, TheLastChannelOfTheLinkedidSendsOneRecordForAllCallsAndANewGroupStartsAfterwards) {
  connectedCall();
  newchannel("PJSIP/103-03", "103", "g");
  dial("PJSIP/101-01", "PJSIP/103-03", "10:00:06");
  newstate("PJSIP/103-03", "5", "10:00:06");
  // The cause text decides the status of an unanswered call: "User busy" gives BUSY in the record
  // below.
  hangup("PJSIP/103-03", "10:00:09", "User busy");
  // Reads and drops the events so far, so that the next comparison sees just those of the
  // following hang-up.
  emitted();
  // No calls and no relations are left, but 101 (of the same Linkedid) is
  // still up and may go on: the group waits for it.
  hangup("PJSIP/102-02", "10:00:20");
  EXPECT_EQ(emitted(), (std::vector<std::string>{"calls Finished g-1 PJSIP/101|101 > PJSIP/102|102 @10:00:20 "
                                                 "status=ANSWER cause=Normal Clearing"}));
  ASSERT_NE(model().GetGroup("g"), nullptr);
  hangup("PJSIP/101-01", "10:00:21");
  // Calls appear in the order they ended, not by number: g-2 ended at 10:00:09, g-1 at 10:00:20.
  // For g-1, dur=19 runs from ringing at 10:00:01 and conv=15 from the answer at 10:00:05.
  EXPECT_EQ(emitted(), (std::vector<std::string>{
                           "cdr g\n"
                           "  g-2 BUSY PJSIP/101|101 > PJSIP/103|103 10:00:06/zero/10:00:09 dur=3 conv=0 flow= "
                           "cause=User busy record=\n"
                           "  g-1 ANSWER PJSIP/101|101 > PJSIP/102|102 10:00:01/10:00:05/10:00:20 dur=19 conv=15 flow= "
                           "cause=Normal Clearing record="}));
  EXPECT_TRUE(model().groups.empty());
  // The same Linkedid g with new channels. Numbering begins again at g-1, which shows that nothing
  // of the old group was kept.
  connectedCall("PJSIP/101-04", "PJSIP/102-05");
  EXPECT_EQ(emitted().front(), "calls Calling g-1 PJSIP/101|101 > PJSIP/102|102 @10:00:01");
}

TEST_F(Lifecycle, AnOutsideCallThatReachedNobodyLeavesOneRecordWithTheDialledLine) {
  // The dialled number is a variable on the trunk channel, set before the channel appears so that
  // the handlers can read it when they need it.
  vars.values[{"PJSIP/mts-trunk-01", "FROM_DID"}] = "4951112233";
  newchannel("PJSIP/mts-trunk-01", "74957771122", "t", "4", "10:00:00");
  newstate("PJSIP/mts-trunk-01", "6", "10:00:01");
  // Checked while the trunk is up, because the group is gone after the hang-up.
  EXPECT_EQ(model().GetGroup("t")->did, "4951112233");
  hangup("PJSIP/mts-trunk-01", "10:00:30");
  // No call was ever made, so the record stands under the plain group id "t" without a call
  // number. It begins and ends at the hang-up, hence dur=0 although the trunk was up for 29
  // seconds, and the dialled number takes the callee's place.
  EXPECT_EQ(emitted(), (std::vector<std::string>{
                           "cdr t line=mts-trunk line_number=4951112233\n"
                           "  t NOANSWER |74957771122 > |4951112233 10:00:30/zero/10:00:30 dur=0 conv=0 flow= cause= "
                           "record="}));
  EXPECT_TRUE(model().groups.empty());
}

TEST_F(Lifecycle, HoldAndUnholdMoveTheCallInAndOutOfOnHold) {
  // 109 is registered but was never dialled, so its Hold finds a channel without a call.
  newchannel("PJSIP/109-09", "109", "x");
  event({{"Event", "Hold"}, {"Channel", "PJSIP/109-09"}});  // no call: nothing
  connectedCall();
  emitted();
  event({{"Event", "Hold"}, {"Channel", "PJSIP/102-02"}}, "10:00:10");
  event({{"Event", "Unhold"}, {"Channel", "PJSIP/102-02"}}, "10:00:20");
  hangup("PJSIP/102-02", "10:00:25");
  hangup("PJSIP/101-01", "10:00:25");
  const auto out = emitted();
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0], "calls OnHold g-1 PJSIP/101|101 > PJSIP/102|102 @10:00:10");
  // Unhold is reported as a second Connected event, stamped with the time of the Unhold and not of
  // the first answer.
  EXPECT_EQ(out[1], "calls Connected g-1 PJSIP/101|101 > PJSIP/102|102 @10:00:20");
  EXPECT_EQ(out[2], "calls Finished g-1 PJSIP/101|101 > PJSIP/102|102 @10:00:25 status=ANSWER cause=Normal Clearing");
  // 5 s talking before the hold, 5 s after it.
  EXPECT_NE(out[3].find("dur=24 conv=10"), std::string::npos) << out[3];
}

TEST_F(Lifecycle, NewCalleridChangesOnlyProviderNumbersAndOnlyToNumbers) {
  newchannel("PJSIP/mts-trunk-01", "74957771122", "t", "4");
  newchannel("PJSIP/101-01", "101", "t");
  // Two refusals for different reasons: 101 is not a provider, so even a valid number is ignored,
  // while the trunk is a provider but "anonymous" is not a number.
  event({{"Event", "NewCallerid"}, {"Channel", "PJSIP/101-01"}, {"CallerIDNum", "555"}});
  event({{"Event", "NewCallerid"}, {"Channel", "PJSIP/mts-trunk-01"}, {"CallerIDNum", "anonymous"}});
  EXPECT_EQ(model().findChannel("PJSIP/101-01")->number, "101");
  EXPECT_EQ(model().findChannel("PJSIP/mts-trunk-01")->number, "74957771122");
  dial("PJSIP/mts-trunk-01", "PJSIP/101-01");
  newstate("PJSIP/101-01", "5", "10:00:01");
  // Accepted, since the channel is a provider and the value is a number. It arrives after the call
  // was made and announced, so the call has to pick the new number up later.
  event({{"Event", "NewCallerid"}, {"Channel", "PJSIP/mts-trunk-01"}, {"CallerIDNum", "84957771122"}});
  newstate("PJSIP/101-01", "5", "10:00:02");  // the next update carries the new number
  EXPECT_EQ(emitted(), (std::vector<std::string>{"calls Calling t-1 |74957771122 > PJSIP/101|101 @10:00:01"}));
  // A second Calling for the same callee in the group is not sent; the new
  // number shows once the call is answered.
  newstate("PJSIP/101-01", "6", "10:00:03");
  newstate("PJSIP/mts-trunk-01", "6", "10:00:03");
  EXPECT_EQ(emitted(), (std::vector<std::string>{"calls Connected t-1 |84957771122 > PJSIP/101|101 @10:00:03"}));
}

TEST_F(Lifecycle, RecordingNamesJoinTheCallOrWaitOnTheChannelForIt) {
  newchannel("PJSIP/101-01", "101", "g", "4");
  // No call exists yet, so the file name is kept on the channel. The dial further down moves it
  // into the call and empties the channel's field, which keeps the name from being used twice.
  event({{"Event", "UserEvent"},
         {"UserEvent", "StartRecording"},
         {"recchan", "PJSIP/101-01"},
         {"recordingfile", "early.wav"}});
  // The named channel was never created, so there is nowhere to keep the file name. The event has
  // to pass without disturbing the ones that follow.
  event({{"Event", "UserEvent"},
         {"UserEvent", "StartRecording"},
         {"recchan", "PJSIP/unknown-1"},
         {"recordingfile", "lost.wav"}});
  newchannel("PJSIP/102-02", "102", "g");
  dial("PJSIP/101-01", "PJSIP/102-02");
  EXPECT_TRUE(model().findChannel("PJSIP/101-01")->record.empty());  // moved into the call
  newstate("PJSIP/102-02", "5", "10:00:01");
  newstate("PJSIP/102-02", "6", "10:00:05");
  newstate("PJSIP/101-01", "6", "10:00:05");
  // This time the call exists, and the name comes through the callee's channel. It still joins the
  // same call.
  event({{"Event", "UserEvent"},
         {"UserEvent", "StartRecording"},
         {"recchan", "PJSIP/102-02"},
         {"recordingfile", "b.wav"}});
  hangup("PJSIP/102-02", "10:00:10");
  hangup("PJSIP/101-01", "10:00:10");
  const auto out = emitted();
  ASSERT_EQ(out.size(), 4u);
  // Names are joined with a semicolon in the order they arrived, whichever party's channel they
  // came from.
  EXPECT_NE(out[2].find("record=early.wav;b.wav"), std::string::npos) << out[2];
  EXPECT_NE(out[3].find("record=early.wav;b.wav"), std::string::npos) << out[3];
}

TEST_F(Lifecycle, AnInterceptionAsksTheCrmOnceAndShowsNoCallForItsLeg) {
  newchannel("PJSIP/mts-trunk-01", "74957771122", "t", "6");
  // FROM_DID comes as a header of the event here, and the handler copies it into the channel's
  // variables, where it is checked below.
  event({{"Event", "UserEvent"},
         {"UserEvent", "Interception"},
         {"Channel", "PJSIP/mts-trunk-01"},
         {"CallerIDNum", "74957771122"},
         {"FROM_DID", "4951112233"}},
        "10:00:01");
  auto trunk = model().findChannel("PJSIP/mts-trunk-01");
  EXPECT_FALSE(trunk->canIntercept);  // cleared once the request went out
  EXPECT_EQ(trunk->vars->at("FROM_DID"), "4951112233");
  // The request goes out under its own name, "calls.intercept.incomplete", and not as a "calls"
  // event. The callee is the application placeholder with no number, because nobody has been
  // chosen yet.
  EXPECT_EQ(emitted(),
            (std::vector<std::string>{"calls.intercept.incomplete Calling t-1 |74957771122 > @app| @10:00:01 "
                                      "client= responsible=null"}));
  // The hidden leg holds a call internally, so Hold and Hangup do reach it. Neither may make it
  // visible.
  event({{"Event", "Hold"}, {"Channel", "PJSIP/mts-trunk-01"}}, "10:00:02");
  hangup("PJSIP/mts-trunk-01", "10:00:03");
  EXPECT_TRUE(emitted().empty());  // a hidden leg: no call records, no detail record
  EXPECT_TRUE(model().groups.empty());
}

TEST_F(Lifecycle, QueueJoinNamesTheQueueAndAnAbandonedQueueCallIsCancelled) {
  // An unknown channel must not cause a group to be created.
  event({{"Event", "QueueCallerJoin"}, {"Channel", "PJSIP/nobody-1"}, {"Exten", "1"}, {"Queue", "q"}});
  EXPECT_TRUE(model().groups.empty());
  newchannel("PJSIP/mts-trunk-01", "74957771122", "t", "6");
  newchannel("PJSIP/101-01", "101", "t");
  dial("PJSIP/mts-trunk-01", "PJSIP/101-01");
  newstate("PJSIP/101-01", "5", "10:00:01");
  // The join arrives after the call was made and started ringing, so the queue name has to be
  // added to an existing call. The name comes from Queue, not from the dialled 700.
  event({{"Event", "QueueCallerJoin"}, {"Channel", "PJSIP/mts-trunk-01"}, {"Exten", "700"}, {"Queue", "support"}});
  // The caller hangs up first while 101 is still ringing. That gives CANCEL, although the cause
  // text is the ordinary "Normal Clearing".
  hangup("PJSIP/mts-trunk-01", "10:00:09");
  hangup("PJSIP/101-01", "10:00:09");
  const auto out = emitted();
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[1],
            "calls Finished t-1 |74957771122 > PJSIP/101|101 @10:00:09 status=CANCEL cause=Normal Clearing "
            "queue=support");
  EXPECT_NE(out[2].find("CANCEL"), std::string::npos);
  // The queue appears as "queue=" in the Finished event but under "flow=" in the detail record.
  EXPECT_NE(out[2].find("flow=support"), std::string::npos);
}

TEST_F(Lifecycle, HeadersOfTheWrongTypeDropTheEventWithALogEntry) {
  // ChannelState is a JSON number here, while headers are decoded as strings. These events go
  // straight to Process because event() can encode string values only.
  processor().Process("Newchannel", R"({"Event":"Newchannel","Channel":"PJSIP/101-01","ChannelState":0,)"
                                    R"("Linkedid":"g","Time":"2024-03-01T10:00:00Z"})");
  EXPECT_TRUE(model().channels.empty());
  EXPECT_TRUE(logged("JSON unmarshaling failed"));
  // The other two ways to fail: text that is not JSON, and an array in place of a string. Neither
  // may throw or leave anything in the model.
  processor().Process("Hangup", "not json");
  processor().Process("Newstate", R"({"Event":"Newstate","Channel":["PJSIP/101-01"]})");
  EXPECT_TRUE(model().groups.empty());
  EXPECT_TRUE(emitted().empty());
}

TEST_F(Lifecycle, AHangupEndsTheChannelsCallInTheGroupOfAnotherLinkedid) {
  // 201 lost its dial (the PBX link dropped it) and talks to the dial plan;
  // 203, of another Linkedid, is then bridged with it. The relation, and the
  // call it yields, belong to 201's group; 203's own group knows neither.
  newchannel("PJSIP/201-01", "201", "a", "4");
  // Going up without a dial gives 201 a call to "@app|202" in group a. That placeholder later
  // shows up as the callee of 203's call.
  newstate("PJSIP/201-01", "6", "10:00:01", "202");
  newchannel("PJSIP/203-02", "203", "b", "6");
  bridge("BridgeEnter", "PJSIP/203-02", "x", "10:00:02");
  bridge("BridgeEnter", "PJSIP/201-01", "x", "10:00:02");
  bridge("BridgeLeave", "PJSIP/203-02", "x", "10:00:09");
  bridge("BridgeLeave", "PJSIP/201-01", "x", "10:00:09");
  // 201 goes first. Its group has to outlive it, because 203's call is still open there.
  hangup("PJSIP/201-01", "10:00:09");
  emitted();
  // 203 carries Linkedid b, so a search limited to its own group would miss the call and leave
  // group a behind for good.
  hangup("PJSIP/203-02", "10:00:10");
  const auto out = emitted();
  ASSERT_EQ(out.size(), 2u);
  // The prefix "a-" is the point: the call is the second one of group a, though its caller belongs
  // to b.
  EXPECT_EQ(out[0], "calls Finished a-2 PJSIP/203|203 > @app|202 @10:00:10 status=ANSWER cause=Normal Clearing");
  // Just the heading is compared, six characters with the line break, to show which group the
  // record is for.
  EXPECT_EQ(out[1].substr(0, 6), "cdr a\n");
  EXPECT_TRUE(model().groups.empty());
}

TEST_F(Lifecycle, EventsOutOfTheUsualOrderLeaveNoGroupBehind) {
  // A hang-up and a state change for a channel before it exists, a dial to a
  // channel that does not exist yet, a late Newstate after the hang-up.
  hangup("PJSIP/102-02");
  newstate("PJSIP/102-02", "5");
  newchannel("PJSIP/101-01", "101", "g", "4");
  dial("PJSIP/101-01", "PJSIP/102-02");
  newchannel("PJSIP/102-02", "102", "g");
  newstate("PJSIP/102-02", "5", "10:00:01");
  hangup("PJSIP/102-02", "10:00:02");
  // The channel is already removed, so this late answer must not bring back its call or its group.
  newstate("PJSIP/102-02", "6", "10:00:03");
  // 101 never entered this bridge, so leaving it has to be harmless.
  bridge("BridgeLeave", "PJSIP/101-01", "never-entered");
  hangup("PJSIP/101-01", "10:00:04");
  EXPECT_TRUE(model().groups.empty());
  // Channels that hang up before they leave their bridge.
  connectedCall("PJSIP/101-03", "PJSIP/102-04", "h");
  bridge("BridgeEnter", "PJSIP/102-04", "b");
  bridge("BridgeEnter", "PJSIP/101-03", "b");
  hangup("PJSIP/101-03", "10:00:30");
  hangup("PJSIP/102-04", "10:00:30");
  // The channels are gone by now. A late BridgeLeave must neither fail on them nor create the
  // bridge entry again.
  bridge("BridgeLeave", "PJSIP/101-03", "b");
  bridge("BridgeLeave", "PJSIP/102-04", "b");
  EXPECT_TRUE(model().groups.empty());
  EXPECT_TRUE(model().channels.empty());
  EXPECT_TRUE(model().bridges.empty());
}

// 101's Hangup never arrives: after its last call ended the group waits for
// 101 until the sweep drops it, four hours after it was made. The record of
// the finished call goes out then, exactly once, whatever comes later.
TEST_F(Lifecycle, ASweptGroupSendsTheRecordsOfItsFinishedCallsOnce) {
  connectedCall();  // group g made at 10:00:00
  emitted();
  hangup("PJSIP/102-02", "10:00:20");
  EXPECT_EQ(emitted(), (std::vector<std::string>{"calls Finished g-1 PJSIP/101|101 > PJSIP/102|102 @10:00:20 "
                                                 "status=ANSWER cause=Normal Clearing"}));
  // Exactly four hours after the group was made. The limit itself does not count as expired; the
  // group goes one second later.
  newchannel("PJSIP/109-09", "109", "h", "0", "14:00:00");  // not past the lifetime yet
  EXPECT_TRUE(emitted().empty());
  ASSERT_NE(model().GetGroup("g"), nullptr);
  // The clock of the sweep is the Time header of incoming events, so a test can jump ahead four
  // hours. Even an event for an unknown channel sets it off.
  event({{"Event", "Hold"}, {"Channel", "PJSIP/none-0"}}, "14:00:01");
  EXPECT_EQ(emitted(), (std::vector<std::string>{
                           "cdr g\n"
                           "  g-1 ANSWER PJSIP/101|101 > PJSIP/102|102 10:00:01/10:00:05/10:00:20 dur=19 conv=15 flow= "
                           "cause=Normal Clearing record="}));
  EXPECT_TRUE(logged("call group swept"));
  EXPECT_EQ(model().GetGroup("g"), nullptr);
  // Later events, the lost hang-up arriving after all among them, send nothing more.
  event({{"Event", "Hold"}, {"Channel", "PJSIP/none-0"}}, "14:00:02");
  // 101's channel may still be hung up, but its group has already sent its record. Sending it
  // again here would count the call twice.
  hangup("PJSIP/101-01", "14:00:03");
  hangup("PJSIP/109-09", "14:00:03");
  EXPECT_TRUE(emitted().empty());
  EXPECT_TRUE(model().groups.empty());
}

TEST_F(Lifecycle, ASweptGroupWithoutFinishedCallsSendsNoRecord) {
  newchannel("PJSIP/101-01", "101", "g", "4");
  newchannel("PJSIP/102-02", "102", "g");
  dial("PJSIP/101-01", "PJSIP/102-02");
  // The call is still ringing when the group expires. Having no end, it yields neither a detail
  // record nor a Finished event.
  newstate("PJSIP/102-02", "5", "10:00:01");
  emitted();
  event({{"Event", "Hold"}, {"Channel", "PJSIP/none-0"}}, "14:00:01");
  EXPECT_TRUE(emitted().empty());
  // The log entry shows that the group went through the sweep and was not removed in some other
  // way.
  EXPECT_TRUE(logged("call group swept"));
  EXPECT_TRUE(model().groups.empty());
}

}  // namespace
}  // namespace callvane::tracking::testing
