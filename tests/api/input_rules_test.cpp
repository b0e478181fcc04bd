// Request values that would reach inside AMI headers: a line break, an extra
// variable, another dial-plan context or a second dial target is refused
// with a clear reply and nothing is sent; ordinary values keep working.
#include "api/input_rules.h"

#include "office.h"

namespace callvane::api::testing {
namespace {

// Values in everyday use must come back without an error: each check returns an Error that tests
// false when the value is accepted. Loosening a rule breaks the refusal table below, and
// tightening one breaks this test.
TEST(InputRules, OrdinaryValuesPass) {
  // Spaces, brackets, plus, dash, star and hash are all legal in a dialled number. The empty
  // string passes too, so this check does not enforce that a number is present.
  for (const std::string number : {"5551234", "+7 (495) 123-45-67", "*8", "#21", "201", "8-800-555-35-35", ""}) {
    EXPECT_FALSE(checkDialValue("to_number", number)) << number;
  }
  // Local/201 passes here while Local/201@other-context is refused below: the '@' is what gets
  // refused, not the Local technology.
  for (const std::string device : {"PJSIP/201", "SIP/office-12", "PJSIP/ivanov.a", "Local/201", "IAX2/trunk_1", ""}) {
    EXPECT_FALSE(checkDevice("from.extension", device)) << device;
  }
  // Record names are looser than devices: several slashes and a space are fine here, while
  // checkDevice refuses a space and a second slash.
  for (const std::string record : {"2021/05/04/rec 1.wav", "in-74951234567-201-20210504-101010.1620112210.12.mp3"}) {
    EXPECT_FALSE(checkRecordName("record", record)) << record;
  }
}

// The reply text is compared whole, so the order of the checks matters as well. "1\r\nAction:
// Hangup" must be reported as a line break although CR and LF are also control characters, and
// "PJSIP/201&PJSIP/202" names the '&', which comes before the second slash.
TEST(InputRules, RefusalsNameTheKeyAndTheReason) {
  struct Case {
    Error error;
    std::string text;
  };
  // The checks run while the table is built, and the loop only compares. The NUL case needs the
  // explicit length 2, because a string made from the bare literal would end at the NUL and hold
  // just "1".
  const std::vector<Case> table = {
      {checkDialValue("to_number", "1\r\nAction: Hangup"), "invalid to_number: line breaks are not allowed"},
      {checkDialValue("to_number", "1\n"), "invalid to_number: line breaks are not allowed"},
      {checkDialValue("to_number", std::string("1\0", 2)), "invalid to_number: control characters are not allowed"},
      {checkDialValue("to_number", "201&PJSIP/999"), "invalid to_number: '&' is not allowed"},
      {checkDialValue("to_number", "201,_X=1"), "invalid to_number: ',' is not allowed"},
      {checkDialValue("number", "201@other"), "invalid number: '@' is not allowed"},
      {checkDialValue("number", "Bob <201>"), "invalid number: '<' is not allowed"},
      {checkDialValue("number", "${SHELL}"), "invalid number: '$' is not allowed"},
      {checkDevice("from.extension", "PJSIP/201@other-context"), "invalid from.extension: '@' is not allowed"},
      {checkDevice("from.extension", "Local/201@other-context"), "invalid from.extension: '@' is not allowed"},
      {checkDevice("from.extension", "PJSIP/201&PJSIP/202"), "invalid from.extension: '&' is not allowed"},
      {checkDevice("from.extension", "PJSIP/201/x"), "invalid from.extension: '/' is not allowed"},
      {checkDevice("from.extension", "/201"), "invalid from.extension: no channel technology before '/'"},
      {checkDevice("from.extension", "PJ SIP/201"), "invalid from.extension: ' ' is not allowed"},
      {checkRecordName("record", "a.wav,skip"), "invalid record: ',' is not allowed"},
      {checkRecordName("record", "a&/etc/b"), "invalid record: '&' is not allowed"},
      {checkHeaderValue("digit", "1\r2"), "invalid digit: line breaks are not allowed"},
  };
  for (const auto& c : table) {
    // The expected text is printed on a mismatch, as it is the only thing that tells the rows
    // apart.
    EXPECT_EQ(c.error.kind, ErrorKind::Invalid) << c.text;
    EXPECT_EQ(c.error.text, c.text);
  }
}

TEST(InputRules, CommandsRefuseBeforeSendingAnything) {
  // Setup for rows that need multiple registration support: it swaps the world's API for one with
  // the option on, over the same model and provider, so what is sent still lands in w.sent().
  auto multipleRegistrations = [](World& w) {
    OriginateConfig config;
    config.multipleRegistrationSupport = true;
    w.api = w.makeApi(config);
  };
  runTable({
      {"dial: line break in the number",
       "provider.v1.cmd.calls.dial",
       R"({"from":{"extension":"PJSIP/201"},"to_number":"555\r\nAction: Hangup\r\nChannel: PJSIP/202"})",
       {},
       R"({"result":"Error: invalid to_number: line breaks are not allowed"})"},
      {"dial: a second variable",
       "provider.v1.cmd.calls.dial",
       R"({"from":{"extension":"PJSIP/201"},"to_number":"555,__FROM_DID=1"})",
       {},
       R"({"result":"Error: invalid to_number: ',' is not allowed"})"},
      {"dial: a second dial target",
       "provider.v1.cmd.calls.dial",
       R"({"from":{"extension":"PJSIP/201"},"to_number":"555&PJSIP/999"})",
       {},
       R"({"result":"Error: invalid to_number: '\u0026' is not allowed"})"},
      {"dial: another context for the Local channel",
       "provider.v1.cmd.calls.dial",
       R"({"from":{"extension":"PJSIP/201@admin"},"to_number":"555"})",
       {},
       R"({"result":"Error: invalid from.extension: '@' is not allowed"})",
       multipleRegistrations},
      {"dial: a Local channel of the caller's choosing",
       "provider.v1.cmd.calls.dial",
       R"({"from":{"extension":"Local/555@admin"},"to_number":"555"})",
       {},
       R"({"result":"Error: invalid from.extension: '@' is not allowed"})"},
      {"redirect: a second dial target",
       "provider.v1.cmd.calls.redirect",
       R"({"call_id":"1700000000.1-1","method":"blind","to_number":"203&PJSIP/999"})",
       {},
       R"({"result":"Error: invalid to_number: '\u0026' is not allowed"})"},
      {"dtmf: line break",
       "provider.v1.cmd.calls.dtmf",
       R"({"call_id":"1700000000.1-1","digit":"1\nAction: Logoff"})",
       {},
       R"({"result":"Error: invalid digit: line breaks are not allowed"})"},
      {"spy: the supervisor's channel with a context",
       "provider.v1.cmd.spy",
       R"({"call_id":"1700000000.1-1","method":"listen","spy":{"extension":"PJSIP/205@admin"}})",
       {},
       R"({"result":"Error: invalid spy.extension: '@' is not allowed"})",
       multipleRegistrations},
      {"record playback: a second file",
       "provider.v1.cmd.records.listen",
       R"({"record":"a.wav&/etc/secret","listener":{"extension":"PJSIP/201"}})",
       {},
       R"({"result":"Error: invalid record: '\u0026' is not allowed"})"},
      {"conference: the organizer's number adds a variable",
       "provider.v1.cmd.meetings.create",
       R"({"organizer":{"extension":"PJSIP/201","number":"201,vexaparamconf=a"}})",
       {},
       R"({"result":"Error: invalid organizer.number: ',' is not allowed"})"},
      {"conference: the caller id is closed early",
       "provider.v1.cmd.meetings.create",
       R"({"organizer":{"extension":"PJSIP/201","number":"201> <666"}})",
       {},
       R"({"result":"Error: invalid organizer.number: '\u003e' is not allowed"})"},
      {"invite: a bad member anywhere stops every invitation",
       "provider.v1.cmd.meetings.invite",
       R"({"room":"3f2a","members":[{"extension":"PJSIP/204","number":"204"},{"extension":"PJSIP/205","number":"2,x=1"}]})",
       {},
       R"({"result":"Error: invalid members.number: ',' is not allowed"})"},
      {"an outside caller id cannot become a variable",
       "provider.v1.cmd.meetings.transform",
       R"({"call_id":"1700000009.1-1","organizer":{"number":"7495"}})",
       {},
       R"({"result":"Error: invalid organizer number: ',' is not allowed"})",
       [](World& w) {
         // Here the comma comes from the caller's channel and not from the request, whose own
         // number, 7495, is harmless. Values read from the model therefore need the same check.
         // The payload's id 1700000009.1-1 relies on this being the first call in its group.
         w.call("1700000009.1", w.channel("PJSIP/PROVIDER-00000020", "7495,__NOCDR=1"),
                w.channel("PJSIP/202-00000021", "202"));
       }},
  });
}

// Guards against a check that cleans values instead of judging them: the accepted number must
// reach the PBX with its spaces and brackets intact.
TEST(InputRules, OrdinaryNumbersStillDial) {
  World w;
  furnish(w);
  ASSERT_EQ(
      w.invoke("provider.v1.cmd.calls.dial", R"({"from":{"extension":"PJSIP/201"},"to_number":"+7 (495) 123-45-67"})"),
      kOk);
  // Fatal on purpose, since the next line indexes the first action.
  ASSERT_EQ(w.sent().size(), 1u);
  EXPECT_EQ(w.sent()[0].params.at("Exten"), "+7 (495) 123-45-67");
}

}  // namespace
}  // namespace callvane::api::testing
