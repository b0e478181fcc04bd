// Service and extension queries: ping, status, contract, presence, detail.
// None of them talks to the PBX.
#include <mutex>
#include <shared_mutex>

#include "api/api.h"
#include "api/requests.h"
#include "api/response.h"
#include "presence/hint.h"

#ifndef CALLVANE_BUILD_NO
#define CALLVANE_BUILD_NO ".20210504.104"
#endif

namespace callvane::api {

namespace {

// The commands the CRM is told about; the rest are served but not listed.
constexpr std::string_view kContract[] = {
    "v1.cmd.calls.dial",           "v1.cmd.calls.hangup",
    "v1.cmd.calls.active",         "v1.cmd.calls.redirect",
    "v1.cmd.calls.redirect-abort", "v1.cmd.calls.hold",
    "v1.cmd.calls.dtmf",           "v1.cmd.extensions.presence",
    "v1.cmd.extensions.detail",    "v1.cmd.spy",
    "v1.cmd.records.get",          "v1.cmd.records.listen",
    "v1.cmd.meetings.create",      "v1.cmd.meetings.invite",
    "v1.cmd.meetings.kick",        "v1.cmd.meetings.transform",
};

std::string presenceJson(const Hint& hint) {
  JsonWriter out;
  out.beginObject()
      .field("name", "")
      .field("extension", hint.name)
      .field("number", hint.number)
      .field("online", hint.online)
      .endObject();
  return out.take();
}

}  // namespace

std::string ApplicationInterface::ping(const queue::Request&) { return "PONG"; }

std::string ApplicationInterface::status(const queue::Request&) {
  JsonWriter out;
  out.beginObject()
      .field("state", "ok")
      .field("last_error", "")
      .field("name", "callvane")
      .field("version", std::string("2.2") + CALLVANE_BUILD_NO)
      .endObject();
  return out.take();
}

std::string ApplicationInterface::contract(const queue::Request&) {
  JsonWriter out;
  out.beginArray();
  for (std::string_view name : kContract) out.string(name);
  out.endArray();
  return wrapData(out.str());
}

std::string ApplicationInterface::presence(const queue::Request&, const PieceSink& sink) {
  // The records are made under the read lock (hint fields are the
  // processor's under the write lock) and sent after it is released, so a
  // slow reply subject never holds up presence updates.
  std::vector<std::string> records;
  {
    std::shared_lock lock(m_.mu);
    records.reserve(m_.hints.size());
    for (const auto& [name, hint] : m_.hints) records.push_back(presenceJson(*hint));
  }
  const auto total = static_cast<std::int64_t>(records.size());
  std::int64_t no = 0;
  for (const auto& record : records) sink(wrapPiece(++no, total, record));
  return wrapSuccess();
}

std::string ApplicationInterface::detail(const queue::Request& r) {
  auto request = decodeDetail(r.Data);
  if (!request) return wrapError(request.error());
  std::string record;
  {
    std::shared_lock lock(m_.mu);
    for (const auto& [name, hint] : m_.hints) {
      if (hint->number == request->Number) {
        record = presenceJson(*hint);
        break;
      }
    }
  }
  if (record.empty()) return wrapError(errors::errHintNotFound);
  return wrapData(record);
}

}  // namespace callvane::api
