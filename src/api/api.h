// ApplicationInterface: the CRM's commands. Each command is a request/reply
// subject on the queue ("provider.v1.cmd.calls.hangup", ...) and the same
// name over HTTP (Invoke). A command decodes its JSON request, looks up what
// it names in the call model, sends AMI actions through the provider and
// answers with the reply envelope (api/response.h).
//
// Ownership: one per process, built by the production wiring. It keeps
// references to the model, the provider, the record links and the history,
// all of which must outlive it; it owns only its configuration copy and its
// identifier generator.
//
// Threads: commands run at the same time on the queue's delivery threads
// (one per subject) and on the HTTP request threads, beside the processor's
// event thread. They read the model only through its locked operations, walk
// its maps under the read side of `mu` and copy call parties with
// Call::parties(). Preset is called once at start-up, before attach.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ami/connector.h"
#include "api/command_interface.h"
#include "api/uid.h"
#include "common/error.h"
#include "common/metrics.h"
#include "history/history.h"
#include "history/records_getter.h"
#include "queue/queue.h"
#include "service/config.h"
#include "tracking/model.h"

namespace callvane::api {

class ApplicationInterface final : public CommandInterface {
 public:
  // The HTTP form of streamed replies: pieces and the final envelope, one per line.
  static constexpr char kPieceSeparator = '\n';

  // `history` may be null (no history store): callsHistory then answers with
  // an error. `uid` defaults to random UUIDs.
  ApplicationInterface(tracking::Model& model, Provider& provider, history::RecordsGetter& records, History* history,
                       OriginateConfig originate, std::string localAddress = "127.0.0.1:8000",
                       std::unique_ptr<UIDGenerator> uid = nullptr);

  // The PBX flavour: an Ostrel PBX (or none named) always plays MP3.
  void Preset(std::string_view pbx, bool mp3playback);
  bool ostrel() const { return ostrel_; }
  bool mp3playback() const { return mp3playback_; }

  // Counts the commands run, by subject and result ("success" or "error"),
  // over the queue and over HTTP, on `registry` (which must outlive this).
  // Call before attach and before the first Invoke.
  Error attachMetrics(metrics::Registry& registry);

  // Registers every command subject on `queue`; stops at the first failure,
  // logs "cannot register RPC" with the subject and returns the queue's error.
  Error attach(queue::Queue& queue);

  // The command by name, for HTTP. A streamed query gives every piece, then
  // the final envelope, separated by newlines.
  std::string Invoke(std::string_view command, std::string_view payload) override;

  // Where the pieces of a streamed reply go.
  using PieceSink = std::function<void(std::string piece)>;
  using Handler = std::function<std::string(const queue::Request&, const PieceSink&)>;
  // The command table, subject -> handler; built fresh on every call.
  std::map<std::string, Handler, std::less<>> commands();

 private:
  // 7.2: call control.
  std::string dial(const queue::Request& r);
  std::string hangup(const queue::Request& r);
  std::string redirect(const queue::Request& r);
  std::string redirectAbort(const queue::Request& r);
  std::string activeCalls(const queue::Request& r, const PieceSink& sink);
  std::string hold(const queue::Request& r);
  std::string unhold(const queue::Request& r);
  std::string dtmf(const queue::Request& r);
  // 7.3: listening in and recordings.
  std::string spy(const queue::Request& r);
  std::string spyStop(const queue::Request& r);
  std::string recordGet(const queue::Request& r);
  std::string recordListen(const queue::Request& r);
  std::string callsHistory(const queue::Request& r, const PieceSink& sink);
  // 7.4: conferences.
  std::string meetingCreate(const queue::Request& r);
  std::string meetingTransform(const queue::Request& r);
  std::string meetingInvite(const queue::Request& r);
  std::string meetingKick(const queue::Request& r);
  std::string meetingMute(const queue::Request& r);
  std::string meetingDetails(const queue::Request& r);
  // 7.5: service queries.
  std::string ping(const queue::Request& r);
  std::string status(const queue::Request& r);
  std::string contract(const queue::Request& r);
  std::string presence(const queue::Request& r, const PieceSink& sink);
  std::string detail(const queue::Request& r);

 public:
  // Shared operations, public for their tests.

  // The caller or callee whose extension (else number) begins with the given text.
  static tracking::ChannelRef findCallChannel(const tracking::Call::Parties& parties, std::string_view extension,
                                              std::string_view number);
  // PJSIP/201 -> Local/201@internal-originate; names without "/" and Local ones unchanged.
  static std::string localChannel(std::string_view hint);
  // The telephone's channel for an originate: localChannel when several
  // registrations are supported.
  std::string phoneChannel(std::string_view hint) const;
  // Appends the auto-answer variable when the hint's telephone is a Quillfox.
  bool addAutoAnswerHeader(ActionParams& params, const std::string& hintName) const;
  static bool setAutoAnswer(ActionParams& params, std::string_view userAgent,
                            const std::optional<std::vector<AutoAnswerHeader>>& headers);
  // The toll-fraud guard: "destination not allowed" when `number` begins
  // with a deny prefix, or when allow prefixes are set and it begins with
  // none of them; no error otherwise.
  static Error checkDestination(const OriginateConfig& originate, std::string_view number);
  // What the PBX dials for a device: "PJSIP/201" -> "201",
  // "Local/0049301" -> "0049301" (a Local channel dials any number).
  static std::string_view dialledNumber(std::string_view device);
  // The link under which HTTP clients fetch a record file: the service's
  // own address (a base URL, or "host:port" meaning plain HTTP), then
  // "/history/files/" and the escaped file name.
  static std::string recordLink(std::string_view localAddress, std::string_view file);

 private:
  // Logs the action (traceAction) and runs it. A refusal's text is the
  // PBX's Message (for a timeout, the client's Error header).
  struct ActionResult {
    ActionParams response;
    bool ok = false;
    std::string message;
  };
  ActionResult send(const std::string& action, ActionParams params);
  // Sets the three variables with which the dial plan's conference entry
  // puts `channel` into `conference` ("room;organizer"), one SetVar each;
  // stops at the first that fails and returns it.
  ActionResult setConferenceVariables(const std::string& channel, const std::string& number,
                                      const std::string& conference);
  // Counts one command's reply envelope, when metrics are attached.
  void countCommand(std::string_view subject, std::string_view reply) const;

  struct CommandCounters {
    metrics::Counter* success = nullptr;
    metrics::Counter* error = nullptr;
  };
  // Filled by attachMetrics, read-only afterwards (any thread). Commands not
  // in the table count under "unknown": a subject sent from outside never
  // becomes a label.
  std::map<std::string, CommandCounters, std::less<>> commandCounts_;

  tracking::Model& m_;
  Provider& p_;
  history::RecordsGetter& r_;
  History* h_;
  std::unique_ptr<UIDGenerator> u_;
  const OriginateConfig o_;
  const std::string localAddress_;
  bool ostrel_ = false;
  bool mp3playback_ = false;
};

// Logs "action <name> called" at debug level with one field per header.
void traceAction(std::string_view action, const ActionParams& params);

}  // namespace callvane::api
