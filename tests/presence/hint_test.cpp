/*
 * Checks how extension and contact status events turn into presence records, first on a bare
 * Presence object and then through a Processor fed with event JSON. The fixture gives Presence a
 * hint table, a fixed clock, a sink and a switchable detailer, so a test calls a handler and then
 * inspects the table, the sent records and the detail requests. The processor tests register the
 * handlers and attach an output channel before the first event, then drain the channel once the
 * events are in. The last of them takes its events from a recorded log.
 */
#include "presence/hint.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "tracking/processor.h"
#include "uni/uni.h"

namespace callvane {
namespace {

class FakeDetailer : public HintDetailer {
 public:
  bool HintDetailRequest(const std::string& hint) override {
    requests.push_back(hint);
    return true;
  }
  std::vector<std::string> requests;
};

// Presence over its own hint table, with the clock at a fixed instant and
// the emitted records collected as JSON.
struct PresenceFixture : ::testing::Test {
  // Presence works on these members through references and captured this, so they are declared
  // ahead of it: members are built in declaration order and destroyed in reverse.
  HintMap hints;
  std::shared_mutex mu;
  FakeDetailer detailer;
  // Read by the lambda each time Presence asks for a detailer, so a test can switch it off after
  // construction.
  bool withDetailer = true;
  std::vector<std::string> sent;
  // The instant is 07:15:30 UTC on 2021-05-04. The offset of 3 * 3600 seconds makes it
  // 10:15:30+03:00, the time that record() expects.
  Presence presence{hints, mu, [] { return Time::fromUnixNanos(1620112530LL * 1'000'000'000, 3 * 3600); },
                    [this](UniPhoneEvent e) {
                      EXPECT_EQ(e.name, "presence");
                      sent.push_back(e.payload->json());
                    },
                    [this]() -> HintDetailer* { return withDetailer ? &detailer : nullptr; }};

  static std::string record(const std::string& ext, const std::string& number, bool online) {
    return R"({"time":"2021-05-04T10:15:30+03:00","event":"provider.v1.presence","extension":")" + ext +
           R"(","number":")" + number + R"(","online":)" + (online ? "true" : "false") + "}";
  }
};

TEST_F(PresenceFixture, FirstStatusCreatesHintRequestsDetailsAndReportsOnline) {
  // The table key is the part before the ampersand: "PJSIP/201&Custom:DND201" is stored as
  // "PJSIP/201".
  presence.onExtensionStatus("PJSIP/201&Custom:DND201", "201", "0");
  // Asserted first because the lookups by [] below would add an empty entry for a missing key and
  // then dereference it.
  ASSERT_EQ(hints.count("PJSIP/201"), 1u);
  EXPECT_EQ(hints["PJSIP/201"]->number, "201");
  EXPECT_TRUE(hints["PJSIP/201"]->online);
  EXPECT_EQ(detailer.requests, std::vector<std::string>{"PJSIP/201"});
  EXPECT_EQ(sent, std::vector<std::string>{record("PJSIP/201", "201", true)});
}

TEST_F(PresenceFixture, OnlyChangesOfAvailabilityAreReported) {
  struct Step {
    const char* status;
    int records;  // total records after this step
  };
  // Status 4 means offline and the other values here mean online. The first "4" raises the total
  // to 2 and its repeat adds nothing. "x" and "" are not integers and count as 0, so each brings
  // the extension back online and adds a record.
  const Step steps[] = {{"0", 1}, {"1", 1}, {"2", 1}, {"8", 1}, {"16", 1}, {"-1", 1},
                        {"4", 2}, {"4", 2}, {"x", 3}, {"4", 4}, {"", 5}};
  for (const auto& step : steps) {
    presence.onExtensionStatus("PJSIP/202", "202", step.status);
    EXPECT_EQ(static_cast<int>(sent.size()), step.records) << "status " << step.status;
  }
  EXPECT_EQ(sent[1], record("PJSIP/202", "202", false));
  EXPECT_EQ(sent[2], record("PJSIP/202", "202", true));
  // Details are asked for once, when the hint appears.
  EXPECT_EQ(detailer.requests.size(), 1u);
}

// A new hint that starts offline has nothing to report. The first record comes with the change to
// online, and it carries 203 although that event says 999.
TEST_F(PresenceFixture, DeviceUnavailableFromTheStartStaysSilentUntilAvailable) {
  presence.onExtensionStatus("PJSIP/203", "203", "4");
  EXPECT_TRUE(sent.empty());
  EXPECT_FALSE(hints["PJSIP/203"]->online);
  presence.onExtensionStatus("PJSIP/203", "999", "1");
  EXPECT_EQ(sent, std::vector<std::string>{record("PJSIP/203", "203", true)});  // number fixed at creation
}

TEST_F(PresenceFixture, HintHeaderWithoutAmpersandOrEmpty) {
  presence.onExtensionStatus("PJSIP/204", "204", "0");
  // An empty hint header is not skipped: it gets an entry under the empty key.
  presence.onExtensionStatus("", "", "0");
  EXPECT_EQ(hints.count("PJSIP/204"), 1u);
  EXPECT_EQ(hints.count(""), 1u);
}

TEST_F(PresenceFixture, WithoutDetailerNothingIsRequestedAndContactStatusIsIgnored) {
  withDetailer = false;
  presence.onExtensionStatus("PJSIP/201", "201", "0");
  presence.onContactStatusDetail("201", "A");
  // With a detailer, Removed would clear the user agent. Here "A" stays, so the detailer is looked
  // up before the hint is touched.
  presence.onContactStatus("Removed", "201");
  EXPECT_TRUE(detailer.requests.empty());
  EXPECT_EQ(hints["PJSIP/201"]->userAgent, "A");
}

TEST_F(PresenceFixture, UserAgentsAccumulateAndRemovedContactClearsThem) {
  presence.onExtensionStatus("PJSIP/201", "201", "0");
  // Drops the request made when the hint was created, so the counts below come from contact
  // statuses alone.
  detailer.requests.clear();
  // The device name 201 finds the hint PJSIP/201. The second "A" and the empty agent are skipped,
  // and the rest are joined with a semicolon.
  for (const char* ua : {"A", "B", "A", ""}) presence.onContactStatusDetail("201", ua);
  EXPECT_EQ(hints["PJSIP/201"]->userAgent, "A;B");

  // None of these asks for details or changes the agents. The match is case sensitive, so
  // "reachable" is ignored while "Reachable" below is acted on.
  for (const char* status : {"Unreachable", "Created", "Updated", "reachable"}) {
    presence.onContactStatus(status, "201");
  }
  EXPECT_TRUE(detailer.requests.empty());
  EXPECT_EQ(hints["PJSIP/201"]->userAgent, "A;B");

  presence.onContactStatus("Reachable", "201");
  EXPECT_EQ(detailer.requests, std::vector<std::string>{"PJSIP/201"});
  EXPECT_EQ(hints["PJSIP/201"]->userAgent, "A;B");

  // Removed both clears the agents and asks for details again, which makes two requests. Agents
  // seen later start a new list.
  presence.onContactStatus("Removed", "201");
  EXPECT_EQ(detailer.requests.size(), 2u);
  EXPECT_EQ(hints["PJSIP/201"]->userAgent, "");
  presence.onContactStatusDetail("201", "Quillfox 1.2");
  EXPECT_EQ(hints["PJSIP/201"]->userAgent, "Quillfox 1.2");
}

// Contact events never create a hint; here that takes an extension status.
TEST_F(PresenceFixture, ContactEventsForUnknownDevicesChangeNothing) {
  presence.onContactStatus("Reachable", "999");
  presence.onContactStatusDetail("999", "A");
  EXPECT_TRUE(hints.empty());
  EXPECT_TRUE(detailer.requests.empty());
}

TEST(ExtensionStatusCode, IntegersOnly) {
  EXPECT_EQ(extensionStatusCode("4"), 4);
  EXPECT_EQ(extensionStatusCode("+4"), 4);
  EXPECT_EQ(extensionStatusCode("-2"), -2);
  // The whole text has to be an integer that fits an int. A trailing blank, a hex prefix or an
  // overflow gives 0, which counts as online.
  EXPECT_EQ(extensionStatusCode("4 "), 0);
  EXPECT_EQ(extensionStatusCode("0x4"), 0);
  EXPECT_EQ(extensionStatusCode("99999999999"), 0);
  EXPECT_EQ(extensionStatusCode(""), 0);
}

// The handlers as the processor runs them: headers decoded from the event
// JSON, the clock taken from the event's Time, records sent on the
// processor's output.
TEST(PresenceHandlers, ReplayedEventsBecomePresenceRecords) {
  Processor processor("", nullptr);
  registerPresenceHandlers(processor);
  HintMap& hints = processor.model().hints;
  Channel<UniPhoneEvent> out(100);
  processor.SetEventHandler(&out);

  // The record keeps the zone of the event's Time and drops the fraction: 10:15:30.123+03:00
  // becomes 10:15:30+03:00.
  processor.Process("ExtensionStatus",
                    R"({"Event":"ExtensionStatus","Exten":"201","Hint":"PJSIP/201&Custom:DND201","Status":"0",)"
                    R"("StatusText":"Idle","Time":"2021-05-04T10:15:30.123+03:00"})");
  processor.Process("ExtensionStatus", R"({"Event":"ExtensionStatus","Exten":"201","Hint":"PJSIP/201",)"
                                       R"("Status":"4","Time":"2021-05-04T07:16:00Z"})");
  // A Hint that is not a string yields no record. Taken as a new hint with status 0, it would have
  // added a third one.
  processor.Process("ExtensionStatus", R"({"Event":"ExtensionStatus","Exten":"201","Hint":["x"],"Status":"0"})");
  processor.Process("ContactStatusDetail",
                    R"({"Event":"ContactStatusDetail","EndpointName":"201","UserAgent":"Quillfox 1.2"})");
  // Without a detailer the contact status is ignored.
  processor.Process("ContactStatus", R"({"Event":"ContactStatus","ContactStatus":"Removed","EndpointName":"201"})");

  std::vector<std::string> records;
  while (auto e = out.tryReceive()) records.push_back(e->payload->json());
  EXPECT_EQ(records, (std::vector<std::string>{R"({"time":"2021-05-04T10:15:30+03:00","event":"provider.v1.presence",)"
                                               R"("extension":"PJSIP/201","number":"201","online":true})",
                                               R"({"time":"2021-05-04T07:16:00Z","event":"provider.v1.presence",)"
                                               R"("extension":"PJSIP/201","number":"201","online":false})"}));
  EXPECT_EQ(hints["PJSIP/201"]->userAgent, "Quillfox 1.2");

  FakeDetailer detailer;
  // The same Removed event that had no effect above now clears the agent and requests details.
  processor.SetHintDetailer(&detailer);
  processor.Process("ContactStatus", R"({"Event":"ContactStatus","ContactStatus":"Removed","EndpointName":"201"})");
  EXPECT_EQ(detailer.requests, std::vector<std::string>{"PJSIP/201"});
  EXPECT_EQ(hints["PJSIP/201"]->userAgent, "");
}

}  // namespace
}  // namespace callvane

namespace callvane {
namespace {

// samples/presence.log replayed through the presence handlers: only the
// changes of availability come out, with the recorded times and zone.
TEST(PresenceHandlers, SampleRecordFileReplays) {
  std::ifstream file(std::string(CALLVANE_SOURCE_DIR) + "/samples/presence.log");
  ASSERT_TRUE(file) << "samples/presence.log";
  Processor processor("", nullptr);
  registerPresenceHandlers(processor);
  Channel<UniPhoneEvent> out(100);
  processor.SetEventHandler(&out);
  std::string line;
  while (std::getline(file, line)) {
    const auto space = line.find(' ');
    const auto brace = line.find('{');
    // Checked before line.substr(brace), which would throw on npos. A blank line in the log
    // therefore fails the test.
    ASSERT_NE(brace, std::string::npos) << line;
    // The name lies between the first and second blank. In "t ExtensionStatus {" these are at 1
    // and 17, so 17 - 1 - 1 = 15 characters are taken from position 2.
    const std::string name = line.substr(space + 1, line.find(' ', space + 1) - space - 1);
    processor.Process(name, line.substr(brace));
  }
  std::vector<std::string> records;
  while (auto e = out.tryReceive()) records.push_back(e->payload->json());
  EXPECT_EQ(records, (std::vector<std::string>{R"({"time":"2021-05-04T09:00:00+03:00","event":"provider.v1.presence",)"
                                               R"("extension":"PJSIP/201","number":"201","online":true})",
                                               R"({"time":"2021-05-04T09:03:45+03:00","event":"provider.v1.presence",)"
                                               R"("extension":"PJSIP/202","number":"202","online":true})",
                                               R"({"time":"2021-05-04T09:13:45+03:00","event":"provider.v1.presence",)"
                                               R"("extension":"PJSIP/201","number":"201","online":false})"}));
  auto hint = processor.model().GetHint("PJSIP/202");
  ASSERT_TRUE(hint);
  EXPECT_EQ(hint->userAgent, "Quillfox Desk 2.4.1");
}

}  // namespace
}  // namespace callvane
