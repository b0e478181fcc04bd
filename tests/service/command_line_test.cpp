// Runs the real callvane binary the way an operator does and checks what
// it prints and how it exits.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "../nats/operator_support.h"
#include "nats/nkeys.h"

namespace {

namespace fs = std::filesystem;

// Result of one command line. When run or shell is given a stderrFile, output holds standard
// output alone, and the rest has to be fetched with read.
struct Outcome {
  std::string output;  // standard output and standard error together
  int status = -1;
};

// Gives each test an empty directory of its own and runs commands inside it, so the tests can use
// bare file names both in their arguments and inside the JSON they write.
class CommandLine : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side apart, and the test name does the
    // same for tests within one process.
    dir_ = fs::temp_directory_path() / ("callvane-cli-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A directory left by an earlier process with the same id would bring old logs and
    // configurations into this test, so it is removed first.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  // gtest calls this after a failed ASSERT too, so an aborted test also gives its directory back.
  void TearDown() override { fs::remove_all(dir_); }

  // The stream is a temporary that closes at the end of the statement, so the text is on disk
  // before a child process looks for it. A subdirectory in the name must already exist, because
  // ofstream creates none.
  void write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name) << text; }

  // Gives an empty string for a missing file as well as for an empty one, so a test that compares
  // two files should also check that there is something in them.
  std::string read(const std::string& name) {
    std::ifstream in(dir_ / name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Runs callvane in the test's directory with `args`, splitting stderr when asked.
  Outcome run(const std::string& args, const std::string& stderrFile = "") {
    // The macro is joined to its neighbours as adjacent string literals. The arguments go to the
    // shell unquoted, so a test has to quote a path that may hold spaces itself.
    return shell("'" CALLVANE_BINARY_DIR "/callvane' " + args, stderrFile);
  }

  // Runs a shell command line in the test's directory.
  Outcome shell(const std::string& commandLine, const std::string& stderrFile = "") {
    // The redirection lands at the end of the command line. In a pipeline it therefore covers the
    // last command, and the standard error of the earlier ones is not captured.
    const std::string redirect = stderrFile.empty() ? " 2>&1" : " 2>" + stderrFile;
    // Changing directory first makes the stderr file and the relative paths in the arguments land
    // in the test's directory. With && nothing runs if that change fails.
    const std::string command = "cd '" + dir_.string() + "' && " + commandLine + redirect;
    Outcome r;
    std::FILE* p = ::popen(command.c_str(), "r");
    std::array<char, 4096> buf{};
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.output.append(buf.data(), n);
    // The loop above reads to end of file before this waits for the child. In the other order a
    // child with more output than the pipe holds would block, and the wait would never end.
    const int status = ::pclose(p);
    // This is the status of the shell, which passes on that of its last command; for a pipeline
    // that is the command after the final bar. A shell that did not exit normally gives -1, which
    // no expected status equals.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
  }

  fs::path dir_;
};

// Covers three kinds of misuse: an unknown option, an option without its value and an argument
// that belongs to no option. Status 2 sets them apart from configuration errors, which end with 1.
TEST_F(CommandLine, BadOptionsGiveAUsageErrorAndStatusTwo) {
  for (const char* args : {"--no-such-option", "--config", "stray-positional"}) {
    Outcome r = run(args);
    EXPECT_EQ(r.status, 2) << args << "\n" << r.output;
    EXPECT_NE(r.output.find("Usage"), std::string::npos) << args;
  }
  // Help that was asked for is a success, unlike the same text shown after a mistake.
  EXPECT_EQ(run("--help").status, 0);
}

// Runs the binary once per row and looks for the message as a substring, so the text around it may
// change freely. Rows with --test reach the checks shared by both modes, while the http rows leave
// it out because those settings are judged in production mode.
TEST_F(CommandLine, ConfigurationErrorsStopWithStatusOne) {
  // A text where a number belongs fails while decoding, so it is reported like broken JSON. The 7
  // in the next file decodes and is stopped later by the range check, with a message of its own.
  write("text-level.json", R"({"log_level":"4"})");
  write("high-level.json", R"({"log_level":7})");
  // The key is in capitals on purpose: if case mattered, the setting would be skipped as unknown
  // and the -1 would never be refused.
  write("negative-level.json", R"({"LOG_LEVEL":-1})");
  // The number still fits a signed 64-bit integer, so it decodes and is left for the range check
  // to refuse.
  write("endless-events.json", R"({"log_level":4,"long_poll":{"event_time_to_live":1000000000000000000}})");
  write("no-port.json", R"({"log_level":4,"mq":{"port":"80800"}})");
  write("broken.json", R"({"log_level":)");
  write("xml-format.json", R"({"log_level":4,"log_format":"xml"})");
  // Valid JSON, but no configuration file is that large.
  write("huge.json", std::string(16 * 1024 * 1024, ' ') + R"({"log_level":4})");
  // HTTP settings that cannot be meant stop production mode before it links
  // to anything (no PBX is needed to see it).
  write("port-high.json", R"({"http":{"port":"70000"}})");
  write("port-negative.json", R"({"http":{"port":"-1"}})");
  write("port-text.json", R"({"http":{"port":"abc"}})");
  write("listen-name.json", R"({"http":{"port":"8080","listen":"somewhere"}})");
  write("token-space.json", R"({"http":{"port":"8080","token":"two words"}})");
  // The certificate setting names a file that exists, so the refusal can come from the absent
  // tls_key and not from an unreadable file.
  write("tls-half.json", R"({"http":{"port":"8080","tls_cert":"headers.json"}})");
  write("public-url.json", R"({"http":{"port":"8080","public_url":"ftp://x"}})");
  // The rules file is looked for beside the configuration, and its absence is an error too. An
  // empty list keeps that error out of these cases.
  write("headers.json", "[]");
  write("empty.log", "");
  struct Case {
    std::string args;
    std::string message;
  };
  // huge.json is 16777216 spaces plus 15 characters of JSON, which puts it 15 bytes over the
  // limit. /dev/zero has no end and reports no useful size, so that row passes only if the reader
  // counts what it has read and stops.
  const Case cases[] = {
      {"--test empty.log", "config file not specified (set key --config)"},
      {"", "config file not specified (set key --config)"},
      {"--test empty.log -c text-level.json", "cannot read config file"},
      {"--test empty.log -c broken.json", "cannot read config file"},
      {"--test empty.log -c missing.json", "cannot read config file"},
      {"--test empty.log -c huge.json", "file is larger than 16 MiB"},
      {"--test empty.log -c /dev/zero", "file is larger than 16 MiB"},
      {"--test empty.log -c high-level.json", "incorrect log level"},
      {"--test empty.log -c negative-level.json", "incorrect log level"},
      {"-c port-high.json", "http.port must be a number from 0 to 65535, not 70000"},
      {"-c port-negative.json", "http.port must be a number from 0 to 65535, not -1"},
      {"-c port-text.json", "http.port must be a number from 0 to 65535, not abc"},
      {"-c listen-name.json", "http.listen must be an IPv4 or IPv6 address"},
      {"-c token-space.json", "http.token must be 1 to 1024 characters"},
      {"-c tls-half.json", "http.tls_cert and http.tls_key go together"},
      {"-c public-url.json", "http.public_url must begin with http:// or https://"},
      {"--test empty.log -c xml-format.json", "incorrect log format"},
      {"--test empty.log -c endless-events.json", "long_poll.event_time_to_live must be 0"},
      {"--test empty.log -c no-port.json", "mq.port must be a port number"},
  };
  for (const auto& c : cases) {
    Outcome r = run(c.args);
    // EXPECT rather than ASSERT lets the remaining rows run after a failure, and the arguments in
    // the message tell which row it was.
    EXPECT_EQ(r.status, 1) << c.args << "\n" << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << c.args << "\n" << r.output;
  }
}

TEST_F(CommandLine, MissingHeadersFileKeepsTheConsoleLevelAndRunsOn) {
  // headers.json is left out on purpose. The values here would show if they were applied: level 2
  // would hide the informational lines, and log_path would create a directory.
  write("config.json", R"({"log_level":2,"log_path":"logs"})");
  write("empty.log", "");
  Outcome r = run("--test empty.log -c config.json");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("cannot read config file"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("starting analyze file..."), std::string::npos) << "level 2 must not have been applied";
  EXPECT_FALSE(fs::exists(dir_ / "logs")) << "no log file without a complete configuration";
}

TEST_F(CommandLine, ReplayOfAMissingFileIsFatal) {
  write("config.json", R"({"log_level":4})");
  write("headers.json", "[]");
  // The configuration and its headers are complete, so the replay file is the one thing left that
  // can fail.
  Outcome r = run("--test nowhere.log -c config.json");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("cannot read test file"), std::string::npos) << r.output;
}

// Feeds three kinds of line, a comment, an AMI record and a UNI record, and expects the AMI record
// alone to come back on standard output.
TEST_F(CommandLine, ReplayEchoesAmiLinesAndEndsWithStatusZero) {
  write("config.json", R"({"log_level":4})");
  write("headers.json", "[]");
  const std::string line =
      R"(AMI[2021-05-04T10:15:30+03:00] Newchannel {"#":"1","Event":"Newchannel","Linkedid":"L1","Time":"2021-05-04T10:15:30.1+03:00"})";
  write("day.log", "# 1\n" + line + "\nUNI[2021-05-04T10:15:30+03:00] calls {}\n");
  // Standard error goes to a file, so the checks below see standard output by itself.
  Outcome r = run("--test day.log -c config.json -v", "stderr.txt");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("starting analyze file..."), std::string::npos);
  // The newlines on both sides demand that the record fills a whole line, with no prefix or
  // suffix. The leading one also needs some output before it, which the starting message supplies.
  EXPECT_NE(r.output.find("\n" + line + "\n"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("UNI["), std::string::npos) << "universal lines are not replayed";

  write("empty.log", "");
  // A log without any records is a valid replay, not an error.
  EXPECT_EQ(run("--test empty.log -c config.json").status, 0);
}

TEST_F(CommandLine, ReplayFromAPipeGivesTheSameEventsAsFromTheFile) {
  // Before, a pipe replayed nothing and the run still ended with status 0.
  write("config.json", R"({"log_level":4})");
  write("headers.json", "[]");
  // The command changes directory before it runs, so this path has to be absolute to be found.
  const std::string sample = CALLVANE_SOURCE_DIR "/samples/internal_call.log";
  Outcome fromFile = run("--test '" + sample + "' -c config.json -v", "file-events.txt");
  // With a failed reference run the comparison below would mean nothing, so the test ends here.
  ASSERT_EQ(fromFile.status, 0) << fromFile.output;
  Outcome fromPipe =
      shell("cat '" + sample + "' | '" CALLVANE_BINARY_DIR "/callvane' --test /dev/stdin -c config.json -v",
            "pipe-events.txt");
  // The status is that of callvane, the last command of the pipeline, and not that of cat.
  EXPECT_EQ(fromPipe.status, 0) << fromPipe.output;
  const std::string events = read("file-events.txt");
  // With -v the events are written to standard error. This check keeps two empty files from
  // passing as equal in the next one.
  EXPECT_NE(events.find("calls: "), std::string::npos) << events;
  // The comparison is byte for byte, so it holds only while standard error carries nothing that
  // differs between runs, such as the input path or the current time.
  EXPECT_EQ(read("pipe-events.txt"), events);
}

TEST_F(CommandLine, ReplayOfADirectoryIsFatal) {
  // Before, a directory read as an empty file: nothing logged, status 0.
  write("config.json", R"({"log_level":4})");
  write("headers.json", "[]");
  fs::create_directories(dir_ / "records");
  Outcome r = run("--test records -c config.json");
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("cannot read test file"), std::string::npos) << r.output;
  // A directory can be opened for reading on Linux, and it is the first read that fails. The
  // message must therefore come from a checked read, not from the open alone.
  EXPECT_NE(r.output.find("read records: Is a directory"), std::string::npos) << r.output;
}

// Without a path the file goes to config.json in the working directory. The run then carries on to
// the usual demand for --config, which is why a successful creation still ends with status 1.
TEST_F(CommandLine, CreateDefaultConfigWritesTheFileThenNeedsAConfigPath) {
  Outcome r = run("--create-default-config");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("config file has been created"), std::string::npos);
  EXPECT_NE(r.output.find("config file not specified (set key --config)"), std::string::npos);
  const std::string written = read("config.json");
  // rfind with position 0 can match only at the very start, so this is a test for the prefix.
  EXPECT_EQ(written.rfind("{\"pbx\":\"\",\"ami\":{\"user\":\"1cami\"", 0), 0u) << written;
  EXPECT_EQ(written.back(), '}') << "compact, no trailing newline";
  // The mask keeps the nine read, write and execute bits, and the expected value is 0644.
  EXPECT_EQ(fs::status(dir_ / "config.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

TEST_F(CommandLine, CreateDefaultConfigNeverReplacesAnExistingFile) {
  const std::string mine = R"({"pbx":"Ostrel","ami":{"user":"operator","password":"kept"}})";
  write("config.json", mine);
  // The -c option is given as well, so the missing-path error cannot be what causes status 1.
  Outcome r = run("--create-default-config -c config.json");
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("cannot create default config file"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("config.json already exists"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("config file has been created"), std::string::npos) << r.output;
  // The content is compared as a whole, because an error message alone would not show that the
  // file was left untouched.
  EXPECT_EQ(read("config.json"), mine);
}

TEST_F(CommandLine, LogFileGetsItsOwnBannerAndThePasswordNeverAppears) {
  // Level 6 is accepted while 7 is refused, so the search for the password runs at the highest
  // level there is.
  write("config.json", R"({"log_level":6,"log_path":"logs","ami":{"password":"s3cret-pass"}})");
  // HTTP settings that cannot be meant stop production mode before it links
  // to anything (no PBX is needed to see it).
  write("port-high.json", R"({"http":{"port":"70000"}})");
  write("port-negative.json", R"({"http":{"port":"-1"}})");
  write("port-text.json", R"({"http":{"port":"abc"}})");
  write("listen-name.json", R"({"http":{"port":"8080","listen":"somewhere"}})");
  write("token-space.json", R"({"http":{"port":"8080","token":"two words"}})");
  write("tls-half.json", R"({"http":{"port":"8080","tls_cert":"headers.json"}})");
  write("public-url.json", R"({"http":{"port":"8080","public_url":"ftp://x"}})");
  write("headers.json", "[]");
  write("empty.log", "");
  Outcome r = run("--test empty.log -c config.json");
  EXPECT_EQ(r.status, 0) << r.output;
  // The test never creates logs, so finding the banner here also shows that callvane makes the log
  // directory.
  const std::string file = read("logs/amid.log");
  // The expected text stops after "2.2.", so a new patch number does not break the test.
  EXPECT_NE(file.find("level=info msg=\"starting callvane service...\" version=2.2."), std::string::npos) << file;
  EXPECT_EQ((r.output + file).find("s3cret-pass"), std::string::npos);
}

// Output to a pipe or a file has no colour codes; the JSON format gives one
// object per line on the console once the configuration is read, and in
// amid.log from its banner on.
TEST_F(CommandLine, LogsForFilesAndShippers) {
  write("headers.json", "[]");
  write("empty.log", "");
  write("text.json", R"({"log_level":4,"log_path":"text-logs"})");
  Outcome text = run("--test empty.log -c text.json");
  EXPECT_EQ(text.status, 0) << text.output;
  // Escape is the character that opens a terminal colour sequence. popen connects a pipe and not a
  // terminal, so none may appear.
  EXPECT_EQ(text.output.find('\x1b'), std::string::npos) << text.output;
  EXPECT_NE(text.output.find("INFO["), std::string::npos) << text.output;

  write("json.json", R"({"log_level":4,"log_path":"json-logs","log_format":"json"})");
  Outcome json = run("--test empty.log -c json.json");
  EXPECT_EQ(json.status, 0) << json.output;
  EXPECT_EQ(json.output.find('\x1b'), std::string::npos) << json.output;
  // The banner and "read config" come before the configuration is known.
  const std::string afterConfig = json.output.substr(json.output.find("read config"));
  // The newline before the brace requires an object to begin a line of its own, not to be embedded
  // in a text line.
  EXPECT_NE(afterConfig.find("\n{\"time\":\""), std::string::npos) << json.output;
  EXPECT_NE(afterConfig.find(R"("level":"info","msg":"starting analyze file...","file":"empty.log"})"),
            std::string::npos)
      << json.output;
  // The console changes format partway through, but the log file must be JSON from its first line,
  // so every line is checked and not just a sample.
  std::istringstream file(read("json-logs/amid.log"));
  std::string line;
  int lines = 0;
  while (std::getline(file, line)) {
    ++lines;
    EXPECT_EQ(line.rfind("{\"time\":\"", 0), 0u) << line;
    EXPECT_EQ(line.back(), '}') << line;
  }
  // A missing or empty file would skip the loop and pass, so a minimum number of lines is
  // required.
  EXPECT_GE(lines, 2);
  EXPECT_NE(read("json-logs/amid.log").find(R"("msg":"starting callvane service...","version":"2.2.)"),
            std::string::npos);
}

// The download directory is cleared at every start; a setting that names a
// directory holding the history, the configuration or the logs (or a system
// directory) must stop the start with nothing deleted.
TEST_F(CommandLine, FilesDirectoryThatWouldTakeTheHistoryStopsTheStartWithNothingDeleted) {
  fs::create_directories(dir_ / "data");
  fs::create_directories(dir_ / "logs");
  write("headers.json", "[]");
  // Plain text is enough here, since the refusal has to come before anything opens the history as
  // a database.
  write("data/history.db", "the call history");
  write("logs/amid.log", "old log");
  struct Case {
    std::string files;
    std::string message;
  };
  // "." and "data/.." name the same directory and must get the same answer, so the setting has to
  // be resolved before it is compared. "data" holds the history directly and gets "is", while a
  // parent of it gets "contains".
  const Case cases[] = {
      {".", "contains the directory of database.path"},
      {"data", "is the directory of database.path"},
      {"data/..", "contains the directory of database.path"},
      {"logs", "is the log directory log_path"},
      {"/", "contains the system directory"},
      {"/etc", "is the system directory /etc"},
  };
  for (const auto& c : cases) {
    // The AMI address is one where no answer is expected. If the directory were let through, the
    // start would go on to a connection error, which the check below would notice.
    write("config.json", R"({"log_level":4,"log_path":"logs","database":{"path":"data/history.db"},"files":")" +
                             c.files + R"(","ami":{"host":"127.0.0.1","port":"9"}})");
    Outcome r = run("-c config.json");
    EXPECT_EQ(r.status, 1) << c.files << "\n" << r.output;
    EXPECT_NE(r.output.find("refusing to use the files directory"), std::string::npos) << c.files << "\n" << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << c.files << "\n" << r.output;
    EXPECT_EQ(r.output.find("cannot connect to ami"), std::string::npos) << "refused before anything else";
    // Checked after every row, so a deletion is tied to the setting that caused it.
    EXPECT_EQ(read("data/history.db"), "the call history") << c.files;
    EXPECT_TRUE(fs::exists(dir_ / "config.json")) << c.files;
    EXPECT_TRUE(fs::exists(dir_ / "headers.json")) << c.files;
  }
}

// NATS files and server URLs that cannot work stop the start before it
// links to anything, and the secrets they hold stay out of the output.
TEST_F(CommandLine, NatsSettingsThatCannotWorkStopTheStartWithoutShowingSecrets) {
  write("headers.json", "[]");
  // Fresh keys are made on each run, so the seed that the output is searched for is a real one and
  // does not stand in the source.
  auto user = callvane::nats::nkeys::KeyPair::create(callvane::nats::nkeys::KeyType::User);
  auto account = callvane::nats::nkeys::KeyPair::create(callvane::nats::nkeys::KeyType::Account);
  ASSERT_TRUE(user && account);
  const std::string seed = user->seed();
  const std::string jwt = callvane::nats::testing::userJwt(*account, *user);
  write("good.creds", callvane::nats::testing::credentialsText(jwt, seed));
  // A credentials file needs both a JWT block and a seed block. This file and the next each lack
  // one, so the two messages can be told apart.
  write("jwt-only.creds", "-----BEGIN NATS USER JWT-----\n" + jwt + "\n------END NATS USER JWT------\n");
  write("seed-only.creds", "-----BEGIN USER NKEY SEED-----\n" + seed + "\n------END USER NKEY SEED------\n");
  struct Case {
    std::string mq;  // the JSON of the mq section
    std::string message;
  };
  // The last row has a user and a password but no host, which makes the URL invalid. The error
  // must still show the entry, with everything before the @ replaced by asterisks.
  const Case cases[] = {
      {R"({"credentials":"absent.creds"})",
       R"(cannot use the NATS credentials file: nats: cannot read credentials file "absent.creds")"},
      {R"({"credentials":"jwt-only.creds"})", "no user nkey seed block"},
      {R"({"credentials":"seed-only.creds"})", "no user JWT block"},
      {R"({"tls_ca":"absent.pem"})", "cannot read mq.tls_ca"},
      {R"({"servers":["nats://me:s3cret@:4222"]})", "nats://*****@:4222"},
  };
  for (const auto& c : cases) {
    write("config.json", R"({"log_level":4,"database":{"path":"history.db"},"files":"files",)"
                         R"("ami":{"host":"127.0.0.1","port":"9"},"mq":)" +
                             c.mq + "}");
    Outcome r = run("-c config.json");
    EXPECT_EQ(r.status, 1) << c.mq << "\n" << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << c.mq << "\n" << r.output;
    EXPECT_EQ(r.output.find("cannot connect to ami"), std::string::npos) << "refused before anything else";
    // Each user seed starts with the same two letters, SU. Searching for the rest also finds a
    // seed that was logged without them.
    EXPECT_EQ(r.output.find(seed.substr(2)), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("s3cret"), std::string::npos) << r.output;
  }
  // A usable file that others may read is used, with a warning.
  ::chmod((dir_ / "good.creds").c_str(), 0644);
  write("config.json", R"({"log_level":4,"database":{"path":"history.db"},"files":"files",)"
                       R"("ami":{"host":"127.0.0.1","port":"9"},"mq":{"credentials":"good.creds"}})");
  Outcome r = run("-c config.json");
  EXPECT_NE(r.output.find("the NATS credentials file can be read by other users"), std::string::npos) << r.output;
  // Reaching the AMI connection shows that the credentials were accepted and the warning did not
  // stop the start.
  EXPECT_NE(r.output.find("cannot connect to ami"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find(seed.substr(2)), std::string::npos) << r.output;
}

// The failed AMI attempts are errors; the entry that ends the start is
// fatal and says why, as every other start-up failure does.
TEST_F(CommandLine, AmiThatCannotBeReachedEndsTheStartWithTheReasonAtFatal) {
  write("headers.json", "[]");
  write("config.json", R"({"log_level":4,"database":{"path":"history.db"},"files":"files",)"
                       R"("ami":{"user":"u","password":"p","host":"127.0.0.1","port":"9"}})");
  Outcome r = run("-c config.json");
  EXPECT_EQ(r.status, 1) << r.output;
  const auto fatal = r.output.find("FATA");
  ASSERT_NE(fatal, std::string::npos) << r.output;
  // Cuts out the fatal entry up to its line end, so that the reason must stand in that entry and
  // not in one of the errors before it. If no newline follows, substr stops at the end of the
  // output.
  const std::string line = r.output.substr(fatal, r.output.find('\n', fatal) - fatal);
  EXPECT_NE(line.find("cannot connect to ami: AMI Reconnect failed"), std::string::npos) << line;
  // The password is a single letter that occurs in ordinary words, so the search is for it as the
  // value of a logged field.
  EXPECT_EQ(line.find("=p "), std::string::npos) << "the password is never logged: " << line;
}

}  // namespace
