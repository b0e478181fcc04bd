// The file beneath the engine, behind a small interface so tests can simulate
// a machine that loses or tears the writes it had not yet flushed, and so the
// fuzzer can run on a file held in memory.
//
// Reads go through a read-only mapping: a Mapping stays valid as long as a
// shared_ptr to it is held, even after the file grew and a larger mapping
// replaced it, so a read transaction keeps its own mapping alive. Contents of
// a mapping follow the writes made through the file (as a shared mapping
// does); the engine only reads pages that no writer touches while it reads.
//
// A File is used by one DB; the DB serialises writes, and readers only use
// mappings.
#pragma once

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/error.h"

namespace callvane::db {

struct Mapping {
  virtual ~Mapping() = default;
  const std::uint8_t* data = nullptr;
  std::uint64_t size = 0;  // bytes mapped; only bytes below the file size may be read
};

// Which file on disk an open file is, and how many names it still has
// (0 once it was deleted while open).
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t links = 0;
};

class File {
 public:
  virtual ~File() = default;

  // Files not on disk (MemFile) have no identity.
  virtual Expected<FileIdentity> identity() { return Error(ErrorKind::Invalid, "not a file on disk"); }

  virtual Expected<std::uint64_t> size() = 0;
  // Reads exactly `n` bytes at `offset`; a short read is an error.
  virtual Error readAt(std::uint64_t offset, void* buffer, std::size_t n) = 0;
  virtual Error writeAt(std::uint64_t offset, const void* data, std::size_t n) = 0;
  // Makes every write so far durable.
  virtual Error sync() = 0;
  // Sets the file's length (grows with zeros).
  virtual Error truncate(std::uint64_t size) = 0;
  // Maps the first `size` bytes (which may run past the end of the file).
  virtual Expected<std::shared_ptr<const Mapping>> map(std::uint64_t size) = 0;
};

// Opens `path` for reading and writing (or reading only), creating it with
// `mode` when missing and allowed, then takes an advisory lock on it
// (exclusive, or shared for read-only), retrying every 50 ms until `timeout`
// has passed; then fails with "timeout". A zero timeout waits forever.
Expected<std::unique_ptr<File>> openPosixFile(const std::string& path, bool readOnly, unsigned mode,
                                              std::uint64_t timeoutMillis);

// A file in memory with a durable image beside the current one: sync() makes
// the current contents durable; crashImage() shows what a disk might hold
// after a power cut: the durable contents plus any subset of the writes made
// since the last sync, each possibly torn at a 512-byte boundary.
//
// The buffer is allocated once with `capacity` bytes so mappings stay valid;
// growing past it fails with "file too large". With `capacity` equal to the
// initial contents' size, AddressSanitizer sees every read past the end.
class MemFile final : public File {
 public:
  explicit MemFile(std::uint64_t capacity, const std::vector<std::uint8_t>& contents = {});

  Expected<std::uint64_t> size() override { return size_; }
  Error readAt(std::uint64_t offset, void* buffer, std::size_t n) override;
  Error writeAt(std::uint64_t offset, const void* data, std::size_t n) override;
  Error sync() override;
  Error truncate(std::uint64_t size) override;
  Expected<std::shared_ptr<const Mapping>> map(std::uint64_t size) override;

  // Current contents.
  std::vector<std::uint8_t> contents() const;
  std::vector<std::uint8_t> crashImage(std::mt19937_64& random) const;

  // Failure injection: the next `n` writes succeed, the one after fails (and
  // every later one) with an I/O error; a negative value never fails.
  void failWritesAfter(long n) { writesBeforeFailure_ = n; }
  // Number of sync() calls so far.
  int syncs() const { return syncs_; }

 private:
  struct PendingWrite {
    std::uint64_t offset;
    std::vector<std::uint8_t> data;
  };

  std::unique_ptr<std::uint8_t[]> buffer_;
  std::uint64_t capacity_;
  std::uint64_t size_ = 0;
  std::vector<std::uint8_t> durable_;
  std::vector<PendingWrite> pending_;
  std::uint64_t pendingSize_ = 0;  // file length the unsynced state has
  long writesBeforeFailure_ = -1;
  int syncs_ = 0;
};

}  // namespace callvane::db
