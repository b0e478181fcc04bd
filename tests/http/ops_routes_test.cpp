// "/status" and "/metrics" served beside the existing routes by the real
// server, with the service's state supplied by a fake source.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "http/http_server.h"
#include "http/ops_routes.h"
#include "test_support.h"

namespace callvane::http {
namespace {

using namespace testing;

// Checks what the status and metrics pages answer when a client fetches them from a server on a
// loopback port. The function below gives a base state with every field the tests rely on filled
// in, and the fixture keeps a copy of it for the server to read on demand. A test changes a field
// or two, stores the result with set(), and then fetches, so the change in the answer can be
// traced to those fields. The metrics tests go through the fixture's registry in the same way.
ServiceStatus healthy() {
  ServiceStatus s;
  s.version = "2.2.7";
  s.ami.loggedIn = true;
  // The half second is there to be dropped: 1620112530.5 s is expected in the body as
  // "2021-05-04T07:15:30Z".
  s.ami.sinceUnixNanos = 1620112530'500000000;  // 2021-05-04T07:15:30.5Z
  s.ami.reconnects = 2;
  s.nats.connected = true;
  s.nats.reconnects = 3;
  s.nats.bufferedBytes = 1234;
  s.history.path = "/var/lib/callvane/history.db";
  s.history.records = 42;
  // The quotes test JSON escaping; they must arrive in the body as \"full\".
  s.history.lastWriteError = "disk \"full\"";
  s.events.ami = 1000;
  s.events.universal = 250;
  // This does not count towards the overall status: the exact document below is still "up" with
  // 200.
  s.crm.answering = false;
  s.crm.sinceUnixNanos = 1620112590'000000000;  // 2021-05-04T07:16:30Z
  s.backlog.records = 17;
  s.backlog.oldestMillis = 5200;
  return s;
}

class OpsRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    status_ = healthy();
    server_ = SetupHttpServer(&history_, nullptr, nullptr, &subscriptions_);
    // The routes are added before Start(), so no request can meet a router that is still being
    // changed.
    installOpsRoutes(
        server_->server().router(),
        [this] {
          // The callback runs for requests while the test thread may be in set(). The copy is made
          // before the lock is released, so a page never mixes two states.
          std::lock_guard lock(mu_);
          return status_;
        },
        registry_);
    server_->SetAddress("127.0.0.1:0");
    // Start() returns an Error that is true on failure. Port 0 lets the system pick a free port,
    // so Port() is read only after this.
    ASSERT_FALSE(server_->Start());
    base_ = "http://127.0.0.1:" + std::to_string(server_->Port());
  }
  void set(const ServiceStatus& s) {
    std::lock_guard lock(mu_);
    status_ = s;
  }

  // Owned by history_, which wraps it in a unique_ptr, so it must not be deleted here. It has to
  // stay declared before history_, whose initializer reads it.
  FakeDB* db_ = new FakeDB;
  History history_{std::unique_ptr<DBWrapper>(db_)};
  FakeSubscriptions subscriptions_;
  metrics::Registry registry_;
  std::mutex mu_;
  ServiceStatus status_;  // guarded by mu_
  // Declared after the history, subscriptions, registry, mutex and status, so it is destroyed
  // before them and its callbacks cannot outlive what they use.
  std::unique_ptr<HttpServer> server_;
  std::string base_;
};

TEST_F(OpsRoutes, StatusIsTheExactDocumentWith200WhileBothLinksAreUp) {
  const Fetched got = fetch(base_ + "/status");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.header("content-type"), "application/json");
  EXPECT_EQ(got.header("cache-control"), "no-store");
  // The whole text is compared, so key order, spacing and the final newline are fixed as well.
  EXPECT_EQ(got.body,
            R"({"status":"up","version":"2.2.7",)"
            R"("ami":{"logged_in":true,"since":"2021-05-04T07:15:30Z","reconnects":2},)"
            R"("nats":{"connected":true,"reconnects":3,"buffered_bytes":1234},)"
            R"("history":{"path":"/var/lib/callvane/history.db","records":42,"last_write_error":"disk \"full\""},)"
            R"("events":{"ami":1000,"universal":250},)"
            R"("crm":{"answering":false,"since":"2021-05-04T07:16:30Z"},"cdr_backlog":{"records":17,"oldest_ms":5200}})"
            "\n");
}

// A write error alone keeps 200 (the next write may succeed); a history file
// lost from its path while in use is 503 until restart, with its text.
TEST_F(OpsRoutes, StatusIs503OnceTheHistoryFileWasLost) {
  ServiceStatus s = healthy();
  // Both links stay up here, so the 503 comes from this flag alone.
  s.history.fileLost = true;
  s.history.lastWriteError = "history file /h.db was deleted while in use";
  set(s);
  const Fetched got = fetch(base_ + "/status");
  EXPECT_EQ(got.status, 503);
  EXPECT_NE(got.body.find(R"("status":"down")"), std::string::npos) << got.body;
  EXPECT_NE(got.body.find(R"("last_write_error":"history file /h.db was deleted while in use")"), std::string::npos)
      << got.body;
}

TEST_F(OpsRoutes, StatusIs503WhenEitherLinkIsDown) {
  struct Case {
    const char* name;
    bool ami, nats;
    long status;
  };
  // All four combinations: only both links up gives 200.
  for (const Case& c : {Case{"both up", true, true, 200}, Case{"ami down", false, true, 503},
                        Case{"nats down", true, false, 503}, Case{"both down", false, false, 503}}) {
    SCOPED_TRACE(c.name);
    ServiceStatus s = healthy();
    s.ami.loggedIn = c.ami;
    s.nats.connected = c.nats;
    set(s);
    const Fetched got = fetch(base_ + "/status");
    EXPECT_EQ(got.status, c.status);
    // The body tells why, whatever the status.
    EXPECT_NE(got.body.find(c.status == 200 ? R"("status":"up")" : R"("status":"down")"), std::string::npos);
    EXPECT_NE(got.body.find(std::string(R"("logged_in":)") + (c.ami ? "true" : "false")), std::string::npos);
    EXPECT_NE(got.body.find(std::string(R"("connected":)") + (c.nats ? "true" : "false")), std::string::npos);
  }
}

TEST_F(OpsRoutes, AnAmiLinkNeverLoggedInHasNoSinceTime) {
  ServiceStatus s = healthy();
  s.ami.loggedIn = false;
  // Zero stands for "no time yet" and must come out as null, not as a date in 1970.
  s.ami.sinceUnixNanos = 0;
  set(s);
  EXPECT_NE(fetch(base_ + "/status").body.find(R"("ami":{"logged_in":false,"since":null,)"), std::string::npos);
}

TEST_F(OpsRoutes, MetricsRenderTheRegistryAsItIsNow) {
  // Registered while the server is already running, and still expected on the page.
  metrics::Counter* events = registry_.counter("callvane_test_events_total", "Events.").value();
  events->inc(5);
  Fetched got = fetch(base_ + "/metrics");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  // Equal only because nothing changes the registry between the fetch and this second rendering.
  EXPECT_EQ(got.body, registry_.render());
  EXPECT_NE(got.body.find("callvane_test_events_total 5\n"), std::string::npos);
  events->inc();
  EXPECT_NE(fetch(base_ + "/metrics").body.find("callvane_test_events_total 6\n"), std::string::npos);
}

TEST_F(OpsRoutes, OnlyReadingMethodsAndExactPathsAreServed) {
  for (const char* path : {"/status", "/metrics"}) {
    SCOPED_TRACE(path);
    FetchOptions head;
    head.method = "HEAD";
    EXPECT_EQ(fetch(base_ + path, head).status, 200);
    for (const char* method : {"POST", "PUT", "DELETE"}) {
      FetchOptions options;
      options.method = method;
      const Fetched got = fetch(base_ + path, options);
      EXPECT_EQ(got.status, 405) << method;
      EXPECT_EQ(got.header("allow"), "GET, HEAD");
    }
    // Both routes match exactly, so "/status/more" belongs to no route, and the answer is 404
    // rather than 405.
    EXPECT_EQ(fetch(base_ + path + "/more").status, 404);
  }
  // The routes that were there before still answer as they did.
  EXPECT_EQ(fetch(base_ + "/history").status, 200);
  EXPECT_EQ(fetch(base_ + "/nothing").status, 404);
}

}  // namespace
}  // namespace callvane::http
