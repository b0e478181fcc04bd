// The operators' routes: "/status", the state of the service's links as JSON
// for a load balancer or a watchdog (200 while the PBX and NATS links are
// up, 503 otherwise), and "/metrics", every registered metric in the
// Prometheus text format for monitoring.
//
// The routes read nothing of the service themselves: "/status" asks a
// StatusSource, which the service builds from what its parts report and
// which must be safe to call from any HTTP thread at any time; "/metrics"
// renders the registry, whose reads are safe beside the updates. Neither
// shows configuration: no address, account or password ever reaches them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/metrics.h"
#include "http/message.h"
#include "http/router.h"

namespace callvane::http {

struct ServiceStatus {
  std::string version;
  struct Ami {
    bool loggedIn = false;
    std::int64_t sinceUnixNanos = 0;  // when the link took its present state; 0: never
    std::uint64_t reconnects = 0;     // logins after the first
  } ami;
  struct Nats {
    bool connected = false;
    std::uint64_t reconnects = 0;
    std::int64_t bufferedBytes = 0;  // held for the server while the link is down
  } nats;
  struct History {
    std::string path;
    std::uint64_t records = 0;
    std::string lastWriteError;  // empty when the last write succeeded (or none failed)
    // The file was deleted or replaced while in use (until restart): its
    // records are at risk, which a watchdog must see.
    bool fileLost = false;
  } history;
  struct Events {
    std::uint64_t ami = 0;        // AMI events taken from the PBX
    std::uint64_t universal = 0;  // universal events routed
  } events;
  struct Crm {
    bool answering = true;            // false while whois goes unanswered and records are stored without it
    std::int64_t sinceUnixNanos = 0;  // the last change; 0: none since the start
  } crm;
  struct Backlog {
    std::uint64_t records = 0;     // call records waiting for the CDR writer
    std::int64_t oldestMillis = 0;  // how long the oldest of them has waited
  } backlog;

  bool up() const { return ami.loggedIn && nats.connected && !history.fileLost; }
};

using StatusSource = std::function<ServiceStatus()>;

// {"status":"up"|"down","version":...,"ami":{...},"nats":{...},"history":{...},"events":{...},
//  "crm":{"answering":...,"since":...},"cdr_backlog":{"records":...,"oldest_ms":...}}
std::string statusJson(const ServiceStatus& status);
// The JSON with 200 when up(), 503 otherwise.
Response statusResponse(const ServiceStatus& status);
// The registry in the text exposition format, version 0.0.4.
Response metricsResponse(const metrics::Registry& registry);

// Adds "/status" and "/metrics" (exact paths, GET and HEAD; other methods
// get 405). `status` and `registry` must outlive the server.
void installOpsRoutes(Router& router, StatusSource status, const metrics::Registry& registry);

}  // namespace callvane::http
