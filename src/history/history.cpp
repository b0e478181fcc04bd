/*
 * Stores call records and details in nested buckets of one key-value file and reads them back as
 * objects or JSON. A write takes writeMu_, marks generation_, runs putRecord or putDetail in a
 * transaction and, after the commit, has keepFileAtPath compare the open file with the one at
 * path_. Records are keyed by number, and recent_ remembers which number a group got, so writing
 * the group again overwrites its record. Reads do not take writeMu_; each holds its own reference
 * to the database, so Close or a reopen can swap db_ meanwhile. History wraps the writes, counts
 * them and keeps the last error for operators.
 */
#include "history/history.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <utility>

#include "common/log.h"

namespace callvane {

namespace {

// Gives at least one name: "a/b" yields "a" and "b", and an empty path yields one empty name. The
// views point into `path`, which must outlive them.
std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> names;
  for (;;) {
    auto slash = path.find('/');
    names.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return names;
}

// T is used only to give each type its own parser per thread. The object returned points into that
// parser's memory and is good until the next parse for the same T on this thread.
template <typename T>
bool parseObject(std::string_view json, simdjson::dom::object& object, std::string& error) {
  thread_local simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (auto err = parser.parse(json.data(), json.size()).get(doc)) {
    error = simdjson::error_message(err);
    return false;
  }
  if (auto err = doc.get_object().get(object)) {
    error = simdjson::error_message(err);
    return false;
  }
  return true;
}

}  // namespace

// Record and Detail

void Record::writeJson(JsonWriter& out) const {
  out.beginObject();
  out.field("no", No);
  Cdr.writeFields(out);
  out.endObject();
}

std::string Record::json() const {
  JsonWriter w;
  writeJson(w);
  return w.take();
}

void Record::writeXml(XmlWriter& out) const {
  // The number and the CDR's attributes must be written before the children, while the start tag
  // is still open.
  out.open("history_record").attribute("no", No);
  Cdr.writeXmlAttributes(out);
  Cdr.writeXmlChildren(out);
  out.close();
}

std::string Record::xml() const {
  XmlWriter w;
  writeXml(w);
  return w.take();
}

bool Record::decodeInto(std::string_view json, Record& out, std::string* error) {
  // The compact reader is tried first and counts only if it took the whole text and the text is
  // valid UTF-8. Otherwise `out` may hold half-read fields, so it is reset before the general
  // parser starts over. The first attempt does not clear `out`, so callers pass a fresh Record.
  // After a failure its contents mean nothing.
  json::CompactReader in(json);
  if (out.Cdr.readCompact(in, "no", &out.No) && in.atEnd() && json::validUtf8(json)) return true;
  out = Record();
  std::string message;
  simdjson::dom::object object;
  if (parseObject<Record>(json, object, message) && json::readString(object, "no", out.No, message) &&
      out.Cdr.readJson(object, message)) {
    return true;
  }
  if (error) *error = std::move(message);
  return false;
}

std::optional<Record> Record::decode(std::string_view json, std::string* error) {
  std::optional<Record> record(std::in_place);
  if (!decodeInto(json, *record, error)) record.reset();
  return record;
}

void Detail::writeJson(JsonWriter& out) const { Cdr.writeJson(out); }

std::string Detail::json() const { return Cdr.json(); }

void Detail::writeXml(XmlWriter& out) const { Cdr.writeXml(out, "history_detail"); }

std::string Detail::xml() const {
  XmlWriter w;
  writeXml(w);
  return w.take();
}

bool Detail::decodeInto(std::string_view json, Detail& out, std::string* error) {
  // The same two attempts as for a Record, but without a number: a detail's text is the CDR's
  // object itself.
  json::CompactReader in(json);
  if (out.Cdr.readCompact(in) && in.atEnd() && json::validUtf8(json)) return true;
  out = Detail();
  std::string message;
  simdjson::dom::object object;
  if (parseObject<Detail>(json, object, message) && out.Cdr.readJson(object, message)) return true;
  if (error) *error = std::move(message);
  return false;
}

std::optional<Detail> Detail::decode(std::string_view json, std::string* error) {
  std::optional<Detail> detail(std::in_place);
  if (!decodeInto(json, *detail, error)) detail.reset();
  return detail;
}

// Sections

std::string recordKey(std::uint64_t n) {
  // Eight bytes, most significant first, so that comparing keys byte by byte gives numeric order:
  // 258 ends in 01 02 and sorts after 255, which ends in 00 FF.
  std::string key(8, '\0');
  for (int i = 7; i >= 0; --i, n >>= 8) key[std::size_t(i)] = char(n & 0xFF);
  return key;
}

Expected<db::Bucket*> createBucketsIfNotExists(db::Tx& tx, std::string_view path) {
  db::Bucket* bucket = &tx.root();
  // For "a/b" this opens or creates "a" in the root and then "b" inside "a". It changes the file,
  // so it belongs in an update transaction.
  for (std::string_view name : splitPath(path)) {
    auto next = bucket->createBucketIfNotExists(name);
    if (!next) return Error(next.error().kind, "failed to create bucket: " + next.error().text);
    bucket = *next;
  }
  return bucket;
}

Expected<db::Bucket*> getBucket(db::Tx& tx, std::string_view path) {
  db::Bucket* bucket = &tx.root();
  for (std::string_view name : splitPath(path)) {
    auto next = bucket->bucket(name);
    // A lookup that failed and a bucket that is not there are kept apart: the readers below turn
    // NotFound into an empty result but pass other errors on.
    if (!next) return next.error();
    if (!*next) return Error(ErrorKind::NotFound, "bucket not exists: " + std::string(name));
    bucket = *next;
  }
  return bucket;
}

// History

Error History::attachMetrics(metrics::Registry& registry) {
  auto commits = registry.counter("callvane_history_commits_total", "Writes committed to the history file.");
  auto failures = registry.counter("callvane_history_commit_errors_total", "Writes to the history file that failed.");
  auto latency = registry.histogram("callvane_history_commit_latency_seconds", "Time to commit one history write.");
  if (Error err = metrics::firstError(commits, failures, latency)) return err;
  // counted() tests only commits_ before it uses all three, so commits_ is set last, and none is
  // set when a registration failed.
  failures_ = *failures;
  latency_ = *latency;
  commits_ = *commits;
  return {};
}

std::string History::lastWriteError() const {
  std::lock_guard lock(errorMu_);
  return lastWriteError_;
}

bool History::fileLost() const {
  std::lock_guard lock(errorMu_);
  return fileLost_;
}

Error History::counted(const std::function<Error()>& write) {
  const auto started = std::chrono::steady_clock::now();
  Error err = write();
  if (commits_) {
    latency_->observe(std::chrono::steady_clock::now() - started);
    (err ? failures_ : commits_)->inc();
  }
  // The file is checked after each commit; a file lost from its path is
  // shown to operators like a failed write, although this write was kept.
  std::string incident = db_->takeFileIncident();
  // A write's own error takes precedence as the text, while fileLost_ still records the incident.
  // A later good write clears neither of them here.
  if (err || !incident.empty()) {
    std::lock_guard lock(errorMu_);
    if (!incident.empty()) fileLost_ = true;
    lastWriteError_ = err ? err.text : std::move(incident);
  }
  return err;
}

Expected<std::size_t> DBWrapper::GetRangeJson(std::string_view section, std::string_view offset, int n,
                                               std::string& out) {
  auto records = GetRange(section, offset, n);
  if (!records) return records.error();
  // Objects are appended to `out` with commas between them and no surrounding brackets; the first
  // gets no comma, whatever `out` already holds.
  JsonWriter w;
  for (std::size_t i = 0; i < records->size(); ++i) {
    if (i > 0) out.push_back(',');
    (*records)[i].writeJson(w);
    out += w.take();
  }
  return records->size();
}

void DBWrapper::PutBatch(std::string_view section, std::vector<RecordWrite>& writes, int detailLimit) {
  // Each record and each detail is a commit of its own here. When a record fails its details are
  // skipped; a detail that fails is noted under its CallId and the rest go on.
  for (RecordWrite& w : writes) {
    w.detailErrors.clear();
    w.err = Put(section, w.record);
    if (w.err) continue;
    for (const RecordWrite::DetailWrite& d : w.details) {
      if (Error e = PutDetail(d.section, d.detail, detailLimit)) w.detailErrors.emplace_back(d.detail.Cdr.CallId, e);
    }
  }
}

void History::PutBatch(std::string_view section, std::vector<RecordWrite>& writes, int detailLimit) {
  // The whole batch counts as one commit or one failure, with the first error found standing for
  // it. Callers find the result of each write in `writes`, so the return value is dropped.
  Error ignored = counted([&]() -> Error {
    db_->PutBatch(section, writes, detailLimit);
    for (const RecordWrite& w : writes) {
      if (w.err) return w.err;
      if (!w.detailErrors.empty()) return w.detailErrors.front().second;
    }
    return {};
  });
  (void)ignored;
}

// KeyValueDBWrapper

Expected<std::unique_ptr<DBWrapper>> ConnectToDB(const std::string& fileName, const HistoryOptions& options) {
  db::Options dbOptions;
  dbOptions.timeoutMillis = std::uint64_t(options.lockTimeout.count());
  dbOptions.mode = 0600;
  auto db = db::DB::open(fileName, dbOptions);
  if (!db) {
    return Error(db.error().kind, "failed to open '" + fileName + "' with reason '" + db.error().text + "'");
  }
  return std::unique_ptr<DBWrapper>(new KeyValueDBWrapper(std::move(*db), options, fileName));
}

KeyValueDBWrapper::KeyValueDBWrapper(std::unique_ptr<db::DB> db, const HistoryOptions& options, std::string path)
    : path_(std::move(path)),
      lockTimeout_(options.lockTimeout),
      now_(options.now),
      db_(std::move(db)),
      recent_(options.recentLifetime, options.recentSweep, options.now) {}

// Marks a write (with writeMu_ held) for Generation(): odd from before the
// transaction begins to after the file check, so a reader that saw the same
// even number before and after its read read no state a write was making.
class KeyValueDBWrapper::Writing {
 public:
  // Writers create this after locking writeMu_ and destroy it before unlocking. Two writes
  // therefore cannot overlap and make the count even halfway through: one write takes it from 4 to
  // 5 and then to 6.
  explicit Writing(std::atomic<std::uint64_t>& generation) : generation_(generation) {
    generation_.fetch_add(1, std::memory_order_acq_rel);
  }
  ~Writing() { generation_.fetch_add(1, std::memory_order_acq_rel); }
  Writing(const Writing&) = delete;
  Writing& operator=(const Writing&) = delete;

 private:
  std::atomic<std::uint64_t>& generation_;
};

std::string KeyValueDBWrapper::recentKey(const std::string& entireId) const {
  // The prefix makes every remembered number unreachable at once when file_ goes up: "2/abc" is
  // then looked up as "3/abc" and not found.
  return std::to_string(file_) + "/" + entireId;
}

// The copy keeps the database open for as long as the caller holds it, even if db_ is swapped or
// reset meanwhile. Null means closed.
std::shared_ptr<db::DB> KeyValueDBWrapper::current() const {
  std::lock_guard lock(dbMu_);
  return db_;
}

Error KeyValueDBWrapper::Close() {
  // Waits for a running write to finish. Reads already under way keep their own reference, and the
  // file closes when the last of them lets go. writeMu_ is taken before dbMu_, the same order as
  // in a write that reopens the file.
  std::lock_guard writes(writeMu_);
  Writing writing(generation_);
  std::lock_guard lock(dbMu_);
  db_.reset();
  return {};
}

Error KeyValueDBWrapper::putRecord(db::Tx& tx, std::string_view section, Record& record,
                                   std::optional<std::uint64_t>& assigned,
                                   const std::vector<std::pair<std::string, std::uint64_t>>* batch,
                                   std::string_view cdrJson) {
  auto bucket = createBucketsIfNotExists(tx, section);
  if (!bucket) return bucket.error();
  // Numbered keys only grow: full pages stay full.
  (*bucket)->setFillPercent(1.0);
  // A group written before keeps its number, so the put below replaces its record. recent_ learns
  // numbers only after a commit, which is why `batch` is searched too: if two writes of one batch
  // share an EntireID and the first got 7, the second finds 7 there.
  std::optional<std::uint64_t> known = recent_.get(recentKey(record.Cdr.EntireID));
  if (!known && batch) {
    for (const auto& [id, number] : *batch) {
      if (id == record.Cdr.EntireID) known = number;
    }
  }
  std::uint64_t number;
  if (known) {
    number = *known;
  } else {
    auto next = (*bucket)->nextSequence();
    if (!next) return next.error();
    number = *next;
    // Set only for a number taken from the sequence, so the caller knows what to remember once the
    // commit has succeeded.
    assigned = number;
  }
  record.No = std::to_string(number);
  // Without a ready CDR text that looks like an object, the record is encoded from its fields.
  if (cdrJson.size() < 2 || cdrJson.front() != '{') return (*bucket)->put(recordKey(number), record.json());
  // The record's text is its CDR's object with "no" (a decimal number, so
  // nothing to escape) as the first key.
  std::string json;
  // The exact size: 8 covers the text around the number, and the comma takes the place of the
  // dropped brace.
  json.reserve(cdrJson.size() + record.No.size() + 8);
  json.append(R"({"no":")").append(record.No).push_back('"');
  // With number 7, {"a":1} becomes {"no":"7","a":1}. An empty object has nothing to separate, so
  // {} becomes {"no":"7"} without a comma.
  if (cdrJson.size() > 2) json.push_back(',');
  json.append(cdrJson.substr(1));
  return (*bucket)->put(recordKey(number), json);
}

Error KeyValueDBWrapper::putDetail(db::Tx& tx, std::string_view section, const Detail& detail, int limit,
                                   std::string_view encoded) {
  auto bucket = createBucketsIfNotExists(tx, section);
  if (!bucket) return bucket.error();
  // Start times arrive in increasing order and the oldest are trimmed
  // from the front: pages split full stay full.
  (*bucket)->setFillPercent(1.0);
  // At most one key goes per write, so a section far over a lowered limit stops growing but does
  // not shrink. A limit of zero or less keeps everything.
  if (limit > 0) {
    auto count = (*bucket)->keyCount();
    if (count && *count > std::uint64_t(limit)) {
      auto cursor = (*bucket)->cursor();
      if (auto first = cursor.first()) {
        // The key is copied out before remove changes the bucket it was read from.
        std::string oldest(first->key);
        (void)(*bucket)->remove(oldest);  // a failed trim does not stop the write
      }
    }
  }
  // Declared out here because the view below may point into it until the put is done.
  std::string own;
  if (encoded.empty()) own = detail.json();
  const std::string_view json = encoded.empty() ? std::string_view(own) : encoded;
  // Gets the very text that will be stored, so that writing an unchanged detail again finds its
  // own key.
  auto key = detailKey(**bucket, detail, json);
  if (!key) return key.error();
  return (*bucket)->put(*key, json);
}

Error KeyValueDBWrapper::Put(std::string_view section, Record& record) {
  std::lock_guard writes(writeMu_);
  Writing writing(generation_);
  // db_ is swapped only with writeMu_ held, so this stays the current database until
  // keepFileAtPath below may replace it.
  auto db = current();
  if (!db) return Error(ErrorKind::Closed, "database not open");
  std::optional<std::uint64_t> assigned;
  Error err = db->update([&](db::Tx& tx) -> Error { return putRecord(tx, section, record, assigned); });
  // The number is remembered only once it is stored: a failed write hands
  // the same group a fresh number next time, which the rolled-back sequence
  // gives out again.
  if (!err && assigned) recent_.set(recentKey(record.Cdr.EntireID), *assigned);
  if (!err) keepFileAtPath(db);
  return err;
}

Error KeyValueDBWrapper::PutDetail(std::string_view section, const Detail& detail, int limit) {
  std::lock_guard writes(writeMu_);
  Writing writing(generation_);
  auto db = current();
  if (!db) return Error(ErrorKind::Closed, "database not open");
  Error err = db->update([&](db::Tx& tx) -> Error { return putDetail(tx, section, detail, limit); });
  if (!err) keepFileAtPath(db);
  return err;
}

void KeyValueDBWrapper::PutBatch(std::string_view section, std::vector<RecordWrite>& writes, int detailLimit) {
  if (writes.empty()) return;
  {
    // The inner block gives up the lock and the write mark before the fallback runs; writeMu_ is
    // not recursive, and Put would wait for itself.
    std::lock_guard lock(writeMu_);
    Writing writing(generation_);
    auto db = current();
    if (!db) {
      for (RecordWrite& w : writes) w.err = Error(ErrorKind::Closed, "database not open");
      return;
    }
    // One transaction, so one commit (and its two syncs) for the lot. Any
    // failure rolls all of it back; the records are then written one by one
    // so that one bad record does not cost the others.
    std::vector<std::pair<std::string, std::uint64_t>> numbered;
    Error err = db->update([&](db::Tx& tx) -> Error {
      numbered.clear();
      for (RecordWrite& w : writes) {
        std::optional<std::uint64_t> assigned;
        if (Error e = putRecord(tx, section, w.record, assigned, &numbered, w.cdrJson)) return e;
        // From here on, later records of this batch can find the number, although recent_ does not
        // know it yet.
        if (assigned) numbered.emplace_back(w.record.Cdr.EntireID, *assigned);
        for (const RecordWrite::DetailWrite& d : w.details) {
          if (Error e = putDetail(tx, d.section, d.detail, detailLimit, d.json)) return e;
        }
      }
      return {};
    });
    if (!err) {
      // Only numbers that were committed reach recent_. After a rollback they are forgotten, and
      // the single writes draw from the sequence again.
      for (const auto& [id, number] : numbered) recent_.set(recentKey(id), number);
      for (RecordWrite& w : writes) {
        w.err = {};
        w.detailErrors.clear();
      }
      keepFileAtPath(db);
      return;
    }
  }
  // Put and PutDetail take writeMu_ themselves.
  DBWrapper::PutBatch(section, writes, detailLimit);
}

// The file lost from its path

namespace {

// Creates `path` (never over an existing file) holding a copy of `db`.
Error copyInto(db::DB& db, const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error(ErrorKind::Io, "create " + path + ": " + std::strerror(errno));
  Error err = db.copyTo(fd);
  ::close(fd);
  // Reached only if this call created the file, so an existing file that made open fail is not
  // deleted.
  if (err) ::unlink(path.c_str());
  return err;
}

}  // namespace

// An operator who deletes or replaces the history file while the service
// runs would otherwise see every later record go into a file that nobody
// can open again and that is gone at exit. One stat per commit finds out.
void KeyValueDBWrapper::keepFileAtPath(const std::shared_ptr<db::DB>& db) {
  if (path_.empty()) return;
  // Device and inode tell files apart. The path alone would not show that another file now has the
  // same name.
  auto open = db->fileIdentity();
  if (!open) return;
  struct stat at;
  const bool present = ::stat(path_.c_str(), &at) == 0;
  if (present && std::uint64_t(at.st_dev) == open->device && std::uint64_t(at.st_ino) == open->inode) return;
  if (!present && errno != ENOENT) return;  // cannot tell (a directory without permission): leave it
  const auto now = now_();
  // A recovery that failed is tried again now and then, not on every commit.
  if (lost_ && now < retryAt_) return;
  const std::string outcome = present ? recoverReplaced(db, *open) : recoverDeleted(db);
  // Success is judged by whether reopen() has swapped the handle, not by the wording of the
  // outcome.
  const bool recovered = current() != db;
  // lost_ still holds the state before this attempt: the loss is logged once, and the return only
  // if an earlier attempt had failed. A loss mended at the first attempt logs the error line
  // alone.
  if (!lost_) log::error("history file lost while in use", {{"path", path_}, {"error", outcome}});
  if (recovered && lost_) log::info("history file back in use", {{"path", path_}});
  lost_ = !recovered;
  retryAt_ = now + std::chrono::seconds(10);
  std::lock_guard lock(incidentMu_);
  incident_ = outcome;
}

std::string KeyValueDBWrapper::recoverDeleted(const std::shared_ptr<db::DB>& db) {
  const std::string lost = "history file " + path_ + " was deleted while in use";
  // The open file still holds every record: a copy of it goes back to the
  // path under a temporary name first, so a half-written copy never sits
  // where the next start would open it.
  const std::string restoring = path_ + ".restoring";
  ::unlink(restoring.c_str());
  // A leftover from an earlier attempt had to be unlinked first, since copyInto refuses a name
  // that exists.
  if (Error err = copyInto(*db, restoring)) {
    return lost + "; cannot write it back (" + err.text + "): records go on into the deleted file";
  }
  // link fails if the path exists again, so a file put there in the meantime survives; rename
  // would overwrite it.
  if (::link(restoring.c_str(), path_.c_str()) != 0) {
    const std::string reason = std::strerror(errno);
    ::unlink(restoring.c_str());
    return lost + "; cannot write it back (link " + path_ + ": " + reason + "): records go on into the deleted file";
  }
  ::unlink(restoring.c_str());
  // The copy has the same records under the same numbers, so file_ and the remembered numbers stay
  // valid. If the reopen fails, the path holds a file with another inode, and the next attempt
  // goes through recoverReplaced.
  if (Error err = reopen()) {
    return lost + "; written back with every record but not reopened (" + err.text +
           "): records go on into the deleted file";
  }
  return lost + "; written back with every record, and records go on into it";
}

std::string KeyValueDBWrapper::recoverReplaced(const std::shared_ptr<db::DB>& db, const db::FileIdentity& open) {
  const std::string lost = "history file " + path_ + " was replaced while in use";
  // Holds when the replaced file still has a name somewhere: its records can be found there and
  // need no copy.
  std::string kept = "the records of the replaced file stay in it where it was moved";
  if (!savedAs_.empty()) {
    kept = "the records of the replaced file are saved in " + savedAs_;  // an earlier attempt saved them
  } else if (open.links == 0) {
    // Nothing names the replaced file any more: keep its records beside
    // the replacement instead of losing them when it is closed.
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const std::string saved = path_ + ".replaced-" + std::to_string(seconds);
    if (Error err = copyInto(*db, saved)) {
      return lost + "; cannot save the records of the replaced file (" + err.text +
             "): records go on into the replaced file";
    }
    // Remembered until a reopen succeeds, so that repeated attempts do not each leave another
    // copy.
    savedAs_ = saved;
    kept = "the records of the replaced file are saved in " + saved;
  }
  if (Error err = reopen()) {
    return lost + "; cannot open the replacement (" + err.text + "): records go on into the replaced file; " + kept;
  }
  // The numbers given out belong to the replaced file: a group written
  // again must not overwrite the replacement's record of that number.
  ++file_;
  savedAs_.clear();
  return lost + "; records go on into the replacement; " + kept;
}

Error KeyValueDBWrapper::reopen() {
  db::Options options;
  options.timeoutMillis = std::uint64_t(lockTimeout_.count());
  options.mode = 0600;
  auto opened = db::DB::open(path_, options);
  if (!opened) return opened.error();
  std::shared_ptr<db::DB> fresh(std::move(*opened));
  // The open, which may wait for the file lock, is over before dbMu_ is taken, so readers are not
  // held up by it. If it fails, db_ is untouched. The writer still holds the old database, so it
  // is not closed under this lock.
  std::lock_guard lock(dbMu_);
  db_ = std::move(fresh);
  return {};
}

std::string KeyValueDBWrapper::takeFileIncident() {
  std::lock_guard lock(incidentMu_);
  return std::exchange(incident_, std::string());
}

Expected<std::string> detailKey(db::Bucket& bucket, const Detail& detail, std::string_view json) {
  static constexpr int kMaxSameSecond = 999;
  const std::string& started = detail.Cdr.Started;
  // An empty start time is no key at all; the put refuses it.
  if (started.empty()) return started;
  // Tries the start time itself and then "#001" to "#999", 1000 keys in all. If other calls hold
  // the plain time and "#001", the result is the time with "#002".
  for (int n = 0; n <= kMaxSameSecond; ++n) {
    std::string key = started;
    if (n > 0) {
      char suffix[8];
      std::snprintf(suffix, sizeof suffix, "#%03d", n);
      key += suffix;
    }
    auto held = bucket.get(key);
    if (!held) return held.error();
    // A free key will do, and so will one that already holds exactly this text.
    if (!*held || **held == json) return key;
    auto stored = Detail::decode(**held);
    // The same call is overwritten in place. Details without a CallId never match each other, and
    // a stored value that cannot be decoded is treated as another call's and left alone.
    if (stored && !stored->Cdr.CallId.empty() && stored->Cdr.CallId == detail.Cdr.CallId) return key;
  }
  return Error(ErrorKind::Invalid, "more than " + std::to_string(kMaxSameSecond + 1) + " details start at " + started);
}

Expected<std::uint64_t> KeyValueDBWrapper::LastNumber(std::string_view section) {
  auto db = current();
  if (!db) return Error(ErrorKind::Closed, "database not open");
  std::uint64_t number = 0;
  Error err = db->view([&](db::Tx& tx) -> Error {
    auto bucket = getBucket(tx, section);
    // A section nobody has written to yet is no error; the number stays 0.
    if (!bucket) return bucket.error().kind == ErrorKind::NotFound ? Error() : bucket.error();
    number = (*bucket)->sequence();
    return {};
  });
  if (err) return err;
  return number;
}

Expected<std::vector<Record>> KeyValueDBWrapper::GetRange(std::string_view section, std::string_view offset, int n) {
  std::vector<Record> records;
  auto db = current();
  if (!db) return Error(ErrorKind::Closed, "database not open");
  if (n <= 0) return records;
  // Caps the memory set aside up front, so a huge n costs nothing until that many records are
  // really found.
  records.reserve(std::size_t(std::min(n, 256)));
  Error err = db->view([&](db::Tx& tx) -> Error {
    auto bucket = getBucket(tx, section);
    if (!bucket) return bucket.error().kind == ErrorKind::NotFound ? Error() : bucket.error();
    auto cursor = (*bucket)->cursor();
    // Values are decoded straight from the file's pages, which stay mapped
    // while the transaction is open.
    for (auto item = cursor.seek(offset); item && int(records.size()) < n; item = cursor.next()) {
      if (item->bucket) continue;
      // Decodes in place and takes the slot back on failure, so an unreadable record is skipped
      // and does not count towards n.
      if (!Record::decodeInto(item->value, records.emplace_back())) records.pop_back();
    }
    // The loop ends the same way at the last key and on a read error; this tells the two apart.
    return cursor.error();
  });
  if (err) return err;
  return records;
}

Expected<std::size_t> KeyValueDBWrapper::GetRangeJson(std::string_view section, std::string_view offset, int n,
                                                      std::string& out) {
  // Bounds the checked texts (a few MB); past it they are checked anew.
  constexpr std::size_t kMaxChecked = 4096;
  auto db = current();
  if (!db) return Error(ErrorKind::Closed, "database not open");
  if (n <= 0) return std::size_t{0};
  // Where this call's output starts, so that an error can cut off what was appended and leave the
  // caller's text as it was.
  const std::size_t start = out.size();
  std::size_t count = 0;
  thread_local std::string name;
  Record record;
  JsonWriter w;
  Error err = db->view([&](db::Tx& tx) -> Error {
    auto bucket = getBucket(tx, section);
    if (!bucket) return bucket.error().kind == ErrorKind::NotFound ? Error() : bucket.error();
    auto cursor = (*bucket)->cursor();
    for (auto item = cursor.seek(offset); item && int(count) < n; item = cursor.next()) {
      if (item->bucket) continue;
      // The zero byte marks where the section ends: without it, section "a" with key "bc" and
      // section "ab" with key "c" would share an entry.
      name.assign(section);
      name.push_back('\0');
      name.append(item->key);
      {
        std::shared_lock lock(checkedMu_);
        auto it = checked_.find(std::string_view(name));
        // An entry counts only while the stored text is still the one that was checked, so an
        // overwritten record or a replaced file cannot bring back old JSON.
        if (it != checked_.end() && it->second.stored == item->value) {
          if (count++ > 0) out.push_back(',');
          // An empty json means the encoded form equals the stored text, which is then used
          // directly instead of being kept twice.
          out += it->second.json.empty() ? item->value : std::string_view(it->second.json);
          continue;
        }
      }
      // The record is reused from one round to the next, and decodeInto does not clear it first.
      record = Record();
      if (!Record::decodeInto(item->value, record)) continue;
      record.writeJson(w);
      std::string json = w.take();
      if (count++ > 0) out.push_back(',');
      out += json;
      // The comparison comes before the move, and `out` already has its copy, so json may be given
      // away here.
      Checked entry{std::string(item->value), json == item->value ? std::string() : std::move(json)};
      std::unique_lock lock(checkedMu_);
      // Dropping everything is enough to bound the map: the entries only save work and are built
      // again as records are read.
      if (checked_.size() >= kMaxChecked) checked_.clear();
      checked_.insert_or_assign(name, std::move(entry));
    }
    return cursor.error();
  });
  if (err) {
    out.resize(start);
    return err;
  }
  return count;
}

Expected<std::vector<Detail>> KeyValueDBWrapper::GetReverse(std::string_view section, int n) {
  std::vector<Detail> details;
  auto db = current();
  if (!db) return Error(ErrorKind::Closed, "database not open");
  if (n <= 0) return details;
  details.reserve(std::size_t(std::min(n, 256)));
  Error err = db->view([&](db::Tx& tx) -> Error {
    auto bucket = getBucket(tx, section);
    if (!bucket) return bucket.error().kind == ErrorKind::NotFound ? Error() : bucket.error();
    auto cursor = (*bucket)->cursor();
    // Detail keys begin with the start time, so walking back from the last key gives the newest
    // details first.
    for (auto item = cursor.last(); item && int(details.size()) < n; item = cursor.prev()) {
      if (item->bucket) continue;
      if (!Detail::decodeInto(item->value, details.emplace_back())) details.pop_back();
    }
    return cursor.error();
  });
  if (err) return err;
  return details;
}

}  // namespace callvane
