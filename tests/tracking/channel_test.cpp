/*
 * Checks how a channel is classified and how it is linked to other channels and to its call.
 * Classification runs in two steps: NewChannel judges by the name alone, using the parsing
 * functions tested first, and completeClassification then corrects the result once the caller's
 * number is known. Tests on ChannelFixture put channels into the model, because sibling lookup and
 * the current call depend on it; the others work on bare channels. The relation tests build small
 * graphs by hand and walk them with DeepRelation.
 */
#include "tracking/channel.h"

#include <gtest/gtest.h>

#include "fixture.h"
#include "tracking/call.h"

namespace callvane::tracking {
namespace {

// An empty expected string means that the name has no such part.
struct NameCase {
  std::string name;
  std::string extension;
  std::string localNumber;
  std::string providerName;
};

// The resource is the text between the slash and the last dash, so city-line-0e2f gives city-line.
// An extension needs a decimal integer up to the first dash: 201-PROVIDER gives PJSIP/201 while
// the provider name stays whole. A Local name gives no extension, only the number before the @.
// Twenty nines do not fit 64 bits, so they count as a provider name but not as an extension.
TEST(ChannelNames, FunctionsFollowTheNameGrammar) {
  const NameCase cases[] = {
      {"PJSIP/101-0a1b", "PJSIP/101", "", "101"},
      {"PJSIP/0101-0a1b", "PJSIP/0101", "", "0101"},  // leading zeros kept
      {"PJSIP/+7-0a1b", "PJSIP/+7", "", "+7"},
      {"PJSIP/city-line-0e2f", "", "", "city-line"},
      {"PJSIP/trunk-0a02", "", "", "trunk"},
      {"PJSIP/201-PROVIDER-0a03", "PJSIP/201", "", "201-PROVIDER"},
      {"Local/204@internal-0c2d;1", "", "204", "204@internal"},
      {"Local/abc@internal-0c2d;1", "", "", "abc@internal"},
      {"SIP-x/101", "", "", ""},  // the dash before the slash: no resource
      {"PJSIP/101", "", "", ""},  // no dash
      {"nothing", "", "", ""},
      {"fake/700", "", "", ""},
      {"PJSIP/99999999999999999999-0a", "", "", "99999999999999999999"},  // beyond 64 bits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extractExtensionFromName(c.name), c.extension);
    EXPECT_EQ(extractLocalNumber(c.name), c.localNumber);
    EXPECT_EQ(extractProviderName(c.name), c.providerName);
  }
}

TEST(ChannelNames, ShortNumberKeepsTheLastTenBytes) {
  // Eleven digits lose the leading 7; strings of ten bytes or fewer come back whole.
  EXPECT_EQ(extractShortNumber("79161234567"), "9161234567");
  EXPECT_EQ(extractShortNumber("9161234567"), "9161234567");
  EXPECT_EQ(extractShortNumber("101"), "101");
  EXPECT_EQ(extractShortNumber(""), "");
}

TEST(ChannelNames, DecimalIntegersAndChannelStates) {
  // The last value is the largest signed 64-bit integer; one more is refused below. A single sign
  // is accepted, two signs or a leading space are not.
  for (auto text : {"0", "101", "-5", "+5", "9223372036854775807"}) EXPECT_TRUE(isDecimalInteger(text)) << text;
  for (auto text : {"", "+", "-", "+-5", "1a", "9223372036854775808", " 1", "*97"}) {
    EXPECT_FALSE(isDecimalInteger(text)) << text;
  }
  EXPECT_EQ(parseChannelState("6"), ChannelState{6});
  EXPECT_EQ(parseChannelState("127"), ChannelState{127});
  EXPECT_EQ(parseChannelState("128"), std::nullopt);  // must fit a signed 8-bit integer
  // Unreadable text gives no value rather than 0, which is the state a new channel starts with.
  EXPECT_EQ(parseChannelState("Up"), std::nullopt);
  EXPECT_EQ(parseChannelState(""), std::nullopt);
}

struct ClassifyCase {
  std::string name;
  bool local;
  bool provider;
  std::string extension;
};

// A channel that is not Local becomes a provider when its resource is not a plain integer: 101 is
// a telephone, trunk is a provider. 201-PROVIDER is both for now, a provider that still has an
// extension.
TEST(ChannelClassification, NewChannelByName) {
  const ClassifyCase cases[] = {
      {"PJSIP/101-0a01", false, false, "PJSIP/101"},
      {"PJSIP/trunk-0a02", false, true, ""},
      {"PJSIP/201-PROVIDER-0a03", false, true, "PJSIP/201"},  // the handler clears it later
      {"Local/101@internal-0a04;1", true, false, "@app"},
      {"Local/trunk@internal-0a04;2", true, false, "@app"},  // Local is never a provider
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto channel = Channel::NewChannel(c.name, "1.1");
    EXPECT_EQ(channel->local, c.local);
    EXPECT_EQ(channel->provider, c.provider);
    EXPECT_EQ(channel->extension, c.extension);
    EXPECT_EQ(channel->state, 0);
    EXPECT_EQ(channel->role, 0);
    EXPECT_FALSE(channel->fake);
  }
}

// An 11-digit caller turns PJSIP/15 into a provider and clears its extension, while the five
// digits of 12345 leave it a telephone. A Local channel ignores the caller's number, even a long
// one, and takes 101 from its own name.
TEST(ChannelClassification, CallerNumberCompletesIt) {
  struct Case {
    std::string name, callerIdNum, number;
    bool provider;
    std::string extension;
  };
  const Case cases[] = {
      {"PJSIP/101-0a01", "101", "101", false, "PJSIP/101"},
      {"PJSIP/15-0a05", "79161234567", "79161234567", true, ""},  // an 11-digit caller: an outside line
      {"PJSIP/15-0a06", "12345", "12345", false, "PJSIP/15"},
      {"PJSIP/201-PROVIDER-0a03", "201", "201", true, ""},
      {"Local/101@internal-0a04;1", "555", "101", false, "@app"},
      {"Local/101@internal-0a04;2", "79161234567", "101", false, "@app"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto channel = Channel::NewChannel(c.name, "1.1");
    // Has to come after NewChannel, since it builds on the flags and the extension set from the
    // name.
    channel->completeClassification(c.callerIdNum);
    EXPECT_EQ(channel->number, c.number);
    EXPECT_EQ(channel->provider, c.provider);
    EXPECT_EQ(channel->extension, c.extension);
  }
}

TEST(ChannelClassification, PlaceholderIsAFakeProviderWithAppExtension) {
  auto p = Channel::NewPlaceholder("700");
  EXPECT_EQ(p->name, "fake/700");
  EXPECT_TRUE(p->fake);
  EXPECT_TRUE(p->provider);
  // Set by NewPlaceholder itself: the name fake/700 has no dash, so parsing it would find no
  // extension.
  EXPECT_EQ(p->extension, "@app");
  EXPECT_TRUE(p->id.empty());
  EXPECT_EQ(Channel::NewPlaceholder("")->name, "fake/");
}

// The half after the semicolon is switched: 1 becomes 2, and anything else becomes 1, as the x row
// shows. A name without exactly one semicolon is returned unchanged.
TEST(ChannelSibling, LocalHalvesNameEachOther) {
  const std::pair<std::string, std::string> cases[] = {
      {"Local/101@internal-0a04;1", "Local/101@internal-0a04;2"},
      {"Local/101@internal-0a04;2", "Local/101@internal-0a04;1"},
      {"Local/101@internal-0a04;x", "Local/101@internal-0a04;1"},
      {"PJSIP/101-0a01", "PJSIP/101-0a01"},
      {"a;b;c", "a;b;c"},
  };
  for (const auto& [name, sibling] : cases) EXPECT_EQ(Channel::NewChannel(name, "")->SiblingName(), sibling) << name;
}

using ChannelFixture = testing::ModelFixture;

TEST_F(ChannelFixture, FindSiblingChannelNeedsALiveOtherHalf) {
  auto one = channel("Local/101@internal-0a04;1", "");
  auto phone = channel("PJSIP/101-0a01", "101");
  // The other half is looked up in the model by its name, so nothing is found until that channel
  // has been added.
  EXPECT_EQ(processor().findSiblingChannel(*one), nullptr);
  auto two = channel("Local/101@internal-0a04;2", "");
  EXPECT_EQ(processor().findSiblingChannel(*one), two);
  EXPECT_EQ(processor().findSiblingChannel(*two), one);
  EXPECT_EQ(processor().findSiblingChannel(*phone), nullptr);  // its sibling name is its own
}

TEST_F(ChannelFixture, GetVarCachesFoundValuesOnly) {
  auto c = channel("PJSIP/101-0a01", "101");
  vars.values[{c->name, "FROM_DID"}] = "4951234567";
  EXPECT_EQ(processor().getVar(*c, "FROM_DID"), "4951234567");
  // Answered from the channel's cache, which is why the source has been asked once for two reads.
  EXPECT_EQ(processor().getVar(*c, "FROM_DID"), "4951234567");
  EXPECT_EQ(vars.asks, 1);
  EXPECT_EQ(processor().getVar(*c, "spyee"), "");
  EXPECT_EQ(processor().getVar(*c, "spyee"), "");
  EXPECT_EQ(vars.asks, 3);  // a missing variable is asked for every time
  // Present but empty, unlike spyee, which is absent. Both read as an empty string, and only the
  // count of asks tells them apart: 3 before, 4 after two reads.
  vars.values[{c->name, "empty"}] = "";
  EXPECT_EQ(processor().getVar(*c, "empty"), "");
  EXPECT_EQ(processor().getVar(*c, "empty"), "");
  EXPECT_EQ(vars.asks, 4);  // an empty value counts as held
}

TEST(ChannelDeepRelation, PrefersALiveTelephoneThenSearchesDeeper) {
  auto start = Channel::NewChannel("Local/1@x-1;1", "");
  auto local = Channel::NewChannel("Local/1@x-1;2", "");
  auto phone = Channel::NewChannel("PJSIP/101-01", "");
  start->relations.insert_or_assign(local->name, local);
  // A Local relation does not count as a result, so the walk falls back to the channel it started
  // from.
  EXPECT_EQ(start->DeepRelation(), start);  // nothing qualifies
  local->relations.insert_or_assign(phone->name, phone);
  // Found at the second level, by going through the Local half.
  EXPECT_EQ(start->DeepRelation(), phone);
  phone->state = channel_state::kHungUp;
  EXPECT_EQ(start->DeepRelation(), phone);  // a hung-up result is taken from deeper down
  auto direct = Channel::NewChannel("PJSIP/102-02", "");
  start->relations.insert_or_assign(direct->name, direct);
  EXPECT_EQ(start->DeepRelation(), direct);  // a live direct relation wins
  direct->state = channel_state::kHungUp;
  auto fake = Channel::NewPlaceholder("1");
  // With the direct telephone gone, only the Local half and the placeholder remain, so the walk
  // has to go deeper again.
  start->relations.erase(direct->name);
  start->relations.insert_or_assign(fake->name, fake);
  EXPECT_EQ(start->DeepRelation(), phone);  // placeholders are skipped
  local->relations.clear();
  start->relations.clear();
}

TEST(ChannelDeepRelation, ALoopEndsTheWalk) {
  auto a = Channel::NewChannel("Local/1@x-1;1", "");
  auto b = Channel::NewChannel("Local/1@x-1;2", "");
  a->relations.insert_or_assign(b->name, b);
  b->relations.insert_or_assign(a->name, a);
  // The walk comes back to its start without meeting a telephone; it must stop there and return
  // the start instead of circling.
  EXPECT_EQ(a->DeepRelation(), a);
  // Breaks the ring of mutual references built above.
  a->relations.clear();
}

TEST_F(ChannelFixture, CurrentCallIsHeldOnlyWhileTheChannelIsInTheModel) {
  auto a = channel("PJSIP/101-01", "101");
  auto b = channel("PJSIP/102-02", "102");
  auto placeholder = Channel::NewPlaceholder("700");
  auto call = Call::NewCall("g1-1", a, b);
  a->setCall(call);
  // The placeholder is given the same call as 101, so the different results below come from its
  // not being in the model.
  placeholder->setCall(call);
  EXPECT_EQ(a->call(), call);
  EXPECT_TRUE(a->hadCall());
  EXPECT_EQ(placeholder->call(), nullptr);  // never in the model: only the fact is kept
  EXPECT_TRUE(placeholder->hadCall());
  EXPECT_FALSE(b->hadCall());
  // Removal drops the current call but not the memory of having had one, and a later setCall no
  // longer makes a call current.
  model().removeChannel(a->name);
  EXPECT_EQ(a->call(), nullptr);
  EXPECT_TRUE(a->hadCall());
  a->setCall(call);
  EXPECT_EQ(a->call(), nullptr);
}

TEST_F(ChannelFixture, ANewChannelWithALiveNameReplacesAndDetachesTheOldOne) {
  auto old = channel("PJSIP/101-01", "101");
  auto call = Call::NewCall("g1-1", old, old);
  // Gives the old channel a current call, so that the null checked below shows that the
  // replacement cleared it.
  old->setCall(call);
  // Same name as the old channel, which the model drops in favour of this one, just as if it had
  // been removed.
  auto fresh = channel("PJSIP/101-01", "101");
  EXPECT_EQ(model().findChannel("PJSIP/101-01"), fresh);
  EXPECT_FALSE(old->attached());
  EXPECT_EQ(old->call(), nullptr);
  EXPECT_TRUE(fresh->attached());
}

}  // namespace
}  // namespace callvane::tracking
