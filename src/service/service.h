// Service: the one per-process record that the run modes fill and share.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "service/config.h"

namespace callvane {

class Connector;
class Recorder;
class History;
class Parser;
namespace queue {
class Queue;
}
namespace delivery {
class LongPoll;
class CdrStream;
class Router;
class Subscriptions;
class Whois;
}  // namespace delivery
namespace history {
class FileStorage;
class Records;
}  // namespace history
namespace api {
class ApplicationInterface;
}
namespace http {
class HttpServer;
}
namespace metrics {
class Registry;
}
namespace console {
class Console;
}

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

  // Asks a running service to stop as SIGTERM does: the event source ends,
  // then the shutdown steps run. Any thread; idempotent.
  void requestStop();

 private:
  void runDev();
  void runProd();
  void startSignalHandling();
  void shutdown();
  // Opens the AMI record file (mode: daily or per run); fatal on failure.
  void startRecorder(const std::string& dir, std::uint32_t mode);
  // Logs into the AMI with the configured account; fatal on failure.
  std::unique_ptr<Connector> connectAmi();

  Options options_;
  Config config_;
  // Production only; first, so that it outlives every part that counts on it.
  std::unique_ptr<metrics::Registry> metrics_;
  // Both live as long as the service (development recording and production).
  std::unique_ptr<Recorder> recorder_;
  std::unique_ptr<Connector> connector_;
  // Production only; all live until the process ends. Declared so that
  // each is destroyed before what it refers to, and the queue first: its
  // delivery threads run the commands.
  std::unique_ptr<History> h_;
  std::unique_ptr<history::FileStorage> storage_;
  std::unique_ptr<history::Records> records_;
  std::unique_ptr<Parser> parser_;  // owns the processor and with it the model
  std::unique_ptr<api::ApplicationInterface> api_;
  std::unique_ptr<console::Console> console_;  // outlives the router and the server that use it
  std::unique_ptr<delivery::Whois> whois_;  // owns the `numbers` cache
  std::unique_ptr<delivery::Subscriptions> filter_;
  std::unique_ptr<delivery::CdrStream> cdrStream_;  // with mq.jetstream; outlives the router
  std::unique_ptr<delivery::Router> router_;
  std::unique_ptr<http::HttpServer> http_;
  std::shared_ptr<delivery::LongPoll> lp_;
  std::unique_ptr<queue::Queue> mq_;

  std::mutex stopMu_;              // guards reading connector_ from the signal thread
  std::atomic<bool> stopRequested_{false};
};

}  // namespace callvane
