#include "delivery/whois.h"

#include "common/json.h"
#include "common/log.h"

namespace callvane::delivery {

std::string encodeWhoisRequest(std::string_view number) {
  JsonWriter w;
  w.beginObject().field("Number", number).endObject();
  return w.take();
}

std::optional<WhoisResponse> decodeWhoisResponse(std::string_view json, std::string* error) {
  std::string err;
  auto fail = [&](std::string text) -> std::optional<WhoisResponse> {
    if (error) *error = std::move(text);
    return std::nullopt;
  };
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (auto e = parser.parse(json.data(), json.size()).get(root)) return fail(simdjson::error_message(e));
  simdjson::dom::object object;
  if (root.get(object)) return fail("json: cannot unmarshal non-object into WhoisResponse");
  WhoisResponse reply;
  std::optional<simdjson::dom::object> data;
  if (!json::readObject(object, "Data", data, err)) return fail(err);
  if (!data) return reply;
  auto& d = reply.Data;
  if (!json::readString(*data, "Client", d.Client, err) || !json::readBool(*data, "is_employee", d.IsEmployee, err) ||
      !json::readString(*data, "Extension", d.Extension, err)) {
    return fail(err);
  }
  if (auto list = json::findField(*data, "Responsible"); list && !list->is_null()) {
    simdjson::dom::array items;
    if (list->get(items)) return fail("json: cannot unmarshal non-array into Responsible");
    for (simdjson::dom::element item : items) {
      simdjson::dom::object entry;
      if (item.get(entry)) return fail("json: cannot unmarshal non-object into Responsible entry");
      WhoisResponsible r;
      if (!json::readString(entry, "Assigned", r.Assigned, err) || !json::readString(entry, "Employee", r.Employee, err) ||
          !json::readString(entry, "Extension", r.Extension, err)) {
        return fail(err);
      }
      d.Responsible.push_back(std::move(r));
    }
  }
  return reply;
}

Whois::Whois(queue::Queue& mq, WhoisOptions options)
    : mq_(mq), options_(options), numbers_(options.cacheLifetime, options.cacheSweep) {}

Error Whois::attachMetrics(metrics::Registry& registry) {
  auto requests = registry.counter("callvane_whois_requests_total", "Whois requests sent to the CRM.");
  auto timeouts = registry.counter("callvane_whois_timeouts_total", "Whois requests the CRM did not answer in time.");
  auto latency = registry.histogram("callvane_whois_latency_seconds", "Time to the CRM's whois answer.");
  if (Error err = metrics::firstError(requests, timeouts, latency)) return err;
  timeouts_ = *timeouts;
  latency_ = *latency;
  requests_ = *requests;
  return {};
}

Expected<WhoisResponse> Whois::whois(const std::string& number, bool useCache) {
  if (useCache) {
    if (auto cached = numbers_.get(number)) return *cached;
  }
  if (cacheOnly_.load()) return Error(ErrorKind::Closed, "whois: service is stopping");
  const auto asked = std::chrono::steady_clock::now();
  auto reply = mq_.Request(kWhoisSubject, encodeWhoisRequest(number), options_.timeout);
  if (requests_) {
    requests_->inc();
    if (reply) latency_->observe(std::chrono::steady_clock::now() - asked);
    if (!reply && reply.error().kind == ErrorKind::Timeout) timeouts_->inc();
  }
  if (!reply) {
    log::error("whois request failed", {{"number", number}, {"error", reply.error().text}});
    return reply.error();
  }
  std::string error;
  auto decoded = decodeWhoisResponse(*reply, &error);
  if (!decoded) return Error(ErrorKind::Invalid, error);
  if (useCache) numbers_.set(number, *decoded);
  return std::move(*decoded);
}

}  // namespace callvane::delivery
