// What request values may contain before they go into an AMI action.
//
// AMI headers are lines, and several headers are composite: Originate's
// Variable is a ","-separated list of assignments, a telephone's channel can
// become Local/<number>@<context>, a caller id is "name <number>", and the
// dialled number ends up in the dial plan's Dial(), where "&" adds a target.
// A value from outside (the CRM's request, or a caller id the PBX reported
// for an outside caller) must not be able to add a header, a variable, a
// dial target or change the context, so such values are refused before
// anything is sent. Ordinary numbers (+7 (495) 123-45-67, *8, #21), device
// names (PJSIP/201, SIP/office-12) and recording paths pass unchanged.
// Plain functions: any thread.
#pragma once

#include <string_view>

#include "common/error.h"

namespace callvane::api {

// Any value that reaches an AMI header: no line break or other control character.
Error checkHeaderValue(std::string_view key, std::string_view value);
// A number, extension or room placed in the dial plan, a Variable list or a
// caller id: additionally none of  , & @ / ; | < > " ' \ ^ $ { } [ ]
Error checkDialValue(std::string_view key, std::string_view value);
// A telephone's device name used as an originate channel: "Tech/resource"
// (or a bare resource) whose resource is a dial value.
Error checkDevice(std::string_view key, std::string_view value);
// A recording name passed to Playback/MP3Player as Data: no , & | (which
// would add options or further files).
Error checkRecordName(std::string_view key, std::string_view value);

}  // namespace callvane::api
