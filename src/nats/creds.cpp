/*
 * Turns the text of a credentials file into a checked JWT and seed, and signs nonces with that
 * seed. readCredentials loads the file and hands its text to parseCredentials, which splits it
 * into blocks, picks the two it needs and checks them before copying them out. The blocks are
 * views into that text, so it must stay alive and unwiped until the copies are made.
 */
#include "nats/creds.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "nats/nkeys.h"

namespace callvane::nats {
namespace {

// A credentials file is a few hundred bytes; anything far larger is a
// wrong path.
constexpr std::size_t kMaxCredentialsSize = 64 * 1024;

Error bad(const std::string& path, std::string_view why) {
  return Error(ErrorKind::Invalid, "nats: credentials file \"" + path + "\": " + std::string(why));
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// A marker line: at least three dashes at each end.
bool isMarker(std::string_view line) {
  // Six is the least length at which the two ends cannot share dashes; without that test a bare
  // "---" would count as a marker.
  return line.size() >= 6 && line.substr(0, 3) == "---" && line.substr(line.size() - 3) == "---";
}

struct Block {
  std::string_view name;  // the opening marker without its dashes
  std::string_view body;
};

// The blocks of the file: an opening marker, one line, a closing marker.
std::vector<Block> blocks(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    std::string_view line = trimmed(text.substr(0, lf));
    // Blank lines are dropped, so a gap between a marker and its text does not break the block.
    if (!line.empty()) lines.push_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  std::vector<Block> out;
  for (std::size_t i = 0; i + 2 < lines.size(); ++i) {
    if (isMarker(lines[i]) && !isMarker(lines[i + 1]) && isMarker(lines[i + 2])) {
      std::string_view name = lines[i];
      while (!name.empty() && name.front() == '-') name.remove_prefix(1);
      while (!name.empty() && name.back() == '-') name.remove_suffix(1);
      out.push_back({trimmed(name), lines[i + 1]});
      // With the loop's own step this resumes after the closing marker. Otherwise an END marker,
      // one line of commentary and the next BEGIN marker would be taken for a block.
      i += 2;
    }
  }
  return out;
}

bool validJwt(std::string_view jwt) {
  int parts = 0;
  while (true) {
    const std::size_t dot = jwt.find('.');
    std::string_view part = jwt.substr(0, dot);
    // A trailing dot leaves an empty last part, which fails here, so "a.b." is refused. Only the
    // shape is checked, not the signature.
    if (part.empty() || !nkeys::base64UrlDecode(part)) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    jwt.remove_prefix(dot + 1);
  }
  return parts == 3;
}

}  // namespace

// OPENSSL_cleanse is used because a plain memset before destruction may be optimised away. The
// declared copy operations and destructor leave the type without a move, so each copy holds and
// wipes its own seed.
UserCredentials::~UserCredentials() { OPENSSL_cleanse(seed.data(), seed.size()); }

Expected<std::string> UserCredentials::sign(std::string_view nonce) const {
  auto pair = nkeys::KeyPair::fromSeed(seed);
  if (!pair) return Error(ErrorKind::Invalid, "nats: invalid user seed");
  auto signature = pair->sign(nonce);
  if (!signature) return signature.error();
  return nkeys::base64UrlEncode(*signature);
}

Expected<UserCredentials> parseCredentials(std::string_view text, const std::string& path) {
  std::optional<std::string_view> jwt, seed;
  const std::vector<Block> found = blocks(text);
  for (const Block& block : found) {
    // The first match wins; later blocks of the same kind are ignored.
    if (block.name.find("JWT") != std::string_view::npos && !jwt) jwt = block.body;
    if (block.name.find("SEED") != std::string_view::npos && !seed) seed = block.body;
  }
  // Files without names in their markers hold the JWT first, then the seed.
  if (!jwt && !seed && found.size() >= 2) {
    jwt = found[0].body;
    seed = found[1].body;
  }
  if (!jwt) return bad(path, "no user JWT block");
  if (!seed) return bad(path, "no user nkey seed block");
  if (!validJwt(*jwt)) return bad(path, "the user JWT is not a JWT (three parts of URL-safe base64)");
  auto pair = nkeys::KeyPair::fromSeed(*seed);
  if (!pair) return bad(path, "the seed is not a valid nkey seed");
  if (pair->type() != nkeys::KeyType::User) return bad(path, "the seed is not a user seed");
  UserCredentials out;
  out.jwt.assign(*jwt);
  out.seed.assign(*seed);
  return out;
}

Expected<UserCredentials> readCredentials(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error(ErrorKind::Io, "nats: cannot read credentials file \"" + path + "\": " + std::strerror(errno));
  std::string text;
  char chunk[4096];
  Error failed;
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed = Error(ErrorKind::Io, "nats: cannot read credentials file \"" + path + "\": " + std::strerror(errno));
      break;
    }
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
    // Tested after the append, so text holds at most one chunk beyond the limit; exactly 65536
    // bytes still pass.
    if (text.size() > kMaxCredentialsSize) {
      failed = bad(path, "larger than 64 KiB");
      break;
    }
  }
  ::close(fd);
  OPENSSL_cleanse(chunk, sizeof(chunk));
  Expected<UserCredentials> out = failed ? Expected<UserCredentials>(failed) : parseCredentials(text, path);
  // Wiping has to wait until parsing is done, since the parser works on views into text; the
  // result has its own copies.
  OPENSSL_cleanse(text.data(), text.size());
  return out;
}

// Mode 0640 gives true and 0600 false. A failed stat also gives false, so false does not prove
// that the file exists.
bool readableByOthers(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
}

}  // namespace callvane::nats
