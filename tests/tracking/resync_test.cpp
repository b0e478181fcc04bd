// Catching up with the PBX's channel list after a login: ghosts end through
// the hang-up path, unknown channels are adopted, changed ones follow.
#include "tracking/resync.h"

#include <functional>

#include "handlers_fixture.h"

namespace callvane::tracking::testing {
namespace {

// A CoreShowChannel entry as the PBX lists it.
EventMap listed(const std::string& name, const std::string& number, const std::string& linkedid,
                const std::string& state, const std::string& duration, const std::string& bridge = "",
                const std::string& application = "", const std::string& uniqueid = "") {
  // `duration` is the channel's age at the time of the list, so its start is the catch-up time
  // minus the age: 00:01:40 at 10:05:00 means 10:03:20. Without a uniqueid the entry gets "u-"
  // plus the name.
  return {{"Event", "CoreShowChannel"},
          {"Channel", name},
          {"Uniqueid", uniqueid.empty() ? "u-" + name : uniqueid},
          {"Linkedid", linkedid},
          {"CallerIDNum", number},
          {"ChannelState", state},
          {"Exten", ""},
          {"Application", application},
          {"BridgeId", bridge},
          {"Duration", duration}};
}

// The handler fixture as a plain object, one per case.
class Resync final : public HandlerFixture {
 public:
  // gtest declares `TestBody` pure virtual, so this empty one is what allows plain objects of the
  // class. gtest does not run `SetUp` or `TearDown` for them. The using-declarations below open
  // the fixture's helpers to the case lambdas.
  void TestBody() override {}
  using HandlerFixture::bridge;
  using HandlerFixture::dial;
  using HandlerFixture::emitted;
  using HandlerFixture::hangup;
  using HandlerFixture::model;
  using HandlerFixture::newchannel;
  using HandlerFixture::newstate;

  // `hms` is the moment the list was taken and must be a valid time of day, as the parsed value is
  // dereferenced directly.
  void catchUp(const std::vector<EventMap>& list, const std::string& hms = "10:05:00") {
    reconcileChannels(processor(), list, *Time::parse("2024-03-01T" + hms + "Z"));
  }
  // The model's uniqueids match the fixture's "u-" + name.
  std::vector<EventMap> connectedList() {
    // Agrees with `bridgedCall` in names, uniqueids, Linkedid and bridge, so a catch-up with it
    // should find the same two channels and not new ones.
    return {listed("PJSIP/101-01", "101", "g", "6", "00:05:00", "b1", "Dial", "u-PJSIP/101-01"),
            listed("PJSIP/102-02", "102", "g", "6", "00:04:59", "b1", "AppDial", "u-PJSIP/102-02")};
  }
  // The last call empties the fixture's event list, so what a case reads afterwards comes from the
  // catch-up alone.
  void bridgedCall() {
    connectedCall();
    bridge("BridgeEnter", "PJSIP/101-01", "b1", "10:00:05");
    bridge("BridgeEnter", "PJSIP/102-02", "b1", "10:00:05");
    emitted();
  }
};

// `before` and `list` are functions because every case gets a fresh fixture, and a list may be
// built from that fixture's own helpers.
struct Case {
  const char* name;
  std::function<void(Resync&)> before;  // the model the link left
  std::function<std::vector<EventMap>(Resync&)> list;
  std::vector<std::string> events;  // emitted by the catch-up
  std::size_t activeCalls;
  std::size_t channels;
};

TEST(Resync, BringsTheModelToTheList) {
  // The times in the ended call can be checked by hand: from 10:00:01 to 10:05:00 is 299 seconds,
  // and from the answer at 10:00:05 it is 295. The end is the catch-up time, since the real one
  // was missed.
  const std::vector<Case> cases = {
      {"a call ended while the link was down (or the PBX restarted)",
       [](Resync& t) { t.bridgedCall(); },
       [](Resync&) { return std::vector<EventMap>{}; },
       {"calls Finished g-1 PJSIP/101|101 > PJSIP/102|102 @10:05:00 status=ANSWER cause=link lost",
        "cdr g\n  g-1 ANSWER PJSIP/101|101 > PJSIP/102|102 10:00:01/10:00:05/10:05:00 dur=299 conv=295 flow= "
        "cause=link lost record="},
       0,
       0},
      {"the list agrees with the model",
       [](Resync& t) { t.bridgedCall(); },
       [](Resync& t) { return t.connectedList(); },
       {},
       1,
       2},
      {"a call that began while the service was away is adopted, connected from its start",
       [](Resync&) {},
       [](Resync&) {
         // The called phone is listed first, yet the call must run from 101 to 102, so the order
         // of the list must not decide the direction. The event carries the start of the older
         // channel, 10:05:00 less 100 seconds.
         return std::vector<EventMap>{listed("PJSIP/102-02", "102", "g", "6", "00:01:39", "b1", "AppDial"),
                                      listed("PJSIP/101-01", "101", "g", "6", "00:01:40", "b1", "Dial", "g")};
       },
       {"calls Connected g-1 PJSIP/101|101 > PJSIP/102|102 @10:03:20"},
       1,
       2},
      {"a call still ringing is adopted ringing",
       [](Resync&) {},
       [](Resync&) {
         // State 5 is ringing and there is no bridge yet. The event time is the start of the
         // ringing phone, 10:05:00 less 9 seconds, and not that of the caller one second earlier.
         return std::vector<EventMap>{listed("PJSIP/101-01", "101", "g", "6", "00:00:10", "", "Dial", "g"),
                                      listed("PJSIP/102-02", "102", "g", "5", "00:00:09")};
       },
       {"calls Calling g-1 PJSIP/101|101 > PJSIP/102|102 @10:04:51"},
       1,
       2},
      {"a ringing call answered while the link was down connects",
       [](Resync& t) {
         // Leaves a call ringing and its first events drained. The moment of the answer is
         // unknown, so Connected is expected at the catch-up time, 10:05:00.
         t.newchannel("PJSIP/101-01", "101", "g", "4");
         t.newchannel("PJSIP/102-02", "102", "g");
         t.dial("PJSIP/101-01", "PJSIP/102-02");
         t.newstate("PJSIP/102-02", "5", "10:00:01");
         t.emitted();
       },
       [](Resync& t) { return t.connectedList(); },
       {"calls Connected g-1 PJSIP/101|101 > PJSIP/102|102 @10:05:00"},
       1,
       2},
      {"a channel name the PBX gave anew: the old channel ends, the new one is adopted",
       [](Resync& t) { t.bridgedCall(); },
       [](Resync&) {
         // The name matches a known channel but the uniqueid does not, which marks it as another
         // channel. 102 is not listed and ends too; the newcomer has no partner, so one channel
         // and no call remain.
         return std::vector<EventMap>{listed("PJSIP/101-01", "101", "h", "5", "00:00:02", "", "", "h-new")};
       },
       {"calls Finished g-1 PJSIP/101|101 > PJSIP/102|102 @10:05:00 status=ANSWER cause=link lost",
        "cdr g\n  g-1 ANSWER PJSIP/101|101 > PJSIP/102|102 10:00:01/10:00:05/10:05:00 dur=299 conv=295 flow= "
        "cause=link lost record="},
       0,
       1},
  };
  // A new fixture per case keeps the cases independent, and the trace puts the case's name into a
  // failure message.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Resync t;
    c.before(t);
    t.catchUp(c.list(t));
    EXPECT_EQ(t.emitted(), c.events);
    EXPECT_EQ(t.model().ActiveCalls(), c.activeCalls);
    EXPECT_EQ(t.model().channels.size(), c.channels);
    // With no channel left, bridges and groups must be gone as well. The other cases still have
    // channels that need theirs, so nothing is claimed there.
    if (c.channels == 0) {
      EXPECT_TRUE(t.model().bridges.empty());
      EXPECT_EQ(t.model().GroupCount(), 0u);
    }
  }
}

// An adopted call ends as any other: Finished, then the group's detail
// record, which starts and is answered when the older channel began.
TEST(Resync, AnAdoptedCallEndsWithItsRecord) {
  Resync t;
  t.catchUp({listed("PJSIP/101-01", "101", "g", "6", "00:01:40", "b1", "Dial", "g"),
             listed("PJSIP/102-02", "102", "g", "6", "00:01:39", "b1", "AppDial")});
  // Drops the Connected event of the adoption, so the later comparison sees just the end of the
  // call. Both durations there are 160 seconds, from 10:03:20 to 10:06:00.
  t.emitted();
  t.bridge("BridgeLeave", "PJSIP/101-01", "b1", "10:06:00");
  t.bridge("BridgeLeave", "PJSIP/102-02", "b1", "10:06:00");
  t.hangup("PJSIP/102-02", "10:06:00");
  t.hangup("PJSIP/101-01", "10:06:00");
  EXPECT_EQ(t.emitted(), (std::vector<std::string>{
                             "calls Finished g-1 PJSIP/101|101 > PJSIP/102|102 @10:06:00 status=ANSWER cause=Normal "
                             "Clearing",
                             "cdr g\n  g-1 ANSWER PJSIP/101|101 > PJSIP/102|102 10:03:20/10:03:20/10:06:00 dur=160 "
                             "conv=160 flow= cause=Normal Clearing record=",
                         }));
  EXPECT_EQ(t.model().channels.size(), 0u);
  EXPECT_EQ(t.model().GroupCount(), 0u);
}

// A second catch-up with the same list finds nothing to do.
TEST(Resync, IsIdempotent) {
  Resync t;
  const std::vector<EventMap> list = {listed("PJSIP/101-01", "101", "g", "6", "00:01:40", "b1", "Dial", "g"),
                                      listed("PJSIP/102-02", "102", "g", "6", "00:01:39", "b1", "AppDial")};
  t.catchUp(list);
  EXPECT_EQ(t.emitted().size(), 1u);
  // The list is a second later but the ages are unchanged, so the computed starts move from
  // 10:03:20 to 10:03:21 for the caller. That shift must not make a known channel look new or emit
  // anything.
  t.catchUp(list, "10:05:01");
  EXPECT_TRUE(t.emitted().empty());
  EXPECT_EQ(t.model().ActiveCalls(), 1u);
}

}  // namespace
}  // namespace callvane::tracking::testing
