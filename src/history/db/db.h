// An embedded key-value database in one file: a copy-on-write B+tree of
// fixed-size pages with nested buckets, per-bucket sequences, ordered cursors,
// one writer at a time beside any number of readers, each reader on the
// snapshot current when it began. docs/history-format.md describes the file.
//
// Crash safety: a commit writes every changed page to pages no reader or
// earlier state uses, flushes, then writes the new meta record into the meta
// page not holding the current state and flushes again. A crash at any point
// leaves one of the two meta records naming a complete, earlier or new, state.
//
// Errors are values. A page that breaks the format is reported as an error
// (ErrorKind::Invalid) by the operation that met it; the engine never reads
// outside the file.
//
// Threads: DB is safe to share. A Tx, and the Buckets and Cursors it hands
// out, belong to the thread that began it. Views returned by gets and cursors
// stay valid until the transaction ends or, in a write transaction, until the
// next change.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/error.h"
#include "history/db/file.h"
#include "history/db/format.h"
#include "history/db/page.h"

namespace callvane::db {

class DB;
class Tx;
class Bucket;
struct Node;

struct Options {
  // Wait for the file lock; 0 waits forever.
  std::uint64_t timeoutMillis = 0;
  // Opens with a shared lock and refuses write transactions; the file is
  // never written (not even created).
  bool readOnly = false;
  unsigned mode = 0600;
  // Page size of a new file; 0 takes the system's memory page size.
  std::uint32_t pageSize = 0;
};

// Walks the keys of one bucket in byte order.
class Cursor {
 public:
  struct Item {
    std::string_view key;
    std::string_view value;  // for a nested bucket, its raw bucket value
    bool bucket = false;
  };

  std::optional<Item> first();
  std::optional<Item> last();
  std::optional<Item> next();
  std::optional<Item> prev();
  // The first key at or after `key`.
  std::optional<Item> seek(std::string_view key);

  // Set when a walk ended on a corrupt page rather than at the end.
  const Error& error() const { return error_; }

 private:
  friend class Bucket;
  explicit Cursor(Bucket* bucket) : bucket_(bucket) {}

  struct Ref {
    PageView page;
    Node* node = nullptr;
    std::uint32_t index = 0;
    std::uint32_t count() const;
    bool leaf() const;
  };

  Ref refFor(PageId id);
  Ref rootRef();
  void pushChild();  // pushes the child the top (branch) ref points at
  void descendFirst();
  void descendLast();
  void searchDown(std::string_view key);
  std::optional<Item> current();
  std::optional<Item> stepNext();
  std::optional<Item> stepPrev();
  Node* node();  // materialises the path to the current leaf (write only)
  std::optional<Item> fail(const CorruptError& e);

  Bucket* bucket_;
  std::vector<Ref> stack_;
  Error error_;
  // Pages entered since the walk began or turned. A walk in one direction
  // enters each page of a sound tree at most once; more means pages shared
  // between subtrees, whose paths could multiply without end.
  std::uint64_t entered_ = 0;
  int direction_ = 0;  // 1 forward, -1 backward
};

class Bucket {
 public:
  Bucket(const Bucket&) = delete;
  Bucket& operator=(const Bucket&) = delete;
  ~Bucket();

  // The nested bucket `name`; null when there is none (or the key holds a
  // plain value).
  Expected<Bucket*> bucket(std::string_view name);
  // Errors: "bucket name required", "key too large", "bucket already exists",
  // "incompatible value" (the key holds a plain value).
  Expected<Bucket*> createBucket(std::string_view name);
  Expected<Bucket*> createBucketIfNotExists(std::string_view name);
  // Removes the bucket and everything in it. "bucket not found" when missing.
  Error deleteBucket(std::string_view name);

  // The value of `key`; nullopt when missing or a nested bucket.
  Expected<std::optional<std::string_view>> get(std::string_view key);
  // Errors: "key required", "key too large", "value too large", "incompatible
  // value" (the key names a nested bucket).
  Error put(std::string_view key, std::string_view value);
  // Removing a missing key is no error.
  Error remove(std::string_view key);

  std::uint64_t sequence() const { return sequence_; }
  // Advances the bucket's counter and returns the new value (first: 1).
  Expected<std::uint64_t> nextSequence();
  Error setSequence(std::uint64_t value);

  // Number of keys (plain values and nested buckets).
  Expected<std::uint64_t> keyCount();

  Cursor cursor() { return Cursor(this); }
  Tx& tx() { return *tx_; }

  // How full a node is left when it is split at commit, for this
  // transaction (not stored). The default, half a page, suits keys arriving
  // in any order; a bucket whose keys only grow (numbered records) leaves
  // full pages behind with 1.0, since nothing is ever inserted before its
  // last key. Clamped to [0.1, 1.0].
  void setFillPercent(double fill) { fillPercent_ = fill < 0.1 ? 0.1 : (fill > 1.0 ? 1.0 : fill); }

 private:
  friend class DB;
  friend class Tx;
  friend class Cursor;
  friend struct Node;
  friend class Checker;
  Bucket(Tx* tx, std::string_view value);

  Error writableCheck() const;
  Bucket* openChild(std::string_view name, std::string_view value);
  PageView inlinePage() const;
  // The node of page `id` (materialised on first use) below `parent`, which
  // holds it under `parentKey`.
  Node* node(PageId id, Node* parent, std::string_view parentKey = {});
  bool inlineable() const;
  std::string inlineValue() const;
  std::string headerValue() const;
  void freeAll();
  void rebalance();
  void spill();

  Tx* tx_;
  PageId root_ = 0;  // 0: inline, content in inline_
  std::uint64_t sequence_ = 0;
  double fillPercent_ = 0.5;
  std::string inline_;        // copy of the inline leaf page image
  Node* rootNode_ = nullptr;  // materialised root (write transactions)
  std::unordered_map<PageId, Node*> nodes_;
  std::map<std::string, std::unique_ptr<Bucket>, std::less<>> buckets_;  // opened children
};

// Counts over one consistent state of the file.
struct Stats {
  std::uint64_t pageSize = 0;
  std::uint64_t fileSize = 0;
  std::uint64_t highWater = 0;
  std::uint64_t freePages = 0;
  std::uint64_t freelistPages = 0;
  std::uint64_t branchPages = 0;
  std::uint64_t leafPages = 0;
  std::uint64_t overflowPages = 0;  // further pages of multi-page nodes
  std::uint64_t buckets = 0;        // nested buckets, inline ones included
  std::uint64_t inlineBuckets = 0;
  std::uint64_t keys = 0;  // plain values
  std::uint64_t maxDepth = 0;
  TxId txid = 0;
};

class Tx {
 public:
  ~Tx();
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  bool writable() const { return writable_; }
  // A read transaction has the id of the state it reads; a write transaction
  // that id plus one.
  TxId id() const { return meta_.txid; }
  // The bucket whose keys are the top-level buckets.
  Bucket& root() { return *root_; }
  Expected<Bucket*> bucket(std::string_view name) { return root_->bucket(name); }
  Expected<Bucket*> createBucketIfNotExists(std::string_view name) { return root_->createBucketIfNotExists(name); }

  // Writes the changes (write transactions) and ends the transaction; on an
  // error nothing of it is stored.
  Error commit();
  void rollback();

  // Walks every page of this state: the tree of every bucket, the free list,
  // and that each page id below the high-water mark is used exactly once or
  // free. Returns one line per fault; empty when the file is sound.
  std::vector<std::string> check();
  Stats stats();

 private:
  friend class DB;
  friend class Bucket;
  friend class Cursor;
  friend struct Node;
  friend class Checker;
  Tx(DB* db, bool writable);

  std::uint32_t pageSize() const;
  PageView page(PageId id);  // a branch or leaf page of this state
  const std::uint8_t* rawPage(PageId id, std::uint64_t pages);
  Node* newNode(Bucket* bucket, Node* parent);
  void freePage(PageId id);
  PageId allocate(std::uint64_t count);
  std::uint8_t* pageBuffer(PageId id, std::uint64_t count);
  void writeFreelist();
  void end();

  DB* db_;
  bool writable_;
  bool done_ = false;
  bool failed_ = false;  // a change met a corrupt page; commit refuses
  Meta meta_;
  std::shared_ptr<const Mapping> map_;
  std::unique_ptr<Bucket> root_;
  std::vector<std::unique_ptr<Node>> nodes_;
  std::map<PageId, std::vector<std::uint8_t>> dirty_;  // pages to write at commit
};

class DB {
 public:
  // Opens (creating when missing and writable) the file at `path`.
  static Expected<std::unique_ptr<DB>> open(const std::string& path, const Options& options);
  // Opens an already opened and locked file; tests pass a MemFile.
  static Expected<std::unique_ptr<DB>> open(std::unique_ptr<File> file, const Options& options);
  ~DB();

  // A write transaction waits for the one before it to end.
  Expected<std::unique_ptr<Tx>> begin(bool writable);
  // Runs `fn` in a write transaction; commits when it returns no error,
  // rolls back otherwise and returns that error.
  Error update(const std::function<Error(Tx&)>& fn);
  Error view(const std::function<Error(Tx&)>& fn);

  std::uint32_t pageSize() const { return pageSize_; }
  bool readOnly() const { return options_.readOnly; }

  // The open file's identity (see File::identity).
  Expected<FileIdentity> fileIdentity() { return file_->identity(); }
  // Writes the whole file, as it stands between write transactions, to the
  // descriptor `fd` and flushes it: a complete database file, the same
  // state a reader of this one sees. Waits for the open write transaction.
  Error copyTo(int fd);

 private:
  friend class Tx;
  friend class Checker;
  DB() = default;
  Error init();
  Error load();
  Error loadFreelist(const Meta& meta);
  Error grow(std::uint64_t needed);
  static std::uint64_t mapSizeFor(std::uint64_t size);

  // The free-page list: ids free now, and ids released by a commit that may
  // still be read by older readers (pending, under the releasing tx id).
  struct Freelist {
    std::vector<PageId> ids;  // ascending
    std::map<TxId, std::vector<PageId>> pending;  // each list ascending once its transaction committed
    std::unordered_set<PageId> all;  // ids and pending, for double-free checks
    void release(TxId below);        // frees pending under ids < below
    std::uint64_t count() const { return all.size(); }
  };

  std::unique_ptr<File> file_;
  Options options_;
  std::uint32_t pageSize_ = 0;

  // Undoes what the open write transaction `txid` did to freelist_: the
  // pages it freed leave the pending list, the pages it took return.
  void undoFreelist(TxId txid);

  std::mutex writer_;           // held by the open write transaction
  Freelist freelist_;           // guarded by writer_
  std::vector<PageId> taken_;   // guarded by writer_: ids the open write transaction took from freelist_.ids
  std::uint64_t fileSize_ = 0;  // guarded by writer_ (grows only)

  std::mutex mu_;
  Meta meta_;                           // guarded by mu_: the current state
  std::shared_ptr<const Mapping> map_;  // guarded by mu_
  std::multiset<TxId> readers_;         // guarded by mu_: ids of open read transactions
};

}  // namespace callvane::db
