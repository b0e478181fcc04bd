// Test doubles for the command API: a PBX that answers, refuses or stays
// silent per action and remembers what it was sent; record links from a
// table; fixed room names; and a model filled by hand.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/api.h"
#include "common/log.h"
#include "conference/meetme.h"
#include "presence/hint.h"
#include "tracking/model.h"

namespace callvane::api::testing {

// One AMI action as the PBX received it ("Action" included).
struct SentAction {
  std::string action;
  ActionParams params;
  bool operator==(const SentAction&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const SentAction& a) {
  out << a.action << "{";
  for (const auto& [k, v] : a.params) out << k << ": " << v << "; ";
  return out << "}";
}

class FakeProvider : public Provider {
 public:
  // What the PBX does with an action, by name; success by default.
  void refuse(const std::string& action, const std::string& message) { refuseAfter(action, 0, message); }
  // The first `accepted` actions of this name succeed, the later ones are refused.
  void refuseAfter(const std::string& action, int accepted, const std::string& message) {
    std::lock_guard lock(mu_);
    refusals_[action] = {accepted, message};
  }
  // A lost link: Action sends nothing and returns no response.
  void setConnected(bool up) { connected_ = up; }
  // The link goes down while an action of this name is out: it is sent, and
  // no response comes back.
  void loseLinkOn(const std::string& action) {
    std::lock_guard lock(mu_);
    lost_.insert(action);
  }
  bool connected() const override { return connected_; }
  // The PBX never answers: the client gives up after `wait` (1 s in
  // production) with only an Error header, as the AMI client does.
  void silent(const std::string& action, std::chrono::milliseconds wait = std::chrono::milliseconds(1000)) {
    std::lock_guard lock(mu_);
    silences_[action] = wait;
  }

  std::pair<ActionParams, bool> Action(const std::string& action, ActionParams params) override {
    if (!action.empty()) params.insert_or_assign("Action", action);
    const std::string name = params["Action"];
    std::optional<std::string> refusal;
    std::optional<std::chrono::milliseconds> silence;
    if (!connected_) return {{}, false};
    {
      std::lock_guard lock(mu_);
      sent_.push_back({name, params});
      if (auto it = refusals_.find(name); it != refusals_.end()) {
        if (it->second.first > 0) {
          --it->second.first;
        } else {
          refusal = it->second.second;
        }
      }
      if (auto it = silences_.find(name); it != silences_.end()) silence = it->second;
      if (lost_.count(name) != 0) return {{}, false};
    }
    if (silence) {
      std::this_thread::sleep_for(*silence);
      return {{{"Error", "Timeout"}}, false};
    }
    if (refusal) return {{{"Response", "Error"}, {"Message", *refusal}}, false};
    return {{{"Response", "Success"}, {"Message", "Originate successfully queued"}}, true};
  }

  std::pair<std::string, bool> GetChannelVar(const std::string&, const std::string&) override { return {"", false}; }

  // As the connector does it: one SetVar action.
  bool SetChannelVar(const std::string& channel, const std::string& variable, const std::string& value) override {
    return Action("SetVar", {{"Channel", channel}, {"Variable", variable}, {"Value", value}}).second;
  }

  std::vector<SentAction> sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    sent_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<SentAction> sent_;
  std::map<std::string, std::pair<int, std::string>> refusals_;  // action -> (still accepted, message)
  std::set<std::string> lost_;
  std::atomic<bool> connected_{true};
  std::map<std::string, std::chrono::milliseconds> silences_;
};

class FakeRecords : public history::RecordsGetter {
 public:
  Expected<std::string> GetPath(const std::string& record) override {
    std::lock_guard lock(mu_);
    auto it = paths.find(record);
    if (it == paths.end()) return Error(ErrorKind::NotFound, "download failed: 404 Not Found");
    return it->second;
  }
  Expected<history::FileHandle> GetFile(const std::string&) override { return Error(ErrorKind::NotFound, "not found"); }
  std::map<std::string, std::string> paths;

 private:
  std::mutex mu_;
};

class FixedUID : public UIDGenerator {
 public:
  std::string UID() override { return "3f2a9c1e-0000-4000-8000-000000000000"; }
};

// Captures log lines at debug level for the life of the object.
class LogCapture {
 public:
  LogCapture() : previous_(log::level()) {
    log::setConsoleStream(&out_);
    log::setLevel(log::Level::Debug);
  }
  ~LogCapture() {
    log::setLevel(previous_);
    log::setConsoleStream(nullptr);
  }
  // The lines without their colour codes.
  std::string text() const {
    std::string plain;
    const std::string raw = out_.str();
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\x1b') {
        while (i < raw.size() && raw[i] != 'm') ++i;
        continue;
      }
      plain.push_back(raw[i]);
    }
    return plain;
  }
  // The lines that contain every one of `parts`.
  std::vector<std::string> lines(const std::vector<std::string>& parts) const {
    std::vector<std::string> found;
    std::istringstream in(text());
    for (std::string line; std::getline(in, line);) {
      bool all = true;
      for (const auto& p : parts) all = all && line.find(p) != std::string::npos;
      if (all) found.push_back(line);
    }
    return found;
  }

 private:
  std::ostringstream out_;
  log::Level previous_;
};

// A model filled by hand, and the command API over it.
struct World {
  World() { api = makeApi({}); }

  std::unique_ptr<ApplicationInterface> makeApi(OriginateConfig originate, History* history = nullptr) {
    auto made = std::make_unique<ApplicationInterface>(model, provider, records, history, std::move(originate),
                                                       "127.0.0.1:8000", std::make_unique<FixedUID>());
    made->Preset("Asterisk", false);
    return made;
  }

  // A PBX channel: PJSIP/201-... is a telephone, PJSIP/PROVIDER-... a trunk.
  tracking::ChannelRef channel(const std::string& name, const std::string& number) {
    auto c = tracking::Channel::NewChannel(name, "id-" + name);
    c->completeClassification(number);
    return c;
  }

  // A call in group `groupId` with id groupId-<n>.
  std::shared_ptr<tracking::Call> call(const std::string& groupId, const tracking::ChannelRef& caller,
                                       const tracking::ChannelRef& callee,
                                       tracking::CallState state = tracking::call_state::kConnected) {
    auto group = model.GetGroup(groupId);
    if (!group) {
      group = std::make_shared<tracking::Group>(groupId);
      group->dieAfter = *Time::parse("2030-01-01T00:00:00Z");
      model.AddGroup(group);
    }
    auto c = tracking::Call::NewCall(groupId + "-" + std::to_string(group->calls.size() + 1), caller, callee);
    c->groupId = groupId;
    c->state = state;
    std::unique_lock lock(group->mu);
    group->calls.push_back(c);
    return c;
  }

  void hint(const std::string& name, const std::string& number, bool online = true, const std::string& agent = "") {
    auto h = std::make_shared<Hint>();
    h->name = name;
    h->number = number;
    h->online = online;
    h->userAgent = agent;
    model.AddHint(h);
  }

  std::string invoke(const std::string& command, const std::string& payload) { return api->Invoke(command, payload); }

  std::vector<SentAction> sent() const { return provider.sent(); }

  tracking::Model model;
  FakeProvider provider;
  FakeRecords records;
  std::unique_ptr<ApplicationInterface> api;
};

class ApiFixture : public ::testing::Test, public World {};

}  // namespace callvane::api::testing
