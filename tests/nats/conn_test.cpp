// The client against a real nats-server.
#include "nats/conn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "test_servers.h"

namespace callvane::nats {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::NatsServer;
using testing::TempDir;
using testing::TestCertificates;
using Events = testing::Events<Conn>;

// Short timings so outages are noticed and repaired within a test.
Options quickOptions(const std::string& url) {
  Options o = DefaultOptions();
  o.Servers = {url};
  o.ReconnectWait = 50ms;
  o.MaxReconnect = -1;
  o.Timeout = 1s;
  return o;
}

std::shared_ptr<Conn> mustConnect(Options o) {
  auto c = Connect(std::move(o));
  if (!c) throw std::runtime_error("connect failed: " + c.error().text);
  return *c;
}

// A stopping service closes its connection while a request waits for an
// answer that will not come: the request must end then, not at its limit.
TEST(NatsConn, CloseEndsARequestInFlight) {
  NatsServer server;
  auto conn = mustConnect(quickOptions(server.url()));
  // Someone takes the request and never answers.
  auto silent = conn->SubscribeSync("nobody.answers");
  ASSERT_TRUE(silent);
  ASSERT_FALSE(conn->Flush());
  std::thread closer([conn] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    conn->Close();
  });
  const auto start = std::chrono::steady_clock::now();
  auto reply = conn->Request("nobody.answers", "x", std::chrono::seconds(10));
  const auto took = std::chrono::steady_clock::now() - start;
  closer.join();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().text, "nats: connection closed");
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST(NatsConn, PublishSubscribeAndRequestRoundTrips) {
  NatsServer server;
  auto sub = mustConnect(quickOptions(server.url()));
  auto pub = mustConnect(quickOptions(server.url()));
  EXPECT_TRUE(sub->IsConnected());
  EXPECT_EQ(sub->ConnectedUrl(), server.url());
  EXPECT_GT(sub->MaxPayload(), 0);
  EXPECT_FALSE(sub->ConnectedServerId().empty());

  auto sync = sub->SubscribeSync("round.>");
  ASSERT_TRUE(sync);
  auto seen = std::make_shared<Channel<std::string>>(100);
  auto async = sub->Subscribe("round.trip", [seen](const Msg& m) { seen->send(m.Subject + "|" + m.Data); });
  ASSERT_TRUE(async);
  // A responder in a queue group on the publishing connection.
  std::weak_ptr<Conn> weakPub = pub;
  auto responder = pub->QueueSubscribe("svc.echo", "workers", [weakPub](const Msg& m) {
    if (auto p = weakPub.lock()) p->Publish(m.Reply, "echo:" + m.Data);
  });
  ASSERT_TRUE(responder);
  ASSERT_FALSE(sub->Flush());
  ASSERT_FALSE(pub->Flush());

  for (int i = 0; i < 20; ++i) ASSERT_FALSE(pub->Publish("round.trip", "m" + std::to_string(i)));
  ASSERT_FALSE(pub->PublishRequest("round.req", "reply.to", "with reply"));
  ASSERT_FALSE(pub->Publish("round.empty", ""));
  ASSERT_FALSE(pub->Flush());

  for (int i = 0; i < 20; ++i) {
    auto m = (*sync)->NextMsg(2s);
    ASSERT_TRUE(m) << m.error().text;
    EXPECT_EQ(m->Data, "m" + std::to_string(i));
    auto a = seen->receiveFor(2s);
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, "round.trip|m" + std::to_string(i));
  }
  auto withReply = (*sync)->NextMsg(2s);
  ASSERT_TRUE(withReply);
  EXPECT_EQ(withReply->Reply, "reply.to");
  auto empty = (*sync)->NextMsg(2s);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Subject, "round.empty");
  EXPECT_EQ(empty->Data, "");

  // A subject too long for the header area takes the other framing path.
  const std::string longSubject = "round." + std::string(600, 'l');
  ASSERT_FALSE(pub->Publish(longSubject, "long"));
  ASSERT_FALSE(pub->Flush());
  auto longOne = (*sync)->NextMsg(2s);
  ASSERT_TRUE(longOne);
  EXPECT_EQ(longOne->Subject, longSubject);
  EXPECT_EQ(longOne->Data, "long");

  auto answer = sub->Request("svc.echo", "ping", 2s);
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(answer->Data, "echo:ping");

  // Nobody subscribed: the server says so at once, long before the limit.
  const auto asked = std::chrono::steady_clock::now();
  auto none = sub->Request("svc.nobody", "x", 30s);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text, "nats: no responders available for request");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
  // A subscriber that takes the request and never answers: the limit.
  auto silent = pub->SubscribeSync("svc.silent");
  ASSERT_TRUE(silent);
  ASSERT_FALSE(pub->Flush());
  auto unanswered = sub->Request("svc.silent", "x", 100ms);
  ASSERT_FALSE(unanswered);
  EXPECT_EQ(unanswered.error().text, "nats: timeout");

  EXPECT_EQ((*async)->Type(), SubAsync);
  EXPECT_EQ((*sync)->Type(), SubSync);
  EXPECT_EQ((*async)->NextMsg(10ms).error().text, "nats: illegal call on an async subscription");
  EXPECT_TRUE(eventually([&] { return *(*async)->Delivered() == 20u; }));
  EXPECT_GE(pub->Stats().OutMsgs, 22u);
  EXPECT_GE(sub->Stats().InMsgs, 42u);

  sub->Close();
  pub->Close();
}

TEST(NatsConn, AutoUnsubscribeStopsAfterItsLimit) {
  NatsServer server;
  auto c = mustConnect(quickOptions(server.url()));
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto s = c->Subscribe("limited", [calls](const Msg&) { ++*calls; });
  ASSERT_TRUE(s);
  ASSERT_FALSE((*s)->AutoUnsubscribe(3));
  for (int i = 0; i < 10; ++i) c->Publish("limited", "x");
  ASSERT_FALSE(c->Flush());
  EXPECT_TRUE(eventually([&] { return !(*s)->IsValid(); }));
  EXPECT_EQ(calls->load(), 3);
  EXPECT_EQ((*s)->Unsubscribe().text, "nats: invalid subscription");
  c->Close();
}

TEST(NatsConn, RefusesBadInputWithoutHurtingTheConnection) {
  TempDir dir;
  const std::string config = dir.file("small.conf", "max_payload: 1024\n");
  NatsServer server({"-c", config});
  auto c = mustConnect(quickOptions(server.url()));
  EXPECT_EQ(c->MaxPayload(), 1024);

  EXPECT_EQ(c->Publish("", "x").text, "nats: invalid subject");
  EXPECT_EQ(c->Publish("with space", "x").text, "nats: invalid subject");
  EXPECT_EQ(c->Publish("inject\r\nPUB evil 1", "x").text, "nats: invalid subject");
  EXPECT_EQ(c->PublishRequest("ok", "bad reply", "x").text, "nats: invalid subject");
  EXPECT_EQ(c->SubscribeSync("a b").error().text, "nats: invalid subject");
  EXPECT_EQ(c->Publish("big", std::string(1025, 'x')).text, "nats: maximum payload exceeded");
  EXPECT_EQ(c->PublishMsg(nullptr).text, "nats: invalid message or message nil");
  EXPECT_EQ(c->FlushTimeout(0s).text, "nats: timeout invalid");

  // Still usable.
  auto s = c->SubscribeSync("fine");
  ASSERT_TRUE(s);
  ASSERT_FALSE(c->Publish("fine", std::string(1024, 'y')));
  auto m = (*s)->NextMsg(2s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Data.size(), 1024u);
  EXPECT_TRUE(c->IsConnected());

  c->Close();
  EXPECT_TRUE(c->IsClosed());
  EXPECT_EQ(c->Publish("fine", "x").text, "nats: connection closed");
  EXPECT_EQ(c->Flush().text, "nats: connection closed");
  EXPECT_EQ(c->SubscribeSync("x").error().text, "nats: connection closed");
  EXPECT_EQ((*s)->NextMsg(10ms).error().text, "nats: connection closed");
  c->Close();  // a second close changes nothing
  EXPECT_TRUE(c->IsClosed());
}

TEST(NatsConn, NoServersWhenEveryServerRefuses) {
  const std::string port = std::to_string(testing::freePort());
  auto c = Connect("nats://127.0.0.1:" + port + " , nats://127.0.0.1:" + port);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text, "nats: no servers available for connection");
}

TEST(NatsConn, AuthorizationViolationFailsTheFirstConnection) {
  NatsServer server({"--user", "alice", "--pass", "secret"});
  auto refused = Connect(server.url());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "nats: authorization violation");

  auto ok = Connect("nats://alice:secret@127.0.0.1:" + std::to_string(server.port()));
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_TRUE((*ok)->AuthRequired());
  (*ok)->Close();
}

// The server dies while the service keeps publishing: what is published
// during the outage is held and arrives, in order, after the reconnection.
TEST(NatsConn, OutageBuffersPublicationsAndReplaysThemInOrder) {
  NatsServer server;
  Options o = quickOptions(server.url());
  Events reconnected, disconnected;
  o.ReconnectedCB = reconnected.handler();
  o.DisconnectedCB = disconnected.handler();
  auto c = mustConnect(o);
  auto s = c->SubscribeSync("outage");
  ASSERT_TRUE(s);
  ASSERT_FALSE(c->Flush());

  server.kill();
  ASSERT_TRUE(disconnected.wait());
  ASSERT_TRUE(c->IsReconnecting());
  // A subscription made during the outage is sent once, by the replay.
  auto late = c->SubscribeSync("outage.late");
  ASSERT_TRUE(late);
  constexpr int kCount = 2000;
  for (int i = 0; i < kCount; ++i) ASSERT_FALSE(c->Publish("outage", std::to_string(i)));
  ASSERT_FALSE(c->Publish("outage.late", "late"));
  EXPECT_GT(*c->Buffered(), 0);

  server.start();
  ASSERT_TRUE(reconnected.wait());
  for (int i = 0; i < kCount; ++i) {
    auto m = (*s)->NextMsg(2s);
    ASSERT_TRUE(m) << "message " << i << ": " << m.error().text;
    ASSERT_EQ(m->Data, std::to_string(i));
  }
  auto m = (*late)->NextMsg(2s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Data, "late");
  EXPECT_EQ((*late)->NextMsg(100ms).error().text, "nats: timeout");
  EXPECT_GE(c->Stats().Reconnects, 1u);
  c->Close();
}

TEST(NatsConn, ReconnectBufferOverflowIsReportedAndTheRestArrives) {
  NatsServer server;
  Options o = quickOptions(server.url());
  o.ReconnectBufSize = 4096;
  Events reconnected, disconnected;
  o.ReconnectedCB = reconnected.handler();
  o.DisconnectedCB = disconnected.handler();
  auto c = mustConnect(o);
  auto s = c->SubscribeSync("overflow");
  ASSERT_TRUE(s);
  ASSERT_FALSE(c->Flush());

  server.kill();
  ASSERT_TRUE(disconnected.wait());
  int accepted = 0;
  Error refused;
  for (int i = 0; i < 1000 && !refused; ++i) {
    refused = c->Publish("overflow", "payload-" + std::to_string(i));
    if (!refused) ++accepted;
  }
  EXPECT_EQ(refused.text, "nats: outbound buffer limit exceeded");
  EXPECT_GT(accepted, 50);
  EXPECT_LT(accepted, 1000);

  server.start();
  ASSERT_TRUE(reconnected.wait());
  for (int i = 0; i < accepted; ++i) {
    auto m = (*s)->NextMsg(2s);
    ASSERT_TRUE(m) << i;
    ASSERT_EQ(m->Data, "payload-" + std::to_string(i));
  }
  EXPECT_EQ((*s)->NextMsg(100ms).error().text, "nats: timeout");
  EXPECT_FALSE(c->Publish("overflow", "after"));
  c->Close();
}

// Keeps publishing a numbered stream while the server is killed and
// restarted: nothing arrives twice or out of order, and everything
// published once the client knew of the outage arrives.
TEST(NatsConn, ContinuousPublishingAcrossARestartKeepsOrder) {
  NatsServer server;
  auto c = mustConnect(quickOptions(server.url()));
  auto s = c->SubscribeSync("stream");
  ASSERT_TRUE(s);
  ASSERT_FALSE((*s)->SetPendingLimits(-1, -1));
  ASSERT_FALSE(c->Flush());
  std::atomic<bool> stop{false};
  std::atomic<int> firstDuringOutage{-1};
  std::atomic<int> published{0};
  std::thread publisher([&] {
    for (int i = 0; !stop; ++i) {
      const bool reconnecting = c->IsReconnecting();
      if (c->Publish("stream", std::to_string(i))) break;
      if (reconnecting && firstDuringOutage < 0) firstDuringOutage = i;
      published = i + 1;
      if (i % 20 == 0) std::this_thread::sleep_for(1ms);
    }
  });
  std::this_thread::sleep_for(100ms);
  server.kill();
  ASSERT_TRUE(eventually([&] { return firstDuringOutage >= 0; }));
  std::this_thread::sleep_for(100ms);
  server.start();
  ASSERT_TRUE(eventually([&] { return c->IsConnected(); }));
  std::this_thread::sleep_for(100ms);
  stop = true;
  publisher.join();
  ASSERT_FALSE(c->Flush());

  int last = -1;
  std::vector<bool> got(static_cast<std::size_t>(published.load()), false);
  while (auto m = (*s)->NextMsg(300ms)) {
    const int n = std::stoi(m->Data);
    ASSERT_GT(n, last);
    last = n;
    got[static_cast<std::size_t>(n)] = true;
  }
  for (int i = firstDuringOutage; i < published; ++i) ASSERT_TRUE(got[static_cast<std::size_t>(i)]) << i;
  c->Close();
}

TEST(NatsConn, GivesUpWhenEveryServerUsedItsAttempts) {
  NatsServer server;
  Options o = quickOptions(server.url());
  o.MaxReconnect = 3;
  o.ReconnectWait = 10ms;
  Events closed, reconnected;
  o.ClosedCB = closed.handler();
  o.ReconnectedCB = reconnected.handler();
  auto c = mustConnect(o);
  server.kill();
  ASSERT_TRUE(closed.wait());
  EXPECT_TRUE(c->IsClosed());
  EXPECT_EQ(c->LastError().text, "nats: no servers available for connection");
  EXPECT_TRUE(c->Servers().empty());
  EXPECT_FALSE(reconnected.wait(10ms));
}

TEST(NatsConn, CloseDuringReconnectionEndsItAndCallsBackOnce) {
  NatsServer server;
  Options o = quickOptions(server.url());
  o.ReconnectWait = 10s;  // the reconnect task sleeps between attempts
  Events closed, disconnected;
  o.ClosedCB = closed.handler();
  o.DisconnectedCB = disconnected.handler();
  auto c = mustConnect(o);
  server.kill();
  ASSERT_TRUE(disconnected.wait());
  std::this_thread::sleep_for(50ms);  // past the first, immediate attempt
  ASSERT_TRUE(c->IsReconnecting());
  const auto start = std::chrono::steady_clock::now();
  c->Close();
  ASSERT_TRUE(closed.wait());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_FALSE(closed.wait(200ms)) << "closed callback queued once";
  server.start();
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(c->IsClosed());
}

TEST(NatsConn, FailsOverToADiscoveredClusterNodeKeepingSubscriptions) {
  const int c1 = testing::freePort(), c2 = testing::freePort(), c3 = testing::freePort();
  auto route = [](int p) { return "nats://127.0.0.1:" + std::to_string(p); };
  const std::string routes = route(c1) + "," + route(c2) + "," + route(c3);
  auto node = [&](int clusterPort) {
    return std::vector<std::string>{"--cluster_name", "cv", "--cluster", route(clusterPort), "--routes", routes};
  };
  NatsServer a(node(c1)), b(node(c2)), c(node(c3));

  Options o = quickOptions(a.url());
  Events reconnected;
  o.ReconnectedCB = reconnected.handler();
  auto client = mustConnect(o);
  // The other nodes arrive through INFO connect_urls once the routes are up.
  ASSERT_TRUE(eventually([&] { return client->DiscoveredServers().size() == 2; }, 10s))
      << client->DiscoveredServers().size();
  EXPECT_EQ(client->Servers().size(), 3u);

  auto s = client->SubscribeSync("cluster.events");
  ASSERT_TRUE(s);
  ASSERT_FALSE(client->Flush());

  a.kill();
  ASSERT_TRUE(reconnected.wait());
  const std::string now = client->ConnectedUrl();
  EXPECT_NE(now, a.url());
  EXPECT_TRUE(now == b.url() || now == c.url()) << now;

  // Publish from the third node until the replayed interest has crossed the routes.
  auto other = mustConnect(quickOptions(now == b.url() ? c.url() : b.url()));
  bool delivered = false;
  for (int i = 0; i < 100 && !delivered; ++i) {
    other->Publish("cluster.events", "after failover");
    other->Flush();
    auto m = (*s)->NextMsg(50ms);
    delivered = m && m->Data == "after failover";
  }
  EXPECT_TRUE(delivered);
  other->Close();
  client->Close();
}

// The flusher of a lost link could take the last wake-up with it, leaving
// the new link's flusher asleep: publications after a reconnection then
// waited for someone else's flush. Each restart gives the race a chance.
TEST(NatsConn, PublicationsAfterAReconnectionLeaveWithoutAFlush) {
  NatsServer server;
  Options o = quickOptions(server.url());
  Events reconnected;
  o.ReconnectedCB = reconnected.handler();
  auto c = mustConnect(o);
  auto s = c->SubscribeSync("after.restart");
  ASSERT_TRUE(s);
  ASSERT_FALSE(c->Flush());
  for (int round = 0; round < 3; ++round) {
    server.stop();
    server.start();
    ASSERT_TRUE(reconnected.wait(20s)) << round;
    ASSERT_FALSE(c->Publish("after.restart", "round " + std::to_string(round)));
    auto m = (*s)->NextMsg(5s);
    ASSERT_TRUE(m) << round << ": " << m.error().text;
    EXPECT_EQ(m->Data, "round " + std::to_string(round));
  }
  c->Close();
}

TEST(NatsConn, TlsVerifiesTheServerAgainstTheConfiguredRoots) {
  TestCertificates certs;
  const std::string config =
      certs.dir.file("tls.conf", "tls {\n  cert_file: \"" + certs.cert + "\"\n  key_file: \"" + certs.key + "\"\n}\n");
  NatsServer server({"-c", config});
  const std::string tlsUrl = "tls://127.0.0.1:" + std::to_string(server.port());

  Options o = quickOptions(tlsUrl);
  o.TLS = TLSConfig{certs.ca, "", "", ""};
  auto c = Connect(o);
  ASSERT_TRUE(c) << c.error().text;
  EXPECT_TRUE((*c)->TLSRequired());
  auto s = (*c)->SubscribeSync("secure");
  ASSERT_TRUE(s);
  ASSERT_FALSE((*c)->Publish("secure", std::string(100000, 's')));
  auto m = (*s)->NextMsg(2s);
  ASSERT_TRUE(m) << m.error().text;
  EXPECT_EQ(m->Data.size(), 100000u);
  EXPECT_EQ((*c)->Request("nobody", "x", 5s).error().text, "nats: no responders available for request");
  (*c)->Close();

  // A nats:// URL to a server that requires TLS: the client upgrades all
  // the same and verifies the certificate, which the configured roots
  // accept and the system's do not.
  Options plainUrl = quickOptions(server.url());
  plainUrl.TLS = TLSConfig{certs.ca, "", "", ""};
  auto upgraded = Connect(plainUrl);
  ASSERT_TRUE(upgraded) << upgraded.error().text;
  ASSERT_FALSE((*upgraded)->Flush());
  (*upgraded)->Close();
  auto systemRoots = Connect(server.url());
  ASSERT_FALSE(systemRoots);
  EXPECT_NE(systemRoots.error().text.find("certificate verify failed"), std::string::npos)
      << systemRoots.error().text;

  Options wrongRoots = quickOptions(tlsUrl);
  wrongRoots.TLS = TLSConfig{certs.otherCa, "", "", ""};
  auto untrusted = Connect(wrongRoots);
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().text.find("certificate verify failed"), std::string::npos) << untrusted.error().text;

  Options wrongName = quickOptions(tlsUrl);
  wrongName.TLS = TLSConfig{certs.ca, "other.example", "", ""};
  auto misnamed = Connect(wrongName);
  ASSERT_FALSE(misnamed);
  EXPECT_NE(misnamed.error().text.find("certificate verify failed"), std::string::npos) << misnamed.error().text;
}

TEST(NatsConn, SecureConnectionWantedFromAPlainServer) {
  NatsServer server;
  Options o = quickOptions(server.url());
  o.Secure = true;
  auto c = Connect(o);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text, "nats: secure connection not available");
}

TEST(NatsConn, SlowConsumerDropsAndReportsOncePerRun) {
  NatsServer server;
  Options o = quickOptions(server.url());
  auto reports = std::make_shared<Channel<std::string>>(64);
  o.AsyncErrorCB = [reports](Conn&, Subscription* sub, const Error& e) {
    reports->trySend((sub != nullptr ? "sub: " : "conn: ") + e.text);
  };
  auto c = mustConnect(o);
  auto release = std::make_shared<Signal>();
  auto busy = std::make_shared<Signal>();
  auto s = c->Subscribe("slow", [release, busy](const Msg&) {
    busy->close();
    release->receive();
  });
  ASSERT_TRUE(s);
  ASSERT_FALSE((*s)->SetPendingLimits(10, 1 << 20));
  EXPECT_EQ((*s)->SetPendingLimits(0, 1).text, "nats: invalid argument");
  // The callback holds the first message before the rest arrive: were it
  // to take one from the full queue mid-flood, the drops would form two runs.
  c->Publish("slow", "x");
  ASSERT_FALSE(c->Flush());
  for (int i = 0; i < 500 && !busy->closed(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(busy->closed());
  for (int i = 0; i < 99; ++i) c->Publish("slow", "x");
  ASSERT_FALSE(c->Flush());
  EXPECT_EQ(reports->receiveFor(2s).value_or(""), "sub: nats: slow consumer, messages dropped");
  EXPECT_EQ(c->LastError().text, "nats: slow consumer, messages dropped");
  EXPECT_FALSE(reports->receiveFor(100ms)) << "one report per run of drops";
  auto dropped = (*s)->Dropped();
  ASSERT_TRUE(dropped);
  EXPECT_GE(*dropped, 80);
  auto maxPending = (*s)->MaxPending();
  ASSERT_TRUE(maxPending);
  EXPECT_GE(maxPending->msgs, 10);
  release->close();
  c->Close();

  // A synchronous subscription reports the run of drops once through NextMsg.
  Options small = quickOptions(server.url());
  small.SubChanLen = 4;
  auto c2 = mustConnect(small);
  auto sync = c2->SubscribeSync("slow.sync");
  ASSERT_TRUE(sync);
  for (int i = 0; i < 20; ++i) c2->Publish("slow.sync", "x");
  ASSERT_FALSE(c2->Flush());
  EXPECT_EQ((*sync)->NextMsg(1s).error().text, "nats: slow consumer, messages dropped");
  EXPECT_TRUE((*sync)->NextMsg(1s));
  c2->Close();
}

TEST(NatsConn, CloseReleasesWaitersAndRunsTheClosedCallbackOnce) {
  NatsServer server;
  Options o = quickOptions(server.url());
  Events closed;
  o.ClosedCB = closed.handler();
  auto c = mustConnect(o);
  auto s = c->SubscribeSync("never");
  ASSERT_TRUE(s);
  std::thread waiter([&] { EXPECT_EQ((*s)->NextMsg(5s).error().text, "nats: connection closed"); });
  std::this_thread::sleep_for(50ms);
  c->Close();
  waiter.join();
  c->Close();
  EXPECT_TRUE(closed.wait());
  EXPECT_FALSE(closed.wait(100ms));
}

}  // namespace
}  // namespace callvane::nats
