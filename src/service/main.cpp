#include <cxxopts.hpp>

#include <chrono>
#include <csignal>
#include <iostream>
#include <thread>

#include <pthread.h>

#include "common/log.h"
#include "service/malloc_settings.h"
#include "service/service.h"

int main(int argc, char** argv) {
  using namespace callvane;
#ifndef CALLVANE_JEMALLOC
  limitMallocArenas();
  // Free pages inside the arenas go back every 10 s; the thread lives as
  // long as the process. It starts with every signal blocked: a stop signal
  // delivered to it would end the process before the service could shut
  // down (a thread inherits its creator's mask).
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  std::thread([] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(10));
      trimMalloc();
    }
  }).detach();
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
#endif
  cxxopts::Options cli("callvane", "Links an Asterisk PBX to a CRM over NATS and HTTP.");
  // clang-format off
  cli.add_options()
    ("v,verbose", "Verbose mode.")
    ("c,config", "Path to config file.", cxxopts::value<std::string>()->default_value(""))
    ("create-default-config", "Create config file with default settings")
    ("record", "Logging all AMI messages to 'record.log' file.")
    ("test", "Test service with a record file.", cxxopts::value<std::string>()->default_value(""))
    ("filter", "Filter AMI events by linked id", cxxopts::value<std::string>()->default_value(""))
    ("h,help", "Show this help.");
  // clang-format on
  Options options;
  try {
    auto parsed = cli.parse(argc, argv);
    if (parsed.count("help")) {
      std::cout << cli.help() << std::endl;
      return 0;
    }
    if (!parsed.unmatched().empty()) throw cxxopts::exceptions::exception("unexpected argument: " + parsed.unmatched().front());
    options.verbose = parsed["verbose"].as<bool>();
    options.config = parsed["config"].as<std::string>();
    options.createDefaultConfig = parsed["create-default-config"].as<bool>();
    options.record = parsed["record"].as<bool>();
    options.test = parsed["test"].as<std::string>();
    options.filter = parsed["filter"].as<std::string>();
  } catch (const cxxopts::exceptions::exception& e) {
    std::cerr << "callvane: " << e.what() << "\n" << cli.help() << std::endl;
    return 2;
  }

  log::prepareLogger(options.verbose);
  log::info("starting callvane service...", {{"version", versionString()}});
  Service service(std::move(options));
  service.Run();
  return 0;
}
