/*
 * Drives conference tracking with ringing, join, talking, leave, hangup and list calls, then
 * checks both the meeting records sent and the room state kept. The fixture supplies the room map,
 * the lock, a fixed clock and a sink that gathers records, and a lookup that answers from a list
 * of live channels the test fills. Meetme calls name the room as "room;organizer", while ringing
 * passes the two apart. The last test feeds JSON events through a Processor instead and drains the
 * records from a queue.
 */
#include "conference/meetme.h"

#include <gtest/gtest.h>

#include <sstream>

#include "common/log.h"
#include "tracking/processor.h"
#include "uni/uni.h"

namespace callvane {
namespace {

// Derives the member from a channel name: "PJSIP/305-00000011" gives extension "PJSIP/305" and
// number "305". Without a dash the whole name is the extension; without a slash find() gives npos,
// npos + 1 wraps to 0, and the number is the whole extension.
ConfMember phone(std::string name) {
  ConfMember m;
  m.name = name;
  m.extension = name.substr(0, name.find('-'));
  m.number = m.extension.substr(m.extension.find('/') + 1);
  return m;
}

// A Local channel has "@app" for its extension instead of a device, and the local flag set.
ConfMember localChannel(std::string name) {
  ConfMember m;
  m.name = std::move(name);
  m.extension = "@app";
  m.number = "201";
  m.local = true;
  return m;
}

// A short readable form of a meetings record: action, organizer extension and
// number, then member extension and total for member records.
std::string summary(const UniPhoneEvent& e) {
  EXPECT_EQ(e.name, "meetings");
  // Started and Ended carry the plain record. Member actions carry the extended one, which wraps
  // the plain record and adds the member and the total, so both types have to be tried.
  if (auto m = e.as<UniversalMeetingEvent>()) {
    return m->Action + " " + m->Organizer.Extension + "/" + m->Organizer.Number;
  }
  auto x = e.as<UniversalMeetingEventExt>();
  if (!x) return "?";
  return x->Meeting.Action + " " + x->Meeting.Organizer.Extension + "/" + x->Meeting.Organizer.Number + " " +
         x->Member.Extension + " " + std::to_string(x->TotalMembers);
}

// The order of the fields matters: conferences works on confs and mu by reference and its sink
// writes to sent, so they are declared first, built before it and destroyed after it.
struct ConferenceFixture : ::testing::Test {
  ConfMap confs;
  std::shared_mutex mu;
  std::vector<UniPhoneEvent> sent;
  std::vector<ConfMember> live;
  // The clock is fixed so that the JSON can be compared whole: 1620112530 with an offset of three
  // hours prints as 2021-05-04T10:15:30+03:00.
  Conferences conferences{confs, mu, [] { return Time::fromUnixNanos(1620112530LL * 1'000'000'000, 3 * 3600); },
                          [this](UniPhoneEvent e) { sent.push_back(std::move(e)); }};
  // Returns a copy of the first match, so the order of live decides when a predicate would accept
  // several channels.
  Conferences::FindChannel findLive =
      [this](const std::function<bool(std::string_view)>& match) -> std::optional<ConfMember> {
    for (const auto& c : live) {
      if (match(c.name)) return c;
    }
    return std::nullopt;
  };

  // Empties sent as well, so each call reports only the records since the one before.
  std::vector<std::string> take() {
    std::vector<std::string> out;
    for (const auto& e : sent) out.push_back(summary(e));
    sent.clear();
    return out;
  }
};

using Lines = std::vector<std::string>;

TEST_F(ConferenceFixture, JoinOfUnknownRoomUsesPlaceholderThenTheLiveOrganizerChannel) {
  // PJSIP/2010 comes first on purpose of the match: a lookup by bare prefix would stop there and
  // take it for PJSIP/201.
  live = {phone("PJSIP/2010-00000010"), phone("PJSIP/201-0000000f")};
  // Joining a room that is not held yet creates it, so this one call sends Started and then
  // MemberJoined.
  conferences.onMeetmeJoin(phone("PJSIP/305-00000011"), "3f2a;PJSIP/201", "1", findLive);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].payload->json(),
            R"({"time":"2021-05-04T10:15:30+03:00","event":"provider.v1.meetings","room":"3f2a","action":"Started",)"
            R"("organizer":{"extension":"PJSIP/201","number":"201"}})");
  EXPECT_EQ(sent[1].payload->json(),
            R"({"time":"2021-05-04T10:15:30+03:00","event":"provider.v1.meetings","room":"3f2a",)"
            R"("action":"MemberJoined","organizer":{"extension":"PJSIP/201","number":"201"},)"
            R"("member":{"extension":"PJSIP/305","number":"305"},"total_members":1})");
  const auto& conf = confs.at("3f2a");
  ASSERT_TRUE(conf->organizer);
  EXPECT_EQ(conf->organizer->name, "PJSIP/201-0000000f");  // not the channel of PJSIP/2010
  EXPECT_FALSE(conf->organizer->fake);
  // users maps the channel name to the user number given with the join, which is not the same
  // thing as the member total.
  EXPECT_EQ(conf->users.at("PJSIP/305-00000011"), "1");
}

TEST_F(ConferenceFixture, PlaceholderStaysWhenTheOrganizerHasNoLiveChannel) {
  // live is empty, so the lookup finds nothing and the organizer is made from the text after the
  // semicolon: the name is "fake/" and the number, the extension is the text itself.
  conferences.onMeetmeJoin(phone("PJSIP/305-00000011"), "r1;PJSIP/201", "1", findLive);
  const auto& organizer = confs.at("r1")->organizer;
  ASSERT_TRUE(organizer);
  EXPECT_TRUE(organizer->fake);
  EXPECT_EQ(organizer->name, "fake/201");
  EXPECT_EQ(organizer->extension, "PJSIP/201");
  // An organizer text without "/" gives an empty number.
  conferences.onMeetmeJoin(phone("PJSIP/306-00000012"), "r2;201", "1", findLive);
  EXPECT_EQ(confs.at("r2")->organizer->name, "fake/");
  EXPECT_EQ(confs.at("r2")->organizer->number, "");
  EXPECT_EQ(confs.at("r2")->organizer->extension, "201");
}

// Nothing is sent while only other phones ring. When the organizer's own device rings, Started
// goes out first and then the invites in ringing order, each with total 0 because nobody has
// joined. PJSIP/2010 does not count as PJSIP/201.
TEST_F(ConferenceFixture, InvitesAreHeldUntilTheOrganizerRings) {
  conferences.onMemberRinging("9001", "PJSIP/201", phone("PJSIP/305-00000011"));
  conferences.onMemberRinging("9001", "PJSIP/201", phone("PJSIP/2010-00000012"));
  EXPECT_TRUE(sent.empty());
  conferences.onMemberRinging("9001", "PJSIP/201", phone("PJSIP/201-00000013"));
  EXPECT_EQ(take(), (Lines{"Started PJSIP/201/201", "MemberInvite PJSIP/201/201 PJSIP/305 0",
                           "MemberInvite PJSIP/201/201 PJSIP/2010 0", "MemberInvite PJSIP/201/201 PJSIP/201 0"}));
  // The release sends the held records but the three members stay listed as invited.
  EXPECT_EQ(confs.at("9001")->invites.size(), 3u);
}

// With no organizer device to compare with, no ringing channel can be the organizer's. The one
// call leaves two entries in the pool, in line with the Started and the invite that a release
// sends.
TEST_F(ConferenceFixture, WithoutOrganizerPrefixRingingNeverReleases) {
  conferences.onMemberRinging("9002", "", phone("PJSIP/201-00000013"));
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(confs.at("9002")->pool.size(), 2u);
}

// The total counts joined members after the action: an invite leaves it alone, a join raises it
// before its record is sent, and a leave lowers it first. Hence 0, 1, 1, 2 on the way in and 1, 0
// on the way out.
TEST_F(ConferenceFixture, FullConferenceLifecycle) {
  conferences.onMemberRinging("9001", "PJSIP/201", phone("PJSIP/201-0000000f"));
  conferences.onMeetmeJoin(phone("PJSIP/201-0000000f"), "9001;PJSIP/201", "1", findLive);
  conferences.onMemberRinging("9001", "PJSIP/201", phone("PJSIP/305-00000011"));
  conferences.onMeetmeJoin(phone("PJSIP/305-00000011"), "9001;PJSIP/201", "2", findLive);
  conferences.onMeetmeTalking(phone("PJSIP/305-00000011"), "9001;PJSIP/201", "on");
  conferences.onMeetmeTalking(phone("PJSIP/305-00000011"), "9001;PJSIP/201", "off");
  // "On" gives MemberSilent, so the status is compared with its case. The total stays 2, as
  // talking does not make the channel a member.
  conferences.onMeetmeTalking(phone("PJSIP/307-00000019"), "9001;PJSIP/201", "On");  // never joined
  conferences.onMeetmeLeave(phone("PJSIP/305-00000011"), "9001;PJSIP/201");
  conferences.onMemberHangup("9001", phone("PJSIP/305-00000011"));  // already gone: nothing
  conferences.onMeetmeLeave(phone("PJSIP/201-0000000f"), "9001;PJSIP/201");
  // This channel has left by the call above, so the two calls together give one MemberLeave and
  // one Ended.
  conferences.onMemberHangup("9001", phone("PJSIP/201-0000000f"));
  conferences.onMeetmeJoin(phone("PJSIP/308-00000020"), "9001;PJSIP/201", "3", findLive);  // room has ended
  EXPECT_EQ(take(), (Lines{
                        "Started PJSIP/201/201",
                        "MemberInvite PJSIP/201/201 PJSIP/201 0",
                        "MemberJoined PJSIP/201/201 PJSIP/201 1",
                        "MemberInvite PJSIP/201/201 PJSIP/305 1",
                        "MemberJoined PJSIP/201/201 PJSIP/305 2",
                        "MemberTalking PJSIP/201/201 PJSIP/305 2",
                        "MemberSilent PJSIP/201/201 PJSIP/305 2",
                        "MemberSilent PJSIP/201/201 PJSIP/307 2",
                        "MemberLeave PJSIP/201/201 PJSIP/305 1",
                        "MemberLeave PJSIP/201/201 PJSIP/201 0",
                        "Ended PJSIP/201/201",
                    }));
  EXPECT_TRUE(confs.at("9001")->ended);
  // The ended room keeps tracking members for the commands, silently.
  EXPECT_EQ(confs.at("9001")->members.count("PJSIP/308-00000020"), 1u);
}

// A member who rang but never joined still gets a MemberLeave, with total 0, and the room ends as
// nobody is left. Repeating the hangup sends nothing, so Ended is sent once.
TEST_F(ConferenceFixture, HangupOfInvitedMemberLeavesAndEndsTheRoom) {
  conferences.onMemberRinging("9001", "PJSIP/201", phone("PJSIP/201-0000000f"));
  conferences.onMemberHangup("9001", phone("PJSIP/201-0000000f"));
  conferences.onMemberHangup("9001", phone("PJSIP/201-0000000f"));
  EXPECT_EQ(take(), (Lines{"Started PJSIP/201/201", "MemberInvite PJSIP/201/201 PJSIP/201 0",
                           "MemberLeave PJSIP/201/201 PJSIP/201 0", "Ended PJSIP/201/201"}));
}

TEST_F(ConferenceFixture, LeaveOfLocalChannelIsIgnored) {
  conferences.onMemberRinging("9001", "PJSIP/201", phone("PJSIP/201-0000000f"));
  // Drops the Started and MemberInvite records of the ringing, so that sent shows only what the
  // leave adds.
  take();
  conferences.onMeetmeLeave(localChannel("Local/201@internal-originate-00000001;2"), "9001;PJSIP/201");
  EXPECT_TRUE(sent.empty());
}

TEST_F(ConferenceFixture, StartedAndEndedRecordsHaveNoMemberKeys) {
  conferences.onMemberRinging("9001", "PJSIP/201", phone("PJSIP/201-0000000f"));
  conferences.onMemberHangup("9001", phone("PJSIP/201-0000000f"));
  ASSERT_EQ(sent.size(), 4u);
  // Records 0 and 3 are Started and Ended; 1 and 2 are the invite and the leave between them.
  for (std::size_t i : {0u, 3u}) {
    const std::string json = sent[i].payload->json();
    EXPECT_EQ(json.find("member"), std::string::npos) << json;
    EXPECT_EQ(json.find("total_members"), std::string::npos) << json;
  }
  // For a member record a total of 0 is written out, not dropped as empty.
  EXPECT_NE(sent[1].payload->json().find(R"("total_members":0)"), std::string::npos);
}

TEST_F(ConferenceFixture, MalformedConferenceNameIsWarnedAndIgnored) {
  std::ostringstream logged;
  log::setConsoleStream(&logged);
  // One part, three parts, an empty text and an empty room name: each must be refused by all three
  // calls without creating a room.
  for (const char* name : {"9001", "9001;PJSIP/201;x", "", ";PJSIP/201"}) {
    conferences.onMeetmeJoin(phone("PJSIP/305-00000011"), name, "1", findLive);
    conferences.onMeetmeLeave(phone("PJSIP/305-00000011"), name);
    conferences.onMeetmeTalking(phone("PJSIP/305-00000011"), name, "on");
  }
  // logged is a local of this test, so the log must let go of it before the test returns.
  log::setConsoleStream(nullptr);
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(confs.empty());
  EXPECT_NE(logged.str().find("meetme has incorrect format"), std::string::npos) << logged.str();
}

// The PBX's list after a login against the rooms held: who leaves, who
// joins, when a room ends; a list that agrees changes nothing.
TEST_F(ConferenceFixture, AListAfterALoginBringsTheRoomsToIt) {
  // The setup leaves r1 with 305 and 306 joined, r2 with 307 joined and 308 ringing, and r3 with
  // 309 joined. take() then clears the records of the setup.
  live = {phone("PJSIP/201-0000000f")};
  conferences.onMeetmeJoin(phone("PJSIP/305-1"), "r1;PJSIP/201", "1", findLive);
  conferences.onMeetmeJoin(phone("PJSIP/306-1"), "r1;PJSIP/201", "2", findLive);
  conferences.onMeetmeJoin(phone("PJSIP/307-1"), "r2;PJSIP/201", "1", findLive);
  conferences.onMemberRinging("r2", "PJSIP/201", phone("PJSIP/308-1"));
  conferences.onMeetmeJoin(phone("PJSIP/309-1"), "r3;PJSIP/201", "1", findLive);
  take();

  // r1 lost 306 and gained 310; r2 lost 307 but still rings 308; r3 is gone.
  const std::vector<Conferences::ListedMember> listed = {{phone("PJSIP/305-1"), "r1;PJSIP/201", "1"},
                                                         {phone("PJSIP/310-1"), "r1;PJSIP/201", "3"}};
  conferences.onMeetmeList(listed, findLive);
  // Leaves come before joins across all rooms. In r1 the total falls from 2 to 1 and returns to 2
  // with 310; r2 and r3 both fall to 0, but only r3 ends.
  EXPECT_EQ(take(), (Lines{"MemberLeave PJSIP/201/201 PJSIP/306 1", "MemberLeave PJSIP/201/201 PJSIP/307 0",
                           "MemberLeave PJSIP/201/201 PJSIP/309 0", "Ended PJSIP/201/201",
                           "MemberJoined PJSIP/201/201 PJSIP/310 2"}));
  EXPECT_EQ(confs.at("r1")->users.at("PJSIP/310-1"), "3");
  EXPECT_FALSE(confs.at("r2")->ended) << "an invite is still ringing";
  EXPECT_EQ(confs.at("r2")->invites.count("PJSIP/308-1"), 1u);

  // The first pass has already brought the rooms to this list. The ringing 308 is not in it, yet
  // is not treated as having left.
  conferences.onMeetmeList(listed, findLive);
  EXPECT_EQ(take(), Lines{}) << "a list that agrees emits nothing";
}

// A text without exactly one semicolon gives two empty strings. An empty organizer is accepted and
// the room name kept.
TEST(ParseMeetme, ExactlyTwoParts) {
  EXPECT_EQ(parseMeetme("3f2a;PJSIP/201"), (std::pair<std::string, std::string>{"3f2a", "PJSIP/201"}));
  EXPECT_EQ(parseMeetme("3f2a;"), (std::pair<std::string, std::string>{"3f2a", ""}));
  EXPECT_EQ(parseMeetme("a;b;c"), (std::pair<std::string, std::string>{}));
  EXPECT_EQ(parseMeetme("abc"), (std::pair<std::string, std::string>{}));
}

// The character after the device name decides: a dash or the end matches, while the 0 in
// PJSIP/2010 does not. An empty device is refused although it is a prefix of every name.
TEST(IsChannelOfDevice, DeviceNameThenDashOrEnd) {
  EXPECT_TRUE(isChannelOfDevice("PJSIP/201-0000000f", "PJSIP/201"));
  EXPECT_TRUE(isChannelOfDevice("PJSIP/201", "PJSIP/201"));
  EXPECT_FALSE(isChannelOfDevice("PJSIP/2010-0000000f", "PJSIP/201"));
  EXPECT_FALSE(isChannelOfDevice("PJSIP/20", "PJSIP/201"));
  EXPECT_FALSE(isChannelOfDevice("PJSIP/201-0000000f", ""));
}

// The names are listed by the numeric value of ConfAction, 0 to 6, so a change in the enum's order
// must be made here too. A value past the last gives "Unknown".
TEST(ConfActionName, EveryAction) {
  const char* names[] = {"Started",      "Ended",         "MemberJoined", "MemberLeave",
                         "MemberInvite", "MemberTalking", "MemberSilent"};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(confActionName(static_cast<ConfAction>(i)), names[i]);
  EXPECT_EQ(confActionName(static_cast<ConfAction>(7)), "Unknown");
}

// The handlers as the processor runs them, over the model's channels.
TEST(ConferenceHandlers, ReplayedEventsBecomeMeetingRecords) {
  Processor processor("", nullptr);
  auto& model = processor.model();
  auto addPhone = [&](const std::string& name) {
    auto channel = tracking::Channel::NewChannel(name, "id-" + name);
    const ConfMember m = phone(name);
    channel->extension = m.extension;
    channel->number = m.number;
    model.addChannel(channel);
    return channel;
  };
  addPhone("PJSIP/201-0000000f");
  auto callee = addPhone("PJSIP/305-00000011");
  // A Local channel answering into the room stands for the phone it leads to.
  auto local = tracking::Channel::NewChannel("Local/305@internal-originate-00000003;2", "id-local");
  local->extension = "@app";
  local->relations.emplace(callee->name, callee);
  model.addChannel(local);

  auto conferences = registerConferenceHandlers(processor);
  ASSERT_TRUE(conferences);
  // This Channel is a queue of records, unlike tracking::Channel above, which models a phone
  // channel. It is attached before the first event so that no record is missed.
  Channel<UniPhoneEvent> out(100);
  processor.SetEventHandler(&out);

  // Closes the JSON object: the event texts that use it are left open and get their time and final
  // brace from here.
  const std::string t = R"(,"Time":"2021-05-04T07:15:30Z"})";
  processor.Process("MeetmeJoin", R"({"Channel":"PJSIP/201-0000000f","Event":"MeetmeJoin","Meetme":"r;PJSIP/201",)"
                                  R"("User":"1")" +
                                      t);
  processor.Process("MeetmeJoin", R"({"Channel":"PJSIP/999-00000001","Event":"MeetmeJoin","Meetme":"r;PJSIP/201",)"
                                  R"("User":"9")" +
                                      t);  // unknown channel
  processor.Process("MeetmeJoin", R"({"Channel":"Local/305@internal-originate-00000003;2","Event":"MeetmeJoin",)"
                                  R"("Meetme":"r;PJSIP/201","User":"2")" +
                                      t);
  processor.Process("MeetmeTalking", R"({"Channel":"PJSIP/201-0000000f","Event":"MeetmeTalking",)"
                                     R"("Meetme":"r;PJSIP/201","Status":"on")" +
                                         t);
  processor.Process("MeetmeLeave",
                    R"({"Channel":"PJSIP/201-0000000f","Event":"MeetmeLeave","Meetme":"r;PJSIP/201")" + t);
  // Meetme is a number here instead of a text; the event yields no record and leaves the room as
  // it was.
  processor.Process("MeetmeLeave", R"({"Channel":"PJSIP/201-0000000f","Event":"MeetmeLeave","Meetme":5})");

  std::vector<std::string> lines;
  while (auto e = out.tryReceive()) lines.push_back(summary(*e));
  // PJSIP/999 is not in the model, so its join leaves no trace and the next total is 2, not 3. The
  // Local channel's join is reported as PJSIP/305, and since that member remains, the organizer's
  // leave does not end the room.
  EXPECT_EQ(lines, (Lines{"Started PJSIP/201/201", "MemberJoined PJSIP/201/201 PJSIP/201 1",
                          "MemberJoined PJSIP/201/201 PJSIP/305 2", "MemberTalking PJSIP/201/201 PJSIP/201 2",
                          "MemberLeave PJSIP/201/201 PJSIP/201 1"}));
  auto room = model.GetConf("r");
  ASSERT_TRUE(room);
  // The user number is kept under the phone's channel name, not under the Local channel that
  // joined.
  EXPECT_EQ(room->users.at("PJSIP/305-00000011"), "2");
  EXPECT_EQ(room->organizer->name, "PJSIP/201-0000000f");
}

}  // namespace
}  // namespace callvane
