// Replays a record file in-process the way `callvane --test FILE` does:
// the replay reader, the parser with the full dispatch table, and a
// consumer draining the processor's event output. Tests then look at the
// universal events in order, each reduced to a one-line summary of the
// fields that matter, and at what the model still holds at the end.
#pragma once

#include <simdjson.h>

#include <string>
#include <thread>
#include <vector>

#include "ami/tester.h"
#include "common/channel.h"
#include "tracking/dispatch_table.h"
#include "tracking/parser.h"

namespace callvane::tracking::testing {

struct Emitted {
  std::string name;
  std::string json;
};

// What the model holds after a replay.
struct Leftovers {
  std::size_t groups = 0;
  std::size_t channels = 0;
  std::size_t bridges = 0;
  std::size_t parking = 0;
};

struct ReplayResult {
  std::vector<Emitted> events;
  Leftovers left;
};

inline ReplayResult replayFile(const std::string& path, const std::string& pbx = "") {
  Tester tester(path);
  tester.DisableOutput = true;
  Parser parser(pbx, &tester);
  installDispatchTable(parser.processor());
  callvane::Channel<UniPhoneEvent> output(0);
  parser.SetEventHandler(&output);
  ReplayResult result;
  std::thread consumer([&] {
    while (auto event = output.receive()) {
      result.events.push_back({event->name, event->payload ? event->payload->json() : "null"});
    }
  });
  parser.Parse();
  output.close();
  consumer.join();
  Model& model = parser.GetModel();
  result.left.groups = model.groups.size();
  result.left.channels = model.channels.size();
  result.left.bridges = model.bridges.size();
  result.left.parking = model.parking.size();
  return result;
}

namespace detail {

inline std::string text(simdjson::dom::element e, const char* key) {
  std::string_view value;
  if (e[key].get(value)) return "";
  return std::string(value);
}

inline std::string party(simdjson::dom::element e, const char* key) {
  simdjson::dom::element p;
  if (e[key].get(p)) return "?";
  return text(p, "extension") + "|" + text(p, "number");
}

// The time of day of an RFC 3339 text, or "zero" for the zero time.
inline std::string clock(const std::string& time) {
  if (time == "0001-01-01T00:00:00Z") return "zero";
  return time.size() >= 19 ? time.substr(11, 8) : time;
}

inline void optional(std::string& out, simdjson::dom::element e, const char* key) {
  std::string_view value;
  if (!e[key].get(value)) out += std::string(" ") + key + "=" + std::string(value);
}

}  // namespace detail

// One line per event, e.g.
//   calls Connected 1620112530.101-1 PJSIP/201|201 > PJSIP/202|202 @10:15:34
// with the optional keys that are present (status, cause, line_number,
// queue, record) appended as key=value; a cdr event is one line for the
// group followed by one line per detail.
inline std::string summary(const Emitted& event) {
  using namespace detail;
  simdjson::dom::parser parser;
  simdjson::dom::element e;
  if (parser.parse(event.json).get(e)) return "unparsable " + event.name;
  std::string out = event.name;
  if (event.name == "calls" || event.name == "calls.intercept.incomplete") {
    out += " " + text(e, "state") + " " + text(e, "call_id") + " " + party(e, "from") + " > " + party(e, "to") + " @" +
           clock(text(e, "time"));
    for (const char* key : {"status", "cause", "line_number", "queue", "record"}) optional(out, e, key);
    simdjson::dom::object data;
    if (!e["user_data"].get(data)) out += " user_data";
    if (event.name != "calls") {
      out += " client=" + text(e, "client");
      out += e["responsible"].is_null() ? " responsible=null" : " responsible=set";
    }
  } else if (event.name == "spying") {
    out += " " + text(e, "action") + " " + text(e, "call_id") + " " + party(e, "from") + " > " + party(e, "to") +
           " spy=" + party(e, "spy") + " @" + clock(text(e, "time"));
  } else if (event.name == "cdr") {
    out += " " + text(e, "entire_id");
    optional(out, e, "line");
    optional(out, e, "line_number");
    simdjson::dom::array details;
    if (!e["details"].get(details)) {
      for (simdjson::dom::element d : details) {
        out += "\n  " + text(d, "call_id") + " " + text(d, "status") + " " + party(d, "from") + " > " + party(d, "to") +
               " " + clock(text(d, "started")) + "/" + clock(text(d, "answered")) + "/" + clock(text(d, "finished")) +
               " dur=" + text(d, "duration") + " conv=" + text(d, "conversation") + " flow=" + text(d, "call_flow") +
               " cause=" + text(d, "finish_cause") + " record=" + text(d, "record_file");
      }
    }
  } else if (event.name == "meetings") {
    simdjson::dom::element member;
    out += " " + text(e, "action") + " room=" + text(e, "room") + " org=" + party(e, "organizer");
    if (!e["member"].get(member)) {
      std::int64_t total = -1;
      if (e["total_members"].get(total)) total = -1;
      out += " member=" + party(e, "member") + " total=" + std::to_string(total);
    }
  } else if (event.name == "presence") {
    bool online = false;
    if (e["online"].get(online)) online = false;
    out += " " + text(e, "extension") + "|" + text(e, "number") + (online ? " online" : " offline");
  }
  return out;
}

inline std::vector<std::string> summaries(const std::vector<Emitted>& events) {
  std::vector<std::string> out;
  for (const auto& event : events) out.push_back(summary(event));
  return out;
}

}  // namespace callvane::tracking::testing
