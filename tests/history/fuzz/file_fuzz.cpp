// libFuzzer target: history files with damaged pages. The input either is a
// whole file (first byte 0) or a list of patches (offset, length, bytes) laid
// over a small, valid file with branch, leaf, overflow, inline-bucket and
// free-list pages, so that most inputs are files that are nearly right.
//
// Every file is opened, checked, read through cursors in both directions and
// written to. The engine must never crash or read outside the file (the
// file's buffer is sized exactly, so AddressSanitizer sees any overrun); and
// when the check found nothing wrong before a successful write, it must find
// nothing wrong after it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "history/db/db.h"

using namespace callvane::db;
using callvane::Error;

namespace {

constexpr std::uint32_t kPageSize = 512;

std::string key(int i) { return "k" + std::to_string(1000 + i); }

std::vector<std::uint8_t> baseFile() {
  auto file = std::make_unique<MemFile>(1 << 20);
  MemFile* mem = file.get();
  Options options;
  options.pageSize = kPageSize;
  auto db = std::move(*DB::open(std::move(file), options));
  (void)db->update([](Tx& tx) -> Error {
    auto history = *tx.createBucketIfNotExists("history");
    for (int i = 0; i < 60; ++i) (void)history->put(key(i), std::string(std::size_t(i * 3), 'h'));
    (void)history->put("big", std::string(1500, 'B'));
    auto users = *tx.createBucketIfNotExists("users");
    auto u1 = *users->createBucketIfNotExists("user_201");
    (void)u1->put("2021-01-01T00:00:00Z", "{}");
    auto u2 = *users->createBucketIfNotExists("user_202");
    for (int i = 0; i < 20; ++i) (void)u2->put(key(i), std::string(40, 'u'));
    (void)users->nextSequence();
    return {};
  });
  // Some churn so the free list is not empty.
  (void)db->update([](Tx& tx) -> Error {
    auto history = *tx.bucket("history");
    for (int i = 0; i < 20; ++i) (void)history->remove(key(i * 2));
    return {};
  });
  return mem->contents();
}

void readEverything(Bucket& bucket, int depth) {
  if (depth > 4) return;
  auto c = bucket.cursor();
  int n = 0;
  for (auto it = c.first(); it && n < 10000; it = c.next(), ++n) {
    if (it->bucket) {
      std::string name(it->key);
      auto child = bucket.bucket(name);
      if (child && *child) readEverything(**child, depth + 1);
    }
  }
  n = 0;
  for (auto it = c.last(); it && n < 10000; it = c.prev(), ++n) {
  }
  c.seek(key(25));
  (void)bucket.get(key(31));
  (void)bucket.keyCount();
}

std::vector<std::string> checkOf(DB& db) {
  auto tx = db.begin(false);
  if (!tx) return {"no tx"};
  return (*tx)->check();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::vector<std::uint8_t> base = baseFile();
  if (size == 0) return 0;
  std::vector<std::uint8_t> image;
  if (data[0] == 0) {
    image.assign(data + 1, data + size);
  } else {
    image = base;
    for (std::size_t at = 1; at + 3 <= size;) {
      std::size_t offset = (std::size_t(data[at]) | (std::size_t(data[at + 1]) << 8)) % image.size();
      std::size_t n = data[at + 2] % 16;
      at += 3;
      for (std::size_t i = 0; i < n && at < size && offset + i < image.size(); ++i) image[offset + i] = data[at++];
    }
  }

  // Reads, on a buffer of exactly the file's size.
  std::vector<std::string> before;
  {
    auto db = DB::open(std::make_unique<MemFile>(image.size(), image), Options{});
    if (!db) return 0;
    before = checkOf(**db);
    auto tx = (*db)->begin(false);
    if (tx) readEverything((*tx)->root(), 0);
  }

  // A write, with room to grow.
  auto file = std::make_unique<MemFile>(image.size() + (64 << 10), image);
  MemFile* mem = file.get();
  auto db = DB::open(std::move(file), Options{});
  if (!db) return 0;
  Error err = (*db)->update([](Tx& tx) -> Error {
    auto history = tx.createBucketIfNotExists("history");
    if (!history) return history.error();
    for (int i = 0; i < 30; ++i) {
      if (auto e = (*history)->put(key(i * 3), std::string(std::size_t(i * 7), 'w'))) return e;
      if (auto e = (*history)->remove(key(i * 5))) return e;
    }
    auto users = tx.createBucketIfNotExists("users");
    if (!users) return users.error();
    auto u = (*users)->createBucketIfNotExists("user_203");
    if (!u) return u.error();
    if (auto e = (*u)->put("x", std::string(200, 'x'))) return e;
    return (*users)->deleteBucket("user_201");
  });
  if (!err && before.empty()) {
    auto after = checkOf(**db);
    auto reopened = DB::open(std::make_unique<MemFile>(mem->contents().size(), mem->contents()), Options{});
    if (!after.empty() || !reopened) {
      std::fprintf(stderr, "sound file damaged by a write: %s\n",
                   !after.empty() ? after.front().c_str() : reopened.error().text.c_str());
      std::abort();
    }
    auto again = checkOf(**reopened);
    if (!again.empty()) {
      std::fprintf(stderr, "sound file damaged by a write (reopened): %s\n", again.front().c_str());
      std::abort();
    }
  }
  return 0;
}
