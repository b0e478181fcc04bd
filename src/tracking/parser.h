// Parser: runs an event source and feeds its events to the processor on one
// dispatcher thread: a thread of its own, or, for a source that takes the
// work itself (see EventReader::SetBatchDelivery), the source's threads one
// at a time. The source hands events over in batches;
// the processor takes them one at a time, in the order the source gave them.
#pragma once

#include <memory>
#include <string>

#include "common/event_source.h"
#include "tracking/processor.h"

namespace callvane {

class Parser {
 public:
  // The reader also answers the processor's channel-variable lookups.
  Parser(const std::string& pbx, EventReader* reader);

  void SetEventHandler(Channel<UniPhoneEvent>* handler) { processor_->SetEventHandler(handler); }
  // Universal events in batches, one per batch of AMI events, handed to a
  // function on the dispatcher thread (the development printer).
  void SetEventBatchHandler(Processor::EventBatchHandler handler) {
    processor_->SetEventBatchHandler(std::move(handler));
  }
  tracking::Model& GetModel() { return processor_->model(); }
  Processor& processor() { return *processor_; }

  // Runs the source to its end; returns once every delivered event has been
  // processed. Called once.
  void Parse();

  // Encodes the event and dispatches it by its "Event" header.
  void ParseEvent(const EventMap& event);

 private:
  class Dispatch;

  EventReader* reader_;
  std::unique_ptr<Processor> processor_;
};

}  // namespace callvane
