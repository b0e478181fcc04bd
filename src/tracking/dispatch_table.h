// The processor's full dispatch table: the call handlers of this module and
// the presence and conference handlers, joined so that the channel handlers
// take the conference steps of conference groups.
//
// Header-only because presence and conferences build on the tracking
// library; whoever includes it links callvane_presence and
// callvane_conference as well. Call it once, before the first event.
#pragma once

#include "conference/meetme.h"
#include "presence/hint.h"
#include "tracking/handlers.h"
#include "tracking/processor.h"

namespace callvane {

inline void installDispatchTable(Processor& processor) {
  registerPresenceHandlers(processor);
  std::shared_ptr<Conferences> conferences = registerConferenceHandlers(processor);
  tracking::ConferenceSteps steps;
  steps.ringing = [conferences](const std::string& room, const std::string& organizer,
                                const tracking::Channel& channel) {
    conferences->onMemberRinging(room, organizer, conferenceMember(channel));
  };
  steps.hangup = [conferences](const std::string& room, const tracking::Channel& channel) {
    conferences->onMemberHangup(room, conferenceMember(channel));
  };
  tracking::registerCallHandlers(processor, std::move(steps));
}

}  // namespace callvane
