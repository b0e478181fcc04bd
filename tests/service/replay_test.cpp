#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "ami/tester.h"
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

// Replays a file through a Tester and returns the delivered events.
std::vector<EventMap> replay(Tester& tester) {
  EventChannel channel(0);
  tester.SetEventHandler(&channel);
  std::vector<EventMap> got;
  std::thread reader([&] {
    tester.Listen();
    channel.close();
  });
  while (auto e = channel.receive()) {
    if (e->json.empty()) {
      got.push_back(std::move(e->headers));
    } else {
      auto decoded = decodeStringMap(e->json);
      EXPECT_TRUE(decoded) << e->json;
      EXPECT_EQ((*decoded)["Event"], e->name);
      got.push_back(std::move(*decoded));
    }
  }
  reader.join();
  return got;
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
    if (c.ok) EXPECT_EQ(e.Event, c.event);
  }
}

TEST(LineReader, StopsAtALineOverTheLimitAndDropsCarriageReturns) {
  const std::string fits(LineReader::kMaxLine - 1, 'a');
  const std::string tooLong(LineReader::kMaxLine, 'b');
  RecordFile file("one\r\n" + fits + "\n" + tooLong + "\nafter\n");
  std::FILE* f = std::fopen(file.path().c_str(), "rb");
  LineReader lines(f);
  EXPECT_EQ(lines.next(), "one");
  EXPECT_EQ(lines.next()->size(), fits.size());
  EXPECT_EQ(lines.next(), std::nullopt);
  EXPECT_EQ(lines.next(), std::nullopt) << "an over-long line ends the pass for good";
  std::fclose(f);

  RecordFile noNewline("last line");
  f = std::fopen(noNewline.path().c_str(), "rb");
  LineReader tail(f);
  EXPECT_EQ(tail.next(), "last line");
  EXPECT_EQ(tail.next(), std::nullopt);
  std::fclose(f);
}

TEST(Tester, AnswersVariablesRecordedAnywhereAndTheLastOneWins) {
  RecordFile file(amiLine("Newchannel", R"({"Event":"Newchannel","Linkedid":"L1"})") + "\n" +
                  amiLine("Variable", R"({"Channel":"PJSIP/201-1","Variable":"FROM_DID","Value":"first"})") + "\n" +
                  amiLine("Variable", R"({"Channel":"PJSIP/201-1","Variable":"FROM_DID","Value":"last"})") + "\n");
  Tester tester(file.path());
  tester.DisableOutput = true;
  std::vector<EventMap> got;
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
  while (channel.receive()) {
  }
  reader.join();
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

TEST(Tester, EmptyFileDeliversNothing) {
  RecordFile file("");
  Tester tester(file.path());
  tester.DisableOutput = true;
  EXPECT_TRUE(replay(tester).empty());
}

// A stand-in event source that delivers prepared events.
class ListSource : public EventReader {
 public:
  explicit ListSource(std::vector<EventMap> events) : events_(std::move(events)) {}
  void Listen() override {
    for (auto& e : events_) channel_->send(AmiEvent(e));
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
