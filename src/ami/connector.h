// Connector: the service's live link to the PBX.
//
// It keeps one AMI client logged in (reconnecting with a back-off of 1, 2,
// 4 ... 60 seconds), filters the incoming messages through the black list and
// the UserEvent white list, records and optionally prints what passes, and
// hands it to the event parser. In the other direction it runs AMI actions
// for the processor (channel variables, endpoint details) and for the command
// API.
//
// Threads: Listen runs on the parser's calling thread, and the batches go
// to the parser on it or on the AMI client's reading thread, whichever read
// them (one at a time, in order; see AmiClient::serve); Action and the calls
// built on it may come from any thread at the same time (they are served one
// after another). link() and the counters may be read from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "ami/ami_client.h"
#include "ami/recorder.h"
#include "common/channel.h"
#include "common/error.h"
#include "common/event_source.h"
#include "common/json.h"
#include "common/metrics.h"

namespace callvane {

// Headers of an AMI action, and of its response.
using ActionParams = StringMap;

// AMI actions as the command API uses them.
class Provider {
 public:
  virtual ~Provider() = default;
  // Runs the action (named by `action` unless empty, else by params'
  // "Action"); true when the response's "Response" is "Success".
  virtual std::pair<ActionParams, bool> Action(const std::string& action, ActionParams params) = 0;
  virtual std::pair<std::string, bool> GetChannelVar(const std::string& channel, const std::string& variable) = 0;
  virtual bool SetChannelVar(const std::string& channel, const std::string& variable, const std::string& value) = 0;
  // Whether the link to the PBX is up: while it is down an action can only fail.
  virtual bool connected() const { return true; }
};

// Timing of the connector; tests shorten it.
struct ConnectorOptions {
  AmiClientOptions client;
  std::chrono::milliseconds firstLoginWait{3000};
  std::chrono::milliseconds backoffUnit{1000};  // the back-off counts in these
  int backoffCap = 60;                          // largest back-off, in units
  std::FILE* verboseOut = stdout;               // where SetVerbose prints events
};

// The PBX link as an operator sees it.
struct AmiLink {
  bool loggedIn = false;
  std::int64_t sinceUnixNanos = 0;  // the last login, or the loss after it
  std::uint64_t reconnects = 0;     // logins after the first
  std::uint64_t events = 0;         // events passed on to the parser
};

class Connector : public EventReader, public HintDetailer, public Provider {
 public:
  // Connects and logs in; fails with "cannot connect to ami" (and ": " and
  // the last attempt's failure, when there was one) when the first
  // login has not succeeded within the first-login wait. The recorder, when
  // given, must outlive the connector.
  static Expected<std::unique_ptr<Connector>> NewConnector(const AmiSettings& settings, Recorder* recorder,
                                                           ConnectorOptions options = {});
  ~Connector() override;  // Stop(), then closes the link

  // Call these before Listen.
  void SetEventHandler(EventChannel* channel) override { defaultChannel_ = channel; }
  // Each batch goes to `deliver` instead of the channel, on the thread that
  // read it from the PBX when nobody else is processing (no thread
  // hand-over on the live path), else on Listen's; one at a time, in order.
  bool SetBatchDelivery(BatchDelivery deliver) override {
    deliver_ = std::move(deliver);
    return true;
  }
  void SetDevMode() { dev_ = true; }  // no presence snapshot at start
  void SetVerbose() { verbose_ = true; }
  // Counts messages received and dropped, and reconnections, on `registry`,
  // which must outlive the connector.
  Error attachMetrics(metrics::Registry& registry);

  // Forwards events until Stop(); a second call returns at once. Messages
  // that arrived since the first login are forwarded first. After every
  // login (the first included) it asks the PBX for its live channels
  // (CoreShowChannels) and conference members (MeetmeList) without waiting:
  // the lists come as events like any other (CoreShowChannel ...
  // CoreShowChannelsComplete, MeetmeList ... MeetmeListComplete), are
  // recorded and passed on, and the event thread brings the model to them,
  // so it catches up with what happened while the link was down. MeetmeList's
  // "No active conferences." answer is passed on as an empty list's end;
  // other refusals (no MeetMe module) are left at that. Outside development
  // mode it also asks for the extension states again.
  void Listen() override;
  // Makes Listen return; the link itself stays up until destruction.
  void Stop();

  std::pair<ActionParams, bool> Action(const std::string& action, ActionParams params) override;
  // Records the answer as a "Variable" line so a replay can give it again.
  std::pair<std::string, bool> GetChannelVar(const std::string& channel, const std::string& variable) override;
  bool SetChannelVar(const std::string& channel, const std::string& variable, const std::string& value) override;
  bool HintDetailRequest(const std::string& hint) override;

  bool connected() const override { return ami_->connected(); }
  AmiLink link() const;

 private:
  Connector(const AmiSettings& settings, Recorder* recorder, ConnectorOptions options);
  void onConnect(const std::string& greeting);
  void onError(const std::string& message);
  // Filters one message; what passes joins `out` with its JSON.
  void forward(const AmiMessage& event, std::vector<AmiEvent>& out);
  // The answer to a list asked for by catchUp: an empty conference list
  // stands in the stream as its end; anything else is dropped.
  std::optional<AmiEvent> refusedList(const AmiMessage& response);
  // Filters what some socket reads brought and passes it on in one go.
  void handle(std::vector<MessageBatch>& batches);
  // Hands a batch to the parser: recorded, printed, delivered.
  void pass(std::unique_ptr<EventList> batch);
  // After a login: asks for the extension states and the lists.
  void catchUp();
  // The events of one read, printed with one write and recorded with one write.
  void print(const std::vector<AmiEvent>& events);
  void record(const std::vector<AmiEvent>& events);

  const ConnectorOptions options_;
  Recorder* rec_;
  EventChannel* defaultChannel_ = nullptr;
  BatchDelivery deliver_;  // when set, used instead of defaultChannel_
  bool dev_ = false;
  bool verbose_ = false;
  // The handling thread's (see handle): reused for every batch.
  std::vector<Recorder::Line> recordLines_;

  // Set by the client's callbacks, which run on its connection thread.
  std::atomic<int> backoff_{1};  // N, in back-off units
  std::atomic<bool> firstConnect_{true};
  std::atomic<bool> up_{false};
  std::atomic<std::int64_t> since_{0};  // unix nanoseconds
  std::atomic<std::uint64_t> reconnects_{0};
  std::atomic<std::uint64_t> forwarded_{0};
  std::atomic<std::uint64_t> logins_{0};
  std::uint64_t caughtUp_ = 0;  // handling thread: the logins whose catch-up was asked for
  // Handling thread: the ActionIDs of the lists asked for whose answer has
  // not come yet.
  std::string channelListId_;
  std::string meetmeListId_;
  // Set by attachMetrics before Listen; absent without a registry.
  metrics::Counter* received_ = nullptr;
  metrics::Counter* dropped_ = nullptr;
  metrics::Counter* reconnectCount_ = nullptr;
  Signal connected_;  // closed at the first login
  Signal stop_;       // closed by the destructor: cuts a back-off wait short

  // Messages from the client; buffered from the first login so that none is
  // lost before Listen starts. Closed by Stop(). Each element is the batch of
  // one socket read (at most 64 KiB of messages). Three of them: while the
  // processor waits for an action's answer, the client
  // can still read that far ahead (and so take the answer) before it
  // pushes back on the PBX.
  MessageChannel events_{3, ChannelWait::Sleep};
  std::mutex listenMu_;
  std::mutex lastErrorMu_;
  std::string lastError_;   // guarded by lastErrorMu_: the last failed attempt's message
  bool listening_ = false;  // guarded by listenMu_

  std::unique_ptr<AmiClient> ami_;  // last member: destroyed first, while the rest still exists
};

}  // namespace callvane
