#include "service/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace callvane {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() : path_(fs::temp_directory_path() / ("callvane-cfg-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++))) {
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string write(const std::string& name, const std::string& text) const {
    std::ofstream(path_ / name) << text;
    return (path_ / name).string();
  }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

TEST(Config, DecodesKeysWithoutRegardToCaseAndKeepsAbsentDefaults) {
  auto c = decodeConfig(R"({"PBX":"FreePBX","Ami":{"USER":"u","Password":"p","host":"h","port":"5038"},
    "originate":{"Default_Context":"ctx","multiple_registration_support":true},
    "LOG_LEVEL":5,"log_path":"/var/log/x","http":{"port":"8080","limit":3},"long_poll":{"event_time_to_live":30},
    "unknown":{"ignored":[1,2]}})");
  ASSERT_TRUE(c) << c.error().text;
  EXPECT_EQ(c->pbx, "FreePBX");
  EXPECT_EQ(c->ami.user, "u");
  EXPECT_EQ(c->ami.password, "p");
  EXPECT_EQ(c->originate.defaultContext, "ctx");
  EXPECT_EQ(c->originate.transferContext, "");
  EXPECT_TRUE(c->originate.multipleRegistrationSupport);
  EXPECT_EQ(c->logLevel, 5);
  EXPECT_EQ(c->http.limit, 3);
  EXPECT_EQ(c->longPoll.eventTimeToLive, 30);
  EXPECT_EQ(c->mq.host, "");
  EXPECT_FALSE(c->mp3playback);
  EXPECT_EQ(c->mq.keepAlive, 0);
  EXPECT_EQ(c->database.cdrBacklog, 0);
}

// The tuning keys are read, and written back only when set.
TEST(Config, TuningKeysRoundTripOnlyWhenSet) {
  auto c = decodeConfig(R"({"mq":{"host":"h","port":"4222","Keep_Alive":15},"database":{"path":"x.db","cdr_backlog":500}})");
  ASSERT_TRUE(c) << c.error().text;
  EXPECT_EQ(c->mq.keepAlive, 15);
  EXPECT_EQ(c->database.cdrBacklog, 500);
  const std::string text = encodeConfig(*c);
  EXPECT_NE(text.find(R"("mq":{"host":"h","port":"4222","keep_alive":15})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("database":{"path":"x.db","cdr_backlog":500})"), std::string::npos) << text;
  EXPECT_EQ(encodeConfig(defaultConfig()).find("keep_alive"), std::string::npos);
}

TEST(Config, WrongTypesAndBrokenJsonAreErrors) {
  for (const char* bad : {R"({"log_level":"4"})", R"({"ami":{"port":5038}})", R"({"ami":"x"})",
                          R"({"mp3playback":"yes"})", R"({"log_level":4)", "[]", ""}) {
    auto c = decodeConfig(bad);
    EXPECT_FALSE(c) << bad;
    if (!c) {
      EXPECT_FALSE(c.error().text.empty());
    }
  }
}

TEST(Config, DefaultFileIsWrittenByteForByte) {
  EXPECT_EQ(encodeConfig(defaultConfig()),
            R"({"pbx":"","ami":{"user":"1cami","password":"TOMBRAKE4vulq","host":"127.0.0.1","port":"5038"},)"
            R"("originate":{"default_context":"","transfer_context":"","multiple_registration_support":false,)"
            R"("AutoAnswerHeaders":null},"mq":{"host":"127.0.0.1","port":"4222"},"database":{"path":""},"files":"",)"
            R"("records":{"request":"","result":"","login":"","password":""},"mp3playback":false,"log_level":4,)"
            R"("log_path":"","http":{"port":"","limit":0},"long_poll":{"event_time_to_live":0}})");
}

TEST(Headers, KeepOnlyTheFirstEntryForTheConfiguredPbx) {
  TempDir dir;
  const auto file = dir.write("headers.json", R"([
    {"header":{"default":"D1","pbx":[{"name":"Other","driver":{"PJSIP":"o"}},{"name":"FreePBX","driver":{"PJSIP":"f1"}},
                                     {"name":"FreePBX","driver":{"PJSIP":"f2"}}]},"phones":["Yealink"]},
    {"header":{"Default":"D2","pbx":[{"name":"freepbx","driver":{"PJSIP":"lower"}}]},"phones":[]}])");
  auto rules = readHeaders(file, "FreePBX");
  ASSERT_TRUE(rules) << rules.error().text;
  ASSERT_EQ(rules->size(), 2u);
  EXPECT_EQ((*rules)[0].defaultHeader, "D1");
  ASSERT_EQ((*rules)[0].pbx.size(), 1u);
  EXPECT_EQ((*rules)[0].pbx[0].pjsip, "f1");
  EXPECT_EQ((*rules)[0].phones, std::vector<std::string>{"Yealink"});
  EXPECT_TRUE((*rules)[1].pbx.empty()) << "the flavour is compared with regard to case";
}

TEST(Headers, AreReadBesideConfigAndTheirFailureStillReturnsTheConfig) {
  TempDir dir;
  const auto config = dir.write("config.json", R"({"pbx":"Ostrel","log_level":6})");
  Config c;
  Error err = NewConfig(config, c);
  EXPECT_TRUE(err) << "headers.json is missing";
  EXPECT_EQ(c.logLevel, 6);
  EXPECT_FALSE(c.originate.autoAnswerHeaders.has_value());

  // A headers.json past the size limit counts as unreadable, like a broken one.
  dir.write("headers.json", std::string(16 * 1024 * 1024, ' ') + "[]");
  Config huge;
  bool headersOnly = false;
  err = NewConfig(config, huge, &headersOnly);
  EXPECT_NE(err.text.find("file is larger than 16 MiB"), std::string::npos) << err.text;
  EXPECT_TRUE(headersOnly);
  EXPECT_EQ(huge.logLevel, 6);

  dir.write("headers.json", R"([{"header":{"Default":"x","pbx":[]},"phones":["a"]}])");
  Config again;
  EXPECT_FALSE(NewConfig(config, again));
  ASSERT_TRUE(again.originate.autoAnswerHeaders.has_value());
  EXPECT_EQ(again.originate.autoAnswerHeaders->size(), 1u);
}

}  // namespace
}  // namespace callvane
