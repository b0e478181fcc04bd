#include "tracking/processor.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <type_traits>

#include "common/log.h"
#include "tracking/emission.h"

namespace callvane {

Processor::Processor(const std::string& pbx, VarGetter* varGetter) : v_(varGetter), freepbx_(pbx == "FreePBX") {}

void Processor::Process(std::string_view eventName, std::string_view eventJson) {
  auto it = parsers_.find(eventName);
  if (it == parsers_.end()) return;
  simdjson::dom::element doc;
  simdjson::dom::object object;
  if (json_.parse(eventJson.data(), eventJson.size()).get(doc) || doc.get(object)) {
    time_ = Time::zero();
    logUnmarshalError("invalid JSON", eventJson);
    return;
  }
  run(it, EventJson{eventJson, object});
}

void Processor::Process(std::string_view eventName, const EventJson& event) {
  auto it = parsers_.find(eventName);
  if (it != parsers_.end()) run(it, event);
}

void Processor::run(Parsers::const_iterator handler, const EventJson& event) {
  // Records the event lets go of are examined for loops once it is handled.
  tracking::CycleCollector::Scope collecting(m_.collector());
  const tracking::Model::Writing writing(m_);
  setTime(event);
  handler->second(event);
  m_.collector().collect();
}

void Processor::emit(UniPhoneEvent event) {
  if (recordsUnread_) return;
  if (batchHandler_) {
    std::lock_guard lock(pendingMu_);
    pending_.push_back(std::move(event));
  } else if (handler_) {
    handler_->send(std::move(event));
  }
}

void Processor::flushEvents() {
  if (!batchHandler_) return;
  {
    std::lock_guard lock(pendingMu_);
    flushing_.swap(pending_);
  }
  if (flushing_.empty()) return;
  batchHandler_(flushing_);
  // The two vectors trade places and keep their room: no allocation per batch.
  flushing_.clear();
}

namespace {

char foldAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// What findField finds, among headers whose keys are unique and ascend in
// byte order: the exact key, else the first key equal to the name without
// regard to letter case. One pass that looks only at keys of the name's
// length; a handful of headers per event, each of a short name, cost less
// this way than by a binary search of byte comparisons.
const std::string_view* findHeader(std::span<const EventField> fields, std::string_view name) {
  const std::string_view* folded = nullptr;
  for (const EventField& field : fields) {
    if (field.key.size() != name.size()) continue;
    bool exact = true;
    bool same = true;
    for (std::size_t i = 0; i < name.size(); ++i) {
      if (field.key[i] == name[i]) continue;
      exact = false;
      if (foldAscii(field.key[i]) != foldAscii(name[i])) {
        same = false;
        break;
      }
    }
    if (exact) return &field.value;
    if (same && folded == nullptr) folded = &field.value;
  }
  return folded;
}

}  // namespace

namespace {

// Text values into copies or into views of the event (valid while it is handled).
template <class Out>
bool readHeaders(const EventJson& event, std::initializer_list<std::pair<std::string_view, Out*>> headers) {
  if (event.indexed) {
    // Every collected value is a text: nothing can fail.
    for (const auto& [name, out] : headers) {
      if (const std::string_view* value = findHeader(event.fields, name)) {
        if constexpr (std::is_same_v<Out, std::string>) {
          out->assign(*value);
        } else {
          *out = *value;
        }
      }
    }
    return true;
  }
  std::string error;
  for (const auto& [name, out] : headers) {
    if (!json::readString(event.object, name, *out, error)) {
      Processor::logUnmarshalError(error, event.text);
      return false;
    }
  }
  return true;
}

}  // namespace

bool Processor::unmarshal(const EventJson& event,
                          std::initializer_list<std::pair<std::string_view, std::string*>> headers) {
  return readHeaders(event, headers);
}

bool Processor::unmarshal(const EventJson& event,
                          std::initializer_list<std::pair<std::string_view, std::string_view*>> headers) {
  return readHeaders(event, headers);
}

void Processor::logUnmarshalError(std::string_view error, std::string_view json) {
  log::error("JSON unmarshaling failed", {{"error", error}, {"json", log::bytesValue(json)}});
}

void Processor::setTime(const EventJson& event) {
  time_ = Time::zero();
  if (event.indexed) {
    if (const std::string_view* value = findHeader(event.fields, "time")) {
      if (auto parsed = Time::parse(*value)) time_ = *parsed;
    }
  } else if (auto value = json::findField(event.object, "time")) {
    std::string_view text;
    if (!value->get(text)) {
      if (auto parsed = Time::parse(text)) time_ = *parsed;
    }
  }
  if (callLifetime_.count() != 0) clearGarbage();
}

void Processor::clearGarbage() {
  // The earliest expiry is checked first, so finding an expired group costs
  // the same however many groups are live.
  auto expired = m_.expiredGroup(time_);
  if (!expired) return;
  // A group still here after its lifetime mostly waits for a hang-up that
  // never came (an event lost on the PBX link). The calls it finished are
  // over all the same: their records go out before the group goes.
  if (auto group = m_.GetGroup(*expired)) {
    log::warning("call group swept",
                 {{"group", group->id}, {"details", static_cast<std::int64_t>(group->cdr.size())}});
    if (!group->cdr.empty()) tracking::sendCdrEvent(*this, *group);
  }
  m_.DeleteGroup(*expired);
}

std::shared_ptr<tracking::Group> Processor::getGroup(const std::string& id) {
  // One step only: after B was merged into A and A into C, B leads to A.
  auto mapped = m_.idMap.find(id);
  const std::string& key = mapped == m_.idMap.end() ? id : mapped->second;
  if (auto group = m_.GetGroup(key)) return group;
  auto group = std::make_shared<tracking::Group>(key);
  group->onNewCall = [this](tracking::Call& call) { onNewCallState(call); };
  if (callLifetime_.count() > 0) group->dieAfter = time_.plus(callLifetime_);
  m_.AddGroup(group);
  return group;
}

std::shared_ptr<tracking::Group> Processor::getOnlyExistedGroup(const std::string& id) const {
  auto mapped = m_.idMap.find(id);
  return m_.GetGroup(mapped == m_.idMap.end() ? id : mapped->second);
}

void Processor::merge(const std::shared_ptr<tracking::Group>& target, const std::shared_ptr<tracking::Group>& source) {
  // A pickup or unpark whose two Linkedids lead to one group must not fold
  // the group into itself (it would freeze and delete it).
  if (!target || !source || source->frozen || target == source) return;
  {
    std::unique_lock lock(target->mu);
    target->calls.insert(target->calls.end(), source->calls.begin(), source->calls.end());
  }
  const auto relations = source->relations;
  for (const auto& relation : relations) target->AddRelation(relation.left, relation.right, relation.strong);
  source->frozen = true;
  m_.DeleteGroup(source->id);
  m_.idMap.insert_or_assign(source->id, target->id);
  target->merged.push_back(source->id);
}

std::shared_ptr<tracking::Channel> Processor::findSiblingChannel(const tracking::Channel& local) const {
  const std::string sibling = local.SiblingName();
  if (sibling == local.name) return nullptr;
  return m_.findChannel(sibling);
}

std::string Processor::getVar(tracking::Channel& channel, const std::string& variable) {
  if (!channel.vars) channel.vars = std::make_shared<StringMap>();
  if (auto cached = channel.vars->find(variable); cached != channel.vars->end()) return cached->second;
  if (v_ == nullptr) return "";
  auto [value, found] = v_->GetChannelVar(channel.name, variable);
  if (!found) return "";
  channel.vars->insert_or_assign(variable, value);
  if (log::enabled(log::Level::Trace)) log::trace("channel variable", {{"channel", channel.name}, {variable, value}});
  return value;
}

void Processor::onNewCallState(tracking::Call& call) {
  if (!call.onNewState) call.onNewState = [this](tracking::Call& c) { onNewCallState(c); };
  if (!hasEventOutput() || call.state == tracking::call_state::kNone) return;
  // A call to oneself is neither reported nor timed.
  if (call.caller->number == call.callee->number) return;
  updateTime(call);
  if (callEmitter_) callEmitter_(call);
}

namespace {
std::int64_t wholeSeconds(std::chrono::nanoseconds interval) {
  return std::chrono::duration_cast<std::chrono::seconds>(interval).count();
}
}  // namespace

void Processor::updateTime(tracking::Call& call) const {
  using namespace tracking::call_state;
  if (call.caller->fake) return;  // an originate's first leg is not timed
  tracking::CDR& cdr = call.cdr;
  const Time& now = time_;
  if (cdr.started.isZero()) cdr.started = now;
  switch (call.state) {
    case kConnected:
      cdr.lastAnswer = now;
      if (cdr.answered.isZero()) cdr.answered = now;
      break;
    case kOnHold:
      // Each hold report counts the time since the last answer; a call held
      // before it was ever answered has talked for no time at all.
      if (!cdr.lastAnswer.isZero()) cdr.conversation += wholeSeconds(now.since(cdr.lastAnswer));
      break;
    case kFinished:
      cdr.finished = now;
      cdr.duration = wholeSeconds(now.since(cdr.started));
      if (call.prevState == kConnected) cdr.conversation += wholeSeconds(now.since(cdr.lastAnswer));
      break;
    default:
      break;
  }
}

}  // namespace callvane
