// Presence: which employees' telephones are available.
//
// The PBX reports the state of every hinted device in ExtensionStatus events;
// callvane keeps one Hint per device, tells the CRM with a "presence" record
// when a device becomes available or unavailable, and keeps the user agents
// of the telephones registered on the device (from the PJSIP contact
// details), which the command API uses to choose auto-answer headers.
//
// Thread use: Presence runs on the processor's event thread. The hint table
// and every hint's fields are guarded by the model's lock: Presence changes
// them under the write lock; other threads (the command API) read them under
// the read lock.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/event_source.h"
#include "common/time.h"
#include "uni/uni_phone_event.h"

namespace callvane {

class Processor;

// One hinted device.
struct Hint {
  std::string name;    // the device, e.g. PJSIP/201; key of the hint table and the CRM's name of the phone
  std::string number;  // the extension number, fixed when the hint is first seen
  bool online = false;
  // Called after `online` changed, with the model's write lock held; must not
  // touch the model.
  std::function<void(const Hint&)> onNewStatus;
  std::string userAgent;  // user agents of the registered telephones, ";" separated

  // Applies an extension status code: everything but 4 (unavailable) counts
  // as available, including the negative codes of removed hints.
  void updateStatus(int code);
};

// The model's hint table (tracking::Model::hints), by hint name.
using HintMap = std::map<std::string, std::shared_ptr<Hint>>;

// The device named by a Hint header: the part before the first "&"
// ("PJSIP/201&Custom:DND201" -> "PJSIP/201").
std::string_view hintDevice(std::string_view hintHeader);

// A Status header as a number; text that is no integer counts as 0.
int extensionStatusCode(std::string_view status);

// The presence logic over the model's hint table.
class Presence {
 public:
  using Clock = std::function<Time()>;
  // Hands one record to the event output; empty when there is none.
  using Emit = std::function<void(UniPhoneEvent)>;
  // The detailer that asks the PBX for an endpoint's details (the answer
  // comes back as ContactStatusDetail events); null when none is attached,
  // as in replay. Asked each time, since it may be attached later.
  using DetailerSource = std::function<HintDetailer*()>;

  // `hints` and `mu` are the model's; both must outlive this object. Keep
  // one Presence per model: the hints it creates report to it.
  Presence(HintMap& hints, std::shared_mutex& mu, Clock clock, Emit emit, DetailerSource detailer);
  Presence(const Presence&) = delete;
  Presence& operator=(const Presence&) = delete;

  void onExtensionStatus(std::string_view hint, std::string_view exten, std::string_view status);
  void onContactStatus(std::string_view contactStatus, std::string_view endpointName);
  void onContactStatusDetail(std::string_view endpointName, std::string_view userAgent);

  // The record sent when a hint's availability changed.
  std::shared_ptr<UniversalRecord> presenceRecord(const Hint& hint) const;

 private:
  std::shared_ptr<Hint> find(const std::string& name) const;  // caller holds mu
  void flush();

  HintMap& hints_;
  std::shared_mutex& mu_;
  Clock clock_;
  Emit emit_;
  DetailerSource detailer_;
  // Records built by the hooks while the lock is held; sent once it is
  // released so that delivery never waits with the model locked.
  std::vector<UniPhoneEvent> pending_;
};

// Registers the ExtensionStatus, ContactStatus and ContactStatusDetail
// handlers on the processor, over its model's hint table; records go to the
// processor's event output, details are asked of its hint detailer.
void registerPresenceHandlers(Processor& processor);

}  // namespace callvane
