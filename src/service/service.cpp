#include "service/service.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <thread>

#include "ami/connector.h"
#include "ami/recorder.h"
#include "ami/tester.h"
#include "common/channel.h"
#include "common/log.h"
#include "tracking/dispatch_table.h"
#include "tracking/parser.h"

#ifndef CALLVANE_BUILD_NO
#define CALLVANE_BUILD_NO ".0.0"
#endif

namespace callvane {

const std::string& versionString() {
  static const std::string version = std::string("2.2") + CALLVANE_BUILD_NO;
  return version;
}

void Service::loadConfig(const std::string& configPath, bool createDefaultConfig) {
  if (createDefaultConfig) {
    const std::string text = encodeConfig(defaultConfig());
    std::ofstream out("config.json", std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) log::fatal("cannot create default config file", {{"error", std::string("open config.json: ") + std::strerror(errno)}});
    ::chmod("config.json", 0644);
    log::info("config file has been created", {{"file", "config.json"}});
  }
  if (configPath.empty()) log::fatal("config file not specified (set key --config)");
  log::info("read config", {{"file", configPath}});
  bool headersOnly = false;
  if (Error err = NewConfig(configPath, config_, &headersOnly)) {
    log::error("cannot read config file", {{"error", err.text}});
    // Without config.json there is nothing sound to run with. Without
    // headers.json the service runs on, only without auto-answer rules, and
    // keeps the console level and no log file until the files are mended.
    if (!headersOnly) std::exit(1);
    return;
  }
  if (config_.logLevel < 0 || config_.logLevel > 6) log::fatal("incorrect log level", {{"log_level", config_.logLevel}});
  log::setLevel(static_cast<log::Level>(config_.logLevel));
  if (!config_.logPath.empty()) {
    if (auto err = log::attachFile(config_.logPath); !err.empty()) {
      std::cerr << "Failed to fire hook: " << err << "\n";
    } else {
      log::writeFileOnly(log::Level::Info, "starting callvane service...", {{"version", versionString()}});
    }
  }
}

Service::Service(Options options) : options_(std::move(options)) {}
Service::~Service() = default;

void Service::Run() {
  if (!options_.test.empty() || options_.record) {
    runDev();
  } else {
    runProd();
  }
}

void Service::runDev() {
  loadConfig(options_.config, options_.createDefaultConfig);

  EventReader* source = nullptr;
  if (options_.record) {
    auto opened = Recorder::NewRecorder("records", kPerRunMode);
    if (!opened) log::fatal("cannot start ami recorder", {{"error", opened.error().text}});
    recorder_ = std::move(*opened);
    log::info("recording to file...", {{"file", recorder_->FileName()}});
    const AmiSettings ami{config_.ami.user, config_.ami.password, config_.ami.host, config_.ami.port};
    auto created = Connector::NewConnector(ami, recorder_.get());
    if (!created) {
      log::fatal(created.error().text,
                 {{"host", ami.host}, {"port", ami.port}, {"user", ami.user}, {"pass", "*****"}});
    }
    connector_ = std::move(*created);
    connector_->SetDevMode();
    source = connector_.get();
  }
  std::unique_ptr<Tester> tester;
  if (!options_.test.empty()) {
    // With --record as well, the connector stays logged in beside the replay.
    tester = std::make_unique<Tester>(options_.test);
    tester->EventFilter = options_.filter;
    source = tester.get();
  }

  Parser parser(config_.pbx, source);
  installDispatchTable(parser.processor());
  // The printer takes the universal events of each batch of AMI events in
  // one go and writes them with one write.
  Channel<std::vector<UniPhoneEvent>> handler(0);
  parser.SetEventBatchHandler(&handler);

  const bool verbose = options_.verbose;
  std::thread printer([&handler, verbose] {
    std::string lines;
    while (auto batch = handler.receive()) {
      if (!verbose) continue;
      lines.clear();
      for (const UniPhoneEvent& event : *batch) {
        lines += event.name;
        lines += ": ";
        lines += event.payload ? event.payload->json() : "null";
        lines += '\n';
      }
      std::cerr << lines << std::flush;
    }
  });

  parser.Parse();
  handler.close();
  printer.join();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  if (recorder_) recorder_->Terminate();
}

void Service::runProd() {
  loadConfig(options_.config, options_.createDefaultConfig);
  log::fatal("production mode is not available in this build");
}

}  // namespace callvane
