// Durable call records: the CDR writer's records and details stored in a
// JetStream stream, each acknowledged by the stream before it counts as
// sent.
//
// Messages go out as requests carrying a Nats-Msg-Id header, so a message
// sent again after a lost acknowledgement is stored once (within the
// stream's duplicate window). Up to `inFlight` requests are out at a time,
// in hand-over order, and answers are matched by their reply subject. When
// one fails or is not answered in time, everything not yet acknowledged is
// sent again from the oldest, one at a time until the stream answers, then
// pipelined again: a message can land at most one window after its
// neighbours, and none is dropped.
//
// Every message is first appended to a spool file (synced) and marked there
// once acknowledged; at start the messages left unacknowledged by the last
// run are sent before anything new. A stop logs each record (or detail) still
// unacknowledged ("cdr not acknowledged by the stream at shutdown") and
// leaves it in the spool.
//
// add() is called by one thread (the CDR writer); the rest from the owner.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/channel.h"
#include "queue/jetstream.h"
#include "queue/queue.h"

namespace callvane::delivery {

struct StreamMsg {
  std::string subject;
  std::string id;  // the Nats-Msg-Id
  std::string data;
};

struct CdrStreamOptions {
  queue::StreamConfig stream;
  std::string spoolPath;  // empty: no spool (tests)
  std::size_t inFlight = 256;
  std::chrono::milliseconds ackTimeout{5000};
  // How often a stream that could not be made sure of is asked again.
  std::chrono::milliseconds retryEvery{2000};
};

class CdrStream {
 public:
  CdrStream(queue::Queue& mq, CdrStreamOptions options);
  ~CdrStream();  // Stop() with no time left

  // Reads the spool and starts the sender, which first makes sure the stream
  // exists (in the background, retrying: callvane starts whatever NATS
  // says). Fails only when the spool cannot be opened.
  Error Start();
  // Hands messages over in order; they are in the spool when it returns.
  void add(std::vector<StreamMsg> msgs);
  // Goes on sending until everything is acknowledged or `deadline`, then
  // logs what is left. Idempotent.
  void Stop(std::chrono::steady_clock::time_point deadline);

  // Messages handed over (or read from the spool) and not yet acknowledged.
  std::uint64_t waiting() const { return waiting_.load(); }
  std::uint64_t acknowledged() const { return acknowledged_.load(); }
  // Whether the stream was found or created.
  bool ready() const { return ready_.load(); }

 private:
  struct Entry;
  void run();
  bool ensureStream();
  std::vector<StreamMsg> loadSpool();
  void spoolAcked(const std::vector<std::string>& ids);

  queue::Queue& mq_;
  const CdrStreamOptions options_;
  Channel<std::vector<StreamMsg>> incoming_{1 << 16};
  std::shared_ptr<Channel<queue::AsyncReply>> replies_;
  std::thread sender_;
  std::atomic<std::int64_t> stopAt_{0};  // steady-clock ticks; 0 while running
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> waiting_{0}, acknowledged_{0};
  std::atomic<bool> ready_{false};
  std::vector<StreamMsg> restored_;  // from the spool, sent first

  std::mutex spoolMu_;
  std::FILE* spool_ = nullptr;      // guarded by spoolMu_
  std::uint64_t spoolAdded_ = 0;    // guarded by spoolMu_: messages the file holds
  std::uint64_t spoolAcked_ = 0;    // guarded by spoolMu_: of those, marked acknowledged
};

}  // namespace callvane::delivery
