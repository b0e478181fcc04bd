// SendRing: many sends on many sockets for the price of one system call
// (an io_uring submission queue), for an I/O thread that answers thousands
// of waiting requests at once. Where the kernel offers no io_uring (too old,
// or turned off) open() returns null and the caller sends one by one.
//
// One thread uses a ring; the bytes of each queued send must stay put until
// flush() has returned.
#pragma once

#include <linux/io_uring.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace callvane::http {

class SendRing {
 public:
  // A ring of up to `entries` sends between flushes; null without io_uring.
  static std::unique_ptr<SendRing> open(unsigned entries);
  ~SendRing();
  SendRing(const SendRing&) = delete;
  SendRing& operator=(const SendRing&) = delete;

  // Queues a send of `length` bytes at `data` on socket `fd` (never
  // blocking, never raising SIGPIPE); `tag` comes back with its result.
  // False when the ring is full: flush() first.
  bool push(int fd, const void* data, std::size_t length, std::uint64_t tag);
  std::size_t queued() const { return queued_; }
  bool full() const { return queued_ >= sqEntries_; }
  std::size_t capacity() const { return sqEntries_; }
  // Submits every queued send and hands each result to `done(tag, result)`:
  // the bytes sent, or -errno (-EAGAIN: the socket took nothing).
  void flush(const std::function<void(std::uint64_t tag, ssize_t result)>& done);

 private:
  SendRing() = default;

  int fd_ = -1;
  void* sqRing_ = nullptr;
  std::size_t sqRingSize_ = 0;
  void* cqRing_ = nullptr;
  std::size_t cqRingSize_ = 0;
  io_uring_sqe* sqes_ = nullptr;
  std::size_t sqesSize_ = 0;
  unsigned* sqTail_ = nullptr;
  unsigned* sqHead_ = nullptr;
  unsigned sqMask_ = 0;
  unsigned sqEntries_ = 0;
  unsigned* sqArray_ = nullptr;
  unsigned* cqHead_ = nullptr;
  unsigned* cqTail_ = nullptr;
  unsigned cqMask_ = 0;
  io_uring_cqe* cqes_ = nullptr;
  std::size_t queued_ = 0;  // pushed, not yet submitted
  unsigned localTail_ = 0;  // the submission tail as pushed so far
};

}  // namespace callvane::http
