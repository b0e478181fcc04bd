// Processor: owns the call model, keeps the event clock and runs the handler
// of each AMI event. Every method runs on the parser's dispatcher thread
// unless it says otherwise; handlers therefore see events one at a time, in
// the order the source delivered them.
//
// After each handler the model's cycle collector frees the loops of channel
// relations the event left unreachable (see tracking/channel.h); handlers
// and tests that change the model outside Process run inside a
// tracking::CycleCollector::Scope and call model().collector().collect().
#pragma once

#include <simdjson.h>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/channel.h"
#include "common/event_source.h"
#include "common/time.h"
#include "tracking/model.h"
#include "uni/uni_phone_event.h"

namespace callvane {

// One event as handlers receive it: the JSON text and its parsed object,
// or, when the source has read it already (the replay does), all its
// headers instead of the object: every value a text, keys ascending in
// byte order.
struct EventJson {
  std::string_view text;
  simdjson::dom::object object;  // unused when indexed
  std::span<const EventField> fields{};
  bool indexed = false;
};

class Processor {
  // Looks handlers up by the event name as it stands in the source's buffer.
  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };

 public:
  using Handler = std::function<void(const EventJson&)>;

  Processor(const std::string& pbx, VarGetter* varGetter);
  Processor(const Processor&) = delete;
  Processor& operator=(const Processor&) = delete;

  // Where universal events go: one at a time over `handler`, each send
  // waiting until the consumer has taken it (the event router), or, with
  // SetEventBatchHandler, collected and handed to a function by
  // flushEvents() (the development printer, which the parser flushes after
  // every batch of AMI events). Set one of them before processing starts.
  // The handler may take the events out of the batch (the router's does).
  using EventBatchHandler = std::function<void(std::vector<UniPhoneEvent>&)>;
  void SetEventHandler(Channel<UniPhoneEvent>* handler) { handler_ = handler; }
  void SetEventBatchHandler(EventBatchHandler handler) { batchHandler_ = std::move(handler); }
  // Calls the batch handler, on this thread, with the universal events
  // collected since the last flush, and returns once it has returned.
  // Nothing without one.
  void flushEvents();
  void SetHintDetailer(HintDetailer* detailer) { h_ = detailer; }
  void SetCallLifetime(std::chrono::nanoseconds lifetime) { callLifetime_ = lifetime; }
  // What a call reports after its state changed and its detail record was
  // stamped: the event emission installs it. Without it nothing is emitted.
  void SetCallEmitter(std::function<void(tracking::Call&)> emitter) { callEmitter_ = std::move(emitter); }

  // Dispatches one event by name; unknown names are ignored without moving the clock.
  void Process(std::string_view eventName, std::string_view eventJson);
  // The same for an event its source has already parsed (the replay parses
  // each record line once, for its filter and for the handler alike).
  void Process(std::string_view eventName, const EventJson& event);

  // Emits a universal event; blocks until the consumer has taken it.
  void emit(UniPhoneEvent event);

  tracking::Model& model() { return m_; }
  const Time& time() const { return time_; }
  bool freepbx() const { return freepbx_; }
  VarGetter* varGetter() const { return v_; }
  HintDetailer* hintDetailer() const { return h_; }
  bool hasEventOutput() const { return handler_ != nullptr || batchHandler_ != nullptr; }
  // Whether anyone reads the universal records. The development printer
  // without -v takes every event and prints none: told so, the processor
  // makes no records (and drops those others emit), while calls are
  // followed, stamped and reported to the emission all the same.
  void SetRecordsUnread(bool unread) { recordsUnread_ = unread; }
  bool recordsRead() const { return hasEventOutput() && !recordsUnread_; }

  // Registers (or replaces) the handler of an AMI event name.
  void registerHandler(std::string name, Handler handler) { parsers_[std::move(name)] = std::move(handler); }
  bool handles(std::string_view name) const { return parsers_.find(name) != parsers_.end(); }

  // Logs "JSON unmarshaling failed" for a record a handler could not decode.
  static void logUnmarshalError(std::string_view error, std::string_view json);

  // Reads the named text headers of an event into the given strings, names
  // matched without regard to letter case; a missing header stays as it is.
  // A header that is not a text makes the event unreadable: the error is
  // logged and false returned, and the handler drops the event.
  static bool unmarshal(const EventJson& event,
                        std::initializer_list<std::pair<std::string_view, std::string*>> headers);
  // The same into views of the event's own buffers, valid while the handler
  // runs: a handler that keeps a header copies it where it keeps it.
  static bool unmarshal(const EventJson& event,
                        std::initializer_list<std::pair<std::string_view, std::string_view*>> headers);

  // Groups. getGroup translates the id once through the model's idMap and
  // creates the group when missing; getOnlyExistedGroup never creates.
  std::shared_ptr<tracking::Group> getGroup(const std::string& id);
  std::shared_ptr<tracking::Group> getOnlyExistedGroup(const std::string& id) const;
  // Moves `source` into `target`: its calls, then its relations (which may
  // detect further calls); drops everything else of it. A frozen source, or
  // a source that is the target, is left alone.
  void merge(const std::shared_ptr<tracking::Group>& target, const std::shared_ptr<tracking::Group>& source);

  // Channels.
  // The live other half of a Local pair, or none.
  std::shared_ptr<tracking::Channel> findSiblingChannel(const tracking::Channel& local) const;
  // A channel variable: the cached value, else asked from the PBX and cached
  // on success. A failed read gives "" and is not remembered.
  std::string getVar(tracking::Channel& channel, const std::string& variable);

  // The hook every call reports its state changes to (and every group its
  // new calls): installs itself on the call, stamps the detail record and
  // hands the call to the emitter. Calls to oneself, calls without a state
  // and calls while no event output is attached are not stamped.
  void onNewCallState(tracking::Call& call);
  // Advances the detail-record clock of a call from the event clock.
  void updateTime(tracking::Call& call) const;

  // Sets the event clock directly (replay tools and tests).
  void setTimeForTest(const Time& time) { time_ = time; }

 private:
  void setTime(const EventJson& event);
  void clearGarbage();
  using Parsers = std::unordered_map<std::string, Handler, StringHash, std::equal_to<>>;
  void run(Parsers::const_iterator handler, const EventJson& event);

  Parsers parsers_;
  tracking::Model m_;
  std::function<void(tracking::Call&)> callEmitter_;
  VarGetter* v_;
  HintDetailer* h_ = nullptr;
  Channel<UniPhoneEvent>* handler_ = nullptr;
  EventBatchHandler batchHandler_;
  std::mutex pendingMu_;
  std::vector<UniPhoneEvent> pending_;   // guarded by pendingMu_: collected for the batch handler
  std::vector<UniPhoneEvent> flushing_;  // dispatcher thread only: the batch being handed out
  Time time_;
  std::chrono::nanoseconds callLifetime_{0};
  bool recordsUnread_ = false;
  bool freepbx_;
  simdjson::dom::parser json_;
};

}  // namespace callvane
