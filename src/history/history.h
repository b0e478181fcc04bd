// The call history: every finished call group's detail record, numbered, in
// the section "history", and each employee's most recent calls in
// "users/user_<number>", kept in one database file (see db/db.h for the
// engine and docs/history-format.md for the file).
//
// A section is a path of bucket names separated by "/". Records are stored
// under their number as 8 big-endian bytes (so byte order is numbering order)
// and details under their start time text.
//
// Threads: a DBWrapper is safe to share. Writes are serialised by the
// engine's single writer; reads run beside them on consistent snapshots.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "common/expiring_cache.h"
#include "common/metrics.h"
#include "history/db/db.h"
#include "uni/uni.h"

namespace callvane {

// One stored call detail record: element "history_record" in XML, its number
// as key "no" (always written) or attribute "no", then the record's own keys.
struct Record {
  std::string No;
  UniversalCdrEvent Cdr;

  void writeJson(JsonWriter& out) const;
  std::string json() const;
  void writeXml(XmlWriter& out) const;
  std::string xml() const;
  // nullopt (with `error`) when `json` is not a record.
  static std::optional<Record> decode(std::string_view json, std::string* error = nullptr);
  // The same into `out`, a fresh record, which is left unspecified on failure.
  static bool decodeInto(std::string_view json, Record& out, std::string* error = nullptr);
};

// One call in an employee's list: element "history_detail" in XML.
struct Detail {
  UniversalCdrDetail Cdr;

  void writeJson(JsonWriter& out) const;
  std::string json() const;
  void writeXml(XmlWriter& out) const;
  std::string xml() const;
  static std::optional<Detail> decode(std::string_view json, std::string* error = nullptr);
  static bool decodeInto(std::string_view json, Detail& out, std::string* error = nullptr);
};

// One call record of a batch write: the record for the numbered section and
// the details to file in employees' sections. `err` tells how it went.
struct RecordWrite {
  struct DetailWrite {
    std::string section;  // "users/user_<number>"
    Detail detail;
    std::string json;  // detail.json() when the caller has it already; empty: encoded here
  };
  Record record;  // No is set once stored
  // record.Cdr.json() when the caller has it already (the stored text is it
  // with "no" put first); empty: encoded here.
  std::string cdrJson;
  std::vector<DetailWrite> details;
  // The record's failure (nothing of it stored), or empty.
  Error err;
  // The failures of single details (the record and its other details stored).
  std::vector<std::pair<std::string, Error>> detailErrors;  // call id, error
};

class DBWrapper {
 public:
  virtual ~DBWrapper() = default;

  virtual Error Close() = 0;
  // Up to `n` records of `section` from the first key at or after `offset`,
  // in key order; values that do not decode are skipped. A missing section
  // gives an empty list, not an error.
  virtual Expected<std::vector<Record>> GetRange(std::string_view section, std::string_view offset, int n) = 0;
  // The same records as JSON, appended to `out` separated by ",": each text
  // exactly what decoding and writing the record again gives. Returns how
  // many were appended. This one does just that; the file store hands out
  // the stored texts themselves once it has seen that they are in that form.
  virtual Expected<std::size_t> GetRangeJson(std::string_view section, std::string_view offset, int n,
                                             std::string& out);
  // Up to `n` details of `section`, newest (last key) first.
  virtual Expected<std::vector<Detail>> GetReverse(std::string_view section, int n) = 0;
  // Stores `record` under its number: the number it was given within the
  // last hour (by its EntireID), else the section's next sequence value.
  // Sets record.No.
  virtual Error Put(std::string_view section, Record& record) = 0;
  // Stores `detail` under its start time (see detailKey for two calls that
  // start in the same second); first deletes the oldest key when a positive
  // `limit` is exceeded (one key per call).
  virtual Error PutDetail(std::string_view section, const Detail& detail, int limit) = 0;
  // Stores several records in `section` and their details (each with
  // `detailLimit`), in order, as Put and PutDetail would one by one. This
  // one stores them one by one; the file store does it in one write
  // transaction, and one by one only when that fails, so each record still
  // gets its own outcome.
  virtual void PutBatch(std::string_view section, std::vector<RecordWrite>& writes, int detailLimit);
  // The last number `section` gave out, which is its count of records:
  // numbers start at 1, a failed write gives its number back and no record
  // is ever removed. 0 for a missing section (and for stores that do not
  // number).
  virtual Expected<std::uint64_t> LastNumber(std::string_view section) {
    (void)section;
    return std::uint64_t{0};
  }
  // A number that changes whenever what the reads return may change: it is
  // odd while a write (or the file's recovery, or Close) is under way and
  // even between them. A caller may keep what it read and serve it again
  // while the number stays what it was, even, before and after the read.
  // 0: the store cannot tell, and nothing read may be kept.
  virtual std::uint64_t Generation() const { return 0; }
  // What went wrong with the file itself since the last call (it was
  // deleted or replaced while open, and what was done about it); empty when
  // nothing did. The writes themselves succeeded.
  virtual std::string takeFileIncident() { return {}; }
};

// The facade the service holds; passes every call on unchanged, and keeps
// the count and latency of writes and the last write's error for operators
// (any thread).
class History {
 public:
  explicit History(std::unique_ptr<DBWrapper> db) : db_(std::move(db)) {}

  // Counts writes, failed writes and their latency on `registry`, which must
  // outlive the history. Call before the first write.
  Error attachMetrics(metrics::Registry& registry);
  // The text of the most recent failed write, or of the history file lost
  // from its path while in use; empty while neither happened.
  std::string lastWriteError() const;
  // Whether the history file was lost from its path while in use, since
  // the start (lastWriteError() tells what happened and what was done).
  bool fileLost() const;
  Expected<std::uint64_t> LastNumber(std::string_view section) { return db_->LastNumber(section); }
  std::uint64_t Generation() const { return db_->Generation(); }

  Error Close() { return db_->Close(); }
  Expected<std::vector<Record>> GetRange(std::string_view section, std::string_view offset, int n) {
    return db_->GetRange(section, offset, n);
  }
  Expected<std::size_t> GetRangeJson(std::string_view section, std::string_view offset, int n, std::string& out) {
    return db_->GetRangeJson(section, offset, n, out);
  }
  Expected<std::vector<Detail>> GetReverse(std::string_view section, int n) { return db_->GetReverse(section, n); }
  Error Put(std::string_view section, Record& record) {
    return counted([&] { return db_->Put(section, record); });
  }
  Error PutDetail(std::string_view section, const Detail& detail, int limit) {
    return counted([&] { return db_->PutDetail(section, detail, limit); });
  }
  // Counted as one write, failed when any record failed.
  void PutBatch(std::string_view section, std::vector<RecordWrite>& writes, int detailLimit);

 private:
  Error counted(const std::function<Error()>& write);

  std::unique_ptr<DBWrapper> db_;
  // Absent without a registry.
  metrics::Counter* commits_ = nullptr;
  metrics::Counter* failures_ = nullptr;
  metrics::Histogram* latency_ = nullptr;
  mutable std::mutex errorMu_;
  std::string lastWriteError_;  // guarded by errorMu_
  bool fileLost_ = false;       // guarded by errorMu_
};

// The 8-byte big-endian key of record number `n`.
std::string recordKey(std::uint64_t n);

struct HistoryOptions {
  std::chrono::milliseconds lockTimeout{3000};
  std::chrono::steady_clock::duration recentLifetime = std::chrono::hours(1);
  std::chrono::steady_clock::duration recentSweep = std::chrono::minutes(1);
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

// The store over the engine. When it knows its file's path it checks after
// each commit that the path still names the open file: a file deleted while
// open is written back to its path with every record and reopened there; a
// file replaced by another is left for the replacement (its own records
// saved beside it as "<path>.replaced-<unix time>" when nothing else names
// it). Either way takeFileIncident() reports it once and it is logged once.
class KeyValueDBWrapper final : public DBWrapper {
 public:
  KeyValueDBWrapper(std::unique_ptr<db::DB> db, const HistoryOptions& options, std::string path = {});

  Error Close() override;
  Expected<std::vector<Record>> GetRange(std::string_view section, std::string_view offset, int n) override;
  Expected<std::size_t> GetRangeJson(std::string_view section, std::string_view offset, int n,
                                     std::string& out) override;
  Expected<std::vector<Detail>> GetReverse(std::string_view section, int n) override;
  Error Put(std::string_view section, Record& record) override;
  Error PutDetail(std::string_view section, const Detail& detail, int limit) override;
  void PutBatch(std::string_view section, std::vector<RecordWrite>& writes, int detailLimit) override;
  Expected<std::uint64_t> LastNumber(std::string_view section) override;
  std::uint64_t Generation() const override { return generation_.load(std::memory_order_acquire); }
  std::string takeFileIncident() override;

  db::DB* database() { return current().get(); }

 private:
  // Inside a write transaction. Stores `record` under its number; sets
  // `assigned` when a new number was taken (remembered once committed).
  // `batch` holds the numbers given earlier in the same transaction.
  // `cdrJson` and `json`: the record's CDR and the detail already encoded
  // (see RecordWrite), or empty.
  Error putRecord(db::Tx& tx, std::string_view section, Record& record, std::optional<std::uint64_t>& assigned,
                  const std::vector<std::pair<std::string, std::uint64_t>>* batch = nullptr,
                  std::string_view cdrJson = {});
  static Error putDetail(db::Tx& tx, std::string_view section, const Detail& detail, int limit,
                         std::string_view json = {});

  std::shared_ptr<db::DB> current() const;
  // The key of `entireId` in recent_, with writeMu_ held.
  std::string recentKey(const std::string& entireId) const;
  // After a commit, with writeMu_ held: puts the file back at path_ when it
  // is no longer there (see above).
  void keepFileAtPath(const std::shared_ptr<db::DB>& db);
  std::string recoverDeleted(const std::shared_ptr<db::DB>& db);
  std::string recoverReplaced(const std::shared_ptr<db::DB>& db, const db::FileIdentity& open);
  // Opens path_ and makes it the current database.
  Error reopen();

  const std::string path_;  // empty: not checked
  const std::chrono::milliseconds lockTimeout_;
  const std::function<std::chrono::steady_clock::time_point()> now_;
  // Held by every write from before it picks the database to after the file
  // check, so no write lands in a file that is being replaced.
  std::mutex writeMu_;
  mutable std::mutex dbMu_;
  std::shared_ptr<db::DB> db_;           // guarded by dbMu_; readers keep the one they began with
  ExpiringCache<std::uint64_t> recent_;  // EntireID -> record number, all sections
  bool lost_ = false;                    // guarded by writeMu_: the file is away from its path
  std::chrono::steady_clock::time_point retryAt_;  // guarded by writeMu_: next recovery attempt
  std::string savedAs_;                            // guarded by writeMu_: where a replaced file not yet left was saved
  std::uint64_t file_ = 0;  // guarded by writeMu_: files replaced so far; part of the keys of recent_
  std::mutex incidentMu_;
  std::string incident_;  // guarded by incidentMu_
  // See Generation(); starts at 2 (0 means "cannot tell"). Every write
  // makes it odd for its whole length, writeMu_ held, and even again after.
  std::atomic<std::uint64_t> generation_{2};
  class Writing;

  // Stored record texts already found to be what decoding and writing them
  // again gives, by section and key: a history page is then the stored
  // bytes, compared with what was checked, not 20 decodes and encodes.
  // A text in any other form is kept with the form it is served in.
  struct Checked {
    std::string stored;
    std::string json;  // empty: the stored text itself
  };
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  mutable std::shared_mutex checkedMu_;
  std::unordered_map<std::string, Checked, TextHash, std::equal_to<>> checked_;  // guarded by checkedMu_
};

// Inside a write transaction: the key under which `detail` (encoded as
// `json`) goes into an employee's bucket. That is its start time, unless
// another call already holds it (two calls of one employee starting in the
// same second): then the first free of "<start>#001", "<start>#002", ...,
// which sort right after the start time and before the next second, so the
// bucket keeps its order and readers need not know. The same call written
// again takes its own key back and replaces itself.
Expected<std::string> detailKey(db::Bucket& bucket, const Detail& detail, std::string_view json);

// Opens (creating when absent, mode 0600) the history file, waiting at most
// the lock timeout (3 s) for its exclusive lock. On failure: "failed to open
// '<file>' with reason '<engine error>'".
Expected<std::unique_ptr<DBWrapper>> ConnectToDB(const std::string& fileName, const HistoryOptions& options = {});

// Inside a write transaction: creates the buckets of `path` where missing
// and returns the last. Error: "failed to create bucket: <engine error>".
Expected<db::Bucket*> createBucketsIfNotExists(db::Tx& tx, std::string_view path);
// The bucket of `path`, or "bucket not exists: <first missing name>".
Expected<db::Bucket*> getBucket(db::Tx& tx, std::string_view path);

}  // namespace callvane
