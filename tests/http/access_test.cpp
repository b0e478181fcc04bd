// Access control over a real server and a real client (libcurl): the token
// table per route group, the cookie a browser's console uses, failures from
// one address slowed down, and a server without tokens open as before.
#include "http/access.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "http/http_server.h"
#include "http/ops_routes.h"
#include "test_support.h"

namespace callvane::http {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// Checks who is let in to which route, at two levels. The fixture's tests run the real HTTP server
// on a loopback port with fake records, commands and subscriptions behind it; start() builds
// server and guard from the given tokens, and get() sends a request and returns what came back.
// The later tests call AccessGuard::check directly and hand it the time, so that windows of a
// minute pass without waiting.
constexpr const char* kControl = "control-Token_0123456789abcdef";
constexpr const char* kRead = "read-token.0123456789ABCDEF";

// The server is set up with pointers to the history, records, commands and subscriptions, so these
// are declared before it and TearDown drops the server while they still exist. The fakes outlive a
// restart within a test.
class AccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    records_ = std::make_unique<FakeRecords>(fs::temp_directory_path() /
                                             ("callvane-access-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name()));
    records_->addFile("rec.mp3", "0123456789");
  }
  void TearDown() override { server_.reset(); }

  // Can be called again once server_ has been reset. Routes and guard go in before Start, so no
  // request arrives ahead of them. The ASSERT at the end leaves only this function, not the
  // calling test.
  void start(AccessOptions access) {
    server_ = SetupHttpServer(&history_, records_.get(), &commands_, &subscriptions_);
    installOpsRoutes(
        server_->server().router(), [] { return ServiceStatus{}; }, registry_);
    feed_ = SetupLongPollServer(*server_, 0);
    // The console's stream and session routes are added by the console; for
    // the guard only their patterns matter.
    server_->server().router().add("/console", Match::Exact, Runs::Inline,
                                   [](Request&, const Reply& reply) { reply.send(textResponse(200, "page")); });
    server_->server().router().add("/console/events", Match::Exact, Runs::Inline,
                                   [](Request&, const Reply& reply) { reply.send(textResponse(200, "stream")); });
    guard_ = std::make_shared<AccessGuard>(std::move(access));
    // A guard that is not enabled is not installed, so requests then meet no access check.
    if (guard_->enabled()) server_->server().setAccessGuard(guard_);
    // Port 0 lets the system pick a free port; url() asks the server which one it got.
    server_->SetAddress("127.0.0.1:0");
    ASSERT_FALSE(server_->Start());
  }
  std::string url(const std::string& target) const {
    return "http://127.0.0.1:" + std::to_string(server_->Port()) + target;
  }
  Fetched get(const std::string& target, const std::vector<std::string>& headers, std::string method = "GET") {
    FetchOptions options;
    options.headers = headers;
    options.method = std::move(method);
    // Every POST carries the same form. Its fields are where the recorded "sub s u 201" and "unsub
    // s" come from.
    if (options.method == "POST") {
      options.headers.push_back("Content-Type: application/x-www-form-urlencoded");
      options.body = "user=u&extension=201&session=s";
    }
    return fetch(url(target), options);
  }

  History history_{std::make_unique<FakeDB>()};
  std::unique_ptr<FakeRecords> records_;
  FakeCommands commands_;
  FakeSubscriptions subscriptions_;
  metrics::Registry registry_;
  std::shared_ptr<AccessGuard> guard_;
  std::unique_ptr<HttpServer> server_;
  std::shared_ptr<delivery::LongPoll> feed_;
};

TEST_F(AccessTest, EachRouteGroupAnswersEachKindOfToken) {
  start({kControl, kRead});
  const std::string bearerControl = std::string("Authorization: Bearer ") + kControl;
  const std::string bearerRead = std::string("Authorization: Bearer ") + kRead;
  const std::string cookieControl = std::string("Cookie: a=b; callvane_token=") + kControl;
  const std::string cookieRead = std::string("Cookie: callvane_token=") + kRead;
  const std::string wrong = "Authorization: Bearer not-the-token";
  const std::string notBearer = std::string("Authorization: Basic ") + kControl;
  struct Route {
    std::string method;
    std::string target;
    long allowed;  // the status when let in
  };
  // /no/such/route is in this group because an unknown path is guarded as well: 401 without a
  // token, 404 only once let in.
  const std::vector<Route> reading = {
      {"GET", "/history/0", 200},        {"GET", "/history/users/201", 200}, {"GET", "/history/files/rec.mp3", 200},
      {"GET", "/events?timeout=1", 200}, {"GET", "/metrics", 200},           {"GET", "/console/events", 200},
      {"GET", "/no/such/route", 404}};
  const std::vector<Route> control = {{"POST", "/pbx/invoke?command=daemon.asterisk.ping", 200},
                                      {"POST", "/pbx/subscribe", 200},
                                      {"POST", "/pbx/unsubscribe", 200}};
  // /status answers 503 for the default ServiceStatus, so here 503 means the request got past the
  // guard.
  const std::vector<Route> open = {{"GET", "/status", 503}, {"GET", "/console", 200}};
  struct Presented {
    std::string name;
    std::vector<std::string> headers;
    long reading;  // 0: the route's own status
    long control;
    long open;
  };
  // 401 means no acceptable token was presented, 403 that the token is known but doesn't reach
  // this group. So the read token gets each reading route's own status, 403 from control, and the
  // usual 503 and 200 from the open routes.
  const std::vector<Presented> table = {
      {"no token", {}, 401, 401, 0},
      {"read token", {bearerRead}, 0, 403, 0},
      {"control token", {bearerControl}, 0, 0, 0},
      {"wrong token", {wrong}, 401, 401, 0},
      {"other scheme", {notBearer}, 401, 401, 0},
      {"cookie, read token", {cookieRead}, 0, 401, 0},
      {"cookie, control token", {cookieControl}, 0, 401, 0},  // a cookie never opens control
  };
  for (const Presented& p : table) {
    for (const auto& [routes, expected] :
         {std::pair{&reading, p.reading}, std::pair{&control, p.control}, std::pair{&open, p.open}}) {
      for (const Route& r : *routes) {
        SCOPED_TRACE(p.name + " " + r.method + " " + r.target);
        const Fetched got = get(r.target, p.headers, r.method);
        ASSERT_EQ(got.error, "");
        EXPECT_EQ(got.status, expected ? expected : r.allowed);
        if (got.status == 401) {
          EXPECT_EQ(got.header("www-authenticate").rfind("Bearer realm=\"callvane\"", 0), 0u);
          EXPECT_EQ(got.body.find(kControl), std::string::npos);
        }
      }
    }
    // Each row's wrong tokens must not add up to a block within the table.
    guard_ = nullptr;
    // The wrong-token row alone is refused ten times, on 7 reading and 3 control requests. The new
    // guard starts counting from zero, while commands_ and subscriptions_ keep what earlier rows
    // recorded.
    server_.reset();
    start({kControl, kRead});
  }
  // Only the control token's row reached the command API and the subscriptions.
  {
    std::lock_guard lock(commands_.mu);
    EXPECT_EQ(commands_.calls.size(), 1u);
  }
  EXPECT_EQ(subscriptions_.taken(), (std::vector<std::string>{"sub s u 201", "unsub s"}));
}

TEST_F(AccessTest, AReadTokenAloneClosesCallControl) {
  // An empty string stands for a token that is not set. The control routes must then stay shut,
  // not fall open.
  start({"", kRead});
  EXPECT_EQ(get("/history/0", {std::string("Authorization: Bearer ") + kRead}).status, 200);
  EXPECT_EQ(
      get("/pbx/invoke?command=daemon.asterisk.ping", {std::string("Authorization: Bearer ") + kRead}, "POST").status,
      403);
  EXPECT_EQ(get("/pbx/invoke?command=daemon.asterisk.ping", {}, "POST").status, 401);
}

TEST_F(AccessTest, WithoutTokensEverythingIsOpenAsBefore) {
  start({});
  EXPECT_EQ(get("/history/0", {}).status, 200);
  EXPECT_EQ(get("/pbx/invoke?command=daemon.asterisk.ping", {}, "POST").body, R"({"result":"PONG"})");
  // A token sent to a server that has none is ignored, not refused.
  EXPECT_EQ(get("/history/0", {"Authorization: Bearer anything"}).status, 200);
}

TEST_F(AccessTest, RepeatedFailuresFromOneAddressAreRefusedForAWhile) {
  AccessOptions options{kControl, kRead};
  options.maxFailures = 5;
  options.failureWindow = std::chrono::seconds(600);  // outlasts the test on any machine
  start(options);
  const std::string wrong = "Authorization: Bearer guess";
  // The fifth failure reaches maxFailures but is itself still answered with 401; the block shows
  // from the sixth request on.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(get("/history/0", {wrong}).status, 401) << i;
  // Blocked now: even the right token is not compared, so guessing on is useless.
  const Fetched blocked = get("/history/0", {std::string("Authorization: Bearer ") + kControl});
  EXPECT_EQ(blocked.status, 429);
  EXPECT_EQ(blocked.header("retry-after"), "600");
  // Health checks carry on.
  EXPECT_EQ(get("/status", {}).status, 503);
}

TEST(AccessGuardTest, TheBlockEndsAfterItsWindowAndOtherAddressesAreNotHeld) {
  AccessOptions options{kControl, kRead};
  options.maxFailures = 3;
  options.failureWindow = std::chrono::seconds(60);
  AccessGuard guard(options);
  auto request = [](const std::string& remote, const std::string& token) {
    Request r;
    r.remote = remote;
    r.headers.emplace_back("Authorization", "Bearer " + token);
    return r;
  };
  const auto t0 = AccessGuard::Clock::time_point() + std::chrono::hours(1);
  // check returns nothing when the request is let in, otherwise the refusal to send. All three
  // failures fall on t0, which fills maxFailures.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(guard.check(request("10.0.0.1", "x"), Access::Read, t0)->status, 401);
  // The block covers the window but not its end: at 59 s the right token is still refused, at
  // exactly 60 s it is let in.
  EXPECT_EQ(guard.check(request("10.0.0.1", kRead), Access::Read, t0 + std::chrono::seconds(59))->status, 429);
  EXPECT_FALSE(guard.check(request("10.0.0.2", kRead), Access::Read, t0 + std::chrono::seconds(1)));
  EXPECT_FALSE(guard.check(request("10.0.0.1", kRead), Access::Read, t0 + std::chrono::seconds(60)));
  // Failures spread wider than the window never add up to a block.
  for (int i = 0; i < 10; ++i) {
    // Failures come 31 s apart, at 120, 151, 182 s and so on, so a 60 s window holds two at most
    // (the third is 62 s after the first), one short of maxFailures.
    const auto t = t0 + std::chrono::seconds(120 + 31 * i);
    EXPECT_EQ(guard.check(request("10.0.0.3", "x"), Access::Read, t)->status, 401) << i;
    if (i % 2 == 1) {
      EXPECT_FALSE(guard.check(request("10.0.0.3", kRead), Access::Read, t));
    }
  }
}

TEST(AccessGuardTest, TokensAreComparedWholeAndConfiguredOnlyWhenHeadersCanCarryThem) {
  EXPECT_TRUE(constantTimeEquals("abc", "abc"));
  // One case each for empty, too short, too long, last byte, first byte and letter case.
  for (const char* other : {"", "ab", "abcd", "abd", "xbc", "ABC"})
    EXPECT_FALSE(constantTimeEquals(other, "abc")) << other;
  EXPECT_FALSE(constantTimeEquals("", ""));  // never configured as a token, but must not match by accident
  for (const char* good : {"a", "Abc-123._~+/=", kControl}) EXPECT_TRUE(validToken(good)) << good;
  // Space, semicolon, comma and quote have a meaning of their own in headers and cookies, where
  // the token has to travel unchanged. 1025 characters is too long, and the last case is not
  // ASCII.
  for (const std::string& bad : {std::string(), std::string("a b"), std::string("a;b"), std::string("a,b"),
                                 std::string("tok\"en"), std::string(1025, 'a'), std::string("caf\xc3\xa9")}) {
    EXPECT_FALSE(validToken(bad)) << bad;
  }
}

}  // namespace
}  // namespace callvane::http
