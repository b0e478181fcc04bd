// Bridging, dialing, transfer, pickup and parking handlers.
#include <gtest/gtest.h>

#include "handlers_fixture.h"

namespace callvane::tracking::testing {
namespace {

using Bridges = HandlerFixture;

// Adds the strength to each label, so a comparison also fails when a relation is strong instead of
// weak.
std::vector<std::string> relationLabels(const Group& group) {
  std::vector<std::string> out;
  for (const auto& r : group.relations) out.push_back(r.label + (r.strong ? " strong" : " weak"));
  return out;
}

TEST_F(Bridges, TheFirstTwoChannelsOfABridgeAreRelatedByTheirDialRoles) {
  newchannel("PJSIP/101-01", "101", "g", "6");
  newchannel("PJSIP/102-02", "102", "g", "6");
  newchannel("PJSIP/103-03", "103", "g", "6");
  // No dial took place, so the roles are set by hand. They make 101 lead the relation and make it
  // strong, whichever side enters the bridge first.
  model().findChannel("PJSIP/101-01")->role = channel_role::kDialling;
  model().findChannel("PJSIP/102-02")->role = channel_role::kDialled;
  // The dialled side enters first: the relation still leads from the dialling side.
  bridge("BridgeEnter", "PJSIP/102-02", "b1");
  bridge("BridgeEnter", "PJSIP/101-01", "b1");
  bridge("BridgeEnter", "PJSIP/103-03", "b1");  // a third channel adds nothing
  auto group = model().GetGroup("g");
  ASSERT_TRUE(group);
  EXPECT_EQ(relationLabels(*group), (std::vector<std::string>{"PJSIP/101-01 : PJSIP/102-02 strong"}));
  // Three in: the one leaving removes nothing; the bridge then holds the
  // first two again, and the next one leaving removes their relation.
  bridge("BridgeLeave", "PJSIP/103-03", "b1");
  EXPECT_EQ(group->relations.size(), 1u);
  bridge("BridgeLeave", "PJSIP/102-02", "b1");
  EXPECT_TRUE(group->relations.empty());
  // With the last channel gone, the bridge entry itself must go too.
  bridge("BridgeLeave", "PJSIP/101-01", "b1");
  EXPECT_TRUE(model().bridges.empty());

  // Neither dialled the other: a weak relation in the order of entering.
  newchannel("PJSIP/104-04", "104", "h", "6");
  newchannel("PJSIP/105-05", "105", "h", "6");
  bridge("BridgeEnter", "PJSIP/104-04", "b2");
  bridge("BridgeEnter", "PJSIP/105-05", "b2");
  EXPECT_EQ(relationLabels(*model().GetGroup("h")), (std::vector<std::string>{"PJSIP/104-04 : PJSIP/105-05 weak"}));
  // A bridged pair with no call of their own gets one.
  EXPECT_EQ(emitted(), (std::vector<std::string>{"calls Connected g-1 PJSIP/101|101 > PJSIP/102|102 @10:00:00",
                                                 "calls Connected h-1 PJSIP/104|104 > PJSIP/105|105 @10:00:00"}));
}

TEST_F(Bridges, ADialToATrunkReportsCallingAtOnceAndAnUnknownDialChangesNothing) {
  // Neither channel is registered yet, so the dial is ignored, and it must not leave an empty
  // group behind.
  dial("PJSIP/101-01", "PJSIP/mts-trunk-02");
  EXPECT_TRUE(model().groups.empty());
  newchannel("PJSIP/101-01", "101", "g", "4");
  newchannel("PJSIP/mts-trunk-02", "74957771122", "g");
  // The trunk is set to Ringing by the dial itself, with no state event needed, so Calling carries
  // the dial's time 10:00:01. In the report each side is written as device|number, and the trunk's
  // device part is empty.
  dial("PJSIP/101-01", "PJSIP/mts-trunk-02", "10:00:01");
  EXPECT_EQ(model().findChannel("PJSIP/mts-trunk-02")->state, channel_state::kRinging);
  EXPECT_EQ(emitted(), (std::vector<std::string>{"calls Calling g-1 PJSIP/101|101 > |74957771122 @10:00:01"}));
  EXPECT_EQ(model().GetGroup("g")->provider, "mts-trunk");
}

TEST_F(Bridges, AnOriginateShowsTheZorbNumberAndBecomesTheCallTheTelephoneDials) {
  // This variable of the dialled channel supplies the number shown for the @app side, so the
  // reports name the outside number before any trunk is dialled.
  vars.values[{"PJSIP/201-01", "zorb_cid"}] = "74957771122";
  newchannel("PJSIP/201-01", "201", "o");
  // A DialBegin without a Channel field is taken as an originate: the @app side stands in for the
  // missing caller, and the call o-1 is @app -> 201.
  event({{"Event", "DialBegin"}, {"DestChannel", "PJSIP/201-01"}, {"DestCallerIDName", "Alice"}});
  newstate("PJSIP/201-01", "5", "10:00:01");
  newstate("PJSIP/201-01", "6", "10:00:03");
  newchannel("PJSIP/mts-trunk-02", "74957771122", "o");
  // The telephone now dials for itself, and o-1 continues as 201 -> trunk. Reporting starts again
  // with Calling at 10:00:04.
  event({{"Event", "DialBegin"},
         {"Channel", "PJSIP/201-01"},
         {"DestChannel", "PJSIP/mts-trunk-02"},
         {"CallerIDNum", "201"}},
        "10:00:04");
  newstate("PJSIP/mts-trunk-02", "6", "10:00:09");
  hangup("PJSIP/mts-trunk-02", "10:00:19");
  hangup("PJSIP/201-01", "10:00:19");
  // The record covers the second part only: started 10:00:04, answered 10:00:09, ended 10:00:19,
  // hence dur=15 and conv=10. The answer by 201 at 10:00:03 is not counted.
  EXPECT_EQ(emitted(),
            (std::vector<std::string>{
                "calls Calling o-1 @app|74957771122 > PJSIP/201|201 @10:00:01",
                "calls Connected o-1 @app|74957771122 > PJSIP/201|201 @10:00:03",
                "calls Calling o-1 PJSIP/201|201 > |74957771122 @10:00:04",
                "calls Connected o-1 PJSIP/201|201 > |74957771122 @10:00:09",
                "calls Finished o-1 PJSIP/201|201 > |74957771122 @10:00:19 status=ANSWER cause=Normal Clearing",
                "cdr o line=mts-trunk\n  o-1 ANSWER PJSIP/201|201 > |74957771122 10:00:04/10:00:09/10:00:19 dur=15 "
                "conv=10 flow= cause=Normal Clearing record=",
            }));
}

TEST_F(Bridges, AListeningOriginateEmitsSpyingRecordsOnly) {
  connectedCall();
  // Taking the lines out here leaves only the listener's events for the check below.
  emitted();
  // The value is the id of the group being listened to, g, which holds the call g-1. The spying
  // lines show that call's two parties under the listener's own id s-1.
  vars.values[{"PJSIP/205-09", "spyee"}] = "g";
  newchannel("PJSIP/205-09", "205", "s");
  event({{"Event", "DialBegin"}, {"DestChannel", "PJSIP/205-09"}}, "10:00:10");
  newstate("PJSIP/205-09", "5", "10:00:10");
  newstate("PJSIP/205-09", "6", "10:00:12");
  // A hold by the listener matches none of the Joining, Joined and Leave steps and is reported as
  // Unknown.
  event({{"Event", "Hold"}, {"Channel", "PJSIP/205-09"}}, "10:00:13");
  hangup("PJSIP/205-09", "10:00:20");
  EXPECT_EQ(emitted(), (std::vector<std::string>{
                           "spying Joining s-1 PJSIP/101|101 > PJSIP/102|102 spy=PJSIP/205|205 @10:00:10",
                           "spying Joined s-1 PJSIP/101|101 > PJSIP/102|102 spy=PJSIP/205|205 @10:00:12",
                           "spying Unknown s-1 PJSIP/101|101 > PJSIP/102|102 spy=PJSIP/205|205 @10:00:13",
                           "spying Leave s-1 PJSIP/101|101 > PJSIP/102|102 spy=PJSIP/205|205 @10:00:20",
                       }));
  EXPECT_EQ(model().groups.count("s"), 0u);  // no detail record, no group left
}

// The processor's getGroup creates a group for an unknown id, so the spyee has to be found by a
// lookup that does not create one.
TEST_F(Bridges, ASpyeeNamingNoLiveGroupLeavesNoEmptyGroupBehind) {
  vars.values[{"PJSIP/205-09", "spyee"}] = "gone";
  newchannel("PJSIP/205-09", "205", "s");
  event({{"Event", "DialBegin"}, {"DestChannel", "PJSIP/205-09"}});
  EXPECT_EQ(model().groups.count("gone"), 0u);
  hangup("PJSIP/205-09");
  EXPECT_TRUE(model().groups.empty());
}

TEST_F(Bridges, AConferenceNameMarksTheGroupOnlyWithExactlyOneSemicolon) {
  struct Case {
    std::string value;
    bool conference;
  };
  // The value must split into two parts at a single semicolon. The last row has just one semicolon
  // but nothing before it, and that is refused as well.
  const Case cases[] = {{"3f2a;PJSIP/201", true}, {"3f2a", false}, {"3f2a;PJSIP/201;x", false}, {";PJSIP/201", false}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const std::string linkedid = "c" + std::to_string(++n);
    const std::string name = "PJSIP/20" + std::to_string(n) + "-0" + std::to_string(n);
    vars.values[{name, "vexaidconf"}] = c.value;
    newchannel(name, "20" + std::to_string(n), linkedid);
    event({{"Event", "DialBegin"}, {"DestChannel", name}});
    newstate(name, "5", "10:00:01");
    auto group = model().GetGroup(linkedid);
    ASSERT_TRUE(group);
    EXPECT_EQ(group->isConf, c.conference);
    EXPECT_EQ(group->calls.empty(), c.conference);  // no call detection in a conference group
    hangup(name);
  }
  EXPECT_TRUE(logged("meetme has incorrect format"));
  EXPECT_TRUE(model().groups.empty());
}

TEST_F(Bridges, TheUnholdRingBackOfAParkedCallIsNoOriginate) {
  newchannel("PJSIP/202-02", "202", "p");
  // Like the originate above, this DialBegin has no Channel field; the name Parking is what tells
  // the two apart.
  event({{"Event", "DialBegin"}, {"DestChannel", "PJSIP/202-02"}, {"DestCallerIDName", "Parking"}});
  EXPECT_TRUE(model().groups.empty());
}

TEST_F(Bridges, ParkingHoldsEveryConnectedCallAndGivingUpOnlyFreesTheSlot) {
  connectedCall();
  newchannel("PJSIP/103-03", "103", "g", "6");
  newchannel("PJSIP/104-04", "104", "g");
  dial("PJSIP/103-03", "PJSIP/104-04");
  newstate("PJSIP/104-04", "6", "10:00:06");
  emitted();
  // The event names 101 as the parkee, but every connected call of the group is held, g-2 between
  // 103 and 104 included.
  event({{"Event", "ParkedCall"},
         {"ParkeeChannel", "PJSIP/101-01"},
         {"ParkerDialString", "PJSIP/102"},
         {"ParkingSpace", "701"}},
        "10:00:10");
  EXPECT_EQ(emitted(), (std::vector<std::string>{"calls OnHold g-1 PJSIP/101|101 > PJSIP/102|102 @10:00:10",
                                                 "calls OnHold g-2 PJSIP/103|103 > PJSIP/104|104 @10:00:10"}));
  auto parked = model().GetParkedCall("701");
  ASSERT_TRUE(parked);
  // The slot gives one call, the last of those held: g-2, although the parkee 101 belongs to g-1.
  EXPECT_EQ(parked->id, "g-2");
  // The parker is given as a device, PJSIP/102, and the holder is the live channel of that device.
  EXPECT_EQ(model().GetGroup("g")->calls.front()->holder->name, "PJSIP/102-02");
  event({{"Event", "ParkedCallGiveUp"}, {"ParkeeChannel", "PJSIP/101-01"}, {"ParkingSpace", "701"}});
  EXPECT_FALSE(model().GetParkedCall("701"));
  EXPECT_TRUE(model().GetGroup("g")->calls.front()->parked);
}

TEST_F(Bridges, AFinishedParkedCallLeavesItsSlot) {
  newchannel("PJSIP/mts-trunk-01", "74957771122", "t", "6");
  newchannel("PJSIP/202-02", "202", "t");
  dial("PJSIP/mts-trunk-01", "PJSIP/202-02");
  newstate("PJSIP/202-02", "6", "10:00:01");
  event({{"Event", "ParkedCall"},
         {"ParkeeChannel", "PJSIP/mts-trunk-01"},
         {"ParkerDialString", "PJSIP/202"},
         {"ParkingSpace", "701"}});
  hangup("PJSIP/202-02", "10:00:02");  // the parker hangs up: the parked call stays
  EXPECT_TRUE(model().GetParkedCall("701"));
  hangup("PJSIP/mts-trunk-01", "10:00:30");  // the outside line gives up
  EXPECT_FALSE(model().GetParkedCall("701"));
  EXPECT_TRUE(model().groups.empty());
  const auto out = emitted();
  // The detail record of the group comes last, so the Finished line is the one before it.
  EXPECT_EQ(out.at(out.size() - 2),
            "calls Finished t-1 |74957771122 > PJSIP/202|202 @10:00:30 status=ANSWER cause=Normal Clearing");
}

TEST_F(Bridges, OnlyASuccessfulBlindTransferGivesLaterCallsItsFlow) {
  connectedCall();
  event({{"Event", "BlindTransfer"}, {"TransfererChannel", "PJSIP/102-02"}, {"Result", "Fail"}});
  EXPECT_TRUE(model().GetGroup("g")->flow.empty());
  event({{"Event", "BlindTransfer"}, {"TransfererChannel", "PJSIP/102-02"}, {"Result", "Success"}});
  EXPECT_EQ(model().GetGroup("g")->flow, "transfer;g-1");
  newchannel("PJSIP/103-03", "103", "g");
  // 101 dials 103 after the transfer. The new call takes the flow, which names g-1, the call that
  // 102 transferred.
  dial("PJSIP/101-01", "PJSIP/103-03", "10:00:10");
  newstate("PJSIP/103-03", "6", "10:00:12");
  EXPECT_EQ(model().GetGroup("g")->calls.back()->flow, "transfer;g-1");
}

TEST_F(Bridges, APickupWithoutACallOnThePickingSideChangesNothing) {
  newchannel("PJSIP/101-01", "101", "g", "4");
  newchannel("PJSIP/102-02", "102", "g");
  dial("PJSIP/101-01", "PJSIP/102-02");
  newstate("PJSIP/102-02", "5");
  // 103 has no call of its own, so the pickup has nothing to take over with. The target must keep
  // ringing and no group p may be left behind.
  newchannel("PJSIP/103-03", "103", "p", "4");
  event({{"Event", "Pickup"},
         {"Channel", "PJSIP/103-03"},
         {"TargetChannel", "PJSIP/102-02"},
         {"Linkedid", "p"},
         {"TargetLinkedid", "g"}});
  EXPECT_EQ(model().findChannel("PJSIP/102-02")->state, channel_state::kRinging);
  EXPECT_EQ(model().groups.count("p"), 0u);
  // Both Linkedids naming one group: the group is not merged into itself.
  newstate("PJSIP/102-02", "6");
  newstate("PJSIP/101-01", "6");
  // A merge freezes its source, and a frozen group takes no more relations, so merging g into
  // itself would stop it from working.
  event({{"Event", "Pickup"},
         {"Channel", "PJSIP/101-01"},
         {"TargetChannel", "PJSIP/102-02"},
         {"Linkedid", "g"},
         {"TargetLinkedid", "g"}});
  auto group = model().GetGroup("g");
  ASSERT_TRUE(group);
  EXPECT_FALSE(group->frozen);
}

}  // namespace
}  // namespace callvane::tracking::testing
