// A processor with the full dispatch table fed AMI events one by one, as the
// parser would, with a buffered event output read back as summaries.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "common/log.h"
#include "fixture.h"
#include "replay_harness.h"

namespace callvane::tracking::testing {

class HandlerFixture : public ::testing::Test {
 protected:
  HandlerFixture() : HandlerFixture("") {}
  // `pbx` as configured ("FreePBX" turns on the recording lookup).
  explicit HandlerFixture(const std::string& pbx) : processor_(pbx, &vars), output_(1 << 12) {
    installDispatchTable(processor_);
    processor_.SetEventHandler(&output_);
    processor_.SetCallLifetime(std::chrono::hours(4));
    log::setConsoleStream(&logs);
    log::setLevel(log::Level::Info);
  }
  ~HandlerFixture() override { log::setConsoleStream(nullptr); }

  Processor& processor() { return processor_; }
  Model& model() { return processor_.model(); }

  // One AMI event at the given time of day (UTC); "Event" names it.
  void event(StringMap headers, const std::string& hms = "10:00:00") {
    headers["Time"] = "2024-03-01T" + hms + "Z";
    const std::string name = headers["Event"];
    processor_.Process(name, encodeStringMap(headers));
  }

  void newchannel(const std::string& name, const std::string& number, const std::string& linkedid,
                  const std::string& state = "0", const std::string& hms = "10:00:00") {
    event({{"Event", "Newchannel"},
           {"Channel", name},
           {"Uniqueid", "u-" + name},
           {"Linkedid", linkedid},
           {"CallerIDNum", number},
           {"ChannelState", state}},
          hms);
  }
  void newstate(const std::string& name, const std::string& state, const std::string& hms = "10:00:00",
                const std::string& exten = "") {
    event({{"Event", "Newstate"}, {"Channel", name}, {"ChannelState", state}, {"Exten", exten}}, hms);
  }
  void dial(const std::string& from, const std::string& to, const std::string& hms = "10:00:00") {
    event({{"Event", "DialBegin"}, {"Channel", from}, {"DestChannel", to}}, hms);
  }
  void hangup(const std::string& name, const std::string& hms = "10:00:00",
              const std::string& cause = "Normal Clearing") {
    event({{"Event", "Hangup"}, {"Channel", name}, {"Cause-txt", cause}}, hms);
  }
  void bridge(const std::string& which, const std::string& name, const std::string& id,
              const std::string& hms = "10:00:00") {
    event({{"Event", which}, {"Channel", name}, {"BridgeUniqueid", id}}, hms);
  }

  // 101 calls 102 in group g; 102 rings at 10:00:01 and answers at 10:00:05.
  void connectedCall(const std::string& a = "PJSIP/101-01", const std::string& b = "PJSIP/102-02",
                     const std::string& g = "g") {
    newchannel(a, a.substr(6, 3), g, "4");
    newchannel(b, b.substr(6, 3), g);
    dial(a, b);
    newstate(b, "5", "10:00:01");
    newstate(b, "6", "10:00:05");
    newstate(a, "6", "10:00:05");
  }

  // The universal events emitted since the last call, as summaries.
  std::vector<std::string> emitted() {
    std::vector<std::string> out;
    while (auto e = output_.tryReceive()) out.push_back(summary({e->name, e->payload->json()}));
    return out;
  }

  bool logged(const std::string& text) const { return logs.str().find(text) != std::string::npos; }

  FakeVars vars;
  std::ostringstream logs;

 private:
  Processor processor_;
  callvane::Channel<UniPhoneEvent> output_;
};

}  // namespace callvane::tracking::testing
