/*
 * Assembles the HTTP service: the constructor installs the route table in the server, and
 * SetupLongPollServer adds the event feed to the same router. The feed is shared by its route, the
 * close hook, the optional gauge and the caller, so it stays alive until the last of them lets go.
 */
#include "http/http_server.h"

#include "common/log.h"
#include "http/longpoll_feed.h"

namespace callvane::http {

HttpServer::HttpServer(History* history, history::RecordsGetter* records, api::CommandInterface* commands,
                       delivery::Subscription* subscriptions, ServerOptions options)
    : server_(options), routes_(history, records, commands, subscriptions) {
  routes_.install(server_.router());
}

// Closing has to come before the members are destroyed: routes_ is declared after server_ and so
// goes first, while the server's threads could still be calling into it.
HttpServer::~HttpServer() { Close(); }

std::unique_ptr<HttpServer> SetupHttpServer(History* history, history::RecordsGetter* records,
                                            api::CommandInterface* commands, delivery::Subscription* subscriptions,
                                            ServerOptions options) {
  return std::make_unique<HttpServer>(history, records, commands, subscriptions, options);
}

std::shared_ptr<delivery::LongPoll> SetupLongPollServer(HttpServer& server, std::int64_t timeToLiveSeconds,
                                                        metrics::Registry* registry) {
  if (timeToLiveSeconds < 0) {
    log::error("failed to create long-poll manager",
               {{"error", "EventTimeToLiveSeconds must be either a positive integer or 0 (no time to live)"}});
    return nullptr;
  }
  FeedOptions options;
  options.eventTimeToLive = std::chrono::seconds(timeToLiveSeconds);
  auto feed = std::make_shared<LongPollFeed>(std::move(options));
  // handle() parks a request and returns instead of waiting, so it can run inline without holding
  // up the calling thread.
  server.server().router().add("/events", Match::Exact, Runs::Inline,
                               [feed](Request& request, const Reply& reply) { feed->handle(request, reply); });
  // Waiting requests hold their connections: answer them before the
  // connections go.
  server.server().addCloseHook([feed] { feed->Shutdown(); });
  if (registry != nullptr) {
    Error err = registry->gaugeCallback("callvane_longpoll_waiters", "Long-poll requests waiting for an event.",
                                        [feed] { return static_cast<std::int64_t>(feed->waiting()); });
    // A gauge that cannot be registered is only logged; the feed works without it.
    if (err) log::error("cannot report long-poll waiters", {{"error", err.text}});
  }
  return feed;
}

}  // namespace callvane::http
