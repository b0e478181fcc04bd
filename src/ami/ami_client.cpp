#include "ami/ami_client.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "ami/ami_parser.h"
#include "common/thread_name.h"
#include "common/time.h"
#include "common/wait_hook.h"

namespace callvane {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Waits in short slices so a closing client is noticed during long waits.
constexpr std::chrono::milliseconds kPollSlice{100};
constexpr std::size_t kReadChunk = 64 * 1024;
// While an action waits and events are held, how often the reader looks
// again for room in the event channel.
constexpr auto kRoomCheck = std::chrono::milliseconds(5);

std::string randomUuid() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::uniform_int_distribution<std::uint64_t> bits;
  std::uint64_t high = bits(generator);
  std::uint64_t low = bits(generator);
  high = (high & ~0xF000ULL) | 0x4000ULL;                       // version 4
  low = (low & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;  // RFC 4122 variant
  char text[37];
  std::snprintf(text, sizeof text, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(high >> 32),
                static_cast<unsigned>((high >> 16) & 0xFFFF), static_cast<unsigned>(high & 0xFFFF),
                static_cast<unsigned>(low >> 48), static_cast<unsigned long long>(low & 0xFFFFFFFFFFFFULL));
  return text;
}

std::string errnoText(int error) { return std::strerror(error); }

int millisUntil(SteadyClock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
  if (left.count() <= 0) return 0;
  return static_cast<int>(std::min(left, kPollSlice).count());
}

// Dials with a deadline; -1 and `error` set on failure.
int dial(const std::string& host, const std::string& port, std::chrono::milliseconds timeout, const Signal& stop,
         std::string& error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    error = ::gai_strerror(rc);
    return -1;
  }
  const auto deadline = SteadyClock::now() + timeout;
  int fd = -1;
  error = "no address";
  for (addrinfo* ai = found; ai != nullptr && fd < 0; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      error = errnoText(errno);
      continue;
    }
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      rc = -1;
      pollfd p{fd, POLLOUT, 0};
      while (!stop.closed()) {
        const int wait = millisUntil(deadline);
        if (wait == 0) {
          error = "i/o timeout";
          break;
        }
        const int n = ::poll(&p, 1, wait);
        if (n < 0 && errno != EINTR) {
          error = errnoText(errno);
          break;
        }
        if (n > 0) {
          int soError = 0;
          socklen_t len = sizeof soError;
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len);
          if (soError == 0) {
            rc = 0;
          } else {
            error = errnoText(soError);
          }
          break;
        }
      }
    } else if (rc != 0) {
      error = errnoText(errno);
    }
    if (rc != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  if (fd < 0) return -1;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // A PBX that stops reading must not hang a writer for ever.
  timeval sendTimeout{static_cast<time_t>(timeout.count() / 1000),
                      static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
  return fd;
}

// Writes everything; the text of the failure, or empty.
std::string writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK ? "write: i/o timeout" : "write: " + errnoText(errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Reads once, waiting at most until `deadline`. Returns the bytes read, 0 at
// the end of the stream, -1 with `error` set otherwise.
ssize_t readBefore(int fd, char* buffer, std::size_t size, SteadyClock::time_point deadline, const Signal& stop,
                   std::string& error) {
  pollfd p{fd, POLLIN, 0};
  while (true) {
    if (stop.closed()) {
      error = "closed";
      return -1;
    }
    const int wait = millisUntil(deadline);
    if (wait == 0) {
      error = "i/o timeout";
      return -1;
    }
    const int n = ::poll(&p, 1, wait);
    if (n < 0 && errno != EINTR) {
      error = errnoText(errno);
      return -1;
    }
    if (n > 0) break;
  }
  const ssize_t n = ::recv(fd, buffer, size, 0);
  if (n < 0) error = errnoText(errno);
  return n;
}

}  // namespace

// Set on a thread while it handles batches: a wait there hands the reading on.
class AmiClient::Handover final : public WaitHook {
 public:
  explicit Handover(AmiClient& client) : client_(client) {}
  void aboutToWait() override { client_.needReader(); }

 private:
  AmiClient& client_;
};

AmiClient::AmiClient(AmiSettings settings, AmiClientOptions options)
    : settings_(std::move(settings)),
      options_(options),
      wakeFd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      buffer_(kReadChunk) {}

AmiClient::~AmiClient() {
  close();
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void AmiClient::connect() {
  if (started_.exchange(true)) return;
  loopThread_ = std::thread([this] { loop(); });
  if (options_.keepalive) keepaliveThread_ = std::thread([this] { keepalive(); });
}

void AmiClient::close() {
  stop_.close();
  dropLink("closed");
  if (loopThread_.joinable()) loopThread_.join();
  if (keepaliveThread_.joinable()) keepaliveThread_.join();
}

void AmiClient::loop() {
  nameThisThread("ami-read");
  while (!stop_.closed()) {
    const std::string failure = session();
    if (stop_.closed()) break;
    if (!failure.empty() && onError_) onError_(failure);
    stop_.receiveFor(options_.retryDelay);
  }
}

std::string AmiClient::session() {
  const std::string host = settings_.host.empty() ? "127.0.0.1" : settings_.host;
  const std::string port = settings_.port.empty() ? "5038" : settings_.port;
  std::string error;
  const int fd = dial(host, port, options_.dialTimeout, stop_, error);
  if (fd < 0) return "AMI Reconnect failed";
  {
    std::lock_guard lock(stateMu_);
    fd_ = fd;
    lossReason_.clear();
  }
  sequence_ = 0;
  batch_.clear();
  batchBytes_ = 0;
  compacted_ = 0;
  AmiParser parser;
  std::string failure;
  std::string greeting;
  std::vector<char>& buffer = buffer_;

  // Greeting: the first line the PBX sends.
  const auto deadline = SteadyClock::now() + options_.dialTimeout;
  while (failure.empty()) {
    const AmiParser::Result item = parser.next();
    if (item == AmiParser::Result::Greeting) {
      greeting = parser.greeting();
      break;
    }
    if (item == AmiParser::Result::Error) {
      failure = "Asterisk connection error: " + parser.error();
      break;
    }
    const ssize_t n = readBefore(fd, buffer.data(), buffer.size(), deadline, stop_, error);
    if (n <= 0) failure = "Asterisk connection error: " + (n == 0 ? std::string("EOF") : error);
    if (n > 0) parser.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }

  if (failure.empty()) failure = login(fd, parser);

  if (failure.empty()) {
    connected_.store(true);
    if (onConnect_) onConnect_(greeting);
    // Messages that arrived together with the login answer.
    parser_ = &parser;
    readFd_ = fd;
    stamp_.now(readTime_);
    failure = readPhase();
    parser_ = nullptr;
    // Nobody reads now: what the last reader left goes on.
    flush();
    connected_.store(false);
  }

  {
    std::lock_guard lock(stateMu_);
    fd_ = -1;
    if (!lossReason_.empty()) failure = lossReason_;
    // Waiting actions learn at once that their answers will not come.
    for (auto& [id, pending] : pending_) pending->reply.close();
    pending_.clear();
  }
  {
    // Wait for a writer still holding the descriptor.
    std::lock_guard lock(writeMu_);
    ::close(fd);
  }
  if (stop_.closed()) return {};
  return failure;
}

std::string AmiClient::login(int fd, AmiParser& parser) {
  const std::string actionId = randomUuid();
  std::string wire;
  StringMap headers{{"Action", "Login"},
                    {"ActionID", actionId},
                    {"Username", settings_.user.empty() ? "admin" : settings_.user},
                    {"Secret", settings_.password}};
  if (std::string bad = appendAmiMessage(wire, headers); !bad.empty()) {
    return "Asterisk login error: " + bad + " holds a line break";
  }
  {
    std::lock_guard lock(writeMu_);
    if (std::string err = writeAll(fd, wire); !err.empty()) return "AMI Connect error: " + err;
  }
  std::vector<char> buffer(kReadChunk);
  const auto deadline = SteadyClock::now() + options_.dialTimeout;
  std::string error;
  while (true) {
    AmiParser::Result item;
    while ((item = parser.next()) == AmiParser::Result::Message) {
      AmiMessage message = parser.takeMessage();
      if (message.find("ActionID") != actionId) {
        // A PBX sends nothing before it has accepted the login, and nobody
        // has asked for it yet: a peer that floods the link here is ignored
        // rather than kept, so memory stays flat however long it goes on.
        continue;
      }
      const bool accepted = message.get("Response") == "Success" || message.get("Message") == "Authentication accepted";
      const std::string refusal = message.get("Message");
      deliver(std::move(message), Time::now().formatNano());
      return accepted ? std::string() : "Asterisk login error: " + refusal;
    }
    if (item == AmiParser::Result::Error) return "AMI Connect error: " + parser.error();
    const ssize_t n = readBefore(fd, buffer.data(), buffer.size(), deadline, stop_, error);
    if (n == 0) return "AMI Connect error: EOF";
    if (n < 0) return "AMI Connect error: " + error;
    parser.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
}

void AmiClient::deliver(AmiMessage message, const std::string& readTime) {
  message.set("#", std::to_string(sequence_++));
  message.set("Time", readTime);
  if (auto id = message.find("ActionID")) {
    if (answer(message, *id)) return;
  }
  if (events_.load() != nullptr) {
    batchBytes_ += message.bytes();
    batch_.push_back(std::move(message));
    if (batchBytes_ > peakHeld_.load(std::memory_order_relaxed)) {
      peakHeld_.store(batchBytes_, std::memory_order_relaxed);
    }
  }
}

bool AmiClient::answer(const AmiMessage& message, std::string_view actionId) {
  std::lock_guard lock(stateMu_);
  if (pending_.empty()) return false;
  auto it = pending_.find(std::string(actionId));
  if (it == pending_.end()) return false;
  // The first message with the ActionID answers the action and goes no
  // further: the event stream would drop it anyway (it has no "Event"), and
  // queued there it could fill the channel before anyone reads events.
  // Events the PBX sends after it under the same ActionID (the states of
  // ExtensionStateList) are ordinary events.
  it->second->reply.trySend(message.toMap());
  pending_.erase(it);
  return true;
}

void AmiClient::flush() {
  MessageChannel* channel = events_.load();
  if (batch_.empty() || channel == nullptr) {
    batch_.clear();
    batchBytes_ = 0;
    compacted_ = 0;
    return;
  }
  bool waited = false;
  while (true) {
    {
      // Queued under the roles' lock: a handler that finds nothing queued
      // gives up its role under it too, so no batch is left behind.
      std::unique_lock lock(roleMu_);
      if (serving_ && !serveEnded_ && processor_ == std::thread::id()) {
        // Nobody handles: this thread does, waking nobody. What was queued
        // before (while nobody served) goes first; it is taken now, under
        // the lock, as the role may pass to the other thread before the
        // handling starts, and that thread then queues behind this batch.
        processor_ = std::this_thread::get_id();
        std::vector<MessageBatch> work;
        takeQueued(work);
        work.push_back(std::move(batch_));
        lock.unlock();
        batch_ = MessageBatch();
        batchBytes_ = 0;
        compacted_ = 0;
        if (waited) stalled_.store(false);
        handleBatches(std::move(work));
        return;
      }
      // Serving has ended and nobody handles: the batch stays with the
      // reading role, which goes back to the loop's thread; the serving
      // thread must not wait for room only a handler would make.
      if (processor_ == std::thread::id() && std::this_thread::get_id() == server_) return;
      // This thread is the channel's only sender (the reading role's
      // holder), so room seen now is still there when the send comes.
      if (channel->closed() || channel->size() < channel->capacity()) {
        channel->send(std::move(batch_));
        batch_ = MessageBatch();
        batchBytes_ = 0;
        compacted_ = 0;
        if (waited) stalled_.store(false);
        return;
      }
    }
    if (!waited) {
      waited = true;
      stalled_.store(true);
      stalls_.fetch_add(1);
    }
    if (channel->waitForRoom(kRoomCheck) || channel->closed()) continue;
    // The service may be waiting on an action (a channel variable, an
    // endpoint) before it takes more events. Its answer
    // comes on this same socket, behind the events: while an action waits,
    // read on and hold the events here instead of waiting for room, or the
    // action would only end with its time-out; a PBX also drops a client that
    // stops reading. Holding is bounded in bytes; past that the PBX waits.
    if (!actionWaiting()) continue;
    // Held messages give back what the parser reserved for the common
    // case: a burst held is mostly small events.
    for (; compacted_ < batch_.size(); ++compacted_) {
      const std::size_t before = batch_[compacted_].bytes();
      batch_[compacted_].compact();
      batchBytes_ -= before - batch_[compacted_].bytes();
    }
    if (batchBytes_ < options_.maxHeldBytes) {
      stalled_.store(false);
      return;
    }
  }
}

void AmiClient::takeQueued(std::vector<MessageBatch>& work) {
  MessageChannel* channel = events_.load();
  while (channel != nullptr) {
    std::optional<MessageBatch> queued = channel->tryReceive();
    if (!queued) break;
    work.push_back(std::move(*queued));
  }
}

void AmiClient::handleBatches(std::vector<MessageBatch> work) {
  Handover handover(*this);
  ScopedWaitHook hook(&handover);
  while (true) {
    if (!work.empty()) handler_(work);
    work.clear();
    std::lock_guard lock(roleMu_);
    takeQueued(work);
    if (!work.empty()) continue;
    // Given up under the lock under which batches are queued: none is
    // left behind. Only an ending serve() waits for this; the serving
    // thread must not be woken for every batch.
    processor_ = std::thread::id();
    if (serveEnded_) wakeServer();
    return;
  }
}

void AmiClient::needReader() {
  std::lock_guard lock(roleMu_);
  // The reader is busy handling, so it is not reading: the other thread
  // (which waits for this) reads on. The busy one sees it lost the role
  // when it is done.
  if (!linkOpen_ || reader_ == std::thread::id() || reader_ != processor_) return;
  reader_ = std::thread::id();
  roleCv_.notify_all();
}

void AmiClient::readWhileHolding(bool interruptible) {
  const std::thread::id me = std::this_thread::get_id();
  while (true) {
    AmiParser::Result item;
    while ((item = parser_->next()) == AmiParser::Result::Message) deliver(parser_->takeMessage(), readTime_);
    // What one read brought goes on as one batch: one hand-over per read,
    // not per message, when the PBX is busy.
    flush();
    if (item == AmiParser::Result::Error) {
      fail("AMI Connect error: " + parser_->error());
      return;
    }
    {
      std::lock_guard lock(roleMu_);
      if (reader_ != me) return;
      // The serving thread reads only while the loop's thread is busy
      // handling; after that the role goes back (the loop's thread reads
      // with one call per read, and is the one left when serving ends).
      if (interruptible && processor_ == std::thread::id()) {
        reader_ = std::thread::id();
        roleCv_.notify_all();
        return;
      }
    }
    if (!batch_.empty()) {
      // Events held for a waiting action: if nothing more arrives, go
      // back to handing them on rather than sleep in recv with them.
      pollfd p{readFd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(kRoomCheck.count())) == 0) continue;
    } else if (interruptible) {
      pollfd p[2] = {{readFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 || (p[1].revents & POLLIN) != 0) {
        std::uint64_t count;
        [[maybe_unused]] ssize_t ignored = ::read(wakeFd_, &count, sizeof count);
        continue;
      }
    }
    const ssize_t n = ::recv(readFd_, buffer_.data(), buffer_.size(), 0);
    if (n > 0) {
      // Everything in one read arrived at the same moment.
      stamp_.now(readTime_);
      parser_->feed(std::string_view(buffer_.data(), static_cast<std::size_t>(n)));
    } else if (n == 0) {
      fail("AMI Connect error: EOF");
      return;
    } else if (errno != EINTR) {
      fail("AMI Connect error: read: " + errnoText(errno));
      return;
    }
  }
}

void AmiClient::fail(const std::string& failure) {
  {
    std::lock_guard lock(roleMu_);
    linkOpen_ = false;
    if (readFailure_.empty()) readFailure_ = failure;
  }
  {
    // Waiting actions learn at once that their answers will not come.
    std::lock_guard lock(stateMu_);
    for (auto& [id, pending] : pending_) pending->reply.close();
    pending_.clear();
  }
  // What was held for an action still goes on, in order, before the loss
  // is reported.
  flush();
  std::lock_guard lock(roleMu_);
  reader_ = std::thread::id();
  roleCv_.notify_all();
}

std::string AmiClient::readPhase() {
  const std::thread::id me = std::this_thread::get_id();
  {
    std::lock_guard lock(roleMu_);
    linkOpen_ = true;
    readFailure_.clear();
    reader_ = me;
  }
  while (true) {
    readWhileHolding(false);
    std::unique_lock lock(roleMu_);
    // Lost the role to the serving thread while handling: wait until it
    // gives it back or the link fails.
    roleCv_.wait(lock, [&] { return reader_ == std::thread::id(); });
    if (!linkOpen_) return readFailure_;
    reader_ = me;
  }
}

void AmiClient::serve(BatchHandler handler) {
  const std::thread::id me = std::this_thread::get_id();
  std::unique_lock lock(roleMu_);
  handler_ = std::move(handler);
  serving_ = true;
  server_ = me;
  MessageChannel* channel = events_.load();
  while (true) {
    const bool otherHandles = processor_ != std::thread::id() && processor_ != me;
    if (linkOpen_ && reader_ == std::thread::id() && otherHandles) {
      reader_ = me;
      lock.unlock();
      readWhileHolding(true);
      lock.lock();
      continue;
    }
    if (processor_ == std::thread::id() && channel != nullptr && channel->size() > 0) {
      // Queued while nobody served (before the first call, say).
      processor_ = me;
      std::vector<MessageBatch> work;
      takeQueued(work);
      lock.unlock();
      handleBatches(std::move(work));
      lock.lock();
      continue;
    }
    if (serveEnded_ && processor_ == std::thread::id()) break;
    roleCv_.wait(lock);
  }
  serving_ = false;
  server_ = std::thread::id();
  handler_ = nullptr;
}

void AmiClient::endServing() {
  std::lock_guard lock(roleMu_);
  serveEnded_ = true;
  wakeServer();
}

void AmiClient::wakeServer() {
  roleCv_.notify_all();
  // It may be reading, in poll.
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t ignored = ::write(wakeFd_, &one, sizeof one);
}

bool AmiClient::actionWaiting() {
  std::lock_guard lock(stateMu_);
  return !pending_.empty();
}

Expected<StringMap> AmiClient::action(StringMap headers, std::chrono::milliseconds timeout) {
  auto pending = start(std::move(headers));
  if (!pending.ok()) return pending.error();
  // The answer comes through the reader: a reader busy handling events
  // (perhaps waiting itself) must not keep it waiting.
  needReader();
  std::optional<StringMap> reply = await(*pending, timeout.count() > 0 ? timeout : options_.actionTimeout);
  if (reply) return std::move(*reply);
  if ((*pending)->reply.closed()) return Error(ErrorKind::Closed, "not connected");
  return StringMap{{"Error", "Timeout"}};
}

Expected<std::string> AmiClient::send(StringMap headers) {
  auto id = headers.find("ActionID");
  if (id == headers.end() || id->second.empty()) headers.insert_or_assign("ActionID", randomUuid());
  std::string wire;
  if (std::string bad = appendAmiMessage(wire, headers); !bad.empty()) {
    return Error(ErrorKind::Invalid, "header " + bad + " holds a line break");
  }
  std::lock_guard writer(writeMu_);
  int fd;
  {
    std::lock_guard lock(stateMu_);
    fd = connected_.load() ? fd_ : -1;
  }
  if (fd < 0) return Error(ErrorKind::Closed, "not connected");
  if (std::string err = writeAll(fd, wire); !err.empty()) {
    dropLink(("AMI Connect error: " + err).c_str());
    return Error(ErrorKind::Io, err);
  }
  return headers["ActionID"];
}

Expected<std::shared_ptr<AmiClient::Pending>> AmiClient::start(StringMap headers) {
  auto id = headers.find("ActionID");
  if (id == headers.end() || id->second.empty()) headers.insert_or_assign("ActionID", randomUuid());
  std::string wire;
  if (std::string bad = appendAmiMessage(wire, headers); !bad.empty()) {
    return Error(ErrorKind::Invalid, "header " + bad + " holds a line break");
  }
  auto pending = std::make_shared<Pending>();
  pending->actionId = headers["ActionID"];
  // Writers take turns on the socket; none waits for another's answer.
  std::lock_guard writer(writeMu_);
  int fd;
  {
    std::lock_guard lock(stateMu_);
    fd = connected_.load() ? fd_ : -1;
    if (fd >= 0 && !pending_.try_emplace(pending->actionId, pending).second) {
      return Error(ErrorKind::Invalid, "ActionID " + pending->actionId + " is already waiting");
    }
  }
  if (fd < 0) return Error(ErrorKind::Closed, "not connected");
  if (std::string err = writeAll(fd, wire); !err.empty()) {
    {
      std::lock_guard lock(stateMu_);
      pending_.erase(pending->actionId);
    }
    dropLink(("AMI Connect error: " + err).c_str());
    return Error(ErrorKind::Io, err);
  }
  return pending;
}

std::optional<StringMap> AmiClient::await(const std::shared_ptr<Pending>& pending, std::chrono::milliseconds timeout) {
  std::optional<StringMap> reply = pending->reply.receiveFor(timeout);
  if (!reply) {
    std::lock_guard lock(stateMu_);
    if (auto it = pending_.find(pending->actionId); it != pending_.end() && it->second == pending) pending_.erase(it);
  }
  return reply;
}

void AmiClient::keepalive() {
  while (true) {
    stop_.receiveFor(options_.pingInterval);
    if (stop_.closed()) return;
    if (!connected_.load()) continue;
    const std::uint64_t stallsBefore = stalls_.load();
    Expected<StringMap> answer = action({{"Action", "Ping"}}, options_.pingTimeout);
    if (!answer.ok()) continue;
    const bool timedOut = answer->size() == 1 && answer->count("Error") == 1 && answer->at("Error") == "Timeout";
    // The answer may simply be queued behind events the service is slow to
    // take; only a link that is not busy delivering counts as dead.
    if (timedOut && !stalled_.load() && stalls_.load() == stallsBefore) dropLink("ping timeout");
  }
}

void AmiClient::dropLink(const char* reason) {
  std::lock_guard lock(stateMu_);
  if (fd_ < 0) return;
  if (lossReason_.empty()) lossReason_ = reason;
  ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace callvane
