// HttpServer: callvane's HTTP interface as the service wires it: the
// history pages, record links and files, command invocation, subscriptions
// and, once set up, the long-poll feed "/events".
//
// Usage (production wiring, one thread):
//
//   auto http = http::SetupHttpServer(&history, &records, commands, &subscriptions);
//   http->SetAddress("0.0.0.0:" + config.http.port);
//   auto feed = http::SetupLongPollServer(*http, config.longPoll.eventTimeToLive);  // may be null
//   if (Error e = http->Start()) log::error("cannot start http server", {...});     // service goes on
//   ...
//   http->Close();  // at shutdown: answers waiting feed requests, stops serving
//
// Routes are fixed before Start(); after it the server serves from its own
// threads and only Close() may be called (from any one thread). The parts
// passed in must outlive the server; `commands` may be null (invoke then
// answers 500).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "api/command_interface.h"
#include "common/metrics.h"
#include "delivery/longpoll.h"
#include "delivery/subscription.h"
#include "history/history.h"
#include "history/records_getter.h"
#include "http/routes.h"
#include "http/server.h"

namespace callvane::http {

class HttpServer {
 public:
  HttpServer(History* history, history::RecordsGetter* records, api::CommandInterface* commands,
             delivery::Subscription* subscriptions, ServerOptions options = {});
  ~HttpServer();

  // "host:port"; the service uses "0.0.0.0:" followed by the configured port.
  void SetAddress(std::string address) { server_.setAddress(std::move(address)); }
  // Starts listening and serving; a bind failure (port taken) is returned,
  // never fatal.
  Error Start() { return server_.start(); }
  std::uint16_t Port() const { return server_.port(); }
  void Close() { server_.close(); }

  Server& server() { return server_; }
  HttpRoutes& routes() { return routes_; }

 private:
  Server server_;
  HttpRoutes routes_;
};

// Builds the server with its route table and time-outs.
std::unique_ptr<HttpServer> SetupHttpServer(History* history, history::RecordsGetter* records,
                                            api::CommandInterface* commands, delivery::Subscription* subscriptions,
                                            ServerOptions options = {});

// Starts the long-poll feed (timeouts up to 120 s, 250 kept events, events
// kept `timeToLiveSeconds`, 0 meaning until taken) and registers "/events"
// on `server` for every method. Call before Start(). A negative lifetime is
// refused: logged as "failed to create long-poll manager" and null returned,
// and the service runs without a feed. The server shuts the feed down when
// it closes. With a registry, the number of waiting requests is reported on
// it as "callvane_longpoll_waiters".
std::shared_ptr<delivery::LongPoll> SetupLongPollServer(HttpServer& server, std::int64_t timeToLiveSeconds,
                                                        metrics::Registry* registry = nullptr);

}  // namespace callvane::http
