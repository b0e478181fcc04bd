// dial, hangup, redirect, redirectAbort, hold, unhold, dtmf and
// activeCalls: request -> AMI actions sent -> reply.
#include "office.h"

namespace callvane::api::testing {
namespace {

const std::string kDial = "provider.v1.cmd.calls.dial";
const std::string kHangup = "provider.v1.cmd.calls.hangup";
const std::string kRedirect = "provider.v1.cmd.calls.redirect";
const std::string kAbort = "provider.v1.cmd.calls.redirect-abort";
const std::string kHold = "provider.v1.cmd.calls.hold";
const std::string kUnhold = "provider.v1.cmd.calls.unhold";
const std::string kDtmf = "provider.v1.cmd.calls.dtmf";

// `rest` is raw JSON members without a leading comma, and nothing is escaped. withCall("x-1",
// R"("digit":"5")") gives {"call_id":"x-1","digit":"5"}.
std::string withCall(const std::string& id, const std::string& rest = "") {
  return R"({"call_id":")" + id + "\"" + (rest.empty() ? "" : "," + rest) + "}";
}

// Each rule holds a general variable, special values by flavour, and the telephones it covers. The
// first rule has no special value, so a snom gets the general variable even on a PJSIP channel;
// the second has one, which the tests below expect on PJSIP channels only.
OriginateConfig autoAnswerRules(bool multipleRegistrations = false) {
  OriginateConfig config;
  config.multipleRegistrationSupport = multipleRegistrations;
  config.autoAnswerHeaders = std::vector<AutoAnswerHeader>{
      {"__SIPADDHEADER51=Call-Info: answer-after=0", {}, {"snom"}},
      {"__SIPADDHEADER51=Alert-Info: auto", {{"Asterisk", "PJSIP_HEADER(add,Alert-Info)=auto"}}, {"quillfox"}},
  };
  return config;
}

// Switches the flavour on the existing api, whereas the setups that need another OriginateConfig
// replace w.api through makeApi.
void ostrel(World& w) { w.api->Preset("Ostrel", false); }
void multipleRegistrations(World& w) {
  OriginateConfig config;
  config.multipleRegistrationSupport = true;
  w.api = w.makeApi(config);
}

// Each row gives a title, the subject, the request, the actions expected at the PBX, the reply
// and, where needed, a setup that changes the World first. A refused row still lists its action,
// because it was sent before the PBX said no.
TEST(Dial, Table) {
  const std::string request = R"({"from":{"extension":"PJSIP/201"},"to_number":"5551234"})";
  const std::string autoAnswer = R"({"from":{"extension":"PJSIP/201"},"to_number":"5551234","auto_answer":true})";
  // The action expected for 201 dialling 5551234 with default settings. The other rows are stated
  // as differences from it. Variable is compared as one string, so the order of its
  // comma-separated settings matters too.
  ActionParams originate{{"Priority", "1"},        {"Async", "1"},
                         {"Channel", "PJSIP/201"}, {"Context", "all_peers"},
                         {"Exten", "5551234"},     {"Variable", "zorb_cid=5551234,_extenfrom1c=201"},
                         {"CallerID", "201 <201>"}};
  // Works on a copy, so rows do not affect each other. Changes are applied before drops; the
  // Ostrel row uses both, replacing Variable and removing CallerID. A telephone without a hint
  // keeps the CallerID pattern with both numbers empty, hence " <>".
  auto with = [&](std::map<std::string, std::string> changes, std::vector<std::string> drop = {}) {
    ActionParams p = originate;
    for (auto& [k, v] : changes) p[k] = v;
    for (auto& k : drop) p.erase(k);
    return act("Originate", p);
  };
  runTable({
      {"telephone with a hint", kDial, request, {with({})}, kOk},
      {"ostrel flavour",
       kDial,
       request,
       {with({{"Variable", "zorb_cid=5551234,_IS_ORGNT=1,_FROM_PEER=201,_extenfrom1c=201"}}, {"CallerID"})},
       kOk,
       ostrel},
      {"several registrations ring through a Local channel",
       kDial,
       request,
       {with({{"Channel", "Local/201@internal-originate"}})},
       kOk,
       multipleRegistrations},
      {"telephone without a hint sends empty numbers",
       kDial,
       R"({"from":{"extension":"PJSIP/299"},"to_number":"5551234"})",
       {with({{"Channel", "PJSIP/299"}, {"Variable", "zorb_cid=5551234,_extenfrom1c="}, {"CallerID", " <>"}})},
       kOk},
      {"configured context",
       kDial,
       request,
       {with({{"Context", "office"}})},
       kOk,
       [](World& w) {
         OriginateConfig config;
         // Only Context should differ from the base action; the channel, variables and caller id
         // do not depend on this setting.
         config.defaultContext = "office";
         w.api = w.makeApi(config);
       }},
      {"auto answer on a Quillfox takes the flavour's PJSIP header",
       kDial,
       autoAnswer,
       {with({{"Variable", "zorb_cid=5551234,_extenfrom1c=201,PJSIP_HEADER(add,Alert-Info)=auto"}})},
       kOk,
       [](World& w) { w.api = w.makeApi(autoAnswerRules()); }},
      {"auto answer on another telephone adds nothing",
       kDial,
       R"({"from":{"extension":"PJSIP/202"},"to_number":"5551234","auto_answer":true})",
       {with({{"Channel", "PJSIP/202"}, {"Variable", "zorb_cid=5551234,_extenfrom1c=202"}, {"CallerID", "202 <202>"}})},
       kOk,
       [](World& w) { w.api = w.makeApi(autoAnswerRules()); }},
      {"auto answer not asked for adds nothing",
       kDial,
       request,
       {with({})},
       kOk,
       [](World& w) { w.api = w.makeApi(autoAnswerRules()); }},
      {"PBX refuses",
       kDial,
       request,
       {with({})},
       R"({"result":"Error: Extension does not exist"})",
       [](World& w) { w.provider.refuse("Originate", "Extension does not exist"); }},
  });
}

// Two separate Worlds are used, so the refusal set up in the first cannot affect the second and
// data stored by the second cannot hide a leak in the first.
TEST(Dial, UserDataIsKeptForTheDialledNumberOnlyWhenThePbxAccepts) {
  World w;
  furnish(w);
  const std::string request =
      R"({"from":{"extension":"PJSIP/201"},"to_number":"5551234","user_data":{"deal":"42","crm":"x"}})";
  w.provider.refuse("Originate", "Extension does not exist");
  w.invoke(kDial, request);
  // The data is looked up under the dialled number, not the extension that dialled. After a
  // refusal nothing may stay behind, or a later call with 5551234 could pick up this deal.
  EXPECT_FALSE(w.model.phoneData.get("5551234"));
  World ok;
  furnish(ok);
  ASSERT_EQ(ok.invoke(kDial, request), kOk);
  EXPECT_EQ(ok.model.phoneData.get("5551234"), (StringMap{{"crm", "x"}, {"deal", "42"}}));
}

// The cases fix three things: which rule matches, which of its values is used, and how that value
// joins an existing Variable. Telephone names match without regard to case but as a whole, so
// "QUILLFOX" matches "quillfox" and "Quillfox Desk" does not.
TEST(SetAutoAnswer, PicksTheFirstRuleListingThePhoneAndAppendsToVariable) {
  const auto rules = autoAnswerRules().autoAnswerHeaders;
  struct Case {
    std::string agent;
    ActionParams params;
    bool added;
    std::string variable;
  };
  // The value is joined with exactly one comma: "a=1" and "a=1," give the same result, and an
  // absent Variable gets no leading comma. For the same telephone, a PJSIP channel takes the
  // special PJSIP_HEADER value, while SIP and Local channels take the general __SIPADDHEADER51
  // one.
  const std::vector<Case> table = {
      {"Quillfox", {{"Channel", "PJSIP/201"}, {"Variable", "a=1"}}, true, "a=1,PJSIP_HEADER(add,Alert-Info)=auto"},
      {"QUILLFOX", {{"Channel", "PJSIP/201"}, {"Variable", "a=1,"}}, true, "a=1,PJSIP_HEADER(add,Alert-Info)=auto"},
      {"Quillfox", {{"Channel", "SIP/201"}}, true, "__SIPADDHEADER51=Alert-Info: auto"},
      {"Quillfox", {{"Channel", "Local/201@internal-originate"}}, true, "__SIPADDHEADER51=Alert-Info: auto"},
      {"snom", {{"Channel", "PJSIP/201"}}, true, "__SIPADDHEADER51=Call-Info: answer-after=0"},
      {"Quillfox Desk", {{"Channel", "PJSIP/201"}}, false, ""},
  };
  for (const auto& c : table) {
    // setAutoAnswer edits the parameters in place, so each case works on its own copy.
    ActionParams params = c.params;
    EXPECT_EQ(ApplicationInterface::setAutoAnswer(params, c.agent, rules), c.added) << c.agent;
    // operator[] creates a missing entry as an empty string, so the unmatched case, which has no
    // Variable, compares equal to "".
    EXPECT_EQ(params["Variable"], c.variable) << c.agent;
  }
  // With no rules configured at all, nothing is added and the result is false, even for a
  // telephone name the rules above would match.
  ActionParams params{{"Channel", "PJSIP/201"}};
  EXPECT_FALSE(ApplicationInterface::setAutoAnswer(params, "quillfox", std::nullopt));

  // A rule that names the telephone as it names itself matches as well.
  const std::optional<std::vector<AutoAnswerHeader>> written =
      std::vector<AutoAnswerHeader>{{"ANSWER=1", {}, {"Quillfox"}}};
  ActionParams asWritten{{"Channel", "PJSIP/201"}};
  EXPECT_TRUE(ApplicationInterface::setAutoAnswer(asWritten, "Quillfox", written));
  EXPECT_EQ(asWritten["Variable"], "ANSWER=1");
}

// A technology prefix is replaced and the rest becomes the Local extension, so PJSIP/201 and
// SIP/office-12 both change. A bare number and a complete Local/201@x come back unchanged, while
// LOCAL/201, in capitals and without a context, is still rewritten.
TEST(LocalChannel, OnlyTelephoneDevicesAreRewritten) {
  EXPECT_EQ(ApplicationInterface::localChannel("PJSIP/201"), "Local/201@internal-originate");
  EXPECT_EQ(ApplicationInterface::localChannel("SIP/office-12"), "Local/office-12@internal-originate");
  EXPECT_EQ(ApplicationInterface::localChannel("201"), "201");
  EXPECT_EQ(ApplicationInterface::localChannel("Local/201@x"), "Local/201@x");
  EXPECT_EQ(ApplicationInterface::localChannel("LOCAL/201"), "Local/201@internal-originate");
}

// The numbers are chosen so that one is a prefix of the other: "PJSIP/201" begins both channel
// names and "20" begins both numbers, and in each case the caller wins. "PJSIP/2012" fits only the
// callee.
TEST(FindCallChannel, PrefixRules) {
  World w;
  auto caller = w.channel("PJSIP/201-00000001", "201");
  auto callee = w.channel("PJSIP/2012-00000002", "2012");
  const tracking::Call::Parties parties{caller, callee, nullptr};
  struct Case {
    std::string extension, number;
    tracking::ChannelRef want;
  };
  // Matching an extension is case-sensitive, so "pjsip/2012" fits nobody and falls back to the
  // caller. When the extension fits nobody, the number decides: "PJSIP/3" with "2012" gives the
  // callee. With no match at all the caller is returned, never null, so a mistyped party still
  // selects a channel.
  for (const Case& c : std::vector<Case>{{"", "", caller},
                                         {"PJSIP/201", "", caller},
                                         {"PJSIP/2012", "", callee},
                                         {"pjsip/2012", "", caller},
                                         {"PJSIP/3", "", caller},
                                         {"PJSIP/3", "2012", callee},
                                         {"", "20", caller},
                                         {"", "2012", callee},
                                         {"", "999", caller}}) {
    EXPECT_EQ(ApplicationInterface::findCallChannel(parties, c.extension, c.number), c.want)
        << c.extension << " / " << c.number;
  }
}

// The choice of channel follows the FindCallChannel rules, with two exceptions: a placeholder
// caller is passed over for the callee, and while a blind transfer is ringing the callee is hung
// up even though the request names 201. Malformed and unknown ids get the same "call not found"
// reply, and no action is sent.
TEST(Hangup, Table) {
  auto hangup = [](const std::string& channel) { return act("Hangup", {{"Channel", channel}}); };
  runTable({
      {"nobody named: the caller", kHangup, withCall(kCallA), {hangup("PJSIP/201-00000001")}, kOk},
      {"by extension",
       kHangup,
       withCall(kCallA, R"("whom":{"extension":"PJSIP/202"})"),
       {hangup("PJSIP/202-00000002")},
       kOk},
      {"by number", kHangup, withCall(kCallA, R"("whom":{"number":"202"})"), {hangup("PJSIP/202-00000002")}, kOk},
      {"extension prefix of both: the caller",
       kHangup,
       withCall(kCallA, R"("whom":{"extension":"PJSIP/20"})"),
       {hangup("PJSIP/201-00000001")},
       kOk},
      {"placeholder caller gives way to the callee", kHangup, withCall(kCallC), {hangup("PJSIP/203-0000000c")}, kOk},
      {"ringing after a blind transfer: the callee",
       kHangup,
       withCall(kCallD, R"("whom":{"extension":"PJSIP/201"})"),
       {hangup("PJSIP/203-0000000e")},
       kOk},
      {"unknown call", kHangup, withCall("1700000000.1-9"), {}, R"({"result":"Error: call not found"})"},
      {"id without a dash", kHangup, withCall("nodash"), {}, R"({"result":"Error: call not found"})"},
      {"PBX refuses",
       kHangup,
       withCall(kCallA),
       {hangup("PJSIP/201-00000001")},
       R"({"result":"Error: No such channel"})",
       [](World& w) { w.provider.refuse("Hangup", "No such channel"); }},
  });
}

// The two methods pick opposite parties. Blind moves the party being sent away: the callee of an
// internal call, the outside caller of an inbound one. Attended acts on the one who transfers: the
// caller of an internal call, the employee of an inbound one. Naming a party follows the same
// split: blind moves the named one, while attended with 201 named uses 202.
TEST(Redirect, Table) {
  // Only the action name, channel and context vary. Both methods send the same four parameters, so
  // the rows show that method and party are the only things that change between them.
  auto transfer = [](const std::string& action, const std::string& channel,
                     const std::string& context = "internal-transfer") {
    return act(action, {{"Priority", "1"}, {"Channel", channel}, {"Exten", "203"}, {"Context", context}});
  };
  // Every room is reached through the same extension and context, so the room itself travels in
  // channel variables. These must be set on the channel before it is redirected, and the rows list
  // them in that order. For room 3f2a and channel 202, vexaconfcid is "202" and vexaidconf is
  // "3f2a;PJSIP/201", the room followed by its organizer.
  auto toConference = [](const std::string& action, const std::string& channel) {
    return act(action, {{"Exten", "10000107"}, {"Context", "vexa_cti2"}, {"Priority", "1"}, {"Channel", channel}});
  };
  // Methods are matched exactly, so "Blind" is refused. The check comes before the call lookup: an
  // unknown call with method "park" gets this error, not "call not found".
  const std::string unknownMethod = R"({"result":"Error: unknown redirect method"})";
  // The room steps stop at the first failure. When the second SetVar is refused, two are listed
  // and neither the third nor the Redirect follows; when the first goes unanswered, it stands
  // alone and the reply is "Timeout". A room without a known organizer is rejected before anything
  // is sent, and an ended room such as 2040 is dialled as a plain number.
  runTable({
      {"blind, internal call: the callee is sent on",
       kRedirect,
       withCall(kCallA, R"("method":"blind","to_number":"203")"),
       {transfer("Redirect", "PJSIP/202-00000002")},
       kOk},
      {"blind, inbound call: the outside caller is sent on",
       kRedirect,
       withCall(kCallB, R"("method":"blind","to_number":"203")"),
       {transfer("Redirect", "PJSIP/PROVIDER-0000000a")},
       kOk},
      {"blind, named party",
       kRedirect,
       withCall(kCallA, R"("method":"blind","to_number":"203","whom":{"number":"201"})"),
       {transfer("Redirect", "PJSIP/201-00000001")},
       kOk},
      {"attended, internal call: the caller transfers",
       kRedirect,
       withCall(kCallA, R"("method":"attended","to_number":"203")"),
       {transfer("Atxfer", "PJSIP/201-00000001")},
       kOk},
      {"attended, inbound call: the employee transfers",
       kRedirect,
       withCall(kCallB, R"("method":"attended","to_number":"203")"),
       {transfer("Atxfer", "PJSIP/202-0000000b")},
       kOk},
      {"attended, caller named: the callee is used",
       kRedirect,
       withCall(kCallA, R"("method":"attended","to_number":"203","whom":{"extension":"PJSIP/201"})"),
       {transfer("Atxfer", "PJSIP/202-00000002")},
       kOk},
      {"configured transfer context",
       kRedirect,
       withCall(kCallA, R"("method":"blind","to_number":"203")"),
       {transfer("Redirect", "PJSIP/202-00000002", "xfer")},
       kOk,
       [](World& w) {
         OriginateConfig config;
         // Changes the context for ordinary numbers only; room transfers are expected in vexa_cti2
         // in every row.
         config.transferContext = "xfer";
         w.api = w.makeApi(config);
       }},
      {"to a conference room, blind",
       kRedirect,
       withCall(kCallA, R"("method":"blind","to_number":"3f2a")"),
       {setVar("PJSIP/202-00000002", "vexaconfcid", "202"),
        setVar("PJSIP/202-00000002", "vexaidconf", "3f2a;PJSIP/201"),
        setVar("PJSIP/202-00000002", "vexaparamconf", "qdMT"), toConference("Redirect", "PJSIP/202-00000002")},
       kOk},
      {"to a conference room, attended keeps its action",
       kRedirect,
       withCall(kCallA, R"("method":"attended","to_number":"3f2a")"),
       {setVar("PJSIP/201-00000001", "vexaconfcid", "201"),
        setVar("PJSIP/201-00000001", "vexaidconf", "3f2a;PJSIP/201"),
        setVar("PJSIP/201-00000001", "vexaparamconf", "qdMT"), toConference("Atxfer", "PJSIP/201-00000001")},
       kOk},
      {"to a conference room, the PBX refuses a variable: nothing further is sent",
       kRedirect,
       withCall(kCallA, R"("method":"blind","to_number":"3f2a")"),
       {setVar("PJSIP/202-00000002", "vexaconfcid", "202"),
        setVar("PJSIP/202-00000002", "vexaidconf", "3f2a;PJSIP/201")},
       R"({"result":"Error: No such channel"})",
       [](World& w) { w.provider.refuseAfter("SetVar", 1, "No such channel"); }},
      {"to a conference room, a variable is never answered",
       kRedirect,
       withCall(kCallA, R"("method":"blind","to_number":"3f2a")"),
       {setVar("PJSIP/202-00000002", "vexaconfcid", "202")},
       R"({"result":"Error: Timeout"})",
       [](World& w) { w.provider.silent("SetVar", std::chrono::milliseconds(1)); }},
      {"a room that ended is an ordinary number again",
       kRedirect,
       withCall(kCallA, R"("method":"blind","to_number":"2040")"),
       {act("Redirect", {{"Priority", "1"},
                         {"Channel", "PJSIP/202-00000002"},
                         {"Exten", "2040"},
                         {"Context", "internal-transfer"}})},
       kOk},
      {"a room with only a ringing telephone is live",
       kRedirect,
       withCall(kCallA, R"("method":"blind","to_number":"3f2a")"),
       {setVar("PJSIP/202-00000002", "vexaconfcid", "202"),
        setVar("PJSIP/202-00000002", "vexaidconf", "3f2a;PJSIP/201"),
        setVar("PJSIP/202-00000002", "vexaparamconf", "qdMT"), toConference("Redirect", "PJSIP/202-00000002")},
       kOk,
       [](World& w) {
         // Takes the model's lock exclusively before changing shared state. Emptying the members
         // leaves only the ringing telephone, and the room must still count as live, so the
         // expected actions are those of the ordinary blind room row.
         std::unique_lock lock(w.model.mu);
         w.model.confs.at("3f2a")->members.clear();
       }},
      {"to a room whose organizer is not known yet",
       kRedirect,
       withCall(kCallA, R"("method":"blind","to_number":"9b9b")"),
       {},
       R"({"result":"Error: conference organizer not known yet"})"},
      {"method with a capital letter",
       kRedirect,
       withCall(kCallA, R"("method":"Blind","to_number":"203")"),
       {},
       unknownMethod},
      {"method is checked before the call", kRedirect, withCall("nope-1", R"("method":"park")"), {}, unknownMethod},
      {"unknown call",
       kRedirect,
       withCall("nope-1", R"("method":"blind","to_number":"203")"),
       {},
       R"({"result":"Error: call not found"})"},
      {"PBX refuses",
       kRedirect,
       withCall(kCallA, R"("method":"attended","to_number":"203")"),
       {transfer("Atxfer", "PJSIP/201-00000001")},
       R"({"result":"Error: Atxfer not supported"})",
       [](World& w) { w.provider.refuse("Atxfer", "Atxfer not supported"); }},
  });
}

// Hold and dtmf choose the same party: the callee of an internal call, the outside line of an
// inbound one. In Park that party goes into Channel and the one who asked for the hold into
// Channel2, so swapping them would park the wrong person. Several digits travel in one PlayDTMF
// action, as "12#" shows.
TEST(RedirectAbortHoldDtmf, Table) {
  const std::string notFound = R"({"result":"Error: call not found"})";
  runTable({
      {"abort: the caller's transfer is cancelled",
       kAbort,
       withCall(kCallA),
       {act("CancelAtxfer", {{"Channel", "PJSIP/201-00000001"}})},
       kOk},
      {"abort: unknown call", kAbort, withCall("x-1"), {}, notFound},
      {"abort: PBX refuses",
       kAbort,
       withCall(kCallA),
       {act("CancelAtxfer", {{"Channel", "PJSIP/201-00000001"}})},
       R"({"result":"Error: No active transfer"})",
       [](World& w) { w.provider.refuse("CancelAtxfer", "No active transfer"); }},
      {"hold, internal call: the callee is parked for the caller",
       kHold,
       withCall(kCallA),
       {act("Park", {{"Timeout", "600000"}, {"Channel", "PJSIP/202-00000002"}, {"Channel2", "PJSIP/201-00000001"}})},
       kOk},
      {"hold, inbound call: the outside caller is parked",
       kHold,
       withCall(kCallB),
       {act("Park",
            {{"Timeout", "600000"}, {"Channel", "PJSIP/PROVIDER-0000000a"}, {"Channel2", "PJSIP/202-0000000b"}})},
       kOk},
      {"hold: unknown call", kHold, withCall("x-1"), {}, notFound},
      {"dtmf, internal call: to the callee",
       kDtmf,
       withCall(kCallA, R"("digit":"12#")"),
       {act("PlayDTMF", {{"Channel", "PJSIP/202-00000002"}, {"Digit", "12#"}})},
       kOk},
      {"dtmf, inbound call: to the outside line",
       kDtmf,
       withCall(kCallB, R"("digit":"5")"),
       {act("PlayDTMF", {{"Channel", "PJSIP/PROVIDER-0000000a"}, {"Digit", "5"}})},
       kOk},
      {"dtmf: unknown call", kDtmf, withCall("x-1", R"("digit":"5")"), {}, notFound},
      {"dtmf: PBX refuses",
       kDtmf,
       withCall(kCallA, R"("digit":"5")"),
       {act("PlayDTMF", {{"Channel", "PJSIP/202-00000002"}, {"Digit", "5"}})},
       R"({"result":"Error: Channel not up"})",
       [](World& w) { w.provider.refuse("PlayDTMF", "Channel not up"); }},
  });
}

// The holder is the party that unhold later rings, so it may be recorded only after the PBX has
// accepted the Park. For the inbound call B this is the employee's channel, not the outside caller
// that was parked.
TEST(Hold, AcceptedParkRecordsTheReturningParty) {
  World w;
  furnish(w);
  ASSERT_EQ(w.invoke(kHold, withCall(kCallB)), kOk);
  auto holder = w.model.FindCall(kCallB)->parties().holder;
  // Must be an ASSERT, since the next line dereferences the holder.
  ASSERT_TRUE(holder);
  EXPECT_EQ(holder->name, "PJSIP/202-0000000b");

  // A fresh World, because the first one already has a holder for this call and would hide whether
  // the refusal left it unset.
  World refused;
  furnish(refused);
  refused.provider.refuse("Park", "Parking lot full");
  EXPECT_EQ(refused.invoke(kHold, withCall(kCallB)), R"({"result":"Error: Parking lot full"})");
  EXPECT_FALSE(refused.model.FindCall(kCallB)->parties().holder);
}

TEST(Unhold, Table) {
  // Puts the call into the state hold leaves behind, without sending a Park. Both steps are
  // needed: without AddParkedCall the reply is "call not parked", and without setHolder it is
  // "unknown parked call holder".
  auto parkB = [](World& w) {
    auto call = w.model.FindCall(kCallB);
    w.model.AddParkedCall("701", call);
    call->setHolder(call->parties().callee);
  };
  // The holder is called and connected to the parking slot, so Exten and CallerID carry 701. The
  // channel is the holder's device without its unique ending: PJSIP/202-0000000b is rung as
  // PJSIP/202.
  auto originate = [](const std::string& channel) {
    return act("Originate", {{"Priority", "1"},
                             {"Async", "1"},
                             {"Channel", channel},
                             {"Context", "all_peers"},
                             {"Exten", "701"},
                             {"CallerID", "Parking <701>"}});
  };
  runTable({
      {"parked call comes back to its holder", kUnhold, withCall(kCallB), {originate("PJSIP/202")}, kOk, parkB},
      {"every registration of the holder rings",
       kUnhold,
       withCall(kCallB),
       {originate("Local/202@internal-originate")},
       kOk,
       [&](World& w) {
         // With several registrations the device is rewritten as in LocalChannel above, so
         // PJSIP/202 becomes Local/202@internal-originate and every telephone of the holder rings.
         multipleRegistrations(w);
         parkB(w);
       }},
      {"not parked", kUnhold, withCall(kCallB), {}, R"({"result":"Error: call not parked"})"},
      {"holder unknown",
       kUnhold,
       withCall(kCallB),
       {},
       R"({"result":"Error: unknown parked call holder"})",
       [](World& w) { w.model.AddParkedCall("701", w.model.FindCall(kCallB)); }},
      {"unknown call", kUnhold, withCall("x-1"), {}, R"({"result":"Error: call not found"})"},
      {"PBX refuses",
       kUnhold,
       withCall(kCallB),
       {originate("PJSIP/202")},
       R"({"result":"Error: Extension does not exist"})",
       [&](World& w) {
         // The call has to be parked first; otherwise the command stops at "call not parked" and
         // never sends the Originate that the PBX is set to refuse.
         parkB(w);
         w.provider.refuse("Originate", "Extension does not exist");
       }},
  });
}

// The call exists but is not parked, so the command fails before reaching the PBX. All three
// fragments are given in one query with one match expected, which ties the message, the error text
// and the call id together.
TEST(Unhold, FailuresAreLoggedWithTheCommandsError) {
  LogCapture logs;
  World w;
  furnish(w);
  w.invoke(kUnhold, withCall(kCallB));
  EXPECT_EQ(logs.lines({"cannot return call from holding", "error=\"call not parked\"", "id=1700000001.5-1"}).size(),
            1u)
      << logs.text();
}

// The reply is a stream of lines, one envelope for each call and then a final plain success. Four
// calls therefore give five lines.
TEST(ActiveCalls, ListsEveryCallWithItsStateAndLine) {
  World w;
  furnish(w);
  const std::string body = w.invoke("provider.v1.cmd.calls.active", "");
  std::vector<std::string> lines;
  // The condition is <= so that text after the last newline, even an empty one, counts as a line.
  // "a\nb" gives two lines, and a trailing newline would add an empty third and fail the count.
  for (std::size_t at = 0; at <= body.size();) {
    std::size_t end = body.find('\n', at);
    if (end == std::string::npos) end = body.size();
    lines.push_back(body.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_EQ(lines.size(), 5u) << body;
  EXPECT_EQ(lines.back(), kOk);
  std::string all = body;
  // The envelopes are searched as text, so field names, their order and the spacing are part of
  // what is checked. The position of each call in the stream is not. An outside caller has a
  // number but an empty extension, and line_number is the line the call came in on.
  EXPECT_NE(
      all.find(
          R"("total":4,"data":{"entire_id":"1700000001.5","call_id":"1700000001.5-1","state":"Connected","from":{"extension":"","number":"74951234567"},"to":{"extension":"PJSIP/202","number":"202"},"line_number":"4951230000"}})"),
      std::string::npos)
      << body;
  // A call whose caller is an application shows "@app" as the extension and keeps the number
  // field, empty, instead of leaving it out.
  EXPECT_NE(all.find(R"("call_id":"1700000002.7-1","state":"Connected","from":{"extension":"@app","number":""})"),
            std::string::npos)
      << body;
  // This call has not been answered, which must show as "Calling" and not "Connected".
  EXPECT_NE(all.find(R"("call_id":"1700000003.9-1","state":"Calling")"), std::string::npos) << body;
}

}  // namespace
}  // namespace callvane::api::testing
