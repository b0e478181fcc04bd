// ping, status, contract, presence and detail.
#include "office.h"

namespace callvane::api::testing {
namespace {

// Each row gets its own furnished World, and its empty action list asserts that the query sends
// the PBX nothing. The row asking for "20" shows that a number must match whole: it is a prefix of
// 201, 202 and 203, yet none is returned.
TEST(Queries, Table) {
  runTable({
      {"ping ignores its payload", "daemon.asterisk.ping", "not json at all", {}, "PONG"},
      {"detail by extension number",
       "provider.v1.cmd.extensions.detail",
       R"({"number":"203"})",
       {},
       R"({"result":"Success","data":{"name":"","extension":"PJSIP/203","number":"203","online":false}})"},
      {"detail does not look up by device",
       "provider.v1.cmd.extensions.detail",
       R"({"number":"PJSIP/201"})",
       {},
       R"({"result":"Error: extension not found"})"},
      {"detail: no such number",
       "provider.v1.cmd.extensions.detail",
       R"({"number":"20"})",
       {},
       R"({"result":"Error: extension not found"})"},
      {"detail: decoding error",
       "provider.v1.cmd.extensions.detail",
       R"({"number":201})",
       {},
       R"({"result":"Error: invalid request: number must be a string, not a number"})"},
  });
}

// The office stays unfurnished and the payload is not JSON, yet the state is still "ok".
TEST(Queries, StatusCarriesAnEmptyLastError) {
  World w;
  const std::string status = w.invoke("daemon.asterisk.status", "garbage");
  // The first 63 characters end right after "2.2.", so the rest of the version may change without
  // breaking the test.
  EXPECT_EQ(status.substr(0, 63), R"({"state":"ok","last_error":"","name":"callvane","version":"2.2.)") << status;
}

TEST(Queries, PresenceListsEveryHintWithAnEmptyName) {
  World w;
  furnish(w);
  const std::string body = w.invoke("provider.v1.cmd.extensions.presence", "");
  // Three hints give three numbered pieces, one per line, then a closing envelope without "no".
  // The offline 203 is listed and counted in the total too.
  EXPECT_EQ(
      body,
      R"({"result":"Success","no":1,"total":3,"data":{"name":"","extension":"PJSIP/201","number":"201","online":true}})"
      "\n"
      R"({"result":"Success","no":2,"total":3,"data":{"name":"","extension":"PJSIP/202","number":"202","online":true}})"
      "\n"
      R"({"result":"Success","no":3,"total":3,"data":{"name":"","extension":"PJSIP/203","number":"203","online":false}})"
      "\n"
      R"({"result":"Success"})");
}

}  // namespace
}  // namespace callvane::api::testing
