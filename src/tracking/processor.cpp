#include "tracking/processor.h"

#include <mutex>
#include <shared_mutex>

#include "common/log.h"

namespace callvane {

Processor::Processor(const std::string& pbx, VarGetter* varGetter) : v_(varGetter), freepbx_(pbx == "FreePBX") {}

void Processor::Process(std::string_view eventName, std::string_view eventJson) {
  auto it = parsers_.find(std::string(eventName));
  if (it == parsers_.end()) return;
  simdjson::dom::element doc;
  simdjson::dom::object object;
  if (json_.parse(eventJson.data(), eventJson.size()).get(doc) || doc.get(object)) {
    time_ = Time::zero();
    logUnmarshalError("invalid JSON", eventJson);
    return;
  }
  setTime(object);
  it->second(EventJson{eventJson, object});
}

void Processor::emit(UniPhoneEvent event) {
  if (handler_) handler_->send(std::move(event));
}

void Processor::logUnmarshalError(std::string_view error, std::string_view json) {
  log::error("JSON unmarshaling failed", {{"error", error}, {"json", log::bytesValue(json)}});
}

void Processor::setTime(simdjson::dom::object event) {
  time_ = Time::zero();
  if (auto value = json::findField(event, "time")) {
    std::string_view text;
    if (!value->get(text)) {
      if (auto parsed = Time::parse(text)) time_ = *parsed;
    }
  }
  if (callLifetime_.count() != 0) clearGarbage();
}

void Processor::clearGarbage() {
  std::string expired;
  {
    std::shared_lock lock(m_.mu);
    for (const auto& [id, group] : m_.groups) {
      if (time_.since(group->dieAfter).count() > 0) {
        expired = id;
        break;
      }
    }
  }
  if (!expired.empty()) m_.DeleteGroup(expired);
}

}  // namespace callvane
