// The history store and the reference a user would otherwise pick, SQLite
// (one table, the same keys, WAL, synchronous FULL), on the same workload:
// a file of N call detail records (default 20,000; the full run uses
// --history_records=1000000) written in batched transactions, each record's
// detail also kept in the list of one of 1,000 employees (trimmed to 51).
//
//   Put        one record per commit, flushed as in service (items/s)
//   GetRange   20 records from a random number on, decoded (p50/p99 in us)
//   GetReverse 20 newest details of a random employee, decoded
//   FileSize   bytes on disk after the build
//
// Flags (before the Google Benchmark ones): --history_records=N,
// --history_employees=N, --history_dir=DIR (default: the current directory).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "history/history.h"

namespace {

using namespace callvane;
namespace fs = std::filesystem;

// The lower bound of 100 that main() enforces keeps gRecords - 20, the divisor the range reads use
// for their random start, above zero.
long gRecords = 20000;
long gEmployees = 1000;
std::string gDir = ".";
// Records per transaction in both builds, so the two sides flush equally often; a last batch may
// be shorter: 2,500 records make batches of 1,000, 1,000 and 500.
constexpr int kBatch = 1000;
// Compared with the length before an insert: at 50 nothing is removed and the list grows to 51, at
// 51 the oldest goes first and the length stays 51.
constexpr int kLimit = 50;

// The text has a fixed width and runs from year to second, so byte order is time order. The detail
// lists rely on this, as their key is the start time. Index 0 gives 2021-01-01T00:00:00+03:00 and
// index 1 the same with 07 seconds.
std::string timeText(long i) {
  // Calls a few seconds apart from 2021-01-01, in one zone.
  long t = 1609459200 + i * 7;
  std::time_t tt = t;
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S+03:00", &tm);
  return buf;
}

// The fields depend on i and the employee alone, so both stores get identical data. Every third
// call, from 0 on, is unanswered: it has the zero answer time, no conversation and no recording.
// Every fifth has the call flow "sales", so i = 0 is unanswered and in "sales", while i = 1 is
// answered with an empty flow.
UniversalCdrDetail makeDetail(long i, long employee) {
  UniversalCdrDetail d;
  d.Event = "provider.v1.cdr.detail";
  d.CallId = "1609459200." + std::to_string(i) + "-1";
  d.Status = i % 3 ? "ANSWER" : "NOANSWER";
  d.CallFlow = i % 5 ? "" : "sales";
  d.Started = timeText(i);
  d.Answered = i % 3 ? timeText(i + 1) : "0001-01-01T00:00:00Z";
  d.Finished = timeText(i + 30);
  d.From = UniversalCaller("PJSIP/" + std::to_string(200 + employee), std::to_string(200 + employee));
  // The remainder keeps the number at seven digits, 1000000 to 9999999, so the text does not grow
  // with i.
  d.To = UniversalCaller("", "+7495" + std::to_string(1000000 + i % 9000000));
  d.Duration = 30 + i % 300;
  d.Conversation = i % 3 ? 25 + i % 280 : 0;
  d.Record = i % 3 ? "2021/01/01/rec-" + std::to_string(i) + ".wav" : "";
  d.FinishCause = "Normal Clearing";
  return d;
}

// Leaves No unset: the code that stores the record fills it from the sequence that also makes its
// key, so the number in the JSON and the key agree.
Record makeRecord(long i, long employee) {
  Record r;
  r.Cdr.Event = "provider.v1.cdr";
  r.Cdr.EntireID = "1609459200." + std::to_string(i);
  r.Cdr.Details.push_back(makeDetail(i, employee));
  r.Cdr.Line = "trunk-1";
  r.Cdr.LineNumber = "+74950000000";
  return r;
}

// Spreads consecutive records over the employees instead of filling one list at a time. 7919 is
// prime and shares no factor with 1,000, so each run of 1,000 records visits each default employee
// once: record 1 goes to 919, record 2 to 838. With 20,000 records each list gets 20 details, too
// few for any trimming.
long employeeOf(long i) { return (i * 7919) % gEmployees; }
std::string userSection(long e) { return "users/user_" + std::to_string(200 + e); }

struct Latencies {
  std::vector<double> us;
  void report(benchmark::State& state) {
    // Without samples no counters are set; going on would index an empty vector.
    if (us.empty()) return;
    // Sorts the samples in place, as the percentiles are picked by position: of 20,000 samples,
    // p50 is at index 10,000 and p99 at index 19,800.
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  }
};

// ---- callvane's engine

struct Engine {
  std::string path;
  std::unique_ptr<DBWrapper> store;
  long next = 0;  // record index for Put

  // Goes below the store's own Put to the database under it, because Put handles one record at a
  // time and the build wants kBatch of them in one transaction. An error inside the batch leaves
  // the lambda as its return value and becomes an exception after update().
  void build() {
    path = gDir + "/history-bench.db";
    // Removing a file that does not exist is no error, so the first run and a repeated one both
    // begin with an empty store.
    fs::remove(path);
    auto s = ConnectToDB(path);
    if (!s) throw std::runtime_error(s.error().text);
    store = std::move(*s);
    auto* db = static_cast<KeyValueDBWrapper*>(store.get())->database();
    for (long start = 0; start < gRecords; start += kBatch) {
      Error err = db->update([&](db::Tx& tx) -> Error {
        for (long i = start; i < std::min(gRecords, start + kBatch); ++i) {
          const long e = employeeOf(i);
          Record r = makeRecord(i, e);
          // What Put and PutDetail do, many per transaction.
          auto h = createBucketsIfNotExists(tx, "history");
          if (!h) return h.error();
          (*h)->setFillPercent(1.0);
          auto n = (*h)->nextSequence();
          r.No = std::to_string(*n);
          if (auto err = (*h)->put(recordKey(*n), r.json())) return err;
          auto u = createBucketsIfNotExists(tx, userSection(e));
          if (!u) return u.error();
          (*u)->setFillPercent(1.0);
          // The count is taken before the new detail goes in, the same test and order as
          // Sqlite::putDetail, so both sides trim at the same records.
          if (*(*u)->keyCount() > std::uint64_t(kLimit)) {
            auto c = (*u)->cursor();
            // Copies the key out of the cursor's entry before remove() changes the bucket it came
            // from.
            std::string oldest(c.first()->key);
            (void)(*u)->remove(oldest);
          }
          // The start time is the key, so two details of one employee with the same start would
          // share an entry. That does not arise here, since each record starts seven seconds after
          // the one before.
          Detail d{r.Cdr.Details[0]};
          if (auto err = (*u)->put(d.Cdr.Started, d.json())) return err;
        }
        return {};
      });
      if (err) throw std::runtime_error(err.text);
    }
    // Records 0 to gRecords - 1 are stored now, so BM_Put_Engine goes on with the first index not
    // yet used.
    next = gRecords;
  }
  std::uint64_t fileSize() { return fs::file_size(path); }
};

// ---- SQLite

struct Sqlite {
  std::string path;
  sqlite3* db = nullptr;
  sqlite3_stmt* put = nullptr;
  sqlite3_stmt* count = nullptr;
  sqlite3_stmt* oldest = nullptr;
  sqlite3_stmt* del = nullptr;
  sqlite3_stmt* range = nullptr;
  sqlite3_stmt* reverse = nullptr;
  // Last record number given out. putRecord raises it before use, so numbering starts at 1, which
  // the random starts of the range reads count on.
  std::uint64_t sequence = 0;

  void exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
      // The message belongs to SQLite and has to be copied before sqlite3_free releases it. It may
      // also be null, hence the "?".
      std::string text = err ? err : "?";
      sqlite3_free(err);
      throw std::runtime_error(text);
    }
  }
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db));
    return s;
  }
  // For statements whose rows nobody reads. The reset makes the statement ready to be bound and
  // run again; a statement still in the middle of a run refuses new bindings.
  void step(sqlite3_stmt* s) {
    int rc = sqlite3_step(s);
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(db));
    sqlite3_reset(s);
  }

  void open() {
    path = gDir + "/history-bench.sqlite";
    // The -wal and -shm files belong to the database beside them, so leftovers of an earlier run
    // go together with the main file.
    fs::remove(path);
    fs::remove(path + "-wal");
    fs::remove(path + "-shm");
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) throw std::runtime_error("sqlite open");
    exec("PRAGMA journal_mode=WAL");
    // In WAL mode FULL syncs the log at each commit. With NORMAL a commit would return without
    // that sync, and the one-record Put would no longer measure a flushed write.
    exec("PRAGMA synchronous=FULL");
    // WITHOUT ROWID stores the rows in the primary key's own B-tree, so a range of keys in one
    // section is one walk with no second lookup. BLOB keys compare byte by byte.
    exec(
        "CREATE TABLE kv(section TEXT NOT NULL, key BLOB NOT NULL, value TEXT NOT NULL,"
        " PRIMARY KEY(section, key)) WITHOUT ROWID");
    // Preparing compiles against the schema, so the table has to exist by now. The statements are
    // kept for the life of the connection, and the timed calls pay for binding and stepping, not
    // for parsing SQL.
    put = prepare("INSERT OR REPLACE INTO kv(section, key, value) VALUES(?, ?, ?)");
    count = prepare("SELECT count(*) FROM kv WHERE section = ?");
    oldest = prepare("SELECT key FROM kv WHERE section = ? ORDER BY key LIMIT 1");
    del = prepare("DELETE FROM kv WHERE section = ? AND key = ?");
    range = prepare("SELECT value FROM kv WHERE section = 'history' AND key >= ? ORDER BY key LIMIT ?");
    reverse = prepare("SELECT value FROM kv WHERE section = ? ORDER BY key DESC LIMIT ?");
  }

  void putRecord(Record& r) {
    r.No = std::to_string(++sequence);
    std::string key = recordKey(sequence);
    std::string json = r.json();
    // SQLITE_STATIC suits the literal, which outlives the statement. The local strings are bound
    // as SQLITE_TRANSIENT, which makes SQLite take its own copy.
    sqlite3_bind_text(put, 1, "history", -1, SQLITE_STATIC);
    // Keys are bound as blobs everywhere. SQLite sorts any text before any blob, so a key bound as
    // text would equal no stored key, and "key >= ?" would match the whole section.
    sqlite3_bind_blob(put, 2, key.data(), int(key.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(put, 3, json.data(), int(json.size()), SQLITE_TRANSIENT);
    step(put);
  }

  void putDetail(const std::string& section, const Detail& d) {
    sqlite3_bind_text(count, 1, section.c_str(), -1, SQLITE_TRANSIENT);
    // count(*) without grouping gives one row even for an unknown section, with the value 0. The
    // column has to be read before the reset ends the row.
    sqlite3_step(count);
    const auto n = sqlite3_column_int64(count, 0);
    sqlite3_reset(count);
    if (n > kLimit) {
      sqlite3_bind_text(oldest, 1, section.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(oldest) == SQLITE_ROW) {
        // The blob pointer is valid only until the statement is stepped or reset, so the key is
        // copied first and then bound to the delete.
        std::string key(static_cast<const char*>(sqlite3_column_blob(oldest, 0)),
                        size_t(sqlite3_column_bytes(oldest, 0)));
        sqlite3_reset(oldest);
        sqlite3_bind_text(del, 1, section.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_blob(del, 2, key.data(), int(key.size()), SQLITE_TRANSIENT);
        step(del);
      } else {
        sqlite3_reset(oldest);
      }
    }
    std::string json = d.json();
    sqlite3_bind_text(put, 1, section.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_blob(put, 2, d.Cdr.Started.data(), int(d.Cdr.Started.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(put, 3, json.data(), int(json.size()), SQLITE_TRANSIENT);
    step(put);
  }

  void build() {
    open();
    for (long start = 0; start < gRecords; start += kBatch) {
      // Without BEGIN each insert would commit, and sync, on its own. This way up to 1,000 records
      // and their details share one commit, as in Engine::build.
      exec("BEGIN");
      for (long i = start; i < std::min(gRecords, start + kBatch); ++i) {
        const long e = employeeOf(i);
        Record r = makeRecord(i, e);
        putRecord(r);
        putDetail(userSection(e), Detail{r.Cdr.Details[0]});
      }
      exec("COMMIT");
    }
    // Moves the log's pages into the main file and cuts the log to zero length, so fileSize()
    // after the build measures the table rather than the log as well.
    exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }

  std::vector<Record> getRange(const std::string& offset, int n) {
    std::vector<Record> out;
    sqlite3_bind_blob(range, 1, offset.data(), int(offset.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int(range, 2, n);
    while (sqlite3_step(range) == SQLITE_ROW) {
      // The view points into SQLite's memory and holds only until the next step, so the row is
      // decoded within the loop. A row that does not decode is left out, which the caller notices
      // as a result shorter than n.
      std::string_view v(static_cast<const char*>(sqlite3_column_blob(range, 0)),
                         size_t(sqlite3_column_bytes(range, 0)));
      if (auto r = Record::decode(v)) out.push_back(std::move(*r));
    }
    sqlite3_reset(range);
    return out;
  }

  std::vector<Detail> getReverse(const std::string& section, int n) {
    std::vector<Detail> out;
    sqlite3_bind_text(reverse, 1, section.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(reverse, 2, n);
    // The rows come in falling key order, and the keys are start times, so the newest detail is
    // first.
    while (sqlite3_step(reverse) == SQLITE_ROW) {
      std::string_view v(static_cast<const char*>(sqlite3_column_blob(reverse, 0)),
                         size_t(sqlite3_column_bytes(reverse, 0)));
      if (auto d = Detail::decode(v)) out.push_back(std::move(*d));
    }
    sqlite3_reset(reverse);
    return out;
  }

  std::uint64_t fileSize() {
    std::uint64_t size = fs::file_size(path);
    // Rows committed since the last checkpoint may exist only in the log, so it counts as part of
    // the size.
    if (fs::exists(path + "-wal")) size += fs::file_size(path + "-wal");
    return size;
  }
};

// Set by the two build benchmarks and shared by all that follow, which dereference them without a
// check. A benchmark filter therefore has to keep the build of each side it wants to read or
// write.
Engine* gEngine = nullptr;
Sqlite* gSqlite = nullptr;

void BM_Build_Engine(benchmark::State& state) {
  for (auto _ : state) {
    // The old store is destroyed before the new one removes and recreates the same path. On the
    // first run the pointer is null and delete does nothing.
    delete gEngine;
    gEngine = new Engine();
    gEngine->build();
  }
  state.counters["records"] = double(gRecords);
  state.counters["file_MB"] = double(gEngine->fileSize()) / 1e6;
  // Pages in use, without the room the file was grown ahead by.
  auto* db = static_cast<KeyValueDBWrapper*>(gEngine->store.get())->database();
  auto tx = std::move(*db->begin(false));
  auto stats = tx->stats();
  state.counters["used_MB"] = double(stats.highWater * stats.pageSize) / 1e6;
  state.counters["free_pages"] = double(stats.freePages);
}

void BM_Build_Sqlite(benchmark::State& state) {
  for (auto _ : state) {
    // The prepared statements are not finalized at this point; sqlite3_close would answer
    // SQLITE_BUSY to that, while sqlite3_close_v2 accepts it.
    if (gSqlite && gSqlite->db) sqlite3_close_v2(gSqlite->db);
    delete gSqlite;
    gSqlite = new Sqlite();
    gSqlite->build();
  }
  state.counters["records"] = double(gRecords);
  state.counters["file_MB"] = double(gSqlite->fileSize()) / 1e6;
}

void BM_Put_Engine(benchmark::State& state) {
  for (auto _ : state) {
    Record r = makeRecord(gEngine->next, employeeOf(gEngine->next));
    // The index lives in the engine because the library may call this function several times while
    // it looks for an iteration count that fills the minimum time; each call then continues where
    // the last one stopped.
    ++gEngine->next;
    if (auto err = gEngine->store->Put("history", r)) state.SkipWithError(err.text.c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Put_Sqlite(benchmark::State& state) {
  // The index restarts at each call of the function, but the key comes from gSqlite->sequence,
  // which keeps rising, so each insert is a new row and not a replacement.
  long i = gRecords;
  for (auto _ : state) {
    Record r = makeRecord(i, employeeOf(i));
    ++i;
    gSqlite->putRecord(r);  // autocommit: one flushed transaction
  }
  state.SetItemsProcessed(state.iterations());
}

template <typename F>
void timed(benchmark::State& state, F&& body) {
  Latencies lat;
  // The fixed seed gives both engines the same series of random starts and employees. The body
  // includes making the key as well as the read.
  std::mt19937_64 random(99);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    body(random);
    // The clock is read before push_back runs, so growth of the vector stays out of the samples.
    lat.us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  lat.report(state);
}

void BM_GetRange_Engine(benchmark::State& state) {
  timed(state, [&](std::mt19937_64& random) {
    // The start lies between 1 and gRecords - 20, so 20 records follow even without those the Put
    // benchmarks add. With 20,000 records the last possible range is 19,980 to 19,999.
    auto got = gEngine->store->GetRange("history", recordKey(1 + random() % std::uint64_t(gRecords - 20)), 20);
    if (!got || got->size() != 20) state.SkipWithError("short range");
    benchmark::DoNotOptimize(got);
  });
}

void BM_GetRange_Sqlite(benchmark::State& state) {
  timed(state, [&](std::mt19937_64& random) {
    auto got = gSqlite->getRange(recordKey(1 + random() % std::uint64_t(gRecords - 20)), 20);
    if (got.size() != 20) state.SkipWithError("short range");
    benchmark::DoNotOptimize(got);
  });
}

void BM_GetReverse_Engine(benchmark::State& state) {
  timed(state, [&](std::mt19937_64& random) {
    // An employee may have fewer than 20 details when there are few records for each, so only an
    // empty answer counts as an error.
    auto got = gEngine->store->GetReverse(userSection(long(random() % std::uint64_t(gEmployees))), 20);
    if (!got || got->empty()) state.SkipWithError("no details");
    benchmark::DoNotOptimize(got);
  });
}

void BM_GetReverse_Sqlite(benchmark::State& state) {
  timed(state, [&](std::mt19937_64& random) {
    auto got = gSqlite->getReverse(userSection(long(random() % std::uint64_t(gEmployees))), 20);
    if (got.empty()) state.SkipWithError("no details");
    benchmark::DoNotOptimize(got);
  });
}

// The same reads without decoding: what each file engine itself costs (the
// decoding above is the same work on both sides).
void BM_GetRangeRaw_Engine(benchmark::State& state) {
  auto* db = static_cast<KeyValueDBWrapper*>(gEngine->store.get())->database();
  timed(state, [&](std::mt19937_64& random) {
    // The counters live outside the lambda because view()'s result is dropped: a missing bucket
    // leaves n at 0 and is reported as a short range below.
    std::size_t bytes = 0;
    int n = 0;
    const std::string offset = recordKey(1 + random() % std::uint64_t(gRecords - 20));
    (void)db->view([&](db::Tx& tx) -> Error {
      auto b = getBucket(tx, "history");
      if (!b) return b.error();
      auto c = (*b)->cursor();
      for (auto it = c.seek(offset); it && n < 20; it = c.next(), ++n) bytes += it->value.size();
      return {};
    });
    if (n != 20) state.SkipWithError("short range");
    benchmark::DoNotOptimize(bytes);
  });
}

void BM_GetRangeRaw_Sqlite(benchmark::State& state) {
  // This is the statement getRange() uses too, so the reset after the loop is needed for the next
  // iteration and for that method.
  sqlite3_stmt* range = gSqlite->range;
  timed(state, [&](std::mt19937_64& random) {
    std::size_t bytes = 0;
    int n = 0;
    const std::string offset = recordKey(1 + random() % std::uint64_t(gRecords - 20));
    sqlite3_bind_blob(range, 1, offset.data(), int(offset.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int(range, 2, 20);
    while (sqlite3_step(range) == SQLITE_ROW) {
      bytes += size_t(sqlite3_column_bytes(range, 0));
      // Fetches the value's pointer and keeps the compiler from dropping the call, so that the
      // row's value is really asked for and not just its length.
      benchmark::DoNotOptimize(sqlite3_column_blob(range, 0));
      ++n;
    }
    sqlite3_reset(range);
    if (n != 20) state.SkipWithError("short range");
    benchmark::DoNotOptimize(bytes);
  });
}

void BM_GetReverseRaw_Engine(benchmark::State& state) {
  auto* db = static_cast<KeyValueDBWrapper*>(gEngine->store.get())->database();
  timed(state, [&](std::mt19937_64& random) {
    std::size_t bytes = 0;
    const std::string section = userSection(long(random() % std::uint64_t(gEmployees)));
    (void)db->view([&](db::Tx& tx) -> Error {
      auto b = getBucket(tx, section);
      if (!b) return b.error();
      auto c = (*b)->cursor();
      int n = 0;
      // Walks backwards from the last key, the newest start time. An employee without a list adds
      // no bytes and still gives a sample.
      for (auto it = c.last(); it && n < 20; it = c.prev(), ++n) bytes += it->value.size();
      return {};
    });
    benchmark::DoNotOptimize(bytes);
  });
}

void BM_GetReverseRaw_Sqlite(benchmark::State& state) {
  sqlite3_stmt* reverse = gSqlite->reverse;
  timed(state, [&](std::mt19937_64& random) {
    std::size_t bytes = 0;
    const std::string section = userSection(long(random() % std::uint64_t(gEmployees)));
    sqlite3_bind_text(reverse, 1, section.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(reverse, 2, 20);
    while (sqlite3_step(reverse) == SQLITE_ROW) {
      bytes += size_t(sqlite3_column_bytes(reverse, 0));
      benchmark::DoNotOptimize(sqlite3_column_blob(reverse, 0));
    }
    sqlite3_reset(reverse);
    benchmark::DoNotOptimize(bytes);
  });
}

// Builds run once; the rest run on the built files.
BENCHMARK(BM_Build_Engine)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
// Benchmarks run in the order they are registered, so both builds stand before the benchmarks that
// use their files.
BENCHMARK(BM_Build_Sqlite)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
// Measured in real time because a commit mostly waits for the disk, and waiting does not show up
// as CPU time.
BENCHMARK(BM_Put_Engine)->MinTime(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Put_Sqlite)->MinTime(3)->Unit(benchmark::kMillisecond)->UseRealTime();
// A fixed count gives both engines the same number of samples and, with the fixed seed, the same
// requests.
BENCHMARK(BM_GetRange_Engine)->Iterations(20000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetRange_Sqlite)->Iterations(20000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetReverse_Engine)->Iterations(20000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetReverse_Sqlite)->Iterations(20000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetRangeRaw_Engine)->Iterations(20000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetRangeRaw_Sqlite)->Iterations(20000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetReverseRaw_Engine)->Iterations(20000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetReverseRaw_Sqlite)->Iterations(20000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const char* flag) -> const char* {
      const std::size_t n = std::strlen(flag);
      // Returns the text after the flag, which may be empty, or null when the argument is another
      // one. The pointer leads into argv and so stays valid.
      return a.compare(0, n, flag) == 0 ? argv[i] + n : nullptr;
    };
    auto number = [&](const char* text, long min) {
      long n = 0;
      const char* end = text + std::strlen(text);
      const auto [at, error] = std::from_chars(text, end, n);
      // The whole text has to be a number in range: "20k" stops before the end, an empty value and
      // an overflow set the error, and "-5" parses but falls below the minimum.
      if (error != std::errc() || at != end || n < min) {
        std::fprintf(stderr, "%s: %s wants a whole number of at least %ld\n", argv[0], a.c_str(), min);
        std::exit(2);
      }
      return n;
    };
    if (auto v = value("--history_records=")) {
      gRecords = number(v, 100);
    } else if (auto v = value("--history_employees=")) {
      gEmployees = number(v, 1);
    } else if (auto v = value("--history_dir=")) {
      gDir = v;
    } else {
      // Prints this program's flags and still passes the argument on, so that the library adds its
      // own help.
      if (a == "--help" || a == "-h") {
        std::printf(
            "history_bench: the history store against SQLite (WAL, synchronous FULL) on the same records:\n"
            "commits per second, decoded and raw range reads, file size.\n\n"
            "  --history_records=N    records stored before the reads (default %ld, at least 100)\n"
            "  --history_employees=N  employees whose detail lists are filled (default %ld)\n"
            "  --history_dir=PATH     where the two databases are made (default: the current directory)\n\n"
            "Google Benchmark's own options follow.\n\n",
            gRecords, gEmployees);
      }
      // Also keeps argv[0], which matches no flag; Initialize expects the program name in the
      // first place.
      rest.push_back(argv[i]);
    }
  }
  int n = int(rest.size());
  // Takes the flags it knows out of the array and lowers n, so whatever is left beyond the program
  // name is unknown to both parsers and ends the run with 2.
  benchmark::Initialize(&n, rest.data());
  if (benchmark::ReportUnrecognizedArguments(n, rest.data())) return 2;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The pointers are null when a filter left out the builds, and then there is nothing to delete.
  if (gEngine) fs::remove(gEngine->path);
  if (gSqlite) {
    sqlite3_close_v2(gSqlite->db);
    fs::remove(gSqlite->path);
    fs::remove(gSqlite->path + "-wal");
    fs::remove(gSqlite->path + "-shm");
  }
  return 0;
}
