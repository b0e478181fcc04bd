/*
 * Reads and writes ed25519 keys as checksummed base32 text, and signs and verifies with them
 * through OpenSSL. Text coming in is decoded, measured and checked against its CRC before its type
 * prefix is looked at; text going out is built in the reverse order. A key pair keeps only raw
 * bytes, and OpenSSL key objects are made for one call and freed by their smart pointers.
 * Temporary buffers that held seed bytes are wiped with OPENSSL_cleanse, which, unlike a plain
 * memset, the compiler may not remove.
 */
#include "nats/nkeys.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

namespace callvane::nats::nkeys {
namespace {

constexpr char kBase32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr char kBase64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// The first byte of a seed is this (its letter 'S') with the key type's top
// three bits; the second byte holds the type's remaining five bits.
constexpr std::uint8_t kSeedPrefix = 18 << 3;

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// The cast may yield a value that is no enumerator; such a value matches no case and falls through
// to false.
bool knownType(std::uint8_t t) {
  switch (static_cast<KeyType>(t)) {
    case KeyType::Account:
    case KeyType::Cluster:
    case KeyType::Server:
    case KeyType::Operator:
    case KeyType::User:
      return true;
  }
  return false;
}

void appendCrc(std::string& raw) {
  const std::uint16_t crc = crc16(raw);
  // Low byte first, the order in which checkedBytes puts the two bytes together again.
  raw.push_back(static_cast<char>(crc & 0xff));
  raw.push_back(static_cast<char>(crc >> 8));
}

// The bytes of a key's text without its checksum; nullopt when the text is
// not base32, is not `size` bytes long, or its checksum does not match.
std::optional<std::string> checkedBytes(std::string_view text, std::size_t size) {
  std::optional<std::string> raw = base32Decode(text);
  // The two extra bytes are the checksum: a public key decodes to 33 + 2 = 35 bytes, a seed to 34
  // + 2 = 36.
  if (!raw || raw->size() != size + 2) {
    if (raw) OPENSSL_cleanse(raw->data(), raw->size());
    return std::nullopt;
  }
  const auto lo = static_cast<std::uint8_t>((*raw)[size]), hi = static_cast<std::uint8_t>((*raw)[size + 1]);
  const bool ok = crc16(std::string_view(*raw).substr(0, size)) == (lo | (hi << 8));
  raw->resize(size);
  if (!ok) {
    OPENSSL_cleanse(raw->data(), raw->size());
    return std::nullopt;
  }
  return raw;
}

// `what` names the kind of text only; the text itself must not be passed, since it may be a seed.
Error invalidKey(std::string_view what) { return Error(ErrorKind::Invalid, "nkeys: invalid " + std::string(what)); }

}  // namespace

std::string base32Encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole letters: 35 bytes are 280 bits and give 56 letters, 36 bytes are 288 bits
  // and give 58.
  out.reserve((bytes.size() * 8 + 4) / 5);
  unsigned buffer = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    // Old bits run off the top of the unsigned buffer harmlessly, as only the lowest `bits` bits
    // are still to be written.
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 5) {
      out.push_back(kBase32[(buffer >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  // The last bits are moved to the top of a letter and filled with zeros. The byte 0xFF gives 31
  // ('7'), then its three remaining bits give 28 ('4').
  if (bits > 0) out.push_back(kBase32[(buffer << (5 - bits)) & 31]);
  return out;
}

std::optional<std::string> base32Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 5 / 8);
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= '2' && c <= '7') {
      v = c - '2' + 26;
    } else {
      return std::nullopt;
    }
    buffer = (buffer << 5) | static_cast<unsigned>(v);
    bits += 5;
    // One letter adds five bits to at most seven waiting ones, so a single byte at most is ready.
    // Bits still waiting after the last letter are the encoder's fill and are dropped.
    if (bits >= 8) {
      out.push_back(static_cast<char>((buffer >> (bits - 8)) & 0xff));
      bits -= 8;
    }
  }
  return out;
}

std::string base64UrlEncode(std::string_view bytes) {
  std::string out;
  // A 64-byte signature gives 86 characters: 21 full groups make 84, and the one byte left over
  // makes 2.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(kBase64Url[(n >> 18) & 63]);
    out.push_back(kBase64Url[(n >> 12) & 63]);
    out.push_back(kBase64Url[(n >> 6) & 63]);
    out.push_back(kBase64Url[n & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // The leftover bytes take the top places of a group, with zeros below. One byte needs two
    // characters and two bytes need three; no '=' follows.
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out.push_back(kBase64Url[(n >> 18) & 63]);
    out.push_back(kBase64Url[(n >> 12) & 63]);
    if (rest == 2) out.push_back(kBase64Url[(n >> 6) & 63]);
  }
  return out;
}

std::optional<std::string> base64UrlDecode(std::string_view text) {
  // A lone last character carries six bits, too few for a byte, so no encoder output has this
  // length.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      v = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      v = c - '0' + 52;
    } else if (c == '-') {
      v = 62;
    } else if (c == '_') {
      v = 63;
    } else {
      return std::nullopt;
    }
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      out.push_back(static_cast<char>((buffer >> (bits - 8)) & 0xff));
      bits -= 8;
    }
  }
  return out;
}

std::uint16_t crc16(std::string_view bytes) {
  std::uint16_t crc = 0;
  for (unsigned char c : bytes) {
    // The byte enters at the top because the bits are worked from the highest down. For the single
    // byte 0x01 the value is 0x0100; seven shifts make it 0x8000, and the eighth pushes the set
    // bit out and leaves 0x1021.
    crc ^= static_cast<std::uint16_t>(c << 8);
    for (int i = 0; i < 8; ++i) {
      crc = (crc & 0x8000) != 0 ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021) : static_cast<std::uint16_t>(crc << 1);
    }
  }
  return crc;
}

Expected<std::array<unsigned char, 32>> decodePublicKey(std::string_view text, KeyType type) {
  std::optional<std::string> raw = checkedBytes(text, 33);
  // The whole prefix byte must equal the wanted type, so a valid account key is refused where a
  // user key is asked for.
  if (!raw || static_cast<std::uint8_t>((*raw)[0]) != static_cast<std::uint8_t>(type)) return invalidKey("public key");
  std::array<unsigned char, 32> key{};
  std::copy(raw->begin() + 1, raw->end(), key.begin());
  return key;
}

// Accepts a key of any known type. A malformed key, a wrong signature length and an OpenSSL
// failure all give false, just as a mismatch does.
bool verify(std::string_view publicKey, std::string_view data, std::string_view signature) {
  std::optional<std::string> raw = checkedBytes(publicKey, 33);
  if (!raw || !knownType(static_cast<std::uint8_t>((*raw)[0])) || signature.size() != 64) return false;
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                       reinterpret_cast<const unsigned char*>(raw->data() + 1), 32));
  MdCtx ctx(EVP_MD_CTX_new());
  // No digest is named because Ed25519 does its own hashing; OpenSSL takes the data for it in one
  // call, not in pieces.
  if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
}

// Each copy of a pair wipes its own bytes. The declared copy constructor rules out an implicit
// move, so returning a pair may copy it, and the local one is still wiped.
KeyPair::~KeyPair() { OPENSSL_cleanse(private_.data(), private_.size()); }

Expected<KeyPair> KeyPair::fromSeed(std::string_view seed) {
  // Two prefix bytes and the 32 private bytes.
  std::optional<std::string> raw = checkedBytes(seed, 34);
  if (!raw) return invalidKey("seed");
  const auto b0 = static_cast<std::uint8_t>((*raw)[0]), b1 = static_cast<std::uint8_t>((*raw)[1]);
  // Joins the type from its two parts. For a server seed the bytes are 147 and 64: (147 & 7) << 5
  // is 96 and 64 >> 3 is 8, together 104, which is KeyType::Server.
  const std::uint8_t type = static_cast<std::uint8_t>(((b0 & 7) << 5) | ((b1 & 0xf8) >> 3));
  if ((b0 & 0xf8) != kSeedPrefix || !knownType(type)) {
    OPENSSL_cleanse(raw->data(), raw->size());
    return invalidKey("seed");
  }
  KeyPair pair;
  pair.type_ = static_cast<KeyType>(type);
  std::copy(raw->begin() + 2, raw->end(), pair.private_.begin());
  OPENSSL_cleanse(raw->data(), raw->size());
  // The public half is not in the seed, so it is derived from the private bytes.
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, pair.private_.data(), pair.private_.size()));
  std::size_t length = pair.public_.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), pair.public_.data(), &length) != 1 || length != 32)
    return invalidKey("seed");
  return pair;
}

// Builds a seed's text and reads it back through fromSeed, so the type check and the public key
// derivation are in one place. A type that is not a known key type therefore fails there.
Expected<KeyPair> KeyPair::create(KeyType type) {
  std::array<unsigned char, 32> random{};
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1)
    return Error(ErrorKind::Other, "nkeys: no random bytes");
  std::string raw;
  // Splits the type as fromSeed joins it: for User (160) the bytes are 144 | 5 = 149 and 0, whose
  // first ten bits spell "SU".
  raw.push_back(static_cast<char>(kSeedPrefix | (static_cast<std::uint8_t>(type) >> 5)));
  raw.push_back(static_cast<char>((static_cast<std::uint8_t>(type) & 31) << 3));
  raw.append(reinterpret_cast<const char*>(random.data()), random.size());
  OPENSSL_cleanse(random.data(), random.size());
  appendCrc(raw);
  std::string text = base32Encode(raw);
  OPENSSL_cleanse(raw.data(), raw.size());
  auto pair = fromSeed(text);
  OPENSSL_cleanse(text.data(), text.size());
  return pair;
}

std::string KeyPair::publicKey() const {
  // The type fills the top five bits, so it alone sets the first letter: 160 >> 3 is 20, 'U'.
  std::string raw(1, static_cast<char>(type_));
  raw.append(reinterpret_cast<const char*>(public_.data()), public_.size());
  appendCrc(raw);
  return base32Encode(raw);
}

std::string KeyPair::seed() const {
  std::string raw;
  raw.push_back(static_cast<char>(kSeedPrefix | (static_cast<std::uint8_t>(type_) >> 5)));
  raw.push_back(static_cast<char>((static_cast<std::uint8_t>(type_) & 31) << 3));
  raw.append(reinterpret_cast<const char*>(private_.data()), private_.size());
  appendCrc(raw);
  std::string text = base32Encode(raw);
  // Only this buffer is wiped; the returned text is the caller's to protect.
  OPENSSL_cleanse(raw.data(), raw.size());
  return text;
}

Expected<std::string> KeyPair::sign(std::string_view data) const {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, private_.data(), private_.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  std::string signature(64, '\0');
  // OpenSSL reads this as the room available and overwrites it with the length written.
  std::size_t length = signature.size();
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1 ||
      length != 64)
    return Error(ErrorKind::Other, "nkeys: signing failed");
  return signature;
}

}  // namespace callvane::nats::nkeys
