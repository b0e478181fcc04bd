// Durable call records against real nats-servers with JetStream: a single
// node for the stream's set-up, its errors and the spool across a restart,
// and a three-node cluster (replicas 3) that loses the node in use, the
// stream's leader, and then every node for a minute.
#include "delivery/cdr_stream.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "../nats/test_servers.h"
#include "delivery/base64.h"
#include "delivery/router.h"
#include "queue/jetstream.h"

namespace callvane::delivery {
namespace {

using namespace std::chrono_literals;
using nats::testing::freePort;
using nats::testing::NatsServer;
using nats::testing::TempDir;
using Clock = std::chrono::steady_clock;

const std::vector<std::string> kSubjects = {"provider.v1.cdr", "provider.v1.cdr.detail"};

bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::unique_ptr<queue::Queue> connect(int port) {
  auto mq = queue::New();
  const auto deadline = Clock::now() + 20s;
  while (Error err = mq->Connect("127.0.0.1", std::to_string(port))) {
    if (Clock::now() > deadline) ADD_FAILURE() << err.text;
    if (Clock::now() > deadline) break;
    std::this_thread::sleep_for(100ms);
  }
  return mq;
}

// `count` records of two details each, as the CDR writer hands them over,
// numbered from `first`.
std::vector<StreamMsg> records(int first, int count) {
  std::vector<StreamMsg> out;
  for (int i = first; i < first + count; ++i) {
    const std::string id = "rec" + std::to_string(i);
    out.push_back({"provider.v1.cdr", id, R"({"entire_id":")" + id + R"("})"});
    for (int d = 1; d <= 2; ++d) {
      const std::string callId = id + "-" + std::to_string(d);
      out.push_back({"provider.v1.cdr.detail", id + "." + callId, R"({"call_id":")" + callId + R"("})"});
    }
  }
  return out;
}

CdrStreamOptions options(const std::string& stream, int replicas, std::string spool = {}) {
  CdrStreamOptions o;
  o.stream.name = stream;
  o.stream.subjects = kSubjects;
  o.stream.replicas = replicas;
  o.spoolPath = std::move(spool);
  o.retryEvery = 300ms;
  o.ackTimeout = 2000ms;
  return o;
}

// Every message of the stream read back one by one (direct get): its
// Nats-Msg-Id in stream order.
std::vector<std::string> storedIds(queue::Queue& mq, const std::string& stream) {
  std::vector<std::string> ids;
  queue::ApiResult<queue::StreamInfo> info;
  EXPECT_TRUE(waitFor([&] { return bool(info = queue::streamInfo(mq, stream, 2s)); }, 30s)) << info.error.err.text;
  if (!info) return ids;
  for (std::uint64_t seq = info.value->firstSeq; seq <= info.value->lastSeq && seq > 0; ++seq) {
    Expected<std::string> answer = Error("none");
    waitFor([&] { return bool(answer = mq.Request("$JS.API.STREAM.MSG.GET." + stream,
                                                  R"({"seq":)" + std::to_string(seq) + "}", 2s)); },
            20s);
    if (!answer) {
      ADD_FAILURE() << "get " << seq << ": " << answer.error().text;
      continue;
    }
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    std::string_view hdrs;
    if (parser.parse(*answer).get(root) || root["message"]["hdrs"].get(hdrs)) {
      ADD_FAILURE() << "get " << seq << ": " << *answer;
      continue;
    }
    auto block = base64Decode(hdrs);
    ids.push_back(block ? queue::headerValue(*block, queue::kMsgIdHeader) : "");
  }
  EXPECT_EQ(ids.size(), info.value->messages);
  return ids;
}

// Each expected id exactly once, nothing else.
void expectExactlyOnce(const std::vector<std::string>& stored, const std::vector<StreamMsg>& sent) {
  std::map<std::string, int> seen;
  for (const auto& id : stored) ++seen[id];
  for (const auto& msg : sent) {
    EXPECT_EQ(seen[msg.id], 1) << msg.id;
    seen.erase(msg.id);
  }
  EXPECT_TRUE(seen.empty()) << seen.size() << " unexpected ids, first " << seen.begin()->first;
  EXPECT_EQ(stored.size(), sent.size());
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(CdrStreamSingleNode, CreatesTheStreamStoresEachIdOnceAndKeepsAnExistingStream) {
  TempDir dir;
  NatsServer server({"-js", "-sd", dir.path() + "/store"});
  auto mq = connect(server.port());
  const auto sent = records(1, 100);
  {
    CdrStream stream(*mq, options("CDR", 1));
    ASSERT_FALSE(stream.Start());
    stream.add(sent);
    ASSERT_TRUE(waitFor([&] { return stream.waiting() == 0; }, 30s)) << stream.waiting();
    EXPECT_EQ(stream.acknowledged(), sent.size());
  }
  auto info = queue::streamInfo(*mq, "CDR", 2s);
  ASSERT_TRUE(info) << info.error.err.text;
  EXPECT_EQ(info.value->config.subjects, kSubjects);
  EXPECT_EQ(info.value->config.replicas, 1);
  EXPECT_EQ(info.value->config.duplicateWindow, std::chrono::hours(1));
  EXPECT_NE(info.value->configJson.find(R"("storage":"file")"), std::string::npos) << info.value->configJson;

  // Sent again (a lost acknowledgement, a spool replayed twice): acknowledged
  // as repeats and stored once. An existing stream is taken as it is.
  {
    auto o = options("CDR", 1);
    o.stream.subjects = {"other.subject"};
    CdrStream again(*mq, o);
    ASSERT_FALSE(again.Start());
    again.add(sent);
    ASSERT_TRUE(waitFor([&] { return again.waiting() == 0; }, 30s));
    EXPECT_EQ(again.acknowledged(), sent.size());
  }
  info = queue::streamInfo(*mq, "CDR", 2s);
  ASSERT_TRUE(info);
  EXPECT_EQ(info.value->config.subjects, kSubjects);
  expectExactlyOnce(storedIds(*mq, "CDR"), sent);
}

// A stream that cannot be set up leaves the records waiting (in order, in
// the spool) instead of failing the start or dropping them.
TEST(CdrStreamSingleNode, StreamThatCannotBeSetUpKeepsRecordsWaiting) {
  struct Case {
    const char* name;
    bool jetstream;
    bool overlapping;  // another stream already takes the subjects
  };
  for (const Case& c : {Case{"jetstream not enabled", false, false}, Case{"subjects overlap", true, true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::vector<std::string> args;
    if (c.jetstream) args = {"-js", "-sd", dir.path() + "/store"};
    NatsServer server(args);
    auto mq = connect(server.port());
    if (c.overlapping) {
      queue::StreamConfig other;
      other.name = "OTHER";
      other.subjects = {"provider.v1.>"};
      auto made = queue::createStream(*mq, other, 5s);
      ASSERT_TRUE(made) << made.error.err.text;
    }
    CdrStream stream(*mq, options("CDR", 1, dir.path() + "/spool"));
    ASSERT_FALSE(stream.Start());
    stream.add(records(1, 5));
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(stream.ready());
    EXPECT_EQ(stream.waiting(), 15u);
    stream.Stop(Clock::now() + 100ms);
    // Still in the spool for the next start.
    EXPECT_NE(readFile(dir.path() + "/spool").find("rec5.rec5-2"), std::string::npos);
  }
}

TEST(CdrStreamSingleNode, RecordsLeftByAStopDuringAnOutageReachTheStreamAfterTheRestart) {
  TempDir dir;
  NatsServer server({"-js", "-sd", dir.path() + "/store"});
  const std::string spool = dir.path() + "/history.db.cdr-spool";
  const auto before = records(1, 20), during = records(21, 30);
  {
    auto mq = connect(server.port());
    CdrStream stream(*mq, options("CDR", 1, spool));
    ASSERT_FALSE(stream.Start());
    stream.add(before);
    ASSERT_TRUE(waitFor([&] { return stream.waiting() == 0; }, 30s));
    // Everything acknowledged: the spool is empty again.
    EXPECT_TRUE(readFile(spool).empty());
    server.kill();
    stream.add(during);
    stream.Stop(Clock::now() + 300ms);
    EXPECT_EQ(stream.waiting(), during.size());
    mq->Close();
  }
  server.start();
  auto mq = connect(server.port());
  CdrStream restarted(*mq, options("CDR", 1, spool));
  ASSERT_FALSE(restarted.Start());
  EXPECT_EQ(restarted.waiting(), during.size());
  ASSERT_TRUE(waitFor([&] { return restarted.waiting() == 0; }, 60s)) << restarted.waiting();
  std::vector<StreamMsg> all = before;
  all.insert(all.end(), during.begin(), during.end());
  expectExactlyOnce(storedIds(*mq, "CDR"), all);
  restarted.Stop(Clock::now());
  EXPECT_TRUE(readFile(spool).empty());
}

// Three JetStream servers in one cluster, each with its own store; killed
// servers come back on the same ports with their stores.
class Cluster {
 public:
  Cluster() {
    for (int i = 0; i < 3; ++i) {
      clientPorts_[i] = freePort();
      routePorts_[i] = freePort();
    }
    for (int i = 0; i < 3; ++i) {
      std::string routes;
      for (int j = 0; j < 3; ++j) {
        if (j == i) continue;
        if (!routes.empty()) routes += ",";
        routes += "nats://127.0.0.1:" + std::to_string(routePorts_[j]);
      }
      servers_.push_back(std::make_unique<NatsServer>(
          std::vector<std::string>{"-js", "-n", name(i), "-sd", dir_.path() + "/" + name(i), "--cluster_name", "cv",
                                   "--cluster", "nats://127.0.0.1:" + std::to_string(routePorts_[i]), "--routes",
                                   routes},
          clientPorts_[i]));
    }
  }
  static std::string name(int i) { return "n" + std::to_string(i); }
  int port(int i) const { return clientPorts_[i]; }
  NatsServer& server(int i) { return *servers_[i]; }
  int index(const std::string& serverName) const {
    for (int i = 0; i < 3; ++i) {
      if (name(i) == serverName) return i;
    }
    return -1;
  }
  const std::string& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  int clientPorts_[3] = {}, routePorts_[3] = {};
  std::vector<std::unique_ptr<NatsServer>> servers_;
};

// The stream's leader as the cluster reports it.
std::string streamLeader(queue::Queue& mq, const std::string& stream) {
  auto answer = mq.Request("$JS.API.STREAM.INFO." + stream, "", 2s);
  if (!answer) return {};
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  std::string_view leader;
  if (parser.parse(*answer).get(root) || root["cluster"]["leader"].get(leader)) return {};
  return std::string(leader);
}

// Hands `sent` over in batches of a few records, as a busy PBX would, and
// calls `midway` halfway through.
void feed(CdrStream& stream, const std::vector<StreamMsg>& sent, const std::function<void()>& midway) {
  constexpr std::size_t kBatch = 30;  // ten records
  for (std::size_t at = 0; at < sent.size(); at += kBatch) {
    if (at == (sent.size() / 2 / kBatch) * kBatch && midway) midway();
    stream.add(std::vector<StreamMsg>(sent.begin() + at, sent.begin() + std::min(at + kBatch, sent.size())));
    std::this_thread::sleep_for(5ms);
  }
}

TEST(CdrStreamCluster, KilledNodeInUseAndKilledStreamLeaderLoseAndRepeatNothing) {
  Cluster cluster;
  auto mq = connect(cluster.port(0));
  CdrStream stream(*mq, options("CDR", 3, cluster.dir() + "/spool"));
  ASSERT_FALSE(stream.Start());
  ASSERT_TRUE(waitFor([&] { return stream.ready(); }, 60s)) << "stream not set up";
  auto info = queue::streamInfo(*mq, "CDR", 2s);
  ASSERT_TRUE(info);
  EXPECT_EQ(info.value->config.replicas, 3);

  // The node the client is connected to dies mid-stream: the client moves
  // to another node and the unacknowledged records are sent again.
  const auto first = records(1, 300);
  feed(stream, first, [&] { cluster.server(0).kill(); });
  ASSERT_TRUE(waitFor([&] { return stream.waiting() == 0; }, 120s)) << stream.waiting();
  cluster.server(0).start();

  // Then the stream's leader dies while records are being published.
  std::string leader;
  ASSERT_TRUE(waitFor([&] { return !(leader = streamLeader(*mq, "CDR")).empty(); }, 30s));
  const int victim = cluster.index(leader);
  ASSERT_GE(victim, 0) << leader;
  const auto second = records(301, 300);
  feed(stream, second, [&] { cluster.server(victim).kill(); });
  ASSERT_TRUE(waitFor([&] { return stream.waiting() == 0; }, 120s)) << stream.waiting();
  cluster.server(victim).start();

  std::vector<StreamMsg> all = first;
  all.insert(all.end(), second.begin(), second.end());
  expectExactlyOnce(storedIds(*mq, "CDR"), all);
  stream.Stop(Clock::now());
}

// A minute without any node (CALLVANE_OUTAGE_SECONDS to change it), with
// callvane stopped and started again in the middle: every record of the day
// is in the stream exactly once afterwards.
TEST(CdrStreamCluster, OutageOfEveryNodeWithARestartInBetweenLosesAndRepeatsNothing) {
  int outage = 60;
  if (const char* env = std::getenv("CALLVANE_OUTAGE_SECONDS")) outage = std::max(std::atoi(env), 1);
  Cluster cluster;
  const std::string spool = cluster.dir() + "/history.db.cdr-spool";
  const auto morning = records(1, 200), duringOutage = records(201, 100), afterRestart = records(301, 100);
  {
    auto mq = connect(cluster.port(1));
    CdrStream stream(*mq, options("CDR", 3, spool));
    ASSERT_FALSE(stream.Start());
    ASSERT_TRUE(waitFor([&] { return stream.ready(); }, 60s)) << "stream not set up";
    // Records go out while the cluster dies under them.
    feed(stream, morning, [&] {
      for (int i = 0; i < 3; ++i) cluster.server(i).kill();
    });
    stream.add(duringOutage);
    std::this_thread::sleep_for(std::chrono::seconds(outage / 2));
    stream.Stop(Clock::now() + 500ms);
    EXPECT_GT(stream.waiting(), duringOutage.size() - 1);
    mq->Close();
  }
  // callvane runs again (its history, so its spool, intact) before NATS does:
  // the new records join the spool behind the old ones.
  std::this_thread::sleep_for(std::chrono::seconds(outage - outage / 2));
  for (int i = 0; i < 3; ++i) cluster.server(i).start();
  auto mq = connect(cluster.port(2));
  CdrStream stream(*mq, options("CDR", 3, spool));
  ASSERT_FALSE(stream.Start());
  stream.add(afterRestart);
  ASSERT_TRUE(waitFor([&] { return stream.waiting() == 0; }, 180s)) << stream.waiting();
  std::vector<StreamMsg> all = morning;
  all.insert(all.end(), duringOutage.begin(), duringOutage.end());
  all.insert(all.end(), afterRestart.begin(), afterRestart.end());
  expectExactlyOnce(storedIds(*mq, "CDR"), all);
  stream.Stop(Clock::now());
}

}  // namespace
}  // namespace callvane::delivery
