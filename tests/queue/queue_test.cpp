// The queue over a real nats-server, and over a scripted one where the
// server has to end the connection with an error line.
#include "queue/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "../nats/operator_support.h"
#include "../nats/test_servers.h"
#include "nats/conn.h"

namespace callvane::queue {
namespace {

using namespace std::chrono_literals;
using nats::testing::eventually;
using nats::testing::FakePeer;
using nats::testing::FakeServer;
using nats::testing::NatsServer;

std::string portOf(const NatsServer& s) { return std::to_string(s.port()); }

std::shared_ptr<nats::Conn> peer(const NatsServer& s) {
  auto c = nats::Connect(s.url());
  if (!c) throw std::runtime_error(c.error().text);
  return *c;
}

TEST(Queue, WithoutAConnectionEveryCallFailsAsInvalid) {
  auto q = New("nats");
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(New("kafka"), nullptr);
  EXPECT_EQ(q->Publish("a", "b").text, "nats: invalid connection");
  EXPECT_EQ(q->LastError().text, "nats: invalid connection");
  q->Close();  // nothing to close

  const Error refused = q->Connect("127.0.0.1", std::to_string(nats::testing::freePort()));
  EXPECT_EQ(refused.text, "nats: no servers available for connection");
  EXPECT_EQ(q->Publish("a", "b").text, "nats: invalid connection");
  EXPECT_EQ(q->PublishBatch({{"a", "b"}}).text, "nats: invalid connection");
  EXPECT_EQ(q->Request("a", "b", 100ms).error().text, "nats: invalid connection");
  EXPECT_EQ(q->RegisterRPC("a", [](const Request&) { return std::string(); }).text, "nats: invalid connection");
  q->Close();
  q->Close();
}

TEST(Queue, ServesRequestsAndPublishesOnlyNonEmptyAnswers) {
  NatsServer server;
  auto q = New();
  ASSERT_FALSE(q->Connect("127.0.0.1", portOf(server)));
  ASSERT_FALSE(q->RegisterRPC("svc.upper", [](const Request& r) {
    std::string out = r.Subj + ":";
    for (char c : r.Data) out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    return out;
  }));
  auto silentCalls = std::make_shared<std::atomic<int>>(0);
  ASSERT_FALSE(q->RegisterRPC("svc.silent", [silentCalls](const Request& r) {
    EXPECT_FALSE(r.Id.empty());
    ++*silentCalls;
    return std::string();
  }));
  auto client = peer(server);
  ASSERT_FALSE(client->Flush());

  // The queue's subscriptions reach the server with its next flush; ask
  // until the first answer comes.
  Expected<nats::Msg> answer = nats::error(nats::Err::Timeout);
  ASSERT_TRUE(eventually([&] {
    answer = client->Request("svc.upper", "hello", 100ms);
    return answer.ok();
  }));
  EXPECT_EQ(answer->Data, "svc.upper:HELLO");

  // Watch the reply subjects directly: one answer, or none.
  auto replies = client->SubscribeSync("replies.>");
  ASSERT_TRUE(replies);
  ASSERT_FALSE(client->Flush());
  ASSERT_FALSE(client->PublishRequest("svc.upper", "replies.one", "x"));
  ASSERT_FALSE(client->PublishRequest("svc.silent", "replies.two", "x"));
  ASSERT_FALSE(client->Flush());
  auto first = (*replies)->NextMsg(2s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Subject, "replies.one");
  EXPECT_EQ((*replies)->NextMsg(200ms).error().text, "nats: timeout");
  EXPECT_EQ(silentCalls->load(), 1);

  // A request without a reply subject: the answer is lost silently.
  ASSERT_FALSE(client->Publish("svc.upper", "nobody asks"));
  ASSERT_FALSE(client->Flush());

  // The queue's own requests.
  auto viaQueue = q->Request("svc.upper", "q", 2s);
  ASSERT_TRUE(viaQueue) << viaQueue.error().text;
  EXPECT_EQ(*viaQueue, "svc.upper:Q");
  EXPECT_EQ(q->Request("svc.none", "q", 5s).error().text, "nats: no responders available for request");
  EXPECT_EQ(q->Publish("", "x").text, "nats: invalid subject");

  client->Close();
  q->Close();
}

TEST(Queue, SubscribeCopiesPayloadsUntilUnsubscribedOrClosed) {
  NatsServer server;
  auto q = New();
  ASSERT_FALSE(q->Connect("127.0.0.1", portOf(server)));
  auto out = std::make_shared<Channel<std::string>>(100);
  ASSERT_FALSE(q->Subscribe("feed", out));
  auto client = peer(server);
  // The subscription reaches the server with the queue's next flush; keep
  // sending until the first message comes through.
  ASSERT_TRUE(eventually([&] {
    client->Publish("feed", "hello");
    client->Flush();
    return out->receiveFor(20ms).has_value();
  }));
  while (out->receiveFor(50ms)) {
  }
  for (int i = 0; i < 10; ++i) client->Publish("feed", std::to_string(i));
  ASSERT_FALSE(client->Flush());
  for (int i = 0; i < 10; ++i) EXPECT_EQ(out->receiveFor(2s).value_or("<none>"), std::to_string(i));

  EXPECT_FALSE(q->Unsubscribe("never.subscribed"));
  EXPECT_FALSE(q->Unsubscribe("feed"));
  EXPECT_EQ(q->Unsubscribe("feed").text, "nats: invalid subscription");
  ASSERT_FALSE(q->Publish("flush.marker", "x"));  // Unsubscribe's UNSUB travels ahead of later traffic
  std::this_thread::sleep_for(100ms);
  client->Publish("feed", "after");
  ASSERT_FALSE(client->Flush());
  EXPECT_FALSE(out->receiveFor(200ms));

  q->Close();
  EXPECT_EQ(q->Publish("feed", "x").text, "nats: invalid connection");
  EXPECT_EQ(q->LastError().text, "nats: invalid connection");
  client->Close();
}

TEST(Queue, ReaderThatStopsReadingMakesASlowConsumer) {
  NatsServer server;
  auto q = New();
  ASSERT_FALSE(q->Connect("127.0.0.1", portOf(server)));
  auto out = std::make_shared<Channel<std::string>>(1);
  ASSERT_FALSE(q->Subscribe("flood", out));
  auto client = peer(server);
  EXPECT_TRUE(eventually([&] {
    for (int i = 0; i < 200; ++i) client->Publish("flood", "x");
    client->Flush();
    return q->LastError().text == "nats: slow consumer, messages dropped";
  }));
  client->Close();
  q->Close();
}

TEST(Queue, RegistrationsSurviveAServerRestart) {
  NatsServer server;
  auto q = New();
  ASSERT_FALSE(q->Connect("127.0.0.1", portOf(server)));
  ASSERT_FALSE(q->RegisterRPC("svc.ping", [](const Request&) { return std::string("pong"); }));
  server.kill();
  server.start();
  auto client = peer(server);
  EXPECT_TRUE(eventually(
      [&] {
        auto r = client->Request("svc.ping", "", 100ms);
        return r && r->Data == "pong";
      },
      8s));
  client->Close();
  q->Close();
}

// What an operator reads of the link: up or down, the bytes it holds for
// the server while down, reconnections, and publications that went out or
// were refused.
TEST(Queue, ReportsItsLinkAndCountsPublications) {
  metrics::Registry registry;
  NatsServer server;
  auto q = New();
  ASSERT_FALSE(q->attachMetrics(registry));
  EXPECT_FALSE(q->link().connected);
  ASSERT_FALSE(q->Connect("127.0.0.1", portOf(server)));
  EXPECT_TRUE(q->link().connected);
  EXPECT_EQ(q->link().reconnects, 0u);
  EXPECT_FALSE(q->Publish("ops.a", "1"));
  EXPECT_TRUE(q->Publish("ops a", "2"));  // a blank in the subject
  // A batch counts each of its messages: one published, one refused.
  EXPECT_EQ(q->PublishBatch({{"ops c", "3"}, {"ops.d", "4"}}).text, "nats: invalid subject");
  ASSERT_FALSE(q->Flush(2s));

  server.kill();
  ASSERT_TRUE(eventually([&] { return !q->link().connected; }, 8s));
  EXPECT_FALSE(q->Publish("ops.b", std::string(1000, 'x')));
  EXPECT_GE(q->link().bufferedBytes, 1000);
  const std::string down = registry.render();
  const auto gauge = down.find("\ncallvane_nats_buffered_bytes ");
  ASSERT_NE(gauge, std::string::npos) << down;
  EXPECT_GE(std::atoll(down.c_str() + gauge + 30), 1000) << down;
  server.start();
  ASSERT_TRUE(eventually([&] { return q->link().connected && q->link().reconnects == 1u; }, 8s));
  ASSERT_TRUE(eventually([&] { return q->link().bufferedBytes == 0; }, 8s));
  const std::string text = registry.render();
  EXPECT_NE(text.find("callvane_nats_publications_total 3\n"), std::string::npos) << text;
  EXPECT_NE(text.find("callvane_nats_publish_errors_total 2\n"), std::string::npos) << text;
  EXPECT_NE(text.find("callvane_nats_reconnects_total 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("callvane_nats_buffered_bytes 0\n"), std::string::npos) << text;
  q->Close();
  EXPECT_FALSE(q->link().connected);
}

// The server ends the connection with an error line: the queue comes back
// on a new, unnamed connection that serves none of the earlier subjects.
TEST(Queue, ReplacesAConnectionTheServerClosed) {
  auto first = std::make_shared<Channel<std::string>>(100);
  auto second = std::make_shared<Channel<std::string>>(100);
  FakeServer server({[first](FakePeer& p) {
                       first->send(p.handshake());
                       first->send(p.expect("SUB").value_or("<none>"));
                       first->send(p.expect("SUB").value_or("<none>"));
                       p.send("-ERR 'Authorization Violation'\r\n");
                       p.readLine(500ms);
                     },
                     [second](FakePeer& p) {
                       second->send(p.handshake());
                       while (auto line = p.readLine(1500ms)) {
                         if (*line == "PING") p.send("PONG\r\n");
                         second->send(*line);
                       }
                     }});
  auto q = New();
  q->SetName("subscriber 201");
  ASSERT_FALSE(q->Connect("127.0.0.1", std::to_string(server.port())));
  ASSERT_FALSE(q->RegisterRPC("svc.a", [](const Request&) { return std::string("x"); }));
  ASSERT_FALSE(q->Subscribe("feed", std::make_shared<Channel<std::string>>(4)));

  const std::string connect = first->receiveFor(3s).value_or("");
  EXPECT_NE(connect.find(R"("name":"subscriber 201")"), std::string::npos) << connect;
  EXPECT_EQ(first->receiveFor(3s).value_or(""), "SUB svc.a  1");
  EXPECT_EQ(first->receiveFor(3s).value_or(""), "SUB feed  2");

  const std::string reconnect = second->receiveFor(3s).value_or("");
  EXPECT_NE(reconnect.find(R"("name":"")"), std::string::npos) << reconnect;
  // Publishing works again once the replacement is in place.
  ASSERT_TRUE(eventually([&] { return !q->Publish("after", "1"); }));
  std::string line;
  while (auto l = second->receiveFor(2s)) {
    line = *l;
    EXPECT_NE(line.rfind("SUB", 0), 0u) << "old subscriptions are not carried over";
    if (line.rfind("PUB after", 0) == 0) break;
  }
  EXPECT_EQ(line, "PUB after 1");
  // The replacement counts as a reconnection of the link.
  EXPECT_TRUE(eventually([&] { return q->link().reconnects == 1u && q->link().connected; }));
  q->Close();
}

TEST(Queue, CloseAttemptsNoReconnection) {
  auto connections = std::make_shared<std::atomic<int>>(0);
  FakeServer server({[connections](FakePeer& p) {
                       ++*connections;
                       p.handshake();
                       p.readLine(1s);
                     },
                     [connections](FakePeer& p) {
                       ++*connections;
                       p.handshake();
                     }});
  auto q = New();
  ASSERT_FALSE(q->Connect("127.0.0.1", std::to_string(server.port())));
  q->Close();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(connections->load(), 1);
  // Let the fake server's second script end.
  auto extra = nats::Connect(server.url());
  if (extra) (*extra)->Close();
}

}  // namespace
}  // namespace callvane::queue

namespace callvane::queue {
namespace {

// A round trip through the queue: a request answered by its own handler.
void expectRoundTrip(Queue& q, const std::string& subject) {
  ASSERT_FALSE(q.RegisterRPC(subject, [](const Request& r) { return "re: " + r.Data; }));
  ASSERT_FALSE(q.Flush(5s));
  auto answer = q.Request(subject, "ping", 5s);
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(*answer, "re: ping");
}

// The configured host comes first; the further servers are the rest of the
// pool, and without a host they are all of it.
TEST(QueueServers, FurtherServersJoinThePool) {
  NatsServer server;
  const std::string dead = std::to_string(nats::testing::freePort());
  auto q = New();
  q->SetServerSettings({{"nats://127.0.0.1:" + dead, server.url()}, "", ""});
  ASSERT_FALSE(q->Connect("127.0.0.1", dead));
  expectRoundTrip(*q, "pool.one");
  q->Close();

  auto hostless = New();
  hostless->SetServerSettings({{server.url()}, "", ""});
  ASSERT_FALSE(hostless->Connect("", ""));
  expectRoundTrip(*hostless, "pool.two");
  hostless->Close();

  // Nothing answers anywhere: the usual refusal.
  auto nowhere = New();
  nowhere->SetServerSettings({{"nats://127.0.0.1:" + dead}, "", ""});
  EXPECT_EQ(nowhere->Connect("", "").text, "nats: no servers available for connection");
}

TEST(QueueServers, TlsCaVerifiesTheServers) {
  nats::testing::TestCertificates certs;
  NatsServer server({"-c", certs.serverConfig()});
  const std::string plainUrl = server.url();
  const std::string tlsUrl = "tls://127.0.0.1:" + std::to_string(server.port());
  // Reached by host and port or by either URL form, the server is verified
  // against the configured CA.
  for (const auto& [host, servers] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"127.0.0.1", {}}, {"", {tlsUrl}}, {"", {plainUrl}}}) {
    auto q = New();
    q->SetServerSettings({servers, certs.ca, ""});
    const Error err = q->Connect(host, host.empty() ? "" : std::to_string(server.port()));
    ASSERT_FALSE(err) << err.text;
    expectRoundTrip(*q, "secure.rt");
    q->Close();
  }
  // A CA that did not sign the server's certificate: refused, saying why.
  auto wrong = New();
  wrong->SetServerSettings({{tlsUrl}, certs.otherCa, ""});
  const Error refused = wrong->Connect("", "");
  ASSERT_TRUE(refused);
  EXPECT_NE(refused.text.find("certificate verify failed"), std::string::npos) << refused.text;
  EXPECT_FALSE(wrong->link().connected);
  // A CA makes TLS a requirement: a plain server is not used in plain.
  NatsServer plain;
  auto downgrade = New();
  downgrade->SetServerSettings({{}, certs.ca, ""});
  EXPECT_EQ(downgrade->Connect("127.0.0.1", std::to_string(plain.port())).text,
            "nats: secure connection not available");
}

TEST(QueueServers, CredentialsFileSignsIn) {
  nats::testing::TempDir dir;
  nats::testing::OperatorSetup setup(dir);
  NatsServer server({"-c", setup.config});
  auto q = New();
  q->SetServerSettings({{server.url()}, "", setup.goodCredentials(dir)});
  ASSERT_FALSE(q->Connect("", ""));
  expectRoundTrip(*q, "tenant.rt");
  q->Close();

  const auto stranger = nats::testing::newKey(nats::nkeys::KeyType::User);
  auto refused = New();
  refused->SetServerSettings(
      {{server.url()}, "", setup.writeCredentials(dir, "stranger.creds", setup.userJwtText, stranger.seed())});
  EXPECT_EQ(refused->Connect("", "").text, "nats: authorization violation");
}

}  // namespace
}  // namespace callvane::queue
