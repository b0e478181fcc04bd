/*
 * Serves the service's state as JSON and its metrics as text, for GET and HEAD only. A status
 * request takes one snapshot from the StatusSource, and both the HTTP code and the JSON are
 * derived from it, so they cannot disagree. Metrics are rendered from the registry at each
 * request.
 */
#include "http/ops_routes.h"

#include <memory>
#include <utility>

#include "common/json.h"
#include "common/time.h"

namespace callvane::http {

namespace {

bool readOnly(const Request& request) { return request.method == "GET" || request.method == "HEAD"; }

Response methodNotAllowed() {
  Response r = textResponse(405, "405 method not allowed\n");
  r.header("Allow", "GET, HEAD");
  return r;
}

}  // namespace

// "status" comes from up(), which also looks at history.fileLost. That flag has no field of its
// own here, so "down" can appear while logged_in and connected are both true.
std::string statusJson(const ServiceStatus& s) {
  JsonWriter w;
  w.beginObject();
  w.field("status", s.up() ? "up" : "down");
  w.field("version", s.version);
  w.key("ami").beginObject();
  w.field("logged_in", s.ami.loggedIn);
  w.key("since");
  // Zero means no change has been recorded; formatting it would show a date in 1970, so null is
  // written instead.
  if (s.ami.sinceUnixNanos == 0) {
    w.null();
  } else {
    w.string(Time::fromUnixNanos(s.ami.sinceUnixNanos).format());
  }
  w.key("reconnects").unsignedNumber(s.ami.reconnects);
  w.endObject();
  w.key("nats").beginObject();
  w.field("connected", s.nats.connected);
  w.key("reconnects").unsignedNumber(s.nats.reconnects);
  w.key("buffered_bytes").number(s.nats.bufferedBytes);
  w.endObject();
  w.key("history").beginObject();
  w.field("path", s.history.path);
  w.key("records").unsignedNumber(s.history.records);
  w.field("last_write_error", s.history.lastWriteError);
  w.endObject();
  w.key("events").beginObject();
  w.key("ami").unsignedNumber(s.events.ami);
  w.key("universal").unsignedNumber(s.events.universal);
  w.endObject();
  w.key("crm").beginObject();
  w.field("answering", s.crm.answering);
  w.key("since");
  if (s.crm.sinceUnixNanos == 0) {
    w.null();
  } else {
    w.string(Time::fromUnixNanos(s.crm.sinceUnixNanos).format());
  }
  w.endObject();
  w.key("cdr_backlog").beginObject();
  w.key("records").unsignedNumber(s.backlog.records);
  w.key("oldest_ms").number(s.backlog.oldestMillis);
  w.endObject();
  w.endObject();
  return w.take();
}

Response statusResponse(const ServiceStatus& status) {
  // Built directly rather than with textResponse(), which would set a text/plain Content-Type;
  // header() appends, so a second one would not replace it.
  Response r(status.up() ? 200 : 503, statusJson(status) + "\n");
  r.header("Content-Type", "application/json");
  // A watchdog must see the state of now, never a cached one.
  r.header("Cache-Control", "no-store");
  return r;
}

Response metricsResponse(const metrics::Registry& registry) {
  Response r(200, registry.render());
  r.header("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
  r.header("Cache-Control", "no-store");
  return r;
}

// The status source is moved into its handler, but the registry is captured by reference and must
// live as long as the router can call it.
void installOpsRoutes(Router& router, StatusSource status, const metrics::Registry& registry) {
  // Both answer from memory (and one read of the history file's header):
  // quick enough for the I/O threads.
  router.add("/status", Match::Exact, Runs::Inline,
             [status = std::move(status)](Request& request, const Reply& reply) {
               // The source is asked only for an accepted method; a refused one costs no snapshot.
               reply.send(readOnly(request) ? statusResponse(status()) : methodNotAllowed());
             });
  router.add("/metrics", Match::Exact, Runs::Inline, [&registry](Request& request, const Reply& reply) {
    reply.send(readOnly(request) ? metricsResponse(registry) : methodNotAllowed());
  });
}

}  // namespace callvane::http
