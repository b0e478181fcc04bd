/*
 * Checks the path from JSON text to usable settings. decodeConfig turns the text into a Config and
 * judges types alone; checkConfig, checkFilesDirectory and resolveHttpSettings then judge the
 * values, and encodeConfig writes the Config back. NewConfig and readHeaders do the same from
 * disk, with headers.json found beside the configuration. Most tests work on strings in memory,
 * and those that need files make a temporary directory of their own. In the tables of the check
 * tests an empty error means that the value must be accepted.
 */
#include "service/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "api/api.h"
#include "service/http_settings.h"

namespace callvane {
namespace {

namespace fs = std::filesystem;

// Owns a directory for the length of a scope: it is made empty on construction and deleted with
// its contents on destruction, also when a failed ASSERT leaves the test early.
class TempDir {
 public:
  // The process id separates test processes, and the counter separates several objects within one
  // process.
  TempDir() : path_(fs::temp_directory_path() / ("callvane-cfg-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++))) {
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  // Returns the full path because the functions under test take paths. The stream has closed by
  // then, so the text can be read at once; a second call with the same name replaces the file.
  std::string write(const std::string& name, const std::string& text) const {
    std::ofstream(path_ / name) << text;
    return (path_ / name).string();
  }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

// Mixes capitals into section and key names at both levels and adds an unknown section, which must
// be skipped without an error.
TEST(Config, DecodesKeysWithoutRegardToCaseAndKeepsAbsentDefaults) {
  auto c = decodeConfig(R"({"PBX":"FreePBX","Ami":{"USER":"u","Password":"p","host":"h","port":"5038"},
    "originate":{"Default_Context":"ctx","multiple_registration_support":true},
    "LOG_LEVEL":5,"log_path":"/var/log/x","http":{"port":"8080","limit":3},"long_poll":{"event_time_to_live":30},
    "unknown":{"ignored":[1,2]}})");
  // The lines below dereference the result, so a failed decode has to end the test here, with its
  // reason printed.
  ASSERT_TRUE(c) << c.error().text;
  EXPECT_EQ(c->pbx, "FreePBX");
  EXPECT_EQ(c->ami.user, "u");
  EXPECT_EQ(c->ami.password, "p");
  EXPECT_EQ(c->originate.defaultContext, "ctx");
  // An absent text decodes to an empty one, even when its section is present.
  EXPECT_EQ(c->originate.transferContext, "");
  EXPECT_TRUE(c->originate.multipleRegistrationSupport);
  EXPECT_EQ(c->logLevel, 5);
  EXPECT_EQ(c->http.limit, 3);
  EXPECT_EQ(c->longPoll.eventTimeToLive, 30);
  EXPECT_EQ(c->mq.host, "");
  EXPECT_FALSE(c->mp3playback);
  EXPECT_EQ(c->mq.keepAlive, 0);
  EXPECT_EQ(c->database.cdrBacklog, 0);
  // The default is -1 and not 0, because 0 is a meaningful value for this key; the other numbers
  // use 0 for unset.
  EXPECT_EQ(c->database.cdrGatherMs, -1);
}

// The tuning keys are read, and written back only when set.
TEST(Config, TuningKeysRoundTripOnlyWhenSet) {
  auto c = decodeConfig(R"({"mq":{"host":"h","port":"4222","Keep_Alive":15},"database":{"path":"x.db","cdr_backlog":500}})");
  ASSERT_TRUE(c) << c.error().text;
  EXPECT_EQ(c->mq.keepAlive, 15);
  EXPECT_EQ(c->database.cdrBacklog, 500);
  const std::string text = encodeConfig(*c);
  // The closing brace is part of the expected text, so an unset key written after keep_alive would
  // break the match. The key also comes back in lower case, although it was read as Keep_Alive.
  EXPECT_NE(text.find(R"("mq":{"host":"h","port":"4222","keep_alive":15})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("database":{"path":"x.db","cdr_backlog":500})"), std::string::npos) << text;
  // A default configuration must not mention the tuning keys, so a newly created file stays short.
  EXPECT_EQ(encodeConfig(defaultConfig()).find("keep_alive"), std::string::npos);
  EXPECT_EQ(encodeConfig(defaultConfig()).find("cdr_gather_ms"), std::string::npos);
  // 0 (never gather) is a setting of its own, kept.
  auto never = decodeConfig(R"({"database":{"path":"x.db","CDR_Gather_Ms":0}})");
  ASSERT_TRUE(never) << never.error().text;
  EXPECT_EQ(never->database.cdrGatherMs, 0);
  // The 0 is written out, whereas a cdr_backlog of 0 would be left out, because the two keys mark
  // "unset" with different values.
  EXPECT_NE(encodeConfig(*never).find(R"("database":{"path":"x.db","cdr_gather_ms":0})"), std::string::npos)
      << encodeConfig(*never);

  auto cluster = decodeConfig(
      R"({"MQ":{"Servers":["nats://a:4222","tls://b:4222"],"TLS_CA":"/etc/ca.pem","credentials":"/etc/u.creds"}})");
  ASSERT_TRUE(cluster) << cluster.error().text;
  // The comparison covers the order of the servers as well as their text.
  EXPECT_EQ(cluster->mq.servers, (std::vector<std::string>{"nats://a:4222", "tls://b:4222"}));
  EXPECT_EQ(cluster->mq.tlsCa, "/etc/ca.pem");
  EXPECT_EQ(cluster->mq.credentials, "/etc/u.creds");
  const std::string clusterText = encodeConfig(*cluster);
  // The match starts at "servers" and ends at the section's brace, which fixes the order of these
  // three keys and that nothing follows them.
  EXPECT_NE(clusterText.find(R"("servers":["nats://a:4222","tls://b:4222"],"tls_ca":"/etc/ca.pem",)"
                             R"("credentials":"/etc/u.creds"})"),
            std::string::npos)
      << clusterText;
  EXPECT_EQ(encodeConfig(defaultConfig()).find("servers"), std::string::npos);
  // A single text is not taken as a list of one, and the next line shows that a number inside the
  // list is refused as well.
  EXPECT_FALSE(decodeConfig(R"({"mq":{"servers":"nats://a"}})"));
  EXPECT_FALSE(decodeConfig(R"({"mq":{"servers":[4222]}})"));
}

// mq.jetstream switches durable call records on; absent, null or missing it
// leaves them off.
TEST(Config, JetStreamSectionIsReadAndWrittenBack) {
  auto c = decodeConfig(
      R"({"mq":{"host":"h","port":"4222","jetstream":{"stream":"CALLS","subjects":["provider.v1.cdr.>"],"replicas":3}}})");
  ASSERT_TRUE(c) << c.error().text;
  // jetstream is an optional part of the section, so its presence is tested before its fields are
  // read.
  ASSERT_TRUE(c->mq.jetstream);
  EXPECT_EQ(c->mq.jetstream->stream, "CALLS");
  EXPECT_EQ(c->mq.jetstream->subjects, std::vector<std::string>{"provider.v1.cdr.>"});
  EXPECT_EQ(c->mq.jetstream->replicas, 3);
  // The writer escapes ">" as everywhere else; it reads back the same.
  const std::string text = encodeConfig(*c);
  EXPECT_NE(text.find(R"("jetstream":{"stream":"CALLS","subjects":["provider.v1.cdr.\u003e"],"replicas":3})"),
            std::string::npos)
      << text;
  // Decoding the written text must give back the plain subject; otherwise each rewrite of the file
  // would change the setting.
  auto back = decodeConfig(text);
  ASSERT_TRUE(back && back->mq.jetstream);
  EXPECT_EQ(back->mq.jetstream->subjects, c->mq.jetstream->subjects);
  // A section without the key and a key set to null have to end the same way, with the optional
  // empty.
  for (const char* off : {R"({"mq":{"host":"h"}})", R"({"mq":{"jetstream":null}})"}) {
    auto plain = decodeConfig(off);
    ASSERT_TRUE(plain) << off;
    EXPECT_FALSE(plain->mq.jetstream) << off;
  }
  EXPECT_EQ(encodeConfig(defaultConfig()).find("jetstream"), std::string::npos);
  EXPECT_FALSE(decodeConfig(R"({"mq":{"jetstream":{"replicas":"3"}}})"));
}

// Goes through the ways a text can fail: a wrong type at the top level or inside a section, a
// missing brace, valid JSON that is not an object, and no text at all. Ports are texts in this
// format, so even the plain number 5038 is refused.
TEST(Config, WrongTypesAndBrokenJsonAreErrors) {
  for (const char* bad : {R"({"log_level":"4"})", R"({"ami":{"port":5038}})", R"({"ami":"x"})",
                          R"({"mp3playback":"yes"})", R"({"log_level":4)", "[]", ""}) {
    auto c = decodeConfig(bad);
    EXPECT_FALSE(c) << bad;
    // The error may be read only when the decode failed, so an unexpected success is reported
    // above and then skipped here.
    if (!c) {
      EXPECT_FALSE(c.error().text.empty());
    }
  }
}

TEST(Config, DefaultFileIsWrittenByteForByte) {
  // Pins down the key order, the spacing and which unset keys still appear. AutoAnswerHeaders is
  // written as null and empty texts stay, while keep_alive, servers and jetstream are left out.
  // Adding a key that is always written means changing this text.
  EXPECT_EQ(encodeConfig(defaultConfig()),
            R"({"pbx":"","ami":{"user":"1cami","password":"TOMBRAKE4vulq","host":"127.0.0.1","port":"5038"},)"
            R"("originate":{"default_context":"","transfer_context":"","multiple_registration_support":false,)"
            R"("AutoAnswerHeaders":null},"mq":{"host":"127.0.0.1","port":"4222"},"database":{"path":""},"files":"",)"
            R"("records":{"request":"","result":"","login":"","password":""},"mp3playback":false,"log_level":4,)"
            R"("log_path":"","http":{"port":"","limit":0},"long_poll":{"event_time_to_live":0}})");
}

TEST(Headers, KeepOnlyTheFirstEntryForTheConfiguredPbx) {
  TempDir dir;
  // The first rule has three entries: "Other" is for another flavour, f1 is the first match and f2
  // repeats its name, so one entry remains. The second rule offers only "freepbx", which does not
  // match. The default is spelled in both cases, since keys ignore case even though flavour names
  // do not.
  const auto file = dir.write("headers.json", R"([
    {"header":{"default":"D1","pbx":[{"name":"Other","driver":{"PJSIP":"o"}},{"name":"FreePBX","driver":{"PJSIP":"f1"}},
                                     {"name":"FreePBX","driver":{"PJSIP":"f2"}}]},"phones":["Yealink"]},
    {"header":{"Default":"D2","pbx":[{"name":"freepbx","driver":{"PJSIP":"lower"}}]},"phones":[]}])");
  auto rules = readHeaders(file, "FreePBX");
  ASSERT_TRUE(rules) << rules.error().text;
  // A rule whose entries are all filtered out is still kept, because its default header remains
  // usable.
  ASSERT_EQ(rules->size(), 2u);
  EXPECT_EQ((*rules)[0].defaultHeader, "D1");
  ASSERT_EQ((*rules)[0].pbx.size(), 1u);
  EXPECT_EQ((*rules)[0].pbx[0].pjsip, "f1");
  EXPECT_EQ((*rules)[0].phones, std::vector<std::string>{"Yealink"});
  EXPECT_TRUE((*rules)[1].pbx.empty()) << "the flavour is compared with regard to case";
}

TEST(Headers, AreReadBesideConfigAndTheirFailureStillReturnsTheConfig) {
  TempDir dir;
  // Only the configuration is written at first, so the rules file is missing beside it.
  const auto config = dir.write("config.json", R"({"pbx":"Ostrel","log_level":6})");
  Config c;
  // NewConfig fills its second argument even when it returns an error, and an Error that tests
  // true means failure. The level read below shows that the configuration arrived all the same.
  Error err = NewConfig(config, c);
  EXPECT_TRUE(err) << "headers.json is missing";
  EXPECT_EQ(c.logLevel, 6);
  // Empty means that no rules were loaded, which differs from a loaded list with nothing in it.
  EXPECT_FALSE(c.originate.autoAnswerHeaders.has_value());

  // A headers.json past the size limit counts as unreadable, like a broken one.
  dir.write("headers.json", std::string(16 * 1024 * 1024, ' ') + "[]");
  Config huge;
  // Tells the caller that the configuration itself was read and only the rules failed. It starts
  // as false, so the check below proves that the call sets it.
  bool headersOnly = false;
  err = NewConfig(config, huge, &headersOnly);
  EXPECT_NE(err.text.find("file is larger than 16 MiB"), std::string::npos) << err.text;
  EXPECT_TRUE(headersOnly);
  EXPECT_EQ(huge.logLevel, 6);

  dir.write("headers.json", R"([{"header":{"Default":"x","pbx":[]},"phones":["a"]}])");
  // A fresh object is used, so the rules found below must come from this call and not from an
  // earlier one.
  Config again;
  EXPECT_FALSE(NewConfig(config, again));
  ASSERT_TRUE(again.originate.autoAnswerHeaders.has_value());
  EXPECT_EQ(again.originate.autoAnswerHeaders->size(), 1u);
}

// The rules shipped with the package must fire for the one telephone the
// commands ask to answer by itself (a Quillfox, see addAutoAnswerHeader).
TEST(Headers, ShippedRulesAnswerAQuillfox) {
  const std::string shipped = std::string(CALLVANE_SOURCE_DIR) + "/samples/headers.json";
  // Both rows read the same shipped file and expect different headers, so the flavour passed to
  // readHeaders has to decide which one is used.
  for (const auto& [pbx, want] : {std::pair{"", "PJSIP_HEADER(add,Call-Info)=answer-after=0"},
                                  std::pair{"FreePBX", "PJSIP_HEADER(add,Alert-Info)=Ring Answer"}}) {
    auto rules = readHeaders(shipped, pbx);
    ASSERT_TRUE(rules) << rules.error().text;
    // Variable already has two assignments, so the test can see whether the header is added to
    // them or replaces them.
    ActionParams params{{"Channel", "PJSIP/201"}, {"Variable", "zorb_cid=5551234,_extenfrom1c=201"}};
    EXPECT_TRUE(api::ApplicationInterface::setAutoAnswer(params, "Quillfox", *rules)) << pbx;
    // The header must follow the old text after a comma. The text is built as a std::string first,
    // since want is a plain character pointer and two of those cannot be added.
    EXPECT_EQ(params["Variable"], std::string("zorb_cid=5551234,_extenfrom1c=201,") + want) << pbx;
  }
}

// Decoding stores these values as they were written, including the slash at the end of public_url;
// tidying and range checks are left to later steps.
TEST(Config, SecuritySettingsAreReadAndListsMustHoldTexts) {
  auto c = decodeConfig(R"({"originate":{"deny_prefixes":["00","+"],"Allow_Prefixes":["7"]},)"
                        R"("http":{"port":"8443","listen":"::1","public_url":"https://pbx.example/cv/","token":"t1",)"
                        R"("read_token":"t2","tls_cert":"c.pem","tls_key":"k.pem"}})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->originate.denyPrefixes, (std::vector<std::string>{"00", "+"}));
  EXPECT_EQ(c->originate.allowPrefixes, (std::vector<std::string>{"7"}));
  EXPECT_EQ(c->http.listen, "::1");
  EXPECT_EQ(c->http.publicUrl, "https://pbx.example/cv/");
  EXPECT_EQ(c->http.token, "t1");
  EXPECT_EQ(c->http.readToken, "t2");
  EXPECT_EQ(c->http.tlsCert, "c.pem");
  EXPECT_EQ(c->http.tlsKey, "k.pem");
  // A prefix list has to be a list of texts: a bare text and a number inside the list are refused,
  // while null is accepted.
  EXPECT_FALSE(decodeConfig(R"({"originate":{"deny_prefixes":"00"}})"));
  EXPECT_FALSE(decodeConfig(R"({"originate":{"deny_prefixes":[0]}})"));
  EXPECT_TRUE(decodeConfig(R"({"originate":{"deny_prefixes":null}})"));
}

TEST(HttpSettings, TheAddressAndTheLinksFollowThePortListenAndTls) {
  const fs::path dir = fs::temp_directory_path() / ("callvane-http-settings-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // One letter is enough for both files, so the resolver cannot be parsing the certificate or key
  // at this stage.
  std::ofstream(dir / "c.pem") << "x";
  std::ofstream(dir / "k.pem") << "x";
  struct Case {
    HttpConfig http;
    std::string address, publicUrl;
  };
  HttpConfig tls;
  tls.port = "8443";
  tls.tlsCert = (dir / "c.pem").string();
  tls.tlsKey = (dir / "k.pem").string();
  // Builds settings with nothing but a port, for rows where the address and link must come from
  // the defaults.
  auto port = [](const char* number) {
    HttpConfig http;
    http.port = number;
    return http;
  };
  HttpConfig local = port("8000");
  local.listen = "127.0.0.1";
  HttpConfig v6;
  v6.port = "18080";
  v6.listen = "::1";
  // Two slashes at the end test that all of them are trimmed, not just one.
  v6.publicUrl = "http://callvane.example:18080//";
  const Case cases[] = {
      {port("18080"), "0.0.0.0:18080", "http://127.0.0.1:18080"},
      {local, "127.0.0.1:8000", "http://127.0.0.1:8000"},
      {tls, "0.0.0.0:8443", "https://127.0.0.1:8443"},
      {v6, "[::1]:18080", "http://callvane.example:18080"},
  };
  for (const Case& c : cases) {
    auto s = resolveHttpSettings(c.http);
    ASSERT_TRUE(s) << s.error().text;
    EXPECT_EQ(s->address, c.address);
    EXPECT_EQ(s->publicUrl, c.publicUrl);
  }
  EXPECT_TRUE(resolveHttpSettings(tls)->tls);
  // The certificate is still there, so the failure must come from the missing key file.
  tls.tlsKey = (dir / "missing.pem").string();
  EXPECT_FALSE(resolveHttpSettings(tls));
  // These cover a number above 65535, a sign, letters, a trailing space and six digits, so the
  // whole text has to be a port and not just its beginning.
  for (const char* bad : {"70000", "-1", "abc", "80 ", "123456"}) EXPECT_FALSE(resolveHttpSettings(port(bad))) << bad;
  fs::remove_all(dir);
}

}  // namespace
}  // namespace callvane

namespace callvane {
namespace {

// Values that decode but that the service cannot work with are refused with
// a message that names the key; the edges of each range are accepted.
TEST(ConfigCheck, RefusesNumbersOutsideTheirRange) {
  struct Case {
    std::string json;
    std::string error;  // empty: accepted
  };
  // The long-poll limit is 30 days of 86400 seconds, or 2592000: that value passes and 2592001 is
  // refused. Empty ports pass as not set. For replicas 0 and 3 pass and 6 does not. A stream name
  // may not be empty or hold "." or ">", which have a meaning of their own in NATS subjects.
  const Case cases[] = {
      {R"({"long_poll":{"event_time_to_live":0}})", ""},
      {R"({"long_poll":{"event_time_to_live":2592000}})", ""},
      {R"({"long_poll":{"event_time_to_live":1000000000000000000}})",
       "long_poll.event_time_to_live must be 0 (kept until taken) to 2592000 seconds (30 days), not "
       "1000000000000000000"},
      {R"({"long_poll":{"event_time_to_live":2592001}})", "not 2592001"},
      {R"({"long_poll":{"event_time_to_live":-1}})", "not -1"},
      {R"({"ami":{"port":""},"mq":{"port":""},"http":{"port":""}})", ""},
      {R"({"ami":{"port":"1"},"mq":{"port":"4222"},"http":{"port":"65535"}})", ""},
      {R"({"ami":{"port":"99999"}})", R"(ami.port must be a port number from 1 to 65535, not "99999")"},
      {R"({"mq":{"port":"0"}})", "mq.port must be"},
      {R"({"ami":{"port":"50 38"}})", "ami.port must be"},
      {R"({"mq":{"port":"-4222"}})", "mq.port must be"},
      {R"({"mq":{"port":"4222x"}})", "mq.port must be"},
      {R"({"mq":{"jetstream":{"stream":"CALLS","replicas":3}}})", ""},
      {R"({"mq":{"jetstream":{"stream":"CALLS","replicas":0}}})", ""},
      {R"({"mq":{"jetstream":{"stream":"CALLS","replicas":6}}})", "mq.jetstream.replicas must be 1 to 5"},
      {R"({"mq":{"jetstream":{"stream":""}}})", "mq.jetstream.stream must be a name"},
      {R"({"mq":{"jetstream":{"stream":"a.b"}}})", "mq.jetstream.stream must be a name"},
      {R"({"mq":{"jetstream":{"stream":"a>"}}})", "mq.jetstream.stream must be a name"},
  };
  for (const auto& c : cases) {
    auto config = decodeConfig(c.json);
    // Each row must decode, which shows that it is checkConfig and not the decoder that refuses
    // the value.
    ASSERT_TRUE(config) << c.json;
    const Error err = checkConfig(*config);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << c.json << ": " << err.text;
    } else {
      // Some rows give just a part of the message, so a match anywhere in it is enough.
      EXPECT_NE(err.text.find(c.error), std::string::npos) << c.json << ": " << err.text;
    }
  }
}

// mq.servers entries are NATS URLs; an error names the entry without the
// secret it may carry.
TEST(ConfigCheck, ServerUrlsMustBeNatsUrlsAndKeepTheirSecrets) {
  struct Case {
    std::string servers;  // JSON list
    std::string error;    // empty: accepted
  };
  // The accepted row shows that the port may be left out, the scheme may be in capitals and an
  // IPv6 host goes in brackets. Entries are counted from 1 in messages. In the refused rows both
  // user:s3cret and a lone s3cret before the @ must turn into asterisks.
  const Case cases[] = {
      {R"([])", ""},
      {R"(["nats://a:4222","tls://b","NATS://u:p@c:4223","tls://tok@[::1]:4224"])", ""},
      {R"(["a:4222"])", R"(mq.servers entry 1 ("a:4222") must be a URL starting with nats:// or tls://)"},
      {R"(["nats://a","http://b:80"])", R"(mq.servers entry 2 ("http://b:80") must use the scheme nats:// or tls://)"},
      {R"(["nats://user:s3cret@a:99999"])", R"(mq.servers entry 1 ("nats://*****@a:99999") is not a valid URL)"},
      {R"(["tls://s3cret@:4222"])", R"(mq.servers entry 1 ("tls://*****@:4222") is not a valid URL)"},
      {R"(["nats://a:0"])", "must name a port from 1 to 65535"},
  };
  for (const auto& c : cases) {
    // The list is pasted into the JSON as it stands, so a row can hold several entries or none.
    auto config = decodeConfig(R"({"mq":{"servers":)" + c.servers + "}}");
    ASSERT_TRUE(config) << c.servers;
    const Error err = checkConfig(*config);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << c.servers << ": " << err.text;
    } else {
      EXPECT_NE(err.text.find(c.error), std::string::npos) << c.servers << ": " << err.text;
      // Run for each refused row, so a new message that quotes an entry is checked for the secret
      // without further work.
      EXPECT_EQ(err.text.find("s3cret"), std::string::npos) << err.text;
    }
  }
}

// The start-up clear of the download directory must never reach the
// history, the configuration or the logs, nor a directory of the system.
TEST(ConfigCheck, FilesDirectoryThatHoldsWhatTheClearWouldDeleteIsRefused) {
  TempDir dir;
  // TempDir does not hand out its path, so the root is taken from a file written into it.
  const fs::path root = fs::path(dir.write("config.json", "{}")).parent_path();
  fs::create_directories(root / "data" / "db");
  fs::create_directories(root / "logs");
  fs::create_directories(root / "files");
  fs::create_directories(root / "conf");
  // A link is a different text for the same directory, so the check has to follow it and not
  // compare names alone.
  fs::create_symlink(root / "data", root / "link-to-data");
  Config config;
  // The database file itself is never created; the check has to work from the path and its
  // directory, as on a first start.
  config.database.path = (root / "data" / "db" / "history.db").string();
  config.logPath = (root / "logs").string();
  const std::string configPath = (root / "conf" / "config.json").string();
  struct Case {
    std::string files;
    std::string error;  // empty: accepted
  };
  // A directory beside the database's is accepted, as is one that does not exist yet. A trailing
  // slash, a detour through ".." and a link must not hide a match. The root holds several
  // protected directories, and the database's is the one reported. A system directory is refused
  // by itself.
  const Case cases[] = {
      {(root / "files").string(), ""},
      {(root / "files" / "new").string(), ""},
      {(root / "data" / "files").string(), ""},
      {(root / "data" / "db").string(), "is the directory of database.path"},
      {(root / "data" / "db" / "").string(), "is the directory of database.path"},
      {(root / "data" / "db" / ".." / "db").string(), "is the directory of database.path"},
      {(root / "data").string(), "contains the directory of database.path"},
      {(root / "link-to-data").string(), "contains the directory of database.path"},
      {(root / "conf").string(), "is the directory of the configuration file"},
      {root.string(), "contains the directory of database.path"},
      {(root / "logs").string(), "the log directory log_path"},
      {"/", "contains the system directory"},
      {"/etc", "is the system directory /etc"},
      {"/var/lib", "is the system directory /var/lib"},
      {"/usr", "the system directory"},
      {"/tmp", "is the system directory /tmp"},
  };
  for (const auto& c : cases) {
    const Error err = checkFilesDirectory(c.files, config, configPath);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << c.files << ": " << err.text;
    } else {
      EXPECT_NE(err.text.find(c.error), std::string::npos) << c.files << ": " << err.text;
    }
  }
  // Relative settings are taken from the working directory, as the service
  // opens them.
  const auto cwd = fs::current_path();
  fs::current_path(root);
  // With the working directory at root, this file lies directly in ".", so the answer must be "is"
  // and not "contains".
  config.database.path = "history.db";
  // An empty log path takes the log directory out of the comparison, which leaves the database as
  // the expected reason.
  config.logPath = "";
  const Error relative = checkFilesDirectory(".", config, "elsewhere/config.json");
  fs::current_path(cwd);
  EXPECT_NE(relative.text.find("is the directory of database.path"), std::string::npos) << relative.text;
}

}  // namespace
}  // namespace callvane
