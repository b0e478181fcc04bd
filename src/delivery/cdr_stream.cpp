/*
 * Takes batches of messages on the caller's thread, appends them to a synced spool file and passes
 * them through a channel to one sender thread, which sends them as asynchronous requests and
 * matches the answers by tag. The sender alone holds the queue of entries, so that needs no lock;
 * the spool file and its counters are also touched by add() and sit behind a mutex. Messages leave
 * the queue from the front once acknowledged, and are then marked in the spool. Start() loads the
 * old spool before the sender runs, and the destructor joins the sender before it closes the file.
 */
#include "delivery/cdr_stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <charconv>
#include <deque>
#include <fstream>
#include <sstream>
#include <unordered_map>

#include "common/log.h"
#include "delivery/router.h"

namespace callvane::delivery {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kApiTimeout = 2s;
constexpr auto kFirstBackoff = 100ms;
constexpr auto kMaxBackoff = 2s;
const std::string kCdrSubject = std::string(kSubjectPrefix) + "cdr";

// Whether the subject pattern `pattern` (tokens, "*" for one, ">" for the
// rest) takes `subject`.
bool subjectMatches(std::string_view pattern, std::string_view subject) {
  // Compares one token per round. Both sides must run out together unless the pattern reaches ">",
  // which needs at least one token left: "a.>" takes "a.b.c" but not "a", and "a.*" does not take
  // "a.b.c".
  for (;;) {
    const std::size_t p = pattern.find('.'), s = subject.find('.');
    const std::string_view pt = pattern.substr(0, p), st = subject.substr(0, s);
    if (pt == ">") return !subject.empty();
    if (pt != "*" && pt != st) return false;
    if (p == std::string_view::npos || s == std::string_view::npos) {
      return p == std::string_view::npos && s == std::string_view::npos;
    }
    pattern.remove_prefix(p + 1);
    subject.remove_prefix(s + 1);
  }
}

bool takes(const queue::StreamConfig& stream, std::string_view subject) {
  return std::any_of(stream.subjects.begin(), stream.subjects.end(),
                     [&](const std::string& pattern) { return subjectMatches(pattern, subject); });
}

// Spool lines: "+ <id bytes> <subject bytes> <data bytes>\n" followed by the
// three texts and "\n" for a message handed over; "- <id bytes>\n<id>\n" once
// it is acknowledged.
void appendAdded(std::string& out, const StreamMsg& msg) {
  // Lengths come first so that the texts may hold newlines themselves: id "r1", subject "s" and
  // data "{}" become "+ 2 1 2\nr1s{}\n".
  out.append("+ ")
      .append(std::to_string(msg.id.size()))
      .append(" ")
      .append(std::to_string(msg.subject.size()))
      .append(" ")
      .append(std::to_string(msg.data.size()))
      .append("\n")
      .append(msg.id)
      .append(msg.subject)
      .append(msg.data)
      .append("\n");
}

void appendAcked(std::string& out, const std::string& id) {
  out.append("- ").append(std::to_string(id.size())).append("\n").append(id).append("\n");
}

// Takes one number off the front of `line` and leaves the remainder, so the caller can read the
// next one and then check that nothing is left over.
bool readSize(std::string_view& line, std::size_t& out) {
  while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), out);
  if (ec != std::errc{} || end == line.data()) return false;
  line.remove_prefix(static_cast<std::size_t>(end - line.data()));
  return true;
}

// The messages of a spool not marked acknowledged, in spool order. A torn
// end (a crash while appending) ends the reading.
std::vector<StreamMsg> parseSpool(std::string_view text) {
  std::deque<std::optional<StreamMsg>> added;
  // Maps an id to its positions in `added`. A multimap, because the same id may have been handed
  // over twice; each "-" line then clears one of them.
  std::unordered_multimap<std::string, std::size_t> open;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    // A header needs its kind and a space before the newline; a shorter one would make nl - 2
    // below wrap around.
    if (nl == std::string_view::npos || nl < 2) break;
    std::string_view line = text.substr(2, nl - 2);
    const char kind = text[0];
    std::size_t idSize = 0, subjectSize = 0, dataSize = 0;
    if (!readSize(line, idSize)) break;
    if (kind == '+' && (!readSize(line, subjectSize) || !readSize(line, dataSize))) break;
    if ((kind != '+' && kind != '-') || !line.empty()) break;
    const std::size_t body = idSize + subjectSize + dataSize;
    // The closing newline proves the body was written whole. For "- 3\nabc\n", nl is 3 and the
    // body 3 bytes, so 8 bytes are needed and the last must be '\n'.
    if (text.size() < nl + 1 + body + 1 || text[nl + 1 + body] != '\n') break;
    std::string_view rest = text.substr(nl + 1, body);
    std::string id(rest.substr(0, idSize));
    if (kind == '+') {
      open.emplace(id, added.size());
      added.push_back(StreamMsg{std::string(rest.substr(idSize, subjectSize)), std::move(id),
                                std::string(rest.substr(idSize + subjectSize))});
    } else if (auto it = open.find(id); it != open.end()) {
      added[it->second].reset();
      open.erase(it);
    }
    text.remove_prefix(nl + 1 + body + 1);
  }
  std::vector<StreamMsg> out;
  for (auto& msg : added) {
    if (msg) out.push_back(std::move(*msg));
  }
  return out;
}

bool writeAll(std::FILE* f, const std::string& text) {
  return text.empty() || std::fwrite(text.data(), 1, text.size(), f) == text.size();
}

// The flush moves stdio's buffer to the kernel and must come first, as fdatasync only covers what
// the kernel already has.
bool syncFile(std::FILE* f) { return std::fflush(f) == 0 && ::fdatasync(::fileno(f)) == 0; }

}  // namespace

struct CdrStream::Entry {
  enum State { Unsent, InFlight, Acked };
  StreamMsg msg;
  State state = Unsent;
  // Has a meaning only while the state is InFlight.
  Clock::time_point sentAt;
};

CdrStream::CdrStream(queue::Queue& mq, CdrStreamOptions options)
    : mq_(mq),
      options_(std::move(options)),
      replies_(std::make_shared<Channel<queue::AsyncReply>>(options_.inFlight * 2 + 64)) {}

CdrStream::~CdrStream() {
  // The sender writes acknowledgements to the spool, so it has to be joined before the file is
  // closed.
  Stop(Clock::now());
  std::lock_guard lock(spoolMu_);
  if (spool_ != nullptr) std::fclose(spool_);
}

Error CdrStream::Start() {
  if (!options_.spoolPath.empty()) {
    restored_ = loadSpool();
    std::lock_guard lock(spoolMu_);
    if (spool_ == nullptr) return Error(ErrorKind::Io, "cannot open the cdr spool " + options_.spoolPath);
    if (!restored_.empty()) {
      log::warning("cdr records from the last run not yet in the stream: sending them first",
                   {{"messages", std::uint64_t(restored_.size())}, {"spool", options_.spoolPath}});
    }
  }
  // Set before the thread exists, because the sender subtracts from it with each acknowledgement.
  waiting_.store(restored_.size());
  sender_ = std::thread([this] { run(); });
  return {};
}

std::vector<StreamMsg> CdrStream::loadSpool() {
  std::string text;
  {
    std::ifstream in(options_.spoolPath, std::ios::binary);
    if (in) {
      std::ostringstream all;
      all << in.rdbuf();
      text = all.str();
    }
  }
  std::vector<StreamMsg> pending = parseSpool(text);
  // The spool starts again with only what is still pending, written to a
  // new file that replaces the old one whole.
  const std::string tmp = options_.spoolPath + ".tmp";
  std::FILE* f = std::fopen(tmp.c_str(), "wb");
  if (f == nullptr) return pending;
  std::string out;
  for (const StreamMsg& msg : pending) appendAdded(out, msg);
  // Synced before the rename, so the spool's name does not come to stand for a file whose content
  // has not reached the disk.
  const bool ok = writeAll(f, out) && syncFile(f);
  std::fclose(f);
  // On a failure here the old spool is left as it was and spool_ stays null, which Start() reports
  // as an error.
  if (!ok || std::rename(tmp.c_str(), options_.spoolPath.c_str()) != 0) return pending;
  std::lock_guard lock(spoolMu_);
  // Append mode matters to spoolAcked(): after it truncates the file, the next write lands at the
  // new end, not at the old offset.
  spool_ = std::fopen(options_.spoolPath.c_str(), "ab");
  spoolAdded_ = pending.size();
  spoolAcked_ = 0;
  return pending;
}

void CdrStream::add(std::vector<StreamMsg> msgs) {
  if (msgs.empty()) return;
  {
    // The spool comes before the channel: the sender cannot mark a message acknowledged ahead of
    // its "+" entry.
    std::lock_guard lock(spoolMu_);
    if (spool_ != nullptr) {
      std::string out;
      for (const StreamMsg& msg : msgs) appendAdded(out, msg);
      if (!writeAll(spool_, out) || !syncFile(spool_)) {
        log::error("cannot write the cdr spool", {{"path", options_.spoolPath}, {"error", std::strerror(errno)}});
      }
      spoolAdded_ += msgs.size();
    }
  }
  // Counted before the send; otherwise the sender could acknowledge a message first and take the
  // unsigned counter below zero.
  waiting_.fetch_add(msgs.size());
  const std::size_t n = msgs.size();
  if (!incoming_.send(std::move(msgs))) {
    // Stopped already: the messages stay in the spool for the next start.
    waiting_.fetch_sub(n);
  }
}

void CdrStream::spoolAcked(const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  std::lock_guard lock(spoolMu_);
  if (spool_ == nullptr) return;
  spoolAcked_ += ids.size();
  // Everything the file holds is in the stream: it starts empty again. Acks
  // are not synced; one lost to a crash of the machine only sends a message
  // again, which the stream drops as a repeat within its duplicate window.
  if (spoolAcked_ == spoolAdded_) {
    // Empties stdio's buffer first, or text still in it would be written into the file after the
    // truncation. If truncating fails, the acknowledgements are appended as usual.
    std::fflush(spool_);
    if (::ftruncate(::fileno(spool_), 0) == 0) {
      spoolAdded_ = spoolAcked_ = 0;
      return;
    }
  }
  std::string out;
  for (const std::string& id : ids) appendAcked(out, id);
  if (!writeAll(spool_, out) || std::fflush(spool_) != 0) {
    log::error("cannot write the cdr spool", {{"path", options_.spoolPath}, {"error", std::strerror(errno)}});
  }
}

void CdrStream::Stop(Clock::time_point deadline) {
  // Only the first call has an effect; a later one returns at once and its deadline is ignored.
  if (stopping_.exchange(true)) return;
  stopAt_.store(deadline.time_since_epoch().count());
  incoming_.close();
  // Not joinable when Start() failed or was not called.
  if (sender_.joinable()) sender_.join();
}

bool CdrStream::ensureStream() {
  const queue::StreamConfig& want = options_.stream;
  auto info = queue::streamInfo(mq_, want.name, kApiTimeout);
  bool created = false;
  // Only a definite "not found" leads to creating the stream; after any other error run() asks
  // again later.
  if (!info && info.error.apiCode == queue::kStreamNotFound) {
    info = queue::createStream(mq_, want, kApiTimeout);
    created = true;
  }
  if (!info) {
    std::string text = info.error.err.text;
    if (info.error.err.text.find("no responders") != std::string::npos) {
      text += " (is JetStream enabled on the server?)";
    }
    // Remembers the last error text, so repeated tries with the same outcome log it once.
    static thread_local std::string lastLogged;
    if (text != lastLogged) {
      log::error("cannot set up the jetstream stream: cdr records wait in the spool",
                 {{"stream", want.name}, {"error", text}});
      lastLogged = text;
    }
    return false;
  }
  const queue::StreamInfo& got = *info.value;
  log::info(created ? "jetstream stream created" : "jetstream stream found (its settings are kept)",
            {{"stream", want.name}, {"config", got.configJson}, {"messages", got.messages}});
  for (const std::string& subject : {kCdrSubject, std::string(kCdrDetailSubject)}) {
    // A subject the stream does not take is only logged; the stream still counts as ready.
    if (!takes(got.config, subject)) {
      log::error("jetstream stream does not take a cdr subject", {{"stream", want.name}, {"subject", subject}});
    }
  }
  ready_.store(true);
  return true;
}

void CdrStream::run() {
  std::deque<Entry> q;
  std::uint64_t frontSeq = 1;  // the tag of q.front()
  std::size_t sendPos = 0;     // the first entry not yet sent; all before it are in flight or acknowledged
  std::size_t inFlight = 0;
  bool healthy = true;
  auto backoff = std::chrono::duration_cast<Clock::duration>(kFirstBackoff);
  Clock::time_point pauseUntil{}, nextEnsure{};
  for (StreamMsg& msg : restored_) q.push_back(Entry{std::move(msg), Entry::Unsent, {}});
  restored_.clear();

  auto take = [&](std::vector<StreamMsg>&& batch) {
    for (StreamMsg& msg : batch) q.push_back(Entry{std::move(msg), Entry::Unsent, {}});
  };
  // Everything not acknowledged goes out again from the oldest, one at a time
  // until the stream answers.
  auto failure = [&](const Error& err) {
    if (healthy) log::warning("jetstream stream not acknowledging cdr records", {{"error", err.text}});
    healthy = false;
    // Acknowledged entries keep their state, and the sending loop steps over them when it starts
    // again from the front.
    for (std::size_t i = 0; i < sendPos; ++i) {
      if (q[i].state == Entry::InFlight) q[i].state = Entry::Unsent;
    }
    inFlight = 0;
    sendPos = 0;
    pauseUntil = Clock::now() + backoff;
    // Waits grow 100, 200, 400, 800, 1600 and then stay at 2000 ms, until an acknowledgement
    // resets them.
    backoff = std::min<Clock::duration>(backoff * 2, kMaxBackoff);
  };
  auto handle = [&](const queue::AsyncReply& reply) {
    // Tags run on without gaps along the queue: with frontSeq 6 and four entries, tags 6 to 9 are
    // valid and 8 is q[2]. A lower tag belongs to an entry already removed.
    if (reply.tag < frontSeq || reply.tag >= frontSeq + q.size()) return;
    Entry& e = q[reply.tag - frontSeq];
    if (e.state == Entry::Acked) return;
    Error err = reply.err;
    if (!err) {
      auto ack = queue::parsePubAck(reply.data);
      if (!ack) err = ack.error.err;
    }
    if (err) {
      // An answer to an earlier attempt of a message sent again is moot.
      if (e.state == Entry::InFlight) failure(err);
      return;
    }
    // A late acknowledgement of an earlier attempt counts too: the stream has it.
    if (e.state == Entry::InFlight) --inFlight;
    e.state = Entry::Acked;
    acknowledged_.fetch_add(1);
    waiting_.fetch_sub(1);
    if (!healthy) log::info("jetstream stream acknowledging cdr records again");
    healthy = true;
    backoff = kFirstBackoff;
  };

  for (;;) {
    while (auto batch = incoming_.tryReceive()) take(std::move(*batch));
    const auto now = Clock::now();
    if (stopping_.load()) {
      // Batches still in the channel count too, so a stop does not end while some have yet to be
      // taken.
      const bool allIn = q.empty() && incoming_.size() == 0;
      if (allIn || now.time_since_epoch().count() >= stopAt_.load()) break;
    } else if (incoming_.closed() && q.empty()) {
      break;
    }
    // The time is tested before ensureStream(), which blocks this thread on its requests. During a
    // stop the stream is no longer looked for.
    if (!ready_.load() && !stopping_.load() && now >= nextEnsure && !ensureStream()) nextEnsure = Clock::now() + options_.retryEvery;

    if (ready_.load() && now >= pauseUntil) {
      // After a failure a single message tests the stream; its acknowledgement opens the full
      // window again.
      const std::size_t window = healthy ? options_.inFlight : 1;
      while (inFlight < window && sendPos < q.size()) {
        Entry& e = q[sendPos];
        if (e.state == Entry::Acked) {
          ++sendPos;
          continue;
        }
        const queue::HeaderFields headers{{std::string(queue::kMsgIdHeader), e.msg.id}};
        // The tag is the entry's place in the whole sequence, not its index, so it stays right
        // when entries are popped from the front.
        if (Error err = mq_.RequestAsync(e.msg.subject, headers, e.msg.data, frontSeq + sendPos, replies_)) {
          failure(err);
          break;
        }
        e.state = Entry::InFlight;
        e.sentAt = now;
        ++inFlight;
        ++sendPos;
      }
    }

    if (inFlight > 0) {
      // The short wait lets the loop get back to new batches, timeouts and a stop while answers
      // are outstanding.
      if (auto reply = replies_->receiveFor(10ms)) {
        handle(*reply);
        while (auto more = replies_->tryReceive()) handle(*more);
      }
      // Checking the front is enough, since entries are sent in order and none went out earlier.
      // Its state is tested because handle() may just have acknowledged it.
      if (inFlight > 0 && q.front().state == Entry::InFlight && Clock::now() - q.front().sentAt > options_.ackTimeout) {
        failure(Error(ErrorKind::Timeout, "no acknowledgement in time"));
      }
    } else {
      // Late answers to earlier attempts still count.
      while (auto late = replies_->tryReceive()) handle(*late);
      const bool idle = q.empty() || !ready_.load();
      // With messages queued, the nap lasts until the backoff ends, in steps of at most 100 ms; a
      // new batch can cut it short.
      const auto nap = idle ? Clock::duration(100ms) : std::max<Clock::duration>(pauseUntil - Clock::now(), 0ms);
      if (nap > Clock::duration::zero()) {
        if (auto batch = incoming_.receiveFor(std::min<Clock::duration>(nap, 100ms))) take(std::move(*batch));
      }
    }

    std::vector<std::string> done;
    // Only an unbroken run of acknowledged entries leaves: if the second and third are answered
    // before the first, all three stay until the first is, which keeps tags and indexes in step.
    while (!q.empty() && q.front().state == Entry::Acked) {
      done.push_back(std::move(q.front().msg.id));
      q.pop_front();
      ++frontSeq;
      // Indexes move down by one with each pop. sendPos can already be 0 when a late answer
      // acknowledges the front entry after a failure.
      if (sendPos > 0) --sendPos;
    }
    spoolAcked(done);
  }

  while (auto batch = incoming_.tryReceive()) take(std::move(*batch));
  // One line per record; a detail is named only when its record went in
  // without it.
  std::string lastRecord;
  // A record stands before its details in the queue. If "r1" is left over, "r1.c2" is covered by
  // its line; if "r1" was acknowledged, "r1.c2" gets its own.
  for (const Entry& e : q) {
    if (e.state == Entry::Acked) continue;
    if (e.msg.subject == kCdrSubject) {
      lastRecord = e.msg.id + ".";
    } else if (!lastRecord.empty() && e.msg.id.rfind(lastRecord, 0) == 0) {
      continue;
    }
    log::error("cdr not acknowledged by the stream at shutdown", {{"id", e.msg.id}, {"subject", e.msg.subject}});
  }
}

}  // namespace callvane::delivery
