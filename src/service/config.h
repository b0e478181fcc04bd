// Config: the contents of config.json (and the auto-answer rules read from
// headers.json beside it). Keys are matched without regard to letter case;
// missing keys keep the values below.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace callvane {

struct AutoAnswerPbx {
  std::string name;
  std::string pjsip;  // driver.PJSIP
};

struct AutoAnswerHeader {
  std::string defaultHeader;        // header.Default
  std::vector<AutoAnswerPbx> pbx;   // header.pbx, narrowed to the configured flavour
  std::vector<std::string> phones;  // user-agent markers
};

struct AmiConfig {
  std::string user;
  std::string password;
  std::string host;
  std::string port;
  // Events held while an action waits for its answer, in MiB; 0 or less: 64.
  std::int64_t maxHeldMib = 64;
};

struct OriginateConfig {
  std::string defaultContext;
  std::string transferContext;
  bool multipleRegistrationSupport = false;
  // Toll-fraud guard: numbers that begin with a deny prefix are never
  // dialled; when allow prefixes are set, only numbers that begin with one
  // are.
  std::vector<std::string> denyPrefixes;
  std::vector<std::string> allowPrefixes;
  // Absent (written as null) until headers.json has been read.
  std::optional<std::vector<AutoAnswerHeader>> autoAnswerHeaders;
};

// "mq.jetstream": call records stored in a JetStream stream, acknowledged.
struct JetStreamConfig {
  std::string stream;
  std::vector<std::string> subjects;  // empty: provider.v1.cdr and provider.v1.cdr.detail
  std::int64_t replicas = 0;          // 0: 1
};

struct QueueConfig {
  std::optional<JetStreamConfig> jetstream;  // absent: records are published at most once
  std::string host;
  std::string port;
  // Seconds between keep-alive PINGs on an idle link ("keep_alive"); 0: two
  // minutes. A PING left unanswered for four seconds fails the link.
  std::int64_t keepAlive = 0;
  // Further server URLs ("servers"; nats:// or tls://, with "user:password@"
  // or "token@"), tried after host:port in random order.
  std::vector<std::string> servers;
  // CA file that verifies the servers' certificates ("tls_ca"); when set,
  // every server must speak TLS.
  std::string tlsCa;
  // Credentials file, user JWT and nkey seed ("credentials").
  std::string credentials;
};

struct DbConfig {
  std::string path;
  // Call records that may wait for the CDR writer while it is behind
  // ("cdr_backlog"); 0: 100,000.
  std::int64_t cdrBacklog = 0;
  // How long call records that come close together may wait to share one
  // history commit, in milliseconds ("cdr_gather_ms"); -1: 20; 0: never.
  std::int64_t cdrGatherMs = -1;
};

struct Records {
  std::string request;
  std::string result;
  std::string login;
  std::string password;
};

struct HttpConfig {
  std::string port;
  std::int64_t limit = 0;
  std::string listen;     // listen address; empty: all interfaces ("0.0.0.0")
  std::string publicUrl;  // how clients reach the service; empty: http(s)://127.0.0.1:<port>
  std::string token;      // bearer token for call control (and reading)
  std::string readToken;  // bearer token for reading
  std::string tlsCert;    // PEM certificate chain; with tlsKey the port serves HTTPS only
  std::string tlsKey;     // PEM private key
};

struct LongPollConfig {
  std::int64_t eventTimeToLive = 0;  // seconds
};

struct Config {
  std::string pbx;
  AmiConfig ami;
  OriginateConfig originate;
  QueueConfig mq;
  DbConfig database;
  std::string files;
  Records records;
  bool mp3playback = false;
  std::int64_t logLevel = 0;
  std::string logPath;
  std::string logFormat;  // "" or "text" (default), "json"
  HttpConfig http;
  LongPollConfig longPoll;
};

// Decodes config.json text. On error returns the decoder's message.
Expected<Config> decodeConfig(std::string_view json);

// Reads and decodes config.json alone.
Expected<Config> readConfigFile(const std::string& filename);

// Reads and decodes config.json, then headers.json from the same directory.
// When only headers.json fails, `config` still holds what config.json said
// and `headersOnly` (if given) is set.
Error NewConfig(const std::string& filename, Config& config, bool* headersOnly = nullptr);

// Reads headers.json and keeps, in each rule, only the first entry for `pbx`.
Expected<std::vector<AutoAnswerHeader>> readHeaders(const std::string& filename, const std::string& pbx);

// The compact JSON of a configuration, keys in the order of config.json.
std::string encodeConfig(const Config& config);

// The configuration written by --create-default-config.
Config defaultConfig();

// Longest lifetime of a kept long-poll event: the feed keeps at most 250
// events in memory, so a month is already more than any client waits.
inline constexpr std::int64_t kMaxEventTimeToLive = 30 * 24 * 3600;

// The first value a decoded configuration holds that the service cannot
// work with although it decodes: a JetStream stream without a usable name
// or with replicas outside 0 to 5, a long-poll lifetime outside 0 to
// kMaxEventTimeToLive, a port that is not a number from 1 to 65535 (an
// empty port keeps its meaning). The log level has its own check and
// message. Every entry of mq.servers must be a nats:// or tls:// URL; the
// error shows an entry with its user information masked. Empty when all is
// well.
Error checkConfig(const Config& config);

// Why `files` (already defaulted) must not be the download directory, which
// is cleared at every start: it is, or contains, the directory of
// `database.path`, the directory of the configuration file `configPath`,
// `log_path`, or a system directory. Paths are compared after resolving
// symbolic links and relative paths (against the working directory).
// Empty when the directory is safe to clear.
Error checkFilesDirectory(const std::string& files, const Config& config, const std::string& configPath);

}  // namespace callvane
