// The on-disk layout of a history file: fixed-size pages, all integers
// little-endian, page n at byte n * pageSize. docs/history-format.md lays the
// format out byte by byte; the constants here carry the same offsets.
//
// Everything in this header reads and writes raw bytes with memcpy-style
// loads, so it never depends on the alignment of a page image (inline bucket
// pages sit at arbitrary offsets inside a value).
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace callvane::db {

using PageId = std::uint64_t;
using TxId = std::uint64_t;

inline constexpr std::uint32_t kMagic = 0xED0CDAED;
inline constexpr std::uint32_t kVersion = 2;

// Page header, 16 bytes at the start of every page:
//   0  u64 page id
//   8  u16 flags
//   10 u16 element count (free list: 0xFFFF means the real count follows)
//   12 u32 overflow: number of further pages continuing this one
inline constexpr std::size_t kPageHeaderSize = 16;
inline constexpr std::uint16_t kBranchPage = 0x01;
inline constexpr std::uint16_t kLeafPage = 0x02;
inline constexpr std::uint16_t kMetaPage = 0x04;
inline constexpr std::uint16_t kFreelistPage = 0x10;

// Branch element, 16 bytes: u32 distance to key, u32 key length, u64 child.
// Leaf element, 16 bytes: u32 flags, u32 distance to key, u32 key length,
// u32 value length; the value follows its key.
inline constexpr std::size_t kElementSize = 16;
inline constexpr std::uint32_t kBucketLeafFlag = 0x01;

// Element counts live in 16 bits; 0xFFFF is reserved by the free list.
inline constexpr std::size_t kMaxElementsPerPage = 65534;
inline constexpr std::uint16_t kFreelistCountOverflow = 0xFFFF;

// Bucket value: u64 root page (0 = inline), u64 sequence, then for an inline
// bucket a complete leaf page image.
inline constexpr std::size_t kBucketHeaderSize = 16;

inline constexpr std::size_t kMaxKeySize = 32768;
inline constexpr std::size_t kMaxValueSize = (std::size_t{1} << 31) - 2;

// Meta record, at offset 16 of pages 0 and 1:
inline constexpr std::size_t kMetaMagicOffset = 16;
inline constexpr std::size_t kMetaVersionOffset = 20;
inline constexpr std::size_t kMetaPageSizeOffset = 24;
inline constexpr std::size_t kMetaFlagsOffset = 28;
inline constexpr std::size_t kMetaRootOffset = 32;
inline constexpr std::size_t kMetaSequenceOffset = 40;
inline constexpr std::size_t kMetaFreelistOffset = 48;
inline constexpr std::size_t kMetaHighWaterOffset = 56;
inline constexpr std::size_t kMetaTxIdOffset = 64;
inline constexpr std::size_t kMetaChecksumOffset = 72;  // FNV-1a of bytes 16..71
inline constexpr std::size_t kMetaEnd = 80;

inline std::uint16_t load16(const std::uint8_t* p) { return std::uint16_t(p[0] | (p[1] << 8)); }
inline std::uint32_t load32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}
inline std::uint64_t load64(const std::uint8_t* p) {
  return std::uint64_t(load32(p)) | (std::uint64_t(load32(p + 4)) << 32);
}
inline void store16(std::uint8_t* p, std::uint16_t v) {
  p[0] = std::uint8_t(v);
  p[1] = std::uint8_t(v >> 8);
}
inline void store32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (8 * i));
}
inline void store64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = std::uint8_t(v >> (8 * i));
}

// 64-bit FNV-1a.
inline std::uint64_t fnv1a64(const std::uint8_t* data, std::size_t size) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (std::size_t i = 0; i < size; ++i) {
    hash ^= data[i];
    hash *= 0x100000001b3ull;
  }
  return hash;
}

// The decoded meta record.
struct Meta {
  std::uint32_t magic = kMagic;
  std::uint32_t version = kVersion;
  std::uint32_t pageSize = 0;
  std::uint32_t flags = 0;
  PageId root = 0;             // root bucket's root page
  std::uint64_t sequence = 0;  // root bucket's sequence
  PageId freelist = 0;
  PageId highWater = 0;  // pages below this id are allocated or free
  TxId txid = 0;
  std::uint64_t checksum = 0;

  // Reads the record from a page image (at least kMetaEnd bytes).
  static Meta read(const std::uint8_t* page) {
    Meta m;
    m.magic = load32(page + kMetaMagicOffset);
    m.version = load32(page + kMetaVersionOffset);
    m.pageSize = load32(page + kMetaPageSizeOffset);
    m.flags = load32(page + kMetaFlagsOffset);
    m.root = load64(page + kMetaRootOffset);
    m.sequence = load64(page + kMetaSequenceOffset);
    m.freelist = load64(page + kMetaFreelistOffset);
    m.highWater = load64(page + kMetaHighWaterOffset);
    m.txid = load64(page + kMetaTxIdOffset);
    m.checksum = load64(page + kMetaChecksumOffset);
    return m;
  }

  // Writes header and record into a zeroed page image: the page id is
  // txid % 2, the page the record belongs in. Fills in the checksum.
  void write(std::uint8_t* page) {
    store64(page, txid % 2);
    store16(page + 8, kMetaPage);
    store16(page + 10, 0);
    store32(page + 12, 0);
    store32(page + kMetaMagicOffset, magic);
    store32(page + kMetaVersionOffset, version);
    store32(page + kMetaPageSizeOffset, pageSize);
    store32(page + kMetaFlagsOffset, flags);
    store64(page + kMetaRootOffset, root);
    store64(page + kMetaSequenceOffset, sequence);
    store64(page + kMetaFreelistOffset, freelist);
    store64(page + kMetaHighWaterOffset, highWater);
    store64(page + kMetaTxIdOffset, txid);
    checksum = fnv1a64(page + kMetaMagicOffset, kMetaChecksumOffset - kMetaMagicOffset);
    store64(page + kMetaChecksumOffset, checksum);
  }

  // "" when valid, else the engine's error text for it.
  static std::string_view validate(const std::uint8_t* page) {
    Meta m = read(page);
    if (m.magic != kMagic) return "invalid database";
    if (m.version != kVersion) return "version mismatch";
    if (m.checksum != 0 && m.checksum != fnv1a64(page + kMetaMagicOffset, kMetaChecksumOffset - kMetaMagicOffset)) {
      return "checksum error";
    }
    return {};
  }
};

}  // namespace callvane::db
