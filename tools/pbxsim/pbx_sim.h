// PbxSim: a stand-in for the Asterisk Manager Interface.
//
// It listens on a TCP port, greets, checks the Login against its own user
// and secret, answers Ping, and streams a list of AMI events (usually the AMI
// lines of a record file) to whoever is logged in: as fast as the socket
// takes them, or at the recorded pace. GetVar is answered from the channel
// variables it was given (a record file's "Variable" lines) and SetVar
// changes them; every other action is answered with Success. A test can
// script the PBX further: refuse an action by name with a Message of its own
// (Response: Error, as a PBX that rejects it), or leave an action without
// any answer (a PBX that stays silent). Each action except Ping is logged and
// offered on actions(), so a test can see what the service sent; the action
// log takes every action, Ping included, as one JSON object per line.
// dropConnections() cuts the link, to exercise reconnection.
//
// The simulator follows the channels its events create, change and hang up
// (Newchannel, Newstate, Newexten, DialBegin, BridgeEnter/Leave, Hangup) and
// answers CoreShowChannels with those live at its play position, as the PBX
// lists them; it follows the MeetMe rooms as well (MeetmeJoin, MeetmeLeave,
// Hangup) and answers MeetmeList with their members ("No active
// conferences." when none is in use, as app_meetme does). An outage (beginOutage/endOutage, or timed by the options)
// drops every connection and refuses new ones while the play goes on: the
// events of the outage are never sent, only their effect on the channels
// stays. A restart forgets every channel: the later events of those
// channels are not sent.
//
// Several connections are served at once, each on its own thread. A
// connection that has not logged in within the idle time-out is closed, and
// actions before the login are refused ("Authentication Required") and not
// kept. What is kept and logged of an action is bounded: values are cut at
// kMaxValueShown bytes and at most kMaxHeadersShown headers are kept. The
// event stream is one, shared by all connections: each event goes to one
// logged-in connection, and after a drop the next login continues where the
// stream stopped. All public members are thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/channel.h"
#include "common/error.h"
#include "common/json.h"

namespace callvane::pbxsim {

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: any free port (see PbxSim::port())
  std::string user = "admin";
  std::string secret;
  std::string greeting = "Asterisk Call Manager/5.0.1";
  bool realtime = false;        // keep the gaps between the events' "Time" headers
  bool loop = false;            // start the events again after the last one
  std::uint64_t dropAfter = 0;  // cut each connection after this many events; 0 = never
  // A connection that has not logged in and sent nothing for this long is
  // closed (like the PBX's own time-out for authentication).
  std::chrono::milliseconds idleTimeout{30000};
  std::size_t maxConnections = 32;  // more are closed right after the greeting
  std::ostream* log = nullptr;      // one line per connection change and per action
  // Every action received, one JSON object of its headers per line, with
  // secrets shown as "*****".
  std::ostream* actionLog = nullptr;
  // Action name (any letter case) -> Message of the Error answer it gets.
  std::map<std::string, std::string> refuse;
  // Action names (any letter case) that get no answer at all.
  std::set<std::string> silent;
  // Timed by the wall clock from the first login; zero: never.
  std::chrono::milliseconds outageAfter{0};
  std::chrono::milliseconds outageFor{0};
  std::chrono::milliseconds restartAfter{0};
};

// The AMI part of a record file.
struct Recording {
  std::vector<StringMap> events{};                                   // the AMI events, in file order
  std::map<std::string, std::map<std::string, std::string>> vars{};  // channel -> variable -> value
};

// Reads the AMI lines of a record file; "Variable" lines become vars.
Expected<Recording> loadRecording(const std::string& path);

class PbxSim {
 public:
  static constexpr std::size_t kMaxValueShown = 1024;  // bytes of one value kept and logged
  static constexpr std::size_t kMaxHeadersShown = 64;  // headers of one action kept and logged

  static Expected<std::unique_ptr<PbxSim>> Start(Options options, Recording recording = {});
  ~PbxSim();  // stop()
  PbxSim(const PbxSim&) = delete;
  PbxSim& operator=(const PbxSim&) = delete;

  int port() const { return port_; }

  // Queues one more event behind the recording; sent while someone is logged in.
  void push(const StringMap& event);
  // Queues the wire form of `events` events (see wire()), written with one
  // send as they stand, behind what is queued already; a load generator
  // renders them ahead and sends many per write at high rates. They are not
  // followed: CoreShowChannels and MeetmeList do not list what they do.
  void pushWire(std::string wire, std::size_t events);
  // The event as the simulator sends it (without the "#" and "Time" the AMI
  // side adds on receipt); empty when a value holds a line break.
  static std::string wire(const StringMap& event);
  // Cuts every connection.
  void dropConnections();
  // Actions of this name (any letter case) get no answer (Ping: a PBX that
  // stopped answering).
  void ignoreAction(const std::string& name, bool ignore);
  // Actions of this name (any letter case) are answered with Response: Error
  // and `message`; an empty message lifts the refusal.
  void refuseAction(const std::string& name, const std::string& message);
  // Every action received except Ping and those refused before the login,
  // in order, as kept (see above); when 10,000 wait unread, newer ones are
  // not kept.
  Channel<StringMap>& actions() { return actions_; }
  std::uint64_t logins() const { return logins_.load(); }
  std::uint64_t eventsSent() const { return sent_.load(); }
  // Events played so far, sent or not (an outage plays without sending).
  std::uint64_t eventsPlayed() const { return played_.load(); }

  // The link goes down: connections are dropped and new ones closed at once
  // until endOutage(); the events meanwhile are played but not sent.
  void beginOutage();
  void endOutage();
  // As a restart of the PBX: every channel is forgotten (and the
  // connections dropped); events of the forgotten channels are not sent.
  void restart();
  // The channels live at the play position, as CoreShowChannel lists them.
  std::vector<StringMap> liveChannels() const;

  void stop();

 private:
  explicit PbxSim(Options options, Recording recording);
  struct Session {
    int fd = -1;
    std::mutex writeMu;  // one message at a time on the socket
    std::atomic<bool> finished{false};
    std::atomic<bool> dropped{false};  // the test dropped the link: what its stream takes goes to the next one
    std::thread thread;
  };

  void acceptLoop();
  void serve(Session& session);
  void stream(Session& session, std::atomic<bool>& done);
  // One event to play: its headers, its wire form and its "Time" (unix
  // nanoseconds, 0 when absent). A pushed wire form of several events has
  // no headers, is not followed and counts `events`.
  struct Entry {
    StringMap event;
    std::string wire;
    std::int64_t time = 0;
    std::size_t events = 1;
    bool followed = true;
  };
  // The next event to play, waiting for one; none when none came in time.
  // `previousTime` keeps the realtime pace.
  std::shared_ptr<const Entry> nextEvent(std::int64_t& previousTime, const std::atomic<bool>& done);
  // Whether the event belongs to a channel a restart forgot (not sent).
  bool forgotten(const StringMap& event);  // under mu_
  // Follows the channels.
  void track(const Entry& entry);  // under mu_
  // Writes events and then counts their effect, both under the session's write lock.
  bool writeEvents(Session& session, std::string& wire, std::vector<std::shared_ptr<const Entry>>& events);
  std::string channelList(const std::string& actionId) const;  // under mu_
  std::string meetmeList(const std::string& actionId) const;   // under mu_
  void playDark();
  void timers();
  bool answer(Session& session, const StringMap& action, bool& loggedIn, bool& closeAfter);
  bool writeLocked(Session& session, const std::string& data);
  void reapSessions(bool all);
  void note(const std::string& line);
  void logAction(const StringMap& shown);

  const Options options_;
  std::vector<std::shared_ptr<const Entry>> events_;  // the recording's events

  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> logins_{0};
  std::atomic<std::uint64_t> sent_{0};
  std::atomic<std::uint64_t> played_{0};
  std::atomic<bool> outage_{false};
  std::atomic<bool> darkDone_{true};  // ends the outage's play
  std::atomic<bool> loggedOnce_{false};
  Channel<StringMap> actions_{10000};  // bounded like each action in it: older ones are kept
  // Its reader sleeps at once: a load generator pushes at a steady pace and
  // a spinning reader would only take the processor from the service.
  Channel<std::shared_ptr<const Entry>> pushed_{100000, ChannelWait::Sleep};

  mutable std::mutex mu_;
  std::map<std::string, std::map<std::string, std::string>> vars_;  // guarded by mu_
  std::set<std::string> ignored_;                                   // guarded by mu_, names in lower case
  std::map<std::string, std::string> refused_;                      // guarded by mu_, names in lower case
  std::size_t next_ = 0;                                            // guarded by mu_: next event of events_
  // Guarded by mu_: events a dropped connection's stream had taken but not
  // written; the next stream plays them first, as the PBX would have sent
  // them on the client's new connection.
  std::deque<std::shared_ptr<const Entry>> requeued_;
  std::map<std::string, StringMap> live_;    // guarded by mu_: channel name -> its CoreShowChannel headers
  std::map<std::string, std::int64_t> born_;  // guarded by mu_: channel name -> play time of its Newchannel
  std::set<std::string> forgotten_;           // guarded by mu_: channels a restart forgot
  // Guarded by mu_: MeetMe rooms in use, by conference name: channel -> its MeetmeList headers.
  std::map<std::string, std::map<std::string, StringMap>> rooms_;
  std::int64_t playTime_ = 0;                 // guarded by mu_: unix nanoseconds of the last event played
  std::vector<std::unique_ptr<Session>> sessions_;                  // guarded by mu_

  std::mutex logMu_;
  std::thread acceptThread_;
  std::mutex darkMu_;
  std::thread darkThread_;  // plays while the link is down; guarded by darkMu_
  Signal stopTimers_;
  std::thread timerThread_;
};

}  // namespace callvane::pbxsim
