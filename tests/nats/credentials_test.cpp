// nkeys, credentials files and the signed handshake, checked against a
// nats-server in operator mode that the test configures itself.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "nats/conn.h"
#include "nats/creds.h"
#include "nats/nkeys.h"
#include "operator_support.h"
#include "test_servers.h"

namespace callvane::nats {
namespace {

using namespace std::chrono_literals;
using namespace testing;

TEST(Nkeys, EncodingsFollowTheirStandards) {
  // RFC 4648 test vectors, without padding.
  const std::vector<std::pair<std::string, std::string>> base32 = {
      {"", ""}, {"f", "MY"}, {"fo", "MZXQ"}, {"foo", "MZXW6"}, {"foob", "MZXW6YQ"}, {"fooba", "MZXW6YTB"},
      {"foobar", "MZXW6YTBOI"}};
  for (const auto& [plain, encoded] : base32) {
    EXPECT_EQ(nkeys::base32Encode(plain), encoded);
    EXPECT_EQ(nkeys::base32Decode(encoded), plain);
  }
  EXPECT_FALSE(nkeys::base32Decode("MZXW6==="));
  EXPECT_FALSE(nkeys::base32Decode("mzxw6"));
  // URL-safe base64: '-' and '_' instead of '+' and '/', no padding.
  EXPECT_EQ(nkeys::base64UrlEncode("\xfb\xff\xfe"), "-__-");
  EXPECT_EQ(nkeys::base64UrlEncode("fo"), "Zm8");
  EXPECT_EQ(nkeys::base64UrlEncode("f"), "Zg");
  EXPECT_EQ(nkeys::base64UrlDecode("-__-"), "\xfb\xff\xfe");
  EXPECT_EQ(nkeys::base64UrlDecode("Zm8"), "fo");
  EXPECT_FALSE(nkeys::base64UrlDecode("Zm8="));
  EXPECT_FALSE(nkeys::base64UrlDecode("Z"));
  // CRC-16/XMODEM's check value.
  EXPECT_EQ(nkeys::crc16("123456789"), 0x31C3);
}

TEST(Nkeys, KeyTextsCarryTheirTypeAndChecksum) {
  struct Case {
    nkeys::KeyType type;
    char letter;
  };
  for (const Case& c : {Case{nkeys::KeyType::User, 'U'}, Case{nkeys::KeyType::Account, 'A'},
                        Case{nkeys::KeyType::Operator, 'O'}, Case{nkeys::KeyType::Server, 'N'}}) {
    auto pair = nkeys::KeyPair::create(c.type);
    ASSERT_TRUE(pair) << pair.error().text;
    const std::string pub = pair->publicKey(), seed = pair->seed();
    EXPECT_EQ(pub.size(), 56u);
    EXPECT_EQ(pub[0], c.letter);
    EXPECT_EQ(seed.size(), 58u);
    EXPECT_EQ(seed.substr(0, 2), std::string("S") + c.letter);
    // The seed gives back the same pair, and its signatures verify.
    auto again = nkeys::KeyPair::fromSeed(seed);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->publicKey(), pub);
    EXPECT_EQ(again->type(), c.type);
    auto sig = again->sign("nonce-bytes");
    ASSERT_TRUE(sig);
    EXPECT_EQ(sig->size(), 64u);
    EXPECT_TRUE(nkeys::verify(pub, "nonce-bytes", *sig));
    EXPECT_FALSE(nkeys::verify(pub, "other bytes", *sig));
    EXPECT_TRUE(nkeys::decodePublicKey(pub, c.type));
  }
  auto user = nkeys::KeyPair::create(nkeys::KeyType::User);
  ASSERT_TRUE(user);
  const std::string seed = user->seed(), pub = user->publicKey();
  // One changed character breaks the checksum; the error names no secret.
  std::string flipped = seed;
  flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
  auto broken = nkeys::KeyPair::fromSeed(flipped);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text.find(flipped.substr(2, 20)), std::string::npos);
  EXPECT_FALSE(nkeys::KeyPair::fromSeed(pub));  // a public key is no seed
  EXPECT_FALSE(nkeys::KeyPair::fromSeed(seed.substr(0, 57)));
  EXPECT_FALSE(nkeys::decodePublicKey(pub, nkeys::KeyType::Account));
}

TEST(Credentials, ReadsTheBlocksAndRefusesWhatIsNotUsable) {
  TempDir dir;
  OperatorSetup setup(dir);
  const std::string seed = setup.user.seed();
  const std::string good = credentialsText(setup.userJwtText, seed);
  auto parsed = parseCredentials(good, "u.creds");
  ASSERT_TRUE(parsed) << parsed.error().text;
  EXPECT_EQ(parsed->jwt, setup.userJwtText);
  EXPECT_EQ(parsed->seed, seed);
  // CR LF line ends read the same.
  std::string crlf;
  for (char ch : good) {
    if (ch == '\n') crlf += '\r';
    crlf += ch;
  }
  auto fromCrlf = parseCredentials(crlf, "u.creds");
  ASSERT_TRUE(fromCrlf) << fromCrlf.error().text;
  EXPECT_EQ(fromCrlf->seed, seed);

  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  const std::string jwtBlock = "-----BEGIN NATS USER JWT-----\n" + setup.userJwtText + "\n------END NATS USER JWT------\n";
  auto seedBlock = [](const std::string& s) {
    return "-----BEGIN USER NKEY SEED-----\n" + s + "\n------END USER NKEY SEED------\n";
  };
  const std::vector<Case> cases = {
      {"empty", "", "no user JWT block"},
      {"seed only", seedBlock(seed), "no user JWT block"},
      {"jwt only", jwtBlock, "no user nkey seed block"},
      {"jwt not a jwt", credentialsText("abc.d!f.ghi", seed), "the user JWT is not a JWT"},
      {"jwt of two parts", credentialsText("abc.def", seed), "the user JWT is not a JWT"},
      {"seed broken", jwtBlock + seedBlock(seed.substr(0, 20) + (seed[20] == 'A' ? "B" : "A") + seed.substr(21)),
       "the seed is not a valid nkey seed"},
      {"account seed", jwtBlock + seedBlock(setup.account.seed()), "the seed is not a user seed"},
  };
  for (const Case& c : cases) {
    auto result = parseCredentials(c.text, "bad.creds");
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().text.rfind("nats: credentials file \"bad.creds\": " + c.error, 0), 0u)
        << c.name << ": " << result.error().text;
    EXPECT_EQ(result.error().text.find(seed.substr(2)), std::string::npos) << c.name;
  }

  auto missing = readCredentials(dir.path() + "/absent.creds");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text,
            "nats: cannot read credentials file \"" + dir.path() + "/absent.creds\": No such file or directory");

  const std::string path = setup.goodCredentials(dir);
  EXPECT_TRUE(readCredentials(path));
  EXPECT_FALSE(readableByOthers(path));
  ::chmod(path.c_str(), 0640);
  EXPECT_TRUE(readableByOthers(path));
  ::chmod(path.c_str(), 0604);
  EXPECT_TRUE(readableByOthers(path));
}

Options credentialsOptions(const NatsServer& server, const std::string& creds) {
  Options o = DefaultOptions();
  o.Servers = {server.url()};
  o.ReconnectWait = 50ms;
  o.MaxReconnect = -1;
  o.Timeout = 5s;
  o.UserCredentials = creds;
  return o;
}

TEST(Credentials, OperatorModeServerAcceptsTheSignedUserAndRefusesTheRest) {
  TempDir dir;
  OperatorSetup setup(dir);
  NatsServer server({"-c", setup.config});

  // The right file: connected, and traffic flows within the account.
  const std::string creds = setup.goodCredentials(dir);
  auto c = Connect(credentialsOptions(server, creds));
  ASSERT_TRUE(c) << c.error().text;
  EXPECT_TRUE((*c)->AuthRequired());
  auto sub = (*c)->SubscribeSync("tenant.events");
  ASSERT_TRUE(sub);
  ASSERT_FALSE((*c)->Publish("tenant.events", "signed in"));
  auto m = (*sub)->NextMsg(5s);
  ASSERT_TRUE(m) << m.error().text;
  EXPECT_EQ(m->Data, "signed in");
  // A reconnection signs the new server's nonce again.
  Events<Conn> reconnected;
  (*c)->SetReconnectHandler(reconnected.handler());
  server.stop();
  server.start();
  ASSERT_TRUE(reconnected.wait(20s));
  ASSERT_FALSE((*c)->Publish("tenant.events", "after reconnect"));
  m = (*sub)->NextMsg(5s);
  ASSERT_TRUE(m) << m.error().text;
  EXPECT_EQ(m->Data, "after reconnect");
  (*c)->Close();

  // The server's refusal comes back as the connection's error.
  const auto stranger = newKey(nkeys::KeyType::User);
  const auto otherAccount = newKey(nkeys::KeyType::Account);
  std::string tampered = setup.userJwtText;
  tampered[tampered.size() - 5] = tampered[tampered.size() - 5] == 'A' ? 'B' : 'A';
  struct Case {
    const char* name;
    std::string jwt, seed;
  };
  const std::vector<Case> cases = {
      {"seed of another user", setup.userJwtText, stranger.seed()},
      {"JWT of an account the server does not know", userJwt(otherAccount, setup.user), setup.user.seed()},
      {"JWT with a broken signature", tampered, setup.user.seed()},
  };
  int n = 0;
  for (const Case& k : cases) {
    const std::string path = setup.writeCredentials(dir, "case" + std::to_string(++n) + ".creds", k.jwt, k.seed);
    auto refused = Connect(credentialsOptions(server, path));
    ASSERT_FALSE(refused) << k.name;
    EXPECT_EQ(refused.error().text, "nats: authorization violation") << k.name;
  }

  // A file the client cannot use stops it before any server is tried.
  auto unreadable = Connect(credentialsOptions(server, dir.path() + "/none.creds"));
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().text.rfind("nats: cannot read credentials file", 0), 0u) << unreadable.error().text;
  // Without credentials the server refuses too.
  auto anonymous = Connect(credentialsOptions(server, ""));
  ASSERT_FALSE(anonymous);
  EXPECT_EQ(anonymous.error().text, "nats: authorization violation");
}

}  // namespace
}  // namespace callvane::nats
