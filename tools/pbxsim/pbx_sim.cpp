/*
 * Plays AMI events to logged-in TCP clients and answers their actions. An accept thread gives each
 * connection a reading thread, serve(), which starts a stream() thread after login. An event goes
 * from nextEvent() into a batch that writeEvents() sends, and then track() applies it to the
 * channel and room tables the list actions read. During an outage playDark() takes the events and
 * applies them unsent. Locks nest in a fixed order: a session's writeMu or darkMu_ before mu_, and
 * logMu_ innermost.
 */
#include "pbx_sim.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "ami/ami_parser.h"
#include "ami/tester.h"
#include "common/time.h"

namespace callvane::pbxsim {
namespace {

constexpr std::size_t kBatchBytes = 32 * 1024;  // events gathered into one write when streaming fast
// Longest single wait in the accept loop, in the wait for pushed events and in a pacing sleep, so
// it bounds how late those threads notice a stop.
constexpr std::chrono::milliseconds kIdleWait{50};

// A missing header and an empty one both come back as an empty string; callers that must tell them
// apart test the map itself, as track() does with count().
std::string field(const StringMap& map, std::string_view name) {
  auto it = map.find(name);
  return it == map.end() ? std::string() : it->second;
}

bool sameName(const std::string& a, const char* b) { return ::strcasecmp(a.c_str(), b) == 0; }

// Action names are matched without regard to letter case, as the PBX does.
std::string lower(std::string text) {
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
  // plain char holding a byte above 127 can have.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The action as it is kept and logged: the login secret and the key of a
// challenge login never appear, and a client that sends huge actions cannot
// make the simulator keep or print them whole.
StringMap shownAction(const StringMap& action) {
  StringMap shown;
  for (const auto& [name, value] : action) {
    // Headers past the limit are left out altogether, in the map's own order, so a secret among
    // them is not shown either.
    if (shown.size() == PbxSim::kMaxHeadersShown) break;
    if (sameName(name, "Secret") || sameName(name, "Key")) {
      shown.emplace(name, "*****");
    } else if (value.size() > PbxSim::kMaxValueShown) {
      // A value of 1500 bytes becomes its first 1024 bytes followed by "...(1500 bytes)", so the
      // log still tells the real size.
      shown.emplace(name, value.substr(0, PbxSim::kMaxValueShown) + "...(" + std::to_string(value.size()) + " bytes)");
    } else {
      shown.emplace(name, value);
    }
  }
  return shown;
}

// The wire form of a response; a value with a line break makes it an error.
std::string response(const StringMap& headers) {
  std::string out;
  if (!appendAmiMessage(out, headers, {"Response", "ActionID", "Message"}).empty()) {
    // A non-empty result means the message could not be written. Whatever was appended is
    // discarded and an error takes its place, with the ActionID kept so the client can still match
    // the answer to its request.
    out.clear();
    StringMap error{{"Response", "Error"}, {"Message", "value holds a line break"}};
    if (auto id = headers.find("ActionID"); id != headers.end()) error["ActionID"] = id->second;
    appendAmiMessage(out, error, {"Response", "ActionID", "Message"});
  }
  return out;
}

// An event as the PBX sends it: the headers the AMI side adds on receipt are
// left out. Empty when a value holds a line break.
std::string eventWire(StringMap event) {
  // The event is taken by value, so these erasures leave the caller's map, and the "Time" it needs
  // for pacing, untouched.
  event.erase("#");
  event.erase("Time");
  std::string out;
  if (!appendAmiMessage(out, event, {"Event"}).empty()) out.clear();
  return out;
}

}  // namespace

Expected<Recording> loadRecording(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return Error(ErrorKind::Io, "open " + path + ": " + std::strerror(errno));
  Recording recording;
  LineReader lines(file);
  TestEvent event;
  while (auto line = lines.next()) {
    // Lines that parseLine() does not accept are skipped, so one such line does not fail the whole
    // load.
    if (!parseLine(*line, event)) continue;
    if (event.Event == "Variable") {
      // The last line for the same channel and variable wins. These values are not tied to a
      // position in the event list: GetVar can answer them from the start of the play.
      recording.vars[field(event.Data, "Channel")][field(event.Data, "Variable")] = field(event.Data, "Value");
    } else {
      recording.events.push_back(std::move(event.Data));
    }
  }
  std::fclose(file);
  return recording;
}

PbxSim::PbxSim(Options options, Recording recording) : options_(std::move(options)), vars_(std::move(recording.vars)) {
  for (const auto& name : options_.silent) ignored_.insert(lower(name));
  for (const auto& [name, message] : options_.refuse) refused_[lower(name)] = message;
  // No thread runs yet, so the tables are filled without mu_. The wire form and the time must be
  // taken before the headers are moved into the entry. An event that cannot be put on the wire is
  // left out of the play, and a time that does not parse becomes 0, which means no pacing for it.
  for (auto& event : recording.events) {
    auto entry = std::make_shared<Entry>();
    entry->wire = eventWire(event);
    if (entry->wire.empty()) continue;
    auto time = Time::parse(field(event, "Time"));
    entry->time = time ? time->unixNanos : 0;
    entry->event = std::move(event);
    events_.push_back(std::move(entry));
  }
}

Expected<std::unique_ptr<PbxSim>> PbxSim::Start(Options options, Recording recording) {
  // The constructor is private, so std::make_unique cannot reach it. On the early error returns
  // below, the destructor runs stop() on an object with no threads and no socket, which its
  // joinable() and descriptor checks allow for.
  std::unique_ptr<PbxSim> sim(new PbxSim(std::move(options), std::move(recording)));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(sim->options_.port);
  if (int rc = ::getaddrinfo(sim->options_.host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return Error(ErrorKind::Invalid, std::string("resolve ") + sim->options_.host + ": " + ::gai_strerror(rc));
  }
  const int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const bool bound = fd >= 0 && ::bind(fd, found->ai_addr, found->ai_addrlen) == 0 && ::listen(fd, 16) == 0;
  // errno is saved at once because freeaddrinfo() and close() may overwrite it before the message
  // is built.
  const int bindErrno = errno;
  ::freeaddrinfo(found);
  if (!bound) {
    if (fd >= 0) ::close(fd);
    return Error(ErrorKind::Io, "listen on " + sim->options_.host + ":" + port + ": " + std::strerror(bindErrno));
  }
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  // Read back from the socket because with port 0 the system picks the number; the field is in
  // network byte order and its place depends on the address family.
  sim->port_ = ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                                   : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  // Set before the accept thread starts, since that thread reads the descriptor without a lock.
  sim->listenFd_ = fd;
  sim->acceptThread_ = std::thread([s = sim.get()] { s->acceptLoop(); });
  const Options& o = sim->options_;
  // An outage needs both a start and a length. With neither a complete outage nor a restart
  // configured there is no timer thread, and stop() finds nothing to join.
  if ((o.outageAfter.count() > 0 && o.outageFor.count() > 0) || o.restartAfter.count() > 0) {
    sim->timerThread_ = std::thread([s = sim.get()] { s->timers(); });
  }
  return sim;
}

PbxSim::~PbxSim() { stop(); }

void PbxSim::stop() {
  // The order below matters. The timer thread is joined first because it could still begin an
  // outage and start a new dark thread. The accept thread is joined before the final reaping so
  // that no session is added afterwards, and the listening socket is closed only when nobody polls
  // it. A later second call finds nothing joinable and the descriptor at -1.
  stopping_.store(true);
  stopTimers_.close();
  if (timerThread_.joinable()) timerThread_.join();
  {
    std::lock_guard lock(darkMu_);
    outage_.store(false);
    darkDone_.store(true);
    if (darkThread_.joinable()) darkThread_.join();
  }
  // Shutting the sockets down wakes readers blocked in recv() and writers blocked in send();
  // without it the join of the sessions could hang.
  dropConnections();
  if (acceptThread_.joinable()) acceptThread_.join();
  reapSessions(true);
  if (listenFd_ >= 0) ::close(listenFd_);
  listenFd_ = -1;
}

void PbxSim::push(const StringMap& event) {
  auto entry = std::make_shared<Entry>();
  entry->wire = eventWire(event);
  if (entry->wire.empty()) return;
  // The time stays 0, so a pushed event is not paced, and track() dates it by the wall clock when
  // it is played.
  entry->event = event;
  pushed_.send(std::move(entry));
}

void PbxSim::pushWire(std::string wire, std::size_t events) {
  if (wire.empty() || events == 0) return;
  auto entry = std::make_shared<Entry>();
  entry->wire = std::move(wire);
  entry->events = events;
  // There are no headers to follow here, so this flag keeps the entry away from forgotten() and
  // track().
  entry->followed = false;
  pushed_.send(std::move(entry));
}

std::string PbxSim::wire(const StringMap& event) { return eventWire(event); }

void PbxSim::beginOutage() {
  std::lock_guard lock(darkMu_);
  // The exchange makes a second call harmless. The flag is up before the connections are cut, so a
  // client that reconnects at once is turned away and a stream holding a fresh event applies it
  // instead of queueing it for the next login.
  if (outage_.exchange(true)) return;
  darkDone_.store(false);
  note("link down: the play goes on unsent");
  dropConnections();
  darkThread_ = std::thread([this] { playDark(); });
}

void PbxSim::endOutage() {
  std::lock_guard lock(darkMu_);
  if (!outage_.exchange(false)) return;
  // Cuts short a pacing sleep inside nextEvent(), so the join does not wait out a long recorded
  // gap. Joining under darkMu_ cannot deadlock, as playDark() never takes that mutex.
  darkDone_.store(true);
  if (darkThread_.joinable()) darkThread_.join();
  note("link up again");
}

void PbxSim::restart() {
  {
    std::lock_guard lock(mu_);
    // Only channels live at this moment are remembered, and this must come before live_ is
    // cleared. The play position and the channel variables stay as they are.
    for (const auto& [name, channel] : live_) forgotten_.insert(name);
    live_.clear();
    born_.clear();
    rooms_.clear();
  }
  note("restarted: every channel forgotten");
  dropConnections();
}

std::vector<StringMap> PbxSim::liveChannels() const {
  std::lock_guard lock(mu_);
  std::vector<StringMap> list;
  for (const auto& [name, channel] : live_) list.push_back(channel);
  return list;
}

void PbxSim::timers() {
  // Counted from the first login, when the play begins.
  while (!loggedOnce_.load()) {
    if (stopTimers_.receiveFor(kIdleWait) || stopTimers_.closed()) return;
  }
  const auto start = std::chrono::steady_clock::now();
  const Options& o = options_;
  // Faults that are not configured count as done from the start, so the loop ends as soon as the
  // configured ones have run.
  bool outageDone = o.outageAfter.count() == 0 || o.outageFor.count() == 0;
  bool outageOn = false;
  bool restartDone = o.restartAfter.count() == 0;
  while (!stopTimers_.closed() && !(outageDone && restartDone)) {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (!restartDone && elapsed >= o.restartAfter) {
      restart();
      restartDone = true;
    }
    if (!outageDone && !outageOn && elapsed >= o.outageAfter) {
      beginOutage();
      outageOn = true;
    }
    // With outageAfter 2000 ms and outageFor 500 ms the link goes down at 2000 ms and comes up at
    // 2500 ms, each up to about one 10 ms step late. If the simulator stops in between, this
    // branch is not reached and stop() ends the outage itself.
    if (outageOn && elapsed >= o.outageAfter + o.outageFor) {
      endOutage();
      outageOn = false;
      outageDone = true;
    }
    stopTimers_.receiveFor(std::chrono::milliseconds(10));
  }
}

bool PbxSim::forgotten(const StringMap& event) {
  const std::string channel = field(event, "Channel");
  if (field(event, "Event") == "Newchannel") {
    // A Newchannel reusing a forgotten name is a new channel, so the name is dropped from the set
    // and its later events are played again. This check therefore changes state and must see the
    // events in play order.
    forgotten_.erase(channel);
    return false;
  }
  // After a restart the PBX knows nothing more of the channels it had.
  if (!channel.empty() && forgotten_.count(channel)) return true;
  // An event of a surviving channel is held back too when its other end is forgotten.
  const std::string dest = field(event, "DestChannel");
  return !dest.empty() && forgotten_.count(dest);
}

void PbxSim::playDark() {
  std::int64_t previousTime = 0;
  while (outage_.load() && !stopping_.load()) {
    // Called without mu_, because nextEvent() locks it itself and the mutex is not recursive. The
    // pace starts afresh with previousTime at 0, so the first event of the outage is played
    // without a gap.
    auto entry = nextEvent(previousTime, darkDone_);
    if (!entry) continue;
    std::lock_guard lock(mu_);
    if (entry->followed && !forgotten(entry->event)) track(*entry);
  }
}

void PbxSim::track(const Entry& entry) {
  const StringMap& event = entry.event;
  const std::string name = field(event, "Event");
  const std::string channel = field(event, "Channel");
  // Set before anything else, because the Newchannel branch stores it as the channel's birth time.
  if (entry.time != 0) {
    playTime_ = entry.time;
  } else {
    playTime_ =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
  }
  if (name == "Newchannel") {
    StringMap listed;
    for (const char* header :
         {"Channel", "ChannelState", "ChannelStateDesc", "CallerIDNum", "CallerIDName", "ConnectedLineNum",
          "ConnectedLineName", "Language", "AccountCode", "Context", "Exten", "Priority", "Uniqueid", "Linkedid"}) {
      listed[header] = field(event, header);
    }
    listed["Application"] = "";
    listed["ApplicationData"] = "";
    listed["BridgeId"] = "";
    live_[channel] = std::move(listed);
    born_[channel] = playTime_;
    return;
  }
  if (name == "MeetmeJoin") {
    StringMap member{{"Conference", field(event, "Meetme")},
                     {"UserNumber", field(event, "User")},
                     {"CallerIDNum", field(event, "CallerIDNum")},
                     {"CallerIDName", field(event, "CallerIDName")},
                     {"Channel", channel}};
    rooms_[field(event, "Meetme")][channel] = std::move(member);
    return;
  }
  if (name == "MeetmeLeave" || name == "Hangup") {
    for (auto room = rooms_.begin(); room != rooms_.end();) {
      // A hangup takes the channel out of every room, a leave only out of the named one. Emptied
      // rooms are erased, because meetmeList() takes an empty rooms_ to mean that no conference is
      // in use.
      if (name == "Hangup" || room->first == field(event, "Meetme")) room->second.erase(channel);
      room = room->second.empty() ? rooms_.erase(room) : std::next(room);
    }
  }
  auto it = live_.find(channel);
  if (name == "DialBegin") {
    if (it != live_.end()) it->second["Application"] = "Dial";
    return;
  }
  // Events of a channel whose Newchannel was never played, as when a recording begins in mid-call,
  // change nothing.
  if (it == live_.end()) return;
  StringMap& listed = it->second;
  if (name == "Hangup") {
    // The reference "listed" dangles after this erase, so this branch must not use it again.
    live_.erase(it);
    born_.erase(channel);
  } else if (name == "Newstate" || name == "NewCallerid" || name == "NewConnectedLine") {
    for (const char* header :
         {"ChannelState", "ChannelStateDesc", "CallerIDNum", "CallerIDName", "ConnectedLineNum", "ConnectedLineName"}) {
      // Only headers the event carries replace the stored ones; copying absent ones would blank a
      // caller ID on a plain state change.
      if (event.count(header)) listed[header] = field(event, header);
    }
  } else if (name == "Newexten") {
    for (const char* header : {"Context", "Exten", "Priority", "Application"}) {
      if (event.count(header)) listed[header] = field(event, header);
    }
    if (event.count("AppData")) listed["ApplicationData"] = field(event, "AppData");
  } else if (name == "BridgeEnter") {
    listed["BridgeId"] = field(event, "BridgeUniqueid");
  } else if (name == "BridgeLeave") {
    listed["BridgeId"] = "";
  }
}

std::string PbxSim::channelList(const std::string& actionId) const {
  std::string out = response(
      {{"Response", "Success"}, {"ActionID", actionId}, {"EventList", "start"}, {"Message", "Channels will follow"}});
  for (const auto& [name, channel] : live_) {
    StringMap item = channel;
    item["Event"] = "CoreShowChannel";
    item["ActionID"] = actionId;
    std::int64_t seconds = 0;
    // Age is measured in play time, not by the wall clock. A looped recording can jump back before
    // the birth time, and then the duration stays zero. A channel born at second 1000 and listed
    // at second 4725 is 3725 seconds old and shows 01:02:05.
    if (auto born = born_.find(name); born != born_.end() && playTime_ > born->second) {
      seconds = (playTime_ - born->second) / 1000000000;
    }
    char duration[32];
    std::snprintf(duration, sizeof duration, "%02lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
    item["Duration"] = duration;
    appendAmiMessage(out, item, {"Event", "ActionID"});
  }
  appendAmiMessage(out,
                   {{"Event", "CoreShowChannelsComplete"},
                    {"ActionID", actionId},
                    {"EventList", "Complete"},
                    {"ListItems", std::to_string(live_.size())}},
                   {"Event", "ActionID"});
  return out;
}

std::string PbxSim::meetmeList(const std::string& actionId) const {
  // As app_meetme answers: an error when no room is in use.
  if (rooms_.empty()) {
    return response({{"Response", "Error"}, {"ActionID", actionId}, {"Message", "No active conferences."}});
  }
  std::string out = response({{"Response", "Success"},
                              {"ActionID", actionId},
                              {"EventList", "start"},
                              {"Message", "Meetme user list will follow"}});
  std::size_t count = 0;
  // The count is of members, not rooms: two rooms with two and one members report 3 items.
  for (const auto& [room, members] : rooms_) {
    for (const auto& [channel, member] : members) {
      StringMap item = member;
      item["Event"] = "MeetmeList";
      item["ActionID"] = actionId;
      item["Admin"] = "No";
      item["Role"] = "Talk and listen";
      item["MarkedUser"] = "No";
      item["Muted"] = "No";
      item["Talking"] = "Not monitored";
      appendAmiMessage(out, item, {"Event", "ActionID"});
      ++count;
    }
  }
  appendAmiMessage(out,
                   {{"Event", "MeetmeListComplete"},
                    {"ActionID", actionId},
                    {"EventList", "Complete"},
                    {"ListItems", std::to_string(count)}},
                   {"Event", "ActionID"});
  return out;
}

void PbxSim::dropConnections() {
  std::lock_guard lock(mu_);
  for (const auto& session : sessions_) {
    // The mark is set before the socket is shut, so a stream taking an event afterwards sees it
    // under mu_ and hands the event on. The descriptor is only shut down here; the session's own
    // thread closes it.
    session->dropped.store(true);
    if (session->fd >= 0) ::shutdown(session->fd, SHUT_RDWR);
  }
}

void PbxSim::reapSessions(bool all) {
  // Sessions are moved out under mu_ but joined after it is released, because serve() needs mu_ to
  // close its socket and a join under the lock would deadlock.
  std::vector<std::unique_ptr<Session>> ended;
  {
    std::lock_guard lock(mu_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if (all || (*it)->finished.load()) {
        ended.push_back(std::move(*it));
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& session : ended) {
    if (session->thread.joinable()) session->thread.join();
  }
}

void PbxSim::ignoreAction(const std::string& name, bool ignore) {
  std::lock_guard lock(mu_);
  if (ignore) {
    // Stored in lower case because answer() looks names up in that form; a name kept as given
    // would not match.
    ignored_.insert(lower(name));
  } else {
    ignored_.erase(lower(name));
  }
}

void PbxSim::refuseAction(const std::string& name, const std::string& message) {
  std::lock_guard lock(mu_);
  if (message.empty()) {
    refused_.erase(lower(name));
  } else {
    refused_[lower(name)] = message;
  }
}

void PbxSim::note(const std::string& line) {
  if (!options_.log) return;
  // Callers may already hold mu_ or darkMu_ here, so nothing under logMu_ may take another of the
  // simulator's locks.
  std::lock_guard lock(logMu_);
  *options_.log << line << std::endl;
}

void PbxSim::logAction(const StringMap& shown) {
  if (!options_.actionLog) return;
  std::lock_guard lock(logMu_);
  *options_.actionLog << encodeStringMap(shown) << std::endl;
}

void PbxSim::acceptLoop() {
  while (!stopping_.load()) {
    reapSessions(false);
    pollfd p{listenFd_, POLLIN, 0};
    // The time-out lets the loop notice a stop and join finished sessions even when nobody
    // connects.
    if (::poll(&p, 1, static_cast<int>(kIdleWait.count())) <= 0) continue;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    if (outage_.load()) {
      // The PBX is out of reach.
      ::close(fd);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A client that stops reading must not hold a writer for ever.
    timeval sendTimeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
    auto session = std::make_unique<Session>();
    session->fd = fd;
    // The session lives on the heap, so this pointer stays valid for its thread after the
    // unique_ptr moves into sessions_.
    Session* raw = session.get();
    std::lock_guard lock(mu_);
    // Sessions that have ended but are not yet joined still count towards the limit.
    if (sessions_.size() >= options_.maxConnections) {
      note("refusing a connection: " + std::to_string(sessions_.size()) + " already open");
      ::close(fd);
      continue;
    }
    // Covers a connection accepted while stop() runs. stopping_ is set before dropConnections()
    // takes mu_, so the session is either in the list by then and cut there, or it sees the flag
    // here.
    if (stopping_.load()) ::shutdown(fd, SHUT_RDWR);
    raw->thread = std::thread([this, raw] {
      serve(*raw);
      raw->finished.store(true);
    });
    sessions_.push_back(std::move(session));
  }
}

bool PbxSim::writeLocked(Session& session, const std::string& data) {
  std::lock_guard lock(session.writeMu);
  std::string_view rest = data;
  while (!rest.empty()) {
    // send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error instead of a SIGPIPE that would end the process; the send time-out also arrives as
    // an error and counts as failure.
    const ssize_t n = ::send(session.fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void PbxSim::serve(Session& session) {
  const int fd = session.fd;
  note("connection opened");
  writeLocked(session, options_.greeting + "\r\n");
  AmiParser parser(false);
  bool loggedIn = false;
  bool closeAfter = false;
  std::atomic<bool> done{false};
  std::thread streamer;
  std::vector<char> buffer(64 * 1024);
  auto idleSince = std::chrono::steady_clock::now();
  while (!closeAfter) {
    if (!loggedIn) {
      // Before the login a silent client is dropped after the idle time-out.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(idleSince + options_.idleTimeout -
                                                                              std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      // When the allowance is used up the poll is skipped and the client treated as silent. Once
      // logged in, this block is passed over and recv() waits without limit.
      const int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) {
        note("closing a connection idle for " + std::to_string(options_.idleTimeout.count()) + " ms before login");
        break;
      }
    }
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Any received bytes restart the allowance, even part of a message.
    idleSince = std::chrono::steady_clock::now();
    parser.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    AmiParser::Result item;
    // One read may hold several messages or only part of one. All complete ones are answered, but
    // nothing after an action that ends the session.
    while (!closeAfter && (item = parser.next()) == AmiParser::Result::Message) {
      if (!answer(session, parser.takeMessage().toMap(), loggedIn, closeAfter)) closeAfter = true;
      // Started only after answer() has written the login reply, so no event can precede it on the
      // wire. A second Login on the same connection finds the thread joinable and starts no other.
      if (loggedIn && !streamer.joinable()) streamer = std::thread([this, &session, &done] { stream(session, done); });
    }
    if (item == AmiParser::Result::Error) break;
  }
  // The streamer uses this function's "done" and the session's descriptor, so it is told to end,
  // woken by the shutdown and joined before the descriptor is closed. Closing earlier could let
  // the system reuse the number for another connection while the streamer still writes to it.
  done.store(true);
  ::shutdown(fd, SHUT_RDWR);
  if (streamer.joinable()) streamer.join();
  {
    // dropConnections() reads the descriptor under mu_.
    std::lock_guard lock(mu_);
    ::close(fd);
    session.fd = -1;
    session.finished.store(true);
  }
  note("connection closed");
}

bool PbxSim::answer(Session& session, const StringMap& action, bool& loggedIn, bool& closeAfter) {
  const std::string name = field(action, "Action");
  const std::string id = field(action, "ActionID");
  // Both settings are copied out under mu_, since a test may change them while the answer is being
  // made. An empty refusal means there is none.
  bool ignored;
  std::string refusal;
  {
    std::lock_guard lock(mu_);
    const std::string key = lower(name);
    ignored = ignored_.count(key) != 0;
    if (auto it = refused_.find(key); it != refused_.end()) refusal = it->second;
  }
  StringMap shown = shownAction(action);
  logAction(shown);
  // Ping is answered before the login check, so it works on a fresh connection too. A refused Ping
  // goes on to the general error replies below.
  if (sameName(name, "Ping") && refusal.empty()) {
    if (ignored) return true;
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch());
    char stamp[32];
    // The fraction is padded to six digits: 1000042 microseconds give 1.000042, where an unpadded
    // number would read as 1.42.
    std::snprintf(stamp, sizeof stamp, "%lld.%06lld", static_cast<long long>(micros.count() / 1000000),
                  static_cast<long long>(micros.count() % 1000000));
    return writeLocked(session,
                       response({{"Response", "Success"}, {"ActionID", id}, {"Ping", "Pong"}, {"Timestamp", stamp}}));
  }
  // Before the login only the login itself is kept: anything else is
  // refused below, as the PBX does, and is not what a test looks for.
  const bool kept = !sameName(name, "Ping") && (loggedIn || sameName(name, "Login") || sameName(name, "Challenge"));
  if (kept) {
    note("action " + field(shown, "Action") + " " + encodeStringMap(shown));
    // Does not wait for room, so an unread queue cannot hold up the answer. It comes after the
    // note because the map is moved away.
    actions_.trySend(std::move(shown));
  }
  // Checked after the action is kept, so a test can see that a request arrived although it gets no
  // reply. An ignored Login leaves the client logged out.
  if (ignored) return true;

  StringMap reply{{"Response", "Success"}, {"ActionID", id}};
  if (sameName(name, "Login")) {
    // Compared with the original action, because the secret in "shown" is masked. A scripted
    // refusal wins even over correct credentials.
    if (refusal.empty() && field(action, "Username") == options_.user && field(action, "Secret") == options_.secret) {
      loggedIn = true;
      logins_.fetch_add(1);
      loggedOnce_.store(true);
      reply["Message"] = "Authentication accepted";
    } else {
      // Like the PBX, a refused login ends the session.
      reply = {{"Response", "Error"},
               {"ActionID", id},
               {"Message", refusal.empty() ? std::string("Authentication failed") : refusal}};
      closeAfter = true;
    }
  } else if (!loggedIn) {
    reply = {{"Response", "Error"}, {"ActionID", id}, {"Message", "Authentication Required"}};
  } else if (!refusal.empty()) {
    reply = {{"Response", "Error"}, {"ActionID", id}, {"Message", refusal}};
  } else if (sameName(name, "GetVar")) {
    // Held for the whole branch because "value" points into vars_; the text is copied into the
    // reply before the lock goes.
    std::lock_guard lock(mu_);
    const std::string* value = nullptr;
    if (auto channel = vars_.find(field(action, "Channel")); channel != vars_.end()) {
      if (auto variable = channel->second.find(field(action, "Variable")); variable != channel->second.end()) {
        value = &variable->second;
      }
    }
    if (value == nullptr) {
      reply = {{"Response", "Error"}, {"ActionID", id}, {"Message", "No such channel"}};
    } else {
      reply["Variable"] = field(action, "Variable");
      reply["Value"] = *value;
    }
  } else if (sameName(name, "SetVar")) {
    std::lock_guard lock(mu_);
    // Creates the channel's entry when there is none, so a variable can be set and read back for a
    // channel that never appeared in the play.
    vars_[field(action, "Channel")][field(action, "Variable")] = field(action, "Value");
    reply["Message"] = "Variable Set";
  } else if (sameName(name, "CoreShowChannels") || sameName(name, "MeetmeList")) {
    // The list goes out under the write lock the events take, so it holds
    // exactly the channels (rooms) of the events already written.
    std::lock_guard writer(session.writeMu);
    std::string list;
    {
      std::lock_guard lock(mu_);
      list = sameName(name, "MeetmeList") ? meetmeList(id) : channelList(id);
    }
    // writeLocked() would take writeMu a second time and deadlock, so the list is sent by a loop
    // of its own. mu_ is already released, and a slow client does not hold up the other
    // connections.
    std::string_view rest = list;
    while (!rest.empty()) {
      const ssize_t n = ::send(session.fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  } else if (sameName(name, "Logoff")) {
    reply = {{"Response", "Goodbye"}, {"ActionID", id}, {"Message", "Thanks for all the fish."}};
    closeAfter = true;
  }
  return writeLocked(session, response(reply));
}

std::shared_ptr<const PbxSim::Entry> PbxSim::nextEvent(std::int64_t& previousTime, const std::atomic<bool>& done) {
  std::shared_ptr<const Entry> entry;
  {
    std::lock_guard lock(mu_);
    // Sources are tried in order: events handed back by a dropped connection, then the recording,
    // then pushed ones. Handed-back events skip both the counting and the pacing, having been
    // through them once.
    if (!requeued_.empty()) {  // already counted as played
      entry = std::move(requeued_.front());
      requeued_.pop_front();
      return entry;
    }
    if (next_ >= events_.size() && options_.loop) next_ = 0;
    // Advancing the shared position under mu_ is what gives each recorded event to one taker only,
    // whether a stream or the outage play.
    if (next_ < events_.size()) entry = events_[next_++];
  }
  if (!entry) {
    auto pushed = pushed_.receiveFor(kIdleWait);
    if (!pushed) return nullptr;
    played_.fetch_add((*pushed)->events);
    return std::move(*pushed);
  }
  if (options_.realtime && entry->time != 0) {
    // Times of 10.000 s and 10.120 s give a gap of 120 ms, slept as 50, 50 and 20. There is no
    // wait for a taker's first event or when time runs backwards, as when a recording loops. If
    // the sleep is cut short the event is still returned, because the position has already moved
    // past it.
    if (previousTime != 0 && entry->time > previousTime) {
      auto gap = std::chrono::nanoseconds(entry->time - previousTime);
      // Sleep in slices so a drop or stop is noticed.
      while (gap.count() > 0 && !done.load() && !stopping_.load()) {
        const auto slice = std::min<std::chrono::nanoseconds>(gap, kIdleWait);
        std::this_thread::sleep_for(slice);
        gap -= slice;
      }
    }
    previousTime = entry->time;
  }
  played_.fetch_add(1);
  return entry;
}

bool PbxSim::writeEvents(Session& session, std::string& wire, std::vector<std::shared_ptr<const Entry>>& events) {
  if (events.empty()) return true;
  std::lock_guard writer(session.writeMu);
  std::string_view rest = wire;
  bool ok = true;
  while (!rest.empty()) {
    const ssize_t n = ::send(session.fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A failed send ends the writing but not the function: the events must still be tracked and
    // both buffers emptied, or the caller's final call would count them twice.
    if (n <= 0) {
      ok = false;
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  {
    // What is played counts for the channel list once it is written (the
    // list is written under the same lock, before or after the batch), and
    // also when the link failed: the PBX did it all the same.
    std::lock_guard lock(mu_);
    for (const auto& entry : events) {
      if (entry->followed) track(*entry);
    }
  }
  wire.clear();
  events.clear();
  return ok;
}

void PbxSim::stream(Session& session, std::atomic<bool>& done) {
  const int fd = session.fd;
  std::string batch;
  std::vector<std::shared_ptr<const Entry>> held;  // the events in `batch`
  std::uint64_t sentHere = 0;
  std::int64_t previousTime = 0;
  while (!done.load() && !stopping_.load() && !outage_.load()) {
    auto entry = nextEvent(previousTime, done);
    if (!entry) {
      // "more" is only a forecast: another connection may have taken the event that was expected.
      // Flushing here keeps a partly filled batch from waiting until the next event turns up.
      if (!writeEvents(session, batch, held)) return;
      continue;
    }
    bool more;
    {
      std::lock_guard lock(mu_);
      // Such an event has been counted as played but is neither sent nor tracked.
      if (entry->followed && forgotten(entry->event)) continue;
      if (outage_.load()) {
        // Taken just as the link went down: played, never sent.
        if (entry->followed) track(*entry);
        break;
      }
      if (session.dropped.load()) {
        // Taken by a connection the test has just dropped: the client's
        // next connection gets it (and what this one held back), in order.
        for (const auto& unsent : held) sent_.fetch_sub(unsent->events);  // batched, never written
        held.push_back(std::move(entry));
        // Put in front of whatever is queued already, since these were taken earlier; the next
        // stream then sees them in the original order.
        requeued_.insert(requeued_.begin(), held.begin(), held.end());
        return;
      }
      // Pushed events already waiting join this write: a generator that got
      // ahead of the socket is caught up with few large writes. One that
      // pushes an event at a time, each after the last was sent, gets one
      // write per event, as from the PBX.
      more = next_ < events_.size() || options_.loop || pushed_.size() > 0;
    }
    batch += entry->wire;
    sent_.fetch_add(entry->events);
    sentHere += entry->events;
    held.push_back(std::move(entry));
    // Counted per connection and by the events in each entry, so bundles can overshoot: with
    // dropAfter 100 and bundles of 40 the cut comes after 120.
    const bool dropNow = options_.dropAfter != 0 && sentHere >= options_.dropAfter;
    // The size is tested after appending, so a batch can exceed the limit by part of an entry:
    // events of 300 bytes go out at 110 of them, 33000 bytes. A realtime play writes each event at
    // once, or its pace would be lost in the batch.
    if (dropNow || !more || batch.size() >= kBatchBytes || options_.realtime) {
      if (!writeEvents(session, batch, held)) break;
    }
    if (dropNow) {
      // The batch has just been written, so nothing has to be handed back and the next login goes
      // on with the following event. The shutdown below wakes serve() from recv(), and it closes
      // the session.
      note("dropping the connection after " + std::to_string(sentHere) + " events");
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
  }
  // What was taken but not written still happened on the PBX.
  writeEvents(session, batch, held);
}

}  // namespace callvane::pbxsim
