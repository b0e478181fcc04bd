// Service: the one per-process record that the run modes fill and share.
#pragma once

#include <memory>
#include <string>

#include "service/config.h"

namespace callvane {

class Connector;
class Recorder;

// Command-line settings; read-only once the process has started.
struct Options {
  bool verbose = false;
  std::string config;
  bool createDefaultConfig = false;
  bool record = false;
  std::string test;
  std::string filter;
};

// The version string: "2.2" and the build number fixed at build time.
const std::string& versionString();

class Service {
 public:
  explicit Service(Options options);
  ~Service();

  // Runs development mode for --test or --record, production otherwise.
  void Run();

  // Loads the configuration; fatal on the errors that leave nothing to run with.
  void loadConfig(const std::string& configPath, bool createDefaultConfig);

  const Config& config() const { return config_; }
  const Options& options() const { return options_; }

 private:
  void runDev();
  void runProd();

  Options options_;
  Config config_;
  // Development recording: both live as long as the service.
  std::unique_ptr<Recorder> recorder_;
  std::unique_ptr<Connector> connector_;
};

}  // namespace callvane
