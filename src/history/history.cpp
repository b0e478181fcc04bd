#include "history/history.h"

#include <algorithm>

namespace callvane {

namespace {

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
  std::string key(8, '\0');
  for (int i = 7; i >= 0; --i, n >>= 8) key[std::size_t(i)] = char(n & 0xFF);
  return key;
}

Expected<db::Bucket*> createBucketsIfNotExists(db::Tx& tx, std::string_view path) {
  db::Bucket* bucket = &tx.root();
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
  failures_ = *failures;
  latency_ = *latency;
  commits_ = *commits;
  return {};
}

std::string History::lastWriteError() const {
  std::lock_guard lock(errorMu_);
  return lastWriteError_;
}

Error History::counted(const std::function<Error()>& write) {
  const auto started = std::chrono::steady_clock::now();
  Error err = write();
  if (commits_) {
    latency_->observe(std::chrono::steady_clock::now() - started);
    (err ? failures_ : commits_)->inc();
  }
  if (err) {
    std::lock_guard lock(errorMu_);
    lastWriteError_ = err.text;
  }
  return err;
}

void DBWrapper::PutBatch(std::string_view section, std::vector<RecordWrite>& writes, int detailLimit) {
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
  return std::unique_ptr<DBWrapper>(new KeyValueDBWrapper(std::move(*db), options));
}

KeyValueDBWrapper::KeyValueDBWrapper(std::unique_ptr<db::DB> db, const HistoryOptions& options)
    : db_(std::move(db)), recent_(options.recentLifetime, options.recentSweep, options.now) {}

Error KeyValueDBWrapper::Close() {
  db_.reset();
  return {};
}

Error KeyValueDBWrapper::putRecord(db::Tx& tx, std::string_view section, Record& record,
                                    std::optional<std::uint64_t>& assigned,
                                    const std::vector<std::pair<std::string, std::uint64_t>>* batch) {
  auto bucket = createBucketsIfNotExists(tx, section);
  if (!bucket) return bucket.error();
  // Numbered keys only grow: full pages stay full.
  (*bucket)->setFillPercent(1.0);
  std::optional<std::uint64_t> known = recent_.get(record.Cdr.EntireID);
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
    assigned = number;
  }
  record.No = std::to_string(number);
  return (*bucket)->put(recordKey(number), record.json());
}

Error KeyValueDBWrapper::putDetail(db::Tx& tx, std::string_view section, const Detail& detail, int limit) {
  auto bucket = createBucketsIfNotExists(tx, section);
  if (!bucket) return bucket.error();
  // Start times arrive in increasing order and the oldest are trimmed
  // from the front: pages split full stay full.
  (*bucket)->setFillPercent(1.0);
  if (limit > 0) {
    auto count = (*bucket)->keyCount();
    if (count && *count > std::uint64_t(limit)) {
      auto cursor = (*bucket)->cursor();
      if (auto first = cursor.first()) {
        std::string oldest(first->key);
        (void)(*bucket)->remove(oldest);  // a failed trim does not stop the write
      }
    }
  }
  return (*bucket)->put(detail.Cdr.Started, detail.json());
}

Error KeyValueDBWrapper::Put(std::string_view section, Record& record) {
  if (!db_) return Error(ErrorKind::Closed, "database not open");
  std::optional<std::uint64_t> assigned;
  Error err = db_->update([&](db::Tx& tx) -> Error { return putRecord(tx, section, record, assigned); });
  // The number is remembered only once it is stored: a failed write hands
  // the same group a fresh number next time, which the rolled-back sequence
  // gives out again.
  if (!err && assigned) recent_.set(record.Cdr.EntireID, *assigned);
  return err;
}

Error KeyValueDBWrapper::PutDetail(std::string_view section, const Detail& detail, int limit) {
  if (!db_) return Error(ErrorKind::Closed, "database not open");
  return db_->update([&](db::Tx& tx) -> Error { return putDetail(tx, section, detail, limit); });
}

void KeyValueDBWrapper::PutBatch(std::string_view section, std::vector<RecordWrite>& writes, int detailLimit) {
  if (writes.empty()) return;
  if (!db_) {
    for (RecordWrite& w : writes) w.err = Error(ErrorKind::Closed, "database not open");
    return;
  }
  // One transaction, so one commit (and its two syncs) for the lot. Any
  // failure rolls all of it back; the records are then written one by one
  // so that one bad record does not cost the others.
  std::vector<std::pair<std::string, std::uint64_t>> numbered;
  Error err = db_->update([&](db::Tx& tx) -> Error {
    numbered.clear();
    for (RecordWrite& w : writes) {
      std::optional<std::uint64_t> assigned;
      if (Error e = putRecord(tx, section, w.record, assigned, &numbered)) return e;
      if (assigned) numbered.emplace_back(w.record.Cdr.EntireID, *assigned);
      for (const RecordWrite::DetailWrite& d : w.details) {
        if (Error e = putDetail(tx, d.section, d.detail, detailLimit)) return e;
      }
    }
    return {};
  });
  if (!err) {
    for (const auto& [id, number] : numbered) recent_.set(id, number);
    return;
  }
  DBWrapper::PutBatch(section, writes, detailLimit);
}

Expected<std::uint64_t> KeyValueDBWrapper::LastNumber(std::string_view section) {
  if (!db_) return Error(ErrorKind::Closed, "database not open");
  std::uint64_t number = 0;
  Error err = db_->view([&](db::Tx& tx) -> Error {
    auto bucket = getBucket(tx, section);
    if (!bucket) return bucket.error().kind == ErrorKind::NotFound ? Error() : bucket.error();
    number = (*bucket)->sequence();
    return {};
  });
  if (err) return err;
  return number;
}

Expected<std::vector<Record>> KeyValueDBWrapper::GetRange(std::string_view section, std::string_view offset, int n) {
  std::vector<Record> records;
  if (!db_) return Error(ErrorKind::Closed, "database not open");
  if (n <= 0) return records;
  records.reserve(std::size_t(std::min(n, 256)));
  Error err = db_->view([&](db::Tx& tx) -> Error {
    auto bucket = getBucket(tx, section);
    if (!bucket) return bucket.error().kind == ErrorKind::NotFound ? Error() : bucket.error();
    auto cursor = (*bucket)->cursor();
    // Values are decoded straight from the file's pages, which stay mapped
    // while the transaction is open.
    for (auto item = cursor.seek(offset); item && int(records.size()) < n; item = cursor.next()) {
      if (item->bucket) continue;
      if (!Record::decodeInto(item->value, records.emplace_back())) records.pop_back();
    }
    return cursor.error();
  });
  if (err) return err;
  return records;
}

Expected<std::vector<Detail>> KeyValueDBWrapper::GetReverse(std::string_view section, int n) {
  std::vector<Detail> details;
  if (!db_) return Error(ErrorKind::Closed, "database not open");
  if (n <= 0) return details;
  details.reserve(std::size_t(std::min(n, 256)));
  Error err = db_->view([&](db::Tx& tx) -> Error {
    auto bucket = getBucket(tx, section);
    if (!bucket) return bucket.error().kind == ErrorKind::NotFound ? Error() : bucket.error();
    auto cursor = (*bucket)->cursor();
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
