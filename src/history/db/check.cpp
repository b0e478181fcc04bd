// The consistency walk behind `callvane-history check` and the page counts
// behind `stats`.
#include <algorithm>
#include <optional>

#include "history/db/db.h"
#include "history/db/node.h"

namespace callvane::db {

// Walks everything reachable from one transaction's meta record and notes in state_, one entry per
// page below the high-water mark, who claimed each page. A page claimed twice or by nobody is a
// fault. Damage is collected as text instead of ending the walk, and the same pass fills the
// counts for stats().
class Checker {
 public:
  explicit Checker(Tx& tx) : tx_(tx), state_(tx.meta_.highWater, Unknown) {}

  // The order matters: the free list is marked first, so a tree page that is also listed as free
  // is reported with its tree path, and the search for unclaimed pages is valid only after both
  // walks. Pages below a damaged one are never reached and show up there too.
  void run() {
    const Meta& meta = tx_.meta_;
    stats_.pageSize = tx_.pageSize();
    stats_.highWater = meta.highWater;
    stats_.txid = meta.txid;
    stats_.fileSize = tx_.db_->fileSize_;
    mark(0, 1, Used, "meta page");
    mark(1, 1, Used, "meta page");
    checkFreelist();
    walkTree("(root)", meta.root, 0, std::nullopt, std::nullopt);
    std::uint64_t leaked = 0;
    for (PageId id = 2; id < meta.highWater; ++id) {
      if (state_[id] != Unknown) continue;
      // With 25 such pages, 20 are named and the last fault says 5 more.
      if (++leaked <= 20) fault("page " + std::to_string(id) + ": neither in use nor free");
    }
    if (leaked > 20) fault(std::to_string(leaked - 20) + " more pages neither in use nor free");
  }

  std::vector<std::string> faults;
  Stats stats_;

 private:
  enum State : std::uint8_t { Unknown, Used, Free };

  void fault(std::string text) {
    // Further faults are dropped but the walk goes on, so the counts do not depend on this limit.
    if (faults.size() < 1000) faults.push_back(std::move(text));
  }

  // Marks `n` pages from `id`; false (with a fault) when one was taken.
  bool mark(PageId id, std::uint64_t n, State state, const std::string& what) {
    // Compares against the room left instead of adding id and n, which could wrap. With 10 pages,
    // id 8 and n 3, 3 exceeds the 2 left.
    if (id >= state_.size() || n > state_.size() - id) {
      fault(what + ": page " + std::to_string(id) + " beyond the high-water mark");
      return false;
    }
    // The whole run is tested before any of it is marked, so a clash leaves the state as it was.
    for (PageId i = id; i < id + n; ++i) {
      if (state_[i] != Unknown) {
        fault("page " + std::to_string(i) + ": " +
              (state_[i] == Free || state == Free ? "both in use and free" : "used twice") + " (" + what + ")");
        return false;
      }
    }
    std::fill(state_.begin() + std::ptrdiff_t(id), state_.begin() + std::ptrdiff_t(id + n), state);
    return true;
  }

  void checkFreelist() {
    const Meta& meta = tx_.meta_;
    const PageId id = meta.freelist;
    if (id < 2 || id >= meta.highWater) {
      fault("free list page " + std::to_string(id) + " outside the file");
      return;
    }
    const std::uint8_t* image = tx_.map_->data + id * tx_.pageSize();
    const std::uint64_t overflow = load32(image + 12);
    // Has to precede readFreelist(), which trusts the span it is given: this keeps the run below
    // the high-water mark.
    if (!mark(id, overflow + 1, Used, "free list")) return;
    stats_.freelistPages = overflow + 1;
    auto ids = readFreelist(image, (overflow + 1) * tx_.pageSize(), meta);
    if (!ids) {
      fault(ids.error().text);
      return;
    }
    for (PageId free : *ids) {
      // Fails for a list that names its own page, which is already marked Used. The count includes
      // pages still pending for older readers, since writeFreelist() stores those as well.
      if (mark(free, 1, Free, "free list")) ++stats_.freePages;
    }
  }

  void walkBucketValue(const std::string& path, std::string_view value, std::size_t depth) {
    ++stats_.buckets;
    if (value.size() < kBucketHeaderSize) {
      fault("bucket " + path + ": value of " + std::to_string(value.size()) + " bytes is shorter than its header");
      return;
    }
    const auto* p = reinterpret_cast<const std::uint8_t*>(value.data());
    const PageId root = load64(p);
    if (root != 0) {
      // A nested bucket has its own key space, so the parent's key range does not carry over.
      walkTree(path, root, depth, std::nullopt, std::nullopt);
      return;
    }
    ++stats_.inlineBuckets;
    try {
      // Root 0 means the page image follows the header inside the value. It occupies no page of
      // its own, so nothing is marked and faults name it page 0.
      PageView view(p + kBucketHeaderSize, value.size() - kBucketHeaderSize, 0);
      if (!view.leaf()) {
        fault("bucket " + path + ": inline page is not a leaf");
        return;
      }
      checkElements(path, view, std::nullopt, std::nullopt, depth);
    } catch (const CorruptError& e) {
      fault("bucket " + path + ": inline page: " + e.text);
    }
  }

  // Keys ascending and inside [lo, hi); nested buckets walked.
  void checkElements(const std::string& path, const PageView& view, const std::optional<std::string>& lo,
                     const std::optional<std::string>& hi, std::size_t depth) {
    std::string_view previous;
    for (std::uint32_t i = 0; i < view.count(); ++i) {
      std::string_view key = view.key(i);
      const std::string where = "page " + std::to_string(view.id()) + " (" + path + ") element " + std::to_string(i);
      if (key.empty()) fault(where + ": empty key");
      // Equal keys are faults too. The test on i keeps an empty first key from being reported
      // twice.
      if (i > 0 && key <= previous) fault(where + ": keys out of order");
      if (lo && key < *lo) fault(where + ": key below its branch key");
      if (hi && key >= *hi) fault(where + ": key not below the next branch key");
      previous = key;
      if (view.leaf()) {
        auto e = view.leafElement(i);
        if (e.flags & kBucketLeafFlag) {
          // Nested buckets and tree levels share one depth, which bounds the recursion.
          if (depth + 1 > 64) {
            fault(where + ": buckets nested too deep");
            continue;
          }
          walkBucketValue(path + "/" + std::string(key), e.value, depth + 1);
        } else {
          ++stats_.keys;
        }
      }
    }
  }

  void walkTree(const std::string& path, PageId id, std::size_t depth, const std::optional<std::string>& lo,
                const std::optional<std::string>& hi) {
    if (depth > 64) {
      fault("page " + std::to_string(id) + " (" + path + "): tree too deep");
      return;
    }
    // Counts levels from 1 and through nested buckets: a bucket with its own root page, found in a
    // root leaf at depth 0, gives 2.
    stats_.maxDepth = std::max<std::uint64_t>(stats_.maxDepth, depth + 1);
    try {
      PageView view = tx_.page(id);
      // Also ends cycles: a page met again is already marked, so its children are not walked a
      // second time.
      if (!mark(id, view.overflow() + 1ull, Used, path)) return;
      stats_.overflowPages += view.overflow();
      if (view.leaf()) {
        ++stats_.leafPages;
        // Only a bucket's root may be empty; the writer removes empty nodes.
        if (view.count() == 0 && lo) fault("page " + std::to_string(id) + " (" + path + "): empty leaf below a branch");
        checkElements(path, view, lo, hi, depth);
        return;
      }
      ++stats_.branchPages;
      if (view.count() == 0) fault("page " + std::to_string(id) + " (" + path + "): empty branch page");
      checkElements(path, view, lo, hi, depth);
      for (std::uint32_t i = 0; i < view.count(); ++i) {
        std::string key(view.branchKey(i));
        std::optional<std::string> next;
        if (i + 1 < view.count()) {
          next = std::string(view.branchKey(i + 1));
        } else {
          // The last child inherits the upper bound. Keys "a" and "m" under a bound of "t" give
          // the ranges a to m and m to t, upper ends excluded.
          next = hi;
        }
        const PageId child = view.branchChild(i);
        try {
          PageView c = tx_.page(child);
          // A first key above the branch key lies inside the child's range, so checkElements()
          // would accept it; only this comparison finds it.
          if (c.count() > 0 && c.key(0) != key) {
            fault("page " + std::to_string(id) + " (" + path + ") element " + std::to_string(i) +
                  ": key differs from the first key of page " + std::to_string(child));
          }
        } catch (const CorruptError&) {
          // Reported by the walk below.
        }
        walkTree(path, child, depth + 1, key, next);
      }
    } catch (const CorruptError& e) {
      // Caught at each level, so a damaged page costs its own subtree while the parent goes on
      // with the next child.
      fault(e.text + " (" + path + ")");
    }
  }

  Tx& tx_;
  std::vector<std::uint8_t> state_;
};

std::vector<std::string> Tx::check() {
  Checker c(*this);
  c.run();
  return std::move(c.faults);
}

// Does the full walk of check() and discards the faults; on a damaged file the counts cover only
// what was reached.
Stats Tx::stats() {
  Checker c(*this);
  c.run();
  return c.stats_;
}

}  // namespace callvane::db
