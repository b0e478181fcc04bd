// The AMI client against a scripted peer, for what the simulator never does.
#include "ami/ami_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ami/ami_parser.h"
#include "test_support.h"

namespace callvane {
namespace {

using namespace std::chrono_literals;
using callvane::testing::eventually;

// A listening socket on a free loopback port.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 4);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~Listener() { ::close(fd_); }
  int accept() { return ::accept(fd_, nullptr, nullptr); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

bool sendAll(int fd, const std::string& text) {
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The next message the client sent; an empty one once it has gone.
AmiMessage readMessage(int fd, AmiParser& parser) {
  char buffer[4096];
  while (parser.next() != AmiParser::Result::Message) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return AmiMessage();
    parser.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
  }
  return parser.takeMessage();
}

// Reads the client's login and accepts it.
void acceptLogin(int fd, AmiParser& parser) {
  const std::string actionId = readMessage(fd, parser).get("ActionID");
  sendAll(fd, "Response: Success\r\nActionID: " + actionId + "\r\nMessage: Authentication accepted\r\n\r\n");
}

// Something listening on the AMI port that streams events before it
// answers the login must not make the client keep them: they are dropped,
// and the events after the login arrive as usual.
TEST(AmiClient, EventsBeforeTheLoginAnswerAreDropped) {
  Listener listener;
  std::thread peer([&] {
    const int fd = listener.accept();
    ASSERT_GE(fd, 0);
    sendAll(fd, "Asterisk Call Manager/5.0.1\r\n");
    // Well over what the client may hold for a peer that is not logged in.
    const std::string flood = "Event: Flood\r\nPadding: " + std::string(4000, 'x') + "\r\n\r\n";
    std::string burst;
    for (int i = 0; i < 256; ++i) burst += flood;
    for (int i = 0; i < 40; ++i) sendAll(fd, burst);  // 40 MB
    // Only now read the login and accept it.
    AmiParser parser(false);
    acceptLogin(fd, parser);
    sendAll(fd, "Event: FullyBooted\r\nStatus: Fully Booted\r\n\r\n");
    readMessage(fd, parser);  // until the client leaves
    ::close(fd);
  });

  AmiClientOptions options;
  options.keepalive = false;
  options.dialTimeout = 20s;
  AmiClient client({"callvane", "secret", "127.0.0.1", std::to_string(listener.port())}, options);
  MessageChannel events(1 << 16);
  client.setEventChannel(&events);
  client.connect();
  std::size_t floods = 0;
  bool booted = false;
  while (!booted) {
    auto batch = events.receiveFor(20s);
    ASSERT_TRUE(batch) << "no FullyBooted after the login";
    for (const auto& message : *batch) {
      auto event = message.find("Event");
      if (!event) continue;
      if (*event == "Flood") ++floods;
      if (*event == "FullyBooted") booted = true;
    }
  }
  EXPECT_EQ(floods, 0u);
  client.setEventChannel(nullptr);
  client.close();
  peer.join();
}

// The service asks the PBX something (a channel variable) before it takes
// more events, while the PBX goes on sending them. The answer arrives behind
// events the full channel cannot take; the reader must read on to it rather
// than wait for room that only the answer would make. Held events still
// arrive, in order, once the channel has room.
TEST(AmiClient, AnActionIsAnsweredWhileTheEventChannelIsFull) {
  Listener listener;
  std::thread peer([&] {
    const int fd = listener.accept();
    ASSERT_GE(fd, 0);
    sendAll(fd, "Asterisk Call Manager/5.0.1\r\n");
    AmiParser parser(false);
    acceptLogin(fd, parser);
    // One event per write, far enough apart to be read one at a time: the
    // first two fill the channel, the third leaves the reader waiting for room.
    for (int i = 0; i < 3; ++i) {
      sendAll(fd, "Event: Tick\r\nN: " + std::to_string(i) + "\r\n\r\n");
      std::this_thread::sleep_for(50ms);
    }
    const AmiMessage action = readMessage(fd, parser);
    sendAll(fd, "Event: Tick\r\nN: 3\r\n\r\n");
    sendAll(fd, "Response: Success\r\nActionID: " + action.get("ActionID") + "\r\nValue: 42\r\n\r\n");
    sendAll(fd, "Event: Tick\r\nN: 4\r\n\r\n");
    readMessage(fd, parser);  // until the client leaves
    ::close(fd);
  });

  AmiClientOptions options;
  options.keepalive = false;
  options.actionTimeout = 10s;
  AmiClient client({"callvane", "secret", "127.0.0.1", std::to_string(listener.port())}, options);
  MessageChannel events(2);
  client.setEventChannel(&events);
  client.connect();
  while (events.size() < 2) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(200ms);  // the third event read and waiting for room

  Expected<StringMap> answer = client.action({{"Action", "Getvar"}, {"Variable", "X"}});
  ASSERT_TRUE(answer.ok()) << answer.error().text;
  EXPECT_EQ((*answer)["Value"], "42") << "the answer never got past the held events";

  std::vector<std::string> ticks;
  while (ticks.size() < 5) {
    auto batch = events.receiveFor(20s);
    ASSERT_TRUE(batch) << "held events were not handed on";
    for (const auto& message : *batch) {
      if (message.get("Event") == "Tick") ticks.push_back(message.get("N"));
    }
  }
  EXPECT_EQ(ticks, (std::vector<std::string>{"0", "1", "2", "3", "4"}));
  client.setEventChannel(nullptr);
  client.close();
  peer.join();
}

// A burst far past what the event channel takes arrives while the service
// waits for an action's answer (the processor asked for a channel variable
// and takes no events meanwhile). The reader reads on, holding the events,
// so the answer arrives; what it holds is bounded in bytes, and past the
// bound it waits for room (the action then ends with its time-out). Either
// way no event is lost or reordered.
TEST(AmiClient, ABurstWhileAnActionWaitsIsHeldWithinItsByteBound) {
  constexpr int kEvents = 100000;
  struct Case {
    const char* name;
    std::size_t maxHeldBytes;
    bool answered;
  };
  const std::vector<Case> cases = {
      {"within the bound: the answer arrives", std::size_t(64) << 20, true},
      {"past the bound: the PBX waits and the action times out", std::size_t(1) << 20, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Listener listener;
    std::thread peer([&] {
      const int fd = listener.accept();
      ASSERT_GE(fd, 0);
      sendAll(fd, "Asterisk Call Manager/5.0.1\r\n");
      AmiParser parser(false);
      acceptLogin(fd, parser);
      const AmiMessage action = readMessage(fd, parser);
      std::string burst;
      for (int i = 0; i < kEvents; ++i) {
        burst += "Event: Tick\r\nChannel: PJSIP/201-00000001\r\nN: " + std::to_string(i) + "\r\n\r\n";
        if (burst.size() > 256 * 1024) {
          sendAll(fd, burst);
          burst.clear();
        }
      }
      sendAll(fd, burst);
      sendAll(fd, "Response: Success\r\nActionID: " + action.get("ActionID") + "\r\nValue: 42\r\n\r\n");
      readMessage(fd, parser);  // until the client leaves
      ::close(fd);
    });

    AmiClientOptions options;
    options.keepalive = false;
    options.actionTimeout = c.answered ? 30s : 2s;
    options.maxHeldBytes = c.maxHeldBytes;
    AmiClient client({"callvane", "secret", "127.0.0.1", std::to_string(listener.port())}, options);
    MessageChannel events(2);
    client.setEventChannel(&events);
    client.connect();
    // The login answer: the channel is now read only after the action.
    ASSERT_TRUE(eventually([&] { return client.connected(); }));

    Expected<StringMap> answer = client.action({{"Action", "Getvar"}, {"Variable", "X"}});
    ASSERT_TRUE(answer.ok()) << answer.error().text;
    if (c.answered) {
      EXPECT_EQ((*answer)["Value"], "42")
          << "the reader stopped short of the answer, holding at most " << client.peakHeldBytes() << " bytes";
    } else {
      EXPECT_EQ((*answer)["Error"], "Timeout");
    }
    // The bound holds, up to what one read brings in (64 KiB of small
    // events, about 1 MiB before they are compacted).
    EXPECT_LE(client.peakHeldBytes(), c.maxHeldBytes + (std::size_t(4) << 20));
    if (c.answered) {
      EXPECT_GT(client.peakHeldBytes(), std::size_t(1) << 20) << "the burst was held, not pushed back";
    }

    int next = 0;
    bool inOrder = true;
    while (next < kEvents) {
      auto batch = events.receiveFor(20s);
      ASSERT_TRUE(batch) << "events lost after " << next;
      for (const auto& message : *batch) {
        if (message.get("Event") != "Tick") continue;
        inOrder = inOrder && message.get("N") == std::to_string(next);
        ++next;
      }
    }
    EXPECT_TRUE(inOrder);
    client.setEventChannel(nullptr);
    client.close();
    peer.join();
  }
}

// A PBX that answers every action (a Ping with "Pong", anything else with
// Value 42) on its own thread, while the test sends events.
class AnsweringPeer {
 public:
  // `beforeAnswer` is sent ahead of each non-ping answer.
  explicit AnsweringPeer(std::string beforeAnswer = {}) : beforeAnswer_(std::move(beforeAnswer)) {
    thread_ = std::thread([this] {
      fd_ = listener_.accept();
      if (fd_ < 0) return;
      AmiParser parser(false);
      {
        std::lock_guard lock(writeMu_);
        sendAll(fd_, "Asterisk Call Manager/5.0.1\r\n");
      }
      const std::string loginId = readMessage(fd_, parser).get("ActionID");
      send("Response: Success\r\nActionID: " + loginId + "\r\nMessage: Authentication accepted\r\n\r\n");
      while (true) {
        const AmiMessage action = readMessage(fd_, parser);
        if (action.empty()) break;
        const std::string id = action.get("ActionID");
        if (action.get("Action") == "Ping") {
          send("Response: Success\r\nActionID: " + id + "\r\nPing: Pong\r\n\r\n");
          ++pings_;
        } else {
          send(beforeAnswer_ + "Response: Success\r\nActionID: " + id + "\r\nValue: 42\r\n\r\n");
        }
      }
    });
  }
  ~AnsweringPeer() {
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return listener_.port(); }
  void send(const std::string& text) {
    std::lock_guard lock(writeMu_);
    sendAll(fd_, text);
  }
  void tick(int n) { send("Event: Tick\r\nN: " + std::to_string(n) + "\r\n\r\n"); }
  int pings() const { return pings_.load(); }

 private:
  Listener listener_;
  const std::string beforeAnswer_;
  std::mutex writeMu_;
  int fd_ = -1;
  std::atomic<int> pings_{0};
  std::thread thread_;
};

// What a served handler saw: the ticks in the order handled, on which
// threads, and whether two calls ever ran at once.
struct Handled {
  std::mutex mu;
  std::vector<std::string> ticks;
  std::vector<std::thread::id> threads;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::size_t size() {
    std::lock_guard lock(mu);
    return ticks.size();
  }
  // Calls `during(N)` for each tick, inside the handler.
  AmiClient::BatchHandler handler(std::function<void(const std::string&)> during) {
    return [this, during](std::vector<MessageBatch>& batches) {
      if (running.fetch_add(1) != 0) overlapped = true;
      for (const MessageBatch& batch : batches) {
        for (const AmiMessage& message : batch) {
          if (message.get("Event") != "Tick") continue;
          {
            std::lock_guard lock(mu);
            ticks.push_back(message.get("N"));
            threads.push_back(std::this_thread::get_id());
          }
          during(message.get("N"));
        }
      }
      running.fetch_sub(1);
    };
  }
};

// A served client hands a batch to the handler on the thread that read it.
// The handler asks for a channel variable: the answer comes on the same
// socket, behind an event, while that thread waits for it; the serving
// thread reads on, so the answer arrives at once and the event behind it is
// handled after the batch, in order, never beside it.
TEST(AmiClient, AServedHandlerRunsOnTheReaderAndItsActionsAreAnswered) {
  AnsweringPeer peer("Event: Tick\r\nN: 2\r\n\r\n");
  AmiClientOptions options;
  options.keepalive = false;
  options.actionTimeout = 20s;  // a time-out would mean nobody read the answer
  AmiClient client({"callvane", "secret", "127.0.0.1", std::to_string(peer.port())}, options);
  MessageChannel events(3);
  client.setEventChannel(&events);
  Handled handled;
  std::string value;
  std::thread::id servingThread;
  std::thread serving([&] {
    servingThread = std::this_thread::get_id();
    client.serve(handled.handler([&](const std::string& n) {
      if (n != "1") return;
      Expected<StringMap> answer = client.action({{"Action", "Getvar"}, {"Variable", "X"}});
      value = answer.ok() ? (*answer)["Value"] : answer.error().text;
    }));
  });
  client.connect();
  ASSERT_TRUE(eventually([&] { return client.connected(); }, 10s));
  peer.tick(0);
  ASSERT_TRUE(eventually([&] { return handled.size() == 1; }, 10s));
  peer.tick(1);
  ASSERT_TRUE(eventually([&] { return handled.size() == 3; }, 10s));
  peer.tick(3);
  ASSERT_TRUE(eventually([&] { return handled.size() == 4; }, 10s));
  client.endServing();
  serving.join();
  client.setEventChannel(nullptr);
  client.close();

  EXPECT_EQ(value, "42");
  EXPECT_EQ(handled.ticks, (std::vector<std::string>{"0", "1", "2", "3"}));
  EXPECT_FALSE(handled.overlapped);
  EXPECT_NE(handled.threads[0], servingThread) << "the reader should handle what it read";
}

// The handler waits in delivery (room further on, a frozen peer): the link
// must still be read. The serving thread takes the reading over: pings and
// actions are answered, events queue (and are held while an action waits).
// A stop meanwhile waits for the handler; afterwards every event is handled,
// in order, once.
TEST(AmiClient, AHandlerWaitingInDeliveryLeavesTheLinkRead) {
  AnsweringPeer peer;
  AmiClientOptions options;
  options.pingInterval = 50ms;
  options.pingTimeout = 5s;
  options.actionTimeout = 20s;
  AmiClient client({"callvane", "secret", "127.0.0.1", std::to_string(peer.port())}, options);
  std::atomic<int> errors{0};
  client.onError([&](const std::string&) { ++errors; });
  MessageChannel events(3);
  client.setEventChannel(&events);
  Handled handled;
  Signal gate;
  std::atomic<bool> served{false};
  std::thread serving([&] {
    client.serve(handled.handler([&](const std::string& n) {
      // An announced wait, as every channel's is.
      if (n == "0") gate.receive();
    }));
    served = true;
  });
  client.connect();
  ASSERT_TRUE(eventually([&] { return client.connected(); }, 10s));
  peer.tick(0);
  ASSERT_TRUE(eventually([&] { return handled.size() == 1; }, 10s));
  constexpr int kTicks = 40;
  for (int i = 1; i < kTicks; ++i) {
    peer.tick(i);
    std::this_thread::sleep_for(2ms);
  }
  const int pingsBefore = peer.pings();
  EXPECT_TRUE(eventually([&] { return peer.pings() >= pingsBefore + 3; }, 10s)) << "pings stopped";
  Expected<StringMap> answer = client.action({{"Action", "Getvar"}, {"Variable", "X"}});
  ASSERT_TRUE(answer.ok()) << answer.error().text;
  EXPECT_EQ((*answer)["Value"], "42");
  EXPECT_EQ(handled.size(), 1u) << "handled beside the waiting handler";

  client.endServing();
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(served.load()) << "serve returned while a handler was still under way";
  gate.close();
  serving.join();
  // What was not handled by then goes to the channel.
  while (handled.ticks.size() < static_cast<std::size_t>(kTicks)) {
    auto batch = events.receiveFor(10s);
    ASSERT_TRUE(batch) << "events lost after " << handled.ticks.size();
    for (const AmiMessage& message : *batch) {
      if (message.get("Event") == "Tick") handled.ticks.push_back(message.get("N"));
    }
  }
  EXPECT_TRUE(client.connected());
  EXPECT_EQ(errors.load(), 0) << "the link was lost";
  client.setEventChannel(nullptr);
  client.close();

  std::vector<std::string> expected;
  for (int i = 0; i < kTicks; ++i) expected.push_back(std::to_string(i));
  EXPECT_EQ(handled.ticks, expected);
  EXPECT_FALSE(handled.overlapped);
}

// Events come in small groups while the handler now and then waits: at
// each wait the threads swap roles (the serving thread reads and queues
// meanwhile, then handles what it reads next itself when the other is done
// by then). Every event is handled once, in order, by one thread at a time,
// and both threads take turns.
TEST(AmiClient, OrderHoldsAcrossRoleSwaps) {
  AnsweringPeer peer;
  AmiClientOptions options;
  options.keepalive = false;
  AmiClient client({"callvane", "secret", "127.0.0.1", std::to_string(peer.port())}, options);
  MessageChannel events(3);
  client.setEventChannel(&events);
  Handled handled;
  Signal never;
  std::atomic<int> calls{0};
  std::thread serving([&] {
    client.serve(handled.handler([&](const std::string&) {
      if (++calls % 7 == 0) never.receiveFor(1ms);
    }));
  });
  client.connect();
  ASSERT_TRUE(eventually([&] { return client.connected(); }, 10s));
  constexpr int kGroups = 200;
  constexpr int kPerGroup = 5;
  for (int g = 0; g < kGroups; ++g) {
    std::string group;
    for (int i = 0; i < kPerGroup; ++i) {
      group += "Event: Tick\r\nN: " + std::to_string(g * kPerGroup + i) + "\r\n\r\n";
    }
    peer.send(group);
    std::this_thread::sleep_for(3ms);
  }
  const bool all = eventually([&] { return handled.size() >= kGroups * kPerGroup; }, 30s);
  client.endServing();
  serving.join();
  client.setEventChannel(nullptr);
  client.close();
  ASSERT_TRUE(all) << handled.size();

  std::vector<std::string> expected;
  for (int i = 0; i < kGroups * kPerGroup; ++i) expected.push_back(std::to_string(i));
  EXPECT_EQ(handled.ticks, expected);
  EXPECT_FALSE(handled.overlapped);
  EXPECT_EQ(std::set<std::thread::id>(handled.threads.begin(), handled.threads.end()).size(), 2u);
}

// Actions from several threads are outstanding together, each matched to
// its answer by ActionID and each with its own time limit: six actions to a
// PBX that answers none of them all end after one limit, not six in a row,
// and answers that come in another order than the actions reach the right
// callers.
TEST(AmiClient, ConcurrentActionsEachGetTheirOwnAnswerAndTimeLimit) {
  Listener listener;
  std::atomic<int> received{0};
  std::thread peer([&] {
    const int fd = listener.accept();
    ASSERT_GE(fd, 0);
    sendAll(fd, "Asterisk Call Manager/5.0.1\r\n");
    AmiParser parser(false);
    acceptLogin(fd, parser);
    // Six silent ones, then three answered last first.
    for (int i = 0; i < 6; ++i) {
      if (readMessage(fd, parser).empty()) return;
      ++received;
    }
    std::vector<AmiMessage> asked;
    for (int i = 0; i < 3; ++i) asked.push_back(readMessage(fd, parser));
    for (int i = 2; i >= 0; --i) {
      sendAll(fd, "Response: Success\r\nActionID: " + asked[i].get("ActionID") +
                      "\r\nValue: " + asked[i].get("Variable") + "\r\n\r\n");
    }
    readMessage(fd, parser);  // until the client leaves
    ::close(fd);
  });

  AmiClientOptions options;
  options.keepalive = false;
  options.actionTimeout = 1s;
  AmiClient client({"callvane", "secret", "127.0.0.1", std::to_string(listener.port())}, options);
  client.connect();
  ASSERT_TRUE(eventually([&] { return client.connected(); }));

  std::vector<std::thread> callers;
  std::vector<std::chrono::steady_clock::duration> took(6);
  std::vector<std::string> errors(6);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 6; ++i) {
    callers.emplace_back([&, i] {
      Expected<StringMap> answer = client.action({{"Action", "Originate"}});
      took[i] = std::chrono::steady_clock::now() - start;
      errors[i] = answer.ok() ? (*answer)["Error"] : answer.error().text;
    });
  }
  for (auto& caller : callers) caller.join();
  for (int i = 0; i < 6; ++i) EXPECT_EQ(errors[i], "Timeout");
  // One limit each, side by side: all six end together, well before the
  // six seconds that actions served one after another would take.
  const auto slowest = *std::max_element(took.begin(), took.end());
  const auto fastest = *std::min_element(took.begin(), took.end());
  EXPECT_GE(fastest, 990ms);
  EXPECT_LT(slowest - fastest, 2s);
  EXPECT_EQ(received.load(), 6);

  callers.clear();
  std::vector<std::string> values(3);
  for (int i = 0; i < 3; ++i) {
    callers.emplace_back([&, i] {
      // One after another on the wire, so the peer sees them in this order.
      std::this_thread::sleep_for(std::chrono::milliseconds(100 * i));
      Expected<StringMap> answer = client.action({{"Action", "Getvar"}, {"Variable", "V" + std::to_string(i)}}, 10s);
      values[i] = answer.ok() ? (*answer)["Value"] : answer.error().text;
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(values, (std::vector<std::string>{"V0", "V1", "V2"}));
  client.close();
  peer.join();
}

}  // namespace
}  // namespace callvane
