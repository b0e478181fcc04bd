// The toll-fraud guard on every command that makes the PBX dial: a refused
// number never reaches the PBX, is logged with the number, and the caller
// reads "Error: destination not allowed". And the record link names the
// service's own address.
#include "office.h"

namespace callvane::api::testing {
namespace {

// These commands can bring a number to the PBX: dial in either leg, redirect in its target, and
// invite in a member's device or number.
const std::string kDial = "provider.v1.cmd.calls.dial";
const std::string kRedirect = "provider.v1.cmd.calls.redirect";
const std::string kInvite = "provider.v1.cmd.meetings.invite";
const std::string kRefused = R"({"result":"Error: destination not allowed"})";

// Makes a setup for runTable that installs an interface with these prefix lists. The lambda copies
// both lists, so it may outlive the arguments. With an empty allow list, a number that matches no
// deny prefix passes; once allow has entries, the number must begin with one of them as well.
std::function<void(World&)> guarded(std::vector<std::string> deny, std::vector<std::string> allow = {}) {
  return [deny, allow](World& w) {
    OriginateConfig config;
    config.denyPrefixes = deny;
    config.allowPrefixes = allow;
    w.api = w.makeApi(config);
  };
}

// The arguments are pasted into the JSON without escaping, so they must hold no quotes or
// backslashes.
std::string dial(const std::string& from, const std::string& to) {
  return R"({"from":{"extension":")" + from + R"("},"to_number":")" + to + R"("})";
}

// Expected dial action for telephone 201. The dialled number appears twice, as Exten and as
// zorb_cid, and both must carry the number exactly as requested.
SentAction originate(const std::string& to) {
  return act("Originate", {{"Priority", "1"},
                           {"Async", "1"},
                           {"Channel", "PJSIP/201"},
                           {"Context", "all_peers"},
                           {"Exten", to},
                           {"Variable", "zorb_cid=" + to + ",_extenfrom1c=201"},
                           {"CallerID", "201 <201>"}});
}

// Expected blind transfer of 202's channel. The target goes into Exten unchanged.
SentAction blind(const std::string& to) {
  return act("Redirect",
             {{"Priority", "1"}, {"Channel", "PJSIP/202-00000002"}, {"Exten", to}, {"Context", "internal-transfer"}});
}

// The first member is harmless and the second carries the values under test. An empty action list
// therefore shows that the whole list is checked before the first telephone rings.
std::string invite(const std::string& extension, const std::string& number) {
  return R"({"room":"3f2a","members":[{"extension":"PJSIP/204","number":"204"},{"extension":")" + extension +
         R"(","number":")" + number + R"("}]})";
}

TEST(DestinationGuard, Table) {
  // With deny, 4951234567 passes, while 0049301234, +49301234 and 81049301234 each match one
  // prefix. With allowLocal, 4951234567 passes through "495" and 7001 is refused because it begins
  // with neither "2" nor "495".
  const auto deny = guarded({"00", "+", "810"});
  const auto allowLocal = guarded({"00"}, {"2", "495"});
  const std::string blindTo = R"("method":"blind","to_number":")";
  auto redirect = [&](const std::string& to) {
    return R"({"call_id":")" + std::string(kCallA) + R"(",)" + blindTo + to + R"("})";
  };
  // Deny is stronger than allow: 00495 begins with the allowed "0" but also with the denied "00",
  // and is refused. In a device such as Local/0049301 the part after the slash is checked, since a
  // Local channel would dial that number.
  runTable({
      {"dial: nothing configured lets every number through",
       kDial,
       dial("PJSIP/201", "0049301234"),
       {originate("0049301234")},
       kOk},
      {"dial: a number outside the deny list",
       kDial,
       dial("PJSIP/201", "4951234567"),
       {originate("4951234567")},
       kOk,
       deny},
      {"dial: international by 00", kDial, dial("PJSIP/201", "0049301234"), {}, kRefused, deny},
      {"dial: international by +", kDial, dial("PJSIP/201", "+49301234"), {}, kRefused, deny},
      {"dial: international by 810", kDial, dial("PJSIP/201", "81049301234"), {}, kRefused, deny},
      {"dial: the first leg may not be a Local channel to a denied number",
       kDial,
       dial("Local/0049301", "202"),
       {},
       kRefused,
       deny},
      {"dial: allow list, number on it",
       kDial,
       dial("PJSIP/201", "4951234567"),
       {originate("4951234567")},
       kOk,
       allowLocal},
      {"dial: allow list, number off it", kDial, dial("PJSIP/201", "7001"), {}, kRefused, allowLocal},
      {"dial: deny wins over allow", kDial, dial("PJSIP/201", "00495"), {}, kRefused, guarded({"00"}, {"0"})},
      {"redirect: allowed number", kRedirect, redirect("203"), {blind("203")}, kOk, deny},
      {"redirect: denied number", kRedirect, redirect("0049301234"), {}, kRefused, deny},
      {"invite: a denied number anywhere stops every member",
       kInvite,
       invite("PJSIP/205", "+49301"),
       {},
       kRefused,
       deny},
      {"invite: a denied device", kInvite, invite("Local/0049301", "205"), {}, kRefused, deny},
  });
}

TEST(DestinationGuard, RefusalsAreLoggedWithTheNumber) {
  World w;
  furnish(w);
  // The setup is applied by hand after furnish, because this test does not go through runTable.
  // Log capture starts afterwards, so it holds what the dial command wrote.
  guarded({"00"})(w);
  LogCapture log;
  EXPECT_EQ(w.invoke(kDial, dial("PJSIP/201", "0049301234")), kRefused);
  EXPECT_EQ(log.lines({"cannot dial", "number=0049301234", "destination not allowed"}).size(), 1u) << log.text();
}

// A record link is the service address, the path /history/files/ and the escaped file name.
TEST(RecordLink, NamesTheServicesOwnAddress) {
  struct Case {
    std::string address, file, link;
  };
  for (const Case& c : {
           Case{"127.0.0.1:8000", "a.mp3", "http://127.0.0.1:8000/history/files/a.mp3"},
           Case{"http://127.0.0.1:18080", "a b.mp3", "http://127.0.0.1:18080/history/files/a%20b.mp3"},
           Case{"https://pbx.example/callvane/", "x.mp3", "https://pbx.example/callvane/history/files/x.mp3"},
       }) {
    EXPECT_EQ(ApplicationInterface::recordLink(c.address, c.file), c.link);
  }
}

}  // namespace
}  // namespace callvane::api::testing
