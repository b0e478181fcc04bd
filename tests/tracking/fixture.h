// A small harness that drives the call model the way the event handlers do:
// channels registered as Newchannel does, dials as DialBegin does, state
// changes as Newstate does and hang-ups as Hangup does, on an event clock
// the test sets.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tracking/processor.h"

namespace callvane::tracking::testing {

class FakeVars : public VarGetter {
 public:
  std::pair<std::string, bool> GetChannelVar(const std::string& channel, const std::string& variable) override {
    ++asks;
    auto it = values.find({channel, variable});
    if (it == values.end()) return {"", false};
    return {it->second, true};
  }
  std::map<std::pair<std::string, std::string>, std::string> values;
  int asks = 0;
};

// One state report as the emitter saw it.
struct Report {
  std::string id;
  std::string state;
  std::string from;  // caller number
  std::string to;    // callee number
  bool operator==(const Report&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Report& r) {
  return out << "{" << r.id << " " << r.state << " " << r.from << "->" << r.to << "}";
}

class ModelFixture : public ::testing::Test {
 protected:
  ModelFixture() : processor_("", &vars), output_(1 << 12), collecting_(processor_.model().collector()) {
    processor_.SetEventHandler(&output_);
    processor_.SetCallEmitter([this](Call& call) {
      reports.push_back({call.publicId(), std::string(call.StringState()), call.caller->number, call.callee->number});
    });
    at("10:00:00");
  }

  Processor& processor() { return processor_; }
  Model& model() { return processor_.model(); }

  static Time clock(const std::string& hms) { return *Time::parse("2024-03-01T" + hms + "Z"); }
  void at(const std::string& hms) { processor_.setTimeForTest(clock(hms)); }
  // Times compared as text; the zero time shows as "unset".
  static std::string iso(const Time& t) { return t.isZero() ? "unset" : t.formatNano(); }
  static std::string iso(const std::string& hms) { return hms.empty() ? "unset" : clock(hms).formatNano(); }

  // A PBX channel as the Newchannel handler registers it.
  ChannelRef channel(const std::string& name, const std::string& number, const std::string& linkedid = "g1",
                     ChannelState state = channel_state::kDown) {
    auto c = Channel::NewChannel(name, "id-" + name);
    c->groupId = linkedid;
    c->completeClassification(number);
    c->state = state;
    model().addChannel(c);
    return c;
  }

  std::shared_ptr<Group> group(const std::string& id = "g1") { return processor_.getGroup(id); }

  // Newstate: the channel's state, then its group re-evaluates its calls.
  void setState(const ChannelRef& c, ChannelState state) {
    c->state = state;
    processor_.getGroup(c->groupId)->Update();
  }

  // DialBegin between two live channels.
  void dial(const ChannelRef& from, const ChannelRef& to) {
    from->role = channel_role::kDialling;
    to->role = channel_role::kDialled;
    processor_.getGroup(from->groupId)->AddRelation(from, to, true);
  }

  // Hangup: the model side of the handler. A finished group's records are
  // kept in `cdrEvents`.
  void hangup(const ChannelRef& c, const std::string& cause = "Normal Clearing") {
    c->state = channel_state::kHungUp;
    if (auto g = processor_.getOnlyExistedGroup(c->groupId)) {
      g->Hangup(c, cause);
      g->addOutsideLineRecord(*c, processor_.time());
      if (g->finished() && !model().waitsForChannels(*g, *c)) {
        if (!g->cdr.empty()) cdrEvents.push_back(g->cdr);
        model().DeleteGroup(g->id);
      }
    }
    model().removeChannel(c->name);
  }

  // The end of an event: loops the event let go of are freed.
  void endEvent() { model().collector().collect(); }

  std::vector<std::string> states() const {
    std::vector<std::string> out;
    for (const auto& r : reports) out.push_back(r.state);
    return out;
  }

  FakeVars vars;
  std::vector<Report> reports;
  std::vector<std::vector<CDR>> cdrEvents;

 private:
  Processor processor_;
  callvane::Channel<UniPhoneEvent> output_;
  CycleCollector::Scope collecting_;
};

}  // namespace callvane::tracking::testing
