/*
 * Reads the service's JSON configuration and the auto-answer rules beside it, writes a
 * configuration back as JSON, and checks values that decoding alone accepts. NewConfig is the path
 * for loading: it reads and decodes the main file, then reads headers.json using the PBX name just
 * decoded. Decoding goes through a Decoder that keeps the first error and turns later reads into
 * no-ops, so the error is tested once after a run of fields. checkConfig and checkFilesDirectory
 * are separate steps that NewConfig does not run; the second guards a directory whose content is
 * cleared at start-up. Failures come back as Error values with a text for the operator.
 */
#include "service/config.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "common/json.h"
#include "nats/url.h"

#ifndef CALLVANE_DEFAULT_AMI_PASSWORD
#define CALLVANE_DEFAULT_AMI_PASSWORD ""
#endif

namespace callvane {
namespace {

using simdjson::dom::object;

// Configuration files are small; anything larger is a mistake (a wrong
// path, a device such as /dev/zero) that must not take the memory.
constexpr std::size_t kMaxConfigFileSize = 16 * 1024 * 1024;

Expected<std::string> readFile(const std::string& filename) {
  std::ifstream in(filename, std::ios::binary);
  if (!in) return Error(ErrorKind::Io, "open " + filename + ": " + std::strerror(errno));
  std::string text;
  char chunk[64 * 1024];
  // The final read usually fails for being short yet still delivers bytes, hence the gcount test.
  // A file of 100 KiB gives 65536 bytes, then a failed read with 36864 that are still appended,
  // then a read with 0 that ends the loop.
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    text.append(chunk, static_cast<std::size_t>(in.gcount()));
    // Tested after each chunk, so an endless device stops at no more than one chunk over the
    // limit. A file of exactly 16 MiB passes.
    if (text.size() > kMaxConfigFileSize) {
      return Error(ErrorKind::Invalid, "read " + filename + ": file is larger than 16 MiB");
    }
  }
  // End of file also ends the loop, and only bad() tells a real read error from it.
  if (in.bad()) return Error(ErrorKind::Io, "read " + filename + ": " + std::strerror(errno));
  return text;
}

// Walks the nested sections of a decoded object, stopping at the first error.
class Decoder {
 public:
  // The ok() test comes first, so after an error nothing more is read and the text of the first
  // error survives.
  bool str(object o, const char* key, std::string& out) { return ok() && json::readString(o, key, out, error); }
  bool integer(object o, const char* key, std::int64_t& out) { return ok() && json::readInt(o, key, out, error); }
  bool flag(object o, const char* key, bool& out) { return ok() && json::readBool(o, key, out, error); }
  // A list of texts; absent or null leaves `out` empty.
  bool strings(object o, const char* key, std::vector<std::string>& out) {
    if (!ok()) return false;
    auto value = json::findField(o, key);
    // A missing list is no error, so the caller's value stays as it was.
    if (!value || value->is_null()) return true;
    simdjson::dom::array list;
    // simdjson's get returns an error code, and a non-zero one means the value is not an array.
    if (value->get(list)) {
      error = std::string("json: cannot unmarshal into field ") + key + " of type []string";
      return false;
    }
    for (auto entry : list) {
      std::string_view text;
      if (entry.get(text)) {
        error = std::string("json: cannot unmarshal non-string into ") + key;
        return false;
      }
      out.emplace_back(text);
    }
    return true;
  }
  // Gives nothing both for an absent section and after an error. Callers can therefore skip the
  // block in either case and leave the distinction to the final ok() test.
  std::optional<object> section(object o, const char* key) {
    std::optional<object> inner;
    if (ok()) json::readObject(o, key, inner, error);
    return ok() ? inner : std::nullopt;
  }
  bool ok() const { return error.empty(); }

  std::string error;
};

std::string parseError(simdjson::error_code code) { return std::string(simdjson::error_message(code)); }

namespace fs = std::filesystem;

// `path` made absolute, with symbolic links of its existing part resolved
// and no trailing separator, so that two names of one directory compare
// equal.
fs::path resolved(const fs::path& path) {
  std::error_code ec;
  // An empty path stands for the current directory. weakly_canonical accepts a path whose tail
  // does not exist yet, which matters for a directory still to be created.
  fs::path out = fs::weakly_canonical(fs::absolute(path.empty() ? fs::path(".") : path, ec), ec);
  // If links cannot be resolved, for example for lack of permission, the path is still made
  // absolute and cleaned of "." and ".." by text alone.
  if (ec) out = fs::absolute(path, ec).lexically_normal();
  // A trailing separator shows as an empty file name: "/srv/app/" becomes "/srv/app". The root has
  // no relative part and is left alone.
  if (!out.has_filename() && out.has_relative_path()) out = out.parent_path();
  return out;
}

// Whether `outer` is `inner` or one of its ancestors.
bool contains(const fs::path& outer, const fs::path& inner) {
  // Compares whole path components, not characters, so "/srv/a" does not contain "/srv/ab". For
  // "/var" and "/var/lib" the components "/" and "var" match, `outer` is used up and the result is
  // true; the other way round `outer` still has "lib" left and it is false.
  auto o = outer.begin();
  for (auto i = inner.begin(); o != outer.end() && i != inner.end(); ++o, ++i) {
    if (*o != *i) return false;
  }
  return o == outer.end();
}

// Directories of the system that a clear must never take, nor anything that
// holds them ("/").
constexpr const char* kSystemDirectories[] = {
    "/bin",       "/boot",  "/dev",       "/etc",     "/home",    "/lib",      "/lib32",     "/lib64",
    "/libx32",    "/media", "/mnt",       "/opt",     "/proc",    "/root",     "/run",       "/sbin",
    "/srv",       "/sys",   "/tmp",       "/usr",     "/usr/bin", "/usr/lib",  "/usr/local", "/usr/sbin",
    "/usr/share", "/var",   "/var/cache", "/var/lib", "/var/log", "/var/mail", "/var/spool", "/var/tmp"};

bool validPort(const std::string& port) {
  // At most five digits reach stoi, so it cannot overflow or throw. "00080" is accepted as 80,
  // while "99999" is refused by the range test below.
  if (port.empty() || port.size() > 5) return false;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  const int n = std::stoi(port);
  return n >= 1 && n <= 65535;
}

}  // namespace

Expected<Config> decodeConfig(std::string_view text) {
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  // The call with pointer and length lets simdjson copy the text into a buffer with the padding it
  // needs, so the view may end anywhere.
  if (auto err = parser.parse(text.data(), text.size()).get(doc)) return Error(ErrorKind::Invalid, parseError(err));
  object root;
  if (doc.get(root)) return Error(ErrorKind::Invalid, "json: cannot unmarshal non-object into Go value of type Config");

  // Starts from the defaults of Config, and a key that is absent keeps them.
  Config c;
  // One decoder serves all sections. Its error is looked at only at the end, which works because
  // each read after a failure does nothing.
  Decoder d;
  d.str(root, "pbx", c.pbx);
  if (auto ami = d.section(root, "ami")) {
    d.str(*ami, "user", c.ami.user);
    d.str(*ami, "password", c.ami.password);
    d.str(*ami, "host", c.ami.host);
    d.str(*ami, "port", c.ami.port);
    d.integer(*ami, "max_held_mib", c.ami.maxHeldMib);
  }
  if (auto o = d.section(root, "originate")) {
    d.str(*o, "default_context", c.originate.defaultContext);
    d.str(*o, "transfer_context", c.originate.transferContext);
    d.flag(*o, "multiple_registration_support", c.originate.multipleRegistrationSupport);
    d.strings(*o, "deny_prefixes", c.originate.denyPrefixes);
    d.strings(*o, "allow_prefixes", c.originate.allowPrefixes);
  }
  if (auto mq = d.section(root, "mq")) {
    d.str(*mq, "host", c.mq.host);
    d.str(*mq, "port", c.mq.port);
    d.integer(*mq, "keep_alive", c.mq.keepAlive);
    d.strings(*mq, "servers", c.mq.servers);
    d.str(*mq, "tls_ca", c.mq.tlsCa);
    d.str(*mq, "credentials", c.mq.credentials);
    if (auto js = d.section(*mq, "jetstream")) {
      // The section being there is what switches the optional on, whatever keys it holds;
      // checkConfig examines the values only in that case.
      JetStreamConfig& j = c.mq.jetstream.emplace();
      d.str(*js, "stream", j.stream);
      d.strings(*js, "subjects", j.subjects);
      d.integer(*js, "replicas", j.replicas);
    }
  }
  if (auto db = d.section(root, "database")) {
    d.str(*db, "path", c.database.path);
    d.integer(*db, "cdr_backlog", c.database.cdrBacklog);
    d.integer(*db, "cdr_gather_ms", c.database.cdrGatherMs);
  }
  d.str(root, "files", c.files);
  if (auto r = d.section(root, "records")) {
    d.str(*r, "request", c.records.request);
    d.str(*r, "result", c.records.result);
    d.str(*r, "login", c.records.login);
    d.str(*r, "password", c.records.password);
  }
  d.flag(root, "mp3playback", c.mp3playback);
  d.integer(root, "log_level", c.logLevel);
  d.str(root, "log_path", c.logPath);
  d.str(root, "log_format", c.logFormat);
  if (auto http = d.section(root, "http")) {
    d.str(*http, "port", c.http.port);
    d.integer(*http, "limit", c.http.limit);
    d.str(*http, "listen", c.http.listen);
    d.str(*http, "public_url", c.http.publicUrl);
    d.str(*http, "token", c.http.token);
    d.str(*http, "read_token", c.http.readToken);
    d.str(*http, "tls_cert", c.http.tlsCert);
    d.str(*http, "tls_key", c.http.tlsKey);
  }
  if (auto lp = d.section(root, "long_poll")) d.integer(*lp, "event_time_to_live", c.longPoll.eventTimeToLive);
  // A configuration filled in only up to the first error never reaches the caller.
  if (!d.ok()) return Error(ErrorKind::Invalid, d.error);
  return c;
}

// Decodes the list of auto-answer rules and keeps, for each, only the entry that belongs to `pbx`.
// The result has one rule for each array element, in the order of the file.
Expected<std::vector<AutoAnswerHeader>> readHeaders(const std::string& filename, const std::string& pbx) {
  auto text = readFile(filename);
  if (!text) return text.error();
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (auto err = parser.parse(*text).get(doc)) return Error(ErrorKind::Invalid, parseError(err));
  simdjson::dom::array rules;
  if (doc.get(rules)) return Error(ErrorKind::Invalid, "json: cannot unmarshal non-array into Go value of type []AutoAnswerHeader");

  std::vector<AutoAnswerHeader> out;
  Decoder d;
  for (auto element : rules) {
    object rule;
    // A null element still yields a rule, with default values, so positions in the list are
    // preserved.
    if (element.is_null()) {
      out.emplace_back();
      continue;
    }
    if (element.get(rule)) return Error(ErrorKind::Invalid, "json: cannot unmarshal non-object into AutoAnswerHeader");
    AutoAnswerHeader h;
    // Collected first and filtered later, once the decoder is known to be without error; a failed
    // read could leave a name unset and make the comparison meaningless.
    std::vector<AutoAnswerPbx> candidates;
    if (auto header = d.section(rule, "header")) {
      d.str(*header, "Default", h.defaultHeader);
      if (auto list = json::findField(*header, "pbx"); list && !list->is_null()) {
        simdjson::dom::array entries;
        if (list->get(entries)) return Error(ErrorKind::Invalid, "json: cannot unmarshal into field pbx of type list");
        for (auto entry : entries) {
          object e;
          if (entry.get(e)) return Error(ErrorKind::Invalid, "json: cannot unmarshal into pbx entry");
          AutoAnswerPbx p;
          d.str(e, "name", p.name);
          if (auto driver = d.section(e, "driver")) d.str(*driver, "PJSIP", p.pjsip);
          candidates.push_back(std::move(p));
        }
      }
    }
    if (auto phones = json::findField(rule, "phones"); phones && !phones->is_null()) {
      simdjson::dom::array list;
      if (phones->get(list)) return Error(ErrorKind::Invalid, "json: cannot unmarshal into field phones of type list");
      for (auto phone : list) {
        std::string_view value;
        if (phone.get(value)) return Error(ErrorKind::Invalid, "json: cannot unmarshal non-string into phones");
        h.phones.emplace_back(value);
      }
    }
    // The decoder is shared by all rules, so testing it here stops at the first faulty one.
    if (!d.ok()) return Error(ErrorKind::Invalid, d.error);
    for (auto& p : candidates) {
      // The first entry with the right name wins. With `pbx` "b" and entries "a", "b", "b" only
      // the second is kept; without a match the rule stays in the list with an empty `pbx`.
      if (p.name == pbx) {
        h.pbx.push_back(std::move(p));
        break;
      }
    }
    out.push_back(std::move(h));
  }
  return out;
}

Expected<Config> readConfigFile(const std::string& filename) {
  auto text = readFile(filename);
  if (!text) return text.error();
  return decodeConfig(*text);
}

// On return `headersOnly` is true only if the main file was good and headers.json was not.
// `config` is then already filled but has no rules, so a caller may choose to go on with it. If
// the main file fails, `config` is untouched.
Error NewConfig(const std::string& filename, Config& config, bool* headersOnly) {
  if (headersOnly) *headersOnly = false;
  auto decoded = readConfigFile(filename);
  if (!decoded) return decoded.error();
  config = std::move(*decoded);
  // The rules file is looked for beside the configuration: "/etc/app/main.json" leads to
  // "/etc/app/headers.json", and a bare "main.json" to "headers.json" in the current directory.
  const auto headers = (std::filesystem::path(filename).parent_path() / "headers.json").string();
  // Needs config.pbx, so the main file has to be decoded first.
  auto rules = readHeaders(headers, config.pbx);
  if (!rules) {
    if (headersOnly) *headersOnly = true;
    return rules.error();
  }
  config.originate.autoAnswerHeaders = std::move(*rules);
  return {};
}

std::string encodeConfig(const Config& c) {
  JsonWriter w;
  w.beginObject().field("pbx", c.pbx);
  w.key("ami").beginObject().field("user", c.ami.user).field("password", c.ami.password);
  w.field("host", c.ami.host).field("port", c.ami.port).endObject();
  w.key("originate").beginObject();
  w.field("default_context", c.originate.defaultContext).field("transfer_context", c.originate.transferContext);
  w.field("multiple_registration_support", c.originate.multipleRegistrationSupport);
  // decodeConfig does not read this key back; the rules are loaded from headers.json alone.
  w.key("AutoAnswerHeaders");
  // Null means that no rules were loaded, which differs from an empty array for a rules file
  // without entries.
  if (!c.originate.autoAnswerHeaders) {
    w.null();
  } else {
    w.beginArray();
    for (const auto& h : *c.originate.autoAnswerHeaders) {
      w.beginObject().key("header").beginObject().field("Default", h.defaultHeader).key("pbx").beginArray();
      for (const auto& p : h.pbx) {
        w.beginObject().field("name", p.name).key("driver").beginObject().field("PJSIP", p.pjsip);
        w.endObject().endObject();
      }
      w.endArray().endObject().key("phones").beginArray();
      for (const auto& phone : h.phones) w.string(phone);
      w.endArray().endObject();
    }
    w.endArray();
  }
  w.endObject();
  // The tuning keys appear only when set, so the default file stays short.
  w.key("mq").beginObject().field("host", c.mq.host).field("port", c.mq.port);
  if (c.mq.keepAlive != 0) w.field("keep_alive", c.mq.keepAlive);
  if (!c.mq.servers.empty()) {
    w.key("servers").beginArray();
    for (const auto& server : c.mq.servers) w.string(server);
    w.endArray();
  }
  if (!c.mq.tlsCa.empty()) w.field("tls_ca", c.mq.tlsCa);
  if (!c.mq.credentials.empty()) w.field("credentials", c.mq.credentials);
  if (c.mq.jetstream) {
    w.key("jetstream").beginObject().field("stream", c.mq.jetstream->stream).key("subjects").beginArray();
    for (const auto& subject : c.mq.jetstream->subjects) w.string(subject);
    w.endArray().field("replicas", c.mq.jetstream->replicas).endObject();
  }
  w.endObject();
  w.key("database").beginObject().field("path", c.database.path);
  if (c.database.cdrBacklog != 0) w.field("cdr_backlog", c.database.cdrBacklog);
  // The unset mark is -1 here and not 0, so a configured 0 is written out and survives a round
  // trip.
  if (c.database.cdrGatherMs != -1) w.field("cdr_gather_ms", c.database.cdrGatherMs);
  w.endObject();
  w.field("files", c.files);
  w.key("records").beginObject().field("request", c.records.request).field("result", c.records.result);
  w.field("login", c.records.login).field("password", c.records.password).endObject();
  w.field("mp3playback", c.mp3playback).field("log_level", c.logLevel).field("log_path", c.logPath);
  w.key("http").beginObject().field("port", c.http.port).field("limit", c.http.limit).endObject();
  w.key("long_poll").beginObject().field("event_time_to_live", c.longPoll.eventTimeToLive).endObject();
  w.endObject();
  return w.take();
}

// Returns the first problem found, worded with the key's full name for whoever edits the file. It
// changes nothing, so defaults such as an empty port are let through as they are.
Error checkConfig(const Config& c) {
  if (const auto& js = c.mq.jetstream) {
    // A stream name travels as one token of the API subjects.
    if (js->stream.empty() || js->stream.find_first_of(".*> \t\r\n/\\") != std::string::npos) {
      return Error(ErrorKind::Invalid, "mq.jetstream.stream must be a name without dots, blanks, '*', '>' or "
                                       "slashes, not \"" + js->stream + "\"");
    }
    // 0 is let through and stands for the default of one replica.
    if (js->replicas < 0 || js->replicas > 5) {
      return Error(ErrorKind::Invalid, "mq.jetstream.replicas must be 1 to 5 (0: 1), not " +
                                           std::to_string(js->replicas));
    }
  }
  const std::int64_t ttl = c.longPoll.eventTimeToLive;
  if (ttl < 0 || ttl > kMaxEventTimeToLive) {
    return Error(ErrorKind::Invalid, "long_poll.event_time_to_live must be 0 (kept until taken) to " +
                                         std::to_string(kMaxEventTimeToLive) + " seconds (30 days), not " +
                                         std::to_string(ttl));
  }
  const std::pair<const char*, const std::string*> ports[] = {
      {"ami.port", &c.ami.port}, {"mq.port", &c.mq.port}};
  for (const auto& [name, port] : ports) {
    // An empty port counts as not configured.
    if (!port->empty() && !validPort(*port)) {
      return Error(ErrorKind::Invalid,
                   std::string(name) + " must be a port number from 1 to 65535, not \"" + *port + "\"");
    }
  }
  for (std::size_t i = 0; i < c.mq.servers.size(); ++i) {
    const std::string& text = c.mq.servers[i];
    // Entries are numbered from 1 for the reader. The URL may hold a password or token, so it is
    // redacted before it enters a message.
    const std::string entry = "mq.servers entry " + std::to_string(i + 1) + " (\"" + nats::redactUrl(text) + "\")";
    // Tested on the raw text before parsing, so that a plain "host:4222" gets this clear message.
    if (text.find("://") == std::string::npos)
      return Error(ErrorKind::Invalid, entry + " must be a URL starting with nats:// or tls://");
    auto url = nats::parseUrl(text);
    if (!url) return Error(ErrorKind::Invalid, entry + " is not a valid URL: " + url.error().text);
    if (url->scheme != "nats" && url->scheme != "tls")
      return Error(ErrorKind::Invalid, entry + " must use the scheme nats:// or tls://, not " + url->scheme + "://");
    if (url->port == "0") return Error(ErrorKind::Invalid, entry + " must name a port from 1 to 65535");
  }
  return {};
}

// Refuses a files directory that is, or lies above, a place the start-up clear must not delete.
// Lying below one is fine: "/var/lib/app/files" passes although "/var/lib" is guarded, while
// "/var" is refused.
Error checkFilesDirectory(const std::string& files, const Config& config, const std::string& configPath) {
  // Resolved like the guarded paths, so that a symbolic link or a relative name cannot hide a
  // match. An empty setting means the current directory and is checked as such.
  const fs::path dir = resolved(files);
  auto refuse = [&](const std::string& what, const fs::path& guarded) {
    const std::string relation = dir == guarded ? " is " : " contains ";
    return Error(ErrorKind::Invalid, "files directory " + dir.string() + relation + what + " (" + guarded.string() +
                                         "), which the start-up clear would delete");
  };
  struct Guarded {
    std::string what;
    fs::path path;
  };
  std::vector<Guarded> guarded;
  for (const char* system : kSystemDirectories) {
    // A system directory may itself be a link, such as "/bin" to "/usr/bin" on many Linux systems,
    // so its target is what gets compared.
    guarded.push_back({"the system directory " + std::string(system), resolved(system)});
  }
  // The database path names a file, so its parent is guarded; the same holds for the configuration
  // file. log_path already names a directory and is used whole.
  guarded.push_back({"the directory of database.path", resolved(config.database.path).parent_path()});
  guarded.push_back({"the directory of the configuration file", resolved(configPath).parent_path()});
  if (!config.logPath.empty()) guarded.push_back({"the log directory log_path", resolved(config.logPath)});
  for (const auto& g : guarded) {
    if (contains(dir, g.path)) return refuse(g.what, g.path);
  }
  return {};
}

// Sets only the values that differ from the members' own defaults or that a new file should show;
// encodeConfig can turn the result into text.
Config defaultConfig() {
  Config c;
  c.ami.user = "1cami";
  // The example secret of the default file comes from the build's settings.
  c.ami.password = CALLVANE_DEFAULT_AMI_PASSWORD;
  c.ami.host = "127.0.0.1";
  c.ami.port = "5038";
  c.mq.host = "127.0.0.1";
  c.mq.port = "4222";
  c.logLevel = 4;
  return c;
}

}  // namespace callvane
