// Credentials files (.creds): a user JWT and the user's nkey seed, as NATS
// account operators hand them out to the services of a managed or
// multi-tenant deployment.
//
// The file holds two blocks, each a line of text between marker lines of
// dashes; the first marker of each names it ("BEGIN NATS USER JWT",
// "BEGIN USER NKEY SEED"). Anything outside the blocks is commentary:
//
//   -----BEGIN NATS USER JWT-----
//   eyJ0eXAiOiJKV1QiLCJhbGciOiJlZDI1NTE5LW5rZXkifQ...
//   ------END NATS USER JWT------
//
//   -----BEGIN USER NKEY SEED-----
//   SUA...
//   ------END USER NKEY SEED------
//
// When a server sends a nonce in INFO, the client sends the JWT and the
// nonce signed with the seed in CONNECT; the server checks the JWT against
// the account that issued it and the signature against the JWT's user key.
//
// The seed is a secret: no error text repeats it, and the buffers that held
// it are wiped.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace callvane::nats {

struct UserCredentials {
  std::string jwt;
  std::string seed;  // the user's nkey seed text: a secret

  UserCredentials() = default;
  UserCredentials(const UserCredentials&) = default;
  UserCredentials& operator=(const UserCredentials&) = default;
  ~UserCredentials();

  // The signature of `nonce` with the seed: URL-safe base64 without padding,
  // as CONNECT's "sig" wants it.
  Expected<std::string> sign(std::string_view nonce) const;
};

// Reads and checks a credentials file: both blocks present, the JWT three
// dot-separated URL-safe base64 parts, the seed a valid user seed. Errors
// start with "nats: " and name the file.
Expected<UserCredentials> readCredentials(const std::string& path);
// Parses the text of a credentials file; `path` only names it in errors.
Expected<UserCredentials> parseCredentials(std::string_view text, const std::string& path);

// True when the group or others may read the file at `path`.
bool readableByOthers(const std::string& path);

}  // namespace callvane::nats
