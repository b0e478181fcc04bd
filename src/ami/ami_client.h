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
// A consumer that would only sleep until the reader hands it a batch can
// instead serve(): then the thread that read a batch handles it itself while
// nobody else is handling one, with no other thread woken. Before that
// thread waits for anything (an action's answer, room further on) it hands
// the reading to the serving thread, which reads on, answers actions and
// queues the events meanwhile; the two simply swap roles.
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
#include <condition_variable>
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
#include "common/nano_stamp.h"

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

  // Runs `handler` on the batches of the event channel, in order, one call
  // at a time, each with all that was queued (oldest first), either on the
  // calling thread or on the reader's, which then reads nothing until the
  // handler returns or waits (see wait_hook.h). The calling thread reads
  // meanwhile when the reader is busy handling. Returns after endServing(),
  // once what was queued is handled and no call is under way; a thread
  // blocked in the handler holds that up. One serving thread at a time.
  using BatchHandler = std::function<void(std::vector<MessageBatch>& batches)>;
  void serve(BatchHandler handler);
  // Makes serve() return (also when called before it); events read after it
  // go to the channel, which the caller closes.
  void endServing();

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
  // Reads and hands on while this thread holds the reading role and the
  // link is up. The serving thread reads `interruptible`: it also wakes for
  // endServing() and gives the role back once nobody else is handling.
  void readWhileHolding(bool interruptible);
  // The connection loop's part of a session's reading; returns the failure.
  std::string readPhase();
  // The reading role's holder ends the session's reading with `failure`.
  void fail(const std::string& failure);
  // Handles `work`, then what was queued meanwhile, until nothing is
  // queued; the caller holds the processing role and gives it up here.
  void handleBatches(std::vector<MessageBatch> work);
  // Moves the queued batches to `work`; roleMu_ held.
  void takeQueued(std::vector<MessageBatch>& work);
  // Someone is about to wait for the link: when the reader is busy
  // handling, the other thread takes the reading over.
  void needReader();
  // Wakes the serving thread, waiting or reading; roleMu_ held.
  void wakeServer();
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
  int fd_ = -1;  // guarded by stateMu_; owned by the loop thread
  // Actions waiting for their answers, by ActionID. Guarded by stateMu_.
  std::unordered_map<std::string, std::shared_ptr<Pending>> pending_;
  std::string lossReason_;      // guarded by stateMu_; why the link was dropped on purpose
  std::uint64_t sequence_ = 0;  // reading role: "#" of the next message
  MessageBatch batch_;          // reading role: messages not yet handed on
  std::size_t batchBytes_ = 0;  // reading role: what batch_ holds, in bytes
  std::size_t compacted_ = 0;   // reading role: batch_'s first messages already compacted

  // Who reads the link and who handles batches (see serve()). A thread
  // holding the reading role while handling is not reading: the other one
  // may take the role from it then.
  class Handover;
  std::mutex roleMu_;
  std::condition_variable roleCv_;
  BatchHandler handler_;       // guarded by roleMu_; read by the processing role's holder
  bool serving_ = false;       // guarded by roleMu_
  bool serveEnded_ = false;    // guarded by roleMu_
  bool linkOpen_ = false;      // guarded by roleMu_: a session is in its reading phase
  std::string readFailure_;    // guarded by roleMu_: why the reading phase ended
  std::thread::id reader_;     // guarded by roleMu_: the reading role's holder
  std::thread::id processor_;  // guarded by roleMu_: the processing role's holder
  std::thread::id server_;     // guarded by roleMu_: the thread in serve()
  int wakeFd_ = -1;            // eventfd: wakes the serving thread from its poll
  // The reading role's state: touched only by its holder.
  AmiParser* parser_ = nullptr;
  int readFd_ = -1;
  std::string readTime_;
  NanoStamp stamp_;  // writes readTime_
  std::vector<char> buffer_;

  std::thread loopThread_;
  std::thread keepaliveThread_;
};

}  // namespace callvane
