// Opening a file, transactions, the free list and the commit.
#include "history/db/db.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "history/db/node.h"

namespace callvane::db {

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kGiB = 1024 * kMiB;

std::uint32_t systemPageSize() {
  long size = sysconf(_SC_PAGESIZE);
  return size > 0 ? std::uint32_t(size) : 4096;
}

bool sanePageSize(std::uint64_t size) { return size >= 512 && size <= 65536 && (size & (size - 1)) == 0; }

Error invalid(std::string text) { return Error(ErrorKind::Invalid, std::move(text)); }

}  // namespace

// DB: open

Expected<std::unique_ptr<DB>> DB::open(const std::string& path, const Options& options) {
  auto file = openPosixFile(path, options.readOnly, options.mode, options.timeoutMillis);
  if (!file) return file.error();
  return open(std::move(*file), options);
}

Expected<std::unique_ptr<DB>> DB::open(std::unique_ptr<File> file, const Options& options) {
  std::unique_ptr<DB> db(new DB());
  db->file_ = std::move(file);
  db->options_ = options;
  auto size = db->file_->size();
  if (!size) return size.error();
  if (*size == 0) {
    if (options.readOnly) return invalid("file size too small");
    if (auto err = db->init()) return err;
  }
  if (auto err = db->load()) return err;
  return db;
}

DB::~DB() = default;

// A new file: two meta pages, an empty free list and an empty leaf for the
// root bucket, written in one write and flushed.
Error DB::init() {
  const std::uint32_t ps = options_.pageSize ? options_.pageSize : systemPageSize();
  if (!sanePageSize(ps)) return invalid("invalid page size");
  std::vector<std::uint8_t> buf(std::size_t(ps) * 4, 0);
  for (TxId txid = 0; txid < 2; ++txid) {
    Meta m;
    m.pageSize = ps;
    m.root = 3;
    m.freelist = 2;
    m.highWater = 4;
    m.txid = txid;
    m.write(buf.data() + txid * ps);
  }
  std::uint8_t* freelist = buf.data() + 2 * ps;
  store64(freelist, 2);
  store16(freelist + 8, kFreelistPage);
  std::uint8_t* leaf = buf.data() + 3 * ps;
  store64(leaf, 3);
  store16(leaf + 8, kLeafPage);
  if (auto err = file_->writeAt(0, buf.data(), buf.size())) return err;
  return file_->sync();
}

Error DB::load() {
  auto size = file_->size();
  if (!size) return size.error();
  fileSize_ = *size;

  // The page size comes from meta page 0 when it is valid.
  std::uint8_t first[kMetaEnd] = {};
  std::uint32_t ps = systemPageSize();
  if (fileSize_ >= kMetaEnd) {
    if (auto err = file_->readAt(0, first, kMetaEnd)) return err;
    Meta m0 = Meta::read(first);
    if (Meta::validate(first).empty() && sanePageSize(m0.pageSize)) ps = m0.pageSize;
  }
  if (fileSize_ < 2 * std::uint64_t(ps)) return invalid("file size too small");
  pageSize_ = ps;

  std::uint8_t pages[2][kMetaEnd];
  std::string_view problem[2];
  Meta metas[2];
  for (int i = 0; i < 2; ++i) {
    if (auto err = file_->readAt(std::uint64_t(i) * ps, pages[i], kMetaEnd)) return err;
    problem[i] = Meta::validate(pages[i]);
    metas[i] = Meta::read(pages[i]);
    const Meta& m = metas[i];
    // A record that passes its checksum but names pages outside the file
    // cannot be read; it is treated like a torn one.
    if (problem[i].empty() && (m.pageSize != ps || m.highWater < 4 || m.highWater > fileSize_ / ps || m.root < 2 ||
                               m.root >= m.highWater || m.freelist < 2 || m.freelist >= m.highWater)) {
      problem[i] = "invalid database";
    }
  }
  int use = metas[1].txid > metas[0].txid ? 1 : 0;
  if (!problem[use].empty()) use = 1 - use;
  if (!problem[use].empty()) return invalid(std::string(problem[0]));
  meta_ = metas[use];

  auto mapping = file_->map(mapSizeFor(fileSize_));
  if (!mapping) return mapping.error();
  map_ = std::move(*mapping);
  return loadFreelist(meta_);
}

// Reads a free-list page: ids in ascending order after the header; a count of
// 0xFFFF means the real count is the first 8 bytes after the header.
Expected<std::vector<PageId>> readFreelist(const std::uint8_t* image, std::uint64_t span, const Meta& meta) {
  const std::string where = "free list page " + std::to_string(meta.freelist);
  if (load64(image) != meta.freelist) return invalid(where + ": carries id " + std::to_string(load64(image)));
  if (load16(image + 8) != kFreelistPage) return invalid(where + ": not a free list page");
  std::uint64_t count = load16(image + 10);
  std::uint64_t at = kPageHeaderSize;
  if (count == kFreelistCountOverflow) {
    if (span < kPageHeaderSize + 8) return invalid(where + ": truncated");
    count = load64(image + kPageHeaderSize);
    at += 8;
  }
  if (count > (span - at) / 8) return invalid(where + ": count overruns the page");
  std::vector<PageId> ids(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    ids[i] = load64(image + at + i * 8);
    if (ids[i] < 2 || ids[i] >= meta.highWater) {
      return invalid(where + ": lists page " + std::to_string(ids[i]) + " outside the file");
    }
  }
  std::sort(ids.begin(), ids.end());
  if (std::adjacent_find(ids.begin(), ids.end()) != ids.end()) return invalid(where + ": lists a page twice");
  return ids;
}

Error DB::loadFreelist(const Meta& meta) {
  const std::uint8_t* image = map_->data + meta.freelist * pageSize_;
  const std::uint64_t overflow = load32(image + 12);
  if (meta.freelist + overflow >= meta.highWater) {
    return invalid("free list page " + std::to_string(meta.freelist) + ": overflow runs past the file");
  }
  auto ids = readFreelist(image, (overflow + 1) * pageSize_, meta);
  if (!ids) return ids.error();
  freelist_ = Freelist{};
  freelist_.ids = std::move(*ids);
  freelist_.all.insert(freelist_.ids.begin(), freelist_.ids.end());
  return {};
}

// The mapping covers the file: powers of two from 32 KiB up to 1 GiB, then
// whole GiBs.
std::uint64_t DB::mapSizeFor(std::uint64_t size) {
  if (size <= kGiB) {
    std::uint64_t m = 32 * 1024;
    while (m < size) m <<= 1;
    return m;
  }
  return (size + kGiB - 1) / kGiB * kGiB;
}

// File growth: below 16 MiB the file grows to the mapped size, afterwards to
// the needed size plus 16 MiB, so growing stays rare.
Error DB::grow(std::uint64_t needed) {
  if (needed <= fileSize_) return {};
  std::uint64_t target = mapSizeFor(needed);
  if (target >= 16 * kMiB) target = needed + 16 * kMiB;
  if (auto err = file_->truncate(target)) return err;
  fileSize_ = target;
  return {};
}

Error DB::copyTo(int fd) {
  std::lock_guard writer(writer_);
  auto size = file_->size();
  if (!size) return size.error();
  std::vector<std::uint8_t> chunk(std::size_t(1) << 20);
  for (std::uint64_t offset = 0; offset < *size;) {
    const std::size_t n = std::size_t(std::min<std::uint64_t>(chunk.size(), *size - offset));
    if (auto err = file_->readAt(offset, chunk.data(), n)) return err;
    for (std::size_t done = 0; done < n;) {
      const ssize_t put = ::pwrite(fd, chunk.data() + done, n - done, off_t(offset + done));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) return Error(ErrorKind::Io, std::string("write: ") + std::strerror(errno));
      done += std::size_t(put);
    }
    offset += n;
  }
  if (::fsync(fd) != 0) return Error(ErrorKind::Io, std::string("sync: ") + std::strerror(errno));
  return {};
}

// DB: transactions

Expected<std::unique_ptr<Tx>> DB::begin(bool writable) {
  if (writable && options_.readOnly) return invalid("database in read-only mode");
  std::unique_ptr<Tx> tx(new Tx(this, writable));
  if (writable) {
    writer_.lock();
    std::lock_guard lock(mu_);
    tx->meta_ = meta_;
    tx->map_ = map_;
    // Pages released by commits no open reader can still see become free.
    freelist_.release(readers_.empty() ? meta_.txid + 1 : *readers_.begin());
    taken_.clear();
    tx->meta_.txid += 1;
  } else {
    std::lock_guard lock(mu_);
    tx->meta_ = meta_;
    tx->map_ = map_;
    readers_.insert(meta_.txid);
  }
  std::string rootValue(kBucketHeaderSize, '\0');
  store64(reinterpret_cast<std::uint8_t*>(rootValue.data()), tx->meta_.root);
  store64(reinterpret_cast<std::uint8_t*>(rootValue.data()) + 8, tx->meta_.sequence);
  tx->root_.reset(new Bucket(tx.get(), rootValue));
  return tx;
}

Error DB::update(const std::function<Error(Tx&)>& fn) {
  auto tx = begin(true);
  if (!tx) return tx.error();
  if (auto err = fn(**tx)) {
    (*tx)->rollback();
    return err;
  }
  return (*tx)->commit();
}

Error DB::view(const std::function<Error(Tx&)>& fn) {
  auto tx = begin(false);
  if (!tx) return tx.error();
  Error err = fn(**tx);
  (*tx)->rollback();
  return err;
}

namespace {
// Merges an ascending list into another.
void mergeInto(std::vector<PageId>& ids, const std::vector<PageId>& more) {
  if (more.empty()) return;
  const std::size_t middle = ids.size();
  ids.insert(ids.end(), more.begin(), more.end());
  std::inplace_merge(ids.begin(), ids.begin() + std::ptrdiff_t(middle), ids.end());
}
}  // namespace

void DB::Freelist::release(TxId below) {
  for (auto it = pending.begin(); it != pending.end() && it->first < below;) {
    mergeInto(ids, it->second);
    it = pending.erase(it);
  }
}

void DB::undoFreelist(TxId txid) {
  auto& fl = freelist_;
  if (auto it = fl.pending.find(txid); it != fl.pending.end()) {
    for (PageId id : it->second) fl.all.erase(id);
    fl.pending.erase(it);
  }
  std::sort(taken_.begin(), taken_.end());
  fl.all.insert(taken_.begin(), taken_.end());
  mergeInto(fl.ids, taken_);
  taken_.clear();
}

// Tx

Tx::Tx(DB* db, bool writable) : db_(db), writable_(writable) {}

Tx::~Tx() {
  if (!done_) rollback();
}

std::uint32_t Tx::pageSize() const { return db_->pageSize_; }

const std::uint8_t* Tx::rawPage(PageId id, std::uint64_t pages) {
  if (id >= meta_.highWater || pages > meta_.highWater - id || (id + pages) * pageSize() > map_->size) {
    throwCorrupt("page " + std::to_string(id) + ": beyond the high-water mark " + std::to_string(meta_.highWater));
  }
  return map_->data + id * pageSize();
}

PageView Tx::page(PageId id) {
  if (id < 2) throwCorrupt("page " + std::to_string(id) + ": a meta page inside the tree");
  const std::uint8_t* p = rawPage(id, 1);
  const std::uint64_t overflow = load32(p + 12);
  rawPage(id, overflow + 1);
  return PageView(p, (overflow + 1) * pageSize(), id);
}

Node* Tx::newNode(Bucket* bucket, Node* parent) {
  nodes_.push_back(std::make_unique<Node>());
  Node* n = nodes_.back().get();
  n->bucket = bucket;
  n->parent = parent;
  return n;
}

void Tx::freePage(PageId id) {
  if (id < 2) throwCorrupt("page " + std::to_string(id) + ": freeing a meta page");
  const std::uint8_t* p = rawPage(id, 1);
  const std::uint64_t overflow = load32(p + 12);
  rawPage(id, overflow + 1);
  auto& fl = db_->freelist_;
  auto& pending = fl.pending[meta_.txid];
  for (PageId i = id; i <= id + overflow; ++i) {
    if (!fl.all.insert(i).second) throwCorrupt("page " + std::to_string(i) + ": freed twice");
    pending.push_back(i);
  }
}

// The first run of consecutive free ids long enough, else pages at the
// high-water mark.
PageId Tx::allocate(std::uint64_t count) {
  auto& fl = db_->freelist_;
  auto& ids = fl.ids;
  std::size_t runStart = 0;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0 && ids[i] != ids[i - 1] + 1) runStart = i;
    if (i - runStart + 1 == count) {
      const PageId first = ids[runStart];
      for (std::size_t j = runStart; j <= i; ++j) {
        fl.all.erase(ids[j]);
        db_->taken_.push_back(ids[j]);
      }
      ids.erase(ids.begin() + std::ptrdiff_t(runStart), ids.begin() + std::ptrdiff_t(i) + 1);
      return first;
    }
  }
  const PageId first = meta_.highWater;
  meta_.highWater += count;
  return first;
}

std::uint8_t* Tx::pageBuffer(PageId id, std::uint64_t count) {
  auto& buf = dirty_[id];
  buf.assign(count * pageSize(), 0);
  return buf.data();
}

// The free list holds the free ids and every pending id, merged in
// ascending order. The free ids and the pending lists of earlier commits are
// kept in order, so only this transaction's own released pages are sorted.
void Tx::writeFreelist() {
  auto& fl = db_->freelist_;
  std::uint64_t count = fl.ids.size();
  for (const auto& [txid, ids] : fl.pending) count += ids.size();
  const std::uint64_t size = kPageHeaderSize + (count >= kFreelistCountOverflow ? 8 : 0) + count * 8;
  const std::uint64_t pages = size / pageSize() + 1;
  const PageId id = allocate(pages);
  if (auto own = fl.pending.find(meta_.txid); own != fl.pending.end()) {
    std::sort(own->second.begin(), own->second.end());
  }
  // Allocation may have taken ids from the list: merge what is left.
  std::vector<PageId> all;
  all.reserve(count);
  all = fl.ids;
  for (const auto& [txid, ids] : fl.pending) mergeInto(all, ids);
  std::uint8_t* out = pageBuffer(id, pages);
  store64(out, id);
  store16(out + 8, kFreelistPage);
  store32(out + 12, std::uint32_t(pages - 1));
  std::uint8_t* ids = out + kPageHeaderSize;
  if (all.size() >= kFreelistCountOverflow) {
    store16(out + 10, kFreelistCountOverflow);
    store64(ids, all.size());
    ids += 8;
  } else {
    store16(out + 10, std::uint16_t(all.size()));
  }
  for (std::size_t i = 0; i < all.size(); ++i) store64(ids + i * 8, all[i]);
  meta_.freelist = id;
}

Error Tx::commit() {
  if (done_) return Error(ErrorKind::Closed, "tx closed");
  if (!writable_) {
    rollback();
    return {};
  }
  if (failed_) {
    rollback();
    return invalid("tx failed on a corrupt page");
  }
  Error err;
  try {
    // 1-2: merge, split and write changed nodes to new pages.
    root_->rebalance();
    root_->spill();
    meta_.root = root_->root_;
    meta_.sequence = root_->sequence_;
    // 3-4: the old free list is replaced too.
    freePage(meta_.freelist);
    writeFreelist();
  } catch (const CorruptError& e) {
    err = invalid(e.text);
  }
  File& file = *db_->file_;
  // 5: grow before writing past the end, and map the new size so readers
  // of the new state can reach its pages.
  if (!err) err = db_->grow(meta_.highWater * pageSize());
  std::shared_ptr<const Mapping> mapping;
  if (!err && DB::mapSizeFor(db_->fileSize_) > map_->size) {
    auto m = file.map(DB::mapSizeFor(db_->fileSize_));
    if (m) {
      mapping = std::move(*m);
    } else {
      err = m.error();
    }
  }
  // 6: pages in ascending order, runs of adjacent pages in one write.
  for (auto it = dirty_.begin(); !err && it != dirty_.end();) {
    const PageId start = it->first;
    std::vector<std::uint8_t> run = std::move(it->second);
    PageId next = start + run.size() / pageSize();
    for (++it; it != dirty_.end() && it->first == next; ++it) {
      run.insert(run.end(), it->second.begin(), it->second.end());
      next = it->first + it->second.size() / pageSize();
    }
    err = file.writeAt(start * pageSize(), run.data(), run.size());
  }
  if (!err) err = file.sync();
  // 7: the meta record into page (txid % 2), flushed.
  if (!err) {
    std::vector<std::uint8_t> metaPage(pageSize(), 0);
    meta_.write(metaPage.data());
    err = file.writeAt((meta_.txid % 2) * pageSize(), metaPage.data(), metaPage.size());
    if (!err) err = file.sync();
  }
  if (err) {
    rollback();
    return err;
  }
  {
    std::lock_guard lock(db_->mu_);
    db_->meta_ = meta_;
    if (mapping) db_->map_ = std::move(mapping);
  }
  end();
  return {};
}

void Tx::rollback() {
  if (done_) return;
  if (writable_) db_->undoFreelist(meta_.txid);
  end();
}

void Tx::end() {
  done_ = true;
  if (writable_) {
    db_->taken_.clear();
    dirty_.clear();
    db_->writer_.unlock();
  } else {
    std::lock_guard lock(db_->mu_);
    db_->readers_.erase(db_->readers_.find(meta_.txid));
  }
}

}  // namespace callvane::db
