// What the service shows its operators: the "/status" document assembled
// from the links' own reports, and the gauges of the live model that a
// "/metrics" scrape reads.
//
// Both are read on HTTP threads while the event thread works, so they take
// only what their sources offer to any thread: atomics, the model's locked
// counts, the queue's and the history's thread-safe reports.
#pragma once

#include <string>

#include "common/metrics.h"
#include "http/ops_routes.h"

namespace callvane {

class Connector;
class History;
namespace queue {
class Queue;
}
namespace delivery {
class Router;
class Whois;
}
namespace tracking {
class Model;
}

// The parts the status is made of; each must outlive the HTTP server.
struct StatusParts {
  Connector* ami = nullptr;
  queue::Queue* mq = nullptr;
  History* history = nullptr;
  std::string historyPath;
  delivery::Router* router = nullptr;
  delivery::Whois* whois = nullptr;
};

http::StatusSource statusSource(StatusParts parts);

// Live groups, calls and channels, read when rendered; `model` must outlive
// the scrapes.
Error registerModelGauges(metrics::Registry& registry, const tracking::Model& model);

}  // namespace callvane
