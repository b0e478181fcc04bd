// The handlers behind the HTTP routes: history pages, an employee's recent
// calls, record links, record files with byte ranges, command invocation
// and subscriptions. They keep no state of their own; HttpRoutes only holds
// the parts they use, which must be safe to call from many request threads.
//
// Plain C++ over Request/Response (no network code), so each handler can be
// driven directly by tests as well as through the server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/command_interface.h"
#include "delivery/subscription.h"
#include "history/history.h"
#include "history/records_getter.h"
#include "http/message.h"
#include "http/router.h"

namespace callvane::http {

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
