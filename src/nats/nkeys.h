// NATS keys (nkeys): ed25519 key pairs written as text.
//
// A key's text is the base32 (RFC 4648 alphabet, no padding) of a type
// prefix, the 32 raw key bytes and a CRC-16 (XMODEM, little-endian) of what
// precedes it. Public keys start with the type's letter (U user, A account,
// O operator, N server, C cluster); seeds, which hold the private key, start
// with "S" followed by that letter. Servers that authenticate with nkeys send
// a nonce in INFO; the client proves it holds the user's seed by signing the
// nonce (see creds.h).
//
// Seeds are secrets: nothing here puts one into an error text, and a
// KeyPair wipes its copy of the private key when it is destroyed.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace callvane::nats::nkeys {

// The first byte of a public key (its letter is the top five bits).
enum class KeyType : std::uint8_t {
  Account = 0,         // 'A'
  Cluster = 2 << 3,    // 'C'
  Server = 13 << 3,    // 'N'
  Operator = 14 << 3,  // 'O'
  User = 20 << 3,      // 'U'
};

std::string base32Encode(std::string_view bytes);
// nullopt when `text` holds a character outside the alphabet or padding.
std::optional<std::string> base32Decode(std::string_view text);
// URL-safe base64 without padding, as JWTs and signatures in CONNECT use.
std::string base64UrlEncode(std::string_view bytes);
std::optional<std::string> base64UrlDecode(std::string_view text);
// CRC-16/XMODEM (polynomial 0x1021, initial value 0).
std::uint16_t crc16(std::string_view bytes);

// The raw 32 bytes of a public key of type `type`; an error when the text is
// not one (wrong type, length or checksum).
Expected<std::array<unsigned char, 32>> decodePublicKey(std::string_view text, KeyType type);
// True when `signature` (raw, 64 bytes) signs `data` for the public key `publicKey`.
bool verify(std::string_view publicKey, std::string_view data, std::string_view signature);

class KeyPair {
 public:
  // From a seed's text. The error never repeats the text.
  static Expected<KeyPair> fromSeed(std::string_view seed);
  // A new random key pair.
  static Expected<KeyPair> create(KeyType type);

  KeyPair(const KeyPair& other) = default;
  KeyPair& operator=(const KeyPair& other) = default;
  ~KeyPair();

  KeyType type() const { return type_; }
  std::string publicKey() const;
  // The seed's text: a secret.
  std::string seed() const;
  // The raw 64-byte ed25519 signature of `data`.
  Expected<std::string> sign(std::string_view data) const;

 private:
  KeyPair() = default;
  KeyType type_ = KeyType::User;
  std::array<unsigned char, 32> private_{};
  std::array<unsigned char, 32> public_{};
};

}  // namespace callvane::nats::nkeys
