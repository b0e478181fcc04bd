// callvane-pbxsim: serves the AMI events of a record file as a PBX would, so
// the service (or a CRM integration) can be tried without Asterisk.
#include <csignal>
#include <cxxopts.hpp>
#include <iostream>
#include <thread>

#include "pbx_sim.h"

namespace {

volatile std::sig_atomic_t dropRequested = 0;
volatile std::sig_atomic_t stopRequested = 0;

void onSignal(int signal) {
  if (signal == SIGUSR1) {
    dropRequested = 1;
  } else {
    stopRequested = 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace callvane;
  cxxopts::Options cli("callvane-pbxsim",
                       "A stand-in for the Asterisk Manager Interface: greets, checks the login, answers Ping,\n"
                       "streams the AMI events of a record file, answers GetVar from its \"Variable\" lines and\n"
                       "every other action with Success, logging each action on standard output.\n"
                       "SIGUSR1 drops the current connection.");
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
    ("h,help", "Show this help.");
  // clang-format on
  pbxsim::Options options;
  std::string file;
  try {
    auto parsed = cli.parse(argc, argv);
    if (parsed.count("help")) {
      std::cout << cli.help() << std::endl;
      return 0;
    }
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
    file = parsed["file"].as<std::string>();
  } catch (const cxxopts::exceptions::exception& e) {
    std::cerr << "callvane-pbxsim: " << e.what() << "\n" << cli.help() << std::endl;
    return 2;
  }

  pbxsim::Recording recording;
  if (!file.empty()) {
    auto loaded = pbxsim::loadRecording(file);
    if (!loaded) {
      std::cerr << "callvane-pbxsim: " << loaded.error().text << std::endl;
      return 1;
    }
    recording = std::move(*loaded);
  }
  const std::size_t events = recording.events.size();
  options.log = &std::cout;
  // Before listening: a drop request must never find the default action (exit).
  struct sigaction action {};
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
  std::cout << "listening on " << options.host << ":" << (*sim)->port() << " with " << events << " events" << std::endl;

  // Signals only raise flags; this loop turns them into actions.
  while (!stopRequested) {
    if (dropRequested) {
      dropRequested = 0;
      std::cout << "dropping the connection on request" << std::endl;
      (*sim)->dropConnections();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  (*sim)->stop();
  return 0;
}
