// A small office for the command tables: three telephones, a trunk, a few
// calls and two conference rooms.
//
//   A  1700000000.1-1   PJSIP/201 -> PJSIP/202, internal, Connected
//   B  1700000001.5-1   trunk 74951234567 -> PJSIP/202, inbound on line 4951230000
//   C  1700000002.7-1   placeholder (originate) -> PJSIP/203
//   D  1700000003.9-1   PJSIP/201 -> PJSIP/203, ringing after a blind transfer
//   room 3f2a: organizer PJSIP/201 (201), joined 202 (user 2), ringing 203
//   room 9b9b: organizer not reported yet, 204 ringing
//   room 2040: ended, nobody left
#pragma once

#include "fakes.h"

namespace callvane::api::testing {

inline constexpr char kCallA[] = "1700000000.1-1";
inline constexpr char kCallB[] = "1700000001.5-1";
inline constexpr char kCallC[] = "1700000002.7-1";
inline constexpr char kCallD[] = "1700000003.9-1";

inline void furnish(World& w) {
  w.hint("PJSIP/201", "201", true, "Quillfox Desk 3.1;Softphone");
  w.hint("PJSIP/202", "202", true, "Yealink T46");
  w.hint("PJSIP/203", "203", false);
  w.call("1700000000.1", w.channel("PJSIP/201-00000001", "201"), w.channel("PJSIP/202-00000002", "202"));
  auto b = w.call("1700000001.5", w.channel("PJSIP/PROVIDER-0000000a", "74951234567"),
                  w.channel("PJSIP/202-0000000b", "202"));
  b->did = "4951230000";
  auto placeholder = tracking::Channel::NewPlaceholder("7");
  w.call("1700000002.7", placeholder, w.channel("PJSIP/203-0000000c", "203"));
  auto d = w.call("1700000003.9", w.channel("PJSIP/201-0000000d", "201"), w.channel("PJSIP/203-0000000e", "203"),
                  tracking::call_state::kCalling);
  d->flow = "transfer;1700000000.1-1";

  auto room = std::make_shared<Meetme>();
  room->room = "3f2a";
  room->organizer = ConfMember{"PJSIP/201-00000011", "PJSIP/201", "201"};
  room->members.emplace("PJSIP/202-00000012", ConfMember{"PJSIP/202-00000012", "PJSIP/202", "202"});
  room->invites.emplace("PJSIP/203-00000013", ConfMember{"PJSIP/203-00000013", "PJSIP/203", "203"});
  room->users["PJSIP/202-00000012"] = "2";
  w.model.AddConf(room);
  auto early = std::make_shared<Meetme>();
  early->room = "9b9b";
  early->invites.emplace("PJSIP/204-00000015", ConfMember{"PJSIP/204-00000015", "PJSIP/204", "204"});
  w.model.AddConf(early);
  // A room that ended: everyone left, the room stays known.
  auto over = std::make_shared<Meetme>();
  over->room = "2040";
  over->organizer = ConfMember{"PJSIP/201-00000016", "PJSIP/201", "201"};
  over->ended = true;
  w.model.AddConf(over);
}

// One row of a command table: a request, what the PBX must receive, and
// the reply. `setup` changes the office first (a refusal, another flavour).
struct CommandCase {
  std::string name;
  std::string subject;
  std::string payload;
  std::vector<SentAction> actions;
  std::string reply;
  std::function<void(World&)> setup = nullptr;
};

inline const std::string kOk = R"({"result":"Success"})";

inline SentAction act(std::string action, ActionParams params) {
  params["Action"] = action;
  return {std::move(action), std::move(params)};
}

inline SentAction setVar(const std::string& channel, const std::string& variable, const std::string& value) {
  return act("SetVar", {{"Channel", channel}, {"Variable", variable}, {"Value", value}});
}

inline void runTable(const std::vector<CommandCase>& table) {
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    World w;
    furnish(w);
    if (c.setup) c.setup(w);
    EXPECT_EQ(w.invoke(c.subject, c.payload), c.reply);
    EXPECT_EQ(w.sent(), c.actions);
  }
}

}  // namespace callvane::api::testing
