// Streamed responses: the Stream's own rules (order, the backlog bound, the
// two ways it ends) and the server sending one over a real connection:
// pieces as they come, a heartbeat on a quiet stream, the client hanging
// up, a client that stops reading, and the server closing under a stream.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "http/server.h"
#include "../ami/test_support.h"
#include "test_support.h"

namespace callvane::http {
namespace {

using namespace std::chrono_literals;
using testing::RawClient;

std::string joined(const Stream::Taken& taken) {
  std::string out;
  for (const auto& piece : taken.pieces) out += *piece;
  return out;
}

TEST(StreamTest, KeepsOrderWithinItsBoundAndEndsTwoWays) {
  struct Case {
    const char* name;
    std::size_t limit;
    std::vector<std::string> writes;
    bool endAfter;
    std::vector<bool> accepted;
    std::string taken;
    bool ended;
    bool overflowed;
  };
  const std::vector<Case> cases = {
      {"in order", 100, {"a", "bc", "def"}, false, {true, true, true}, "abcdef", false, false},
      {"exactly the bound", 4, {"ab", "cd"}, false, {true, true}, "abcd", false, false},
      // Past the bound the client is dropped: nothing more is sent, the
      // backlog is thrown away and later writes fail.
      {"past the bound", 4, {"ab", "cde", "f"}, false, {true, false, false}, "", true, true},
      {"one piece larger than the bound", 2, {"abc"}, false, {false}, "", true, true},
      // An end from the writer still sends what is queued.
      {"ended by the writer", 100, {"ab"}, true, {true}, "ab", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stream stream(c.limit);
    for (std::size_t i = 0; i < c.writes.size(); ++i) EXPECT_EQ(stream.write(c.writes[i]), c.accepted[i]) << i;
    if (c.endAfter) stream.end();
    EXPECT_EQ(stream.over(), c.ended);
    if (c.ended) {
      EXPECT_FALSE(stream.write("late"));
    }
    const auto taken = stream.take();
    EXPECT_EQ(joined(taken), c.taken);
    EXPECT_EQ(taken.ended, c.ended);
    EXPECT_EQ(taken.overflowed, c.overflowed);
  }
}

TEST(StreamTest, TakenBytesMakeRoomAndAGoneClientRefusesWrites) {
  Stream stream(4);
  EXPECT_TRUE(stream.write("abcd"));
  EXPECT_EQ(stream.take().bytes, 4u);
  EXPECT_TRUE(stream.write("efgh"));  // the connection took the first four
  int wakes = 0;
  stream.attach([&] { ++wakes; });
  EXPECT_TRUE(stream.write("")) << "an empty piece fits anywhere";
  EXPECT_EQ(wakes, 1);
  stream.take();
  stream.write("");
  EXPECT_EQ(wakes, 2) << "one wake per take";
  stream.detach();
  EXPECT_TRUE(stream.over());
  EXPECT_FALSE(stream.write("x"));
}

// A server with one streamed route; each request's stream is handed to the test.
class StreamServerTest : public ::testing::Test {
 protected:
  void start(ServerOptions options = {}, std::size_t limit = 1 << 20) {
    server_ = std::make_unique<Server>(options);
    server_->router().add("/stream", Match::Exact, Runs::Inline, [this, limit](Request&, const Reply& reply) {
      auto stream = std::make_shared<Stream>(limit);
      stream->write("first\n");
      Response r(200);
      r.header("Content-Type", "text/event-stream");
      r.stream = stream;
      reply.send(std::move(r));
      streams_.send(stream);
    });
    server_->setAddress("127.0.0.1:0");
    ASSERT_FALSE(server_->start());
  }
  // Asks for the stream on `client`; the server's side of it, or null.
  std::shared_ptr<Stream> open(RawClient& client) {
    if (!client.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n")) return nullptr;
    auto stream = streams_.receiveFor(10s);
    return stream ? *stream : nullptr;
  }

  std::unique_ptr<Server> server_;
  Channel<std::shared_ptr<Stream>> streams_{16};
};

TEST_F(StreamServerTest, SendsPiecesAsTheyComeThenClosesWhenTheStreamEnds) {
  start();
  RawClient client(server_->port());
  auto stream = open(client);
  ASSERT_TRUE(stream);
  std::string got = client.receiveOnce(5s);
  for (int i = 0; i < 50 && got.find("first\n") == std::string::npos; ++i) got += client.receiveOnce(100ms);
  const auto headEnd = got.find("\r\n\r\n");
  ASSERT_NE(headEnd, std::string::npos) << got;
  const std::string head = got.substr(0, headEnd);
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("Content-Type: text/event-stream"), std::string::npos);
  EXPECT_NE(head.find("Connection: close"), std::string::npos);
  EXPECT_EQ(head.find("Content-Length"), std::string::npos) << "a stream has no length";
  EXPECT_EQ(got.substr(headEnd + 4), "first\n");

  EXPECT_TRUE(stream->write("second\n"));
  std::string more = client.receiveOnce(5s);
  EXPECT_EQ(more, "second\n");
  stream->write("last\n");
  stream->end();
  EXPECT_EQ(client.receive(5s), "last\n");
  EXPECT_TRUE(client.peerClosed(1s));
}

TEST_F(StreamServerTest, AQuietStreamGetsHeartbeatComments) {
  ServerOptions options;
  options.streamHeartbeat = 50ms;
  start(options);
  RawClient client(server_->port());
  auto stream = open(client);
  ASSERT_TRUE(stream);
  std::string got;
  for (int i = 0; i < 100 && got.find(":\n\n:\n\n") == std::string::npos; ++i) got += client.receiveOnce(100ms);
  EXPECT_NE(got.find("first\n:\n\n:\n\n"), std::string::npos) << got;
  EXPECT_FALSE(stream->over());
}

TEST_F(StreamServerTest, AClientThatHangsUpEndsTheStream) {
  start();
  RawClient client(server_->port());
  auto stream = open(client);
  ASSERT_TRUE(stream);
  client.receiveOnce(5s);
  client.close();
  EXPECT_TRUE(callvane::testing::eventually([&] { return stream->over(); })) << "the writer learns the client is gone";
}

TEST_F(StreamServerTest, AClientThatStopsReadingIsDroppedNotWaitedFor) {
  start({}, 256 * 1024);
  RawClient client(server_->port());
  auto stream = open(client);
  ASSERT_TRUE(stream);
  // The client reads nothing: once the socket buffers are full, the backlog
  // grows past its bound and the next write fails instead of waiting.
  const std::string piece(4096, 'x');
  std::size_t written = 0;
  bool refused = false;
  for (; written < (256u << 20); written += piece.size()) {
    if (!stream->write(piece)) {
      refused = true;
      break;
    }
    if (written % (1 << 20) == 0) std::this_thread::sleep_for(1ms);  // let the server fill the socket
  }
  EXPECT_TRUE(refused) << written << " bytes written without a refusal";
  EXPECT_TRUE(stream->over());
  EXPECT_TRUE(client.peerClosed(10s)) << "the server closed the connection";
}

TEST_F(StreamServerTest, ClosingTheServerEndsOpenStreams) {
  start();
  std::vector<std::unique_ptr<RawClient>> clients;
  std::vector<std::shared_ptr<Stream>> streams;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<RawClient>(server_->port()));
    streams.push_back(open(*clients.back()));
    ASSERT_TRUE(streams.back());
  }
  auto closed = std::async(std::launch::async, [&] { server_->close(); });
  for (auto& client : clients) EXPECT_TRUE(client->peerClosed(10s));
  closed.get();
  for (auto& stream : streams) EXPECT_TRUE(stream->over());
}

}  // namespace
}  // namespace callvane::http
