// End-to-end replays of the sample record files: every universal event that
// comes out, in order, reduced to the fields that matter (see summary() in
// replay_harness.h), and an empty model at the end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "replay_harness.h"

namespace callvane::tracking::testing {
namespace {

struct SampleCase {
  std::string file;
  std::vector<std::string> events;
};

std::ostream& operator<<(std::ostream& out, const SampleCase& c) { return out << c.file; }

class Samples : public ::testing::TestWithParam<SampleCase> {};

TEST_P(Samples, ReplayToTheExpectedUniversalEvents) {
  const SampleCase& c = GetParam();
  const ReplayResult result = replayFile(std::string(CALLVANE_SOURCE_DIR) + "/samples/" + c.file);
  EXPECT_EQ(summaries(result.events), c.events);
  EXPECT_EQ(result.left.groups, 0u);
  EXPECT_EQ(result.left.channels, 0u);
  EXPECT_EQ(result.left.bridges, 0u);
  EXPECT_EQ(result.left.parking, 0u);
}

const SampleCase kCases[] = {
    {"internal_call.log",
     {
         "calls Calling 1620112530.101-1 PJSIP/201|201 > PJSIP/202|202 @10:15:30",
         "calls Connected 1620112530.101-1 PJSIP/201|201 > PJSIP/202|202 @10:15:34",
         "calls Finished 1620112530.101-1 PJSIP/201|201 > PJSIP/202|202 @10:15:52 status=ANSWER cause=Normal Clearing",
         "cdr 1620112530.101"
         "\n"
         "  1620112530.101-1 ANSWER PJSIP/201|201 > PJSIP/202|202 10:15:30/10:15:34/10:15:52 dur=21 conv=18 flow= "
         "cause=Normal Clearing record=",
     }},
    {"internal_answered.log",
     {
         "calls Calling 1620112530.101-1 PJSIP/201|201 > PJSIP/202|202 @10:15:30",
         "calls Connected 1620112530.101-1 PJSIP/201|201 > PJSIP/202|202 @10:15:35",
         "calls Finished 1620112530.101-1 PJSIP/201|201 > PJSIP/202|202 @10:16:17 status=ANSWER cause=Normal Clearing",
         "cdr 1620112530.101"
         "\n"
         "  1620112530.101-1 ANSWER PJSIP/201|201 > PJSIP/202|202 10:15:30/10:15:35/10:16:17 dur=47 conv=42 flow= "
         "cause=Normal Clearing record=",
     }},
    {"internal_busy.log",
     {
         "calls Calling 1620112800.121-1 PJSIP/201|201 > PJSIP/202|202 @10:20:00",
         "calls Finished 1620112800.121-1 PJSIP/201|201 > PJSIP/202|202 @10:20:03 status=BUSY cause=User busy",
         "cdr 1620112800.121"
         "\n"
         "  1620112800.121-1 BUSY PJSIP/201|201 > PJSIP/202|202 10:20:00/zero/10:20:03 dur=3 conv=0 flow= cause=User "
         "busy record=",
     }},
    {"internal_no_answer.log",
     {
         "calls Calling 1620113100.141-1 PJSIP/201|201 > PJSIP/202|202 @10:25:00",
         "calls Finished 1620113100.141-1 PJSIP/201|201 > PJSIP/202|202 @10:25:30 status=NOANSWER cause=Normal "
         "Clearing",
         "cdr 1620113100.141"
         "\n"
         "  1620113100.141-1 NOANSWER PJSIP/201|201 > PJSIP/202|202 10:25:00/zero/10:25:30 dur=30 conv=0 flow= "
         "cause=Normal Clearing record=",
     }},
    {"internal_caller_cancels.log",
     {
         "calls Calling 1620113400.161-1 PJSIP/201|201 > PJSIP/202|202 @10:30:00",
         "calls Finished 1620113400.161-1 PJSIP/201|201 > PJSIP/202|202 @10:30:08 status=NOANSWER cause=Normal "
         "Clearing",
         "cdr 1620113400.161"
         "\n"
         "  1620113400.161-1 NOANSWER PJSIP/201|201 > PJSIP/202|202 10:30:00/zero/10:30:08 dur=8 conv=0 flow= "
         "cause=Normal Clearing record=",
     }},
    {"incoming_queue.log",
     {
         "calls Calling 1620115330.201-1 |74957771122 > PJSIP/202|202 @11:02:11 line_number=4951112233 queue=support",
         "calls Connected 1620115330.201-1 |74957771122 > PJSIP/202|202 @11:02:17 line_number=4951112233 queue=support",
         "calls Finished 1620115330.201-1 |74957771122 > PJSIP/202|202 @11:03:22 status=ANSWER cause=Normal Clearing "
         "line_number=4951112233 queue=support",
         "cdr 1620115330.201 line=mts-trunk line_number=4951112233"
         "\n"
         "  1620115330.201-1 ANSWER |74957771122 > PJSIP/202|202 11:02:11/11:02:17/11:03:22 dur=71 conv=65 "
         "flow=support cause=Normal Clearing record=",
     }},
    // blind_transfer.log: the transferer (202) hangs up before the transferee
    // (201) is dialled on to 203, so for a moment the group has neither calls
    // nor relations. 201 is still up, so the group waits for it: the call to
    // 203 is the group's second call, carries the transfer flow, and one
    // record holds both calls.
    {"blind_transfer.log",
     {
         "calls Calling 1620115800.241-1 PJSIP/201|201 > PJSIP/202|202 @11:10:00",
         "calls Connected 1620115800.241-1 PJSIP/201|201 > PJSIP/202|202 @11:10:03",
         "calls Finished 1620115800.241-1 PJSIP/201|201 > PJSIP/202|202 @11:10:23 status=ANSWER cause=Normal Clearing",
         "calls Calling 1620115800.241-2 PJSIP/201|201 > PJSIP/203|203 @11:10:23",
         "calls Connected 1620115800.241-2 PJSIP/201|201 > PJSIP/203|203 @11:10:27",
         "calls Finished 1620115800.241-2 PJSIP/201|201 > PJSIP/203|203 @11:10:57 status=ANSWER cause=Normal Clearing",
         "cdr 1620115800.241"
         "\n"
         "  1620115800.241-1 ANSWER PJSIP/201|201 > PJSIP/202|202 11:10:00/11:10:03/11:10:23 dur=23 conv=20 flow= "
         "cause=Normal Clearing record="
         "\n"
         "  1620115800.241-2 ANSWER PJSIP/201|201 > PJSIP/203|203 11:10:23/11:10:27/11:10:57 dur=34 conv=30 "
         "flow=transfer;1620115800.241-1 cause=Normal Clearing record=",
     }},
    // blind_transfer_late_hangup.log: the same transfer with the dial to 203
    // reported before the transferer's hang-up gives the same calls.
    {"blind_transfer_late_hangup.log",
     {
         "calls Calling 1620116100.261-1 PJSIP/201|201 > PJSIP/202|202 @11:15:00",
         "calls Connected 1620116100.261-1 PJSIP/201|201 > PJSIP/202|202 @11:15:03",
         "calls Finished 1620116100.261-1 PJSIP/201|201 > PJSIP/202|202 @11:15:23 status=ANSWER cause=Normal Clearing",
         "calls Calling 1620116100.261-2 PJSIP/201|201 > PJSIP/203|203 @11:15:23",
         "calls Connected 1620116100.261-2 PJSIP/201|201 > PJSIP/203|203 @11:15:27",
         "calls Finished 1620116100.261-2 PJSIP/201|201 > PJSIP/203|203 @11:15:57 status=ANSWER cause=Normal Clearing",
         "cdr 1620116100.261"
         "\n"
         "  1620116100.261-1 ANSWER PJSIP/201|201 > PJSIP/202|202 11:15:00/11:15:03/11:15:23 dur=23 conv=20 flow= "
         "cause=Normal Clearing record="
         "\n"
         "  1620116100.261-2 ANSWER PJSIP/201|201 > PJSIP/203|203 11:15:23/11:15:27/11:15:57 dur=34 conv=30 "
         "flow=transfer;1620116100.261-1 cause=Normal Clearing record=",
     }},
    {"attended_transfer.log",
     {
         "calls Calling 1620116400.281-1 PJSIP/201|201 > PJSIP/202|202 @11:20:00",
         "calls Connected 1620116400.281-1 PJSIP/201|201 > PJSIP/202|202 @11:20:04",
         "calls OnHold 1620116400.281-1 PJSIP/201|201 > PJSIP/202|202 @11:20:19",
         "calls Calling 1620116421.283-1 PJSIP/202|202 > PJSIP/203|203 @11:20:21",
         "calls Connected 1620116421.283-1 PJSIP/202|202 > PJSIP/203|203 @11:20:26",
         "calls Connected 1620116400.281-2 PJSIP/201|201 > PJSIP/203|203 @11:20:38",
         "calls Finished 1620116421.283-1 PJSIP/202|202 > PJSIP/203|203 @11:20:38 status=ANSWER cause=Normal Clearing",
         "cdr 1620116421.283"
         "\n"
         "  1620116421.283-1 ANSWER PJSIP/202|202 > PJSIP/203|203 11:20:21/11:20:26/11:20:38 dur=17 conv=12 flow= "
         "cause=Normal Clearing record=",
         "calls Finished 1620116400.281-1 PJSIP/201|201 > PJSIP/202|202 @11:20:38 status=ANSWER cause=Normal Clearing",
         "calls Finished 1620116400.281-2 PJSIP/201|201 > PJSIP/203|203 @11:21:18 status=ANSWER cause=Normal Clearing",
         "cdr 1620116400.281"
         "\n"
         "  1620116400.281-1 ANSWER PJSIP/201|201 > PJSIP/202|202 11:20:00/11:20:04/11:20:38 dur=38 conv=15 flow= "
         "cause=Normal Clearing record="
         "\n"
         "  1620116400.281-2 ANSWER PJSIP/201|201 > PJSIP/203|203 11:20:38/11:20:38/11:21:18 dur=40 conv=40 "
         "flow=transfer;1620116400.281-1 cause=Normal Clearing record=",
     }},
    // park_and_retrieve.log: 203 dials the slot (the groups merge) and is then
    // bridged with the parked outside line without a dial between them, so the
    // relation is weak and led by 203, who entered the bridge first. Unparking
    // then replaces the parked call's outside caller by 203 (the call's caller
    // is the relation's callee), which leaves 203 -> 202, already hung up: the
    // parked call ends there, and the new pair 203 / outside line becomes a
    // second call. The CRM sees the retrieval as the end of one call and the
    // start of another, both in the group's record.
    {"park_and_retrieve.log",
     {
         "calls Calling 1620117000.321-1 |74957771122 > PJSIP/202|202 @11:30:00 line_number=4951112233",
         "calls Connected 1620117000.321-1 |74957771122 > PJSIP/202|202 @11:30:04 line_number=4951112233",
         "calls OnHold 1620117000.321-1 |74957771122 > PJSIP/202|202 @11:30:14 line_number=4951112233",
         "calls Finished 1620117000.321-1 PJSIP/203|203 > PJSIP/202|202 @11:30:29 status=ANSWER line_number=4951112233",
         "calls Connected 1620117000.321-2 PJSIP/203|203 > |74957771122 @11:30:29",
         "calls Finished 1620117000.321-2 PJSIP/203|203 > |74957771122 @11:30:54 status=ANSWER cause=Normal Clearing",
         "cdr 1620117000.321 line=mts-trunk line_number=4951112233"
         "\n"
         "  1620117000.321-1 ANSWER PJSIP/203|203 > PJSIP/202|202 11:30:00/11:30:04/11:30:29 dur=29 conv=10 flow= "
         "cause=Normal Clearing record="
         "\n"
         "  1620117000.321-2 ANSWER PJSIP/203|203 > |74957771122 11:30:29/11:30:29/11:30:54 dur=25 conv=25 flow= "
         "cause=Normal Clearing record=",
     }},
    // pickup.log: 203 goes Up on the feature code *8 before the Pickup event,
    // which the model reports as a call to the code's placeholder. The picked-up
    // call continues with the picking telephone itself (not the placeholder its
    // first call leads to), keeps its id and is reported Connected with its new
    // callee; the feature-code call ends with 203's hang-up.
    {"pickup.log",
     {
         "calls Calling 1620117600.361-1 PJSIP/201|201 > PJSIP/202|202 @11:40:00",
         "calls Connected 1620117606.363-1 PJSIP/203|203 > @app|*8 @11:40:06",
         "calls Connected 1620117600.361-1 PJSIP/201|201 > PJSIP/203|203 @11:40:06",
         "calls Finished 1620117600.361-1 PJSIP/201|201 > PJSIP/203|203 @11:40:26 status=ANSWER cause=Normal Clearing",
         "calls Finished 1620117606.363-1 PJSIP/203|203 > @app|*8 @11:40:26 status=ANSWER cause=Normal Clearing",
         "cdr 1620117600.361"
         "\n"
         "  1620117600.361-1 ANSWER PJSIP/201|201 > PJSIP/203|203 11:40:00/11:40:06/11:40:26 dur=26 conv=20 flow= "
         "cause=Normal Clearing record="
         "\n"
         "  1620117606.363-1 ANSWER PJSIP/203|203 > @app|*8 11:40:06/11:40:06/11:40:26 dur=20 conv=20 flow= "
         "cause=Normal Clearing record=",
     }},
    // click_to_call.log: the originate's first leg shows the zorb_cid number as
    // caller and is not timed; once 201 dials out the same call (same id) is 201
    // to the outside number, Calling at once, and its record starts there.
    {"click_to_call.log",
     {
         "calls Calling 1620118800.401-1 @app|74957771122 > PJSIP/201|201 @12:00:00",
         "calls Connected 1620118800.401-1 @app|74957771122 > PJSIP/201|201 @12:00:03",
         "calls Calling 1620118800.401-1 PJSIP/201|201 > |74957771122 @12:00:03",
         "calls Connected 1620118800.401-1 PJSIP/201|201 > |74957771122 @12:00:11",
         "calls Finished 1620118800.401-1 PJSIP/201|201 > |74957771122 @12:00:46 status=ANSWER cause=Normal Clearing",
         "cdr 1620118800.401 line=mts-trunk"
         "\n"
         "  1620118800.401-1 ANSWER PJSIP/201|201 > |74957771122 12:00:03/12:00:11/12:00:46 dur=43 conv=35 flow= "
         "cause=Normal Clearing record=",
     }},
    {"supervisor_listen.log",
     {
         "calls Calling 1620119400.441-1 PJSIP/201|201 > PJSIP/202|202 @12:10:00",
         "calls Connected 1620119400.441-1 PJSIP/201|201 > PJSIP/202|202 @12:10:03",
         "spying Joining 1620119413.443-1 PJSIP/201|201 > PJSIP/202|202 spy=PJSIP/205|205 @12:10:13",
         "spying Joined 1620119413.443-1 PJSIP/201|201 > PJSIP/202|202 spy=PJSIP/205|205 @12:10:15",
         "spying Leave 1620119413.443-1 PJSIP/201|201 > PJSIP/202|202 spy=PJSIP/205|205 @12:10:45",
         "calls Finished 1620119400.441-1 PJSIP/201|201 > PJSIP/202|202 @12:11:05 status=ANSWER cause=Normal Clearing",
         "cdr 1620119400.441"
         "\n"
         "  1620119400.441-1 ANSWER PJSIP/201|201 > PJSIP/202|202 12:10:00/12:10:03/12:11:05 dur=65 conv=62 flow= "
         "cause=Normal Clearing record=",
     }},
    // interception.log: the interception leg is hidden: one request to the CRM,
    // no call records and no detail record for it.
    {"interception.log",
     {
         "calls.intercept.incomplete Calling 1620120000.481-1 |74957771122 > @app| @12:20:00 line_number=4951112233 "
         "client= responsible=null",
         "calls Calling 1620120000.481-2 |74957771122 > PJSIP/203|203 @12:20:03 line_number=4951112233",
         "calls Connected 1620120000.481-2 |74957771122 > PJSIP/203|203 @12:20:07 line_number=4951112233",
         "calls Finished 1620120000.481-2 |74957771122 > PJSIP/203|203 @12:20:57 status=ANSWER cause=Normal Clearing "
         "line_number=4951112233",
         "cdr 1620120000.481 line=mts-trunk line_number=4951112233"
         "\n"
         "  1620120000.481-2 ANSWER |74957771122 > PJSIP/203|203 12:20:03/12:20:07/12:20:57 dur=54 conv=50 flow= "
         "cause=Normal Clearing record=",
     }},
    {"conference.log",
     {
         "meetings Started room=3f2a org=PJSIP/201|201",
         "meetings MemberInvite room=3f2a org=PJSIP/201|201 member=PJSIP/201|201 total=0",
         "meetings MemberJoined room=3f2a org=PJSIP/201|201 member=PJSIP/201|201 total=1",
         "meetings MemberInvite room=3f2a org=PJSIP/201|201 member=PJSIP/202|202 total=1",
         "meetings MemberJoined room=3f2a org=PJSIP/201|201 member=PJSIP/202|202 total=2",
         "meetings MemberInvite room=3f2a org=PJSIP/201|201 member=PJSIP/203|203 total=2",
         "meetings MemberJoined room=3f2a org=PJSIP/201|201 member=PJSIP/203|203 total=3",
         "meetings MemberTalking room=3f2a org=PJSIP/201|201 member=PJSIP/202|202 total=3",
         "meetings MemberSilent room=3f2a org=PJSIP/201|201 member=PJSIP/202|202 total=3",
         "meetings MemberTalking room=3f2a org=PJSIP/201|201 member=PJSIP/201|201 total=3",
         "meetings MemberSilent room=3f2a org=PJSIP/201|201 member=PJSIP/201|201 total=3",
         "meetings MemberLeave room=3f2a org=PJSIP/201|201 member=PJSIP/203|203 total=2",
         "meetings MemberLeave room=3f2a org=PJSIP/201|201 member=PJSIP/202|202 total=1",
         "meetings MemberLeave room=3f2a org=PJSIP/201|201 member=PJSIP/201|201 total=0",
         "meetings Ended room=3f2a org=PJSIP/201|201",
     }},
    {"presence.log",
     {
         "presence PJSIP/201|201 online",
         "presence PJSIP/202|202 online",
         "presence PJSIP/201|201 offline",
     }},
};

INSTANTIATE_TEST_SUITE_P(All, Samples, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string name = info.param.file.substr(0, info.param.file.find('.'));
  return name;
});

// Every record of the samples parses and carries the right event field.
TEST(Samples, EveryPayloadNamesItsSubject) {
  for (const SampleCase& c : kCases) {
    const ReplayResult result = replayFile(std::string(CALLVANE_SOURCE_DIR) + "/samples/" + c.file);
    for (const Emitted& e : result.events) {
      const std::string subject = e.name == "calls.intercept.incomplete" ? "calls.intercept" : e.name;
      EXPECT_NE(e.json.find("\"event\":\"provider.v1." + subject + "\""), std::string::npos)
          << c.file << ": " << e.json;
    }
  }
}

}  // namespace
}  // namespace callvane::tracking::testing
