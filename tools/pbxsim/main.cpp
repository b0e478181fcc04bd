// callvane-pbxsim: serves the AMI events of a record file as a PBX would, so
// the service (or a CRM integration) can be tried without Asterisk.
#include <csignal>
// A refusal message may hold commas: repeated options are not split on them.
#define CXXOPTS_VECTOR_DELIMITER '\0'
#include <cxxopts.hpp>
#include <fstream>
#include <iostream>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "pbx_sim.h"

namespace {

// The handler sets these flags and the loop at the end of main() acts on them. Several SIGUSR1
// arriving before the loop looks count as one drop.
volatile std::sig_atomic_t dropRequested = 0;
volatile std::sig_atomic_t stopRequested = 0;

// Whatever is not SIGUSR1 means stop, so a further signal registered with this handler would end
// the program unless it gets a branch of its own.
void onSignal(int signal) {
  if (signal == SIGUSR1) {
    dropRequested = 1;
  } else {
    stopRequested = 1;
  }
}

// "Originate=Extension does not exist" or Originate="Extension does not exist"
// (the shell usually strips the quotes; they are taken off here when it did not).
std::optional<std::pair<std::string, std::string>> parseRefusal(const std::string& rule) {
  // Splits at the first equals sign, so the message may contain more of them: "Originate=a=b"
  // refuses Originate with "a=b". A rule without a name or without the sign is rejected.
  const auto equals = rule.find('=');
  if (equals == std::string::npos || equals == 0) return std::nullopt;
  std::string name = rule.substr(0, equals);
  std::string message = rule.substr(equals + 1);
  // Only a matching outer pair is removed: "Busy" with its quotes is 6 characters, and substr(1,
  // 4) leaves Busy. The size test keeps a lone quote, which is both front and back, from being
  // taken for a pair.
  if (message.size() >= 2 && message.front() == '"' && message.back() == '"') message = message.substr(1, message.size() - 2);
  // Tested after the quotes are gone, so a quoted empty message is rejected as well. AMI is a
  // line-based protocol: a line break in the message would end the Message header and turn the
  // rest into a separate line.
  if (message.empty() || message.find_first_of("\r\n") != std::string::npos) return std::nullopt;
  return std::make_pair(name, message);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace callvane;
  cxxopts::Options cli("callvane-pbxsim",
                       "A stand-in for the Asterisk Manager Interface: greets, checks the login, answers Ping,\n"
                       "streams the AMI events of a record file, answers GetVar from its \"Variable\" lines and\n"
                       "every other action with Success, logging each action on standard output (values cut\n"
                       "at 1 KiB); CoreShowChannels lists the channels live at the play position, MeetmeList\n"
                       "the members of the MeetMe rooms in use. Several clients may connect at once; actions\n"
                       "before the login are refused. Actions can be\n"
                       "refused (--refuse) or left unanswered (--silent) to try how a client copes with a PBX\n"
                       "that rejects or ignores them; an outage (--outage-after, --outage-for) or a restart\n"
                       "(--restart-after) tries how it catches up. SIGUSR1 drops the current connection.");
  // clang-format off
  cli.add_options()
    ("host", "Address to listen on.", cxxopts::value<std::string>()->default_value("127.0.0.1"))
    ("p,port", "TCP port to listen on (0: any free port).", cxxopts::value<int>()->default_value("5038"))
    ("u,user", "AMI user name to accept.", cxxopts::value<std::string>()->default_value("admin"))
    ("s,secret", "AMI secret to accept.", cxxopts::value<std::string>()->default_value(""))
    ("f,file", "Record file whose AMI events are served.", cxxopts::value<std::string>()->default_value(""))
    ("realtime", "Serve the events at their recorded pace.")
    ("loop", "Start the events again after the last one.")
    ("drop-after", "Drop each connection after this many events (0: never).",
     cxxopts::value<std::uint64_t>()->default_value("0"))
    ("idle-timeout", "Close a connection that has not logged in and sent nothing for this many seconds.",
     cxxopts::value<int>()->default_value("30"))
    ("refuse", "Answer this action with Response: Error and the given Message, as ACTION=\"MESSAGE\" "
     "(repeatable; action names in any letter case).", cxxopts::value<std::vector<std::string>>())
    ("silent", "Never answer this action (repeatable).", cxxopts::value<std::vector<std::string>>())
    ("outage-after", "Drop the link this many seconds after the first login (with --outage-for); the play goes "
     "on meanwhile, its events unsent.", cxxopts::value<double>()->default_value("0"))
    ("outage-for", "How many seconds the link stays down (refused) in the outage.",
     cxxopts::value<double>()->default_value("0"))
    ("restart-after", "Restart this many seconds after the first login: every channel is forgotten and the "
     "connection dropped.", cxxopts::value<double>()->default_value("0"))
    ("action-log", "Write every action received, Ping included, as one JSON object per line to this file "
     "(overwritten; secrets shown as *****).", cxxopts::value<std::string>()->default_value(""))
    ("h,help", "Show this help.");
  // clang-format on
  pbxsim::Options options;
  std::string file;
  std::string actionLogPath;
  // Everything wrong with the command line is thrown inside this block and ends with the help text
  // and status 2. Later failures, such as an unreadable record file, return 1 without the help.
  try {
    auto parsed = cli.parse(argc, argv);
    if (parsed.count("help")) {
      std::cout << cli.help() << std::endl;
      return 0;
    }
    // No positional arguments are declared, so stray words collect in unmatched(). Without this
    // test a forgotten option name would go unnoticed.
    if (!parsed.unmatched().empty()) {
      throw cxxopts::exceptions::exception("unexpected argument: " + parsed.unmatched().front());
    }
    options.host = parsed["host"].as<std::string>();
    options.port = parsed["port"].as<int>();
    options.user = parsed["user"].as<std::string>();
    options.secret = parsed["secret"].as<std::string>();
    options.realtime = parsed["realtime"].as<bool>();
    options.loop = parsed["loop"].as<bool>();
    options.dropAfter = parsed["drop-after"].as<std::uint64_t>();
    const int idle = parsed["idle-timeout"].as<int>();
    if (idle <= 0) throw cxxopts::exceptions::exception("--idle-timeout wants a positive number of seconds");
    options.idleTimeout = std::chrono::seconds(idle);
    // Turns fractional seconds into whole milliseconds, dropping the rest: 1.5 gives 1500, while
    // 0.0004 gives 0, the same as leaving the option out.
    auto seconds = [&](const char* name) {
      const double value = parsed[name].as<double>();
      if (value < 0) throw cxxopts::exceptions::exception(std::string("--") + name + " wants seconds, not less than 0");
      return std::chrono::milliseconds(static_cast<std::int64_t>(value * 1000));
    };
    options.outageAfter = seconds("outage-after");
    options.outageFor = seconds("outage-for");
    options.restartAfter = seconds("restart-after");
    // True when exactly one of the two is positive. Both at 0 means no outage. The comparison uses
    // the converted milliseconds, so a value that was cut to 0 counts as not given.
    if ((options.outageAfter.count() > 0) != (options.outageFor.count() > 0)) {
      throw cxxopts::exceptions::exception("--outage-after and --outage-for go together");
    }
    file = parsed["file"].as<std::string>();
    actionLogPath = parsed["action-log"].as<std::string>();
    // Neither "refuse" nor "silent" has a default, so their values may be read only when the
    // option was given.
    if (parsed.count("refuse")) {
      for (const auto& rule : parsed["refuse"].as<std::vector<std::string>>()) {
        auto refusal = parseRefusal(rule);
        if (!refusal) throw cxxopts::exceptions::exception("--refuse wants ACTION=MESSAGE, got \"" + rule + "\"");
        // A later rule for the same action replaces the earlier message.
        options.refuse[refusal->first] = refusal->second;
      }
    }
    if (parsed.count("silent")) {
      // The delimiter defined at the top applies here too: "--silent Ping,Originate" is one name
      // with a comma in it. To silence two actions the option has to be given twice.
      for (const auto& name : parsed["silent"].as<std::vector<std::string>>()) {
        if (name.empty()) throw cxxopts::exceptions::exception("--silent wants an action name");
        options.silent.insert(name);
      }
    }
  } catch (const cxxopts::exceptions::exception& e) {
    std::cerr << "callvane-pbxsim: " << e.what() << "\n" << cli.help() << std::endl;
    return 2;
  }

  // Stays empty without --file; the simulator then still starts and serves clients, only with no
  // events to play.
  pbxsim::Recording recording;
  if (!file.empty()) {
    auto loaded = pbxsim::loadRecording(file);
    if (!loaded) {
      std::cerr << "callvane-pbxsim: " << loaded.error().text << std::endl;
      return 1;
    }
    recording = std::move(*loaded);
  }
  // Taken now because the recording is moved into the simulator before the count is printed.
  const std::size_t events = recording.events.size();
  options.log = &std::cout;
  // The options keep only a pointer to this stream, so it is declared outside the if and before
  // sim. Locals are destroyed in reverse order, which lets the stream outlive the simulator.
  std::ofstream actionLog;
  if (!actionLogPath.empty()) {
    actionLog.open(actionLogPath, std::ios::out | std::ios::trunc);
    if (!actionLog) {
      std::cerr << "callvane-pbxsim: cannot open action log " << actionLogPath << std::endl;
      return 1;
    }
    options.actionLog = &actionLog;
  }
  // Before listening: a drop request must never find the default action (exit).
  struct sigaction action {};
  // One handler serves all three signals and tells them apart by number.
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGUSR1, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  auto sim = pbxsim::PbxSim::Start(options, std::move(recording));
  if (!sim) {
    std::cerr << "callvane-pbxsim: " << sim.error().text << std::endl;
    return 1;
  }
  // Asks the simulator for the port instead of repeating the option, because port 0 lets the
  // system choose one. The line appears only after a successful start, so a script can wait for it
  // and read the port from it.
  std::cout << "listening on " << options.host << ":" << (*sim)->port() << " with " << events << " events" << std::endl;

  // Signals only raise flags; this loop turns them into actions.
  while (!stopRequested) {
    if (dropRequested) {
      // Cleared before the drop, so that a SIGUSR1 arriving during it sets the flag again and is
      // served on the next pass. Clearing it afterwards would lose that request.
      dropRequested = 0;
      std::cout << "dropping the connection on request" << std::endl;
      (*sim)->dropConnections();
    }
    // Sets the longest wait, about 50 ms, before a signal is acted on.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  (*sim)->stop();
  return 0;
}
