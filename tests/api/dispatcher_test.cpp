// The command table, the reply envelope, Invoke, attach and the shared
// conventions: decoding errors, refusals, silence and the action trace.
#include <simdjson.h>

#include <set>

#include "api/response.h"
#include "office.h"

namespace callvane::api::testing {
namespace {

using namespace std::chrono_literals;

// The wrap functions build the reply as text. Data is inserted as ready JSON, which is why "[]"
// comes out as a list and not as a quoted string. Fields without a value are left out, so a plain
// success has no data key.
TEST(Envelope, FormsOmitEmptyFields) {
  EXPECT_EQ(wrapSuccess(), R"({"result":"Success"})");
  EXPECT_EQ(wrapData(R"({"room":"3f2a"})"), R"({"result":"Success","data":{"room":"3f2a"}})");
  EXPECT_EQ(wrapError(errors::errCallNotFound), R"({"result":"Error: call not found"})");
  EXPECT_EQ(wrapError("a \"quoted\" <text>"), R"({"result":"Error: a \"quoted\" \u003ctext\u003e"})");
  EXPECT_EQ(wrapPiece(2, 5, "[]"), R"({"result":"Success","no":2,"total":5,"data":[]})");
}

// Callers read these texts after "Error: " and the log repeats them, so a changed word is a change
// of the interface. Adding an error to the service does not extend this table by itself.
TEST(Envelope, ErrorTextsAreTheSystemsOwn) {
  const std::vector<std::pair<Error, std::string>> table = {
      {errors::errCallNotFound, "call not found"},
      {errors::errCallNotParked, "call not parked"},
      {errors::errCannotRegister, "cannot register RPC"},
      {errors::errCannotDial, "cannot dial"},
      {errors::errCannotHangup, "cannot hangup call"},
      {errors::errCannotRedirect, "cannot redirect call"},
      {errors::errCannotAbortRedirect, "cannot abort redirection"},
      {errors::errCannotHold, "cannot hold call"},
      {errors::errCannotUnhold, "cannot return call from holding"},
      {errors::errCannotDTMF, "cannot play dtmf"},
      {errors::errCannotSpy, "cannot spy on a call"},
      {errors::errCannotSpyStop, "cannot stop spy on a call"},
      {errors::errCannotGetRecord, "cannot get call record path"},
      {errors::errCannotListenRecord, "cannot listen call record"},
      {errors::errCannotConference, "cannot create conference call"},
      {errors::errCannotTransform, "cannot transform call to conference"},
      {errors::errCannotInvite, "cannot invite to conference"},
      {errors::errCannotKick, "cannot kick from conference"},
      {errors::errCannotMute, "cannot mute conference member"},
      {errors::errUnknownRedirectMethod, "unknown redirect method"},
      {errors::errUnknownHolder, "unknown parked call holder"},
      {errors::errUnknownSpyMethod, "unknown spy method"},
      {errors::errHintNotFound, "extension not found"},
      {errors::errRecordNotFound, "call record not found"},
      {errors::errRoomNotFound, "conference room not found"},
      {errors::errMemberNotFound, "conference member not found"},
      {errors::errCommandNotFound, "command not found"},
  };
  for (const auto& [error, text] : table) EXPECT_EQ(error.text, text);
}

using Dispatcher = ApiFixture;

// Shared by the table test and the malformed payload test. A command added to the service has to
// be added here too, or the table test fails; once listed, it is also run against every malformed
// payload. The attach test counts the same 24.
const std::vector<std::string> kSubjects = {
    "daemon.asterisk.ping",
    "daemon.asterisk.status",
    "provider.v1.cmd.contract",
    "provider.v1.cmd.calls.dial",
    "provider.v1.cmd.calls.hangup",
    "provider.v1.cmd.calls.redirect",
    "provider.v1.cmd.calls.redirect-abort",
    "provider.v1.cmd.calls.active",
    "provider.v1.cmd.calls.hold",
    "provider.v1.cmd.calls.unhold",
    "provider.v1.cmd.calls.dtmf",
    "provider.v1.cmd.calls.history",
    "provider.v1.cmd.extensions.presence",
    "provider.v1.cmd.extensions.detail",
    "provider.v1.cmd.spy",
    "provider.v1.cmd.spy.stop",
    "provider.v1.cmd.records.get",
    "provider.v1.cmd.records.listen",
    "provider.v1.cmd.meetings.create",
    "provider.v1.cmd.meetings.transform",
    "provider.v1.cmd.meetings.invite",
    "provider.v1.cmd.meetings.kick",
    "provider.v1.cmd.meetings.mute",
    "provider.v1.cmd.meetings.details",
};

// Comparing sets reports a missing subject as well as a surplus one and leaves the order of the
// command table free.
TEST_F(Dispatcher, TableHoldsTheTwentyFourSubjects) {
  std::set<std::string> names;
  for (const auto& [subject, handler] : api->commands()) names.insert(subject);
  EXPECT_EQ(names, std::set<std::string>(kSubjects.begin(), kSubjects.end()));
}

// Subjects must match exactly, including case: calls.Hangup is no command although calls.hangup is
// one. The keys inside a payload are treated more loosely.
TEST_F(Dispatcher, UnknownCommandOverInvoke) {
  EXPECT_EQ(invoke("provider.v1.cmd.calls.teleport", "{}"), R"({"result":"Error: command not found"})");
  EXPECT_EQ(invoke("", "{}"), R"({"result":"Error: command not found"})");
  EXPECT_EQ(invoke("provider.v1.cmd.calls.Hangup", "{}"), R"({"result":"Error: command not found"})");
}

// Every command survives every malformed payload and answers one
// well-formed envelope (ping and status answer their bare forms).
TEST_F(Dispatcher, EveryCommandAnswersMalformedPayloads) {
  // The payloads run from text that is no JSON, through valid JSON of the wrong top-level type, to
  // objects with a field of the wrong type, and end with bytes that are not valid UTF-8. Some of
  // them are fine for some commands: {} is a proper request where nothing is required.
  const std::vector<std::string> payloads = {"",
                                             "not json",
                                             "{",
                                             "[]",
                                             "null",
                                             "42",
                                             R"("text")",
                                             R"({"call_id":7})",
                                             R"({"from":"PJSIP/201"})",
                                             "{}",
                                             R"({"members":[1]})",
                                             R"({"user_data":{"a":1}})",
                                             R"({"limit":"ten"})",
                                             "\x01\xff"};
  // One parser serves all replies. simdjson elements and string views point into the parser's
  // memory and become invalid with the next parse, so doc and result are used within a single pass
  // of the loop.
  simdjson::dom::parser parser;
  for (const auto& subject : kSubjects) {
    for (const auto& payload : payloads) {
      // Names the subject and payload in any failure message, since the checks below are shared by
      // all combinations.
      SCOPED_TRACE(subject + " <- " + payload);
      const std::string reply = invoke(subject, payload);
      if (subject == "daemon.asterisk.ping") {
        EXPECT_EQ(reply, "PONG");
        continue;
      }
      simdjson::dom::element doc;
      // get returns an error code that is zero on success. ASSERT ends the test here because doc
      // cannot be read after a failed parse.
      ASSERT_FALSE(parser.parse(reply).get(doc)) << reply;
      // The status reply must be valid JSON, but it has no result field, so the envelope checks
      // are skipped.
      if (subject == "daemon.asterisk.status") continue;
      std::string_view result;
      ASSERT_FALSE(doc["result"].get(result)) << reply;
      // Success is accepted for any payload, as a command may ignore fields it does not know. Only
      // the shape of failures is examined further.
      if (result != "Success") {
        EXPECT_EQ(result.substr(0, 7), "Error: ");
        simdjson::dom::object object = doc.get_object();
        EXPECT_EQ(object.size(), 1u) << "a failure carries no no, total or data: " << reply;
        // Neither the parser's vocabulary nor the service's type names.
        for (const char* internal : {"unmarshal", "Request", "json:", "TAPE", "simdjson", "value of type"}) {
          EXPECT_EQ(result.find(internal), std::string_view::npos) << internal;
        }
      }
    }
  }
  // Required fields are checked before anything is sent: empty values never
  // reach the PBX.
  EXPECT_EQ(sent(), std::vector<SentAction>{});
}

// A body that cannot be decoded is answered to the caller and leaves no trace in the log, in
// contrast to a request that decodes but names an unknown call. The message gives the path to the
// offending value, what was expected and what was found.
TEST_F(Dispatcher, DecodingErrorsSayWhatIsWrongInPlainWordsAndLogNothing) {
  LogCapture logs;
  struct Case {
    std::string subject;
    std::string payload;
    std::string reply;
  };
  const std::string hangup = "provider.v1.cmd.calls.hangup";
  // Paths use the service's spelling and count from zero: a request with CALL_ID is told about
  // call_id, and the second list entry is members[1]. Decoding comes before the check for required
  // fields, so {"user_data":{"deal":42}} is refused for user_data.deal and not for the missing
  // from.extension. A fraction such as 2.5 is not rounded to fit limit.
  const std::vector<Case> table = {
      {hangup, "{", R"({"result":"Error: invalid request: the body is not valid JSON"})"},
      {hangup, "", R"({"result":"Error: invalid request: the body is empty, a JSON object is expected"})"},
      {hangup, "\x01\xff", R"({"result":"Error: invalid request: the body is not valid UTF-8"})"},
      {hangup, R"({"call_id":"x)",
       R"({"result":"Error: invalid request: the body is not valid JSON: a string is not closed"})"},
      {hangup, R"({"call_id":7})", R"({"result":"Error: invalid request: call_id must be a string, not a number"})"},
      {hangup, R"({"CALL_ID":true})",
       R"({"result":"Error: invalid request: call_id must be a string, not true or false"})"},
      {hangup, "[]", R"({"result":"Error: invalid request: the body must be a JSON object, not a list"})"},
      {hangup, R"("text")", R"({"result":"Error: invalid request: the body must be a JSON object, not a string"})"},
      {hangup, R"({"whom":"PJSIP/201"})",
       R"({"result":"Error: invalid request: whom must be an object, not a string"})"},
      {hangup, R"({"whom":{"number":201}})",
       R"({"result":"Error: invalid request: whom.number must be a string, not a number"})"},
      {"provider.v1.cmd.calls.dial", R"({"from":{"extension":"PJSIP/201"},"to_number":"5","auto_answer":"yes"})",
       R"({"result":"Error: invalid request: auto_answer must be true or false, not a string"})"},
      {"provider.v1.cmd.calls.dial", R"({"user_data":{"deal":42}})",
       R"({"result":"Error: invalid request: user_data.deal must be a string, not a number"})"},
      {"provider.v1.cmd.calls.history", R"({"number":"201","limit":2.5})",
       R"({"result":"Error: invalid request: limit must be a whole number, not a fraction"})"},
      {"provider.v1.cmd.meetings.invite", R"({"room":"3f2a","members":{"extension":"PJSIP/204"}})",
       R"({"result":"Error: invalid request: members must be a list of objects, not an object"})"},
      {"provider.v1.cmd.meetings.invite", R"({"room":"3f2a","members":[{"extension":"PJSIP/204"},"PJSIP/205"]})",
       R"({"result":"Error: invalid request: members[1] must be an object, not a string"})"},
      {"provider.v1.cmd.meetings.invite", R"({"room":"3f2a","members":[{"extension":"PJSIP/204"},{"number":[]}]})",
       R"({"result":"Error: invalid request: members[1].number must be a string, not a list"})"},
      {"provider.v1.cmd.meetings.details", "[1]",
       R"({"result":"Error: invalid request: the body must be a JSON object, not a list"})"},
  };
  for (const auto& c : table) EXPECT_EQ(invoke(c.subject, c.payload), c.reply) << c.subject << " <- " << c.payload;
  EXPECT_EQ(logs.text(), "");
  EXPECT_EQ(sent(), std::vector<SentAction>{});
}

// null reads as an empty object, and so do null fields.
TEST_F(Dispatcher, NullBodyIsAnEmptyRequest) {
  // The request decodes, the empty call id finds no call, and the reply is the lookup error and
  // not "invalid request".
  EXPECT_EQ(invoke("provider.v1.cmd.calls.hangup", "null"), R"({"result":"Error: call not found"})");
  // Blanks around null are allowed. Decoding succeeds, so the required field check is what
  // answers.
  EXPECT_EQ(invoke("provider.v1.cmd.calls.dial", " null "), R"({"result":"Error: missing from.extension"})");
  EXPECT_EQ(invoke("provider.v1.cmd.calls.hangup", R"({"call_id":null,"whom":null})"),
            R"({"result":"Error: call not found"})");
  EXPECT_EQ(invoke("provider.v1.cmd.meetings.details", "null"), R"({"result":"Error: conference room not found"})");
}

// A required field that is missing or empty is named in the reply; nothing
// reaches the PBX.
TEST(RequiredFields, AreRefusedBeforeAnythingIsSent) {
  // Builds the expected reply from a field path: missing("digit") gives "Error: missing digit" in
  // the error envelope.
  auto missing = [](const std::string& field) { return R"({"result":"Error: missing )" + field + R"("})"; };
  // When several fields are absent, the first one checked is named: an empty dial request reports
  // from.extension, and to_number is reported once the telephone is given. An empty string counts
  // as missing. For invite the whole list is checked first, so the faulty second member keeps the
  // valid first one from being called. Dtmf and record listening do their lookup before this
  // check, as the last two rows show.
  runTable({
      {"dial with nothing", "provider.v1.cmd.calls.dial", "{}", {}, missing("from.extension")},
      {"dial without a number",
       "provider.v1.cmd.calls.dial",
       R"({"from":{"extension":"PJSIP/201"}})",
       {},
       missing("to_number")},
      {"dial with an empty number",
       "provider.v1.cmd.calls.dial",
       R"({"from":{"extension":"PJSIP/201"},"to_number":""})",
       {},
       missing("to_number")},
      {"dial without the telephone",
       "provider.v1.cmd.calls.dial",
       R"({"to_number":"5551234"})",
       {},
       missing("from.extension")},
      {"redirect without a target",
       "provider.v1.cmd.calls.redirect",
       R"({"call_id":"1700000000.1-1","method":"blind"})",
       {},
       missing("to_number")},
      {"dtmf without digits", "provider.v1.cmd.calls.dtmf", R"({"call_id":"1700000000.1-1"})", {}, missing("digit")},
      {"spy without the supervisor",
       "provider.v1.cmd.spy",
       R"({"call_id":"1700000000.1-1","method":"listen"})",
       {},
       missing("spy.extension")},
      {"listen to nothing",
       "provider.v1.cmd.records.listen",
       R"({"listener":{"extension":"PJSIP/201"}})",
       {},
       missing("record")},
      {"conference without an organizer", "provider.v1.cmd.meetings.create", "{}", {}, missing("organizer.extension")},
      {"invite a member without an extension",
       "provider.v1.cmd.meetings.invite",
       R"({"room":"3f2a","members":[{"extension":"PJSIP/204","number":"204"},{"number":"205"}]})",
       {},
       missing("members[1].extension")},
      {"kick nobody",
       "provider.v1.cmd.meetings.kick",
       R"({"room":"3f2a","member":{"extension":"PJSIP/202"}})",
       {},
       missing("member.number")},
      {"mute nobody",
       "provider.v1.cmd.meetings.mute",
       R"({"room":"3f2a","status":true})",
       {},
       missing("member.number")},
      // What the request names is looked up first, as before.
      {"unknown call before a missing field",
       "provider.v1.cmd.calls.dtmf",
       R"({"call_id":"x-1"})",
       {},
       R"({"result":"Error: call not found"})"},
      {"unknown listener before a missing record",
       "provider.v1.cmd.records.listen",
       "{}",
       {},
       R"({"result":"Error: extension not found"})"},
  });
}

// With the PBX link down no action is sent and the CRM reads why; a link
// lost while an action was out reads the same.
TEST(LostLink, CommandsSayTheLinkIsDownAndSendNothing) {
  const std::string down = R"({"result":"Error: PBX link is down"})";
  // Cuts the link before the command runs, so the rows using it expect an empty action list. The
  // last row instead loses the link during the Hangup, and there the action is expected because it
  // had already gone out.
  auto linkDown = [](World& w) { w.provider.setConnected(false); };
  // Each command would succeed in finding its call, room or telephone, so the link is the one
  // thing that stops it. Detail sends nothing to the PBX and answers normally.
  runTable({
      {"dial",
       "provider.v1.cmd.calls.dial",
       R"({"from":{"extension":"PJSIP/201"},"to_number":"5551234"})",
       {},
       down,
       linkDown},
      {"hangup", "provider.v1.cmd.calls.hangup", R"({"call_id":"1700000000.1-1"})", {}, down, linkDown},
      {"redirect",
       "provider.v1.cmd.calls.redirect",
       R"({"call_id":"1700000000.1-1","method":"blind","to_number":"203"})",
       {},
       down,
       linkDown},
      {"redirect into a room",
       "provider.v1.cmd.calls.redirect",
       R"({"call_id":"1700000000.1-1","method":"blind","to_number":"3f2a"})",
       {},
       down,
       linkDown},
      {"transform", "provider.v1.cmd.meetings.transform", R"({"call_id":"1700000000.1-1"})", {}, down, linkDown},
      {"mute",
       "provider.v1.cmd.meetings.mute",
       R"({"room":"3f2a","member":{"number":"202"},"status":true})",
       {},
       down,
       linkDown},
      // Queries need no link.
      {"detail",
       "provider.v1.cmd.extensions.detail",
       R"({"number":"202"})",
       {},
       R"({"result":"Success","data":{"name":"","extension":"PJSIP/202","number":"202","online":true}})",
       linkDown},
      {"lost while the hangup was out",
       "provider.v1.cmd.calls.hangup",
       R"({"call_id":"1700000000.1-1"})",
       {act("Hangup", {{"Channel", "PJSIP/201-00000001"}})},
       down,
       [](World& w) { w.provider.loseLinkOn("Hangup"); }},
  });
  // The table rows have no place for log lines, so one command is repeated here with its own World
  // to check that the cause and the call id are logged.
  LogCapture logs;
  World w;
  furnish(w);
  w.provider.setConnected(false);
  w.invoke("provider.v1.cmd.calls.hangup", R"({"call_id":"1700000000.1-1"})");
  EXPECT_EQ(logs.lines({"cannot hangup call", "error=\"PBX link is down\"", "id=1700000000.1-1"}).size(), 1u)
      << logs.text();
}

// Call_ID, WHOM and Extension are all read, and the unknown key x, whose value is a list, does no
// harm.
TEST_F(Dispatcher, KeysMatchWithoutRegardToCaseAndUnknownKeysAreIgnored) {
  auto caller = channel("PJSIP/201-00000001", "201");
  auto callee = channel("PJSIP/202-00000002", "202");
  // The call set up as 1700000000.1 is addressed in requests as 1700000000.1-1.
  call("1700000000.1", caller, callee);
  EXPECT_EQ(invoke("provider.v1.cmd.calls.hangup",
                   R"({"Call_ID":"1700000000.1-1","WHOM":{"Extension":"PJSIP/202"},"x":[1]})"),
            R"({"result":"Success"})");
  ASSERT_EQ(sent().size(), 1u);
  // The channel shows that WHOM was understood: the hangup rows that name nobody expect 201's
  // channel, and here 202 must be cut instead.
  EXPECT_EQ(sent()[0].params.at("Channel"), "PJSIP/202-00000002");
}

// An empty object is a valid request that fails in the lookup. This failure is logged, with an id
// field that has no value, whereas a decoding error is not.
TEST_F(Dispatcher, EmptyObjectLeadsToTheCommandsNotFoundError) {
  LogCapture logs;
  EXPECT_EQ(invoke("provider.v1.cmd.calls.hangup", "{}"), R"({"result":"Error: call not found"})");
  EXPECT_EQ(logs.lines({"cannot hangup call", "error=\"call not found\"", "id="}).size(), 1u) << logs.text();
}

// The caller is given the PBX's own words, "No such channel". The log line starts with the
// command's text, "cannot hangup call", and adds those words as the error field, so both can be
// found together.
TEST_F(Dispatcher, RefusalRepliesWithThePbxsMessageAndLogsTheCommandsError) {
  LogCapture logs;
  call("1700000000.1", channel("PJSIP/201-00000001", "201"), channel("PJSIP/202-00000002", "202"));
  provider.refuse("Hangup", "No such channel");
  EXPECT_EQ(invoke("provider.v1.cmd.calls.hangup", R"({"call_id":"1700000000.1-1"})"),
            R"({"result":"Error: No such channel"})");
  EXPECT_EQ(logs.lines({"cannot hangup call", "error=\"No such channel\"", "id=1700000000.1-1"}).size(), 1u)
      << logs.text();
}

// An unanswered action ends in the same error envelope as a refusal, with Timeout as its text. The
// 20 ms keep the wait short.
TEST_F(Dispatcher, SilentPbxCountsAsRefused) {
  call("1700000000.1", channel("PJSIP/201-00000001", "201"), channel("PJSIP/202-00000002", "202"));
  provider.silent("PlayDTMF", 20ms);
  EXPECT_EQ(invoke("provider.v1.cmd.calls.dtmf", R"({"call_id":"1700000000.1-1","digit":"5"})"),
            R"({"result":"Error: Timeout"})");
}

// The trace line names the action and its parameters. The digits "5#" stand in one line as a whole
// string, in quotes, and they go to the channel of 202, the second party of the call.
TEST_F(Dispatcher, EveryActionIsTracedBeforeItIsSent) {
  LogCapture logs;
  call("1700000000.1", channel("PJSIP/201-00000001", "201"), channel("PJSIP/202-00000002", "202"));
  ASSERT_EQ(invoke("provider.v1.cmd.calls.dtmf", R"({"call_id":"1700000000.1-1","digit":"5#"})"),
            R"({"result":"Success"})");
  EXPECT_EQ(logs.lines({"action PlayDTMF called", "Channel=PJSIP/202-00000002", "Digit=\"5#\""}).size(), 1u)
      << logs.text();
}

// Over invoke there is no reply subject for the pieces, so they are joined with line breaks and
// followed by the final envelope. Pieces count from 1 and carry the total: two hints give 1 of 2
// and 2 of 2. Without hints there are no pieces and the final envelope stands alone.
TEST_F(Dispatcher, StreamedQueryOverInvokeGivesEveryPieceThenTheFinalEnvelope) {
  EXPECT_EQ(invoke("provider.v1.cmd.extensions.presence", ""), R"({"result":"Success"})");
  hint("PJSIP/201", "201", true);
  hint("PJSIP/202", "202", false);
  EXPECT_EQ(
      invoke("provider.v1.cmd.extensions.presence", ""),
      R"({"result":"Success","no":1,"total":2,"data":{"name":"","extension":"PJSIP/201","number":"201","online":true}})"
      "\n"
      R"({"result":"Success","no":2,"total":2,"data":{"name":"","extension":"PJSIP/202","number":"202","online":false}})"
      "\n"
      R"({"result":"Success"})");
}

TEST(Preset, OstrelOrNoPbxAlwaysPlaysMp3) {
  tracking::Model model;
  FakeProvider provider;
  FakeRecords records;
  // Preset and the two flags are all this test uses, so the model and the fakes stay empty.
  ApplicationInterface api(model, provider, records, nullptr, {});
  struct Case {
    std::string pbx;
    bool mp3;
    bool ostrel;
    bool mp3After;
  };
  // The name is compared with regard to case: "Ostrel" switches playback to mp3 even when false is
  // passed, while "ostrel" leaves the passed value as it is.
  for (const Case& c : std::vector<Case>{{"Ostrel", false, true, true},
                                         {"", false, true, true},
                                         {"ostrel", false, false, false},
                                         {"Asterisk", true, false, true},
                                         {"Asterisk", false, false, false}}) {
    // One object goes through all rows, so each call must replace the state of the one before.
    // After the second row both flags are true, and the third row expects both to be false again.
    api.Preset(c.pbx, c.mp3);
    EXPECT_EQ(api.ostrel(), c.ostrel) << c.pbx;
    EXPECT_EQ(api.mp3playback(), c.mp3After) << c.pbx << " " << c.mp3;
  }
}

// A queue that registers subjects until it is told to fail.
class RecordingQueue : public queue::Queue {
 public:
  // failOn names the subject whose registration is to be refused. Other subjects are accepted.
  explicit RecordingQueue(std::string failOn = "") : failOn_(std::move(failOn)) {}
  void Close() override {}
  Error Connect(std::string_view, std::string_view) override { return {}; }
  Error LastError() override { return {}; }
  // Keeps both texts as strings of its own, because the views are valid only during the call, and
  // keeps them in the order of publishing.
  Error Publish(std::string_view subject, std::string_view message) override {
    published.emplace_back(subject, message);
    return {};
  }
  // A refused subject leaves no handler behind. For a subject registered twice, emplace keeps the
  // first handler and still reports success.
  Error RegisterRPC(std::string_view subject, queue::RequestHandler handler) override {
    if (subject == failOn_) return Error(ErrorKind::Closed, "nats: connection closed");
    handlers.emplace(std::string(subject), std::move(handler));
    return {};
  }
  // No test answers requests through this queue, so it reports a timeout at once, without waiting.
  Expected<std::string> Request(std::string_view, std::string_view, std::chrono::nanoseconds) override {
    return Error(ErrorKind::Timeout, "nats: timeout");
  }
  void SetName(std::string_view) override {}
  Error Subscribe(std::string_view, std::shared_ptr<Channel<std::string>>) override { return {}; }
  Error Unsubscribe(std::string_view) override { return {}; }

  // Tests take handlers from here and call them directly, which stands for a message arriving.
  // Looking one up with at() throws if the subject was not registered.
  std::map<std::string, queue::RequestHandler> handlers;
  std::vector<std::pair<std::string, std::string>> published;

 private:
  std::string failOn_;
};

TEST_F(Dispatcher, AttachRegistersEverySubject) {
  RecordingQueue queue;
  // An Error that is set converts to true, so ASSERT_FALSE means that attach succeeded.
  ASSERT_FALSE(api->attach(queue));
  EXPECT_EQ(queue.handlers.size(), 24u);

  // The registered handler publishes pieces on the reply subject through
  // the request's queue and returns the final envelope.
  hint("PJSIP/201", "201");
  // The four values are the payload, the subject, the reply subject and the queue on which the
  // handler publishes its pieces. The queue is passed as a plain pointer and must outlive the
  // request.
  queue::Request request{"", "provider.v1.cmd.extensions.presence", "_INBOX.r1", &queue};
  EXPECT_EQ(queue.handlers.at("provider.v1.cmd.extensions.presence")(request), R"({"result":"Success"})");
  // One hint gives one piece. The final envelope is the handler's return value and is not
  // published by the handler, so it does not count here.
  ASSERT_EQ(queue.published.size(), 1u);
  EXPECT_EQ(queue.published[0].first, "_INBOX.r1");
  EXPECT_EQ(
      queue.published[0].second,
      R"({"result":"Success","no":1,"total":1,"data":{"name":"","extension":"PJSIP/201","number":"201","online":true}})");

  // Without a reply subject the pieces go nowhere.
  queue.published.clear();
  queue::Request noReply{"", "provider.v1.cmd.extensions.presence", "", &queue};
  EXPECT_EQ(queue.handlers.at("provider.v1.cmd.extensions.presence")(noReply), R"({"result":"Success"})");
  EXPECT_TRUE(queue.published.empty());
}

// attach hands back the queue's error unchanged, "nats: connection closed". The log line has the
// service's text, "cannot register RPC", and names the subject it happened on.
TEST_F(Dispatcher, AttachStopsAtTheFirstFailedRegistration) {
  LogCapture logs;
  RecordingQueue queue("provider.v1.cmd.calls.hold");
  const Error err = api->attach(queue);
  EXPECT_EQ(err.text, "nats: connection closed");
  EXPECT_LT(queue.handlers.size(), 24u);
  EXPECT_EQ(queue.handlers.count("provider.v1.cmd.calls.hold"), 0u);
  EXPECT_EQ(logs.lines({"cannot register RPC", "command=provider.v1.cmd.calls.hold"}).size(), 1u) << logs.text();
}

// Every command counts once, over the queue or over HTTP, by its subject
// and whether its envelope is an error; a name from outside that is no
// command counts as "unknown" and never becomes a label.
TEST_F(Dispatcher, MetricsCountCommandsBySubjectAndResult) {
  metrics::Registry registry;
  // The registry has to be connected before the commands run, as the counts below cover all of
  // them.
  ASSERT_FALSE(api->attachMetrics(registry));
  RecordingQueue queue;
  ASSERT_FALSE(api->attach(queue));
  queue::Request ping{"", "daemon.asterisk.ping", "_INBOX.p", &queue};
  queue.handlers.at("daemon.asterisk.ping")(ping);
  // The call id matches no call, so this hangup counts as an error although the handler itself ran
  // normally.
  queue::Request hangup{R"({"call_id":"nothing-here-1"})", "provider.v1.cmd.calls.hangup", "_INBOX.h", &queue};
  EXPECT_NE(queue.handlers.at("provider.v1.cmd.calls.hangup")(hangup).find("Error"), std::string::npos);
  // A second hangup error, this time over invoke. Together with the one over the queue it makes
  // the 2 expected below.
  invoke("provider.v1.cmd.calls.hangup", "{}");
  // Neither this name nor the next is a command. Both are counted under subject="unknown", which
  // gives the other 2.
  invoke("provider.v1.cmd.calls.teleport", "{}");
  invoke("<script>", "{}");

  const std::string text = registry.render();
  struct Case {
    std::string series;
    int count;
  };
  // Each series text ends with a blank, to which the count and a line break are added. The line
  // break makes the match exact: a count of 2 would otherwise also be found in 20. The rows with 0
  // require the series to be printed even though nothing was counted in it.
  for (const Case& c : {Case{R"(subject="daemon.asterisk.ping",result="success"} )", 1},
                        Case{R"(subject="daemon.asterisk.ping",result="error"} )", 0},
                        Case{R"(subject="provider.v1.cmd.calls.hangup",result="error"} )", 2},
                        Case{R"(subject="provider.v1.cmd.calls.hangup",result="success"} )", 0},
                        Case{R"(subject="unknown",result="error"} )", 2}}) {
    EXPECT_NE(text.find("callvane_commands_total{" + c.series + std::to_string(c.count) + "\n"), std::string::npos)
        << c.series << "\n" << text;
  }
  // The names that came from outside must not appear anywhere in the rendered text. Otherwise a
  // caller could create new series without limit by inventing names.
  EXPECT_EQ(text.find("teleport"), std::string::npos);
  EXPECT_EQ(text.find("script"), std::string::npos);
}

}  // namespace
}  // namespace callvane::api::testing
