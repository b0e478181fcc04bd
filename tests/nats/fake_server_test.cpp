// The client against a scripted server, for lines and situations the real
// server does not produce on demand.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nats/conn.h"
#include "test_servers.h"

namespace callvane::nats {
namespace {

using namespace std::chrono_literals;
using testing::FakePeer;
using testing::FakeServer;
using Events = testing::Events<Conn>;

Options fakeOptions(const FakeServer& server) {
  Options o = DefaultOptions();
  o.Servers = {server.url()};
  o.ReconnectWait = 20ms;
  o.Timeout = 1s;
  return o;
}

// Hands lines a script read to the test thread.
struct Lines {
  std::shared_ptr<Channel<std::string>> ch = std::make_shared<Channel<std::string>>(1000);
  void collect(FakePeer& peer, int count) {
    for (int i = 0; i < count; ++i) {
      auto line = peer.readLine();
      if (!line) break;
      ch->send(*line);
    }
  }
  std::string next() { return ch->receiveFor(3s).value_or("<none>"); }
};

TEST(NatsHandshake, FailsWithTheFixedTexts) {
  struct Case {
    const char* name;
    FakeServer::Script script;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no info", [](FakePeer& p) { p.send("PING\r\n"); }, "nats: protocol exception, INFO not received"},
      {"authorization",
       [](FakePeer& p) {
         p.send("INFO {}\r\n");
         p.readLine();
         p.send("-ERR 'Authorization Violation'\r\n");
         p.readLine(500ms);
       },
       "nats: authorization violation"},
      {"unexpected answer",
       [](FakePeer& p) {
         p.send("INFO {}\r\n");
         p.readLine();
         p.send("+OK\r\n");
         p.readLine(500ms);
       },
       "nats: expected 'PONG', got '+OK'"},
  };
  for (const Case& c : cases) {
    FakeServer server({c.script});
    auto conn = Connect(fakeOptions(server));
    ASSERT_FALSE(conn) << c.name;
    EXPECT_EQ(conn.error().text, c.error) << c.name;
  }
  // Broken INFO JSON fails the attempt with the decoder's message.
  FakeServer server({[](FakePeer& p) { p.send("INFO {nope\r\n"); }});
  auto conn = Connect(fakeOptions(server));
  ASSERT_FALSE(conn);
  EXPECT_FALSE(conn.error().text.empty());
}

// A server whose INFO requires TLS is answered with a TLS handshake, not
// with CONNECT in plain text.
TEST(NatsHandshake, UpgradesToTlsWhenTheServerRequiresIt) {
  auto first = std::make_shared<Channel<std::string>>(1);
  FakeServer server({[first](FakePeer& p) {
    p.send("INFO {\"tls_required\":true}\r\n");
    first->send(p.readSome());
  }});
  auto conn = Connect(fakeOptions(server));
  ASSERT_FALSE(conn);
  auto bytes = first->receiveFor(5s);
  ASSERT_TRUE(bytes);
  ASSERT_FALSE(bytes->empty());
  EXPECT_EQ(static_cast<unsigned char>((*bytes)[0]), 0x16) << "not a TLS handshake record: " << *bytes;
  EXPECT_EQ(bytes->find("CONNECT"), std::string::npos);
  // The peer hangs up, or (on a slow machine) the handshake deadline passes first.
  const std::string why = conn.error().text;
  EXPECT_TRUE(why.rfind("tls: handshake", 0) == 0 || why == "i/o timeout") << why;
}

TEST(NatsHandshake, SendsConnectWithCredentialsFromTheUrl) {
  Lines lines;
  FakeServer server({[&](FakePeer& p) {
    lines.ch->send(p.handshake());
    p.readLine(300ms);
  }});
  Options o = fakeOptions(server);
  o.Servers = {"nats://bob:pw%21@127.0.0.1:" + std::to_string(server.port())};
  o.Name = "a<b>&c";
  o.User = "ignored";
  auto c = Connect(o);
  ASSERT_TRUE(c) << c.error().text;
  EXPECT_EQ(lines.next(), R"(CONNECT {"verbose":false,"pedantic":false,"user":"bob","pass":"pw!","tls_required":false,)"
                          R"("name":"a\u003cb\u003e\u0026c","lang":"cpp","version":"1.2.2","protocol":1,)"
                          R"("headers":true,"no_responders":true})");
  (*c)->Close();
}

TEST(NatsWire, WritesTheProtocolLinesExactly) {
  Lines lines;
  FakeServer server({[&](FakePeer& p) {
    p.handshake();
    lines.collect(p, 11);
    p.send("PONG\r\n");  // answers the flush
    p.readLine(300ms);
  }});
  auto c = Connect(fakeOptions(server));
  ASSERT_TRUE(c) << c.error().text;
  auto conn = *c;
  ASSERT_FALSE(conn->Publish("foo", "hello"));
  ASSERT_FALSE(conn->PublishRequest("foo", "bar", "hello"));
  ASSERT_FALSE(conn->Publish("foo", ""));
  auto s = conn->SubscribeSync("foo");
  ASSERT_TRUE(s);
  ASSERT_FALSE((*s)->AutoUnsubscribe(3));
  ASSERT_FALSE((*s)->Unsubscribe());
  auto q = conn->QueueSubscribeSync("jobs", "workers");
  ASSERT_TRUE(q);
  ASSERT_FALSE(conn->Flush());
  const std::vector<std::string> expected = {
      "PUB foo 5", "hello",    "PUB foo bar 5",      "hello", "PUB foo 0", "", "SUB foo  1",
      "UNSUB 1 3", "UNSUB 1 ", "SUB jobs workers 2", "PING"};
  for (const std::string& want : expected) EXPECT_EQ(lines.next(), want);
  conn->Close();
}

// A batch leaves as the same lines as its messages published one by one,
// with no flush asked for: the flusher is woken once, at the end. A message
// refused on the way is counted and the rest still go.
TEST(NatsWire, PublishBatchWritesEveryMessageInOrderWithoutAFlush) {
  Lines lines;
  FakeServer server({[&](FakePeer& p) {
    p.handshake();
    lines.collect(p, 6);
    p.readLine(300ms);
  }});
  auto c = Connect(fakeOptions(server));
  ASSERT_TRUE(c) << c.error().text;
  auto conn = *c;
  const std::vector<Publication> batch = {{"a", "x"}, {"", "lost"}, {"b", ""}, {"c.d", "xyz"}};
  std::size_t failed = 0;
  Error err = conn->PublishBatch(batch, &failed);
  EXPECT_EQ(err.text, "nats: invalid subject");
  EXPECT_EQ(failed, 1u);
  for (const char* want : {"PUB a 1", "x", "PUB b 0", "", "PUB c.d 3", "xyz"}) EXPECT_EQ(lines.next(), want);
  EXPECT_FALSE(conn->PublishBatch({}));
  conn->Close();
}

// What a peer reads after the handshake, as whole protocol lines and
// messages, byte for byte. PINGs are answered and left out: the client adds
// them where it likes (flushes, liveness probes).
struct Wire {
  std::mutex mu;
  std::string bytes;

  // Records until the client closes or nothing comes for `idle`. With
  // `failAfter`, the peer answers the message whose line starts so with a
  // stale-connection error and stops reading.
  void record(FakePeer& peer, const std::string& failAfter = {}, std::chrono::milliseconds idle = 5000ms) {
    std::string in;
    for (;;) {
      const std::string chunk = peer.readSome(idle);
      if (chunk.empty()) return;
      in += chunk;
      std::size_t at = 0;
      for (;;) {
        const std::size_t lf = in.find("\r\n", at);
        if (lf == std::string::npos) break;
        const std::string_view line(in.data() + at, lf - at);
        std::size_t end = lf + 2;
        if (line.rfind("PUB ", 0) == 0 || line.rfind("HPUB ", 0) == 0) {
          end += std::stoul(std::string(line.substr(line.rfind(' ') + 1))) + 2;
          if (end > in.size()) break;
        }
        if (line == "PING") {
          peer.send("PONG\r\n");
        } else {
          std::lock_guard lock(mu);
          bytes.append(in, at, end - at);
        }
        if (!failAfter.empty() && line.rfind(failAfter, 0) == 0) {
          peer.send("-ERR 'Stale Connection'\r\n");
          return;
        }
        at = end;
      }
      in.erase(0, at);
    }
  }
  std::size_t size() {
    std::lock_guard lock(mu);
    return bytes.size();
  }
  std::string text() {
    std::lock_guard lock(mu);
    return bytes;
  }
};

std::string pub(const std::string& subject, const std::string& data) {
  return "PUB " + subject + " " + std::to_string(data.size()) + "\r\n" + data + "\r\n";
}

// Whichever way publications leave (the publisher's own send, the
// flusher's, a write the socket took only part of, the reconnect buffer),
// the server reads the same bytes in the same order as with one writer.
TEST(NatsWire, EveryWayOfSendingKeepsTheBytesAndTheirOrder) {
  using Batch = std::vector<Publication>;
  const std::string big(48 * 1024, 'b');
  auto numbered = [&](int n) { return std::to_string(n) + big; };
  struct Case {
    const char* name;
    std::function<void(Conn&)> act;
    std::vector<std::string> links;  // what each link reads after its handshake
    bool stall = false;              // the first link reads nothing for 300 ms: its socket fills
    std::string failAfter;           // the first link fails after this message
  };
  std::string run, stalled;
  for (int i = 0; i < 200; ++i) run += pub("run", std::to_string(i));
  for (int i = 0; i < 160; ++i) stalled += pub(i % 3 == 0 ? "one" : "batch", numbered(i));
  const std::vector<Case> cases = {
      {"lone publications, apart",
       [](Conn& c) {
         ASSERT_FALSE(c.Publish("a", "x"));
         std::this_thread::sleep_for(5ms);
         ASSERT_FALSE(c.PublishRequest("b", "r", "yy"));
         std::this_thread::sleep_for(5ms);
         ASSERT_FALSE(c.Publish("c", ""));
       },
       {"PUB a 1\r\nx\r\nPUB b r 2\r\nyy\r\nPUB c 0\r\n\r\n"},
       false,
       {}},
      {"a run of lone publications",
       [](Conn& c) {
         for (int i = 0; i < 200; ++i) ASSERT_FALSE(c.Publish("run", std::to_string(i)));
       },
       {run},
       false,
       {}},
      {"batches among lone publications, subscriptions and a header block",
       [](Conn& c) {
         ASSERT_FALSE(c.Publish("one", "1"));
         ASSERT_FALSE(c.PublishBatch(Batch{{"two", "22"}, {"three", "333"}}));
         auto s = c.SubscribeSync("s");
         ASSERT_TRUE(s);
         Msg m;
         m.Subject = "h";
         m.Header = {{"K", "V"}};
         m.Data = "abc";
         ASSERT_FALSE(c.PublishMsg(&m));
         ASSERT_FALSE(c.PublishBatch(Batch{{"four", ""}}));
         ASSERT_FALSE((*s)->Unsubscribe());
         ASSERT_FALSE(c.Publish("five", "5"));
       },
       {pub("one", "1") + pub("two", "22") + pub("three", "333") + "SUB s  1\r\n" +
        "HPUB h 18 21\r\nNATS/1.0\r\nK: V\r\n\r\nabc\r\n" + pub("four", "") + "UNSUB 1 \r\n" + pub("five", "5")},
       false,
       {}},
      {"a full socket: writes under way and writes cut inside a message",
       [&](Conn& c) {
         for (int i = 0; i < 160;) {
           if (i % 3 == 0) {
             ASSERT_FALSE(c.Publish("one", numbered(i)));
             ++i;
             continue;
           }
           const std::string a = numbered(i), b = numbered(i + 1);
           ASSERT_FALSE(c.PublishBatch(Batch{{"batch", a}, {"batch", b}}));
           i += 2;
         }
       },
       {stalled},
       true,
       {}},
      {"a reconnection in the middle",
       [](Conn& c) {
         ASSERT_FALSE(c.PublishBatch(Batch{{"before", "1"}, {"before", "2"}}));
         ASSERT_FALSE(c.Publish("marker", ""));
         ASSERT_TRUE(testing::eventually([&] { return c.IsReconnecting(); }));
         // The second link holds its INFO back: these wait in the reconnect buffer.
         ASSERT_FALSE(c.PublishBatch(Batch{{"during", "3"}, {"during", "4"}}));
         ASSERT_FALSE(c.Publish("during", "5"));
         auto s = c.SubscribeSync("s");
         ASSERT_TRUE(s);
         ASSERT_TRUE(testing::eventually([&] { return c.IsConnected(); }, 10000ms));
         ASSERT_FALSE(c.PublishBatch(Batch{{"after", "6"}}));
       },
       {pub("before", "1") + pub("before", "2") + pub("marker", ""),
        "SUB s  1\r\n" + pub("during", "3") + pub("during", "4") + pub("during", "5") + pub("after", "6")},
       false,
       "PUB marker"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<Wire>> wires;
    std::vector<FakeServer::Script> scripts;
    for (std::size_t i = 0; i < c.links.size(); ++i) {
      wires.push_back(std::make_unique<Wire>());
      scripts.push_back([&, i, wire = wires.back().get()](FakePeer& p) {
        if (i > 0) std::this_thread::sleep_for(300ms);
        p.handshake();
        if (i == 0 && c.stall) std::this_thread::sleep_for(300ms);
        wire->record(p, i == 0 ? c.failAfter : std::string());
      });
    }
    FakeServer server(scripts);
    Options o = fakeOptions(server);
    o.Timeout = 10s;         // the second link's INFO comes late
    o.FlusherTimeout = 60s;  // a write waits as long as the stalled peer does
    o.PingTimeout = 60s;
    o.ReconnectBufSize = 64 << 20;
    auto conn = Connect(o);
    ASSERT_TRUE(conn) << conn.error().text;
    c.act(**conn);
    for (std::size_t i = 0; i < c.links.size(); ++i) {
      EXPECT_TRUE(testing::eventually([&] { return wires[i]->size() >= c.links[i].size(); }, 20000ms))
          << "link " << i << ": " << wires[i]->size() << " of " << c.links[i].size() << " bytes";
      const std::string got = wires[i]->text();
      EXPECT_TRUE(got == c.links[i])
          << "link " << i << " differs at byte "
          << (std::mismatch(got.begin(), got.end(), c.links[i].begin(), c.links[i].end()).first - got.begin()) << " of "
          << got.size() << ":\n"
          << got.substr(0, 300);
    }
    (*conn)->Close();
  }
}

TEST(NatsWire, RequestSubscribesLimitsPublishesAndCleansUpAfterATimeout) {
  Lines lines;
  FakeServer server({[&](FakePeer& p) {
    p.handshake();
    lines.collect(p, 5);
    p.readLine(300ms);
  }});
  auto c = Connect(fakeOptions(server));
  ASSERT_TRUE(c);
  auto reply = (*c)->Request("svc", "q", 100ms);
  EXPECT_EQ(reply.error().text, "nats: timeout");
  const std::string sub = lines.next();
  ASSERT_EQ(sub.rfind("SUB _INBOX.", 0), 0u) << sub;
  const std::string inbox = sub.substr(4, 29);
  EXPECT_EQ(sub, "SUB " + inbox + "  1");
  EXPECT_EQ(lines.next(), "UNSUB 1 1");
  EXPECT_EQ(lines.next(), "PUB svc " + inbox + " 1");
  EXPECT_EQ(lines.next(), "q");
  EXPECT_EQ(lines.next(), "UNSUB 1 ");
  (*c)->Close();
}

TEST(NatsKeepAlive, UnansweredPingsMakeTheLinkStaleAndItReconnects) {
  auto secondLink = std::make_shared<Signal>();
  FakeServer server({[](FakePeer& p) {
                       p.handshake();
                       while (p.readLine(1s)) {
                       }  // reads, never answers
                     },
                     [secondLink](FakePeer& p) {
                       p.handshake();
                       secondLink->close();
                       p.readLine(500ms);
                     }});
  Options o = fakeOptions(server);
  o.PingInterval = 30ms;
  o.MaxPingsOut = 2;
  Events reconnected;
  o.ReconnectedCB = reconnected.handler();
  auto c = Connect(o);
  ASSERT_TRUE(c);
  EXPECT_TRUE(reconnected.wait(3s));
  secondLink->receiveFor(3s);
  EXPECT_TRUE(secondLink->closed());
  (*c)->Close();
}

// The flusher is not woken while publishers send for themselves, yet a
// server that takes bytes and answers nothing must still be found out: a
// liveness PING goes with their writes, and its silence fails the link
// long before the keep-alive timer (a minute here) would.
TEST(NatsKeepAlive, PublishersThatSendThemselvesStillProbeTheLink) {
  struct Case {
    const char* name;
    std::function<Error(Conn&)> publish;
  };
  const std::vector<Case> cases = {
      {"lone publications", [](Conn& c) { return c.Publish("probe", "x"); }},
      {"batches",
       [](Conn& c) {
         return c.PublishBatch(std::vector<Publication>{{"probe", "x"}, {"probe", "y"}});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sawPing = std::make_shared<std::atomic<bool>>(false);
    FakeServer server({[sawPing](FakePeer& p) {
                         p.handshake();
                         while (auto line = p.readLine(2s)) {
                           if (*line == "PING") *sawPing = true;  // never answered
                         }
                       },
                       [](FakePeer& p) {
                         p.handshake();
                         p.readLine(1s);
                       }});
    Options o = fakeOptions(server);
    o.PingInterval = 60s;
    o.PingTimeout = 300ms;
    Events reconnected;
    o.ReconnectedCB = reconnected.handler();
    auto conn = Connect(o);
    ASSERT_TRUE(conn);
    bool repaired = false;
    for (int i = 0; i < 500 && !repaired; ++i) {
      EXPECT_FALSE(c.publish(**conn));
      repaired = reconnected.wait(20ms);
    }
    EXPECT_TRUE(repaired);
    EXPECT_TRUE(sawPing->load());
    (*conn)->Close();
  }
}

TEST(NatsKeepAlive, AnsweredPingsKeepTheLink) {
  auto pings = std::make_shared<std::atomic<int>>(0);
  FakeServer server({[pings](FakePeer& p) {
    p.handshake();
    while (auto line = p.readLine(1s)) {
      if (*line == "PING") {
        ++*pings;
        p.send("PONG\r\n");
      }
    }
  }});
  Options o = fakeOptions(server);
  o.PingInterval = 50ms;
  auto c = Connect(o);
  ASSERT_TRUE(c);
  std::this_thread::sleep_for(400ms);
  EXPECT_TRUE((*c)->IsConnected());
  EXPECT_GE(pings->load(), 3);
  EXPECT_EQ((*c)->Stats().Reconnects, 0u);
  (*c)->Close();
}

TEST(NatsServerErrors, StaleConnectionReconnectsAndReplaysSubscriptions) {
  Lines lines;
  FakeServer server({[](FakePeer& p) {
                       p.handshake();
                       p.expect("SUB");
                       p.expect("UNSUB");
                       p.send("-ERR 'Stale Connection'\r\n");
                       p.readLine(500ms);
                     },
                     [&](FakePeer& p) {
                       p.handshake();
                       lines.collect(p, 3);
                       p.send("PONG\r\n");
                       p.readLine(300ms);
                     }});
  Options o = fakeOptions(server);
  Events reconnected;
  o.ReconnectedCB = reconnected.handler();
  auto c = Connect(o);
  ASSERT_TRUE(c);
  auto s = (*c)->SubscribeSync("keep");
  ASSERT_TRUE(s);
  ASSERT_FALSE((*s)->AutoUnsubscribe(5));
  ASSERT_TRUE(reconnected.wait(3s));
  EXPECT_EQ(lines.next(), "SUB keep  1");
  EXPECT_EQ(lines.next(), "UNSUB 1 5");
  EXPECT_EQ(lines.next(), "PING");
  (*c)->Close();
}

TEST(NatsServerErrors, PermissionsViolationKeepsTheConnection) {
  FakeServer server({[](FakePeer& p) {
    p.handshake();
    p.send("-ERR 'Permissions Violation for Publish to \"secret\"'\r\n");
    while (auto line = p.readLine(1s)) {
      if (*line == "PING") p.send("PONG\r\n");
    }
  }});
  Options o = fakeOptions(server);
  auto asyncErrors = std::make_shared<Channel<std::string>>(4);
  o.AsyncErrorCB = [asyncErrors](Conn&, Subscription*, const Error& e) { asyncErrors->trySend(e.text); };
  auto c = Connect(o);
  ASSERT_TRUE(c);
  const std::string expected = "nats: permissions violation for publish to \"secret\"";
  EXPECT_EQ(asyncErrors->receiveFor(2s).value_or(""), expected);
  EXPECT_EQ((*c)->LastError().text, expected);
  EXPECT_TRUE((*c)->IsConnected());
  EXPECT_FALSE((*c)->Flush());
  (*c)->Close();
}

TEST(NatsServerErrors, OtherErrorLinesCloseTheConnection) {
  FakeServer server({[](FakePeer& p) {
    p.handshake();
    p.send("-ERR 'Maximum Connections Exceeded'\r\n");
    p.readLine(500ms);
  }});
  Options o = fakeOptions(server);
  Events closed;
  o.ClosedCB = closed.handler();
  auto c = Connect(o);
  ASSERT_TRUE(c);
  ASSERT_TRUE(closed.wait(2s));
  EXPECT_TRUE((*c)->IsClosed());
  EXPECT_EQ((*c)->LastError().text, "nats: maximum connections exceeded");
  EXPECT_EQ((*c)->Publish("x", "y").text, "nats: connection closed");
}

TEST(NatsServerErrors, MalformedLineEndsTheLinkWhichIsRepaired) {
  FakeServer server({[](FakePeer& p) {
                       p.handshake();
                       p.send("HELLO\r\n");
                       p.readLine(500ms);
                     },
                     [](FakePeer& p) {
                       p.handshake();
                       p.readLine(500ms);
                     }});
  Options o = fakeOptions(server);
  Events reconnected;
  o.ReconnectedCB = reconnected.handler();
  auto c = Connect(o);
  ASSERT_TRUE(c);
  EXPECT_TRUE(reconnected.wait(3s));
  (*c)->Close();
}

TEST(NatsServerErrors, MalformedLineClosesWhenReconnectionIsOff) {
  struct Case {
    std::string line;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"HELLO\r\n", "nats: Parse Error [30]: 'ELLO\r\n'"},  // H may start an HMSG
      {"GREETINGS\r\n", "nats: Parse Error [0]: 'GREETINGS\r\n'"},
      {"MSG foo x 5\r\nhello\r\n", "nats: processMsgArgs Bad or Missing Sid: 'foo x 5'"},
      {"MSG foo 1 999999999\r\n", "nats: maximum payload exceeded"},
  };
  for (const Case& k : cases) {
    FakeServer server({[line = k.line](FakePeer& p) {
      p.handshake();
      p.send(line);
      p.readLine(500ms);
    }});
    Options o = fakeOptions(server);
    o.AllowReconnect = false;
    Events closed;
    o.ClosedCB = closed.handler();
    auto c = Connect(o);
    ASSERT_TRUE(c);
    ASSERT_TRUE(closed.wait(2s)) << k.line;
    EXPECT_EQ((*c)->LastError().text, k.error);
  }
}

TEST(NatsServerInfo, LaterInfoAddsDiscoveredServersOnce) {
  auto infoSeen = std::make_shared<Signal>();
  FakeServer server({[infoSeen](FakePeer& p) {
    p.handshake();
    p.send("INFO {\"connect_urls\":[\"10.1.1.1:4222\",\"10.1.1.2:4222\"]}\r\n");
    p.send("INFO {\"connect_urls\":[\"10.1.1.2:4222\",\"10.1.1.3:4222\"]}\r\nPING\r\n");
    p.expect("PONG");
    infoSeen->close();
    p.readLine(500ms);
  }});
  Options o = fakeOptions(server);
  o.NoRandomize = true;
  auto c = Connect(o);
  ASSERT_TRUE(c);
  infoSeen->receiveFor(3s);
  EXPECT_EQ((*c)->DiscoveredServers(),
            (std::vector<std::string>{"nats://10.1.1.1:4222", "nats://10.1.1.2:4222", "nats://10.1.1.3:4222"}));
  EXPECT_EQ((*c)->Servers().size(), 4u);
  (*c)->Close();
}

TEST(NatsFlush, PendingFlushReturnsClosedWhenTheLinkDrops) {
  FakeServer server({[](FakePeer& p) {
    p.handshake();
    p.expect("PING");  // then drop the link without answering
  }});
  Options o = fakeOptions(server);
  o.AllowReconnect = false;
  auto c = Connect(o);
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->FlushTimeout(3s).text, "nats: connection closed");
}

TEST(NatsFlush, LatePongIsConsumedWithoutEffect) {
  FakeServer server({[](FakePeer& p) {
    p.handshake();
    p.expect("PING");
    std::this_thread::sleep_for(150ms);
    p.send("PONG\r\n");
    p.expect("PING");
    p.send("PONG\r\n");
    p.readLine(300ms);
  }});
  auto c = Connect(fakeOptions(server));
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->FlushTimeout(50ms).text, "nats: timeout");
  EXPECT_FALSE((*c)->FlushTimeout(2s));
  (*c)->Close();
}

}  // namespace
}  // namespace callvane::nats
