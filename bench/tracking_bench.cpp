// tracking_bench: the cost of one AMI event in the call model, with a given
// number of other conversations live at the same time.
//
// Each iteration is one complete call driven through Processor::Process as
// JSON events (Newchannel, DialBegin, Newstate, Hangup), with minimal
// handlers that do the model side of the real ones: find or create the
// group, add the relation (call detection), update the group, hang up
// (detail records, group removal), plus the frame's garbage sweep and the
// cycle collection after each event. The background groups stay live the
// whole time, each with its own ringing call. Per-event cost should not
// depend on how many there are.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "common/json.h"
#include "tracking/processor.h"

namespace {

using namespace callvane;
namespace tracking = callvane::tracking;
using tracking::channel_role::kDialled;
using tracking::channel_role::kDialling;

class NoVars : public VarGetter {
 public:
  std::pair<std::string, bool> GetChannelVar(const std::string&, const std::string&) override { return {"", false}; }
};

std::string field(const EventJson& event, std::string_view name) {
  std::string_view value;
  if (auto found = json::findField(event.object, name)) {
    if (found->get(value)) return "";
  }
  return std::string(value);
}

// The model side of the handlers, without logging or emission.
void installHandlers(Processor& p) {
  p.registerHandler("Newchannel", [&p](const EventJson& e) {
    auto c = tracking::Channel::NewChannel(field(e, "Channel"), field(e, "Uniqueid"));
    c->groupId = field(e, "Linkedid");
    c->completeClassification(field(e, "CallerIDNum"));
    c->state = tracking::parseChannelState(field(e, "ChannelState")).value_or(0);
    p.model().addChannel(c);
    if (c->local && c->name.ends_with(";2")) {
      if (auto sibling = p.findSiblingChannel(*c)) sibling->relations.insert_or_assign(c->name, c);
    }
  });
  p.registerHandler("DialBegin", [&p](const EventJson& e) {
    auto from = p.model().findChannel(field(e, "Channel"));
    auto to = p.model().findChannel(field(e, "DestChannel"));
    if (!from || !to) return;
    from->role = kDialling;
    to->role = kDialled;
    p.getGroup(from->groupId)->AddRelation(from, to, true);
  });
  p.registerHandler("Newstate", [&p](const EventJson& e) {
    auto c = p.model().findChannel(field(e, "Channel"));
    if (!c) return;
    c->state = tracking::parseChannelState(field(e, "ChannelState")).value_or(c->state);
    p.getGroup(c->groupId)->Update();
  });
  p.registerHandler("Hangup", [&p](const EventJson& e) {
    auto c = p.model().findChannel(field(e, "Channel"));
    if (!c) return;
    c->state = tracking::channel_state::kHungUp;
    if (auto g = p.getOnlyExistedGroup(c->groupId)) {
      g->Hangup(c, field(e, "Cause-txt"));
      g->addOutsideLineRecord(*c, p.time());
      if (g->finished()) p.model().DeleteGroup(g->id);
    }
    p.model().removeChannel(c->name);
  });
}

struct Event {
  std::string name;
  std::string json;
};

Event event(const std::string& name, StringMap fields, int second) {
  fields["Event"] = name;
  char time[40];
  std::snprintf(time, sizeof time, "2024-03-01T10:%02d:%02d.000000000+03:00", second / 60 % 60, second % 60);
  fields["Time"] = time;
  return {name, encodeStringMap(fields)};
}

// One call from 101 to 102 in group `id`, or through a queue's Local pair.
std::vector<Event> internalCall(const std::string& id) {
  const std::string a = "PJSIP/101-" + id, b = "PJSIP/102-" + id;
  return {
      event("Newchannel",
            {{"Channel", a}, {"Uniqueid", id + ".1"}, {"Linkedid", id}, {"CallerIDNum", "101"}, {"ChannelState", "4"}},
            0),
      event("Newchannel",
            {{"Channel", b}, {"Uniqueid", id + ".2"}, {"Linkedid", id}, {"CallerIDNum", "102"}, {"ChannelState", "0"}},
            0),
      event("DialBegin", {{"Channel", a}, {"DestChannel", b}}, 0),
      event("Newstate", {{"Channel", b}, {"ChannelState", "5"}}, 1),
      event("Newstate", {{"Channel", a}, {"ChannelState", "6"}}, 5),
      event("Newstate", {{"Channel", b}, {"ChannelState", "6"}}, 5),
      event("Hangup", {{"Channel", b}, {"Cause-txt", "Normal Clearing"}}, 30),
      event("Hangup", {{"Channel", a}, {"Cause-txt", "Normal Clearing"}}, 30),
  };
}

std::vector<Event> queueCall(const std::string& id) {
  const std::string t = "PJSIP/trunk-" + id, l1 = "Local/600@queue-" + id + ";1", l2 = "Local/600@queue-" + id + ";2",
                    b = "PJSIP/102-" + id;
  auto channel = [&](const std::string& name, const std::string& number, const std::string& state, int n) {
    return event("Newchannel",
                 {{"Channel", name},
                  {"Uniqueid", id + "." + std::to_string(n)},
                  {"Linkedid", id},
                  {"CallerIDNum", number},
                  {"ChannelState", state}},
                 0);
  };
  return {
      channel(t, "79161234567", "6", 1),
      channel(l1, "79161234567", "0", 2),
      channel(l2, "79161234567", "6", 3),
      event("DialBegin", {{"Channel", t}, {"DestChannel", l1}}, 1),
      channel(b, "102", "0", 4),
      event("DialBegin", {{"Channel", l2}, {"DestChannel", b}}, 1),
      event("Newstate", {{"Channel", b}, {"ChannelState", "5"}}, 2),
      event("Newstate", {{"Channel", b}, {"ChannelState", "6"}}, 9),
      event("Hangup", {{"Channel", b}, {"Cause-txt", "Normal Clearing"}}, 40),
      event("Hangup", {{"Channel", l2}, {"Cause-txt", "Normal Clearing"}}, 40),
      event("Hangup", {{"Channel", l1}, {"Cause-txt", "Normal Clearing"}}, 40),
      event("Hangup", {{"Channel", t}, {"Cause-txt", "Normal Clearing"}}, 40),
  };
}

template <std::vector<Event> (*MakeCall)(const std::string&)>
void BM_CallWithLiveGroups(benchmark::State& state) {
  NoVars vars;
  Processor p("", &vars);
  callvane::Channel<UniPhoneEvent> output(1);  // attached, so calls are timed; the emitter sends nothing
  p.SetEventHandler(&output);
  p.SetCallEmitter([](tracking::Call&) {});
  p.SetCallLifetime(std::chrono::hours(4));
  installHandlers(p);

  // Background conversations, each left ringing.
  const int live = static_cast<int>(state.range(0));
  for (int i = 0; i < live; ++i) {
    auto events = internalCall(std::to_string(i) + "bg");
    for (int e = 0; e < 4; ++e) p.Process(events[e].name, events[e].json);
  }
  // The calls to measure, prepared outside the timing.
  constexpr int kPrepared = 4096;
  std::vector<std::vector<Event>> calls;
  calls.reserve(kPrepared);
  for (int i = 0; i < kPrepared; ++i) calls.push_back(MakeCall(std::to_string(i) + "c"));

  std::int64_t events = 0;
  std::size_t next = 0;
  for (auto _ : state) {
    for (const auto& e : calls[next]) p.Process(e.name, e.json);
    events += static_cast<std::int64_t>(calls[next].size());
    if (++next == calls.size()) next = 0;
  }
  if (p.model().groups.size() != static_cast<std::size_t>(live)) state.SkipWithError("a measured call was left over");
  state.SetItemsProcessed(events);
  state.counters["ns_per_event"] =
      benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_CallWithLiveGroups<internalCall>)->Name("InternalCall")->Arg(100)->Arg(1000)->Arg(10000);
BENCHMARK(BM_CallWithLiveGroups<queueCall>)->Name("QueueCallThroughLocalPair")->Arg(100)->Arg(1000)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
