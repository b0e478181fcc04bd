// Console: the live operator console, a page at "/console" and its
// Server-Sent Events stream at "/console/events". When the server asks for
// tokens, the page asks for the read token and hands it to
// "/console/session", which keeps it in an HttpOnly cookie for the stream.
//
// The stream opens with what is now: "snapshot.calls" and
// "snapshot.presence" (the replies of the command API's activeCalls and
// presence queries, one envelope a line), "snapshot.history" (the newest
// page of the call history) and "snapshot.ready". Then it carries every
// universal event as the event router routes it ("event: <name>" and the
// event's JSON as data). A stream that reconnects gets the whole picture
// again, so nothing a client missed while away is left out. The console
// never reads the long-poll feed: that feed's events belong to the CRM.
//
// The console taps the router (delivery::EventTap): routed() runs on the
// router thread and only queues a frame for each client, never waits. Each
// client has a bounded buffer (http::Stream); a client that falls behind by
// more than that is dropped and its browser reconnects.
//
// Ownership: one per process, built by the service beside the HTTP server.
// The command API and the history must outlive it; it must outlive the
// router's use of it (the service removes the tap before it goes). Every
// member may be called from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "api/command_interface.h"
#include "delivery/router.h"
#include "history/history.h"
#include "http/message.h"
#include "http/router.h"

namespace callvane::console {

struct ConsoleOptions {
  // Bytes a client may be behind before it is dropped; the opening picture
  // (500 calls and 2,000 extensions come to about half a megabyte) must fit.
  std::size_t clientBuffer = 8 * 1024 * 1024;
  int historyPage = 20;  // call detail records in the opening picture
  int retryMs = 2000;    // how soon a browser reconnects a lost stream
  bool secureCookie = false;  // the token cookie only over HTTPS (the server speaks TLS)
};

class Console final : public delivery::EventTap {
 public:
  // `commands` and `history` may be null: the opening picture then lacks
  // the calls and presence, or the history.
  Console(api::CommandInterface* commands, History* history, ConsoleOptions options = {});
  ~Console() override;
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // Adds "/console" (the page), "/console/session" (the token's cookie) and
  // "/console/events" (the stream).
  void install(http::Router& router);

  // The stream's opening: registers the client, so nothing routed from now
  // on is missed, writes the picture, then lets the events flow. The route
  // handler; public for tests.
  std::shared_ptr<http::Stream> open();

  void routed(std::string_view name, std::string_view json) override;

  // Ends every stream (the server is closing); later opens still work.
  void close();
  std::size_t clients() const;

 private:
  struct Client;

  std::string picture() const;
  void release(const std::shared_ptr<Client>& client);

  api::CommandInterface* commands_;
  History* history_;
  const ConsoleOptions options_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Client>> clients_;  // guarded by mu_
  std::atomic<std::size_t> count_{0};             // clients_.size(), written under mu_
};

// One Server-Sent Events frame: "event: <name>", one "data:" line per line
// of `data`, and the blank line that ends it.
std::string sseFrame(std::string_view name, std::string_view data);

// The newest `n` records of the call history, oldest first. The records are
// numbered in order, so the newest is found by searching the numbers; a gap
// in them can make the page shorter than `n`.
Expected<std::vector<Record>> newestRecords(History& history, int n);

// The page, HTML with its style and script inside.
std::string_view page();

}  // namespace callvane::console
