#include "tracking/parser.h"

#include <thread>

namespace callvane {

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
  // A hand-over channel: the source never runs more than one event ahead of
  // the dispatcher, and Listen returns only after the last event was taken.
  EventChannel events(0);
  reader_->SetEventHandler(&events);
  std::thread dispatcher([&] {
    while (auto event = events.receive()) {
      if (event->json.empty()) {
        ParseEvent(event->headers);
      } else {
        processor_->Process(event->name, event->json);
      }
    }
  });
  reader_->Listen();
  // Closing lets the dispatcher finish the event in hand and stop; joining
  // it is the wait for processing to drain.
  events.close();
  dispatcher.join();
  reader_->SetEventHandler(nullptr);
}

}  // namespace callvane
