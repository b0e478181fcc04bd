/*
 * Checks the exact text the universal event records write as JSON and XML, and how stored call
 * detail records are read back. The first tests fill a record field by field and compare the whole
 * output, so key order, escaping and the rules for leaving out empty keys are all fixed here. The
 * later ones send text through decodeRecord and also run its two reading paths, compact and
 * general, side by side to show that they agree. Each test builds its own records, so the tests
 * can run in any order; the small helpers only supply parties, a filled detail and the two
 * decoders.
 */
#include "uni/uni.h"

#include <gtest/gtest.h>

#include "common/time.h"

namespace callvane {
namespace {

// The extension comes first and the number second. Both are strings, so swapped arguments would
// still compile and show up only in the expected text.
UniversalCaller caller(std::string ext, std::string number) {
  return UniversalCaller(std::move(ext), std::move(number));
}

// The times and lengths agree: 10:15:30 to 10:16:12 is 42 seconds in all, and from the answer at
// 10:15:35 it is 37. Several tests compare its full JSON or XML, so a changed value here must be
// changed there too. Its texts need no escaping, which the compact reader tests depend on.
UniversalCdrDetail answeredDetail() {
  UniversalCdrDetail d;
  d.Event = std::string(uni::kCdrDetailEvent);
  d.CallId = "1620112530.11-1";
  d.Status = "ANSWER";
  d.CallFlow = "transfer;1620112530.11-2";
  d.Started = "2021-05-04T10:15:30+03:00";
  d.Answered = "2021-05-04T10:15:35+03:00";
  d.Finished = "2021-05-04T10:16:12+03:00";
  d.From = caller("PJSIP/201", "201");
  d.To = caller("", "+74951234567");
  d.Duration = 42;
  d.Conversation = 37;
  d.Record = "2021/05/04/out-201.wav";
  d.FinishCause = "Normal Clearing";
  return d;
}

// An unfinished call must leave out status, record, line number, queue and cause altogether rather
// than write them empty.
TEST(UniversalCallEvent, RingingHasNoFinishKeysButMayCarryUserData) {
  UniversalCallEvent e;
  e.Time = "2021-05-04T10:15:30+03:00";
  e.Event = std::string(uni::kCallsEvent);
  e.EntireID = "1620112530.11";
  e.CallID = "1620112530.11-1";
  e.State = "Calling";
  e.From = caller("PJSIP/201", "201");
  e.To = caller("PJSIP/202", "202");
  e.UserData = {{"zeta", "1"}, {"alpha", "<a&b>"}};
  EXPECT_EQ(
      e.json(),
      R"({"time":"2021-05-04T10:15:30+03:00","event":"provider.v1.calls","entire_id":"1620112530.11",)"
      R"("call_id":"1620112530.11-1","state":"Calling","from":{"extension":"PJSIP/201","number":"201"},)"
      R"("to":{"extension":"PJSIP/202","number":"202"},"user_data":{"alpha":"\u003ca\u0026b\u003e","zeta":"1"}})");
}

TEST(UniversalCallEvent, FinishedWritesOnlyNonEmptyOptionalKeysInTableOrder) {
  UniversalCallEvent e;
  e.Time = "2021-05-04T07:15:30Z";
  e.Event = std::string(uni::kCallsEvent);
  e.EntireID = "g";
  e.CallID = "g-1";
  e.State = "Finished";
  e.From = caller("", "<unknown>");
  e.To = caller("@app", "600");
  e.Status = "ANSWER";
  e.LineNumber = "4951112233";
  e.Queue = "support";
  e.Cause = "Normal Clearing";
  EXPECT_EQ(e.json(), R"({"time":"2021-05-04T07:15:30Z","event":"provider.v1.calls","entire_id":"g","call_id":"g-1",)"
                      R"("state":"Finished","from":{"extension":"","number":"\u003cunknown\u003e"},)"
                      R"("to":{"extension":"@app","number":"600"},"status":"ANSWER","line_number":"4951112233",)"
                      R"("queue":"support","cause":"Normal Clearing"})");

  // Set last but expected between status and line_number: the position of a key is fixed by the
  // writer, not by the order of assignment. Clearing the queue must remove its key as well as its
  // value.
  e.Record = "rec.wav";
  e.Queue.clear();
  const std::string json = e.json();
  EXPECT_NE(json.find(R"("status":"ANSWER","record":"rec.wav","line_number")"), std::string::npos) << json;
  EXPECT_EQ(json.find("queue"), std::string::npos);
}

// In a call event an empty time or event drops its key, while the ids, the state and both parties
// stay even when blank.
TEST(UniversalCallEvent, EmptyRecordKeepsTheAlwaysWrittenKeys) {
  EXPECT_EQ(UniversalCallEvent().json(),
            R"({"entire_id":"","call_id":"","state":"","from":{"extension":"","number":""},)"
            R"("to":{"extension":"","number":""}})");
}

// Responsible has three distinct forms on the wire: null when never set, [] when set but empty,
// and a list of objects otherwise. The client key is written even when empty.
TEST(UniversalCallInterceptEvent, IncompleteHasEmptyClientAndNullResponsible) {
  UniversalCallInterceptEvent e;
  e.Call.Time = "2021-05-04T10:15:30+03:00";
  e.Call.Event = std::string(uni::kInterceptEvent);
  e.Call.EntireID = "g";
  e.Call.CallID = "g-1";
  e.Call.State = "Calling";
  e.Call.From = caller("", "74951234567");
  e.Call.To = caller("PJSIP/201", "201");
  // Shared start of all three expected texts. The fields of the nested Call appear at the top
  // level, with no "call" object around them.
  const std::string head =
      R"({"time":"2021-05-04T10:15:30+03:00","event":"provider.v1.calls.intercept","entire_id":"g",)"
      R"("call_id":"g-1","state":"Calling","from":{"extension":"","number":"74951234567"},)"
      R"("to":{"extension":"PJSIP/201","number":"201"},)";
  EXPECT_EQ(e.json(), head + R"("client":"","responsible":null})");

  e.Client = "ACME";
  // Creates an empty list inside the optional, which is what turns null into [].
  e.Responsible.emplace();
  EXPECT_EQ(e.json(), head + R"("client":"ACME","responsible":[]})");

  UniversalResponsible r;
  r.Name = "Ann";
  r.Number = "201";
  e.Responsible->push_back(r);
  // push_back stored a copy of r, so reusing it for Bob leaves Ann's entry as it was.
  r.Name = "Bob";
  r.Number = "202";
  e.Responsible->push_back(r);
  EXPECT_EQ(e.json(), head + R"("client":"ACME","responsible":[{"name":"Ann","number":"201"},)"
                             R"({"name":"Bob","number":"202"}]})");
}

TEST(UniversalSpyingEvent, WritesThreePartiesAndAction) {
  UniversalSpyingEvent e;
  e.Time = "2021-05-04T10:15:30+03:00";
  e.Event = std::string(uni::kSpyingEvent);
  e.EntireID = "s";
  e.CallID = "s-1";
  e.From = caller("PJSIP/201", "201");
  e.To = caller("", "84951234567");
  e.Spy = caller("PJSIP/205", "205");
  e.Action = "Joined";
  EXPECT_EQ(e.json(),
            R"({"time":"2021-05-04T10:15:30+03:00","event":"provider.v1.spying","entire_id":"s","call_id":"s-1",)"
            R"("from":{"extension":"PJSIP/201","number":"201"},"to":{"extension":"","number":"84951234567"},)"
            R"("spy":{"extension":"PJSIP/205","number":"205"},"action":"Joined"})");
  // The pattern ends with the closing brace of the record, so this also fixes user_data as the
  // last key, after action.
  e.UserData = {{"deal", "7"}};
  EXPECT_NE(e.json().find(R"("action":"Joined","user_data":{"deal":"7"}})"), std::string::npos);
}

TEST(UniversalMeetingEvent, StartedHasExactlyFiveKeysAndMemberRecordsAddTwo) {
  UniversalMeetingEvent m;
  m.Time = "2021-05-04T10:15:30+03:00";
  m.Event = std::string(uni::kMeetingsEvent);
  m.Room = "9001";
  m.Action = "Started";
  m.Organizer = caller("PJSIP/201", "201");
  const std::string started =
      R"({"time":"2021-05-04T10:15:30+03:00","event":"provider.v1.meetings","room":"9001","action":"Started",)"
      R"("organizer":{"extension":"PJSIP/201","number":"201"}})";
  EXPECT_EQ(m.json(), started);

  // The extended record holds a whole meeting and writes its keys flat, then adds member and
  // total_members. The count is a bare number, unlike the quoted durations of a call detail.
  UniversalMeetingEventExt ext;
  ext.Meeting = m;
  // Changes the copy inside ext only; m keeps "Started".
  ext.Meeting.Action = "MemberJoined";
  ext.Member = caller("", "74951234567");
  ext.TotalMembers = 3;
  EXPECT_EQ(ext.json(), R"({"time":"2021-05-04T10:15:30+03:00","event":"provider.v1.meetings","room":"9001",)"
                        R"("action":"MemberJoined","organizer":{"extension":"PJSIP/201","number":"201"},)"
                        R"("member":{"extension":"","number":"74951234567"},"total_members":3})");

  // The time is always written, even when never set.
  UniversalMeetingEvent bare;
  // The event key has no such guarantee and disappears when empty, while room, action and
  // organizer remain.
  EXPECT_EQ(bare.json(), R"({"time":"","room":"","action":"","organizer":{"extension":"","number":""}})");
}

TEST(UniversalPresenseEvent, CallerKeysAtTopLevelAndOnlineAsBoolean) {
  UniversalPresenseEvent p;
  // 1620112530 seconds is 07:15:30 UTC, and the offset of 3 * 3600 seconds makes it
  // 10:15:30+03:00. The LL suffix makes the product to nanoseconds 64 bits wide, as it would not
  // fit in 32.
  p.Time = Time::fromUnixNanos(1620112530LL * 1'000'000'000, 3 * 3600).format();
  p.Event = std::string(uni::kPresenceEvent);
  p.Caller = caller("PJSIP/201", "201");
  p.Online = true;
  EXPECT_EQ(p.json(), R"({"time":"2021-05-04T10:15:30+03:00","event":"provider.v1.presence",)"
                      R"("extension":"PJSIP/201","number":"201","online":true})");
  p.Online = false;
  // One nanosecond short of the next second still formats as 07:15:30: the fraction is cut off,
  // not rounded. A zero offset is written as Z.
  p.Time = Time::fromUnixNanos(1620112530LL * 1'000'000'000 + 999'999'999, 0).format();
  EXPECT_EQ(p.json(), R"({"time":"2021-05-04T07:15:30Z","event":"provider.v1.presence",)"
                      R"("extension":"PJSIP/201","number":"201","online":false})");
}

// Duration and Conversation are numbers in the record but quoted strings in the JSON, 42 becoming
// "42".
TEST(UniversalCdrDetail, JsonWritesEveryKeyAndDurationsAsText) {
  const std::string expected =
      R"({"event":"provider.v1.cdr.detail","call_id":"1620112530.11-1","status":"ANSWER",)"
      R"("call_flow":"transfer;1620112530.11-2","started":"2021-05-04T10:15:30+03:00",)"
      R"("answered":"2021-05-04T10:15:35+03:00","finished":"2021-05-04T10:16:12+03:00",)"
      R"("from":{"extension":"PJSIP/201","number":"201"},"to":{"extension":"","number":"+74951234567"},)"
      R"("duration":"42","conversation":"37","record_file":"2021/05/04/out-201.wav",)"
      R"("finish_cause":"Normal Clearing"})";
  EXPECT_EQ(answeredDetail().json(), expected);
}

TEST(UniversalCdrDetail, UnansweredCallHasZeroTimeAndEmptyRecordFile) {
  UniversalCdrDetail d;
  d.CallId = "g-1";
  d.Status = "NOANSWER";
  d.Started = Time::fromUnixNanos(1620112530LL * 1'000'000'000, 0).format();
  // A call nobody answered carries the zero time, 0001-01-01T00:00:00Z, rather than an empty
  // string or a missing key.
  d.Answered = Time::zero().format();
  d.Finished = Time::fromUnixNanos(1620112560LL * 1'000'000'000, 0).format();
  d.Duration = 30;
  EXPECT_EQ(d.json(), R"({"call_id":"g-1","status":"NOANSWER","call_flow":"","started":"2021-05-04T07:15:30Z",)"
                      R"("answered":"0001-01-01T00:00:00Z","finished":"2021-05-04T07:16:00Z",)"
                      R"("from":{"extension":"","number":""},"to":{"extension":"","number":""},)"
                      R"("duration":"30","conversation":"0","record_file":"","finish_cause":""})");
  // The constant and the formatted zero time must stay the same text, since a record may be given
  // either one.
  EXPECT_EQ(std::string(kZeroTime), Time::zero().format());
}

TEST(UniversalCdrDetail, XmlAttributesInOrderThenChildrenWithoutEmptyElementTags) {
  UniversalCdrDetail d = answeredDetail();
  // Inside an attribute the quote must become &#34; and the angle brackets &lt; and &gt;, or the
  // number would end the attribute early.
  d.From.Number = "\"Ann\" <201>";
  // An empty cause still gives an opening and a closing tag, not a self-closing one. The event
  // name set by answeredDetail has no place in the XML.
  d.FinishCause = "";
  EXPECT_EQ(d.xml("history_detail"),
            R"(<history_detail call_id="1620112530.11-1" status="ANSWER" call_flow="transfer;1620112530.11-2" )"
            R"(started="2021-05-04T10:15:30+03:00" answered="2021-05-04T10:15:35+03:00" )"
            R"(finished="2021-05-04T10:16:12+03:00" duration="42" conversation="37" )"
            R"(record_file="2021/05/04/out-201.wav">)"
            R"(<from ext="PJSIP/201" number="&#34;Ann&#34; &lt;201&gt;"></from>)"
            R"(<to ext="" number="+74951234567"></to><finish_cause></finish_cause></history_detail>)");
}

// JSON keeps an empty details list, while XML simply has no children. The entire_id attribute
// stays even when it is empty, but line and line_number go.
TEST(UniversalCdrEvent, EmptyGroupWritesEmptyDetailsListAndLeavesLineOut) {
  UniversalCdrEvent e;
  e.Event = std::string(uni::kCdrEvent);
  e.EntireID = "g";
  EXPECT_EQ(e.json(), R"({"event":"provider.v1.cdr","entire_id":"g","details":[]})");
  EXPECT_EQ(e.xml("history_record"), R"(<history_record entire_id="g"></history_record>)");
  e.EntireID.clear();
  EXPECT_EQ(e.xml("history_record"), R"(<history_record entire_id=""></history_record>)");
}

TEST(UniversalCdrEvent, DetailsLineAndLineNumberInJsonAndXml) {
  UniversalCdrEvent e;
  e.Event = std::string(uni::kCdrEvent);
  e.EntireID = "1620112530.11";
  e.Details.push_back(answeredDetail());
  e.Line = "trunk-a & b";
  e.LineNumber = "4951112233";
  const std::string json = e.json();
  // rfind with start position 0 can match only at the beginning, so this is a prefix test. The
  // check after it covers the end of the text, where line and line_number follow the details.
  EXPECT_EQ(json.rfind(R"({"event":"provider.v1.cdr","entire_id":"1620112530.11","details":[{"event":)", 0), 0u);
  EXPECT_NE(json.find(R"("finish_cause":"Normal Clearing"}],"line":"trunk-a \u0026 b","line_number":"4951112233"})"),
            std::string::npos)
      << json;

  // Writes the record in parts, so that a caller can put its own attribute, here no="7", ahead of
  // the record's. Attributes belong to the start tag and must all be written before the first
  // child.
  XmlWriter w;
  w.open("history_record").attribute("no", "7");
  e.writeXmlAttributes(w);
  e.writeXmlChildren(w);
  w.close();
  EXPECT_EQ(w.str(),
            R"(<history_record no="7" entire_id="1620112530.11" line="trunk-a &amp; b" line_number="4951112233">)"
            R"(<details call_id="1620112530.11-1" status="ANSWER" call_flow="transfer;1620112530.11-2" )"
            R"(started="2021-05-04T10:15:30+03:00" answered="2021-05-04T10:15:35+03:00" )"
            R"(finished="2021-05-04T10:16:12+03:00" duration="42" conversation="37" )"
            R"(record_file="2021/05/04/out-201.wav"><from ext="PJSIP/201" number="201"></from>)"
            R"(<to ext="" number="+74951234567"></to><finish_cause>Normal Clearing</finish_cause></details>)"
            R"(</history_record>)");
}

// Compares the records through their JSON, then checks a few fields directly, so that an error
// made alike in writing and reading would not pass unnoticed.
TEST(UniversalCdrEvent, ReadsBackWhatItWrites) {
  UniversalCdrEvent e;
  e.Event = std::string(uni::kCdrEvent);
  e.EntireID = "1620112530.11";
  e.Details.push_back(answeredDetail());
  UniversalCdrDetail second = answeredDetail();
  second.CallId = "1620112530.11-2";
  second.Status = "NOANSWER";
  second.Answered = std::string(kZeroTime);
  second.Conversation = 0;
  e.Details.push_back(second);
  e.Line = "trunk";
  std::string error;
  auto back = decodeRecord<UniversalCdrEvent>(e.json(), &error);
  ASSERT_TRUE(back) << error;
  EXPECT_EQ(back->json(), e.json());
  ASSERT_EQ(back->Details.size(), 2u);
  EXPECT_EQ(back->Details[0].Duration, 42);
  EXPECT_EQ(back->Details[1].Answered, kZeroTime);
}

// A duration may arrive as "12" or as 12, but not with a unit, empty or as a boolean. A value of
// the wrong type, a root that is not an object and cut-off text each fail the whole decode and
// must leave an error message.
TEST(UniversalCdrDetail, DecodeRejectsWhatIsNotADetail) {
  struct Case {
    const char* json;
    bool ok;
  };
  const Case cases[] = {
      {R"({"call_id":"a","duration":"12","conversation":"0"})", true},
      {R"({"CALL_ID":"a","Duration":12})", true},  // keys without regard to case; a plain number
      {R"({"duration":"12s"})", false},
      {R"({"duration":""})", false},
      {R"({"duration":true})", false},
      {R"({"call_id":5})", false},
      {R"({"from":"201"})", false},
      {R"([1,2])", false},
      {R"({"call_id":)", false},
  };
  for (const auto& c : cases) {
    std::string error;
    auto d = decodeRecord<UniversalCdrDetail>(c.json, &error);
    EXPECT_EQ(d.has_value(), c.ok) << c.json;
    if (c.ok) {
      // Both accepted cases use call_id "a" and duration 12, so a new accepted case must do the
      // same.
      EXPECT_EQ(d->CallId, "a");
      EXPECT_EQ(d->Duration, 12);
    } else {
      EXPECT_FALSE(error.empty()) << c.json;
    }
  }
}

// An exactly spelled key wins over one that differs in case, wherever it stands, and among equally
// good matches the first wins. The choice comes before the type check: an exact key holding 5
// fails even though a usable folded key follows. Keys that are merely similar, such as call_idx,
// are ignored and leave the field empty.
TEST(UniversalCdrDetail, DecodePicksTheExactKeyOverACaseFoldedOneWhateverTheOrder) {
  struct Case {
    const char* json;
    const char* callId;  // nullptr: does not decode
  };
  const Case cases[] = {
      {R"({"Call_ID":"folded","call_id":"exact"})", "exact"},
      {R"({"call_id":"exact","CALL_ID":"folded"})", "exact"},
      {R"({"call_id":"first","call_id":"second"})", "first"},
      {R"({"CALL_ID":"first","Call_Id":"second"})", "first"},
      {R"({"CALL_ID":5,"call_id":"exact"})", "exact"},  // a folded key of the wrong type loses to the exact one
      {R"({"call_id":5,"CALL_ID":"folded"})", nullptr},
      {R"({"call_idx":"longer","call_i":"shorter"})", ""},
  };
  for (const auto& c : cases) {
    auto d = decodeRecord<UniversalCdrDetail>(c.json);
    ASSERT_EQ(d.has_value(), c.callId != nullptr) << c.json;
    if (d) {
      EXPECT_EQ(d->CallId, c.callId) << c.json;
    }
  }
}

// One bad detail rejects the whole event instead of being skipped. A null list is accepted,
// though, and is written back as [].
TEST(UniversalCdrEvent, DecodeRejectsBadDetailsList) {
  for (const char* json : {R"({"details":{}})", R"({"details":[1]})", R"({"details":[{"duration":"x"}]})"}) {
    EXPECT_FALSE(decodeRecord<UniversalCdrEvent>(json)) << json;
  }
  auto nullDetails = decodeRecord<UniversalCdrEvent>(R"({"entire_id":"g","details":null})");
  ASSERT_TRUE(nullDetails);
  EXPECT_EQ(nullDetails->json(), R"({"entire_id":"g","details":[]})");
}

// The two ways a stored record is read: the one-pass compact reader, which
// may give up, and the general decoder over simdjson's document.
template <typename T>
std::optional<T> compactDecode(std::string_view json) {
  T record;
  json::CompactReader in(json);
  // All three conditions are needed: the fields must read, nothing may follow the record, and the
  // whole text must be valid UTF-8. Without the last one this path could accept bytes that
  // simdjson refuses.
  if (record.readCompact(in) && in.atEnd() && json::validUtf8(json)) return record;
  return std::nullopt;
}

template <typename T>
std::optional<T> generalDecode(std::string_view json) {
  // The parser owns the memory that doc and object point into, so it must live until readJson has
  // finished.
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  simdjson::dom::object object;
  T record;
  std::string error;
  // A get call yields an error code that is zero on success, so a true value in the first two
  // terms means failure. The order matters, as each step uses what the one before it filled in.
  if (parser.parse(json.data(), json.size()).get(doc) || doc.get(object) || !record.readJson(object, error)) {
    return std::nullopt;
  }
  return record;
}

// Spreads the two texts over the group id, a party, the call flow, the record file and the line,
// so one awkward text is tried in the group and in its details. The first detail has an event key
// and the second has none, which covers both forms.
UniversalCdrEvent cdrWithTexts(const std::string& a, const std::string& b) {
  UniversalCdrEvent e;
  e.Event = std::string(uni::kCdrEvent);
  e.EntireID = a;
  e.Details.push_back(answeredDetail());
  e.Details[0].CallFlow = b;
  e.Details[0].From = caller(a, b);
  e.Details.push_back(answeredDetail());
  e.Details[1].Record = a + b;
  e.Details[1].Event.clear();  // omitted when empty
  e.Line = b;
  return e;
}

// Records as the writer writes them are read by the compact reader (else
// every history read silently takes the slow path); texts the writer must
// escape make it give up, and both ways read the same record.
TEST(UniversalCdrEvent, CompactReadTakesTheWritersFormAndAgreesWithTheGeneralDecoder) {
  // Non-ASCII text alone does not rule out the compact form: Cyrillic letters and the euro sign
  // are written as they are. U+2028 is valid UTF-8 too, but the writer escapes it, so the compact
  // reader has to give up.
  struct Case {
    std::string text;
    bool compact;  // the writer's form of it has no escapes
  };
  const Case cases[] = {
      {"", true},
      {"PJSIP/201", true},
      {"\xd0\x9f\xd1\x80\xd0\xb8 \xe2\x82\xac", true},
      {"a longer text that spans several words of eight bytes", true},
      {"<unknown>", false},
      {"q\"b", false},
      {"back\\slash", false},
      {"line\nbreak", false},
      {"\xe2\x80\xa8", false},
      {"bad \xff utf-8", false},
  };
  for (const auto& c : cases) {
    // The x keeps the second text different from the first, and not empty even when the case text
    // is.
    const UniversalCdrEvent e = cdrWithTexts(c.text, "x" + c.text);
    const std::string json = e.json();
    auto general = generalDecode<UniversalCdrEvent>(json);
    ASSERT_TRUE(general) << json;
    // Otherwise U+FFFD comes back unescaped.
    if (c.text != "bad \xff utf-8") {
      EXPECT_EQ(general->json(), json);
    }
    auto compact = compactDecode<UniversalCdrEvent>(json);
    EXPECT_EQ(compact.has_value(), c.compact) << json;
    if (compact) {
      EXPECT_EQ(compact->json(), json);
    }
    auto decoded = decodeRecord<UniversalCdrEvent>(json);
    ASSERT_TRUE(decoded) << json;
    // Compared with the general result and not with the input text, because the case with the \xff
    // byte does not write back the same text.
    EXPECT_EQ(decoded->json(), general->json());

    // A detail is also read on its own; the first one carries the case text in its call flow and
    // its caller.
    auto detail = compactDecode<UniversalCdrDetail>(e.Details[0].json());
    EXPECT_EQ(detail.has_value(), c.compact) << e.Details[0].json();
    if (detail) {
      EXPECT_EQ(detail->json(), e.Details[0].json());
    }
  }
}

// Whatever the damage to a stored text, the compact reader either gives up
// or reads exactly what the general decoder reads; and decodeRecord accepts
// what the general decoder accepts, with the same result.
template <typename T>
void expectSameReadOfEveryDamagedCopy(const std::string& json) {
  // Mostly characters with a meaning in JSON, plus a control byte, DEL and two bytes that break
  // UTF-8 when they stand alone.
  const std::string replacements = "\"\\{}[],: x0-\x01\x7f\xff\xc3";
  std::vector<std::string> damaged;
  for (std::size_t at = 0; at < json.size(); ++at) {
    damaged.push_back(json.substr(0, at) + json.substr(at + 1));       // a byte lost
    // For "ab" at position 1 this gives "a" + "b" + "b", that is "abb".
    damaged.push_back(json.substr(0, at) + json[at] + json.substr(at));  // a byte doubled
    for (char r : replacements) {
      // Putting back the same byte would leave the text undamaged.
      if (r == json[at]) continue;
      std::string copy = json;
      copy[at] = r;
      damaged.push_back(std::move(copy));
    }
  }
  // A trailing space still leaves valid JSON, while a second object after the first does not;
  // decodeRecord has to judge both as the general decoder does.
  damaged.push_back(json + " ");
  damaged.push_back(json + "{}");
  int compactReads = 0;
  for (const auto& text : damaged) {
    auto general = generalDecode<T>(text);
    auto decoded = decodeRecord<T>(text);
    // ASSERT_EQ returns from the function on failure, which is why this helper must return void.
    ASSERT_EQ(decoded.has_value(), general.has_value()) << text;
    if (general) {
      EXPECT_EQ(decoded->json(), general->json()) << text;
    }
    if (auto compact = compactDecode<T>(text)) {
      ++compactReads;
      // The rule runs one way only: the compact reader may refuse what the general decoder
      // accepts, but never the reverse.
      ASSERT_TRUE(general) << "the compact reader accepted what the general decoder refuses: " << text;
      EXPECT_EQ(compact->json(), general->json()) << text;
    }
  }
  // Without this check a compact reader that gave up on every text would pass, as the comparisons
  // above would never run.
  EXPECT_GT(compactReads, 0) << "some damage (a changed letter) still reads compactly";
}

TEST(UniversalCdrEvent, CompactReadNeverDisagreesWithTheGeneralDecoderOnDamagedText) {
  UniversalCdrEvent e = cdrWithTexts("1620112530.11", "trunk");
  // There are up to 18 damaged copies for each byte, each as long as the text, so the work grows
  // with the square of the length. One detail keeps it small.
  e.Details.resize(1);
  expectSameReadOfEveryDamagedCopy<UniversalCdrEvent>(e.json());
  expectSameReadOfEveryDamagedCopy<UniversalCdrDetail>(answeredDetail().json());
}

// as<T>() gives a value that tests false when the payload is of another type, so it has to be
// checked before it is dereferenced.
TEST(UniPhoneEvent, PayloadTypeIsAskedOfTheEnvelope) {
  auto cdr = std::make_shared<UniversalCdrEvent>();
  cdr->EntireID = "g";
  UniPhoneEvent ev{std::string(uni::kCdr), cdr};
  ASSERT_TRUE(ev.as<UniversalCdrEvent>());
  EXPECT_EQ(ev.as<UniversalCdrEvent>()->EntireID, "g");
  EXPECT_FALSE(ev.as<UniversalCallEvent>());
  // An interception record is not taken for a plain call event.
  UniPhoneEvent intercept{std::string(uni::kInterceptIncomplete), std::make_shared<UniversalCallInterceptEvent>()};
  // The interception record contains a call event as a member, and that does not make it one for
  // this query.
  EXPECT_FALSE(intercept.as<UniversalCallEvent>());
  EXPECT_TRUE(intercept.as<UniversalCallInterceptEvent>());
}

}  // namespace
}  // namespace callvane
