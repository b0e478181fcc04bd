/*
 * Checks how log entries are formatted for the console, for the file and as JSON, then how the
 * logger filters, writes and rotates them. The format tests call pure functions with a fixed time.
 * The logger tests change settings shared by the whole process, such as the stream, clock, level
 * and format, and put them back before they end, because later tests would otherwise inherit them
 * or write to a destroyed stream. The file is detached before it is read back.
 */
#include "common/log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace callvane {
namespace {

namespace fs = std::filesystem;

const Time kAt = *Time::parse("2021-05-04T10:15:30+03:00");

// The newline at the end of the message is dropped and the text is padded to 44 characters: read
// config has 11, so 33 spaces follow. Then comes one space, and each field brings another in front
// of it, which makes the two spaces before error.
TEST(LogFormat, ConsoleLinePadsMessageAndSortsColouredFields) {
  EXPECT_EQ(log::formatConsole(log::Level::Info, kAt, "read config\n", {{"file", "a b"}, {"error", "x"}}),
            "\x1b[36mINFO\x1b[0m[2021-05-04T10:15:30+03:00] read config" + std::string(33, ' ') +
                "  \x1b[36merror\x1b[0m=x \x1b[36mfile\x1b[0m=\"a b\"\n");
  // At 50 characters the message is over the padding width; it is kept whole and gets no padding.
  const std::string longMessage(50, 'm');
  EXPECT_EQ(log::formatConsole(log::Level::Error, kAt, longMessage, {{"k", "v"}}),
            "\x1b[31mERRO\x1b[0m[2021-05-04T10:15:30+03:00] " + longMessage + "  \x1b[31mk\x1b[0m=v\n");
}

TEST(LogFormat, ConsoleLineWithoutColourIsTheSameLineWithoutEscapes) {
  EXPECT_EQ(log::formatConsole(log::Level::Warning, kAt, "read config\n", {{"file", "a b"}, {"error", "x"}}, false),
            "WARN[2021-05-04T10:15:30+03:00] read config" + std::string(33, ' ') + "  error=x file=\"a b\"\n");
  const std::string longMessage(50, 'm');
  // Without fields only the single space after the message remains before the newline.
  EXPECT_EQ(log::formatConsole(log::Level::Trace, kAt, longMessage, {}, false),
            "TRAC[2021-05-04T10:15:30+03:00] " + longMessage + " \n");
}

// Fields are sorted by the name they were given, before any prefix is added. That is why n stands
// between fields.msg and fields.time in the last case. Numbers are written as strings, so 4
// becomes "4".
TEST(LogFormat, JsonLineIsOneObjectWithSortedFields) {
  struct Case {
    log::Level level;
    std::string message;
    log::Fields fields;
    std::string line;
  };
  const Case cases[] = {
      {log::Level::Info,
       "read config\n",
       {{"file", "/etc/a b"}, {"error", "x"}},
       R"({"time":"2021-05-04T10:15:30+03:00","level":"info","msg":"read config","error":"x","file":"/etc/a b"})"},
      // Quotes, control bytes and the HTML-unsafe characters are escaped.
      {log::Level::Error,
       "",
       {{"raw", "a\"b\n<c>"}},
       R"({"time":"2021-05-04T10:15:30+03:00","level":"error","msg":"","raw":"a\"b\n\u003cc\u003e"})"},
      // Fields cannot overwrite the three keys every line has.
      {log::Level::Debug,
       "m",
       {{"msg", "1"}, {"time", "2"}, {"level", "3"}, {"n", 4}},
       R"({"time":"2021-05-04T10:15:30+03:00","level":"debug","msg":"m","fields.level":"3","fields.msg":"1","n":"4","fields.time":"2"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(log::formatJson(c.level, kAt, c.message, c.fields), c.line + "\n");
  // An empty format name means text. Names are matched with regard to case, so JSON in capitals is
  // refused just like an unknown name.
  EXPECT_EQ(log::parseFormat(""), log::Format::Text);
  EXPECT_EQ(log::parseFormat("text"), log::Format::Text);
  EXPECT_EQ(log::parseFormat("json"), log::Format::Json);
  EXPECT_FALSE(log::parseFormat("JSON"));
  EXPECT_FALSE(log::parseFormat("xml"));
}

TEST(LogFormat, FileLineQuotesTimeAndSpaces) {
  EXPECT_EQ(log::formatFile(log::Level::Warning, kAt, "cannot connect", {{"host", "127.0.0.1"}, {"addr", "h:1"}}),
            "time=\"2021-05-04T10:15:30+03:00\" level=warning msg=\"cannot connect\" addr=\"h:1\" host=127.0.0.1\n");
  // An empty message leaves out the msg key altogether, unlike the JSON line, which keeps it with
  // an empty value.
  EXPECT_EQ(log::formatFile(log::Level::Info, kAt, "", {}), "time=\"2021-05-04T10:15:30+03:00\" level=info\n");
}

TEST(LogFormat, ValuesAreBareOnlyForSafeCharacters) {
  struct Case {
    const char* in;
    const char* out;
  };
  // A space, colon, quote or newline makes the whole value quoted, with quotes and newlines
  // escaped inside. An empty value stays empty and gets no quotes.
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1"}, {"a-b_c/d@e^f+g", "a-b_c/d@e^f+g"}, {"", ""},
      {"a b", "\"a b\""},         {"x:y", "\"x:y\""},                 {"q\"\n", "\"q\\\"\\n\""},
  };
  for (const auto& c : cases) EXPECT_EQ(log::formatValue(c.in), c.out) << c.in;
  // Bytes are shown as decimal numbers: the brace is 123, the quote 34 and the letter a 97.
  EXPECT_EQ(log::bytesValue("{\"a"), "[123 34 97]");
}

TEST(Logger, LevelFiltersConsoleAndFileAlike) {
  // The process id keeps test runs that go on at the same time out of each other's directory.
  const fs::path dir = fs::temp_directory_path() / ("callvane-log-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  std::ostringstream console;
  log::setConsoleStream(&console);
  log::setClock([] { return kAt; });
  ASSERT_EQ(log::attachFile(dir.string()), "");
  log::setLevel(log::Level::Error);
  log::info("hidden");
  log::error("shown", {{"n", 1}});
  log::detachFile();
  log::setConsoleStream(nullptr);
  log::setClock(nullptr);
  log::setLevel(log::Level::Info);

  EXPECT_EQ(console.str().find("hidden"), std::string::npos);
  EXPECT_NE(console.str().find("shown"), std::string::npos);
  std::ifstream in(dir / "amid.log");
  std::stringstream file;
  file << in.rdbuf();
  // Comparing the whole file also proves that the hidden entry left nothing behind.
  EXPECT_EQ(file.str(), "time=\"2021-05-04T10:15:30+03:00\" level=error msg=shown n=1\n");
  fs::remove_all(dir);
}

TEST(Logger, JsonFormatWritesTheSameObjectToConsoleAndFile) {
  const fs::path dir = fs::temp_directory_path() / ("callvane-logjson-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  std::ostringstream console;
  log::setConsoleStream(&console);
  log::setColour(true);  // colour belongs to the text format only
  log::setClock([] { return kAt; });
  log::setFormat(log::Format::Json);
  ASSERT_EQ(log::attachFile(dir.string()), "");
  log::warning("slow whois", {{"number", "+15550100"}});
  // This entry goes past the console, so the console must hold the warning alone while the file
  // holds both lines in order.
  log::writeFileOnly(log::Level::Info, "starting callvane service...", {{"version", "2.2.1"}});
  log::detachFile();
  log::setFormat(log::Format::Text);
  log::setColour(false);
  log::setClock(nullptr);
  log::setConsoleStream(nullptr);

  const std::string warning =
      R"({"time":"2021-05-04T10:15:30+03:00","level":"warning","msg":"slow whois","number":"+15550100"})"
      "\n";
  EXPECT_EQ(console.str(), warning);
  std::ifstream in(dir / "amid.log");
  std::stringstream file;
  file << in.rdbuf();
  EXPECT_EQ(
      file.str(),
      warning +
          R"({"time":"2021-05-04T10:15:30+03:00","level":"info","msg":"starting callvane service...","version":"2.2.1"})"
          "\n");
  fs::remove_all(dir);
}

TEST(Logger, RotatesIntoTimestampedFileAndStartsEmpty) {
  const fs::path dir = fs::temp_directory_path() / ("callvane-rot-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  // A rotated file from three weeks ago is deleted at the next rotation.
  std::ofstream(dir / "amid-2000-01-01T00-00-00.000.log") << "old";
  std::ostringstream console;
  log::setConsoleStream(&console);
  // The first entry takes roughly 90 bytes and the second about 60. Together they pass 120, so the
  // second one triggers the rotation and lands in a fresh file.
  log::setRotateSize(120);
  ASSERT_EQ(log::attachFile(dir.string()), "");
  log::info("first entry that fills most of the file");
  log::info("second entry");
  log::detachFile();
  log::setRotateSize(100ULL * 1024 * 1024);
  log::setConsoleStream(nullptr);

  int rotated = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    EXPECT_NE(name, "amid-2000-01-01T00-00-00.000.log");
    if (name.rfind("amid-", 0) == 0) {
      ++rotated;
      // No fixed clock is set in this test, so the timestamp in the name is unknown and only its
      // length is compared.
      EXPECT_EQ(name.size(), std::string("amid-2021-05-04T10-15-30.000.log").size()) << name;
    }
  }
  EXPECT_EQ(rotated, 1);
  std::ifstream in(dir / "amid.log");
  std::stringstream current;
  current << in.rdbuf();
  EXPECT_NE(current.str().find("second entry"), std::string::npos);
  EXPECT_EQ(current.str().find("first entry"), std::string::npos);
  fs::remove_all(dir);
}

// A repeating error writes its first entry, then one per interval with the
// number held back in between.
TEST(LogThrottle, WritesOncePerIntervalWithTheCountHeldBack) {
  std::ostringstream out;
  log::setConsoleStream(&out);
  const log::Level before = log::level();
  log::setLevel(log::Level::Info);
  auto now = std::chrono::steady_clock::time_point{};
  log::Throttle throttle(std::chrono::seconds(10), [&] { return now; });
  std::vector<bool> written;
  // The entry at 0 is written and those at 1, 2 and 9 are held back. At 10 the interval is exactly
  // over, so that entry is written with repeated=3. The one at 11 is held back, and 25 is written
  // with repeated=1.
  for (int second : {0, 1, 2, 9, 10, 11, 25}) {
    now = std::chrono::steady_clock::time_point{} + std::chrono::seconds(second);
    written.push_back(throttle.write(log::Level::Warning, "http accept failed", {{"error", "too many open files"}}));
  }
  log::setLevel(before);
  log::setConsoleStream(nullptr);
  EXPECT_EQ(written, (std::vector<bool>{true, false, false, false, true, false, true}));
  const std::string text = out.str();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << text;
  EXPECT_EQ(text.substr(0, text.find('\n')).find("repeated"), std::string::npos) << "the first has no count: " << text;
  EXPECT_NE(text.find(" repeated=3"), std::string::npos) << text;
  EXPECT_NE(text.find(" repeated=1"), std::string::npos) << text;
}

}  // namespace
}  // namespace callvane
