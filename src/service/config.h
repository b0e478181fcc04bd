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
};

struct OriginateConfig {
  std::string defaultContext;
  std::string transferContext;
  bool multipleRegistrationSupport = false;
  // Absent (written as null) until headers.json has been read.
  std::optional<std::vector<AutoAnswerHeader>> autoAnswerHeaders;
};

struct QueueConfig {
  std::string host;
  std::string port;
  // Seconds between keep-alive PINGs on an idle link ("keep_alive"); 0: two
  // minutes. A PING left unanswered for four seconds fails the link.
  std::int64_t keepAlive = 0;
};

struct DbConfig {
  std::string path;
  // Call records that may wait for the CDR writer while it is behind
  // ("cdr_backlog"); 0: 100,000.
  std::int64_t cdrBacklog = 0;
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

}  // namespace callvane
