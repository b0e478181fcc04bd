// docs/commands.md stays true: every example in it is run, over NATS (a real
// nats-server) and over Invoke (the HTTP route's path), against the command
// API on the real AMI connector and the PBX simulator, and the replies and
// the AMI actions the simulator received are compared with the ones the
// reference shows.
//
// An example is a ```sh block with a `callvane-crmsim cmd SUBJECT 'JSON'`
// line and/or a `curl ... /pbx/invoke?command=SUBJECT' -d 'JSON'` line. The
// next block holds the reply, one message per line (pieces, then the final
// envelope). When the block after that starts with "Action: ", it lists the
// actions the PBX receives ("Header: value" lines, a blank line between
// actions); otherwise the example sends nothing.
#include <simdjson.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "../nats/test_servers.h"
#include "ami/connector.h"
#include "history/history.h"
#include "nats/conn.h"
#include "office.h"
#include "pbx_sim.h"
#include "queue/queue.h"
#include "service/config.h"

namespace callvane::api::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Example {
  int line = 0;  // of the sh block, for messages
  std::string subject;
  std::string payload;
  bool overNats = false;
  bool overHttp = false;
  std::vector<std::string> reply;
  std::vector<StringMap> actions;
};

std::vector<std::string> readLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

struct Block {
  int line = 0;
  std::string info;
  std::vector<std::string> lines;
};

std::vector<Block> fencedBlocks(const std::vector<std::string>& lines) {
  std::vector<Block> blocks;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].rfind("```", 0) != 0) continue;
    Block block{static_cast<int>(i + 1), lines[i].substr(3), {}};
    for (++i; i < lines.size() && lines[i].rfind("```", 0) != 0; ++i) block.lines.push_back(lines[i]);
    blocks.push_back(std::move(block));
  }
  return blocks;
}

std::vector<StringMap> parseActions(const std::vector<std::string>& lines) {
  std::vector<StringMap> actions;
  StringMap current;
  for (const auto& line : lines) {
    if (line.empty()) {
      if (!current.empty()) actions.push_back(std::move(current));
      current.clear();
      continue;
    }
    const auto colon = line.find(": ");
    if (colon == std::string::npos) {
      ADD_FAILURE() << "not a header line: " << line;
      continue;
    }
    current[line.substr(0, colon)] = line.substr(colon + 2);
  }
  if (!current.empty()) actions.push_back(std::move(current));
  return actions;
}

std::vector<Example> examples(const std::string& path) {
  static const std::regex crmsim(R"(^callvane-crmsim cmd (\S+) '([^']*)'$)");
  static const std::regex curl(
      R"(^curl -s -X POST 'http://127\.0\.0\.1:8000/pbx/invoke\?command=(\S+)' -d '([^']*)'$)");
  const auto blocks = fencedBlocks(readLines(path));
  std::vector<Example> out;
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    if (blocks[b].info != "sh") continue;
    Example example;
    example.line = blocks[b].line;
    for (const auto& line : blocks[b].lines) {
      std::smatch m;
      bool nats = std::regex_match(line, m, crmsim);
      if (!nats && !std::regex_match(line, m, curl)) continue;
      if ((nats ? example.overNats : example.overHttp) ||
          (!example.subject.empty() && (example.subject != m[1] || example.payload != m[2]))) {
        ADD_FAILURE() << path << ":" << example.line << ": the NATS and HTTP lines must send the same request";
      }
      (nats ? example.overNats : example.overHttp) = true;
      example.subject = m[1];
      example.payload = m[2];
    }
    if (example.subject.empty()) continue;
    if (b + 1 >= blocks.size()) {
      ADD_FAILURE() << path << ":" << example.line << ": example without a reply";
      break;
    }
    example.reply = blocks[b + 1].lines;
    if (b + 2 < blocks.size() && !blocks[b + 2].lines.empty() && blocks[b + 2].lines[0].rfind("Action: ", 0) == 0) {
      example.actions = parseActions(blocks[b + 2].lines);
    }
    out.push_back(std::move(example));
  }
  return out;
}

// Pieces of a streamed reply come in no particular order: compare them
// without their "no", sorted, and check the numbers separately. The version
// differs from build to build.
std::vector<std::string> comparable(std::vector<std::string> reply) {
  static const std::regex no(R"("no":(\d+),)");
  static const std::regex version(R"("version":"2\.2[^"]*")");
  std::vector<std::string> pieces;
  std::vector<std::string> rest;
  for (auto& line : reply) {
    line = std::regex_replace(line, version, R"("version":"2.2...")");
    if (std::regex_search(line, no)) {
      pieces.push_back(std::regex_replace(line, no, ""));
    } else {
      rest.push_back(line);
    }
  }
  std::sort(pieces.begin(), pieces.end());
  pieces.insert(pieces.end(), rest.begin(), rest.end());
  return pieces;
}

void expectNumbered(const std::vector<std::string>& reply, const std::string& where) {
  static const std::regex no(R"("no":(\d+),"total":(\d+),)");
  int expected = 0;
  for (const auto& line : reply) {
    std::smatch m;
    if (!std::regex_search(line, m, no)) continue;
    ++expected;
    EXPECT_EQ(std::stoi(m[1]), expected) << where << ": " << line;
  }
}

// The office of the examples: the one of office.h, plus a parked call, a
// listening call, an employee's history and a recording.
constexpr char kRecording[] = "2021/05/04/rec-1.wav";
constexpr char kRecordingLink[] = "Hk9dWq2LrT0bXy7ZpA1cVe";

class RoomSeven : public UIDGenerator {
 public:
  std::string UID() override { return "7c41e0d2-5b7a-4c1e-9d3f-2a6b8c0e4f11"; }
};

class Reference : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pbxsim::Options options;
    options.user = "callvane";
    options.secret = "reference-5ecret";
    auto sim = pbxsim::PbxSim::Start(options);
    ASSERT_TRUE(sim) << sim.error().text;
    sim_ = std::move(*sim).release();
    ConnectorOptions connector;
    connector.client.actionTimeout = 1s;
    auto made = Connector::NewConnector({"callvane", "reference-5ecret", "127.0.0.1", std::to_string(sim_->port())},
                                        nullptr, connector);
    ASSERT_TRUE(made) << made.error().text;
    connector_ = std::move(*made).release();
    server_ = new nats::testing::NatsServer();
  }
  static void TearDownTestSuite() {
    delete server_;
    delete connector_;
    delete sim_;
  }

  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("callvane-reference-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto db = ConnectToDB((dir_ / "history.db").string());
    ASSERT_TRUE(db) << db.error().text;
    history_ = std::make_unique<History>(std::move(*db));
    struct Call {
      const char *id, *status, *started, *answered, *finished, *toExtension, *to;
      std::int64_t duration, conversation;
      const char* record;
    };
    for (const Call& c : {Call{"1620108725.4-1", "ANSWER", "2021-05-04T09:12:05+03:00", "2021-05-04T09:12:12+03:00",
                               "2021-05-04T09:12:47+03:00", "", "74957771122", 42, 35, kRecording},
                          Call{"1620112530.2-1", "NOANSWER", "2021-05-04T10:15:30+03:00", "0001-01-01T00:00:00Z",
                               "2021-05-04T10:15:50+03:00", "PJSIP/202", "202", 20, 0, ""}}) {
      Detail d;
      d.Cdr.CallId = c.id;
      d.Cdr.Status = c.status;
      d.Cdr.Started = c.started;
      d.Cdr.Answered = c.answered;
      d.Cdr.Finished = c.finished;
      d.Cdr.From = UniversalCaller("PJSIP/201", "201");
      d.Cdr.To = UniversalCaller(c.toExtension, c.to);
      d.Cdr.Duration = c.duration;
      d.Cdr.Conversation = c.conversation;
      d.Cdr.Record = c.record;
      d.Cdr.FinishCause = c.conversation > 0 ? "Normal Clearing" : "No Answer";
      ASSERT_FALSE(history_->PutDetail("users/user_201", d, 50));
    }
  }
  void TearDown() override {
    history_.reset();
    fs::remove_all(dir_);
  }

  // A fresh office for one example, its command API on the shared link and
  // on a queue of its own.
  struct Run {
    World world;
    std::unique_ptr<ApplicationInterface> api;
    std::unique_ptr<queue::Queue> queue;
  };
  std::unique_ptr<Run> office() {
    auto run = std::make_unique<Run>();
    World& w = run->world;
    furnish(w);
    auto parked = w.model.FindCall(kCallB);
    w.model.AddParkedCall("701", parked);
    parked->setHolder(parked->parties().callee);
    // 203 listens to 201's call A.
    w.call("1700000004.3", w.channel("PJSIP/201-00000001", "201"), w.channel("PJSIP/203-00000021", "203"));
    w.records.paths[kRecording] = kRecordingLink;
    OriginateConfig originate;
    auto rules = readHeaders(std::string(CALLVANE_SOURCE_DIR) + "/samples/headers.json", "Asterisk");
    EXPECT_TRUE(rules) << rules.error().text;
    if (rules) originate.autoAnswerHeaders = *rules;
    run->api = std::make_unique<ApplicationInterface>(w.model, *connector_, w.records, history_.get(), originate,
                                                      "127.0.0.1:8000", std::make_unique<RoomSeven>());
    run->api->Preset("Asterisk", false);
    return run;
  }

  void attach(Run& run) {
    run.queue = queue::New();
    ASSERT_FALSE(run.queue->Connect("127.0.0.1", std::to_string(server_->port())));
    ASSERT_FALSE(run.api->attach(*run.queue));
    // The subjects are subscribed in table order on one connection: once the
    // first and the last answer, every one does.
    for (const char* subject : {"daemon.asterisk.ping", "provider.v1.cmd.spy.stop"}) {
      ASSERT_TRUE(nats::testing::eventually([&] { return client().Request(subject, "null", 200ms).ok(); }));
    }
  }

  nats::Conn& client() {
    if (!client_) {
      auto c = nats::Connect(server_->url());
      EXPECT_TRUE(c) << c.error().text;
      client_ = *c;
    }
    return *client_;
  }

  // Every message on a fresh reply subject until one without "no".
  std::vector<std::string> overNats(const std::string& subject, const std::string& payload) {
    const std::string inbox = nats::Conn::NewInbox();
    auto sub = client().SubscribeSync(inbox);
    EXPECT_TRUE(sub);
    EXPECT_FALSE(client().Flush());
    EXPECT_FALSE(client().PublishRequest(subject, inbox, payload));
    std::vector<std::string> messages;
    for (;;) {
      auto msg = (*sub)->NextMsg(5s);
      if (!msg) {
        messages.push_back("(no reply: " + msg.error().text + ")");
        break;
      }
      messages.push_back(msg->Data);
      if (msg->Data.find("\"no\":") == std::string::npos) break;
    }
    (*sub)->Unsubscribe();
    return messages;
  }

  // What the simulator received since the last call, without the login.
  std::vector<StringMap> received() {
    std::vector<StringMap> out;
    while (auto action = sim_->actions().tryReceive()) {
      if ((*action)["Action"] == "Login") continue;
      action->erase("ActionID");
      out.push_back(std::move(*action));
    }
    return out;
  }

  static inline pbxsim::PbxSim* sim_ = nullptr;
  static inline Connector* connector_ = nullptr;
  static inline nats::testing::NatsServer* server_ = nullptr;
  fs::path dir_;
  std::unique_ptr<History> history_;
  std::shared_ptr<nats::Conn> client_;
};

TEST_F(Reference, EveryExampleGivesTheReplyAndActionsItShows) {
  const std::string path = std::string(CALLVANE_SOURCE_DIR) + "/docs/commands.md";
  const auto all = examples(path);
  ASSERT_GE(all.size(), 24u) << path;
  std::set<std::string> subjects;
  for (const auto& example : all) {
    const std::string where = "docs/commands.md:" + std::to_string(example.line) + " " + example.subject;
    SCOPED_TRACE(where);
    subjects.insert(example.subject);
    received();
    if (example.overHttp) {
      auto run = office();
      std::vector<std::string> reply;
      std::istringstream body(run->api->Invoke(example.subject, example.payload));
      for (std::string line; std::getline(body, line);) reply.push_back(line);
      EXPECT_EQ(comparable(reply), comparable(example.reply)) << "over HTTP";
      expectNumbered(reply, where);
      EXPECT_EQ(received(), example.actions) << "over HTTP";
    }
    if (example.overNats) {
      auto run = office();
      attach(*run);
      received();
      const auto reply = overNats(example.subject, example.payload);
      EXPECT_EQ(comparable(reply), comparable(example.reply)) << "over NATS";
      expectNumbered(reply, where);
      EXPECT_EQ(received(), example.actions) << "over NATS";
      run->queue->Close();
    }
  }
  // Every command has its example.
  auto run = office();
  for (const auto& [subject, handler] : run->api->commands()) EXPECT_EQ(subjects.count(subject), 1u) << subject;
}

// What the reference says of subjects outside the table.
TEST_F(Reference, UnknownSubjectGetsNoReplyOverNats) {
  auto run = office();
  attach(*run);
  auto reply = client().Request("provider.v1.cmd.calls.teleport", "{}", 500ms);
  EXPECT_FALSE(reply.ok());
  EXPECT_EQ(run->api->Invoke("provider.v1.cmd.calls.teleport", "{}"), R"({"result":"Error: command not found"})");
  run->queue->Close();
}

}  // namespace
}  // namespace callvane::api::testing
