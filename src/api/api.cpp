/*
 * Connects subject names to the command methods and gives those methods their shared ways of
 * reaching the PBX. One table serves both the queue and HTTP, so a command entered there is
 * offered and counted on both. The two paths differ in where the pieces of a streamed reply go: to
 * the reply subject, or into the body ahead of the final envelope. Commands reach the provider
 * through send(), which checks the header values and the link before anything leaves and turns a
 * refusal into one text. Preset and attachMetrics come first, because what they fill in is later
 * read without a lock.
 */
#include "api/api.h"

#include <mutex>
#include <shared_mutex>

#include "api/command_support.h"
#include "api/input_rules.h"
#include "api/response.h"
#include "common/log.h"
#include "presence/hint.h"
#include "tracking/pbx_names.h"

namespace callvane::api {

namespace {

// A header that is absent reads the same as an empty one, so callers can chain fallbacks on
// empty().
std::string header(const ActionParams& params, std::string_view name) {
  auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

}  // namespace

ApplicationInterface::ApplicationInterface(tracking::Model& model, Provider& provider, history::RecordsGetter& records,
                                           History* history, OriginateConfig originate, std::string localAddress,
                                           std::unique_ptr<UIDGenerator> uid)
    : m_(model),
      p_(provider),
      r_(records),
      h_(history),
      u_(uid ? std::move(uid) : std::make_unique<RandomUIDGenerator>()),
      o_([&] {
        // Defaults are filled in while the by-value argument can still be changed, because o_ is
        // const from then on. The command methods can then put either context into an action
        // without testing for an empty one.
        if (originate.defaultContext.empty()) originate.defaultContext = pbx::kDefaultContext;
        if (originate.transferContext.empty()) originate.transferContext = pbx::kDefaultTransferContext;
        return std::move(originate);
      }()),
      localAddress_(std::move(localAddress)) {}

// The flavour overrides the second argument: Preset("Ostrel", false) and Preset("", false) both
// end with the two flags true, while another name with false leaves both false. Both flags are
// assigned first, so a repeated call keeps nothing of the earlier one.
void ApplicationInterface::Preset(std::string_view pbx, bool mp3playback) {
  ostrel_ = false;
  mp3playback_ = mp3playback;
  if (pbx == "Ostrel" || pbx.empty()) {
    ostrel_ = true;
    mp3playback_ = true;
  }
}

// Handlers capture `this`, so no copy of one may be run after this object is gone. Both member
// signatures are brought to the one Handler type: a command listed with single() never sees the
// sink and can give only its final envelope, while streamed() passes the sink on.
std::map<std::string, ApplicationInterface::Handler, std::less<>> ApplicationInterface::commands() {
  using queue::Request;
  auto single = [this](std::string (ApplicationInterface::*method)(const Request&)) -> Handler {
    return [this, method](const Request& r, const PieceSink&) { return (this->*method)(r); };
  };
  auto streamed = [this](std::string (ApplicationInterface::*method)(const Request&, const PieceSink&)) -> Handler {
    return [this, method](const Request& r, const PieceSink& sink) { return (this->*method)(r, sink); };
  };
  using A = ApplicationInterface;
  return {
      {"daemon.asterisk.ping", single(&A::ping)},
      {"daemon.asterisk.status", single(&A::status)},
      {"provider.v1.cmd.contract", single(&A::contract)},
      {"provider.v1.cmd.calls.dial", single(&A::dial)},
      {"provider.v1.cmd.calls.hangup", single(&A::hangup)},
      {"provider.v1.cmd.calls.redirect", single(&A::redirect)},
      {"provider.v1.cmd.calls.redirect-abort", single(&A::redirectAbort)},
      {"provider.v1.cmd.calls.active", streamed(&A::activeCalls)},
      {"provider.v1.cmd.calls.hold", single(&A::hold)},
      {"provider.v1.cmd.calls.unhold", single(&A::unhold)},
      {"provider.v1.cmd.calls.dtmf", single(&A::dtmf)},
      {"provider.v1.cmd.calls.history", streamed(&A::callsHistory)},
      {"provider.v1.cmd.extensions.presence", streamed(&A::presence)},
      {"provider.v1.cmd.extensions.detail", single(&A::detail)},
      {"provider.v1.cmd.spy", single(&A::spy)},
      {"provider.v1.cmd.spy.stop", single(&A::spyStop)},
      {"provider.v1.cmd.records.get", single(&A::recordGet)},
      {"provider.v1.cmd.records.listen", single(&A::recordListen)},
      {"provider.v1.cmd.meetings.create", single(&A::meetingCreate)},
      {"provider.v1.cmd.meetings.transform", single(&A::meetingTransform)},
      {"provider.v1.cmd.meetings.invite", single(&A::meetingInvite)},
      {"provider.v1.cmd.meetings.kick", single(&A::meetingKick)},
      {"provider.v1.cmd.meetings.mute", single(&A::meetingMute)},
      {"provider.v1.cmd.meetings.details", single(&A::meetingDetails)},
  };
}

namespace {

constexpr std::string_view kUnknownCommand = "unknown";

}  // namespace

// The counters are looked up once and kept as pointers, so counting a command later costs a map
// search and an increment. If the family cannot be created the map stays empty, which countCommand
// takes to mean that nothing is counted.
Error ApplicationInterface::attachMetrics(metrics::Registry& registry) {
  auto family = registry.counterFamily<2>("callvane_commands_total", "Commands run, by subject and result.",
                                          {"subject", "result"});
  if (!family) return family.error();
  auto add = [&](std::string_view subject) {
    commandCounts_[std::string(subject)] = {&(*family)->with({subject, "success"}), &(*family)->with({subject, "error"})};
  };
  for (const auto& entry : commands()) add(entry.first);
  add(kUnknownCommand);
  return {};
}

void ApplicationInterface::countCommand(std::string_view subject, std::string_view reply) const {
  if (commandCounts_.empty()) return;
  auto it = commandCounts_.find(subject);
  // This second search needs no end() check: attachMetrics adds the kUnknownCommand entry whenever
  // it fills the map.
  if (it == commandCounts_.end()) it = commandCounts_.find(kUnknownCommand);
  // Every failure is an error envelope; anything else (an envelope of
  // success, ping's plain answer) counts as success.
  const bool failed = reply.rfind(R"({"result":"Error)", 0) == 0;
  (failed ? it->second.error : it->second.success)->inc();
}

Error ApplicationInterface::attach(queue::Queue& queue) {
  // Subject and handler are copied into each closure, because the table is a temporary that is
  // destroyed when the loop ends.
  for (auto& [subject, handler] : commands()) {
    // Pieces of a streamed reply go to the request's reply subject before
    // the final envelope, which the queue publishes from the return value.
    auto served = [this, subject = subject, handler = handler](const queue::Request& r) {
      // The sink refers to the request, so a handler may use it only until it returns. For a
      // request without a reply subject the pieces are dropped, but the command still runs and is
      // counted.
      std::string reply = handler(r, [&r](std::string piece) {
        if (r.queue != nullptr && !r.Id.empty()) r.queue->Publish(r.Id, piece);
      });
      countCommand(subject, reply);
      return reply;
    };
    if (Error err = queue.RegisterRPC(subject, std::move(served))) {
      log::error(errors::errCannotRegister.text, {{"command", subject}});
      return err;
    }
  }
  return {};
}

std::string ApplicationInterface::Invoke(std::string_view command, std::string_view payload) {
  auto table = commands();
  auto it = table.find(command);
  // The name comes from the client, so it is counted under the fixed label and not under its own
  // text.
  if (it == table.end()) {
    std::string reply = wrapError(errors::errCommandNotFound);
    countCommand(kUnknownCommand, reply);
    return reply;
  }
  queue::Request request;
  request.Data = std::string(payload);
  // Over HTTP the pieces have no reply subject: they come first in the body,
  // one per line, and the final envelope is the last line.
  std::string body;
  std::string reply = it->second(request, [&body](std::string piece) {
    body += piece;
    body += kPieceSeparator;
  });
  countCommand(it->first, reply);
  // Pieces "a" and "b" with envelope "e" give three lines, a, b and e, with no line break after
  // the last. Without pieces the envelope is the whole body.
  if (body.empty()) return reply;
  return body + reply;
}

// The level is tested first, so that no header is copied into fields when debug logging is off.
void traceAction(std::string_view action, const ActionParams& params) {
  if (!log::enabled(log::Level::Debug)) return;
  log::Fields fields;
  fields.reserve(params.size());
  for (const auto& [name, value] : params) fields.emplace_back(name, value);
  log::debug("action " + std::string(action) + " called", fields);
}

// Each early return leaves ok false, the response empty and the reason in message, so callers need
// to test only ok. The action is traced before the call to the provider because params is moved
// into it.
ApplicationInterface::ActionResult ApplicationInterface::send(const std::string& action, ActionParams params) {
  ActionResult result;
  // Line breaks would end the header and start another; the AMI client
  // refuses them too, but the caller deserves to know which header it was.
  for (const auto& [name, value] : params) {
    if (Error err = checkHeaderValue(name, value)) {
      result.message = err.text;
      return result;
    }
  }
  // Nothing goes out while the link is down: the CRM learns why at once
  // instead of an empty refusal.
  if (!p_.connected()) {
    result.message = errors::errLinkDown.text;
    return result;
  }
  traceAction(action, params);
  auto [response, ok] = p_.Action(action, std::move(params));
  result.ok = ok;
  if (!ok) {
    result.message = header(response, "Message");
    // An action the PBX never answered carries only the client's Error.
    if (result.message.empty()) result.message = header(response, "Error");
    // No response at all: the link went down while the action was out.
    if (result.message.empty() && response.empty()) result.message = errors::errLinkDown.text;
  }
  result.response = std::move(response);
  return result;
}

ApplicationInterface::ActionResult ApplicationInterface::setConferenceVariables(const std::string& channel,
                                                                                const std::string& number,
                                                                                const std::string& conference) {
  // Each result counts: a channel that misses one of them lands in the
  // conference entry without its room.
  ActionResult result;
  // The result returned is that of the last SetVar tried. After a failure the variables already
  // set stay on the channel, so the caller must not go on to send it to the conference.
  for (const auto& [variable, value] :
       {std::pair{pbx::kVarConfCid, std::string_view(number)}, std::pair{pbx::kVarConfId, std::string_view(conference)},
        std::pair{pbx::kVarConfParam, pbx::kMeetmeOptions}}) {
    result = send("SetVar", {{"Channel", channel}, {"Variable", std::string(variable)}, {"Value", std::string(value)}});
    if (!result.ok) break;
  }
  return result;
}

// The extension is tried on both parties before the number, and the caller before the callee, so a
// text that fits both picks the caller. With caller PJSIP/201 and callee PJSIP/305, "PJSIP/30"
// picks the callee. When nothing matches, the caller is returned, and it may be null, so users of
// the result test Party::present.
tracking::ChannelRef ApplicationInterface::findCallChannel(const tracking::Call::Parties& parties,
                                                           std::string_view extension, std::string_view number) {
  const auto& caller = parties.caller;
  const auto& callee = parties.callee;
  const support::Party callerParty = support::partyOf(caller);
  const support::Party calleeParty = support::partyOf(callee);
  if (!extension.empty()) {
    if (caller && support::startsWith(callerParty.extension, extension)) return caller;
    if (callee && support::startsWith(calleeParty.extension, extension)) return callee;
  }
  if (number.empty()) return caller;
  if (caller && support::startsWith(callerParty.number, number)) return caller;
  if (callee && support::startsWith(calleeParty.number, number)) return callee;
  return caller;
}

// Only the first slash counts: "SIP/trunk/201" becomes "Local/trunk/201@internal-originate".
// Applying it twice changes nothing, since the result is already a Local name.
std::string ApplicationInterface::localChannel(std::string_view hint) {
  const std::size_t slash = hint.find('/');
  if (slash == std::string_view::npos || hint.substr(0, slash) == pbx::kLocalTechnology) return std::string(hint);
  std::string out = "Local/";
  out.append(hint.substr(slash + 1));
  out.append("@internal-originate");
  return out;
}

std::string ApplicationInterface::phoneChannel(std::string_view hint) const {
  return o_.multipleRegistrationSupport ? localChannel(hint) : std::string(hint);
}

bool ApplicationInterface::addAutoAnswerHeader(ActionParams& params, const std::string& hintName) const {
  std::string userAgent;
  {
    // The lock covers only the lookup and the copy of the text; the hint itself is not used after
    // it.
    std::shared_lock lock(m_.mu);
    auto it = m_.hints.find(hintName);
    if (it == m_.hints.end()) return false;
    userAgent = it->second->userAgent;
  }
  static constexpr std::string_view kAutoAnswerPhone = "Quillfox";
  if (userAgent.find(kAutoAnswerPhone) == std::string::npos) return false;
  // The bare product name is passed on, not the full user agent, because setAutoAnswer compares
  // whole names: a user agent with a model or version after "Quillfox" would equal no rule written
  // "Quillfox".
  return setAutoAnswer(params, kAutoAnswerPhone, o_.autoAnswerHeaders);
}

// Channel must already be in params, since it decides which value is taken, and so must any other
// variables, since the value is appended to them: "a=1" and "b=2" give "a=1,b=2", and an empty
// Variable becomes just "b=2". The first rule that lists the telephone ends the search, and only
// the first entry of its pbx list is consulted.
bool ApplicationInterface::setAutoAnswer(ActionParams& params, std::string_view userAgent,
                                         const std::optional<std::vector<AutoAnswerHeader>>& headers) {
  if (!headers) return false;
  auto lower = [](std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  const std::string agent = lower(userAgent);
  for (const auto& rule : *headers) {
    // Both sides in lower case: a rule written "Quillfox", as the telephone
    // names itself, must match too.
    bool listed = false;
    for (const auto& phone : rule.phones) listed = listed || lower(phone) == agent;
    if (!listed) continue;
    const std::string value = !rule.pbx.empty() && support::startsWith(header(params, "Channel"), "PJSIP")
                                  ? rule.pbx.front().pjsip
                                  : rule.defaultHeader;
    std::string& variable = params["Variable"];
    if (!variable.empty() && variable.back() != ',') variable.push_back(',');
    variable += value;
    return true;
  }
  return false;
}

}  // namespace callvane::api
