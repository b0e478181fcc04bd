// spy, spyStop, recordGet, recordListen and callsHistory.
#include "office.h"

namespace callvane::api::testing {
namespace {

const std::string kSpy = "provider.v1.cmd.spy";
const std::string kSpyStop = "provider.v1.cmd.spy.stop";
const std::string kRecordGet = "provider.v1.cmd.records.get";
const std::string kListen = "provider.v1.cmd.records.listen";
const std::string kHistory = "provider.v1.cmd.calls.history";

// Builds the Originate a spy command should send. The data argument holds the spied channel
// followed by the ChanSpy options, while channel is the supervisor's own leg. For number 201 the
// CallerID becomes spy-201 <201>.
SentAction chanSpy(const std::string& data, const std::string& group, const std::string& number,
                   const std::string& channel = "PJSIP/205") {
  return act("Originate", {{"Application", "ChanSpy"},
                           {"Async", "1"},
                           {"Channel", channel},
                           {"Data", data},
                           {"Variable", "spyee=" + group},
                           {"CallerID", "spy-" + number + " <" + number + ">"}});
}

// The extra text is pasted after the spy object and before the closing brace, so it must bring its
// own leading comma. The id and method go in without JSON escaping.
std::string spyRequest(const std::string& id, const std::string& method, const std::string& extra = "") {
  return R"({"call_id":")" + id + R"(","method":")" + method + R"(","spy":{"extension":"PJSIP/205"})" + extra + "}";
}

// Each row holds a name, the command, the request, the actions the PBX should receive, the reply
// and, where needed, a change to the World. An empty action list means the request is turned down
// before anything is sent. The method is matched without regard to case and picks the options
// after the channel: listen gives qx, whisper wvq(4)x, interfere qBx. An unknown call with an
// unknown method must report the call, which pins the order of the two checks.
TEST(Spy, Table) {
  runTable({
      {"listen to an internal call: the caller's side",
       kSpy,
       spyRequest(kCallA, "listen"),
       {chanSpy("PJSIP/201,qx", "1700000000.1", "201")},
       kOk},
      {"whisper in capitals, inbound call: the employee's side",
       kSpy,
       spyRequest(kCallB, "WHISPER"),
       {chanSpy("PJSIP/202,wvq(4)x", "1700000001.5", "202")},
       kOk},
      {"interfere", kSpy, spyRequest(kCallA, "Interfere"), {chanSpy("PJSIP/201,qBx", "1700000000.1", "201")}, kOk},
      {"supervisor with several registrations",
       kSpy,
       spyRequest(kCallA, "listen"),
       {chanSpy("PJSIP/201,qx", "1700000000.1", "201", "Local/205@internal-originate")},
       kOk,
       [](World& w) {
         // With this switch on, the supervisor is reached through Local/205@internal-originate
         // instead of PJSIP/205, while the spied channel in Data stays PJSIP/201.
         OriginateConfig config;
         config.multipleRegistrationSupport = true;
         w.api = w.makeApi(config);
       }},
      {"unknown method", kSpy, spyRequest(kCallA, "watch"), {}, R"({"result":"Error: unknown spy method"})"},
      {"the call is looked up before the method",
       kSpy,
       spyRequest("x-1", "watch"),
       {},
       R"({"result":"Error: call not found"})"},
      {"PBX refuses",
       kSpy,
       spyRequest(kCallA, "listen"),
       {chanSpy("PJSIP/201,qx", "1700000000.1", "201")},
       R"({"result":"Error: Channel not available"})",
       [](World& w) { w.provider.refuse("Originate", "Channel not available"); }},
      {"stop: the supervisor's leg is hung up",
       kSpyStop,
       R"({"call_id":"1700000000.1-1"})",
       {act("Hangup", {{"Channel", "PJSIP/202-00000002"}})},
       kOk},
      {"stop: unknown call", kSpyStop, R"({"call_id":"x-1"})", {}, R"({"result":"Error: call not found"})"},
  });
}

// The header must fit the telephone of the supervisor at 201, not that of the spied employee, who
// is at 202 in this call. It is joined to the spyee variable with a comma, so one Variable value
// carries both.
TEST(Spy, AutoAnswerFollowsTheSupervisorsTelephone) {
  World w;
  furnish(w);
  OriginateConfig config;
  config.autoAnswerHeaders = std::vector<AutoAnswerHeader>{{"ANSWER=1", {}, {"quillfox"}}};
  w.api = w.makeApi(config);
  // The supervisor at PJSIP/201 has a Quillfox telephone.
  ASSERT_EQ(w.invoke(kSpy, R"({"call_id":")" + std::string(kCallB) +
                               R"(","method":"listen","spy":{"extension":"PJSIP/201"},"auto_answer":true})"),
            kOk);
  // This has to be an ASSERT, because the next line indexes the first action.
  ASSERT_EQ(w.sent().size(), 1u);
  EXPECT_EQ(w.sent()[0].params.at("Variable"), "spyee=1700000001.5,ANSWER=1");
}

// The store maps a record name to a file name, and the reply puts the local address and
// /history/files/ in front of it. A name the store lacks gives an error reply and exactly one log
// line naming the record. Neither request may send the PBX an action.
TEST(RecordGet, LinkOnTheLocalAddress) {
  LogCapture logs;
  World w;
  w.records.paths["2021/05/04/rec-1.wav"] = "Zq3xk1.wav";
  EXPECT_EQ(w.invoke(kRecordGet, R"({"record":"2021/05/04/rec-1.wav"})"),
            R"({"result":"Success","data":{"path":"http://127.0.0.1:8000/history/files/Zq3xk1.wav"}})");
  EXPECT_EQ(w.invoke(kRecordGet, R"({"record":"missing.wav"})"), R"({"result":"Error: call record not found"})");
  EXPECT_EQ(logs.lines({"cannot get call record path", "error=\"call record not found\"", "record=missing.wav"}).size(),
            1u)
      << logs.text();
  EXPECT_TRUE(w.sent().empty());
}

// Builds the Originate for playing a record. The file goes into Data as it is, while escaped is
// the percent-encoded form for the recfile variable: day 1;a becomes day%201%3Ba, and a slash
// becomes %2F. The CallerID is fixed to 201, so this only fits requests whose listener is
// PJSIP/201.
SentAction playback(const std::string& application, const std::string& file, const std::string& escaped,
                    const std::string& channel = "PJSIP/201") {
  return act("Originate", {{"Async", "1"},
                           {"Channel", channel},
                           {"CallerID", "CDR_RECORDS <201>"},
                           {"Variable", "from_1C=true,__NOCDR=1,recfile=" + escaped},
                           {"Application", application},
                           {"Data", file}});
}

std::string listen(const std::string& record, const std::string& listener = "PJSIP/201") {
  return R"({"record":")" + record + R"(","listener":{"extension":")" + listener + R"("}})";
}

// Playback takes the name without its format, so rec-1.wav is sent as rec-1, but the dot in
// 2021/05.04/recording belongs to a directory and stays. A listener must equal a hint name in
// full: PJSIP/20 is refused although PJSIP/201 exists. When the PBX refuses, its own text becomes
// the error in the reply.
TEST(RecordListen, Table) {
  // This preset switches the application from Playback to MP3Player, which is given the file name
  // with its format. Only the row that passes it as its setup is affected.
  auto mp3 = [](World& w) { w.api->Preset("Ostrel", false); };
  runTable({
      {"Playback drops the format",
       kListen,
       listen("2021/05/04/rec-1.wav"),
       {playback("Playback", "2021/05/04/rec-1", "2021%2F05%2F04%2Frec-1")},
       kOk},
      {"a dot further back is part of the name",
       kListen,
       listen("2021/05.04/recording"),
       {playback("Playback", "2021/05.04/recording", "2021%2F05.04%2Frecording")},
       kOk},
      {"spaces and semicolons are escaped in the variable only",
       kListen,
       listen("day 1;a.gsm"),
       {playback("Playback", "day 1;a", "day%201%3Ba")},
       kOk},
      {"MP3 playback keeps the whole name",
       kListen,
       listen("2021/05/04/rec-1.mp3"),
       {playback("MP3Player", "2021/05/04/rec-1.mp3", "2021%2F05%2F04%2Frec-1.mp3")},
       kOk,
       mp3},
      {"several registrations",
       kListen,
       listen("r.wav"),
       {playback("Playback", "r", "r", "Local/201@internal-originate")},
       kOk,
       [](World& w) {
         OriginateConfig config;
         config.multipleRegistrationSupport = true;
         w.api = w.makeApi(config);
       }},
      {"listener without a hint",
       kListen,
       listen("r.wav", "PJSIP/299"),
       {},
       R"({"result":"Error: extension not found"})"},
      {"the hint name must match exactly",
       kListen,
       listen("r.wav", "PJSIP/20"),
       {},
       R"({"result":"Error: extension not found"})"},
      {"PBX refuses",
       kListen,
       listen("r.wav"),
       {playback("Playback", "r", "r")},
       R"({"result":"Error: Application MP3Player not found"})",
       [](World& w) { w.provider.refuse("Originate", "Application MP3Player not found"); }},
  });
}

TEST(RecordListen, RefusalIsLoggedWithTheRecord) {
  LogCapture logs;
  World w;
  furnish(w);
  w.provider.refuse("Originate", "No such file");
  // The reply is ignored here because the table covers it; this test is about the log line, which
  // must carry both the PBX's text and the record name.
  w.invoke(kListen, listen("r.wav"));
  EXPECT_EQ(logs.lines({"cannot listen call record", "error=\"No such file\"", "record=r.wav"}).size(), 1u)
      << logs.text();
}

// A history store that hands out a fixed list of details, newest first.
class FakeHistoryDB : public DBWrapper {
 public:
  Error Close() override { return {}; }
  Expected<std::vector<Record>> GetRange(std::string_view, std::string_view, int) override {
    return std::vector<Record>{};
  }
  // Returns at most n details and counts the ids down from stored, so stored = 3 and n = 10 give
  // call-3, call-2, call-1. An n of zero or less gives an empty list.
  Expected<std::vector<Detail>> GetReverse(std::string_view section, int n) override {
    // Noted before the failure check, so a lookup that fails is recorded too.
    asked.emplace_back(std::string(section), n);
    if (fail) return Error(ErrorKind::Io, "bucket not exists: users");
    std::vector<Detail> out;
    for (int i = 0; i < n && i < stored; ++i) {
      Detail d;
      d.Cdr.CallId = "call-" + std::to_string(stored - i);
      d.Cdr.Status = "ANSWER";
      out.push_back(d);
    }
    return out;
  }
  Error Put(std::string_view, Record&) override { return {}; }
  Error PutDetail(std::string_view, const Detail&, int) override { return {}; }

  int stored = 0;
  bool fail = false;
  std::vector<std::pair<std::string, int>> asked;
};

TEST(CallsHistory, NewestFirstAtMostFifty) {
  auto db = std::make_unique<FakeHistoryDB>();
  // The raw pointer is taken before the move, since history owns the store afterwards. It stays
  // usable as long as history lives, which is to the end of the test.
  FakeHistoryDB* store = db.get();
  History history(std::move(db));
  World w;
  // The api gets a plain pointer to history, so history is declared before the World and is
  // destroyed after it.
  w.api = w.makeApi({}, &history);
  // Counts the details in a reply: each one is followed by a newline, and the closing success
  // object has none after it.
  auto pieces = [&](const std::string& payload) {
    const std::string body = w.invoke(kHistory, payload);
    return static_cast<std::size_t>(std::count(body.begin(), body.end(), '\n'));
  };

  store->stored = 3;
  const std::string body = w.invoke(kHistory, R"({"number":"201","limit":10})");
  const std::string first = body.substr(0, body.find('\n'));
  EXPECT_EQ(
      first,
      R"({"result":"Success","no":1,"total":3,"data":{"call_id":"call-3","status":"ANSWER",)"
      R"("call_flow":"","started":"","answered":"","finished":"","from":{"extension":"","number":""},)"
      R"("to":{"extension":"","number":""},"duration":"0","conversation":"0","record_file":"","finish_cause":""}})");
  EXPECT_NE(body.find(R"({"result":"Success","no":3,"total":3,"data":{"call_id":"call-1")"), std::string::npos);
  EXPECT_EQ(body.substr(body.rfind('\n') + 1), kOk);
  // The number 201 turns into the section users/user_201, and the limit of 10 is passed on
  // although only three details are stored.
  EXPECT_EQ(store->asked.front(), (std::pair<std::string, int>{"users/user_201", 10}));

  store->stored = 80;
  EXPECT_EQ(pieces(R"({"number":"201","limit":200})"), 50u);
  // The limit of 200 is cut to 50 before the store is asked, not by trimming a longer answer.
  EXPECT_EQ(store->asked.back().second, 50);
  // Emptied so that the check below sees only the next three requests. A limit that is zero,
  // negative or absent is answered with plain success, without a lookup.
  store->asked.clear();
  EXPECT_EQ(w.invoke(kHistory, R"({"number":"201","limit":0})"), kOk);
  EXPECT_EQ(w.invoke(kHistory, R"({"number":"201","limit":-5})"), kOk);
  EXPECT_EQ(w.invoke(kHistory, R"({"number":"201"})"), kOk);
  EXPECT_TRUE(store->asked.empty());

  store->fail = true;
  EXPECT_EQ(w.invoke(kHistory, R"({"number":"999","limit":5})"), R"({"result":"Error: bucket not exists: users"})");
}

}  // namespace
}  // namespace callvane::api::testing
