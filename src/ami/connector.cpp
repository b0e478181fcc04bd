#include "ami/connector.h"

#include <array>
#include <string_view>

#include "common/log.h"

namespace callvane {
namespace {

// Messages the service has no use for, dropped before anything else happens
// to them. The empty name catches action responses.
constexpr std::array<std::string_view, 15> kEventsBlackList = {
    "",
    "DialState",
    "DialEnd",
    "NewConnectedLine",
    "HangupRequest",
    "SoftHangupRequest",
    "LocalOptimizationBegin",
    "LocalOptimizationEnd",
    "EndpointDetail",
    "AuthDetail",
    "TransportDetail",
    "AorDetail",
    "EndpointDetailComplete",
    "ExtensionStateListComplete",
    "Reload",
};

// The only user events the dial plan sends for the service.
constexpr std::array<std::string_view, 2> kUserEventWhiteList = {"StartRecording", "Interception"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view value) {
  for (std::string_view item : list) {
    if (item == value) return true;
  }
  return false;
}

// What MeetmeList answers when no room is in use.
constexpr std::string_view kNoConferences = "No active conferences.";

std::string header(const StringMap& map, std::string_view name) {
  auto it = map.find(name);
  return it == map.end() ? std::string() : it->second;
}

}  // namespace

Connector::Connector(const AmiSettings& settings, Recorder* recorder, ConnectorOptions options)
    : options_(options), rec_(recorder), ami_(std::make_unique<AmiClient>(settings, options.client)) {}

Expected<std::unique_ptr<Connector>> Connector::NewConnector(const AmiSettings& settings, Recorder* recorder,
                                                             ConnectorOptions options) {
  std::unique_ptr<Connector> connector(new Connector(settings, recorder, options));
  Connector* self = connector.get();
  self->ami_->onConnect([self](const std::string& greeting) { self->onConnect(greeting); });
  self->ami_->onError([self](const std::string& message) { self->onError(message); });
  // Events are taken from the first login on: what the PBX sends before
  // Listen starts waits in the channel instead of being lost.
  self->ami_->setEventChannel(&self->events_);
  self->ami_->connect();
  self->connected_.receiveFor(options.firstLoginWait);
  if (!self->connected_.closed()) {
    // The reason goes into the one entry that ends the start, which is
    // logged at fatal; the attempts before were only logged as errors.
    std::string reason;
    {
      std::lock_guard lock(self->lastErrorMu_);
      reason = self->lastError_;
    }
    return Error(ErrorKind::Timeout, "cannot connect to ami" + (reason.empty() ? "" : ": " + reason));
  }
  return connector;
}

Connector::~Connector() {
  stop_.close();
  Stop();  // also frees a client blocked on a full channel
  ami_->close();
}

Error Connector::attachMetrics(metrics::Registry& registry) {
  auto received = registry.counter("callvane_ami_events_received_total", "AMI messages received from the PBX.");
  auto dropped = registry.counter("callvane_ami_events_dropped_total",
                                  "AMI messages dropped by the black list or the user event white list.");
  auto reconnects = registry.counter("callvane_ami_reconnects_total", "Logins to the AMI after the first.");
  if (Error err = metrics::firstError(received, dropped, reconnects)) return err;
  received_ = *received;
  dropped_ = *dropped;
  reconnectCount_ = *reconnects;
  return {};
}

AmiLink Connector::link() const {
  AmiLink link;
  link.loggedIn = ami_->connected();
  link.sinceUnixNanos = since_.load();
  link.reconnects = reconnects_.load();
  link.events = forwarded_.load();
  return link;
}

namespace {

std::int64_t unixNanosNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void Connector::onConnect(const std::string& greeting) {
  log::info("connected", {{"interface", greeting}});
  backoff_.store(1);
  since_.store(unixNanosNow());
  up_.store(true);
  // Listen asks for the catch-up: this thread must go back to reading first.
  logins_.fetch_add(1);
  if (firstConnect_.exchange(false)) {
    connected_.close();
  } else {
    reconnects_.fetch_add(1);
    if (reconnectCount_) reconnectCount_->inc();
  }
}

void Connector::onError(const std::string& message) {
  log::error(message);
  {
    std::lock_guard lock(lastErrorMu_);
    lastError_ = message;
  }
  // Failed attempts while down leave the time of the loss as it was.
  if (up_.exchange(false)) since_.store(unixNanosNow());
  const int n = backoff_.load();
  log::info("reconnect in " + std::to_string(n) + " seconds");
  if (ami_->connected()) return;
  // The client waits for this callback before its next attempt.
  stop_.receiveFor(options_.backoffUnit * n);
  backoff_.store(std::min(n * 2, options_.backoffCap));
  ami_->connect();
}

void Connector::Listen() {
  {
    std::lock_guard lock(listenMu_);
    if (listening_) return;
    listening_ = true;
  }
  // The login message itself is handled like any batch, so a catch-up is
  // never late.
  if (caughtUp_ != logins_.load()) catchUp();
  // The thread that read a batch usually handles it itself; this one reads
  // while that one waits, and handles what was queued before.
  ami_->serve([this](std::vector<MessageBatch>& batches) { handle(batches); });
}

void Connector::handle(std::vector<MessageBatch>& batches) {
  // The messages of one socket read go on together: one hand-over per
  // read. Reads that had queued up behind it (the processor was busy) join
  // them: one hand-over, one record write for all of it. Only those: the
  // client keeps reading meanwhile, and a busy PBX must not grow the batch
  // without end.
  auto list = std::make_unique<EventList>();
  std::size_t received = 0;
  for (const MessageBatch& batch : batches) received += batch.size();
  list->events.reserve(received);
  for (const MessageBatch& batch : batches) {
    for (const AmiMessage& event : batch) forward(event, list->events);
  }
  const std::size_t passed = list->events.size();
  pass(std::move(list));
  // Counted per batch, not per message: one atomic add each.
  if (received_) received_->inc(received);
  if (dropped_) dropped_->inc(received - std::min(received, passed));
  if (caughtUp_ != logins_.load()) catchUp();
}

void Connector::catchUp() {
  caughtUp_ = logins_.load();
  // Asked for without waiting: each answer and the list after it come in
  // the event stream, in the order the actions went out (the PBX answers a
  // session's actions one after another). So Listen goes on passing events
  // at once, a stop is never held up by a PBX slow to answer, and each list
  // takes effect where it stands among the events: the event thread brings
  // the model to it when the list's end comes, and a record file holds the
  // list for a replay to do the same.
  auto ask = [this](const char* action) -> std::string {
    Expected<std::string> id = ami_->send({{"Action", action}});
    if (!id.ok()) {
      log::error("cannot ask the PBX for its state", {{"action", action}, {"error", id.error().text}});
      return {};
    }
    return std::move(*id);
  };
  if (!dev_) ask("ExtensionStateList");
  channelListId_ = ask("CoreShowChannels");
  // After the channels, so rooms are brought up to date over channels that are.
  meetmeListId_ = ask("MeetmeList");
}

void Connector::Stop() {
  events_.close();
  ami_->endServing();
}

void Connector::forward(const AmiMessage& event, std::vector<AmiEvent>& out) {
  const std::string_view name = event.find("Event").value_or("");
  if (name.empty() && (!channelListId_.empty() || !meetmeListId_.empty())) {
    if (std::optional<AmiEvent> end = refusedList(event)) out.push_back(std::move(*end));
    return;
  }
  if (contains(kEventsBlackList, name)) return;
  if (name == "UserEvent" && !contains(kUserEventWhiteList, event.find("UserEvent").value_or(""))) return;
  // The JSON is made once, straight from the header lines: printed, recorded
  // and taken by the processor as it is.
  out.push_back(AmiEvent::encoded(std::string(name), event.json()));
}

std::optional<AmiEvent> Connector::refusedList(const AmiMessage& response) {
  const std::string_view id = response.find("ActionID").value_or("");
  const bool channels = id == channelListId_;
  if (id.empty() || (!channels && id != meetmeListId_)) return std::nullopt;
  (channels ? channelListId_ : meetmeListId_).clear();
  if (response.get("Response") != "Error") return std::nullopt;  // the list follows
  const std::string message = response.get("Message");
  if (channels) {
    log::error("cannot list channels", {{"error", message}});
    return std::nullopt;
  }
  // The MeetMe module answers an empty list so: the rooms emptied meanwhile.
  if (message == kNoConferences) {
    StringMap end{{"#", response.get("#")},
                  {"ActionID", std::string(id)},
                  {"Event", "MeetmeListComplete"},
                  {"EventList", "Complete"},
                  {"ListItems", "0"},
                  {"Time", response.get("Time")}};
    return AmiEvent::encoded("MeetmeListComplete", encodeStringMap(end));
  }
  // A PBX without MeetMe: there are no rooms to bring up to date.
  log::debug("cannot list conferences", {{"error", message}});
  return std::nullopt;
}

void Connector::pass(std::unique_ptr<EventList> batch) {
  const std::vector<AmiEvent>& events = batch->events;
  forwarded_.fetch_add(events.size(), std::memory_order_relaxed);
  if (events.empty()) return;
  if (verbose_) print(events);
  if (rec_) record(events);
  if (deliver_) {
    deliver_(std::move(batch));
  } else if (defaultChannel_) {
    defaultChannel_->send(std::move(batch));
  }
}

void Connector::print(const std::vector<AmiEvent>& events) {
  std::string lines;
  for (const AmiEvent& event : events) {
    lines += event.name;
    lines += ": ";
    lines += event.json;
    lines += '\n';
  }
  std::fwrite(lines.data(), 1, lines.size(), options_.verboseOut);
}

namespace {

// A record file on a full disk fails for every event: once per interval
// with the count is enough.
void recordFailed(const Error& err) {
  static log::Throttle throttle(std::chrono::seconds(10));
  throttle.write(log::Level::Error, "cannot record event", {{"error", err.text}});
}

}  // namespace

void Connector::record(const std::vector<AmiEvent>& events) {
  std::vector<Recorder::Line>& lines = recordLines_;
  lines.clear();
  for (const AmiEvent& event : events) lines.push_back({event.name, event.json});
  if (Error err = rec_->WriteLines(lines, "AMI")) recordFailed(err);
}

std::pair<ActionParams, bool> Connector::Action(const std::string& action, ActionParams params) {
  if (!action.empty()) params.insert_or_assign("Action", action);
  Expected<StringMap> answer = ami_->action(params);
  ActionParams response;
  if (answer.ok()) {
    response = std::move(*answer);
  } else if (answer.error().kind == ErrorKind::Invalid) {
    // Nothing was sent: a value with a line break could have smuggled in a
    // second action.
    log::error("AMI action refused", {{"action", header(params, "Action")}, {"error", answer.error().text}});
    response = {{"Response", "Error"}, {"Message", answer.error().text}};
    return {response, false};
  }
  if (header(response, "Response") == "Success") return {response, true};
  const std::string message = header(response, "Message");
  const log::Level level = message == "Permission denied" ? log::Level::Error : log::Level::Debug;
  if (log::enabled(level)) {
    ActionParams shown = params;
    if (shown.count("Secret")) shown["Secret"] = "*****";
    log::write(level, "AMI action failed",
               {{"action", header(params, "Action")},
                {"params", encodeStringMap(shown)},
                {"message", message},
                {"error", header(response, "Error")}});
  }
  return {response, false};
}

std::pair<std::string, bool> Connector::GetChannelVar(const std::string& channel, const std::string& variable) {
  auto [response, ok] = Action("GetVar", {{"Channel", channel}, {"Variable", variable}});
  if (!ok) return {"", false};
  std::string value = header(response, "Value");
  if (rec_) {
    JsonWriter json;
    json.beginObject().field("Channel", channel).field("Variable", variable).field("Value", value).endObject();
    if (Error err = rec_->Write("Variable", json.str(), "AMI")) recordFailed(err);
  }
  return {value, true};
}

bool Connector::SetChannelVar(const std::string& channel, const std::string& variable, const std::string& value) {
  return Action("SetVar", {{"Channel", channel}, {"Variable", variable}, {"Value", value}}).second;
}

bool Connector::HintDetailRequest(const std::string& hint) {
  return Action("PJSIPShowEndpoint", {{"Endpoint", hint}}).second;
}

}  // namespace callvane
