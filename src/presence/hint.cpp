/*
 * Turns PBX device events into updates of the shared hint table and into presence records. An
 * extension status creates the hint when needed and sets its availability under the write lock; a
 * change fires the hint's hook, which queues a record in pending_, and flush() sends the queue
 * once the lock is released. Contact events keep the user agent list instead: one asks the PBX for
 * details, the other merges the answers.
 */
#include "presence/hint.h"

#include <charconv>
#include <mutex>

#include "tracking/processor.h"
#include "uni/uni.h"

namespace callvane {

void Hint::updateStatus(int code) {
  constexpr int kUnavailable = 4;
  const bool available = code != kUnavailable;
  // Repeated codes are dropped, so a device going from 0 to 1 stays silent. A new hint starts
  // offline: a first status of 4 reports nothing, a first 0 reports it online.
  if (available == online) return;
  online = available;
  if (onNewStatus) onNewStatus(*this);
}

// Without an "&", find() gives npos and the whole header is the device.
std::string_view hintDevice(std::string_view hintHeader) { return hintHeader.substr(0, hintHeader.find('&')); }

int extensionStatusCode(std::string_view status) {
  // std::from_chars() accepts a minus but no plus, so the plus is removed first: "+1" gives 1 and
  // "-1" gives -1.
  if (!status.empty() && status.front() == '+') status.remove_prefix(1);
  int code = 0;
  const char* end = status.data() + status.size();
  auto [ptr, ec] = std::from_chars(status.data(), end, code);
  // The number must fill the whole text, so "4x" counts as 0, as does a value too large for int.
  if (status.empty() || ec != std::errc() || ptr != end) return 0;
  return code;
}

Presence::Presence(HintMap& hints, std::shared_mutex& mu, Clock clock, Emit emit, DetailerSource detailer)
    : hints_(hints), mu_(mu), clock_(std::move(clock)), emit_(std::move(emit)), detailer_(std::move(detailer)) {}

std::shared_ptr<Hint> Presence::find(const std::string& name) const {
  auto it = hints_.find(name);
  return it == hints_.end() ? nullptr : it->second;
}

// Reads the hint without locking; the hook calls it with the write lock already held, and taking
// the lock again there would deadlock.
std::shared_ptr<UniversalRecord> Presence::presenceRecord(const Hint& hint) const {
  auto record = std::make_shared<UniversalPresenseEvent>();
  record->Time = clock_().format();
  record->Event = std::string(uni::kPresenceEvent);
  record->Caller = UniversalCaller(hint.name, hint.number);
  record->Online = hint.online;
  return record;
}

void Presence::flush() {
  // The queue is emptied before anything is sent, so records queued while emit_ runs go into a
  // fresh list and do not disturb this loop.
  auto events = std::move(pending_);
  pending_.clear();
  if (!emit_) return;
  for (auto& event : events) emit_(std::move(event));
}

void Presence::onExtensionStatus(std::string_view hintHeader, std::string_view exten, std::string_view status) {
  const std::string name(hintDevice(hintHeader));
  std::shared_ptr<Hint> hint;
  {
    std::shared_lock lock(mu_);
    hint = find(name);
  }
  // The lock is released between lookup and insertion. That works because hints are added on the
  // event thread alone, so no other thread can insert the same name in between.
  if (!hint) {
    hint = std::make_shared<Hint>();
    hint->name = name;
    hint->number = std::string(exten);
    // Runs inside updateStatus() under the write lock, hence it queues instead of sending. It
    // captures this Presence, which must therefore live as long as the hint can receive status
    // updates.
    hint->onNewStatus = [this](const Hint& h) {
      if (emit_) pending_.push_back(UniPhoneEvent{std::string(uni::kPresence), presenceRecord(h)});
    };
    {
      std::unique_lock lock(mu_);
      hints_.insert_or_assign(name, hint);
    }
    // Asked once, when the device is first seen, and outside the lock; later requests come from
    // contact changes.
    if (HintDetailer* detailer = detailer_ ? detailer_() : nullptr) detailer->HintDetailRequest(hint->name);
  }
  {
    std::unique_lock lock(mu_);
    hint->updateStatus(extensionStatusCode(status));
  }
  flush();
}

void Presence::onContactStatus(std::string_view contactStatus, std::string_view endpointName) {
  const bool removed = contactStatus == "Removed";
  // Other contact states do not alter which telephones are registered, so they cause no request.
  if (!removed && contactStatus != "Reachable") return;
  std::shared_ptr<Hint> hint;
  {
    std::shared_lock lock(mu_);
    // Contact events carry the bare endpoint name while the table is keyed by device: "201" is
    // looked up as "PJSIP/201".
    hint = find("PJSIP/" + std::string(endpointName));
  }
  HintDetailer* detailer = detailer_ ? detailer_() : nullptr;
  if (!hint || !detailer) return;
  // The details answering this request are handled after this event, so
  // clearing now lets them rebuild the list from the contacts that remain.
  detailer->HintDetailRequest(hint->name);
  if (removed) {
    std::unique_lock lock(mu_);
    hint->userAgent.clear();
  }
}

void Presence::onContactStatusDetail(std::string_view endpointName, std::string_view userAgent) {
  std::unique_lock lock(mu_);
  auto hint = find("PJSIP/" + std::string(endpointName));
  if (!hint) return;
  // A device can have several telephones, and each detail event names one. "A" followed by "B"
  // gives "A;B"; a text already contained in the list is not added again, so repeated answers do
  // not make it grow.
  if (hint->userAgent.empty()) {
    hint->userAgent = std::string(userAgent);
  } else if (hint->userAgent.find(userAgent) == std::string::npos) {
    hint->userAgent += ';';
    hint->userAgent += userAgent;
  }
}

void registerPresenceHandlers(Processor& processor) {
  Processor* p = &processor;
  // The three handlers share this one object and keep it alive through their captured pointers.
  // They and its callbacks hold the processor by plain pointer or reach its model, so the
  // processor must outlive them.
  auto presence = std::make_shared<Presence>(
      processor.model().hints, processor.model().mu, [p] { return p->time(); },
      [p](UniPhoneEvent event) {
        if (p->hasEventOutput()) p->emit(std::move(event));
      },
      [p] { return p->hintDetailer(); });
  processor.registerHandler("ExtensionStatus", [presence](const EventJson& e) {
    std::string hint, exten, status;
    // An event whose fields cannot be read is dropped without touching the hint table; the two
    // handlers below do the same.
    if (Processor::unmarshal(e, {{"Hint", &hint}, {"Exten", &exten}, {"Status", &status}})) {
      presence->onExtensionStatus(hint, exten, status);
    }
  });
  processor.registerHandler("ContactStatus", [presence](const EventJson& e) {
    std::string status, endpoint;
    if (Processor::unmarshal(e, {{"ContactStatus", &status}, {"EndpointName", &endpoint}})) {
      presence->onContactStatus(status, endpoint);
    }
  });
  processor.registerHandler("ContactStatusDetail", [presence](const EventJson& e) {
    std::string endpoint, userAgent;
    if (Processor::unmarshal(e, {{"EndpointName", &endpoint}, {"UserAgent", &userAgent}})) {
      presence->onContactStatusDetail(endpoint, userAgent);
    }
  });
}

}  // namespace callvane
