// A server that stops reading in the middle of a burst of publications: the
// real nats-server stopped with SIGSTOP, and a scripted peer that stops
// reading and answering. Publishing must come back within the write
// deadline, the link must move to a live server, and every publication the
// client still held must arrive there.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nats/conn.h"
#include "test_servers.h"

namespace callvane::nats {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::FakePeer;
using testing::FakeServer;
using testing::NatsServer;
using Events = testing::Events<Conn>;

std::shared_ptr<Conn> mustConnect(Options o) {
  auto c = Connect(std::move(o));
  if (!c) throw std::runtime_error("connect failed: " + c.error().text);
  return *c;
}

// Message `n` of a numbered stream: its number, then filler up to `size` bytes.
std::string numbered(int n, std::size_t size) {
  std::string text = std::to_string(n) + ":";
  text.resize(std::max(size, text.size()), 'x');
  return text;
}
int numberOf(const std::string& data) { return std::stoi(data.substr(0, data.find(':'))); }

// Publishes a numbered stream from its own thread until told to stop (or a
// cap is reached), noting which publications were accepted and the longest
// time one Publish took.
class Publisher {
 public:
  Publisher(std::shared_ptr<Conn> conn, std::string subject, std::size_t size, int cap)
      : conn_(std::move(conn)), subject_(std::move(subject)) {
    thread_ = std::thread([this, size, cap] {
      for (int n = 0; n < cap && !stop_; ++n) {
        const auto start = std::chrono::steady_clock::now();
        Error e = conn_->Publish(subject_, numbered(n, size));
        const auto took = std::chrono::steady_clock::now() - start;
        std::lock_guard lock(mu_);
        longest_ = std::max(longest_, took);
        if (!e) {
          accepted_.push_back(n);
        } else {
          refusals_[e.text] += 1;
        }
      }
      done_ = true;
    });
  }
  ~Publisher() { join(); }
  void stop() { stop_ = true; }
  bool finishedWithin(std::chrono::milliseconds limit) {
    return eventually([&] { return done_.load(); }, limit);
  }
  void join() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::size_t acceptedCount() {
    std::lock_guard lock(mu_);
    return accepted_.size();
  }
  std::vector<int> accepted() {
    std::lock_guard lock(mu_);
    return accepted_;
  }
  std::chrono::steady_clock::duration longest() {
    std::lock_guard lock(mu_);
    return longest_;
  }
  std::map<std::string, int> refusals() {
    std::lock_guard lock(mu_);
    return refusals_;
  }

 private:
  std::shared_ptr<Conn> conn_;
  std::string subject_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> done_{false};
  std::mutex mu_;
  std::vector<int> accepted_;
  std::map<std::string, int> refusals_;
  std::chrono::steady_clock::duration longest_{};
  std::thread thread_;
};

std::string describe(const std::map<std::string, int>& refusals) {
  std::string out;
  for (const auto& [text, count] : refusals) out += text + " x" + std::to_string(count) + "; ";
  return out;
}

TEST(NatsFrozenServer, TheTestServerStopsEvenWhenFrozen) {
  NatsServer server;
  server.freeze();
  auto stopped = std::async(std::launch::async, [&] { server.stop(); });
  EXPECT_EQ(stopped.wait_for(15s), std::future_status::ready);
}

// Two routed nodes: the publisher starts on A, the subscriber listens on B.
// A is stopped mid-burst, then let go on or killed once the publisher is done.
TEST(NatsFrozenServer, PublishingMovesToALiveServerAndKeepsWhatWasBuffered) {
  for (const bool killLater : {false, true}) {
    SCOPED_TRACE(killLater ? "frozen server killed later" : "frozen server let go on later");
    const int c1 = testing::freePort(), c2 = testing::freePort();
    auto route = [](int p) { return "nats://127.0.0.1:" + std::to_string(p); };
    const std::string routes = route(c1) + "," + route(c2);
    auto node = [&](int clusterPort) {
      return std::vector<std::string>{"--cluster_name", "cv", "--cluster", route(clusterPort), "--routes", routes};
    };
    NatsServer a(node(c1)), b(node(c2));

    Options so = DefaultOptions();
    so.Servers = {b.url()};
    so.SubChanLen = 1 << 20;
    auto subscriber = mustConnect(so);
    auto sub = subscriber->SubscribeSync("frozen.>");
    ASSERT_TRUE(sub);
    ASSERT_FALSE((*sub)->SetPendingLimits(-1, -1));
    ASSERT_FALSE(subscriber->Flush());
    // The interest has crossed the route once a probe published on A arrives.
    Options probeOptions = DefaultOptions();
    probeOptions.Servers = {a.url()};
    auto probe = mustConnect(probeOptions);
    bool routed = false;
    for (int i = 0; i < 200 && !routed; ++i) {
      probe->Publish("frozen.probe", "probe");
      probe->Flush();
      auto m = (*sub)->NextMsg(50ms);
      routed = m && m->Subject == "frozen.probe";
    }
    ASSERT_TRUE(routed);
    probe->Close();
    while ((*sub)->NextMsg(50ms)) {
    }

    Options po = DefaultOptions();
    po.Servers = {a.url(), b.url()};
    po.NoRandomize = true;
    po.MaxReconnect = -1;
    po.ReconnectWait = 100ms;
    po.FlusherTimeout = 500ms;  // the write deadline
    Events reconnected;
    po.ReconnectedCB = reconnected.handler();
    auto publisher = mustConnect(po);
    ASSERT_EQ(publisher->ConnectedUrl(), a.url());

    Publisher stream(publisher, "frozen.data", 4096, 40000);
    ASSERT_TRUE(eventually([&] { return stream.acceptedCount() >= 500; }, 10s));
    a.freeze();
    // The kernel takes a few megabytes for the stopped server before writes
    // block; the publisher runs on past that and past the failover.
    const bool failedOver = reconnected.wait(30s);
    if (!stream.finishedWithin(60s)) {
      ADD_FAILURE() << "the publisher is still blocked a minute after the server froze";
      a.thaw();
      stream.join();
      return;
    }
    stream.join();
    ASSERT_TRUE(failedOver);
    EXPECT_EQ(publisher->ConnectedUrl(), b.url());
    EXPECT_LT(stream.longest(), 5s) << "the write deadline is 500 ms";
    if (killLater) {
      a.kill();
    } else {
      a.thaw();
    }
    ASSERT_FALSE(publisher->Flush());

    const std::vector<int> accepted = stream.accepted();
    ASSERT_FALSE(accepted.empty());
    std::map<int, int> received;
    while (auto m = (*sub)->NextMsg(killLater ? 1s : 3s)) received[numberOf(m->Data)] += 1;
    std::vector<int> missing;
    for (int n : accepted) {
      if (received.count(n) == 0) missing.push_back(n);
    }
    int duplicates = 0;
    for (const auto& [n, count] : received) duplicates += count - 1;
    EXPECT_EQ(duplicates, 0);
    if (killLater) {
      // Lost are only the publications the stopped server's socket had
      // already taken: one run of consecutive ones, and nothing after it.
      ASSERT_LT(missing.size(), accepted.size());
      if (!missing.empty()) {
        const auto first = std::find(accepted.begin(), accepted.end(), missing.front());
        ASSERT_LE(static_cast<std::size_t>(accepted.end() - first), accepted.size());
        EXPECT_TRUE(std::equal(missing.begin(), missing.end(), first)) << "lost publications are not one run";
        EXPECT_NE(missing.back(), accepted.back());
      }
    } else {
      // The stopped server reads what its socket took once it runs again.
      EXPECT_TRUE(missing.empty()) << missing.size() << " of " << accepted.size() << " lost, first " << missing.front()
                                   << "; refusals: " << describe(stream.refusals());
    }
    publisher->Close();
    subscriber->Close();
  }
}

// A peer that stops reading and answering, and a write deadline far longer
// than the test: the keep-alive alone has to find the link stale while the
// writer is blocked, and publishing must not wait for the deadline.
TEST(NatsFrozenServer, KeepAliveFindsAStalledPeerWhileAWriteIsBlocked) {
  auto release = std::make_shared<Signal>();
  auto replayed = std::make_shared<Channel<std::string>>(1 << 20);
  FakeServer server({
      [release](FakePeer& peer) {
        peer.handshake();
        release->receiveFor(60s);  // reads nothing more, answers nothing
      },
      [replayed](FakePeer& peer) {
        peer.handshake();
        while (auto line = peer.readLine(5000ms)) {
          if (line->rfind("PING", 0) == 0) peer.send("PONG\r\n");
          if (line->rfind("PUB ", 0) != 0) continue;
          auto payload = peer.readLine(5000ms);
          if (!payload) break;
          replayed->send(*payload);
        }
      },
  });
  Options o = DefaultOptions();
  o.Servers = {server.url()};
  o.MaxReconnect = -1;
  o.ReconnectWait = 50ms;
  o.PingInterval = 100ms;
  o.MaxPingsOut = 2;
  o.FlusherTimeout = 60s;
  Events reconnected;
  o.ReconnectedCB = reconnected.handler();
  auto c = mustConnect(o);

  Publisher stream(c, "stalled", 16384, 1000000);
  const bool repaired = reconnected.wait(20s);
  if (!stream.finishedWithin(1ms)) stream.stop();
  if (!stream.finishedWithin(20s)) {
    ADD_FAILURE() << "the publisher is still blocked";
    release->close();
    stream.join();
    return;
  }
  stream.join();
  ASSERT_TRUE(repaired);
  EXPECT_LT(stream.longest(), 10s) << "the keep-alive fires after 300 ms, the write deadline after 60 s";
  ASSERT_FALSE(c->Flush());
  // The second link took a run of consecutive publications up to the last
  // accepted one: nothing the client still held was dropped.
  const std::vector<int> accepted = stream.accepted();
  std::vector<int> got;
  while (auto payload = replayed->receiveFor(500ms)) got.push_back(numberOf(*payload));
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), accepted.back());
  const auto first = std::find(accepted.begin(), accepted.end(), got.front());
  ASSERT_NE(first, accepted.end());
  EXPECT_TRUE(std::equal(got.begin(), got.end(), first, accepted.end()));
  c->Close();
  release->close();
}

// A peer whose socket takes nothing (it stopped reading) while batches keep
// coming, as from the event router: no PublishBatch may wait for the socket
// (the write deadline here is a minute), nothing the writer accepted may be
// lost or reordered once the peer reads again, and beyond the writer's limit
// publications are refused rather than waited for.
TEST(NatsFrozenServer, PublishBatchNeverWaitsForASocketThatTakesNothing) {
  struct Case {
    const char* name;
    std::int64_t bufferLimit;  // Options::ReconnectBufSize
    bool refusals;             // some publications exceed it
  };
  const std::vector<Case> cases = {
      {"everything fits in the writer", 64 << 20, false},
      {"the writer's limit is reached", 2 << 20, true},
  };
  constexpr int kBatches = 300, kPerBatch = 8;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto release = std::make_shared<Signal>();
    auto got = std::make_shared<Channel<std::string>>(kBatches * kPerBatch + 16);
    FakeServer server({[release, got](FakePeer& peer) {
      peer.handshake();
      release->receiveFor(20s);  // reads nothing, answers nothing
      while (auto line = peer.readLine(3000ms)) {
        if (*line == "PING") peer.send("PONG\r\n");
        if (line->rfind("PUB ", 0) != 0) continue;
        auto payload = peer.readLine(3000ms);
        if (!payload) break;
        got->send(*payload);
      }
    }});
    Options o = DefaultOptions();
    o.Servers = {server.url()};
    o.FlusherTimeout = 60s;
    o.PingTimeout = 60s;
    o.ReconnectBufSize = c.bufferLimit;
    auto conn = mustConnect(o);

    std::vector<int> accepted;
    std::map<std::string, int> refusals;
    std::chrono::steady_clock::duration longest{};
    for (int b = 0; b < kBatches; ++b) {
      std::vector<std::string> texts;
      for (int i = 0; i < kPerBatch; ++i) texts.push_back(numbered(b * kPerBatch + i, 4096));
      std::vector<Publication> batch;
      for (const std::string& text : texts) batch.push_back({"frozen", text});
      std::size_t failed = 0;
      const auto start = std::chrono::steady_clock::now();
      Error e = conn->PublishBatch(batch, &failed);
      longest = std::max(longest, std::chrono::steady_clock::now() - start);
      if (e) refusals[e.text] += static_cast<int>(failed);
      // Refused are the last ones of a batch: the writer only fills up.
      for (int i = 0; i < kPerBatch - static_cast<int>(failed); ++i) accepted.push_back(b * kPerBatch + i);
    }
    release->close();
    EXPECT_LT(longest, 2s) << "a batch waited for the socket; the write deadline is 60 s";
    if (c.refusals) {
      EXPECT_GT(refusals["nats: outbound buffer limit exceeded"], 0);
      EXPECT_EQ(refusals.size(), 1u) << describe(refusals);
    } else {
      EXPECT_TRUE(refusals.empty()) << describe(refusals);
    }
    std::vector<int> received;
    while (received.size() < accepted.size()) {
      auto payload = got->receiveFor(10s);
      if (!payload) break;
      received.push_back(numberOf(*payload));
    }
    EXPECT_TRUE(received == accepted) << received.size() << " of " << accepted.size() << " arrived, or out of order";
    EXPECT_TRUE(conn->IsConnected());
    conn->Close();
  }
}

// One server, stopped mid-stream while a publisher goes on at a steady rate
// (as the event router does), then let go on. The client must find the
// stopped server out within seconds though its socket still takes bytes,
// keep publishing without waiting (also while reconnection attempts wait for
// the stopped server's INFO), and after the thaw every publication arrives
// exactly once.
TEST(NatsFrozenServer, SteadyPublisherSeesTheLinkLostAndRestoredAndLosesNothing) {
  NatsServer server;
  Options so = DefaultOptions();
  so.Servers = {server.url()};
  so.SubChanLen = 1 << 20;
  auto subscriber = mustConnect(so);
  auto sub = subscriber->SubscribeSync("steady");
  ASSERT_TRUE(sub);
  ASSERT_FALSE((*sub)->SetPendingLimits(-1, -1));
  ASSERT_FALSE(subscriber->Flush());

  Options po = DefaultOptions();
  po.Servers = {server.url()};
  po.MaxReconnect = -1;
  po.ReconnectWait = 100ms;
  po.Timeout = 5s;  // a handshake that held the lock would stall publishers this long
  Events lost, restored;
  po.DisconnectedCB = lost.handler();
  po.ReconnectedCB = restored.handler();
  auto publisher = mustConnect(po);

  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::atomic<std::int64_t> longestNs{0};
  std::thread pacer([&] {
    for (int n = 0; !stop; ++n) {
      const auto start = std::chrono::steady_clock::now();
      Error e = publisher->Publish("steady", numbered(n, 200));
      const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
      if (e) {
        ADD_FAILURE() << "publish " << n << ": " << e.text;
        return;
      }
      sent = n + 1;
      longestNs = std::max<std::int64_t>(longestNs.load(), took.count());
      std::this_thread::sleep_for(2ms);
    }
  });
  std::this_thread::sleep_for(300ms);
  server.freeze();
  const auto frozen = std::chrono::steady_clock::now();
  const bool noticed = eventually([&] { return !publisher->IsConnected(); }, 20000ms);
  const auto noticedAfter = std::chrono::steady_clock::now() - frozen;
  // Reconnection attempts meet the stopped server for a while.
  std::this_thread::sleep_for(3s);
  server.thaw();
  const bool repaired = restored.wait(30s);
  std::this_thread::sleep_for(200ms);
  stop = true;
  pacer.join();
  ASSERT_TRUE(noticed) << "still connected 20 s after the freeze";
  EXPECT_LT(noticedAfter, 12s) << "the ping timeout is 4 s";
  EXPECT_TRUE(lost.wait(1s));
  ASSERT_TRUE(repaired);
  EXPECT_LT(std::chrono::nanoseconds(longestNs.load()), 2s) << "a publisher waited on the reconnection";
  ASSERT_FALSE(publisher->Flush());

  std::map<int, int> received;
  while (auto m = (*sub)->NextMsg(3s)) {
    received[numberOf(m->Data)] += 1;
    if (static_cast<int>(received.size()) == sent.load()) break;
  }
  int missing = 0, twice = 0;
  for (int n = 0; n < sent.load(); ++n) {
    if (received.count(n) == 0) ++missing;
  }
  for (const auto& [n, count] : received) twice += count - 1;
  EXPECT_EQ(missing, 0) << "of " << sent.load();
  EXPECT_EQ(twice, 0);
  publisher->Close();
  subscriber->Close();
}

}  // namespace
}  // namespace callvane::nats
