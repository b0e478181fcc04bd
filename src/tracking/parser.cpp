#include "tracking/parser.h"

#include <thread>

namespace callvane {

// Delivers the events of a batch to the processor, on the dispatcher thread.
class Parser::Dispatch final : public EventSink {
 public:
  explicit Dispatch(Parser& parser) : parser_(parser) {}
  void deliverParsed(std::string_view name, std::string_view json, std::span<const EventField> fields) override {
    parser_.processor_->Process(name, EventJson{json, {}, fields, true});
  }
  void deliver(const AmiEvent& event) override {
    if (event.json.empty()) {
      parser_.ParseEvent(event.headers);
    } else {
      parser_.processor_->Process(event.name, event.json);
    }
  }

 private:
  Parser& parser_;
};

Parser::Parser(const std::string& pbx, EventReader* reader)
    : reader_(reader), processor_(std::make_unique<Processor>(pbx, reader)) {
  processor_->SetCallLifetime(std::chrono::hours(4));
}

void Parser::ParseEvent(const EventMap& event) {
  auto it = event.find("Event");
  const std::string name = it == event.end() ? std::string() : it->second;
  processor_->Process(name, encodeStringMap(event));
}

void Parser::Parse() {
  Dispatch sink(*this);
  const bool inlineDelivery = reader_->SetBatchDelivery([this, &sink](std::unique_ptr<EventBatch> batch) {
    batch->deliver(sink);
    processor_->flushEvents();
  });
  if (inlineDelivery) {
    // The source's Listen thread is the dispatcher: when Listen returns,
    // every batch it delivered has been processed.
    reader_->Listen();
    reader_->SetBatchDelivery({});
    return;
  }
  // A hand-over channel: the source never runs more than one batch ahead of
  // the dispatcher, and Listen returns only after the last batch was taken.
  EventChannel events(0);
  reader_->SetEventHandler(&events);
  std::thread dispatcher([&] {
    while (auto batch = events.receive()) {
      (*batch)->deliver(sink);
      processor_->flushEvents();
    }
  });
  reader_->Listen();
  // Closing lets the dispatcher finish the batch in hand and stop; joining
  // it is the wait for processing to drain.
  events.close();
  dispatcher.join();
  reader_->SetEventHandler(nullptr);
}

}  // namespace callvane
