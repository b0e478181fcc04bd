// A nats-server in operator mode made up by the test itself: an operator,
// an account and a user, each with a fresh nkey, the account's and the
// user's JWTs signed by their issuers, and a configuration that trusts the
// operator and knows the account from memory (resolver: MEMORY). What the
// server checks is what a managed NATS deployment checks: the user JWT's
// chain up to the operator, and the nonce signed with the user's seed.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "common/json.h"
#include "nats/nkeys.h"
#include "test_servers.h"

namespace callvane::nats::testing {

inline nkeys::KeyPair newKey(nkeys::KeyType type) {
  auto pair = nkeys::KeyPair::create(type);
  if (!pair) throw std::runtime_error(pair.error().text);
  return *pair;
}

// A JWT of `claims` for `subject`, issued and signed by `issuer`; `nats` is
// the JSON of the claims' "nats" object.
inline std::string signedJwt(const nkeys::KeyPair& issuer, const std::string& subject, const std::string& name,
                             const std::string& nats) {
  static int counter = 0;
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  JsonWriter claims;
  claims.beginObject()
      .field("jti", "TESTJTI" + std::to_string(++counter) + subject.substr(0, 8))
      .field("iat", static_cast<std::int64_t>(now))
      .field("iss", issuer.publicKey())
      .field("name", name)
      .field("sub", subject)
      .key("nats")
      .raw(nats)
      .endObject();
  const std::string signingInput = nkeys::base64UrlEncode(R"({"typ":"JWT","alg":"ed25519-nkey"})") + "." +
                                   nkeys::base64UrlEncode(claims.take());
  auto signature = issuer.sign(signingInput);
  if (!signature) throw std::runtime_error(signature.error().text);
  return signingInput + "." + nkeys::base64UrlEncode(*signature);
}

inline std::string operatorJwt(const nkeys::KeyPair& op) {
  return signedJwt(op, op.publicKey(), "test-operator", R"({"type":"operator","version":2})");
}

// Every limit is written out: a limit that is absent counts as zero, and an
// account allowed zero connections takes none.
inline std::string accountJwt(const nkeys::KeyPair& op, const nkeys::KeyPair& account) {
  return signedJwt(op, account.publicKey(), "test-account",
                   R"({"limits":{"subs":-1,"data":-1,"payload":-1,"imports":-1,"exports":-1,"wildcards":true,)"
                   R"("conn":-1,"leaf":-1},"default_permissions":{"pub":{},"sub":{}},"type":"account","version":2})");
}

inline std::string userJwt(const nkeys::KeyPair& account, const nkeys::KeyPair& user) {
  return signedJwt(account, user.publicKey(), "test-user",
                   R"({"pub":{},"sub":{},"subs":-1,"data":-1,"payload":-1,"type":"user","version":2})");
}

// The text of a credentials file as operators' tools write it.
inline std::string credentialsText(const std::string& jwt, const std::string& seed) {
  return "-----BEGIN NATS USER JWT-----\n" + jwt +
         "\n------END NATS USER JWT------\n\n"
         "************************* IMPORTANT *************************\n"
         "NKEY Seed printed below can be used to sign and prove identity.\n"
         "NKEYs are sensitive and should be treated as secrets.\n\n"
         "-----BEGIN USER NKEY SEED-----\n" +
         seed +
         "\n------END USER NKEY SEED------\n\n"
         "*************************************************************\n";
}

// The keys, the JWTs and a server configuration in `dir`.
struct OperatorSetup {
  nkeys::KeyPair op = newKey(nkeys::KeyType::Operator);
  nkeys::KeyPair account = newKey(nkeys::KeyType::Account);
  nkeys::KeyPair user = newKey(nkeys::KeyType::User);
  std::string userJwtText = userJwt(account, user);
  std::string config;  // path of the server's configuration file

  explicit OperatorSetup(const TempDir& dir, const std::string& extra = "") {
    const std::string opFile = dir.file("operator.jwt", operatorJwt(op));
    config = dir.file("operator.conf", "operator: \"" + opFile + "\"\nresolver: MEMORY\nresolver_preload: {\n  " +
                                           account.publicKey() + ": \"" + accountJwt(op, account) + "\"\n}\n" +
                                           extra);
  }

  // A credentials file of mode 0600 in `dir`.
  std::string writeCredentials(const TempDir& dir, const std::string& name, const std::string& jwt,
                               const std::string& seed) const {
    const std::string path = dir.file(name, credentialsText(jwt, seed));
    ::chmod(path.c_str(), 0600);
    return path;
  }
  std::string goodCredentials(const TempDir& dir) const {
    return writeCredentials(dir, "user.creds", userJwtText, user.seed());
  }
};

}  // namespace callvane::nats::testing
