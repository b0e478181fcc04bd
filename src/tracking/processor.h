// Processor: owns the call model, keeps the event clock and runs the handler
// of each AMI event. Every method runs on the parser's dispatcher thread
// unless it says otherwise; handlers therefore see events one at a time, in
// the order the source delivered them.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <simdjson.h>

#include "common/channel.h"
#include "common/time.h"
#include "tracking/event_source.h"
#include "tracking/model.h"
#include "uni/uni_phone_event.h"

namespace callvane {

// One event as handlers receive it: the JSON text and its parsed object.
struct EventJson {
  std::string_view text;
  simdjson::dom::object object;
};

class Processor {
 public:
  using Handler = std::function<void(const EventJson&)>;

  Processor(const std::string& pbx, VarGetter* varGetter);
  Processor(const Processor&) = delete;
  Processor& operator=(const Processor&) = delete;

  void SetEventHandler(Channel<UniPhoneEvent>* handler) { handler_ = handler; }
  void SetHintDetailer(HintDetailer* detailer) { h_ = detailer; }
  void SetCallLifetime(std::chrono::nanoseconds lifetime) { callLifetime_ = lifetime; }

  // Dispatches one event by name; unknown names are ignored without moving the clock.
  void Process(std::string_view eventName, std::string_view eventJson);

  // Emits a universal event; blocks until the consumer has taken it.
  void emit(UniPhoneEvent event);

  Model& model() { return m_; }
  const Time& time() const { return time_; }
  bool freepbx() const { return freepbx_; }
  VarGetter* varGetter() const { return v_; }
  HintDetailer* hintDetailer() const { return h_; }
  bool hasEventOutput() const { return handler_ != nullptr; }

  // Registers (or replaces) the handler of an AMI event name.
  void registerHandler(std::string name, Handler handler) { parsers_[std::move(name)] = std::move(handler); }
  bool handles(std::string_view name) const { return parsers_.count(std::string(name)) != 0; }

  // Logs "JSON unmarshaling failed" for a record a handler could not decode.
  static void logUnmarshalError(std::string_view error, std::string_view json);

 private:
  void setTime(simdjson::dom::object event);
  void clearGarbage();

  std::unordered_map<std::string, Handler> parsers_;
  Model m_;
  VarGetter* v_;
  HintDetailer* h_ = nullptr;
  Channel<UniPhoneEvent>* handler_ = nullptr;
  Time time_;
  std::chrono::nanoseconds callLifetime_{0};
  bool freepbx_;
  simdjson::dom::parser json_;
};

}  // namespace callvane
