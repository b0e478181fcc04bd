// AmiClient: one logged-in connection to the Asterisk Manager Interface,
// kept up for as long as the client lives.
//
// connect() starts a connection loop on its own thread: dial, read the
// greeting, log in, then read messages until the link is lost, report the
// failure and start over. While logged in a keep-alive thread pings the PBX;
// a ping without answer counts as a lost link. Every message read (answers
// taken by a waiting action excepted) goes, with "#" and "Time" added, to the
// event channel in arrival order, batched per socket read; that send blocks
// while the channel is full, which pushes back on the PBX through the socket,
// except while an action waits for its answer: then the reader holds the
// events (up to a number of bytes) and reads on to reach it.
//
// Callbacks run on the connection-loop thread, one at a time, and may block:
// the next attempt waits for them (that is how a caller adds a back-off).
// All public members are thread-safe. Actions from several threads are
// outstanding at the same time on the one connection, each matched to its
// answer by its ActionID and each with its own time limit; the actions of
// one thread go out in the order it sends them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "ami/ami_parser.h"
#include "common/channel.h"
#include "common/error.h"
#include "common/event_source.h"
#include "common/json.h"

namespace callvane {

// Messages as the client reads them (headers with "#" and "Time" added),
// handed on in batches: all complete messages of one socket read.
using MessageBatch = std::vector<AmiMessage>;
using MessageChannel = Channel<MessageBatch>;

struct AmiSettings {
  std::string user;      // empty: "admin"
  std::string password;  // sent as given, also when empty; never logged
  std::string host;      // empty: "127.0.0.1"
  std::string port;      // empty: "5038"
};

// Intervals of the client; tests shorten them.
struct AmiClientOptions {
  bool keepalive = true;
  std::chrono::milliseconds actionTimeout{1000};
  std::chrono::milliseconds dialTimeout{10000};  // also bounds greeting and login
  std::chrono::milliseconds pingInterval{5000};
  std::chrono::milliseconds pingTimeout{3000};
  std::chrono::milliseconds retryDelay{1000};  // after each failed or lost connection
  // While an action waits and the event channel is full, the reader holds
  // events up to this many bytes and reads on; past it the PBX waits.
  std::size_t maxHeldBytes = 64 << 20;
};

class AmiClient {
 public:
  using Callback = std::function<void(const std::string& message)>;

  AmiClient(AmiSettings settings, AmiClientOptions options = {});
  ~AmiClient();  // close()
  AmiClient(const AmiClient&) = delete;
  AmiClient& operator=(const AmiClient&) = delete;

  // Set both before connect(). "connect" gets the greeting line after each
  // login; "error" gets the failure text ("AMI Reconnect failed",
  // "Asterisk connection error: %s", "Asterisk login error: %s",
  // "AMI Connect error: %s", "ping timeout").
  void onConnect(Callback callback) { onConnect_ = std::move(callback); }
  void onError(Callback callback) { onError_ = std::move(callback); }

  // Where messages go; nullptr drops them. It must be a buffered channel
  // that nobody else sends on, and outlive its use: reset it (or close the
  // client) before destroying the channel.
  void setEventChannel(MessageChannel* channel) { events_.store(channel); }

  // Starts the connection loop; later calls do nothing.
  void connect();
  // Ends the connection and joins the client's threads. Idempotent.
  void close();

  bool connected() const { return connected_.load(); }
  // The most bytes of events the reader has held at once (see maxHeldBytes).
  std::size_t peakHeldBytes() const { return peakHeld_.load(); }

  // Sends an action and waits for the message with its ActionID (one is
  // made up when the headers have none). After the timeout (the action
  // timeout when zero) the answer is the map {"Error": "Timeout"}. Fails with
  // kind Invalid, sending nothing, when a header holds a CR or LF, and with
  // kind Closed when not logged in.
  Expected<StringMap> action(StringMap headers, std::chrono::milliseconds timeout = {});
  // Sends an action without waiting for anything: its answer, and the
  // events that follow it (a list, say), go to the event channel like any
  // message. Returns the ActionID it went with (made up when the headers have
  // none). Fails as action() does.
  Expected<std::string> send(StringMap headers);

 private:
  struct Pending {
    std::string actionId;
    Channel<StringMap> reply{1};
  };

  void loop();
  void keepalive();
  // One connection from dial to loss; returns the failure text to report
  // (empty when the client is closing).
  std::string session();
  std::string login(int fd, class AmiParser& parser);
  // Adds "#" and "Time" (`readTime`: when its bytes were read), answers a
  // waiting action, and queues the message for the next flush().
  void deliver(AmiMessage message, const std::string& readTime);
  void flush();
  bool actionWaiting();
  // Sends and registers the action; the caller then waits on its reply.
  Expected<std::shared_ptr<Pending>> start(StringMap headers);
  // Waits for the answer; the action is forgotten afterwards.
  std::optional<StringMap> await(const std::shared_ptr<Pending>& pending, std::chrono::milliseconds timeout);
  // Handles a message that carries the ActionID of a waiting action; returns
  // whether the message stops here (it is the answer).
  bool answer(const AmiMessage& message, std::string_view actionId);
  // Shuts the socket down so the blocked reader wakes and the loop moves on.
  void dropLink(const char* reason);

  const AmiSettings settings_;
  const AmiClientOptions options_;
  Callback onConnect_;
  Callback onError_;
  std::atomic<MessageChannel*> events_{nullptr};
  std::atomic<bool> connected_{false};
  std::atomic<bool> started_{false};
  // Bumped whenever the reader blocks on a full event channel: a ping that
  // waited behind such a stall is not a sign of a dead link.
  std::atomic<std::uint64_t> stalls_{0};
  std::atomic<bool> stalled_{false};
  std::atomic<std::size_t> peakHeld_{0};
  Signal stop_;  // closed by close()

  std::mutex writeMu_;  // held while writing to the socket and while closing it

  std::mutex stateMu_;
  int fd_ = -1;                       // guarded by stateMu_; owned by the loop thread
  // Actions waiting for their answers, by ActionID. Guarded by stateMu_.
  std::unordered_map<std::string, std::shared_ptr<Pending>> pending_;
  std::string lossReason_;            // guarded by stateMu_; why the link was dropped on purpose
  std::uint64_t sequence_ = 0;        // loop thread only: "#" of the next message
  MessageBatch batch_;                // loop thread only: messages not yet handed on
  std::size_t batchBytes_ = 0;        // loop thread only: what batch_ holds, in bytes
  std::size_t compacted_ = 0;         // loop thread only: batch_'s first messages already compacted

  std::thread loopThread_;
  std::thread keepaliveThread_;
};

}  // namespace callvane
