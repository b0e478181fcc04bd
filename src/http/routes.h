// The handlers behind the HTTP routes: history pages, an employee's recent
// calls, record links, record files with byte ranges, command invocation
// and subscriptions. They keep no state of their own beyond the JSON history
// pages last served (see PageCache); HttpRoutes holds the parts they use,
// which must be safe to call from many request threads.
//
// Plain C++ over Request/Response (no network code), so each handler can be
// driven directly by tests as well as through the server.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "api/command_interface.h"
#include "delivery/subscription.h"
#include "history/history.h"
#include "history/records_getter.h"
#include "http/message.h"
#include "http/router.h"

namespace callvane::http {

// The JSON history pages last served, by offset, with the store's generation
// they were read at (History::Generation): a page is the same bytes until
// the store writes again, and clients ask for the first pages over and over.
// Bounded; safe from any thread.
class PageCache {
 public:
  // The page read at `generation`, or null.
  std::shared_ptr<const std::string> find(std::uint64_t offset, std::uint64_t generation) const;
  void keep(std::uint64_t offset, std::uint64_t generation, std::shared_ptr<const std::string> body);

 private:
  static constexpr std::size_t kMaxPages = 64;
  struct Page {
    std::uint64_t generation = 0;
    std::shared_ptr<const std::string> body;
  };
  mutable std::mutex mu_;
  std::unordered_map<std::uint64_t, Page> pages_;  // guarded by mu_
};

class HttpRoutes {
 public:
  // `commands` may be null (invoke then answers 500); the others must live
  // as long as the server.
  HttpRoutes(History* history, history::RecordsGetter* records, api::CommandInterface* commands,
             delivery::Subscription* subscriptions)
      : h_(history), r_(records), c_(commands), sub_(subscriptions) {}

  // Adds the history, record, invoke and subscription routes in their order.
  void install(Router& router);

  Response handleMainRequest(const Request& request);
  Response handleUserRequest(const Request& request);
  Response handleRecordRequest(const Request& request);
  Response handleFileRequest(const Request& request);
  Response handleInvoke(const Request& request);
  Response handleSubscribe(const Request& request);
  Response handleUnsubscribe(const Request& request);

 private:
  History* h_;
  history::RecordsGetter* r_;
  api::CommandInterface* c_;
  delivery::Subscription* sub_;
  PageCache pages_;
};

// The history list in the format the request's Accept header asks for:
// XML when it contains "application/xml", JSON otherwise.
Response httpResponse(const Request& request, const std::vector<Record>& list);
Response httpResponse(const Request& request, const std::vector<Detail>& list);

// The byte span a Range header asks of a file of `size` bytes. `partial` is
// false when there was no Range header (send 200); `unsatisfiable` means 416.
struct ByteSpan {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  bool partial = false;
  bool unsatisfiable = false;
};
ByteSpan rangeSpan(std::string_view rangeHeader, std::uint64_t size);

// A history offset from the URL: an unsigned decimal number, else 0.
std::uint64_t parseOffset(std::string_view text);

// `name` escaped for use as one path segment of a URL.
std::string escapePathSegment(std::string_view name);

}  // namespace callvane::http
