/*
 * Collects socket sends in an io_uring submission queue shared with the kernel and submits them in
 * batches. open() maps the queues, push() fills entries behind a private tail, and flush()
 * publishes that tail, enters the kernel and passes completions to the callback. Nothing pushed is
 * visible to the kernel before flush(), and there is no locking against other threads.
 */
#include "http/send_ring.h"

#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace callvane::http {

namespace {

// The kernel writes these words too. Acquire makes the entries behind an index readable once the
// index is seen; release makes entries written here visible before the new index.
unsigned load(unsigned* at) { return std::atomic_ref<unsigned>(*at).load(std::memory_order_acquire); }
void store(unsigned* at, unsigned value) { std::atomic_ref<unsigned>(*at).store(value, std::memory_order_release); }

void* mapRing(int fd, std::size_t size, off_t offset) {
  void* at = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, offset);
  // MAP_FAILED is not a null pointer; turning it into one lets open() and the destructor use plain
  // null tests.
  return at == MAP_FAILED ? nullptr : at;
}

}  // namespace

std::unique_ptr<SendRing> SendRing::open(unsigned entries) {
  io_uring_params params{};
  // Every queued send is submitted even if one fails to start (5.18 and
  // later); older kernels refuse the flag and run without it.
  params.flags = IORING_SETUP_SUBMIT_ALL;
  int fd = static_cast<int>(::syscall(__NR_io_uring_setup, entries, &params));
  if (fd < 0 && errno == EINVAL) {
    params = io_uring_params{};
    fd = static_cast<int>(::syscall(__NR_io_uring_setup, entries, &params));
  }
  if (fd < 0) return nullptr;
  // Owned from here on, so an early return below unmaps what was mapped and closes the descriptor
  // through the destructor.
  std::unique_ptr<SendRing> ring(new SendRing());
  ring->fd_ = fd;
  ring->sqRingSize_ = params.sq_off.array + params.sq_entries * sizeof(unsigned);
  ring->cqRingSize_ = params.cq_off.cqes + params.cq_entries * sizeof(io_uring_cqe);
  ring->sqesSize_ = params.sq_entries * sizeof(io_uring_sqe);
  ring->sqRing_ = mapRing(fd, ring->sqRingSize_, IORING_OFF_SQ_RING);
  ring->cqRing_ = mapRing(fd, ring->cqRingSize_, IORING_OFF_CQ_RING);
  ring->sqes_ = static_cast<io_uring_sqe*>(mapRing(fd, ring->sqesSize_, IORING_OFF_SQES));
  if (!ring->sqRing_ || !ring->cqRing_ || !ring->sqes_) return nullptr;
  auto* sq = static_cast<char*>(ring->sqRing_);
  auto* cq = static_cast<char*>(ring->cqRing_);
  ring->sqHead_ = reinterpret_cast<unsigned*>(sq + params.sq_off.head);
  ring->sqTail_ = reinterpret_cast<unsigned*>(sq + params.sq_off.tail);
  ring->sqMask_ = *reinterpret_cast<unsigned*>(sq + params.sq_off.ring_mask);
  // The kernel rounds the requested count up to a power of two, so 500 entries become 512 and the
  // mask is 511.
  ring->sqEntries_ = params.sq_entries;
  ring->sqArray_ = reinterpret_cast<unsigned*>(sq + params.sq_off.array);
  ring->cqHead_ = reinterpret_cast<unsigned*>(cq + params.cq_off.head);
  ring->cqTail_ = reinterpret_cast<unsigned*>(cq + params.cq_off.tail);
  ring->cqMask_ = *reinterpret_cast<unsigned*>(cq + params.cq_off.ring_mask);
  ring->cqes_ = reinterpret_cast<io_uring_cqe*>(cq + params.cq_off.cqes);
  ring->localTail_ = load(ring->sqTail_);
  return ring;
}

SendRing::~SendRing() {
  // The tests are needed because open() may drop a ring with only some of its regions mapped.
  if (sqes_) ::munmap(sqes_, sqesSize_);
  if (cqRing_) ::munmap(cqRing_, cqRingSize_);
  if (sqRing_) ::munmap(sqRing_, sqRingSize_);
  if (fd_ >= 0) ::close(fd_);
}

bool SendRing::push(int fd, const void* data, std::size_t length, std::uint64_t tag) {
  if (queued_ >= sqEntries_) return false;
  // The tail counts on without being reset and the mask picks the slot: with 512 entries, tail 513
  // uses slot 1.
  const unsigned index = localTail_ & sqMask_;
  io_uring_sqe& sqe = sqes_[index];
  // Slots are reused, so fields left by an earlier send must be cleared.
  std::memset(&sqe, 0, sizeof sqe);
  sqe.opcode = IORING_OP_SEND;
  sqe.fd = fd;
  sqe.addr = reinterpret_cast<std::uint64_t>(data);
  sqe.len = static_cast<std::uint32_t>(length);
  // MSG_DONTWAIT: a full socket answers -EAGAIN at once instead of the
  // ring waiting for room.
  sqe.msg_flags = MSG_NOSIGNAL | MSG_DONTWAIT;
  sqe.user_data = tag;
  // The kernel finds entries through this index array; here each position simply names the slot of
  // the same number.
  sqArray_[index] = index;
  ++localTail_;
  ++queued_;
  return true;
}

void SendRing::flush(const std::function<void(std::uint64_t tag, ssize_t result)>& done) {
  if (queued_ == 0) return;
  store(sqTail_, localTail_);
  std::size_t pending = queued_;
  std::size_t unsubmitted = queued_;
  queued_ = 0;
  while (pending > 0) {
    // Submits what is left and waits for completions in the same call. If 3 of 5 are taken, the
    // next round submits the other 2.
    const long rc = ::syscall(__NR_io_uring_enter, fd_, static_cast<unsigned>(unsubmitted),
                              static_cast<unsigned>(pending), IORING_ENTER_GETEVENTS, nullptr, 0);
    // These three errors are temporary: the loop collects whatever has completed, which frees
    // queue room, and enters again.
    if (rc < 0 && errno != EINTR && errno != EAGAIN && errno != EBUSY) {
      // The ring itself failed: what it did not take is answered as if the
      // sockets had taken nothing, so each goes on the ordinary way.
      break;
    }
    if (rc > 0) unsubmitted -= static_cast<std::size_t>(rc);
    // A plain read is enough, since only this side moves the completion head.
    unsigned head = *cqHead_;
    const unsigned tail = load(cqTail_);
    for (; head != tail; ++head) {
      const io_uring_cqe& cqe = cqes_[head & cqMask_];
      done(cqe.user_data, cqe.res);
      --pending;
    }
    // Stored after the callbacks have run, because the kernel may reuse the completion slots as
    // soon as it sees the new head.
    store(cqHead_, head);
  }
  // Left over only if the ring failed: never submitted, taken back.
  if (pending > 0) {
    localTail_ = load(sqHead_);
    store(sqTail_, localTail_);
  }
}

}  // namespace callvane::http
