#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "ami/tester.h"
#include "common/log.h"
#include "tracking/group.h"
#include "tracking/parser.h"

namespace callvane {
namespace {

namespace fs = std::filesystem;

std::string amiLine(const std::string& name, const std::string& json) {
  return "AMI[2021-05-04T10:15:30+03:00] " + name + " " + json;
}

class RecordFile {
 public:
  explicit RecordFile(const std::string& text) {
    path_ = (fs::temp_directory_path() / ("callvane-replay-" + std::to_string(::getpid()) + "-" +
                                          std::to_string(counter_++) + ".log")).string();
    std::ofstream(path_, std::ios::binary) << text;
  }
  ~RecordFile() { fs::remove(path_); }
  const std::string& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  std::string path_;
};

// Replays a file through a Tester into `sink`; `afterBatch` runs after each
// batch is delivered, while the reader may still be reading ahead.
void replayInto(Tester& tester, EventSink& sink, const std::function<void()>& afterBatch = {}) {
  EventChannel channel(0);
  tester.SetEventHandler(&channel);
  std::thread reader([&] {
    tester.Listen();
    channel.close();
  });
  while (auto batch = channel.receive()) {
    (*batch)->deliver(sink);
    if (afterBatch) afterBatch();
  }
  reader.join();
}

// Replays a file through a Tester and returns the delivered events.
std::vector<EventMap> replay(Tester& tester) {
  EventMapSink got;
  replayInto(tester, got);
  for (std::size_t i = 0; i < got.events.size(); ++i) EXPECT_EQ(got.events[i]["Event"], got.names[i]);
  return got.events;
}

TEST(RecordLine, ParsesOnlyAmiLinesWithAnObjectOfTexts) {
  struct Case {
    std::string line;
    bool ok;
    std::string event;
  };
  const Case cases[] = {
      {amiLine("Newchannel", R"({"Event":"Newchannel","Channel":"PJSIP/201-1"})"), true, "Newchannel"},
      {amiLine("Variable", R"({"Channel":"c","Variable":"v","Value":"x"})"), true, "Variable"},
      {"UNI[2021-05-04T10:15:30+03:00] calls {\"state\":\"Calling\"}", false, ""},
      {"# 12", false, ""},
      {"", false, ""},
      {"AM", false, ""},
      {amiLine("Newchannel", "no payload"), false, ""},
      {amiLine("Newchannel", R"({"Event":"Newchannel","Priority":1})"), false, ""},
      {amiLine("Newchannel", R"({"Event":null})"), false, ""},
      {amiLine("Newchannel", R"({"Event":"Newch)"), false, ""},
  };
  for (const auto& c : cases) {
    TestEvent e;
    EXPECT_EQ(parseLine(c.line, e), c.ok) << c.line;
    if (c.ok) {
      EXPECT_EQ(e.Event, c.event);
    }
  }
}

// Reads a whole file as blocks of `blockSize`, as (line number, text) pairs and dropped line numbers.
struct ReadOut {
  std::vector<std::pair<std::uint64_t, std::string>> lines;
  std::vector<std::uint64_t> dropped;
  std::size_t blocks = 0;
};
ReadOut readBlocks(const std::string& path, std::size_t blockSize) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  BlockReader reader(f, blockSize);
  ReadOut out;
  while (auto block = reader.next()) {
    ++out.blocks;
    block->forEachLine([&](std::string_view line, std::uint64_t number) { out.lines.emplace_back(number, line); });
    if (block->droppedLine) out.dropped.push_back(block->droppedLine);
  }
  EXPECT_EQ(reader.error(), "");
  std::fclose(f);
  return out;
}

TEST(BlockReader, SkipsLinesOverTheLimitAndReadsOnWithBoundedMemory) {
  const std::size_t limit = BlockReader::kMaxLine;
  const std::string fits(limit - 1, 'a');
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::pair<std::uint64_t, std::string>> lines;
    std::vector<std::uint64_t> dropped;
  };
  const Case cases[] = {
      {"carriage returns dropped, last line without newline kept", "one\r\ntwo\n\nlast",
       {{1, "one"}, {2, "two"}, {3, ""}, {4, "last"}}, {}},
      {"a line just under the limit fits", "x\n" + fits + "\ny\n", {{1, "x"}, {2, fits}, {3, "y"}}, {}},
      {"an over-long line in the middle", "x\n" + std::string(limit, 'b') + "\ny\nz\n", {{1, "x"}, {3, "y"}, {4, "z"}},
       {2}},
      {"several over-long lines, one many times the buffer",
       std::string(limit + 1, 'b') + "\n" + std::string(5 * limit, 'c') + "\nafter\n" + std::string(limit, 'd'),
       {{3, "after"}}, {1, 2, 4}},
      {"an over-long first line and nothing else", std::string(3 * limit, 'e'), {}, {1}},
  };
  for (const auto& c : cases) {
    RecordFile file(c.text);
    // A small block size makes lines straddle reads; the default reads all at once.
    for (std::size_t blockSize : {std::size_t{7}, std::size_t{4096}, BlockReader::kBlockSize}) {
      ReadOut out = readBlocks(file.path(), blockSize);
      EXPECT_EQ(out.lines, c.lines) << c.name << ", blocks of " << blockSize;
      EXPECT_EQ(out.dropped, c.dropped) << c.name << ", blocks of " << blockSize;
    }
  }
}

TEST(BlockReader, HandsOutBlocksOfAboutTheAskedSize) {
  std::string text;
  for (int i = 0; i < 10000; ++i) text += "line " + std::to_string(i) + "\n";
  RecordFile file(text);
  ReadOut out = readBlocks(file.path(), 4096);
  ASSERT_EQ(out.lines.size(), 10000u);
  EXPECT_EQ(out.lines.back(), (std::pair<std::uint64_t, std::string>{10000, "line 9999"}));
  EXPECT_GE(out.blocks, text.size() / (4096 + BlockReader::kMaxLine));
  EXPECT_LE(out.blocks, text.size() / 4096 + 2);

  // LineReader walks the same lines one by one.
  std::FILE* f = std::fopen(file.path().c_str(), "rb");
  LineReader lines(f);
  std::size_t n = 0;
  while (auto line = lines.next()) EXPECT_EQ(*line, "line " + std::to_string(n++));
  EXPECT_EQ(n, 10000u);
  std::fclose(f);
}

TEST(BlockReader, LinesNamedAreThoseOfTheBlocksWhoseSecondWordIsTheName) {
  // The first pass searches for the name instead of cutting every line: it
  // must find the very lines the blocks hold whose second word is the name,
  // wherever reads cut them, and no others.
  const std::size_t limit = BlockReader::kMaxLine;
  const std::string variable = amiLine("Variable", R"({"Channel":"c","Value":"v","Variable":"x"})");
  const std::string varSet = amiLine("VarSet", R"({"Event":"VarSet","Value":"v","Variable":"x"})");
  const std::string texts[] = {
      variable + "\n" + varSet + "\n" + variable + "\r\n" + varSet + "\n" + variable,
      "AMI\tVariable\nAMI  Variable {}\n Variable\nVariable\nVariable Variable\nAMI Variables\nAMI VariableX y\n"
      "AMI Variabl\nAMIVariable Variable {}\nx Variable\r\nx Variable\ry\nx \"Variable\"\nx Variable",
      // " Variable" is nine bytes: lines of limit - 1 bytes are kept, of limit bytes dropped.
      "x Variable\n" + std::string(limit - 10, 'a') + " Variable\n" + std::string(limit - 9, 'b') + " Variable\n" +
          variable + "\n" + std::string(3 * limit, 'c') + " Variable\n" + variable + "\n" + std::string(limit, 'd') +
          " Variable",
      std::string(limit - 10, 'e') + " Variable",
      std::string(limit - 9, 'e') + " Variable",
      std::string(limit - 10, 'f') + " Variable\r\n" + std::string(limit - 9, 'f') + " Variable\r\n",
      "",
      "\n\n",
  };
  for (const std::string& text : texts) {
    RecordFile file(text);
    std::vector<std::string> want;
    for (const auto& [number, line] : readBlocks(file.path(), BlockReader::kBlockSize).lines) {
      if (recordEventName(line) == "Variable") want.push_back(line);
    }
    for (std::size_t chunkSize : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{256 * 1024}}) {
      std::FILE* f = std::fopen(file.path().c_str(), "rb");
      std::vector<std::string> got;
      EXPECT_EQ(forEachLineNamed(
                    f, "Variable", nullptr, [&](std::string_view line) { got.emplace_back(line); }, chunkSize),
                "");
      std::fclose(f);
      EXPECT_EQ(got, want) << "chunks of " << chunkSize << ": " << text.substr(0, 200);
    }
  }
}

TEST(Tester, AnswersVariablesRecordedAnywhereAndTheLastOneWins) {
  RecordFile file(amiLine("Newchannel", R"({"Event":"Newchannel","Linkedid":"L1"})") + "\n" +
                  amiLine("Variable", R"({"Channel":"PJSIP/201-1","Variable":"FROM_DID","Value":"first"})") + "\n" +
                  amiLine("Variable", R"({"Channel":"PJSIP/201-1","Variable":"FROM_DID","Value":"last"})") + "\n");
  Tester tester(file.path());
  tester.DisableOutput = true;
  EventChannel channel(0);
  tester.SetEventHandler(&channel);
  std::thread reader([&] {
    tester.Listen();
    channel.close();
  });
  // The lookup made while the first event is processed already sees the later lines.
  auto first = channel.receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(tester.GetChannelVar("PJSIP/201-1", "FROM_DID"), std::make_pair(std::string("last"), true));
  EXPECT_EQ(tester.GetChannelVar("PJSIP/201-1", "other"), std::make_pair(std::string(), false));
  EXPECT_EQ(tester.GetChannelVar("PJSIP/202-1", "FROM_DID"), std::make_pair(std::string(), false));
  EventMapSink rest;
  (*first)->deliver(rest);
  while (auto batch = channel.receive()) (*batch)->deliver(rest);
  reader.join();
  EXPECT_EQ(rest.names, (std::vector<std::string>{"Newchannel", "", ""}));
}

TEST(Tester, FilterKeepsOneGroupAndEventsWithoutLinkedid) {
  // Keys out of order and duplicated take the decoding path; sorted ones pass through as they are.
  RecordFile file(amiLine("Newchannel", R"({"#":"0","Event":"Newchannel","Linkedid":"L2"})") + "\n" +
                  amiLine("Newchannel", R"({"Event":"Newchannel","Linkedid":"L1","#":"1"})") + "\n" +
                  amiLine("Newchannel", R"({"Event":"Newchannel","Linkedid":"L2","#":"2"})") + "\n" +
                  amiLine("ExtensionStatus", R"({"Event":"ExtensionStatus","Status":"1","#":"3"})") + "\n" +
                  "UNI[2021-05-04T10:15:30+03:00] calls {}\n# 1\n\n" +
                  amiLine("Hangup", R"({"Event":"Hangup","Linkedid":"L1","Cause":16,"#":"4"})") + "\n" +
                  amiLine("Hangup", R"({"Event":"Hangup","Linkedid":"L1","#":"5"})") + "\n" +
                  amiLine("Hangup", R"({"#":"6","Event":"Hangup","Linkedid":"L1"})") + "\n" +
                  amiLine("Hangup", R"({"#":"7","Event":"Hangup","Linkedid":"L2","Linkedid":"L1"})") + "\n");
  Tester tester(file.path());
  tester.DisableOutput = true;
  tester.EventFilter = "L1";
  auto got = replay(tester);
  std::vector<std::string> numbers;
  for (auto& e : got) numbers.push_back(e["#"]);
  EXPECT_EQ(numbers, (std::vector<std::string>{"1", "3", "5", "6", "7"}));
}

TEST(Tester, AnOverLongLineIsSkippedWithItsNumberAndTheReplayGoesOn) {
  // Before, one oversized event ended the replay there: everything after it was lost.
  const std::string huge = amiLine("Newchannel", R"({"Event":"Newchannel","Junk":")" +
                                                     std::string(LineReader::kMaxLine, 'x') + R"("})");
  RecordFile file(amiLine("Newchannel", R"({"#":"1","Event":"Newchannel"})") + "\n" + huge + "\n" +
                  amiLine("Hangup", R"({"#":"3","Event":"Hangup"})") + "\n" +
                  amiLine("Variable", R"({"Channel":"PJSIP/201-1","Value":"after","Variable":"FROM_DID"})") + "\n");
  std::ostringstream logs;
  log::setConsoleStream(&logs);
  Tester tester(file.path());
  tester.DisableOutput = true;
  auto got = replay(tester);
  log::setConsoleStream(nullptr);
  std::vector<std::string> numbers;
  for (auto& e : got) numbers.push_back(e["#"]);
  EXPECT_EQ(numbers, (std::vector<std::string>{"1", "3", ""}));
  EXPECT_EQ(tester.GetChannelVar("PJSIP/201-1", "FROM_DID"), std::make_pair(std::string("after"), true))
      << "answers after the long line are still collected";
  EXPECT_NE(logs.str().find("record line too long, skipped"), std::string::npos) << logs.str();
  EXPECT_NE(logs.str().find(" line=2\n"), std::string::npos) << logs.str();
}

TEST(Tester, ReplaysAPipeByKeepingACopyOfTheFirstPass) {
  // Before, the first pass drained the pipe and the second found nothing.
  const std::string dir = (fs::temp_directory_path() / ("callvane-fifo-" + std::to_string(::getpid()))).string();
  fs::create_directories(dir);
  const std::string fifo = dir + "/events";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string text;
  for (int i = 1; i <= 3000; ++i) {
    text += amiLine("Newstate", R"({"#":")" + std::to_string(i) + R"(","Event":"Newstate","Linkedid":"L1"})") + "\n";
  }
  text += amiLine("Variable", R"({"Channel":"c","Value":"v","Variable":"x"})") + "\n";
  std::thread writer([&] { std::ofstream(fifo, std::ios::binary) << text; });
  Tester tester(fifo);
  tester.DisableOutput = true;
  auto got = replay(tester);
  writer.join();
  fs::remove_all(dir);
  ASSERT_EQ(got.size(), 3001u);
  EXPECT_EQ(got[2999]["#"], "3000");
  EXPECT_EQ(tester.GetChannelVar("c", "x"), std::make_pair(std::string("v"), true));
}

TEST(Tester, EmptyFileDeliversNothing) {
  RecordFile file("");
  Tester tester(file.path());
  tester.DisableOutput = true;
  EXPECT_TRUE(replay(tester).empty());
}

// Keeps the headers a source collected for each parsed event.
class FieldSink final : public EventSink {
 public:
  void deliverParsed(std::string_view name, std::string_view, std::span<const EventField> fields) override {
    EventMap headers;
    std::vector<std::string> keys;
    for (const EventField& field : fields) {
      headers.emplace(field.key, field.value);
      keys.emplace_back(field.key);
    }
    events.push_back(headers);
    ++parsed;
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << "headers out of order";
    EXPECT_EQ(name, headers.contains("Event") ? headers["Event"] : "") << "the name is the Event header";
  }
  void deliver(const AmiEvent& event) override { events.push_back(event.headers); }
  std::vector<EventMap> events;
  int parsed = 0;  // events handed over with their headers
};

TEST(Tester, ReadsEveryPayloadAsTheGeneralDecoderDoes) {
  // Payloads in the recorder's form hand their headers over as parsed;
  // every other form goes the general way. Either way the headers must be
  // what the general decoder reads, and what it rejects is skipped.
  const std::vector<std::string> payloads = {
      R"({"Event":"Newchannel","Exten":"\u003cunknown\u003e","Linkedid":"1.1"})",
      R"({"Event":"Hangup","Cause-txt":"a \"quoted\" \\ back\/slash\n\t\r\b\f"})",
      R"({"Event":"Hangup","Name":"\u00e9\u20ac\ud83d\ude00 raw é€😀"})",
      R"({"Event":"Hangup","Zero":"\u0000"})",
      R"({ "Event" : "Hangup", "Channel" : "PJSIP/1-1" })",  // blanks: the general way, keys unsorted
      R"({"Channel":"PJSIP/1-1", "Event":"Hangup"} )",
      R"({})",
      R"({"Event":"Hangup","Event":"Newstate"})",  // a repeated key
      R"({"Event":"Hangup","Lone":"\ud83d"})",
      R"({"Event":"Hangup","Lone":"\ude00"})",
      R"({"Event":"Hangup","Bad":"\x41"})",
      R"({"Event":"Hangup","Short":"\u12"})",
      R"({"Event":"Hangup","Number":1})",
      R"({"Event":"Hangup","Null":null})",
      R"({"Event":"Hangup"}x)",
      R"({"Event":"Hangup")",
      "{\"Event\":\"Hangup\",\"Raw\":\"tab\there\"}",
      "{\"Event\":\"Hangup\",\"Bad\":\"\xff\"}",
      // Keys are compared and matched as decoded.
      R"({"Ev\u0065nt":"Hangup","Linked\u0069d":"1.1"})",
      R"({"A\"":"1","Event":"Hangup"})",
      R"({"Event":"Hangup","Linkedid":"1.1","Zz":""})",
      // Whatever is not one whole object of texts.
      R"({"Event":"Hangup"}})",
      R"({"Event":"Hangup"} {"Linkedid":"1.1"})",
      R"({"Event":"Hangup","Nested":{"A":"b"}})",
      R"({"Event":"Hangup","List":["a"]})",
      R"({"Event":"Hangup","Yes":true})",
      R"(["Event","Hangup"])",
      R"("Hangup")",
      R"({"Event":"Hangup",})",
      R"({"Event" "Hangup"})",
      R"({"Event":"Hangup" "Linkedid":"1.1"})",
      R"({"Event":"Hangup","Linkedid":)",
      R"({"Event":"Hangup","Linkedid":"1.1")",
  };
  for (const std::string& payload : payloads) {
    SCOPED_TRACE(payload);
    RecordFile file(amiLine("Hangup", payload) + "\n");
    Tester tester(file.path());
    tester.DisableOutput = true;
    FieldSink got;
    replayInto(tester, got);
    const auto want = decodeStringMap(payload);
    ASSERT_EQ(got.events.size(), want ? 1u : 0u);
    if (want) {
      EXPECT_EQ(got.events[0], *want);
    }
  }
}

TEST(Tester, ReadsLinesOfManyBlocksAsTheGeneralDecoderDoes) {
  // The file spans several of the reader's blocks: each event's headers
  // must be its own (decoded texts with escapes, lines the quick reader
  // refuses, a rejected line, an over-long line and answers looked up on
  // the way, at every place relative to a block's end), also should blocks
  // ever be read ahead of their processing.
  const std::vector<std::string> payloads = {
      R"({"#":"N","Event":"Newchannel","Exten":"\u003cunknown\u003e","Linkedid":"1.1"})",
      R"({"#":"N","Cause-txt":"a \"quoted\" \\ back\/slash\n\t","Event":"Hangup","Padding":"PPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPP"})",
      R"({"Event":"Hangup","#":"N","Name":"\u00e9\u20ac\ud83d\ude00 raw é€😀"})",  // unsorted: the general way
      R"({"#":"N","Event":"Hangup","Number":1})",                                 // rejected
      R"({"#":"N","Empty":"","Event":"Newstate","Linkedid":"1.2"})",
  };
  std::string text;
  std::vector<EventMap> want;
  const int lines = 12000;  // ~1.7 MiB: several blocks
  for (int i = 0; i < lines; ++i) {
    std::string payload = payloads[static_cast<std::size_t>(i) % payloads.size()];
    payload.replace(payload.find("\"N\""), 3, "\"" + std::to_string(i) + "\"");
    text += amiLine("Hangup", payload) + "\n";
    if (auto decoded = decodeStringMap(payload)) want.push_back(*decoded);
    if (i == 7001)
      text += amiLine("Hangup", R"({"Event":"Junk","X":")" + std::string(LineReader::kMaxLine, 'x') + "\"}\n");
  }
  text += amiLine("Variable", R"({"Channel":"c","Value":"at the end","Variable":"x"})") + "\n";
  want.push_back({{"Channel", "c"}, {"Value", "at the end"}, {"Variable", "x"}});
  RecordFile file(text);
  std::ostringstream logs;
  log::setConsoleStream(&logs);
  Tester tester(file.path());
  tester.DisableOutput = true;
  FieldSink got;
  std::size_t answers = 0;
  std::size_t batches = 0;
  replayInto(tester, got, [&] {
    ++batches;
    answers += tester.GetChannelVar("c", "x") == std::make_pair(std::string("at the end"), true);
  });
  log::setConsoleStream(nullptr);
  EXPECT_GT(batches, 2u);
  EXPECT_EQ(answers, batches) << "the answer is known from the first block on";
  EXPECT_GT(got.parsed, lines / 2);
  ASSERT_EQ(got.events.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) ASSERT_EQ(got.events[i], want[i]) << "event " << i;
  EXPECT_NE(logs.str().find(" line=7003\n"), std::string::npos) << logs.str();
}

TEST(Tester, StopsReadingWhenTheEventsAreNoLongerTaken) {
  // The dispatcher closes its channel after one block: Listen must come
  // back, not wait for room forever.
  std::string text;
  for (int i = 0; i < 20000; ++i) {
    text += amiLine("Newstate", R"({"#":")" + std::to_string(i) + R"(","Event":"Newstate","Linkedid":"L1"})") + "\n";
  }
  RecordFile file(text);
  Tester tester(file.path());
  tester.DisableOutput = true;
  EventChannel channel(0);
  tester.SetEventHandler(&channel);
  std::thread reader([&] { tester.Listen(); });
  auto first = channel.receive();
  ASSERT_TRUE(first);
  channel.close();
  reader.join();
  FieldSink got;
  (*first)->deliver(got);
  ASSERT_FALSE(got.events.empty());
  EXPECT_EQ(got.events[0]["#"], "0");
}

// Standard output (descriptor 1) into a file while it lives.
class CapturedStdout {
 public:
  CapturedStdout() : file_("") {
    std::fflush(stdout);
    saved_ = ::dup(1);
    const int fd = ::open(file_.path().c_str(), O_WRONLY | O_TRUNC);
    ::dup2(fd, 1);
    ::close(fd);
  }
  ~CapturedStdout() { restore(); }
  std::string take() {
    restore();
    std::ifstream in(file_.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
    saved_ = -1;
    // The replay gave standard output its own large buffer.
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  }
  RecordFile file_;
  int saved_ = -1;
};

// Logs an entry while it handles every event whose "#" is a multiple of 97,
// as a handler would, on the thread that echoes.
class LoggingSink final : public EventSink {
 public:
  void deliverParsed(std::string_view, std::string_view json, std::span<const EventField>) override {
    handle(decodeStringMap(json).value_or(EventMap{}));
  }
  void deliver(const AmiEvent& event) override { handle(event.headers); }

 private:
  static void handle(const EventMap& headers) {
    auto it = headers.find("#");
    if (it != headers.end() && std::stoi(it->second) % 97 == 0) log::info("handled", {{"n", it->second}});
  }
};

TEST(Tester, EchoesEachReplayedLineOnceWithTheEntriesLoggedMeanwhileInTheirPlace) {
  // The echo goes out in runs of lines straight from the blocks. An entry
  // logged while an event is handled must still follow that event's line,
  // and the lines that break a run (skipped ones, one ended by CR, an
  // over-long one, the last without a newline) keep their bytes and order.
  const Time at = *Time::parse("2021-05-04T10:15:30+03:00");
  log::setClock([at] { return at; });
  log::setColour(false);
  log::setConsoleStream(nullptr);
  log::setLevel(log::Level::Info);
  auto entry = [&](std::string_view message, log::Fields fields) {
    return log::formatConsole(log::Level::Info, at, message, std::move(fields), false);
  };
  std::string text;
  std::string body;             // what the echo and the handlers' entries give, in order
  constexpr int kLines = 3000;  // about 1 MiB: several blocks
  for (int i = 0; i < kLines; ++i) {
    const std::string n = std::to_string(i);
    const std::string pad(200 + i % 150, 'p');
    const std::string logged = i % 97 == 0 ? entry("handled", {{"n", n}}) : "";
    const std::string sorted =
        amiLine("Newchannel", R"({"#":")" + n + R"(","Event":"Newchannel","Pad":")" + pad + R"("})");
    std::string line;
    switch (i % 50) {
      case 7:
        text += "UNI[2021-05-04T10:15:30+03:00] calls {}\n# " + n + "\n";
        continue;
      case 13:
        text += amiLine("Newchannel", R"({"#":")" + n + R"(","Event":"Newch)") + "\n";
        continue;
      case 17:
        text += sorted + "\r\n";
        body += sorted + "\n" + logged;
        continue;
      case 29:  // keys out of order: the general decoding
        line = amiLine("Newchannel", R"({"Event":"Newchannel","#":")" + n + R"(","Pad":")" + pad + R"("})");
        break;
      default:
        line = sorted;
    }
    text += line;
    body += line + "\n" + logged;
    if (i + 1 < kLines) text += "\n";
  }
  // One line over the limit in the middle: its entry comes after the lines
  // before it.
  const std::size_t middle = text.find('\n', text.size() / 2) + 1;
  const std::string huge = amiLine(
      "Newchannel", R"({"#":"1","Event":"Newchannel","Junk":")" + std::string(LineReader::kMaxLine, 'x') + "\"})");
  text.insert(middle, huge + "\n");
  RecordFile file(text);
  {
    // The over-long line ends its block: its entry follows every line
    // before it (and what their handling logged).
    const auto lineNo = static_cast<std::uint64_t>(std::count(text.begin(), text.begin() + middle, '\n')) + 1;
    std::istringstream before(text.substr(0, middle));
    std::string line;
    std::string last;
    while (std::getline(before, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      TestEvent e;
      if (parseLine(line, e)) last = line + "\n";
    }
    std::size_t cut = body.find(last);
    ASSERT_NE(cut, std::string::npos);
    cut += last.size();
    if (body.compare(cut, 4, "INFO") == 0) cut = body.find('\n', cut) + 1;
    body.insert(cut,
                log::formatConsole(
                    log::Level::Error, at, "record line too long, skipped",
                    {{"file", file.path()}, {"line", lineNo}, {"limit", std::uint64_t{BlockReader::kMaxLine}}}, false));
  }
  std::string out;
  {
    CapturedStdout captured;
    Tester tester(file.path());
    LoggingSink sink;
    tester.SetBatchDelivery([&](std::unique_ptr<EventBatch> batch) { batch->deliver(sink); });
    tester.Listen();
    out = captured.take();
  }
  log::setClock(nullptr);
  EXPECT_EQ(out, entry("starting analyze file...", {{"file", file.path()}}) + body);
}

TEST(Tester, ComparesHeaderNamesInByteOrder) {
  // The replay hands over only payloads whose keys ascend; the comparison
  // must agree with plain byte order wherever the names differ.
  const std::pair<std::string, std::string> cases[] = {
      {"Channel", "Channel"},
      {"Channel", "ChannelState"},
      {"CallerIDName", "CallerIDNum"},
      {"ConnectedLineName", "ConnectedLineNum"},
      {"AbcdefgH", "Abcdefgh"},                  // the eighth byte
      {"AbcdefghI", "Abcdefghi"},                // the ninth, after a whole word
      {"AbcdefghIjklmnopQ", "AbcdefghIjklmnopq"},  // after two words
      {"Time", "time"},
      {"", "A"},
      {"a\xff", "a\x01"},                       // bytes above 0x7f count as large
      {"\xff\xff\xff\xff\xff\xff\xff\xff", "zzzzzzzz"},
      {std::string("A\0B", 3), std::string("A\0", 2)},
  };
  auto sign = [](int v) { return (v > 0) - (v < 0); };
  for (const auto& [a, b] : cases) {
    SCOPED_TRACE(a + " / " + b);
    EXPECT_EQ(sign(compareFieldKeys(a, b)), sign(std::string_view(a).compare(b)));
    EXPECT_EQ(sign(compareFieldKeys(b, a)), sign(std::string_view(b).compare(a)));
  }
}

// A stand-in event source that delivers prepared events.
class ListSource : public EventReader {
 public:
  explicit ListSource(std::vector<EventMap> events) : events_(std::move(events)) {}
  void Listen() override {
    // One event per batch, and the rest together: the dispatcher sees them alike.
    auto rest = std::make_unique<EventList>();
    for (std::size_t i = 0; i < events_.size(); ++i) {
      if (i == 0) {
        auto first = std::make_unique<EventList>();
        first->events.emplace_back(events_[i]);
        channel_->send(std::move(first));
      } else {
        rest->events.emplace_back(events_[i]);
      }
    }
    channel_->send(std::move(rest));
  }
  void SetEventHandler(EventChannel* channel) override { channel_ = channel; }
  std::pair<std::string, bool> GetChannelVar(const std::string&, const std::string&) override { return {"", false}; }

 private:
  std::vector<EventMap> events_;
  EventChannel* channel_ = nullptr;
};

EventMap event(const std::string& name, const std::string& time) {
  EventMap e{{"Event", name}};
  if (!time.empty()) e["Time"] = time;
  return e;
}

TEST(Processor, OnlyKnownEventsMoveTheClockAndEveryEventIsProcessedBeforeParseReturns) {
  ListSource source({event("Known", "2021-05-04T10:15:30+03:00"), event("Unknown", "2021-05-04T11:00:00+03:00"),
                     event("Known", "2021-05-04T10:15:31.5+03:00")});
  Parser parser("", &source);
  std::vector<std::string> clock;
  parser.processor().registerHandler("Known", [&](const EventJson&) {
    clock.push_back(parser.processor().time().formatNano());
  });
  parser.Parse();
  EXPECT_EQ(clock, (std::vector<std::string>{"2021-05-04T10:15:30+03:00", "2021-05-04T10:15:31.5+03:00"}));
}

TEST(Processor, ReadsHeadersAlikeFromTheReplayedHeadersAndFromTheText) {
  // An exact key wins over one in another letter case, a key in another
  // case is found, a missing one leaves the field alone; "Time" is found
  // as "time". The replay hands over its headers, the live path the text.
  const std::string payload =
      R"({"CHANNEL":"folded","Channel":"exact","Event":"Hangup","TIME":"2021-05-04T10:15:30+03:00","exten":"7"})";
  struct Read {
    std::string channel, exten, missing = "kept", time;
  };
  auto handler = [](Processor& processor, Read& read) {
    return [&processor, &read](const EventJson& e) {
      EXPECT_TRUE(
          Processor::unmarshal(e, {{"Channel", &read.channel}, {"Exten", &read.exten}, {"Missing", &read.missing}}));
      read.time = processor.time().format();
    };
  };
  Read live, replayed;
  Processor processor("", nullptr);
  processor.registerHandler("Hangup", handler(processor, live));
  processor.Process("Hangup", payload);

  RecordFile file(amiLine("Hangup", payload) + "\n");
  Tester tester(file.path());
  tester.DisableOutput = true;
  Parser parser("", &tester);
  parser.processor().registerHandler("Hangup", handler(parser.processor(), replayed));
  parser.Parse();

  for (const Read* read : {&live, &replayed}) {
    EXPECT_EQ(read->channel, "exact");
    EXPECT_EQ(read->exten, "7");
    EXPECT_EQ(read->missing, "kept");
    EXPECT_EQ(read->time, Time::parse("2021-05-04T10:15:30+03:00")->format());
  }
}

TEST(Processor, AnEventWithoutUsableTimeSetsTheZeroTime) {
  ListSource source({event("Known", "2021-05-04T10:15:30Z"), event("Known", "yesterday"), event("Known", "")});
  Parser parser("", &source);
  std::vector<bool> zero;
  parser.processor().registerHandler("Known", [&](const EventJson&) { zero.push_back(parser.processor().time().isZero()); });
  parser.Parse();
  EXPECT_EQ(zero, (std::vector<bool>{false, true, true}));
}

TEST(Processor, SweepDropsAtMostOneExpiredGroupPerEvent) {
  const Time start = *Time::parse("2021-05-04T10:00:00Z");
  ListSource source({event("Known", "2021-05-04T14:00:01Z"), event("Known", "2021-05-04T14:00:02Z"),
                     event("Known", "2021-05-04T14:00:03Z")});
  Parser parser("", &source);
  tracking::Model& model = parser.GetModel();
  for (const char* id : {"a", "b", "young"}) {
    auto g = std::make_shared<tracking::Group>(id);
    g->dieAfter = std::string(id) == "young" ? start.plus(std::chrono::hours(8)) : start.plus(std::chrono::hours(4));
    model.AddGroup(g);
  }
  std::vector<std::size_t> sizes;
  parser.processor().registerHandler("Known", [&](const EventJson&) { sizes.push_back(model.groups.size()); });
  parser.Parse();
  EXPECT_EQ(sizes, (std::vector<std::size_t>{2, 1, 1}));
  EXPECT_TRUE(model.GetGroup("young"));
}

TEST(Processor, ZeroLifetimeNeverSweepsAndFreePbxIsExact) {
  ListSource source({event("Known", "2031-05-04T14:00:01Z")});
  Parser parser("freepbx", &source);
  parser.processor().SetCallLifetime(std::chrono::nanoseconds(0));
  auto g = std::make_shared<tracking::Group>("old");
  parser.GetModel().AddGroup(g);
  parser.processor().registerHandler("Known", [](const EventJson&) {});
  parser.Parse();
  EXPECT_TRUE(parser.GetModel().GetGroup("old"));
  EXPECT_FALSE(parser.processor().freepbx());
  EXPECT_TRUE(Processor("FreePBX", nullptr).freepbx());
}

}  // namespace
}  // namespace callvane
