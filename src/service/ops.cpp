/*
 * Supplies live figures from the service's parts for status answers and metrics. Both functions
 * hand out callbacks rather than values, so figures are read when a callback runs, not when it is
 * made. The status callback asks the parts one after another, so an answer is no single snapshot
 * across them.
 */
#include "service/ops.h"

#include <utility>

#include "ami/connector.h"
#include "delivery/router.h"
#include "history/history.h"
#include "queue/queue.h"
#include "service/service.h"
#include "tracking/model.h"

namespace callvane {

// The callback owns its copy of parts. A null pointer skips that part's block, leaving its fields
// as ServiceStatus initialises them.
http::StatusSource statusSource(StatusParts parts) {
  return [parts = std::move(parts)] {
    http::ServiceStatus status;
    status.version = versionString();
    if (parts.ami != nullptr) {
      const AmiLink link = parts.ami->link();
      status.ami = {link.loggedIn, link.sinceUnixNanos, link.reconnects};
      status.events.ami = link.events;
    }
    if (parts.mq != nullptr) {
      const queue::Link link = parts.mq->link();
      status.nats = {link.connected, link.reconnects, link.bufferedBytes};
    }
    status.history.path = parts.historyPath;
    if (parts.history != nullptr) {
      // Without a result the count keeps its initial value, and the rest is still filled.
      if (auto records = parts.history->LastNumber("history")) status.history.records = *records;
      status.history.lastWriteError = parts.history->lastWriteError();
      status.history.fileLost = parts.history->fileLost();
    }
    if (parts.router != nullptr) {
      status.events.universal = parts.router->routed();
      const delivery::Router::Backlog backlog = parts.router->backlog();
      status.backlog.records = backlog.records;
      // The cast drops fractions: 1,999 microseconds become 1 ms.
      status.backlog.oldestMillis = std::chrono::duration_cast<std::chrono::milliseconds>(backlog.oldestAge).count();
    }
    if (parts.whois != nullptr) {
      const delivery::CrmState crm = parts.whois->crmState();
      status.crm.answering = crm.answering;
      status.crm.sinceUnixNanos = crm.sinceUnixNanos;
    }
    return status;
  };
}

// The callbacks hold a reference to model, so it must outlive their use by the registry. The first
// failure returns at once; gauges registered before it are not withdrawn here.
Error registerModelGauges(metrics::Registry& registry, const tracking::Model& model) {
  // The model's maps belong to the event thread: these read only its locked
  // counts and the channel count it publishes.
  if (Error err = registry.gaugeCallback("callvane_live_groups", "Call groups the model holds now.",
                                         [&model] { return static_cast<std::int64_t>(model.GroupCount()); })) {
    return err;
  }
  if (Error err = registry.gaugeCallback("callvane_live_calls", "Calls the model holds now, in every state.",
                                         [&model] { return static_cast<std::int64_t>(model.ActiveCalls()); })) {
    return err;
  }
  return registry.gaugeCallback("callvane_live_channels", "PBX channels up now.",
                                [&model] { return static_cast<std::int64_t>(model.ChannelCount()); });
}

}  // namespace callvane
