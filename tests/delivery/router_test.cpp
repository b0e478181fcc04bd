// The router end to end over doubles of the queue and the feed and a real
// history file: where each event goes, in which order, what the CDR writer
// stores and publishes, intercept completion, and the stop.
#include "delivery/router.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include "common/log.h"
#include "delivery/base64.h"
#include "delivery/cdr_stream.h"
#include "fakes.h"
#include "history/history.h"

namespace callvane::delivery {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::FakeLongPoll;
using testing::FakeQueue;
using testing::FixedNumbers;
using testing::Published;

namespace fs = std::filesystem;

UniPhoneEvent callsEvent(const std::string& callId, const std::string& from, const std::string& to) {
  auto e = std::make_shared<UniversalCallEvent>();
  e->Time = "2021-05-04T10:15:30+03:00";
  e->Event = std::string(uni::kCallsEvent);
  e->EntireID = callId.substr(0, callId.find('-'));
  e->CallID = callId;
  e->State = "Calling";
  e->From = UniversalCaller("PJSIP/" + from, from);
  e->To = UniversalCaller("", to);
  return {std::string(uni::kCalls), e};
}

UniPhoneEvent presenceEvent(const std::string& number) {
  auto e = std::make_shared<UniversalPresenseEvent>();
  e->Time = "2021-05-04T10:15:30+03:00";
  e->Event = std::string(uni::kPresenceEvent);
  e->Caller = UniversalCaller("PJSIP/" + number, number);
  e->Online = true;
  return {std::string(uni::kPresence), e};
}

UniversalCdrDetail detail(const std::string& callId, UniversalCaller from, UniversalCaller to) {
  UniversalCdrDetail d;
  d.Event = std::string(uni::kCdrDetailEvent);
  d.CallId = callId;
  d.Status = "ANSWER";
  d.Started = "2021-05-04T10:15:3" + callId.substr(callId.size() - 1) + "+03:00";
  d.Answered = d.Started;
  d.Finished = d.Started;
  d.From = std::move(from);
  d.To = std::move(to);
  return d;
}

UniPhoneEvent cdrEvent(const std::string& id, std::vector<UniversalCdrDetail> details) {
  auto e = std::make_shared<UniversalCdrEvent>();
  e->Event = std::string(uni::kCdrEvent);
  e->EntireID = id;
  e->Details = std::move(details);
  return {std::string(uni::kCdr), e};
}

UniPhoneEvent interceptEvent(const std::string& callId, const std::string& from) {
  auto e = std::make_shared<UniversalCallInterceptEvent>();
  e->Call.Event = std::string(uni::kInterceptEvent);
  e->Call.EntireID = callId.substr(0, callId.find('-'));
  e->Call.CallID = callId;
  e->Call.State = "Calling";
  e->Call.From = UniversalCaller("", from);
  e->Call.To = UniversalCaller("@app", "");
  return {std::string(uni::kInterceptIncomplete), e};
}

// A whois answerer: numbers starting with "emp" are employees with the
// extension after it; everyone else is a client of Acme with two people
// responsible, one set by hand.
Expected<std::string> crm(std::string_view, std::string_view request) {
  const std::string text(request);
  const auto start = text.find(":\"") + 2;
  const std::string number = text.substr(start, text.rfind('"') - start);
  if (number.rfind("emp", 0) == 0) {
    return R"({"Data":{"is_employee":true,"Extension":")" + number.substr(3) + R"("}})";
  }
  return std::string(
      R"({"Data":{"Client":"Acme","Responsible":[{"Assigned":"manual","Employee":"Ann","Extension":"201"},)"
      R"({"Assigned":"auto","Employee":"Bob","Extension":"202"}]}})");
}

class RouterTest : public ::testing::Test {
 protected:
  RouterTest() {
    dir_ = fs::temp_directory_path() / ("callvane-delivery-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto db = ConnectToDB((dir_ / "history.db").string());
    EXPECT_TRUE(db);
    history_ = std::make_unique<History>(std::move(*db));
  }
  ~RouterTest() override {
    if (router_) router_->Stop();
    EXPECT_FALSE(history_->Close());
    fs::remove_all(dir_);
  }

  void start(FakeQueue::Answer answer = crm, std::chrono::milliseconds whoisDelay = 0ms,
             std::set<std::string> subscribed = {}, RouterOptions routerOptions = {},
             WhoisOptions whoisOptions = {}) {
    mq_ = std::make_unique<FakeQueue>(std::move(answer), whoisDelay);
    whois_ = std::make_unique<Whois>(*mq_, whoisOptions);
    filter_ = std::make_unique<FixedNumbers>(std::move(subscribed));
    routerOptions.routeThread = routeThread_;
    router_ = std::make_unique<Router>(*mq_, history_.get(), nullptr, *whois_, filter_.get(), routerOptions);
    router_->setLongPoll(&lp_);
    if (metrics_) {
      EXPECT_FALSE(router_->attachMetrics(*metrics_));
    }
    router_->Start();
  }

  // Hands a batch over as the processor does: routed on this thread, or
  // handed to the router's own.
  bool hand(std::vector<UniPhoneEvent> batch) {
    return routeThread_ ? router_->handler().send(std::move(batch)) : router_->Route(batch);
  }
  void emit(const UniPhoneEvent& event) { ASSERT_TRUE(hand({event})); }

  std::vector<std::string> subjects() const {
    std::vector<std::string> out;
    for (const auto& p : mq_->published()) out.push_back(p.subject);
    return out;
  }

  std::vector<std::string> section(const std::string& name) {
    std::vector<std::string> out;
    auto records = history_->GetRange(name, "", 100);
    EXPECT_TRUE(records);
    for (const auto& r : *records) out.push_back(r.json());
    return out;
  }
  std::vector<Detail> details(const std::string& name) {
    auto got = history_->GetReverse(name, 100);
    EXPECT_TRUE(got);
    return got ? *got : std::vector<Detail>{};
  }

  fs::path dir_;
  std::unique_ptr<History> history_;
  std::unique_ptr<FakeQueue> mq_;
  std::unique_ptr<Whois> whois_;
  std::unique_ptr<FixedNumbers> filter_;
  FakeLongPoll lp_;
  metrics::Registry* metrics_ = nullptr;  // counts the routed events when set before start()
  // false: the batches are routed on the caller's thread, as the service
  // does; true: on the router's own thread.
  bool routeThread_ = false;
  std::unique_ptr<Router> router_;
};

// What must hold wherever the routing runs.
class RouterModeTest : public RouterTest, public ::testing::WithParamInterface<bool> {
 protected:
  RouterModeTest() { routeThread_ = GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Routing, RouterModeTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "OnItsOwnThread" : "OnTheCallersThread");
                         });

TEST_F(RouterTest, MetricsCountRoutedEventsByName) {
  metrics::Registry registry;
  metrics_ = &registry;
  start();
  emit(callsEvent("1.1-1", "201", "203"));
  emit(presenceEvent("201"));
  emit(callsEvent("1.1-1", "201", "203"));
  router_->Stop();
  EXPECT_EQ(registry.render(),
            "# HELP callvane_universal_events_total Universal events routed, by name.\n"
            "# TYPE callvane_universal_events_total counter\n"
            "callvane_universal_events_total{name=\"calls\"} 2\n"
            "callvane_universal_events_total{name=\"presence\"} 1\n");
}

TEST_P(RouterModeTest, EachEventGoesToItsSubjectsInOrder) {
  start(crm, 0ms, {"202"});
  const UniPhoneEvent quiet = callsEvent("1.1-1", "201", "203");     // nobody subscribed
  const UniPhoneEvent watched = callsEvent("1.2-1", "201", "202");   // 202 is subscribed
  const UniPhoneEvent presence = presenceEvent("201");
  emit(quiet);
  emit(watched);
  emit(presence);
  router_->Stop();
  EXPECT_EQ(subjects(), (std::vector<std::string>{
                            "provider.v1.calls", "provider.v1.service.calls",                               // quiet
                            "provider.v1.calls", "crm.v1.cmd.call_notify", "provider.v1.service.calls",     // watched
                            "provider.v1.presence", "crm.v1.cmd.call_notify",                              // presence
                        }));
  const auto all = mq_->published();
  EXPECT_EQ(all[0].data, quiet.payload->json());
  EXPECT_EQ(all[1].data, quiet.payload->json());
  // A notification names the subject and carries the published bytes in Base64.
  for (const auto& [index, event] : {std::pair{3, &watched}, std::pair{6, &presence}}) {
    const std::string subject = "provider.v1." + event->name;
    EXPECT_EQ(all[index].data, callNotifyPayload(subject, event->payload->json()));
    EXPECT_EQ(all[index].data,
              R"({"subject":")" + subject + R"(","payload":")" + base64Encode(event->payload->json()) + "\"}");
  }
  const auto feed = lp_.events();
  ASSERT_EQ(feed.size(), 2u) << "the feed gets what the CRM is told";
  EXPECT_EQ(feed[0].subject, "events");
  EXPECT_EQ(feed[0].data, watched.payload->json());
  EXPECT_EQ(feed[1].data, presence.payload->json());
  EXPECT_EQ(router_->routed(), 3u);
}

// The events one batch of AMI events caused reach the queue in one hand-over,
// in routing order, and a record's details still follow the record.
TEST_P(RouterModeTest, EventsOfABatchArePublishedTogetherInOrder) {
  start();
  ASSERT_TRUE(hand(
      {callsEvent("3.1-1", "201", "203"), presenceEvent("201"),
       cdrEvent("3.1", {detail("3.1-1", UniversalCaller("PJSIP/201", "201"), UniversalCaller("PJSIP/203", "203"))})}));
  ASSERT_TRUE(eventually([&] { return mq_->published("provider.v1.cdr.detail").size() == 1; }));
  emit(presenceEvent("202"));
  router_->Stop();
  EXPECT_EQ(subjects(), (std::vector<std::string>{
                            "provider.v1.calls", "provider.v1.service.calls",  // calls
                            "provider.v1.presence", "crm.v1.cmd.call_notify",  // presence
                            "provider.v1.cdr", "crm.v1.cmd.call_notify",       // cdr
                            "provider.v1.cdr.detail",                          // from the CDR writer
                            "provider.v1.presence", "crm.v1.cmd.call_notify",  // the next batch
                        }));
  // The router's two hand-overs, and between them the CDR writer's: the
  // details of the records it stored together go out in one batch too.
  EXPECT_EQ(mq_->batchSizes(), (std::vector<std::size_t>{6, 1, 2}));
}

// Routed on the caller's thread, a batch is out by the time Route returns:
// published, on the feed and seen by the tap, all on that thread. A stopped
// router refuses the next batch.
TEST_F(RouterTest, RouteDeliversTheBatchBeforeItReturns) {
  struct Tap final : EventTap {
    std::vector<std::pair<std::string, std::thread::id>> seen;  // by the routing thread only
    void routed(std::string_view name, std::string_view) override {
      seen.emplace_back(std::string(name), std::this_thread::get_id());
    }
  } tap;
  start();
  router_->setTap(&tap);
  ASSERT_TRUE(router_->Route({callsEvent("3.2-1", "201", "203"), presenceEvent("201")}));
  EXPECT_EQ(subjects(), (std::vector<std::string>{"provider.v1.calls", "provider.v1.service.calls",
                                                  "provider.v1.presence", "crm.v1.cmd.call_notify"}));
  EXPECT_EQ(lp_.events().size(), 1u);
  ASSERT_EQ(tap.seen.size(), 2u);
  for (const auto& [name, thread] : tap.seen) EXPECT_EQ(thread, std::this_thread::get_id()) << name;
  router_->Stop();
  EXPECT_FALSE(router_->Route({presenceEvent("202")}));
  EXPECT_EQ(subjects().size(), 4u);
}

TEST_F(RouterTest, CdrIsStoredCompletedPerEmployeeAndPublishedBeforeItsDetails) {
  start();
  // 201 calls outside; a Local channel (an employee's mobile, by the CRM)
  // reaches 202.
  const UniPhoneEvent cdr = cdrEvent(
      "1.1", {detail("1.1-1", UniversalCaller("PJSIP/201", "201"), UniversalCaller("", "+74951234567")),
              detail("1.1-2", UniversalCaller("@app", "emp205"), UniversalCaller("PJSIP/202", "202"))});
  emit(cdr);
  ASSERT_TRUE(eventually([&] { return mq_->published("provider.v1.cdr.detail").size() == 2; }));
  const auto subs = subjects();
  ASSERT_EQ(subs.size(), 4u);
  EXPECT_EQ(subs[0], "provider.v1.cdr");
  EXPECT_EQ(subs[1], "crm.v1.cmd.call_notify");
  EXPECT_EQ(mq_->published()[0].data, cdr.payload->json());

  // The main record keeps the numbers as the PBX gave them.
  const auto main = section("history");
  ASSERT_EQ(main.size(), 1u);
  EXPECT_NE(main[0].find(R"("number":"emp205")"), std::string::npos) << main[0];
  // Employees' lists hold the completed details; "@app" and outside sides are not stored.
  ASSERT_EQ(details("users/user_201").size(), 1u);
  EXPECT_EQ(details("users/user_201")[0].Cdr.CallId, "1.1-1");
  ASSERT_EQ(details("users/user_205").size(), 1u);
  EXPECT_EQ(details("users/user_205")[0].Cdr.From, UniversalCaller("205", "205"));
  EXPECT_EQ(details("users/user_202").size(), 1u);
  EXPECT_TRUE(details("users/user_emp205").empty());
  EXPECT_TRUE(details("users/user_+74951234567").empty());
  // The published details are the completed ones, in order.
  const auto published = mq_->published("provider.v1.cdr.detail");
  EXPECT_EQ(published[0].data, cdr.as<UniversalCdrEvent>()->Details[0].json());
  EXPECT_NE(published[1].data.find(R"("from":{"extension":"205","number":"205"})"), std::string::npos)
      << published[1].data;

  // The same outside number later the same day: answered from the cache.
  emit(cdrEvent("1.2", {detail("1.2-1", UniversalCaller("", "+74951234567"), UniversalCaller("PJSIP/203", "203"))}));
  ASSERT_TRUE(eventually([&] { return mq_->published("provider.v1.cdr.detail").size() == 3; }));
  int asked = 0;
  for (const auto& r : mq_->requests()) asked += r.data == R"({"Number":"+74951234567"})";
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(router_->cdrsWritten(), 2u);
}

TEST_F(RouterTest, WithAStreamRecordsGoOutAcknowledgedWithMessageIdsAndNeverPlainly) {
  // The stream is made sure of with an info request; the fake CRM answers
  // whois as usual.
  auto answer = [](std::string_view subject, std::string_view request) -> Expected<std::string> {
    if (subject.rfind("$JS.API.STREAM.INFO.", 0) == 0) {
      return std::string(R"({"config":{"name":"CDR","subjects":["provider.v1.cdr","provider.v1.cdr.detail"]},)"
                         R"("state":{"messages":0}})");
    }
    return crm(subject, request);
  };
  mq_ = std::make_unique<FakeQueue>(answer);
  CdrStreamOptions streamOptions;
  streamOptions.stream.name = "CDR";
  CdrStream stream(*mq_, streamOptions);
  ASSERT_FALSE(stream.Start());
  RouterOptions options;
  options.stream = &stream;
  whois_ = std::make_unique<Whois>(*mq_);
  filter_ = std::make_unique<FixedNumbers>(std::set<std::string>{});
  router_ = std::make_unique<Router>(*mq_, history_.get(), nullptr, *whois_, filter_.get(), options);
  router_->Start();

  const UniPhoneEvent first = cdrEvent(
      "7.1", {detail("7.1-1", UniversalCaller("PJSIP/201", "201"), UniversalCaller("", "+74951234567")),
              detail("7.1-2", UniversalCaller("@app", "emp205"), UniversalCaller("PJSIP/202", "202"))});
  const UniPhoneEvent second = cdrEvent("7.2", {detail("7.2-1", UniversalCaller("PJSIP/203", "203"),
                                                       UniversalCaller("PJSIP/204", "204"))});
  emit(first);
  emit(second);
  ASSERT_TRUE(eventually([&] { return stream.acknowledged() == 5; }));
  EXPECT_EQ(stream.waiting(), 0u);
  const auto streamed = mq_->streamed();
  const std::vector<std::pair<std::string, std::string>> want = {{"provider.v1.cdr", "7.1"},
                                                                 {"provider.v1.cdr.detail", "7.1.7.1-1"},
                                                                 {"provider.v1.cdr.detail", "7.1.7.1-2"},
                                                                 {"provider.v1.cdr", "7.2"},
                                                                 {"provider.v1.cdr.detail", "7.2.7.2-1"}};
  ASSERT_EQ(streamed.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(streamed[i].subject, want[i].first) << i;
    EXPECT_EQ(streamed[i].id, want[i].second) << i;
  }
  // The record as routed; its details as completed.
  EXPECT_EQ(streamed[0].data, first.payload->json());
  EXPECT_NE(streamed[2].data.find(R"("from":{"extension":"205","number":"205"})"), std::string::npos);
  // Nothing of the records is published at most once beside the stream; the
  // CRM is still notified.
  EXPECT_TRUE(mq_->published("provider.v1.cdr").empty());
  EXPECT_TRUE(mq_->published("provider.v1.cdr.detail").empty());
  EXPECT_EQ(mq_->published("crm.v1.cmd.call_notify").size(), 2u);
  router_->Stop();
  router_.reset();
  stream.Stop(std::chrono::steady_clock::now());
}

TEST_F(RouterTest, AFailedWhoisLeavesTheRestOfTheCdrUncompleted) {
  start([](std::string_view subject, std::string_view request) -> Expected<std::string> {
    if (request.find("emp206") != std::string_view::npos) return Error(ErrorKind::Timeout, "nats: timeout");
    return crm(subject, request);
  });
  emit(cdrEvent("2.1", {detail("2.1-1", UniversalCaller("@app", "emp206"), UniversalCaller("@app", "emp207")),
                        detail("2.1-2", UniversalCaller("@app", "emp208"), UniversalCaller("PJSIP/202", "202"))}));
  ASSERT_TRUE(eventually([&] { return mq_->published("provider.v1.cdr.detail").size() == 2; }));
  EXPECT_EQ(mq_->requests().size(), 1u) << "nothing is asked after the first failure";
  EXPECT_TRUE(details("users/user_207").empty());
  EXPECT_TRUE(details("users/user_208").empty());
  EXPECT_EQ(details("users/user_202").size(), 1u);
}

TEST_P(RouterModeTest, InterceptionsAreCompletedOnlyWithAUsableAnswer) {
  // Replies per caller number: a good one, a timeout, not JSON, empty.
  start([](std::string_view subject, std::string_view request) -> Expected<std::string> {
    const std::string r(request);
    if (r.find("+1timeout") != std::string::npos) return Error(ErrorKind::Timeout, "nats: timeout");
    if (r.find("+1garbage") != std::string::npos) return std::string("<html>");
    if (r.find("+1empty") != std::string::npos) return std::string();
    return crm(subject, request);
  });
  for (const char* from : {"<unknown>", "+1timeout", "+1garbage", "+1empty", "+1good"}) {
    emit(interceptEvent(std::string("3.") + from + "-1", from));
  }
  emit(callsEvent("3.9-1", "201", "202"));
  ASSERT_TRUE(eventually([&] { return mq_->published("provider.v1.calls.intercept").size() == 1; }));
  router_->Stop();
  EXPECT_EQ(mq_->published("provider.v1.calls.intercept.incomplete").size(), 5u);
  EXPECT_EQ(mq_->published("provider.v1.calls").size(), 1u);
  const auto done = mq_->published("provider.v1.calls.intercept");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_NE(done[0].data.find(R"("from":{"extension":"","number":"+1good"})"), std::string::npos);
  EXPECT_NE(done[0].data.find(R"("client":"Acme","responsible":[{"name":"Ann","number":"201"}])"),
            std::string::npos)
      << done[0].data;
  std::vector<std::string> asked;
  for (const auto& r : mq_->requests()) asked.push_back(r.data);
  EXPECT_EQ(asked.size(), 4u) << "an unknown caller is never asked about";
}

// The "call_id" of a published call or interception.
std::string callIdOf(const std::string& json) {
  const std::string key = R"("call_id":")";
  const auto start = json.find(key);
  if (start == std::string::npos) return {};
  const auto from = start + key.size();
  return json.substr(from, json.find('"', from) - from);
}

// A completed interception goes out without waiting for another event to be
// routed, in the order handed over, and never before its incomplete form:
// also when the router has to wait for room in `intercept` (2 places here)
// while the completion task routes what it completed.
TEST_P(RouterModeTest, CompletedInterceptionsFollowTheirIncompleteFormWithoutFurtherEvents) {
  RouterOptions options;
  options.interceptCapacity = 2;
  start(crm, 0ms, {}, options);
  constexpr std::size_t kCalls = 40;
  std::vector<UniPhoneEvent> batch;
  for (std::size_t i = 0; i < kCalls; ++i) {
    batch.push_back(interceptEvent("8." + std::to_string(100 + i) + "-1", "+1" + std::to_string(i)));
  }
  ASSERT_TRUE(hand(batch));
  ASSERT_TRUE(eventually([&] { return mq_->published("provider.v1.calls.intercept").size() == kCalls; }, 30s));
  const auto all = mq_->published();
  std::map<std::string, std::size_t> incompleteAt;
  std::size_t completed = 0;
  for (std::size_t k = 0; k < all.size(); ++k) {
    const std::string id = callIdOf(all[k].data);
    if (all[k].subject == "provider.v1.calls.intercept.incomplete") incompleteAt[id] = k;
    if (all[k].subject != "provider.v1.calls.intercept") continue;
    EXPECT_EQ(id, "8." + std::to_string(100 + completed) + "-1");
    ++completed;
    auto incomplete = incompleteAt.find(id);
    EXPECT_TRUE(incomplete != incompleteAt.end()) << id << " completed before it was published incomplete";
  }
  EXPECT_EQ(incompleteAt.size(), kCalls);
}

// A silent CRM holds the completion task, and the router waits for room in
// `intercept` (one place) with the processor's batch in hand. A stop still
// ends promptly, and the rest of that batch is routed first.
TEST_P(RouterModeTest, StopEndsAWaitForRoomInInterceptPromptly) {
  RouterOptions options;
  options.interceptCapacity = 1;
  start(crm, 30s, {}, options);
  std::atomic<bool> returned{false};
  std::thread processor([&] {
    std::vector<UniPhoneEvent> batch;
    for (int i = 0; i < 5; ++i) {
      batch.push_back(interceptEvent("9." + std::to_string(i) + "-1", "+1" + std::to_string(i)));
    }
    batch.push_back(callsEvent("9.9-1", "201", "202"));
    EXPECT_TRUE(hand(std::move(batch)));
    returned.store(true);
  });
  // One interception is with the completion task, one waits in `intercept`:
  // the third finds no room, and what came before it is out.
  ASSERT_TRUE(eventually([&] { return mq_->published("provider.v1.calls.intercept.incomplete").size() >= 3; }));
  std::this_thread::sleep_for(50ms);
  if (!routeThread_) {
    EXPECT_FALSE(returned.load()) << "the processor goes on only once its batch is routed";
  }
  EXPECT_TRUE(mq_->published("provider.v1.calls").empty());
  const auto stopping = std::chrono::steady_clock::now();
  router_->Stop(300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 3s);
  processor.join();
  EXPECT_EQ(mq_->published("provider.v1.calls.intercept.incomplete").size(), 5u);
  EXPECT_EQ(mq_->published("provider.v1.calls").size(), 1u) << "the batch in hand is routed to its end";
  EXPECT_TRUE(mq_->published("provider.v1.calls.intercept").empty());
}

TEST_F(RouterTest, ResponsibleListIsEmptyWhenNobodyWasAssignedByHand) {
  start([](std::string_view, std::string_view) -> Expected<std::string> {
    return std::string(R"({"Data":{"Client":"Acme","Responsible":[{"Assigned":"auto","Employee":"Bob"}]}})");
  });
  emit(interceptEvent("4.1-1", "+1555"));
  emit(interceptEvent("4.2-1", "+1555"));
  ASSERT_TRUE(eventually([&] { return mq_->published("provider.v1.calls.intercept").size() == 2; }));
  EXPECT_NE(mq_->published("provider.v1.calls.intercept")[0].data.find(R"("client":"Acme","responsible":[])"),
            std::string::npos);
  EXPECT_EQ(mq_->requests().size(), 2u) << "interceptions always ask again";
}

// The router may wait for room in the intercept channel while the
// completion task waits to hand a completed event back: with 300
// interceptions arriving at once and each answer taking 50 ms, nothing may
// stall and every interception must come out completed, in order, while the
// other events keep flowing.
TEST_P(RouterModeTest, ThreeHundredInterceptionsWithSlowAnswersDoNotStall) {
  start(crm, 50ms);
  constexpr int kInterceptions = 300;
  std::atomic<int> sent{0};
  std::thread processor([&] {
    for (int i = 0; i < kInterceptions; ++i) {
      const std::string id = "5." + std::to_string(1000 + i);
      if (!hand({interceptEvent(id + "-1", "+1" + std::to_string(i))})) return;
      if (!hand({callsEvent(id + "-2", "201", "202")})) return;
      sent.fetch_add(1);
    }
  });
  // The stream moves on while interceptions are still being completed.
  ASSERT_TRUE(eventually([&] { return mq_->published("provider.v1.calls").size() >= 150; }, 30s));
  EXPECT_LT(mq_->published("provider.v1.calls.intercept").size(), static_cast<std::size_t>(kInterceptions));
  processor.join();
  EXPECT_EQ(sent.load(), kInterceptions);
  ASSERT_TRUE(eventually(
      [&] { return mq_->published("provider.v1.calls.intercept").size() == static_cast<std::size_t>(kInterceptions); },
      60s));
  const auto done = mq_->published("provider.v1.calls.intercept");
  for (int i = 0; i < kInterceptions; ++i) {
    const std::string id = "5." + std::to_string(1000 + i) + "-1";
    EXPECT_NE(done[i].data.find("\"call_id\":\"" + id + "\""), std::string::npos) << i << ": " << done[i].data;
    EXPECT_NE(done[i].data.find(R"("client":"Acme")"), std::string::npos);
  }
  EXPECT_EQ(mq_->published("provider.v1.calls").size(), static_cast<std::size_t>(kInterceptions));
}

TEST_P(RouterModeTest, StopStoresWaitingRecordsAndDoesNotWaitForTheCrm) {
  // The CRM takes 30 s per answer: far longer than any stop may take.
  start(crm, 30s);
  for (int i = 0; i < 5; ++i) {
    const std::string id = "6." + std::to_string(i);
    // Details are keyed by their start time, which the call id's last digit sets here.
    emit(cdrEvent(id, {detail(id + "-" + std::to_string(i + 1), UniversalCaller("PJSIP/201", "201"),
                              UniversalCaller("", "+2" + id))}));
  }
  emit(interceptEvent("6.9-1", "+1999"));
  const auto start = std::chrono::steady_clock::now();
  router_->Stop(500ms);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 2s);
  EXPECT_EQ(section("history").size(), 5u) << "every record the router took is stored";
  EXPECT_EQ(details("users/user_201").size(), 5u);
  EXPECT_EQ(mq_->published("provider.v1.cdr").size(), 5u);
  EXPECT_EQ(mq_->published("provider.v1.cdr.detail").size(), 5u);
  EXPECT_EQ(mq_->published("provider.v1.calls.intercept.incomplete").size(), 1u);
  EXPECT_TRUE(mq_->published("provider.v1.calls.intercept").empty());
  // A late event is refused, not lost in a queue.
  EXPECT_FALSE(hand({callsEvent("6.8-1", "201", "202")}));
}

// Records that come close together (calls ending at once on a busy PBX)
// share one history commit; the first, coming alone, is stored at once.
// Every record keeps its number in routing order and its details go out
// after it, in order.
TEST_P(RouterModeTest, RecordsComingTogetherShareOneCommitInRoutingOrder) {
  RouterOptions options;
  options.cdrGather = 3s;
  start(crm, 0ms, {}, options);
  constexpr int kRecords = 10;
  const std::uint64_t before = history_->Generation();
  for (int i = 0; i < kRecords; ++i) {
    const std::string id = "8." + std::to_string(i);
    emit(cdrEvent(id, {detail(id + "-" + std::to_string(i), UniversalCaller("PJSIP/201", "201"),
                              UniversalCaller("PJSIP/202", "202"))}));
    // Apart, as calls end: each would have a commit of its own.
    std::this_thread::sleep_for(30ms);
  }
  ASSERT_TRUE(eventually([&] { return router_->cdrsWritten() == kRecords; }));
  // The details go out after the commit that counts the records written.
  ASSERT_TRUE(eventually([&] {
    const auto published = mq_->published();
    return std::count_if(published.begin(), published.end(),
                         [](const auto& p) { return p.subject == "provider.v1.cdr.detail"; }) == kRecords;
  }));
  // Each commit moves the generation by two: the first record's, then one
  // for all the others.
  EXPECT_EQ(history_->Generation() - before, 4u);
  const auto main = section("history");
  ASSERT_EQ(main.size(), static_cast<std::size_t>(kRecords));
  for (int i = 0; i < kRecords; ++i) {
    EXPECT_NE(main[i].find(R"({"no":")" + std::to_string(i + 1) + R"(",)"), std::string::npos) << main[i];
    EXPECT_NE(main[i].find(R"("entire_id":"8.)" + std::to_string(i) + '"'), std::string::npos) << main[i];
  }
  EXPECT_EQ(details("users/user_201").size(), static_cast<std::size_t>(kRecords));
  EXPECT_EQ(details("users/user_202").size(), static_cast<std::size_t>(kRecords));
  // "cdr <entire id>" and "detail <call id>" in publishing order.
  auto textOf = [](const std::string& json, const std::string& key) {
    const auto from = json.find("\"" + key + "\":\"") + key.size() + 4;
    return json.substr(from, json.find('"', from) - from);
  };
  std::vector<std::string> order;
  for (const auto& p : mq_->published()) {
    if (p.subject == "provider.v1.cdr") order.push_back("cdr " + textOf(p.data, "entire_id"));
    if (p.subject == "provider.v1.cdr.detail") order.push_back("detail " + textOf(p.data, "call_id"));
  }
  std::size_t next = 0;  // details go out in routing order, each after its record
  for (std::size_t at = 0; at < order.size(); ++at) {
    if (order[at].rfind("detail ", 0) != 0) continue;
    const std::string id = "8." + std::to_string(next);
    EXPECT_EQ(order[at], "detail " + id + "-" + std::to_string(next)) << at;
    ++next;
    EXPECT_NE(std::find(order.begin(), order.begin() + std::ptrdiff_t(at), "cdr " + id),
              order.begin() + std::ptrdiff_t(at))
        << id << " published before its record";
  }
  EXPECT_EQ(next, static_cast<std::size_t>(kRecords));
}

// A stop does not wait out a gathering: the records waiting for the commit
// are stored and their details published, promptly.
TEST_P(RouterModeTest, StopStoresTheRecordsGatheringForACommit) {
  RouterOptions options;
  options.cdrGather = 30s;
  start(crm, 0ms, {}, options);
  emit(cdrEvent("9.0", {detail("9.0-0", UniversalCaller("PJSIP/201", "201"), UniversalCaller("PJSIP/202", "202"))}));
  // Alone, the first is not held back.
  ASSERT_TRUE(eventually([&] { return router_->cdrsWritten() == 1; }));
  for (int i = 1; i < 5; ++i) {
    const std::string id = "9." + std::to_string(i);
    emit(cdrEvent(id, {detail(id + "-" + std::to_string(i), UniversalCaller("PJSIP/201", "201"),
                              UniversalCaller("PJSIP/202", "202"))}));
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(router_->cdrsWritten(), 1u) << "the others gather";
  const auto start = std::chrono::steady_clock::now();
  router_->Stop(500ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(router_->cdrsWritten(), 5u);
  EXPECT_EQ(section("history").size(), 5u);
  EXPECT_EQ(details("users/user_201").size(), 5u);
  const auto published = mq_->published("provider.v1.cdr.detail");
  ASSERT_EQ(published.size(), 5u);
  for (std::size_t i = 0; i < published.size(); ++i) {
    EXPECT_NE(published[i].data.find(R"("call_id":"9.)" + std::to_string(i) + "-"), std::string::npos) << i;
  }
}

// A stop with many records waiting stores what its budget allows and names
// every record it had to leave (each already published with its details).
TEST_F(RouterTest, StopLeavesNoRecordUnaccounted) {
  std::ostringstream logged;
  log::setConsoleStream(&logged);
  start(crm, 30s);
  constexpr int kRecords = 60;
  for (int i = 0; i < kRecords; ++i) {
    const std::string id = "7." + std::to_string(i);
    emit(cdrEvent(id, {detail(id + "-" + std::to_string(i % 10), UniversalCaller("PJSIP/201", "201"),
                              UniversalCaller("", "+3" + id))}));
  }
  router_->Stop(50ms);
  log::setConsoleStream(nullptr);
  std::size_t notStored = 0;
  for (std::size_t at = logged.str().find("cdr not stored at shutdown"); at != std::string::npos;
       at = logged.str().find("cdr not stored at shutdown", at + 1)) {
    ++notStored;
  }
  EXPECT_EQ(section("history").size() + notStored, static_cast<std::size_t>(kRecords));
  EXPECT_EQ(mq_->published("provider.v1.cdr.detail").size(), static_cast<std::size_t>(kRecords));
}

// Counts the lines of `text` that contain `what`.
std::size_t countOf(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A record with one detail from an outside number (asked about) to extension 201.
UniPhoneEvent outsideCall(const std::string& id, const std::string& from) {
  return cdrEvent(id, {detail(id + "-1", UniversalCaller("", from), UniversalCaller("PJSIP/201", "201"))});
}

// Answers come back in an order unrelated to the routing order (each number
// takes its own time): the history numbers, the records' order and every
// cdr before its details still follow the routing order.
TEST_F(RouterTest, ConcurrentWhoisKeepsHistoryNumberingInRoutingOrder) {
  start([](std::string_view subject, std::string_view request) -> Expected<std::string> {
    const std::string r(request);
    const int n = std::stoi(r.substr(r.find("emp") + 3));
    std::this_thread::sleep_for(std::chrono::milliseconds((n * 37) % 60));
    return crm(subject, request);
  });
  constexpr int kRecords = 120;
  for (int i = 0; i < kRecords; ++i) {
    const std::string id = "8." + std::to_string(100 + i);
    emit(cdrEvent(id, {detail(id + "-" + std::to_string(i % 10), UniversalCaller("@app", "emp" + std::to_string(300 + i)),
                              UniversalCaller("PJSIP/201", "201"))}));
  }
  ASSERT_TRUE(eventually([&] { return router_->cdrsWritten() == kRecords; }, 60s));
  ASSERT_TRUE(eventually([&] { return mq_->published("provider.v1.cdr.detail").size() == kRecords; }));
  auto records = history_->GetRange("history", "", 1000);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), static_cast<std::size_t>(kRecords));
  std::vector<std::string> cdrs, details;
  for (const auto& p : mq_->published()) {
    if (p.subject == "provider.v1.cdr") cdrs.push_back(p.data.substr(p.data.find("\"entire_id\":\"") + 13, 5));
    if (p.subject == "provider.v1.cdr.detail") {
      details.push_back(p.data.substr(p.data.find("\"call_id\":\"") + 11, 5));
      // Its record went out before it.
      EXPECT_LT(std::find(cdrs.begin(), cdrs.end(), details.back()) - cdrs.begin(), static_cast<long>(cdrs.size()));
    }
  }
  for (int i = 0; i < kRecords; ++i) {
    const std::string id = "8." + std::to_string(100 + i);
    EXPECT_EQ((*records)[i].No, std::to_string(i + 1));
    EXPECT_EQ((*records)[i].Cdr.EntireID, id);
    // The main record keeps the number as emitted; the published detail is completed.
    EXPECT_EQ((*records)[i].Cdr.Details[0].From.Number, "emp" + std::to_string(300 + i));
    EXPECT_EQ(details[i], id);
    EXPECT_EQ(this->details("users/user_" + std::to_string(300 + i)).size(), 1u) << id;
  }
}

// A CRM that takes every request and answers none: after a short run of
// time-outs the writer stops asking, every record is stored at once without
// CRM data while the router takes events at the rate sent, and the first
// probe the CRM answers resumes completion. Each change is logged once.
TEST_F(RouterTest, SilentCrmIsRecognisedAndRecordsAreStoredWithoutWaiting) {
  std::ostringstream logged;
  log::setConsoleStream(&logged);
  auto crmUp = std::make_shared<std::atomic<bool>>(false);
  WhoisOptions whoisOptions;
  whoisOptions.timeout = 400ms;
  whoisOptions.probeInterval = 200ms;
  start(
      [crmUp](std::string_view subject, std::string_view request) -> Expected<std::string> {
        if (!crmUp->load()) {
          std::this_thread::sleep_for(400ms);
          return Error(ErrorKind::Timeout, "nats: timeout");
        }
        return crm(subject, request);
      },
      0ms, {}, {}, whoisOptions);
  constexpr int kRecords = 400;
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < kRecords; ++i) {
    emit(outsideCall("9." + std::to_string(1000 + i), "+7" + std::to_string(1000 + i)));
    emit(callsEvent("9." + std::to_string(1000 + i) + "-2", "201", "202"));
  }
  const auto took = std::chrono::steady_clock::now() - started;
  // Every record is stored, none waiting for the CRM after the first run.
  ASSERT_TRUE(eventually([&] { return router_->cdrsWritten() == kRecords; }, 30s));
  EXPECT_LT(took, 10s) << "the router waited on the CRM";
  EXPECT_FALSE(whois_->answering());
  EXPECT_LT(mq_->requests().size(), 100u) << "the silent CRM was asked about every record";
  EXPECT_EQ(*history_->LastNumber("history"), static_cast<std::uint64_t>(kRecords));
  // The CRM comes back: a probe finds it, later records are completed.
  crmUp->store(true);
  for (int i = 0; i < 200 && !whois_->answering(); ++i) {
    emit(outsideCall("9." + std::to_string(2000 + i), "+8" + std::to_string(i)));
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(whois_->answering());
  emit(cdrEvent("9.3000", {detail("9.3000-1", UniversalCaller("@app", "emp555"), UniversalCaller("PJSIP/201", "201"))}));
  ASSERT_TRUE(eventually([&] { return details("users/user_555").size() == 1; }));
  router_->Stop();
  log::setConsoleStream(nullptr);
  EXPECT_EQ(countOf(logged.str(), "CRM not answering whois: records stored without CRM data"), 1u) << logged.str();
  EXPECT_EQ(countOf(logged.str(), "CRM answers whois again"), 1u);
  const CrmState state = whois_->crmState();
  EXPECT_TRUE(state.answering);
  EXPECT_GT(state.sinceUnixNanos, 0);
}

// A CRM that answers every request just inside the limit: every record is
// completed, and the records do not queue up one time-out after another.
TEST_F(RouterTest, SlowButAnsweringCrmCompletesEveryRecord) {
  WhoisOptions whoisOptions;
  whoisOptions.timeout = 1000ms;
  start(crm, 900ms, {}, {}, whoisOptions);
  constexpr int kRecords = 64;
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < kRecords; ++i) {
    const std::string id = "10." + std::to_string(100 + i);
    emit(cdrEvent(id, {detail(id + "-1", UniversalCaller("@app", "emp" + std::to_string(600 + i)),
                              UniversalCaller("PJSIP/201", "201"))}));
  }
  ASSERT_TRUE(eventually([&] { return router_->cdrsWritten() == kRecords; }, 60s));
  // One at a time this would take a minute; 32 at a time, a few seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  EXPECT_TRUE(whois_->answering());
  for (int i = 0; i < kRecords; ++i) EXPECT_EQ(details("users/user_" + std::to_string(600 + i)).size(), 1u) << i;
}

// While the writer is behind, the status shows the waiting records and the
// age of the oldest; a full backlog makes the writer store without the CRM.
TEST_F(RouterTest, BacklogIsShownAndAFullOneIsStoredWithoutTheCrm) {
  std::ostringstream logged;
  log::setConsoleStream(&logged);
  RouterOptions options;
  options.cdrCapacity = 8;
  WhoisOptions whoisOptions;
  whoisOptions.timeout = 3s;
  whoisOptions.failuresToStop = 1000;  // the CRM counts as answering throughout
  start(crm, 2s, {}, options, whoisOptions);
  for (int i = 0; i < 40; ++i) emit(outsideCall("11." + std::to_string(100 + i), "+9" + std::to_string(i)));
  const Router::Backlog backlog = router_->backlog();
  EXPECT_GT(backlog.records, 0u);
  // The age grows while records wait; a fast writer may have taken them all first.
  ASSERT_TRUE(eventually([&] {
    const Router::Backlog now = router_->backlog();
    return now.oldestAge > 100ms || now.records == 0;
  }));
  ASSERT_TRUE(eventually([&] { return router_->cdrsWritten() == 40; }, 30s));
  EXPECT_TRUE(eventually([&] { return router_->backlog().records == 0; }));
  router_->Stop();
  log::setConsoleStream(nullptr);
  EXPECT_EQ(countOf(logged.str(), "cdr backlog full"), 1u) << logged.str();
}

}  // namespace
}  // namespace callvane::delivery
