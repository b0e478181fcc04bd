/*
 * Gives the database engine its storage, in one form backed by a real file and one held in memory
 * that can play out failures. The disk form opens a descriptor, polls for an advisory lock, and
 * then turns each call into positioned reads and writes, a flush or a shared mapping. The memory
 * form applies a write to its buffer at once and also logs it; a sync copies the buffer into a
 * durable image and empties the log. A simulated crash starts from that durable image and replays
 * a random part of the log.
 */
#include "history/db/file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace callvane::db {
namespace {

// Reads errno, so call it directly after the failed system call, before anything else can change
// it.
Error osError(const char* what) { return Error(ErrorKind::Io, std::string(what) + ": " + std::strerror(errno)); }

struct PosixMapping final : Mapping {
  ~PosixMapping() override {
    if (data) munmap(const_cast<std::uint8_t*>(data), size);
  }
};

class PosixFile final : public File {
 public:
  explicit PosixFile(int fd) : fd_(fd) {}
  ~PosixFile() override {
    // Closing the descriptor releases the advisory lock.
    ::close(fd_);
  }

  Expected<std::uint64_t> size() override {
    struct stat st;
    if (fstat(fd_, &st) != 0) return osError("stat");
    return std::uint64_t(st.st_size);
  }

  Expected<FileIdentity> identity() override {
    struct stat st;
    if (fstat(fd_, &st) != 0) return osError("stat");
    return FileIdentity{std::uint64_t(st.st_dev), std::uint64_t(st.st_ino), std::uint64_t(st.st_nlink)};
  }

  Error readAt(std::uint64_t offset, void* buffer, std::size_t n) override {
    auto* out = static_cast<char*>(buffer);
    // pread may return fewer bytes than asked, so the loop moves on by what arrived until n
    // reaches zero.
    while (n > 0) {
      ssize_t got = pread(fd_, out, n, off_t(offset));
      if (got < 0) {
        if (errno == EINTR) continue;
        return osError("read");
      }
      // Zero bytes means end of file; without this return n would never shrink and the loop would
      // not end.
      if (got == 0) return Error(ErrorKind::Io, "read: unexpected end of file");
      out += got;
      n -= std::size_t(got);
      offset += std::uint64_t(got);
    }
    return {};
  }

  Error writeAt(std::uint64_t offset, const void* data, std::size_t n) override {
    const auto* in = static_cast<const char*>(data);
    while (n > 0) {
      ssize_t put = pwrite(fd_, in, n, off_t(offset));
      if (put < 0) {
        if (errno == EINTR) continue;
        return osError("write");
      }
      in += put;
      n -= std::size_t(put);
      offset += std::uint64_t(put);
    }
    return {};
  }

  Error sync() override {
    if (fdatasync(fd_) != 0) return osError("sync");
    return {};
  }

  Error truncate(std::uint64_t size) override {
    if (ftruncate(fd_, off_t(size)) != 0) return osError("truncate");
    return {};
  }

  Expected<std::shared_ptr<const Mapping>> map(std::uint64_t size) override {
    // Allocated before mmap, so a failed allocation cannot leave a mapped region with no owner. If
    // mmap fails, data is still null and the destructor unmaps nothing.
    auto mapping = std::make_shared<PosixMapping>();
    void* p = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd_, 0);
    if (p == MAP_FAILED) return osError("mmap");
    // History reads walk keys in order; random access is the common case for
    // single lookups, so leave the kernel's default read-ahead alone.
    mapping->data = static_cast<const std::uint8_t*>(p);
    mapping->size = size;
    return std::shared_ptr<const Mapping>(std::move(mapping));
  }

 private:
  int fd_;
};

}  // namespace

Expected<std::unique_ptr<File>> openPosixFile(const std::string& path, bool readOnly, unsigned mode,
                                              std::uint64_t timeoutMillis) {
  // O_CLOEXEC matters for the lock too: a flock lock lasts while any copy of the descriptor is
  // open, including one inherited by an executed program.
  int flags = (readOnly ? O_RDONLY : (O_RDWR | O_CREAT)) | O_CLOEXEC;
  int fd = ::open(path.c_str(), flags, mode_t(mode));
  if (fd < 0) return Error(ErrorKind::Io, "open " + path + ": " + std::strerror(errno));
  // From here the object owns fd, so every early return below closes it.
  auto file = std::make_unique<PosixFile>(fd);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMillis);
  for (;;) {
    // LOCK_NB keeps flock from blocking, which would put the deadline out of reach. The lock is
    // tried before the clock is checked: with a timeout of 120 ms the attempts fall at about 0,
    // 50, 100 and 150 ms, and the last one reports the timeout.
    if (flock(fd, (readOnly ? LOCK_SH : LOCK_EX) | LOCK_NB) == 0) break;
    if (errno != EWOULDBLOCK && errno != EINTR) return osError("flock");
    if (timeoutMillis > 0 && std::chrono::steady_clock::now() >= deadline) {
      return Error(ErrorKind::Timeout, "timeout");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::unique_ptr<File>(std::move(file));
}

// MemFile

namespace {
struct MemMapping final : Mapping {};
}  // namespace

MemFile::MemFile(std::uint64_t capacity, const std::vector<std::uint8_t>& contents)
    : buffer_(new std::uint8_t[std::max<std::uint64_t>(capacity, 1)]),
      capacity_(capacity),
      size_(std::min<std::uint64_t>(contents.size(), capacity)),
      durable_(contents.begin(), contents.begin() + std::ptrdiff_t(size_)),
      pendingSize_(size_) {
  if (size_ > 0) std::memcpy(buffer_.get(), contents.data(), size_);
}

Error MemFile::readAt(std::uint64_t offset, void* buffer, std::size_t n) {
  // Subtracting after the offset check avoids overflow in offset + n. With size_ 100 and offset
  // 90, 10 bytes pass and 11 fail.
  if (offset > size_ || n > size_ - offset) return Error(ErrorKind::Io, "read: unexpected end of file");
  std::memcpy(buffer, buffer_.get() + offset, n);
  return {};
}

Error MemFile::writeAt(std::uint64_t offset, const void* data, std::size_t n) {
  if (writesBeforeFailure_ == 0) return Error(ErrorKind::Io, "write: input/output error");
  if (writesBeforeFailure_ > 0) --writesBeforeFailure_;
  if (offset > capacity_ || n > capacity_ - offset) return Error(ErrorKind::Io, "write: file too large");
  std::memcpy(buffer_.get() + offset, data, n);
  size_ = std::max(size_, offset + n);
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  // Keeps its own copy, because the caller may reuse its memory and later writes may change the
  // same bytes in buffer_.
  pending_.push_back({offset, std::vector<std::uint8_t>(bytes, bytes + n)});
  pendingSize_ = size_;
  return {};
}

Error MemFile::sync() {
  ++syncs_;
  durable_.assign(buffer_.get(), buffer_.get() + size_);
  pending_.clear();
  return {};
}

Error MemFile::truncate(std::uint64_t size) {
  if (size > capacity_) return Error(ErrorKind::Io, "truncate: file too large");
  // A shrink leaves old bytes in buffer_, so growing again must clear them to read as zeros.
  if (size > size_) std::memset(buffer_.get() + size_, 0, size - size_);
  size_ = size;
  pendingSize_ = size;
  return {};
}

Expected<std::shared_ptr<const Mapping>> MemFile::map(std::uint64_t size) {
  auto mapping = std::make_shared<MemMapping>();
  // Points into buffer_ without owning it, so the mapping must not be used after the MemFile is
  // destroyed.
  mapping->data = buffer_.get();
  mapping->size = std::min(size, capacity_);
  return std::shared_ptr<const Mapping>(std::move(mapping));
}

std::vector<std::uint8_t> MemFile::contents() const { return {buffer_.get(), buffer_.get() + size_}; }

std::vector<std::uint8_t> MemFile::crashImage(std::mt19937_64& random) const {
  std::vector<std::uint8_t> image = durable_;
  // A length change is metadata the disk may or may not have kept.
  if (random() % 2) image.resize(std::max<std::uint64_t>(image.size(), pendingSize_), 0);
  // Replays in write order, so where two surviving writes overlap the later one wins.
  for (const auto& w : pending_) {
    switch (random() % 3) {
      case 0:
        continue;  // lost
      case 1: {    // whole
        if (image.size() < w.offset + w.data.size()) image.resize(w.offset + w.data.size(), 0);
        std::copy(w.data.begin(), w.data.end(), image.begin() + std::ptrdiff_t(w.offset));
        break;
      }
      default: {  // torn: some 512-byte sectors made it
        if (image.size() < w.offset + w.data.size()) image.resize(w.offset + w.data.size(), 0);
        // Sectors are counted from the start of the write: 1300 bytes give pieces at 0, 512 and
        // 1024, the last 276 bytes long. A skipped piece keeps what the image held there, zeros if
        // it was just extended.
        for (std::size_t at = 0; at < w.data.size(); at += 512) {
          if (random() % 2) continue;
          std::size_t n = std::min<std::size_t>(512, w.data.size() - at);
          std::copy_n(w.data.begin() + std::ptrdiff_t(at), n, image.begin() + std::ptrdiff_t(w.offset + at));
        }
      }
    }
  }
  return image;
}

}  // namespace callvane::db
