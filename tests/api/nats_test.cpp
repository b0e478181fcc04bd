// The commands over a real nats-server: request/reply on every subject,
// streamed replies as pieces then the final envelope, and a silent PBX that
// holds up only its own subject.
#include <simdjson.h>

#include "../nats/test_servers.h"
#include "fakes.h"
#include "nats/conn.h"
#include "queue/queue.h"

namespace callvane::api::testing {
namespace {

using namespace std::chrono_literals;
using nats::testing::eventually;
using nats::testing::NatsServer;

// Puts the API behind a real server: the queue carries the API's subscriptions, and a separate
// client connection plays the requester, so each request and reply crosses the server. The model,
// the fake PBX and the records come from World and can be changed directly by a test while the
// queue is running.
class OverNats : public ApiFixture {
 protected:
  // A failed assertion here skips the test body but still runs TearDown, which is why TearDown
  // checks both pointers.
  void SetUp() override {
    // The member hides the namespace of the same name, but a name before :: is looked up only
    // among namespaces and types, so this still calls the factory.
    queue = queue::New();
    ASSERT_FALSE(queue->Connect("127.0.0.1", std::to_string(server.port())));
    ASSERT_FALSE(api->attach(*queue));
    auto c = nats::Connect(server.url());
    ASSERT_TRUE(c) << c.error().text;
    client = *c;
    // The subscriptions reach the server with the queue's next flush.
    ASSERT_TRUE(eventually([&] { return client->Request("daemon.asterisk.ping", "", 200ms).ok(); }));
  }
  void TearDown() override {
    if (client) client->Close();
    if (queue) queue->Close();
  }

  // A failure is returned as text, so a comparison in the test shows the reason. The 3 s limit has
  // to stay above the 1 s a silent PBX takes, or the timeout envelope would never be seen.
  std::string request(const std::string& subject, const std::string& payload) {
    auto reply = client->Request(subject, payload, 3s);
    if (!reply) return "no reply: " + reply.error().text;
    return reply->Data;
  }

  // Every message on a fresh reply subject until one without "no".
  std::vector<std::string> stream(const std::string& subject, const std::string& payload) {
    // The inbox is subscribed before the request is published; otherwise the first pieces could
    // arrive with no one listening.
    const std::string inbox = nats::Conn::NewInbox();
    auto sub = client->SubscribeSync(inbox);
    EXPECT_TRUE(sub);
    EXPECT_FALSE(client->Flush());
    EXPECT_FALSE(client->PublishRequest(subject, inbox, payload));
    std::vector<std::string> messages;
    for (;;) {
      // The limit applies to each message, not to the whole stream. A timeout is added as a last
      // entry, so a missing final envelope shows up in the comparison.
      auto msg = (*sub)->NextMsg(3s);
      if (!msg) {
        messages.push_back("no reply: " + msg.error().text);
        break;
      }
      messages.push_back(msg->Data);
      // Pieces carry a "no" key and the final envelope does not, so three calls give four
      // messages. The search includes the quotes and the colon, so "number" does not match.
      if (msg->Data.find("\"no\":") == std::string::npos) break;
    }
    (*sub)->Unsubscribe();
    return messages;
  }

  // Members are destroyed in reverse order, so the server outlives both connections to it.
  NatsServer server;
  std::unique_ptr<queue::Queue> queue;
  std::shared_ptr<nats::Conn> client;
};

TEST_F(OverNats, EverySubjectAnswers) {
  hint("PJSIP/201", "201");
  auto caller = channel("PJSIP/201-00000001", "201");
  auto callee = channel("PJSIP/202-00000002", "202");
  call("1700000000.1", caller, callee);
  records.paths["2021/05/04/rec-1.wav"] = "a1b2c3.wav";
  // The room is named 3f2a to match the start of the fixed UID, which is also the room name that
  // the create and transform rows expect.
  auto room = std::make_shared<Meetme>();
  room->room = "3f2a";
  room->organizer = ConfMember{"PJSIP/201-00000001", "PJSIP/201", "201"};
  room->members.emplace("PJSIP/202-00000002", ConfMember{"PJSIP/202-00000002", "PJSIP/202", "202"});
  room->users["PJSIP/202-00000002"] = "2";
  model.AddConf(room);
  // The fake PBX sends no events, so the parked call and its holder are put into the model by
  // hand.
  model.AddParkedCall("701", model.FindCall("1700000000.1-1"));
  model.FindCall("1700000000.1-1")->setHolder(caller);

  const std::string id = R"("call_id":"1700000000.1-1")";
  const std::string ok = R"({"result":"Success"})";
  struct Case {
    std::string subject;
    std::string payload;
    std::string reply;
  };
  // The rows share one model, and success from the PBX does not by itself change it: the call is
  // still usable after the hangup row, and the details row still lists 202 after the kick and
  // shows no invites after 203 was invited.
  const std::vector<Case> table = {
      {"daemon.asterisk.ping", "anything", "PONG"},
      {"provider.v1.cmd.contract", "",
       R"({"result":"Success","data":["v1.cmd.calls.dial","v1.cmd.calls.hangup","v1.cmd.calls.active",)"
       R"("v1.cmd.calls.redirect","v1.cmd.calls.redirect-abort","v1.cmd.calls.hold","v1.cmd.calls.dtmf",)"
       R"("v1.cmd.extensions.presence","v1.cmd.extensions.detail","v1.cmd.spy","v1.cmd.records.get",)"
       R"("v1.cmd.records.listen","v1.cmd.meetings.create","v1.cmd.meetings.invite","v1.cmd.meetings.kick",)"
       R"("v1.cmd.meetings.transform"]})"},
      {"provider.v1.cmd.calls.dial", R"({"from":{"extension":"PJSIP/201"},"to_number":"5551234"})", ok},
      {"provider.v1.cmd.calls.hangup", "{" + id + "}", ok},
      {"provider.v1.cmd.calls.redirect", "{" + id + R"(,"method":"blind","to_number":"203"})", ok},
      {"provider.v1.cmd.calls.redirect-abort", "{" + id + "}", ok},
      {"provider.v1.cmd.calls.hold", "{" + id + "}", ok},
      {"provider.v1.cmd.calls.unhold", "{" + id + "}", ok},
      {"provider.v1.cmd.calls.dtmf", "{" + id + R"(,"digit":"1"})", ok},
      {"provider.v1.cmd.extensions.detail", R"({"number":"201"})",
       R"({"result":"Success","data":{"name":"","extension":"PJSIP/201","number":"201","online":true}})"},
      {"provider.v1.cmd.spy", "{" + id + R"(,"method":"listen","spy":{"extension":"PJSIP/205"}})", ok},
      {"provider.v1.cmd.spy.stop", "{" + id + "}", ok},
      {"provider.v1.cmd.records.get", R"({"record":"2021/05/04/rec-1.wav"})",
       R"({"result":"Success","data":{"path":"http://127.0.0.1:8000/history/files/a1b2c3.wav"}})"},
      {"provider.v1.cmd.records.listen", R"({"record":"r.wav","listener":{"extension":"PJSIP/201"}})", ok},
      {"provider.v1.cmd.meetings.create", R"({"organizer":{"extension":"PJSIP/201"}})",
       R"({"result":"Success","data":{"room":"3f2a"}})"},
      {"provider.v1.cmd.meetings.transform", "{" + id + "}", R"({"result":"Success","data":{"room":"3f2a"}})"},
      {"provider.v1.cmd.meetings.invite", R"({"room":"3f2a","members":[{"extension":"PJSIP/203","number":"203"}]})",
       ok},
      {"provider.v1.cmd.meetings.kick", R"({"room":"3f2a","member":{"number":"202"}})", ok},
      {"provider.v1.cmd.meetings.mute", R"({"room":"3f2a","member":{"number":"202"},"status":true})", ok},
      {"provider.v1.cmd.meetings.details", R"({"room":"3f2a"})",
       R"({"result":"Success","data":{"organizer":{"extension":"PJSIP/201","number":"201"},"members":[{"extension":"PJSIP/202","number":"202"}],"invites":[]}})"},
  };
  for (const auto& c : table) {
    const std::string reply = request(c.subject, c.payload);
    EXPECT_EQ(reply, c.reply) << c.subject;
    // The same over HTTP.
    EXPECT_EQ(api->Invoke(c.subject, c.payload), c.reply) << c.subject;
  }
  const std::string status = request("daemon.asterisk.status", "");
  // The first 63 characters end just after "2.2.", which leaves the last part of the version and
  // the fields after it free to vary.
  EXPECT_EQ(status.substr(0, 63), R"({"state":"ok","last_error":"","name":"callvane","version":"2.2.)") << status;
  EXPECT_EQ(status.back(), '}');
}

TEST_F(OverNats, StreamedRepliesArriveAsPiecesThenTheFinalEnvelope) {
  // Nothing to list: only the final envelope.
  EXPECT_EQ(stream("provider.v1.cmd.calls.active", ""), std::vector<std::string>{R"({"result":"Success"})"});
  EXPECT_EQ(stream("provider.v1.cmd.extensions.presence", ""), std::vector<std::string>{R"({"result":"Success"})"});

  auto trunk = channel("PJSIP/PROVIDER-00000001", "74951234567");
  auto phone = channel("PJSIP/201-00000002", "201");
  // The ids follow from the order of creation: this call becomes 1700000000.1-1 and the next one
  // in the group 1700000000.1-2. The trunk side is expected with an empty extension, and only this
  // call has a did, so only its piece has a line_number.
  auto c1 = call("1700000000.1", trunk, phone);
  c1->did = "4951230000";
  call("1700000000.1", phone, channel("PJSIP/202-00000003", "202"), tracking::call_state::kCalling);
  call("1700000000.9", channel("PJSIP/203-00000004", "203"), channel("PJSIP/204-00000005", "204"),
       tracking::call_state::kNone);
  auto messages = stream("provider.v1.cmd.calls.active", "");
  // Three pieces and the final envelope; fatal because the code below sorts and indexes by
  // position. The total of 3 counts calls, not the two groups.
  ASSERT_EQ(messages.size(), 4u);
  std::sort(messages.begin(), messages.begin() + 3);  // groups come in no particular order
  std::vector<std::string> expected = {
      R"({"result":"Success","no":1,"total":3,"data":{"entire_id":"1700000000.1","call_id":"1700000000.1-1","state":"Connected","from":{"extension":"","number":"74951234567"},"to":{"extension":"PJSIP/201","number":"201"},"line_number":"4951230000"}})",
      R"({"result":"Success","no":2,"total":3,"data":{"entire_id":"1700000000.1","call_id":"1700000000.1-2","state":"Calling","from":{"extension":"PJSIP/201","number":"201"},"to":{"extension":"PJSIP/202","number":"202"}}})",
      R"({"result":"Success","no":3,"total":3,"data":{"entire_id":"1700000000.9","call_id":"1700000000.9-1","state":"Unknown","from":{"extension":"PJSIP/203","number":"203"},"to":{"extension":"PJSIP/204","number":"204"}}})",
  };
  // Which call gets which "no" depends on the walk; compare without it.
  auto withoutNo = [](std::string s) {
    const auto at = s.find("\"no\":");
    // Cuts from the key through its comma: "no":1,"total":3 becomes "total":3.
    return s.erase(at, s.find(',', at) - at + 1);
  };
  std::vector<std::string> got, want;
  std::vector<std::string> nos;
  for (int i = 0; i < 3; ++i) {
    got.push_back(withoutNo(messages[i]));
    want.push_back(withoutNo(expected[i]));
    // Six characters hold the key and a single digit, which is enough for fewer than ten pieces.
    nos.push_back(messages[i].substr(messages[i].find("\"no\":"), 6));
  }
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  std::sort(nos.begin(), nos.end());
  EXPECT_EQ(got, want);
  EXPECT_EQ(nos, (std::vector<std::string>{"\"no\":1", "\"no\":2", "\"no\":3"}));
  EXPECT_EQ(messages[3], R"({"result":"Success"})");
}

TEST_F(OverNats, SilentPbxHoldsUpOnlyItsOwnSubject) {
  call("1700000000.1", channel("PJSIP/201-00000001", "201"), channel("PJSIP/202-00000002", "202"));
  // The fake waits outside its lock, so it can take the DTMF action while the hangup is still
  // pending.
  provider.silent("Hangup");  // the AMI client's 1 s action timeout
  std::string silentReply;
  std::thread slow([&] { silentReply = request("provider.v1.cmd.calls.hangup", R"({"call_id":"1700000000.1-1"})"); });
  // Gives the hangup time to reach the PBX before the clock starts.
  std::this_thread::sleep_for(100ms);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(request("provider.v1.cmd.calls.dtmf", R"({"call_id":"1700000000.1-1","digit":"1"})"),
            R"({"result":"Success"})");
  EXPECT_EQ(request("daemon.asterisk.ping", ""), "PONG");
  // About 900 ms of the silence remain when the clock starts, so a request queued behind the
  // hangup would exceed 700 ms. The DTMF names the same call, so a call held locked during the
  // hangup would show up here too.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 700ms) << "other subjects must not wait for the silent one";
  // The reply is written by the other thread and may be read only after the join. The checks above
  // are non-fatal because an early return would destroy a running thread and end the process.
  slow.join();
  EXPECT_EQ(silentReply, R"({"result":"Error: Timeout"})");
}

}  // namespace
}  // namespace callvane::api::testing
