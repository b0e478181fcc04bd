// Names shared with the PBX's dial plan. The dial plan is prepared for the
// service and binds these names; changing one here means changing the dial
// plan of every site.
#pragma once

#include <string_view>

namespace callvane::pbx {

// Channel names the model parses (see tracking/channel.h for the grammar).
inline constexpr std::string_view kLocalPrefix = "Local/";  // Local/<number>@<context>-<seq>;1|;2
inline constexpr std::string_view kLocalTechnology = "Local";
inline constexpr std::string_view kProviderMarker = "PROVIDER";  // any name containing it is a trunk
inline constexpr std::string_view kPlaceholderPrefix = "fake/";  // channels the model makes up
inline constexpr std::string_view kAppExtension = "@app";        // extension of Local channels and placeholders

// Dial-plan places the service sends calls to.
inline constexpr std::string_view kDefaultContext = "all_peers";                  // when `default_context` is empty
inline constexpr std::string_view kDefaultTransferContext = "internal-transfer";  // when `transfer_context` is empty
inline constexpr std::string_view kConferenceContext = "vexa_cti2";
inline constexpr std::string_view kConferenceExtension = "10000107";
inline constexpr std::string_view kOriginateLocalFormat =
    "Local/%s@internal-originate";  // every registration of a phone

// Channel variables the service sets on originated or redirected channels.
inline constexpr std::string_view kVarZorbCid = "zorb_cid";
inline constexpr std::string_view kVarExtenFrom1c = "_extenfrom1c";
inline constexpr std::string_view kVarIsOriginate = "_IS_ORGNT";
inline constexpr std::string_view kVarFromPeer = "_FROM_PEER";
inline constexpr std::string_view kVarSpyee = "spyee";
inline constexpr std::string_view kVarConfCid = "vexaconfcid";
inline constexpr std::string_view kVarConfId = "vexaidconf";
inline constexpr std::string_view kVarConfParam = "vexaparamconf";
inline constexpr std::string_view kMeetmeOptions = "qdMT";
inline constexpr std::string_view kVarFrom1c = "from_1C";
inline constexpr std::string_view kVarNoCdr = "__NOCDR";
inline constexpr std::string_view kVarRecFile = "recfile";

// Channel variables the service reads back.
inline constexpr std::string_view kVarFromDid = "FROM_DID";                        // dialled line of an incoming call
inline constexpr std::string_view kVarMixMonitorFilename = "MIXMONITOR_FILENAME";  // recording name, FreePBX only

// User events the dial plan sends, and their headers.
inline constexpr std::string_view kUserEventStartRecording = "StartRecording";  // headers recchan, recordingfile
inline constexpr std::string_view kUserEventInterception = "Interception";      // Channel, CallerIDNum, FROM_DID

// Caller-id texts put on originated calls and recognised again.
inline constexpr std::string_view kParkingCallerName = "Parking";  // "Parking <%s>": return of a parked call
inline constexpr std::string_view kParkingCallerIdFormat = "Parking <%s>";
inline constexpr std::string_view kRecordPlaybackCallerIdPrefix = "CDR_RECORDS <";  // then the number and ">"
inline constexpr std::string_view kSpyCallerIdFormat = "spy-%s <%s>";
inline constexpr std::string_view kConferenceCallerIdFormat = "Conference <%s>";

}  // namespace callvane::pbx
