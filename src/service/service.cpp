#include "service/service.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <thread>

#include "ami/connector.h"
#include "ami/recorder.h"
#include "ami/tester.h"
#include "api/api.h"
#include "common/channel.h"
#include "common/log.h"
#include "common/metrics.h"
#include "console/console.h"
#include "delivery/cdr_stream.h"
#include "delivery/router.h"
#include "delivery/subscriptions.h"
#include "delivery/whois.h"
#include "history/file_storage.h"
#include "history/history.h"
#include "history/records.h"
#include "http/http_server.h"
#include "nats/creds.h"
#include "nats/url.h"
#include "queue/queue.h"
#include "service/http_settings.h"
#include "service/ops.h"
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
    // "x": the file is created only when absent, so an operator's existing
    // configuration is never replaced by the defaults.
    std::FILE* out = std::fopen("config.json", "wx");
    if (out == nullptr && errno == EEXIST) {
      log::fatal("cannot create default config file",
                 {{"error", "config.json already exists; remove it or run from another directory"}});
    }
    if (out == nullptr)
      log::fatal("cannot create default config file",
                 {{"error", std::string("open config.json: ") + std::strerror(errno)}});
    const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
    if (std::fclose(out) != 0 || !written) {
      log::fatal("cannot create default config file",
                 {{"error", std::string("write config.json: ") + std::strerror(errno)}});
    }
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
  const auto format = log::parseFormat(config_.logFormat);
  if (!format) log::fatal("incorrect log format", {{"log_format", config_.logFormat}});
  log::setFormat(*format);
  // A value that decodes but cannot work (a lifetime of 1e18 seconds, port
  // 99999) stops the start instead of failing quietly later.
  if (Error err = checkConfig(config_)) log::fatal("incorrect configuration", {{"error", err.text}});
  if (!config_.logPath.empty()) {
    if (auto err = log::attachFile(config_.logPath); !err.empty()) {
      std::cerr << "Failed to fire hook: " << err << "\n";
    } else {
      log::writeFileOnly(log::Level::Info, "starting callvane service...", {{"version", versionString()}});
    }
  }
}

namespace {

// The service the signal thread stops; cleared when it is gone.
std::atomic<Service*> signalTarget{nullptr};

}  // namespace

Service::Service(Options options) : options_(std::move(options)) {}

Service::~Service() {
  Service* self = this;
  signalTarget.compare_exchange_strong(self, nullptr);
}

void Service::requestStop() {
  stopRequested_.store(true);
  std::lock_guard lock(stopMu_);
  if (connector_) connector_->Stop();
}

// SIGTERM and SIGINT are taken by one thread with sigwait, so every other
// thread (all started after this) runs with them blocked and no handler runs
// inside a lock. The first stops the service cleanly; a second one, for an
// operator who will not wait, ends the process at once.
void Service::startSignalHandling() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signalTarget.store(this);
  std::thread([set] {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) return;
    log::info("stopping on signal", {{"signal", std::string(strsignal(sig))}});
    if (Service* service = signalTarget.load()) service->requestStop();
    if (sigwait(&set, &sig) != 0) return;
    log::warning("second signal: exiting at once", {{"signal", std::string(strsignal(sig))}});
    ::_exit(128 + sig);
  }).detach();
}

void Service::Run() {
  if (!options_.test.empty() || options_.record) {
    runDev();
  } else {
    runProd();
  }
}

void Service::startRecorder(const std::string& dir, RecordMode mode) {
  auto opened = Recorder::NewRecorder(dir, mode);
  if (!opened) log::fatal("cannot start ami recorder", {{"error", opened.error().text}});
  recorder_ = std::move(*opened);
  log::info("recording to file...", {{"file", recorder_->FileName()}});
}

std::unique_ptr<Connector> Service::connectAmi() {
  const AmiSettings ami{config_.ami.user, config_.ami.password, config_.ami.host, config_.ami.port};
  ConnectorOptions options;
  if (config_.ami.maxHeldMib > 0) options.client.maxHeldBytes = static_cast<std::size_t>(config_.ami.maxHeldMib) << 20;
  auto created = Connector::NewConnector(ami, recorder_.get(), options);
  if (!created) {
    log::fatal(created.error().text, {{"host", ami.host}, {"port", ami.port}, {"user", ami.user}, {"pass", "*****"}});
  }
  return std::move(*created);
}

void Service::runDev() {
  loadConfig(options_.config, options_.createDefaultConfig);

  EventReader* source = nullptr;
  if (options_.record) {
    startRecorder("records", kPerRunMode);
    connector_ = connectAmi();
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
  // The development printer takes the universal events of each batch of AMI
  // events in one go, on the processor's own thread: a replay reads,
  // processes and prints without handing anything to another thread, and
  // the processor still never runs ahead of the printer.
  const bool verbose = options_.verbose;
  std::string lines;
  parser.SetEventBatchHandler([&lines, verbose](const std::vector<UniPhoneEvent>& batch) {
    if (!verbose) return;
    lines.clear();
    for (const UniPhoneEvent& event : batch) event.appendPrintedLine(lines);
    std::cerr << lines << std::flush;
  });
  parser.processor().SetRecordsUnread(!verbose);  // without -v nothing is printed

  parser.Parse();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  if (recorder_) recorder_->Terminate();
}

namespace {

// A metric that cannot be registered is a fault of the build, not of the
// site: it is logged and the service runs on without it.
void checkMetrics(const Error& err) {
  if (err) log::error("cannot register metrics", {{"error", err.text}});
}

// The NATS host as the log may show it: an account written into it
// ("user:password@host", "token@host") is replaced by "*****".
std::string shownNatsHost(const std::string& host) {
  const auto at = host.rfind('@');
  return at == std::string::npos ? host : "*****" + host.substr(at);
}

// mq.servers as the log may show them: user information masked.
std::string shownNatsServers(const std::vector<std::string>& servers) {
  std::string out;
  for (const auto& server : servers) out += (out.empty() ? "" : ",") + nats::redactUrl(server);
  return out;
}

// The files of the NATS settings are checked before anything connects, so
// a missing or broken file is named as such rather than as a failure of
// every server in turn.
queue::ServerSettings natsServerSettings(const QueueConfig& mq) {
  auto refuse = [](const std::string& message, const std::string& error) {
    std::cerr << "callvane: " << message << ": " << error << "\n";
    log::fatal(message, {{"error", error}});
  };
  if (!mq.credentials.empty()) {
    auto credentials = nats::readCredentials(mq.credentials);
    if (!credentials) refuse("cannot use the NATS credentials file", credentials.error().text);
    if (nats::readableByOthers(mq.credentials)) {
      log::warning("the NATS credentials file can be read by other users; its seed is a secret (chmod 600)",
                   {{"file", mq.credentials}});
    }
  }
  if (!mq.tlsCa.empty() && !std::ifstream(mq.tlsCa)) {
    refuse("cannot read mq.tls_ca", mq.tlsCa + ": " + std::strerror(errno));
  }
  return queue::ServerSettings{mq.servers, mq.tlsCa, mq.credentials};
}

}  // namespace

void Service::runProd() {
  // 1. Configuration.
  loadConfig(options_.config, options_.createDefaultConfig);
  // A mistake in the HTTP settings stops the service here, before it links
  // to anything; a port merely in use is found, and forgiven, at step 19.
  auto httpSettings = resolveHttpSettings(config_.http);
  if (!httpSettings) {
    // Also on standard error: with the default log level 0 a fatal entry is
    // not shown, and the operator must learn what to mend.
    std::cerr << "callvane: invalid http configuration: " << httpSettings.error().text << "\n";
    log::fatal("invalid http configuration", {{"error", httpSettings.error().text}});
  }
  const HttpSettings web = std::move(*httpSettings);
  // The download directory is cleared at start (step 7): a setting that
  // would take the history, the configuration or the logs with it stops
  // the start before anything is touched.
  const std::string files = config_.files.empty() ? std::string("/files") : config_.files;
  if (Error err = checkFilesDirectory(files, config_, options_.config)) {
    log::fatal("refusing to use the files directory", {{"files", files}, {"error", err.text}});
  }
  const queue::ServerSettings natsSettings = natsServerSettings(config_.mq);
  startSignalHandling();
  metrics_ = std::make_unique<metrics::Registry>();

  // 2. The daily AMI record file.
  if (!config_.logPath.empty()) startRecorder(config_.logPath, kDailyMode);

  // 3, 4. The PBX link: the first login within 3 seconds or nothing.
  auto connector = connectAmi();
  {
    std::lock_guard lock(stopMu_);
    connector_ = std::move(connector);
    if (stopRequested_.load()) connector_->Stop();
  }
  if (options_.verbose) connector_->SetVerbose();
  checkMetrics(connector_->attachMetrics(*metrics_));

  // 5. The message queue.
  mq_ = queue::New();
  checkMetrics(mq_->attachMetrics(*metrics_));
  if (config_.mq.keepAlive > 0) mq_->SetKeepAlive(std::chrono::seconds(config_.mq.keepAlive));
  mq_->SetServerSettings(natsSettings);
  if (Error err = mq_->Connect(config_.mq.host, config_.mq.port)) {
    log::fatal(err.text, {{"host", shownNatsHost(config_.mq.host)},
                          {"port", config_.mq.port},
                          {"servers", shownNatsServers(config_.mq.servers)}});
  }
  log::Fields where;
  if (!config_.mq.host.empty())
    where.push_back({"interface", "nats://" + shownNatsHost(config_.mq.host) + ":" + config_.mq.port});
  if (!config_.mq.servers.empty()) where.push_back({"servers", shownNatsServers(config_.mq.servers)});
  log::info("connected", where);

  // 6. The call history.
  auto db = ConnectToDB(config_.database.path);
  if (!db) log::fatal(db.error().text, {{"path", config_.database.path}});
  h_ = std::make_unique<History>(std::move(*db));
  checkMetrics(h_->attachMetrics(*metrics_));
  log::info("history database attached", {{"path", config_.database.path}});

  // 7. Record-file links over the download directory, each kept an hour.
  if (Error err = history::claimFilesDirectory(files)) {
    if (err.kind == ErrorKind::Invalid)
      log::fatal("refusing to use the files directory", {{"files", files}, {"error", err.text}});
    // A directory that cannot be made now (no permission for "/files")
    // fails each download with its reason instead.
    log::warning("cannot prepare the files directory", {{"files", files}, {"error", err.text}});
  }
  storage_ = std::make_unique<history::FileStorage>(files, std::chrono::hours(1),
                                                    std::make_shared<history::CurlDownloader>());
  records_ = std::make_unique<history::Records>(storage_.get(), files, config_.records.request);

  // 8, 9. Parser and processor; the connector also answers variable and
  // endpoint lookups.
  parser_ = std::make_unique<Parser>(config_.pbx, connector_.get());
  installDispatchTable(parser_->processor());
  parser_->processor().SetHintDetailer(connector_.get());
  checkMetrics(registerModelGauges(*metrics_, parser_->GetModel()));

  // 10 to 14. Delivery: the subscription map, the router with its CDR writer
  // and intercept completion task, and the `numbers` cache inside whois.
  delivery::SubscriptionsOptions subscriptionsOptions;
  subscriptionsOptions.newQueue = [natsSettings] {
    auto mq = queue::New();
    mq->SetServerSettings(natsSettings);
    return mq;
  };
  filter_ = std::make_unique<delivery::Subscriptions>(config_.mq.host, config_.mq.port, nullptr,
                                                      std::move(subscriptionsOptions));
  whois_ = std::make_unique<delivery::Whois>(*mq_);
  checkMetrics(whois_->attachMetrics(*metrics_));
  delivery::RouterOptions routerOptions;
  routerOptions.verbose = options_.verbose;
  routerOptions.routeThread = false;  // the processor routes its own batches
  if (config_.database.cdrBacklog > 0) routerOptions.cdrCapacity = static_cast<std::size_t>(config_.database.cdrBacklog);
  if (config_.database.cdrGatherMs >= 0)
    routerOptions.cdrGather = std::chrono::milliseconds(config_.database.cdrGatherMs);
  if (const auto& js = config_.mq.jetstream) {
    // Records not yet acknowledged wait in a spool beside the history, so a
    // restart during an outage loses none.
    delivery::CdrStreamOptions streamOptions;
    streamOptions.stream.name = js->stream;
    streamOptions.stream.subjects = js->subjects;
    if (streamOptions.stream.subjects.empty()) {
      streamOptions.stream.subjects = {"provider.v1.cdr", std::string(delivery::kCdrDetailSubject)};
    }
    streamOptions.stream.replicas = js->replicas > 0 ? static_cast<int>(js->replicas) : 1;
    streamOptions.spoolPath = config_.database.path + ".cdr-spool";
    cdrStream_ = std::make_unique<delivery::CdrStream>(*mq_, streamOptions);
    if (Error err = cdrStream_->Start()) log::fatal(err.text, {{"path", streamOptions.spoolPath}});
    routerOptions.stream = cdrStream_.get();
  }
  router_ = std::make_unique<delivery::Router>(*mq_, h_.get(), recorder_.get(), *whois_, filter_.get(), routerOptions);
  filter_->setNotifier(router_.get());
  checkMetrics(router_->attachMetrics(*metrics_));
  // Each AMI batch's events are routed on the processor's own thread, once
  // the batch is processed: no thread hand-over between processing and
  // delivery, and the processor goes on only once they are routed.
  parser_->SetEventBatchHandler([router = router_.get()](std::vector<UniPhoneEvent>& batch) { router->Route(batch); });
  router_->Start();

  // 15, 16. The command API, on the queue.
  OriginateConfig originate = config_.originate;
  if (originate.defaultContext.empty()) originate.defaultContext = "all_peers";
  if (originate.transferContext.empty()) originate.transferContext = "internal-transfer";
  api_ = std::make_unique<api::ApplicationInterface>(parser_->GetModel(), *connector_, *records_, h_.get(),
                                                     std::move(originate), web.publicUrl);
  api_->Preset(config_.pbx, config_.mp3playback);
  checkMetrics(api_->attachMetrics(*metrics_));
  if (Error err = api_->attach(*mq_)) log::fatal("cannot attach program interface", {{"error", err.text}});

  // 17 to 19. The HTTP server, its long-poll feed, and the listener. A port
  // already taken is logged; events and commands carry on without HTTP.
  const std::string httpPort = config_.http.port;
  http_ = http::SetupHttpServer(h_.get(), records_.get(), api_.get(), filter_.get(), web.server);
  http_->SetAddress(web.address);
  auto guard = std::make_shared<http::AccessGuard>(web.access);
  if (guard->enabled()) {
    http_->server().setAccessGuard(guard);
    if (web.access.controlToken.empty()) {
      log::warning("http call control is closed: http.token is not set");
    }
  } else {
    log::warning(
        "http is open to anyone who reaches the port: call control, history and recordings; "
        "set http.token and http.read_token");
  }
  // The operator console watches the router; its streams end with the server.
  console::ConsoleOptions consoleOptions;
  consoleOptions.secureCookie = web.tls;
  console_ = std::make_unique<console::Console>(api_.get(), h_.get(), consoleOptions);
  console_->install(http_->server().router());
  http_->server().addCloseHook([console = console_.get()] { console->close(); });
  router_->setTap(console_.get());
  log::info("starting http server", {{"port", httpPort}, {"addr", web.address}, {"tls", web.tls ? "on" : "off"}});
  lp_ = http::SetupLongPollServer(*http_, config_.longPoll.eventTimeToLive, metrics_.get());
  http::installOpsRoutes(http_->server().router(),
                         statusSource({connector_.get(), mq_.get(), h_.get(), config_.database.path, router_.get(), whois_.get()}),
                         *metrics_);
  if (lp_) {
    router_->setLongPoll(lp_.get());
    log::info("long-poll server listen at " + web.publicUrl + "/events");
  }
  if (Error err = http_->Start()) {
    // TLS files that do not load are a configuration mistake like the
    // others; a port in use is not, and the service runs on without HTTP.
    if (web.tls && !httpPort.empty() && err.kind == ErrorKind::Invalid) {
      std::cerr << "callvane: invalid http configuration: " << err.text << "\n";
      log::fatal("invalid http configuration", {{"error", err.text}});
    }
    log::error("cannot start http server",
               {{"addr", std::string(web.tls ? "https://" : "http://") + web.address}, {"error", err.text}});
  }

  // 20. Events until the link is stopped.
  parser_->Parse();

  // 21. Shutdown.
  shutdown();
}

void Service::shutdown() {
  log::info("stopping service");
  // Closing `term`: the router publishes what it holds, the queue is flushed
  // and the CDR writer stores the records still waiting.
  if (router_) router_->Stop(std::chrono::milliseconds(700));
  // Records the stream has not acknowledged stay in the spool for the next start.
  if (cdrStream_) cdrStream_->Stop(std::chrono::steady_clock::now() + std::chrono::seconds(1));
  if (http_) http_->Close();
  if (filter_) filter_->Close();
  if (recorder_) recorder_->Terminate();
  if (mq_) mq_->Close();
  if (h_) {
    if (Error err = h_->Close()) log::error("cannot close history database", {{"error", err.text}});
  }
  log::info("service stopped");
}

}  // namespace callvane
