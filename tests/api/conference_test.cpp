// meetingCreate, meetingTransform, meetingInvite, meetingKick, meetingMute
// and meetingDetails.
#include "office.h"

namespace callvane::api::testing {
namespace {

// The rows below name these subjects and give, in this order, a title, the subject, the JSON
// payload, the PBX actions expected, the reply expected and, where needed, a setup that changes
// the World before the command runs. An empty action list states that nothing may reach the PBX.
const std::string kCreate = "provider.v1.cmd.meetings.create";
const std::string kTransform = "provider.v1.cmd.meetings.transform";
const std::string kInvite = "provider.v1.cmd.meetings.invite";
const std::string kKick = "provider.v1.cmd.meetings.kick";
const std::string kMute = "provider.v1.cmd.meetings.mute";
const std::string kDetails = "provider.v1.cmd.meetings.details";
// Success reply of create and transform. Its room id is the one vars puts into vexaidconf by
// default, so a row with kRoom checks that the caller is told the same id that went to the PBX.
const std::string kRoom = R"({"result":"Success","data":{"room":"3f2a"}})";

// Builds the expected Originate that calls one telephone into a room. Channel is the telephone to
// ring and callerNumber is what it displays: conference("PJSIP/204", "201", ...) rings 204 with
// the CallerID "Conference <201>". Context, Exten and Priority equal those in toRoom, so called
// and moved channels enter the dialplan at the same place.
SentAction conference(const std::string& channel, const std::string& callerNumber, const std::string& variables) {
  return act("Originate", {{"Context", "vexa_cti2"},
                           {"Exten", "10000107"},
                           {"Priority", "1"},
                           {"Async", "1"},
                           {"Channel", channel},
                           {"CallerID", "Conference <" + callerNumber + ">"},
                           {"Variable", variables}});
}

// Commas part the three assignments, while the semicolon belongs to the value of vexaidconf and
// joins room and organizer. vars("204", "PJSIP/201") gives
// "vexaconfcid=204,vexaidconf=3f2a;PJSIP/201,vexaparamconf=qdMT". The organizer is a device, the
// number is that of the telephone being called.
std::string vars(const std::string& number, const std::string& organizer, const std::string& room = "3f2a") {
  return "vexaconfcid=" + number + ",vexaidconf=" + room + ";" + organizer + ",vexaparamconf=qdMT";
}

// Expected Redirect for a channel that is already in a call. Unlike the Originate it carries no
// Variable field, so the three conference variables have to be set on the channel by SetVar before
// this action goes out.
SentAction toRoom(const std::string& channel) {
  return act("Redirect", {{"Exten", "10000107"}, {"Context", "vexa_cti2"}, {"Priority", "1"}, {"Channel", channel}});
}

// Gives the World a new ApplicationInterface built with one auto-answer rule, since the
// configuration is passed in when the interface is made. Rows with this setup expect ",ANSWER=1"
// appended after vexaparamconf in the organizer's or member's Originate.
void quillfoxRules(World& w) {
  OriginateConfig config;
  config.autoAnswerHeaders = std::vector<AutoAnswerHeader>{{"ANSWER=1", {}, {"quillfox"}}};
  w.api = w.makeApi(config);
}

// Create rings the organizer alone: the row that also passes a members list still expects a single
// Originate. Without a number in the request, 201 is taken from the hint for PJSIP/201. A given
// 2001 replaces it in both CallerID and vexaconfcid, while the channel stays PJSIP/201.
TEST(MeetingCreate, Table) {
  runTable({
      {"organizer's number from the hint",
       kCreate,
       R"({"organizer":{"extension":"PJSIP/201"}})",
       {conference("PJSIP/201", "201", vars("201", "PJSIP/201"))},
       kRoom},
      {"organizer's number as given",
       kCreate,
       R"({"organizer":{"extension":"PJSIP/201","number":"2001"}})",
       {conference("PJSIP/201", "2001", vars("2001", "PJSIP/201"))},
       kRoom},
      {"several registrations",
       kCreate,
       R"({"organizer":{"extension":"PJSIP/202"},"members":[{"number":"1"}]})",
       {conference("Local/202@internal-originate", "202", vars("202", "PJSIP/202"))},
       kRoom,
       [](World& w) {
         // With this switch on, PJSIP/202 is rung through Local/202@internal-originate. The
         // organizer inside vexaidconf stays PJSIP/202, so the conference name does not depend on
         // how the telephone was dialled.
         OriginateConfig config;
         config.multipleRegistrationSupport = true;
         w.api = w.makeApi(config);
       }},
      {"auto answer",
       kCreate,
       R"({"organizer":{"extension":"PJSIP/201"},"auto_answer":true})",
       {conference("PJSIP/201", "201", vars("201", "PJSIP/201") + ",ANSWER=1")},
       kRoom,
       quillfoxRules},
      {"PBX refuses",
       kCreate,
       R"({"organizer":{"extension":"PJSIP/201"}})",
       {conference("PJSIP/201", "201", vars("201", "PJSIP/201"))},
       R"({"result":"Error: No such endpoint"})",
       [](World& w) { w.provider.refuse("Originate", "No such endpoint"); }},
  });
}

// Transform works in a fixed order: ring the organizer, set three variables on the other party's
// channel, then redirect that channel. The refusal rows pick actions from this list by index, 0
// for the Originate, 1 to 3 for the variables and 4 for the Redirect, so reordering it changes
// what they check.
TEST(MeetingTransform, Table) {
  // Inbound call B: the employee (callee) organizes, the outside caller follows.
  const std::vector<SentAction> inbound = {
      conference("PJSIP/202", "202", vars("202", "PJSIP/202")),
      setVar("PJSIP/PROVIDER-0000000a", "vexaconfcid", "74951234567"),
      setVar("PJSIP/PROVIDER-0000000a", "vexaidconf", "3f2a;PJSIP/202"),
      setVar("PJSIP/PROVIDER-0000000a", "vexaparamconf", "qdMT"),
      toRoom("PJSIP/PROVIDER-0000000a"),
  };
  // A step goes out only after the one before it succeeded. refuseAfter("SetVar", 2) lets two
  // variables through and refuses the third, so actions 0 to 3 are seen and the Redirect is not.
  // If the Redirect itself is refused, no Hangup follows and the organizer's call stays up. Naming
  // 202 as organizer swaps the roles: 202 is rung and the channel of 201 is moved. The auto-answer
  // row sends no auto_answer flag, yet expects ANSWER=1.
  runTable({
      {"inbound call: the employee first, then the outside caller", kTransform, R"({"call_id":"1700000001.5-1"})",
       inbound, kRoom},
      {"internal call: the caller organizes",
       kTransform,
       R"({"call_id":"1700000000.1-1"})",
       {conference("PJSIP/201", "201", vars("201", "PJSIP/201")), setVar("PJSIP/202-00000002", "vexaconfcid", "202"),
        setVar("PJSIP/202-00000002", "vexaidconf", "3f2a;PJSIP/201"),
        setVar("PJSIP/202-00000002", "vexaparamconf", "qdMT"), toRoom("PJSIP/202-00000002")},
       kRoom},
      {"named organizer",
       kTransform,
       R"({"call_id":"1700000000.1-1","organizer":{"number":"202"}})",
       {conference("PJSIP/202", "202", vars("202", "PJSIP/202")), setVar("PJSIP/201-00000001", "vexaconfcid", "201"),
        setVar("PJSIP/201-00000001", "vexaidconf", "3f2a;PJSIP/202"),
        setVar("PJSIP/201-00000001", "vexaparamconf", "qdMT"), toRoom("PJSIP/201-00000001")},
       kRoom},
      {"auto answer always asked for the organizer",
       kTransform,
       R"({"call_id":"1700000000.1-1"})",
       {conference("PJSIP/201", "201", vars("201", "PJSIP/201") + ",ANSWER=1"),
        setVar("PJSIP/202-00000002", "vexaconfcid", "202"),
        setVar("PJSIP/202-00000002", "vexaidconf", "3f2a;PJSIP/201"),
        setVar("PJSIP/202-00000002", "vexaparamconf", "qdMT"), toRoom("PJSIP/202-00000002")},
       kRoom,
       quillfoxRules},
      {"unknown call", kTransform, R"({"call_id":"x-1"})", {}, R"({"result":"Error: call not found"})"},
      {"organizer refused: the member stays",
       kTransform,
       R"({"call_id":"1700000001.5-1"})",
       {inbound[0]},
       R"({"result":"Error: No such endpoint"})",
       [](World& w) { w.provider.refuse("Originate", "No such endpoint"); }},
      {"a variable refused: the member is not moved",
       kTransform,
       R"({"call_id":"1700000001.5-1"})",
       {inbound[0], inbound[1], inbound[2], inbound[3]},
       R"({"result":"Error: No such channel"})",
       [](World& w) { w.provider.refuseAfter("SetVar", 2, "No such channel"); }},
      {"the first variable refused",
       kTransform,
       R"({"call_id":"1700000001.5-1"})",
       {inbound[0], inbound[1]},
       R"({"result":"Error: No such channel"})",
       [](World& w) { w.provider.refuse("SetVar", "No such channel"); }},
      {"a variable never answered",
       kTransform,
       R"({"call_id":"1700000001.5-1"})",
       {inbound[0], inbound[1]},
       R"({"result":"Error: Timeout"})",
       [](World& w) { w.provider.silent("SetVar", std::chrono::milliseconds(1)); }},
      {"member refused: the organizer's call is not undone", kTransform, R"({"call_id":"1700000001.5-1"})", inbound,
       R"({"result":"Error: Channel gone"})", [](World& w) { w.provider.refuse("Redirect", "Channel gone"); }},
  });
}

// Invite rings members one after another and ends with a plain success, without a room in the
// reply. It depends on the organizer being known, because the organizer's number and device go
// into each expected Originate.
TEST(MeetingInvite, Table) {
  // The two adjacent literals join into one JSON payload with two members, 204 and then 205.
  const std::string two = R"({"room":"3f2a","members":[{"extension":"PJSIP/204","number":"204"},)"
                          R"({"extension":"PJSIP/205","number":"205"}]})";
  // Two numbers take part here: CallerID shows the organizer's 201, while vexaconfcid carries the
  // invited member's own 204. Mixing them up would fail the first row.
  const SentAction first = conference("PJSIP/204", "201", vars("204", "PJSIP/201"));
  const SentAction second = conference("PJSIP/205", "201", vars("205", "PJSIP/201"));
  // An empty member list is a success that sends nothing. When the PBX answers Busy for 204, the
  // call to 205 is not attempted. Room zzzz does not exist, whereas 9b9b exists without an
  // organizer, and the two replies keep these cases apart.
  runTable({
      {"each member in order, under the organizer's number", kInvite, two, {first, second}, kOk},
      {"no members", kInvite, R"({"room":"3f2a","members":[]})", {}, kOk},
      {"auto answer for invited telephones",
       kInvite,
       R"({"room":"3f2a","auto_answer":true,"members":[{"extension":"PJSIP/201","number":"201"}]})",
       {conference("PJSIP/201", "201", vars("201", "PJSIP/201") + ",ANSWER=1")},
       kOk,
       quillfoxRules},
      {"first refusal stops the rest",
       kInvite,
       two,
       {first},
       R"({"result":"Error: Busy"})",
       [](World& w) { w.provider.refuse("Originate", "Busy"); }},
      {"unknown room",
       kInvite,
       R"({"room":"zzzz","members":[{"extension":"PJSIP/204"}]})",
       {},
       R"({"result":"Error: conference room not found"})"},
      {"organizer not reported yet",
       kInvite,
       R"({"room":"9b9b","members":[{"extension":"PJSIP/204"}]})",
       {},
       R"({"result":"Error: conference organizer not known yet"})"},
  });
}

// Both commands find the member by number inside the room. Kick hangs up that member's channel,
// whether joined or still ringing. The number must match in full: "2" finds nobody, although it
// begins 202 and is also the user number of 202 in the mute rows, and the extension sent along
// does not help.
TEST(MeetingKickMute, Table) {
  const std::string memberNotFound = R"({"result":"Error: conference member not found"})";
  const std::string roomNotFound = R"({"result":"Error: conference room not found"})";
  // Builds the expected mute action. Meetme is room and organizer joined by a semicolon, the same
  // text that vars writes into vexaidconf, so the action addresses the conference by the name it
  // was given when telephones were called in.
  auto mute = [](const std::string& action, const std::string& user) {
    return act(action, {{"Meetme", "3f2a;PJSIP/201"}, {"Usernum", user}});
  };
  // The status flag picks the action: true sends MeetmeMute and false sends MeetmeUnmute, with
  // equal parameters. Usernum is the user number within the conference, "2" for telephone 202, and
  // not the telephone number from the request.
  runTable({
      {"kick a joined member",
       kKick,
       R"({"room":"3f2a","member":{"number":"202"}})",
       {act("Hangup", {{"Channel", "PJSIP/202-00000012"}})},
       kOk},
      {"kick a ringing invitation",
       kKick,
       R"({"room":"3f2a","member":{"number":"203"}})",
       {act("Hangup", {{"Channel", "PJSIP/203-00000013"}})},
       kOk},
      {"kick: number not in the room, extension plays no part",
       kKick,
       R"({"room":"3f2a","member":{"extension":"PJSIP/202","number":"2"}})",
       {},
       memberNotFound},
      {"kick: unknown room", kKick, R"({"room":"zzzz","member":{"number":"202"}})", {}, roomNotFound},
      {"kick: PBX refuses",
       kKick,
       R"({"room":"3f2a","member":{"number":"202"}})",
       {act("Hangup", {{"Channel", "PJSIP/202-00000012"}})},
       R"({"result":"Error: No such channel"})",
       [](World& w) { w.provider.refuse("Hangup", "No such channel"); }},
      {"mute a joined member",
       kMute,
       R"({"room":"3f2a","member":{"number":"202"},"status":true})",
       {mute("MeetmeMute", "2")},
       kOk},
      {"unmute",
       kMute,
       R"({"room":"3f2a","member":{"number":"202"},"status":false})",
       {mute("MeetmeUnmute", "2")},
       kOk},
      {"mute a telephone still ringing: no user number",
       kMute,
       R"({"room":"3f2a","member":{"number":"203"},"status":true})",
       {mute("MeetmeMute", "")},
       kOk},
      {"mute: unknown member", kMute, R"({"room":"3f2a","member":{"number":"299"},"status":true})", {}, memberNotFound},
      {"mute: unknown room", kMute, R"({"room":"zzzz","member":{"number":"202"}})", {}, roomNotFound},
      {"mute: PBX refuses",
       kMute,
       R"({"room":"3f2a","member":{"number":"202"},"status":true})",
       {mute("MeetmeMute", "2")},
       R"({"result":"Error: No such conference"})",
       [](World& w) { w.provider.refuse("MeetmeMute", "No such conference"); }},
  });
}

// Details is answered without any PBX action. Telephones that joined are listed under members and
// those still ringing under invites. Room 2040 keeps its organizer after everybody has left, and
// its two lists are then empty arrays. Room 9b9b, which invite refuses, is a success here, with an
// organizer whose fields are empty strings.
TEST(MeetingDetails, Table) {
  runTable({
      {"organizer, members and invitations",
       kDetails,
       R"({"room":"3f2a"})",
       {},
       R"({"result":"Success","data":{"organizer":{"extension":"PJSIP/201","number":"201"},)"
       R"("members":[{"extension":"PJSIP/202","number":"202"}],"invites":[{"extension":"PJSIP/203","number":"203"}]}})"},
      {"room with nobody left",
       kDetails,
       R"({"room":"2040"})",
       {},
       R"({"result":"Success","data":{"organizer":{"extension":"PJSIP/201","number":"201"},"members":[],"invites":[]}})"},
      {"organizer not reported yet",
       kDetails,
       R"({"room":"9b9b"})",
       {},
       R"({"result":"Success","data":{"organizer":{"extension":"","number":""},"members":[],)"
       R"("invites":[{"extension":"PJSIP/204","number":"204"}]}})"},
      {"unknown room", kDetails, R"({"room":"zzzz"})", {}, R"({"result":"Error: conference room not found"})"},
  });
}

TEST(MeetingFailures, AreLoggedWithTheCommandsErrorAndField) {
  LogCapture logs;
  World w;
  // Room 3f2a has to exist for the kick below, otherwise it would fail on the room and not on
  // member 299.
  furnish(w);
  w.invoke(kKick, R"({"room":"3f2a","member":{"number":"299"}})");
  w.invoke(kTransform, R"({"call_id":"x-1"})");
  w.invoke(kDetails, R"({"room":"zzzz"})");
  // The three failures above come from lookups and need no PBX. Create has nothing to look up that
  // fails, so a refusal has to be arranged before it is invoked.
  w.provider.refuse("Originate", "Busy");
  w.invoke(kCreate, R"({"organizer":{"extension":"PJSIP/201"}})");
  // Each failure must leave exactly one line that holds all the fragments given. Values with
  // spaces appear in quotes, as in error="conference member not found", while a single word such
  // as Busy appears bare.
  EXPECT_EQ(logs.lines({"cannot kick from conference", "error=\"conference member not found\"", "member=299"}).size(),
            1u);
  EXPECT_EQ(logs.lines({"cannot transform call to conference", "error=\"call not found\"", "id=x-1"}).size(), 1u);
  // The details failure is logged under the lookup error itself, with the room as its field, and
  // not under a "cannot ..." text as the other three are.
  EXPECT_EQ(logs.lines({"conference room not found", "room=zzzz"}).size(), 1u);
  EXPECT_EQ(logs.lines({"cannot create conference call", "channel=PJSIP/201", "error=Busy"}).size(), 1u) << logs.text();
}

}  // namespace
}  // namespace callvane::api::testing
