// "/status" and "/metrics" of callvane in production mode between its real
// peers: nats-server with an account, the PBX simulator and a CRM double.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "live_support.h"
#include "pbx_sim.h"

namespace callvane::live {
namespace {

using nats::testing::NatsServer;

constexpr const char* kAmiSecret = "ami-Secret-4417";
constexpr const char* kNatsPassword = "nats-Pass-9023";

struct HttpReply {
  int status = 0;
  std::string body;
};

HttpReply get(int port, const std::string& path) {
  const std::string raw = httpRequest(port, "GET", path);
  HttpReply reply;
  if (raw.rfind("HTTP/1.1 ", 0) == 0) reply.status = std::atoi(raw.c_str() + 9);
  if (auto at = raw.find("\r\n\r\n"); at != std::string::npos) reply.body = raw.substr(at + 4);
  return reply;
}

// The value of the sample `series` (name and labels as rendered), -1 when absent.
double metricValue(const std::string& metrics, const std::string& series) {
  std::istringstream lines(metrics);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(series + " ", 0) == 0) return std::atof(line.c_str() + series.size() + 1);
  }
  return -1;
}

// promtool's verdict on an exposition: empty when it finds nothing wrong.
std::string promtoolProblems(const std::string& metrics, const fs::path& dir) {
  std::ofstream(dir / "scrape.txt") << metrics;
  const std::string command = "promtool check metrics < '" + (dir / "scrape.txt").string() + "' > '" +
                              (dir / "promtool.out").string() + "' 2>&1";
  const int status = std::system(command.c_str());
  const std::string said = readFile((dir / "promtool.out").string());
  if (status != 0) return "promtool failed (" + std::to_string(status) + "): " + said;
  return said;
}

class OpsLive : public ::testing::Test {
 protected:
  void SetUp() override {
    pbxsim::Options options;
    options.user = "callvane";
    options.secret = kAmiSecret;
    auto sim = pbxsim::PbxSim::Start(options);
    ASSERT_TRUE(sim);
    sim_ = std::move(*sim);
    httpPort_ = nats::testing::freePort();
    // The account travels inside the NATS address, as operators write it.
    std::ofstream(dir_ / "config.json")
        << R"({"ami": {"user": "callvane", "password": ")" << kAmiSecret << R"(", "host": "127.0.0.1", "port": ")"
        << sim_->port() << R"("}, "mq": {"host": "crm:)" << kNatsPassword << R"(@127.0.0.1", "port": ")"
        << server_.port() << R"("}, "database": {"path": "history.db"}, "files": "files", "log_level": 5,)"
        << R"( "log_path": "logs",)"
        << R"( "http": {"port": ")" << httpPort_ << R"("}})";
  }

  std::string crmUrl() const {
    return "nats://crm:" + std::string(kNatsPassword) + "@127.0.0.1:" + std::to_string(server_.port());
  }
  void push(int from, int count) {
    auto recording = pbxsim::loadRecording(sample("internal_answered.log"));
    ASSERT_TRUE(recording);
    for (int k = from; k < from + count; ++k) {
      const std::string id = std::to_string(1700000000 + k);
      for (StringMap event : recording->events) {
        for (auto& [key, value] : event) {
          for (auto at = value.find("1620112530"); at != std::string::npos; at = value.find("1620112530", at + 10)) {
            value.replace(at, 10, id);
          }
        }
        sim_->push(event);
      }
    }
  }

  TempDir dir_;
  NatsServer server_{{"--user", "crm", "--pass", kNatsPassword}};
  std::unique_ptr<pbxsim::PbxSim> sim_;
  int httpPort_ = 0;
};

// One run shows the routes as an operator meets them: up and 200, counters
// that move with the traffic and pass promtool's checks, 503 while NATS is
// away and 200 again with the reconnection counted, and no secret anywhere.
TEST_F(OpsLive, StatusAndMetricsFollowTheServiceWithoutSecrets) {
  Crm crm(crmUrl(), [](const std::string&) { return std::string(R"({"Data":{}})"); });
  Child live({binary("callvane"), "-c", "config.json"}, dir_.path(), "live");
  ASSERT_TRUE(eventually([&] { return nats::testing::portAccepts(httpPort_); }, 20s)) << live.out();

  HttpReply status = get(httpPort_, "/status");
  EXPECT_EQ(status.status, 200) << status.body;
  EXPECT_NE(status.body.find(R"("status":"up")"), std::string::npos) << status.body;
  EXPECT_NE(status.body.find(R"("ami":{"logged_in":true,"since":")"), std::string::npos) << status.body;
  EXPECT_NE(status.body.find(R"("nats":{"connected":true,"reconnects":0,)"), std::string::npos) << status.body;
  EXPECT_NE(status.body.find(R"("history":{"path":"history.db","records":0,"last_write_error":""})"),
            std::string::npos)
      << status.body;
  const std::string before = get(httpPort_, "/metrics").body;
  EXPECT_EQ(promtoolProblems(before, dir_.path()), "");

  push(0, 3);
  // The three records may be stored in fewer commits: records waiting together go in one.
  ASSERT_TRUE(eventually(
      [&] { return crm.universal() > 0 && get(httpPort_, "/status").body.find(R"("records":3,)") != std::string::npos; },
      20s))
      << live.out();
  auto commands = nats::Connect(crmUrl());
  ASSERT_TRUE(commands);
  EXPECT_TRUE((*commands)->Request("daemon.asterisk.ping", "{}", 5s));
  auto hangup = (*commands)->Request("provider.v1.cmd.calls.hangup", R"({"id":"no-such-call"})", 5s);
  ASSERT_TRUE(hangup);
  EXPECT_NE(hangup->Data.find("Error"), std::string::npos) << hangup->Data;
  (*commands)->Close();

  const std::string after = get(httpPort_, "/metrics").body;
  EXPECT_EQ(promtoolProblems(after, dir_.path()), "") << after;
  struct Moved {
    std::string series;
    double atLeast;
  };
  for (const Moved& m : {Moved{"callvane_ami_events_received_total", 3},
                         Moved{"callvane_universal_events_total{name=\"cdr\"}", 3},
                         Moved{"callvane_universal_events_total{name=\"calls\"}", 3},
                         Moved{"callvane_nats_publications_total", 3.0 * 4},
                         Moved{"callvane_history_commits_total", 1},
                         Moved{"callvane_history_commit_latency_seconds_count", 1},
                         Moved{"callvane_commands_total{subject=\"daemon.asterisk.ping\",result=\"success\"}", 1},
                         Moved{"callvane_commands_total{subject=\"provider.v1.cmd.calls.hangup\",result=\"error\"}", 1}}) {
    EXPECT_GE(metricValue(after, m.series), m.atLeast) << m.series;
    EXPECT_LT(metricValue(before, m.series), metricValue(after, m.series)) << m.series;
  }
  for (const char* level : {"callvane_nats_publish_errors_total", "callvane_ami_reconnects_total",
                            "callvane_nats_reconnects_total", "callvane_longpoll_waiters", "callvane_live_calls",
                            "callvane_live_groups", "callvane_live_channels"}) {
    EXPECT_EQ(metricValue(after, level), 0) << level << "\n" << after;
  }
  status = get(httpPort_, "/status");
  EXPECT_NE(status.body.find(R"("records":3,)"), std::string::npos) << status.body;

  // NATS away: 503, and the document says which link is down.
  crm.close();
  server_.kill();
  ASSERT_TRUE(eventually([&] { return get(httpPort_, "/status").status == 503; }, 20s));
  status = get(httpPort_, "/status");
  EXPECT_NE(status.body.find(R"("status":"down")"), std::string::npos) << status.body;
  EXPECT_NE(status.body.find(R"("nats":{"connected":false,)"), std::string::npos) << status.body;
  EXPECT_NE(status.body.find(R"("ami":{"logged_in":true,)"), std::string::npos) << status.body;
  server_.start();
  ASSERT_TRUE(eventually([&] { return get(httpPort_, "/status").status == 200; }, 30s)) << live.out();
  status = get(httpPort_, "/status");
  EXPECT_NE(status.body.find(R"("nats":{"connected":true,"reconnects":1,)"), std::string::npos) << status.body;
  EXPECT_EQ(metricValue(get(httpPort_, "/metrics").body, "callvane_nats_reconnects_total"), 1);

  live.signal(SIGTERM);
  ASSERT_EQ(live.wait(10s), 0) << live.out();
  // Neither route, nor the log, shows the AMI password or the NATS account's.
  std::string seen = before + after + status.body + live.out() + live.err();
  for (const auto& entry : fs::recursive_directory_iterator(dir_ / "logs")) {
    if (entry.is_regular_file()) seen += readFile(entry.path().string());
  }
  for (const char* secret : {kAmiSecret, kNatsPassword}) {
    EXPECT_EQ(seen.find(secret), std::string::npos) << secret << " shown";
  }
}

// The history file deleted while the service writes to it: before, every
// record of the run went into the deleted file and was gone at exit, with
// nothing logged and /status saying all was well.
TEST_F(OpsLive, HistoryFileDeletedWhileRunningIsWrittenBackAndShown) {
  Crm crm(crmUrl(), [](const std::string&) { return std::string(R"({"Data":{}})"); });
  Child live({binary("callvane"), "-c", "config.json"}, dir_.path(), "live");
  ASSERT_TRUE(eventually([&] { return nats::testing::portAccepts(httpPort_); }, 20s)) << live.out();
  auto records = [&](int n) {
    // The history's count, not the CDR backlog's (also "records").
    return get(httpPort_, "/status").body.find(R"("path":"history.db","records":)" + std::to_string(n) + ",") !=
           std::string::npos;
  };
  push(0, 2);
  ASSERT_TRUE(eventually([&] { return records(2); }, 20s)) << live.out();
  ASSERT_EQ(get(httpPort_, "/status").status, 200);

  fs::remove(dir_ / "history.db");
  push(2, 3);
  ASSERT_TRUE(eventually([&] { return records(5); }, 20s)) << get(httpPort_, "/status").body << live.out();
  const HttpReply status = get(httpPort_, "/status");
  EXPECT_EQ(status.status, 503) << status.body;
  EXPECT_NE(status.body.find(R"("last_write_error":"history file history.db was deleted while in use; written back)"),
            std::string::npos)
      << status.body;
  EXPECT_NE(status.body.find(R"("path":"history.db","records":5,)"), std::string::npos) << status.body;
  EXPECT_TRUE(fs::exists(dir_ / "history.db"));
  const std::string page = get(httpPort_, "/history").body;
  for (int n = 1; n <= 5; ++n) {
    EXPECT_NE(page.find("\"no\":\"" + std::to_string(n) + "\""), std::string::npos) << n << "\n" << page;
  }

  live.signal(SIGTERM);
  ASSERT_EQ(live.wait(10s), 0) << live.out();
  const std::string log = live.out();
  std::size_t reported = 0;
  for (auto at = log.find("history file lost while in use"); at != std::string::npos;
       at = log.find("history file lost while in use", at + 1)) {
    ++reported;
  }
  EXPECT_EQ(reported, 1u) << log;
  // The file at the path holds the whole run after the service stopped.
  Child reader({binary("callvane-history"), "dump", "history.db", "history"}, dir_.path(), "reader");
  ASSERT_EQ(reader.wait(20s), 0) << reader.err();
  EXPECT_EQ(readLines(dir_ / "reader.out").size(), 5u) << reader.out();
}

}  // namespace
}  // namespace callvane::live
