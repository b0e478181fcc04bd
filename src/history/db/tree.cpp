// Pages, nodes, buckets and cursors: the B+tree itself.
#include <algorithm>
#include <cassert>

#include "history/db/db.h"
#include "history/db/node.h"

namespace callvane::db {

namespace {
// A tree deeper than this cannot come from any file of sane size (each level
// multiplies the fan-out by at least two); a deeper walk is a cycle.
constexpr std::size_t kMaxDepth = 64;

// Negative, zero or positive as `a` sorts before, with or after `b`; a prefix sorts before its
// extensions, so "ab" comes before "abc". The binary searches below work only on elements kept in
// this order.
int compareKeys(std::string_view a, std::string_view b) {
  // std::string_view compares char_traits<char>, which is unsigned for the
  // standard's char_traits::compare (memcmp semantics).
  return a.compare(b);
}
}  // namespace

void throwCorrupt(std::string text) { throw CorruptError{std::move(text)}; }

// PageView

PageView::PageView(const std::uint8_t* image, std::uint64_t span, PageId id) {
  // The length check comes first because the loads below read the id, flags and count from the
  // header.
  if (span < kPageHeaderSize) throwCorrupt("page " + std::to_string(id) + ": truncated");
  // An inline image is opened with id 0 and was written with a zeroed id field, so it passes the
  // same test.
  if (load64(image) != id) {
    throwCorrupt("page " + std::to_string(id) + ": carries id " + std::to_string(load64(image)));
  }
  // The flags must equal one of the two kinds exactly; a page with a further bit set is refused,
  // not masked.
  std::uint16_t flags = load16(image + 8);
  if (flags != kBranchPage && flags != kLeafPage) {
    throwCorrupt("page " + std::to_string(id) + ": not a branch or leaf page (flags " + std::to_string(flags) + ")");
  }
  std::uint32_t count = load16(image + 10);
  // The product is taken in 64 bits, so a large count cannot wrap round and seem to fit.
  if (kPageHeaderSize + std::uint64_t(count) * kElementSize > span) {
    throwCorrupt("page " + std::to_string(id) + ": element count " + std::to_string(count) + " overruns the page");
  }
  image_ = image;
  span_ = span;
  id_ = id;
  count_ = count;
  leaf_ = flags == kLeafPage;
}

PageView::LeafElement PageView::leafElement(std::uint32_t i) const {
  const std::uint64_t at = kPageHeaderSize + std::uint64_t(i) * kElementSize;
  const std::uint8_t* e = image_ + at;
  // The stored distance counts from the element's own start, not from the page's: an element at
  // offset 48 with distance 100 has its key at 148.
  const std::uint64_t start = at + load32(e + 4);
  const std::uint64_t klen = load32(e + 8);
  const std::uint64_t vlen = load32(e + 12);
  // Start and lengths are summed in 64 bits, so three large 32-bit fields cannot wrap to a small
  // sum that would pass.
  if (i >= count_ || start + klen + vlen > span_) {
    throwCorrupt("page " + std::to_string(id_) + ": element " + std::to_string(i) + " overruns the page");
  }
  const char* k = reinterpret_cast<const char*>(image_ + start);
  // The value follows its key with no gap, so one distance serves both. The views point into the
  // image and are valid no longer than it is.
  return {load32(e), std::string_view(k, klen), std::string_view(k + klen, vlen)};
}

std::string_view PageView::branchKey(std::uint32_t i) const {
  const std::uint64_t at = kPageHeaderSize + std::uint64_t(i) * kElementSize;
  const std::uint8_t* e = image_ + at;
  // A branch element has no flags: distance and key length come first, then the child id at byte
  // 8.
  const std::uint64_t start = at + load32(e);
  const std::uint64_t klen = load32(e + 4);
  if (i >= count_ || start + klen > span_) {
    throwCorrupt("page " + std::to_string(id_) + ": element " + std::to_string(i) + " overruns the page");
  }
  return std::string_view(reinterpret_cast<const char*>(image_ + start), klen);
}

PageId PageView::branchChild(std::uint32_t i) const {
  if (i >= count_) throwCorrupt("page " + std::to_string(id_) + ": no element " + std::to_string(i));
  return load64(image_ + kPageHeaderSize + std::uint64_t(i) * kElementSize + 8);
}

// Node

void Node::read(const PageView& page) {
  id = page.id();
  leaf = page.leaf();
  // Keys and values are copied out of the page, so the node can change without touching the image.
  inodes.resize(page.count());
  for (std::uint32_t i = 0; i < page.count(); ++i) {
    Inode& in = inodes[i];
    if (leaf) {
      auto e = page.leafElement(i);
      in.flags = e.flags;
      in.key.assign(e.key);
      in.value.assign(e.value);
    } else {
      in.key.assign(page.branchKey(i));
      in.child = page.branchChild(i);
    }
  }
  // A root keeps this key; for a node with a parent, Bucket::node replaces it with the key the
  // parent holds.
  if (!inodes.empty()) key = inodes.front().key;
}

// Must count exactly the bytes write() lays down, since the callers size their buffers by it. A
// branch's child id lies inside its element, so it adds nothing.
std::uint64_t Node::size() const {
  std::uint64_t size = kPageHeaderSize;
  for (const auto& in : inodes) size += kElementSize + in.key.size() + (leaf ? in.value.size() : 0);
  return size;
}

Node* Node::childAt(std::size_t index) {
  if (leaf || index >= inodes.size()) throwCorrupt("no child " + std::to_string(index));
  // Goes through Bucket::node, so a child already in memory is returned as it is, with its
  // changes, and not read a second time.
  return bucket->node(inodes[index].child, this, inodes[index].key);
}

// Looks the child up by the key the parent holds, which stays put when the child's own first
// element is deleted or a smaller one is inserted. The id must match too, so a damaged page cannot
// lead to the wrong entry.
std::size_t Node::childIndex(const Node* child) const {
  auto it = std::lower_bound(inodes.begin(), inodes.end(), child->key,
                             [](const Inode& in, const std::string& k) { return compareKeys(in.key, k) < 0; });
  std::size_t index = std::size_t(it - inodes.begin());
  if (index >= inodes.size() || inodes[index].child != child->id) {
    throwCorrupt("page " + std::to_string(child->id) + ": its parent does not hold its first key");
  }
  return index;
}

void Node::put(std::string_view oldKey, std::string_view newKey, std::string_view value, PageId child,
               std::uint32_t flags) {
  auto it = std::lower_bound(inodes.begin(), inodes.end(), oldKey,
                             [](const Inode& in, std::string_view k) { return compareKeys(in.key, k) < 0; });
  // The element is changed in place and not moved, so `newKey` must still sort between its
  // neighbours. With entries "c" and "m", a child known as "m" that now starts at "k" turns "m"
  // into "k".
  if (it == inodes.end() || it->key != oldKey) it = inodes.insert(it, Inode{});
  it->flags = flags;
  it->child = child;
  it->key.assign(newKey);
  it->value.assign(value);
}

void Node::del(std::string_view k) {
  auto it = std::lower_bound(inodes.begin(), inodes.end(), k,
                             [](const Inode& in, std::string_view key) { return compareKeys(in.key, key) < 0; });
  // Deleting an absent key changes nothing and does not mark the node for rebalancing.
  if (it == inodes.end() || it->key != k) return;
  inodes.erase(it);
  unbalanced = true;
}

// Drops only the in-memory link; the element in `inodes` is removed separately with del().
void Node::removeChild(Node* child) {
  children.erase(std::remove(children.begin(), children.end(), child), children.end());
}

void Node::write(std::uint8_t* out) const {
  // The count is stored in 16 bits, so a larger node must be stopped before the cast below cuts it
  // short.
  if (inodes.size() > kMaxElementsPerPage) throwCorrupt("node holds too many elements");
  store16(out + 8, leaf ? kLeafPage : kBranchPage);
  store16(out + 10, std::uint16_t(inodes.size()));
  // Keys and values start right after the element table and are packed in element order.
  std::uint64_t data = kPageHeaderSize + inodes.size() * kElementSize;
  for (std::size_t i = 0; i < inodes.size(); ++i) {
    const Inode& in = inodes[i];
    std::uint8_t* e = out + kPageHeaderSize + i * kElementSize;
    // For two leaf elements, the first with a 3-byte key and a 5-byte value, the first distance is
    // two element sizes and the second is one element size plus 8.
    const std::uint32_t distance = std::uint32_t(data - (kPageHeaderSize + i * kElementSize));
    if (leaf) {
      store32(e, in.flags);
      store32(e + 4, distance);
      store32(e + 8, std::uint32_t(in.key.size()));
      store32(e + 12, std::uint32_t(in.value.size()));
    } else {
      store32(e, distance);
      store32(e + 4, std::uint32_t(in.key.size()));
      store64(e + 8, in.child);
    }
    std::memcpy(out + data, in.key.data(), in.key.size());
    data += in.key.size();
    if (leaf) {
      std::memcpy(out + data, in.value.data(), in.value.size());
      data += in.value.size();
    }
  }
}

// A node is split when it has more than four elements and does not fit one
// page: at the first element, from the third on, at which the running size
// would pass the bucket's fill (half a page by default), keeping at least two
// elements in each part; the second part is split again while it is too
// large.
std::vector<Node*> Node::split(std::uint32_t pageSize) {
  std::vector<Node*> parts;
  Node* current = this;
  for (;;) {
    parts.push_back(current);
    // A node of four or fewer elements stays whole even when too large; spill() then gives it a
    // run of several pages.
    if (current->inodes.size() <= 4 || current->size() <= pageSize) break;
    // With 4096-byte pages and a fill of 0.5 the threshold is 2048. Ten elements of 600 bytes,
    // table entry included, are cut at index 3, where the running size would pass it; the
    // remaining seven are cut at 3 again, giving parts of 3, 3 and 4.
    const auto threshold = std::uint64_t(double(pageSize) * bucket->fillPercent_);
    std::uint64_t size = kPageHeaderSize;
    std::size_t at = 0;
    const std::size_t n = current->inodes.size();
    // Stopping short of the end keeps elements for the second part: with six elements the cut can
    // fall at index 2 or 3.
    for (std::size_t i = 0; i < n - 2; ++i) {
      const Inode& in = current->inodes[i];
      const std::uint64_t elementSize = kElementSize + in.key.size() + (current->leaf ? in.value.size() : 0);
      if (i >= 2 && size + elementSize > threshold) {
        at = i;
        break;
      }
      size += elementSize;
    }
    if (at == 0) break;  // no split point: the last two elements carry the bulk
    if (!current->parent) {
      // Splitting the root: it gets a new parent.
      Node* parentNode = bucket->tx_->newNode(bucket, nullptr);
      parentNode->children.push_back(current);
      // The new parent is still an empty branch here; spill() puts an entry into it for each part
      // once the parts have page ids.
      current->parent = parentNode;
    }
    Node* next = bucket->tx_->newNode(bucket, current->parent);
    next->leaf = current->leaf;
    // The tail's strings are moved, so the resize below drops only emptied shells. The new node's
    // `key` stays empty, which tells spill() that the parent has no entry for it yet.
    next->inodes.assign(std::make_move_iterator(current->inodes.begin() + std::ptrdiff_t(at)),
                        std::make_move_iterator(current->inodes.end()));
    current->inodes.resize(at);
    current = next;
  }
  return parts;
}

void Node::spill() {
  // A node can be reached twice: when a split root spills its new parent, that parent calls
  // spill() on its children again, the old root among them.
  if (spilled) return;
  Tx* tx = bucket->tx_;
  // Children first: their first keys and new page ids go into this node.
  std::sort(children.begin(), children.end(), [](const Node* a, const Node* b) {
    return compareKeys(a->inodes.empty() ? a->key : a->inodes[0].key, b->inodes.empty() ? b->key : b->inodes[0].key) <
           0;
  });
  // Runs over a copy because a child's spill can call its parent's spill, which sorts and clears
  // that parent's list.
  auto kids = children;
  for (Node* child : kids) child->spill();
  children.clear();

  const std::uint32_t pageSize = tx->pageSize();
  // The first part is this node itself, cut down; the others are new siblings to its right.
  for (Node* part : split(pageSize)) {
    // Gives back the old page and resets the id; for a freshly split part the id is 0 and nothing
    // happens.
    part->free();
    // Without an element there is no first key to enter in the parent. An empty root is allowed
    // and is written as a page without elements.
    if (part->inodes.empty() && part->parent) throwCorrupt("empty node below a branch");
    const std::uint64_t size = part->size();
    // Rounds up: 5000 bytes in 4096-byte pages take 2 pages, stored below as an overflow of 1.
    const std::uint64_t pages = (size + pageSize - 1) / pageSize;
    const PageId id = tx->allocate(pages);
    std::uint8_t* out = tx->pageBuffer(id, pages);
    part->write(out);
    // The id and overflow count are set here because write() leaves them alone; they are known
    // only after allocation.
    store64(out, id);
    store32(out + 12, std::uint32_t(pages - 1));
    part->id = id;
    part->spilled = true;
    if (part->parent) {
      // The first part replaces the entry the parent already has, while a new part has an empty
      // key and is inserted under its first key. A child known as "m" that now starts at "k" and
      // is cut at "t" turns "m" into "k" and adds "t".
      const std::string oldKey = part->key.empty() ? part->inodes[0].key : part->key;
      part->parent->put(oldKey, part->inodes[0].key, {}, id, 0);
      part->key = part->inodes[0].key;
    }
  }
  // A split root made a new parent, which must be written as well.
  if (parent && parent->id == 0 && !parent->spilled) {
    children.clear();
    // The new parent may itself be too large and split, so the tree can gain more than one level
    // here.
    parent->spill();
  }
}

// A node that lost elements and is now at most a quarter page, or holds at
// most one element (leaf) or two (branch), is merged into a sibling.
void Node::rebalance() {
  // Bucket::rebalance works from a list taken beforehand, so a node merged away earlier in the
  // same pass can still turn up here.
  if (!unbalanced || dead) return;
  unbalanced = false;
  const std::uint64_t threshold = bucket->tx_->pageSize() / 4;
  // Both conditions are needed to stay as it is: with 4096-byte pages, more than 1024 bytes and at
  // least two elements in a leaf or three in a branch.
  if (size() > threshold && inodes.size() > minKeys()) return;

  if (!parent) {
    // A root branch with a single child is replaced by that child.
    if (!leaf && inodes.size() == 1) {
      Node* child = childAt(0);
      leaf = child->leaf;
      inodes = std::move(child->inodes);
      children = std::move(child->children);
      // Grandchildren already in memory must point to this node, or their later merges and spills
      // would update the dead child.
      for (const auto& in : inodes) {
        if (leaf) break;
        auto it = bucket->nodes_.find(in.child);
        if (it != bucket->nodes_.end()) it->second->parent = this;
      }
      for (Node* c : children) c->parent = this;
      child->parent = nullptr;
      child->dead = true;
      // The erase comes before free(), which resets the id that is the map key.
      bucket->nodes_.erase(child->id);
      child->free();
    }
    return;
  }

  if (inodes.empty()) {
    parent->childIndex(this);  // checks the parent really holds this node
    // Uses the key the parent holds, as this node has no element left to take one from. The
    // deletion marks the parent unbalanced, so the call below does its work.
    parent->del(key);
    parent->removeChild(this);
    bucket->nodes_.erase(id);
    free();
    dead = true;
    parent->rebalance();
    return;
  }

  if (parent->inodes.size() < 2) {
    // Only child of a non-root branch; the parent's own rebalance handles it.
    parent->unbalanced = true;
    parent->rebalance();
    return;
  }
  const std::size_t index = parent->childIndex(this);
  Node* into = this;
  Node* from = nullptr;
  // The right node is merged into the left one, so the parent's entry for the survivor stays
  // correct. The first child takes in its right neighbour; another child goes into its left one.
  if (index == 0) {
    from = parent->childAt(1);
  } else {
    into = parent->childAt(index - 1);
    from = this;
  }
  if (from->leaf != into->leaf) throwCorrupt("siblings of different kinds");
  // Called for its check alone: the parent must hold `from` under its key before anything is
  // moved.
  parent->childIndex(from);
  // Children of the node merged away now hang below the one it merges into.
  for (const auto& in : from->inodes) {
    if (from->leaf) break;
    auto it = bucket->nodes_.find(in.child);
    if (it != bucket->nodes_.end()) {
      Node* child = it->second;
      // Unlinks the child from its old parent before it is hung below the new one, so it is not
      // spilled from two lists. Children not in memory need no care; their ids move with the
      // elements.
      if (child->parent) child->parent->removeChild(child);
      child->parent = into;
      into->children.push_back(child);
    }
  }
  // Appending keeps the keys sorted because `from` lies to the right of `into`. If the result
  // outgrows a page, spill() splits it again.
  into->inodes.insert(into->inodes.end(), std::make_move_iterator(from->inodes.begin()),
                      std::make_move_iterator(from->inodes.end()));
  from->inodes.clear();
  parent->del(from->key);
  parent->removeChild(from);
  bucket->nodes_.erase(from->id);
  from->free();
  from->dead = true;
  parent->rebalance();
}

void Node::free() {
  // Resetting the id makes a second call harmless, so a page is not released twice through its
  // node.
  if (id != 0) {
    bucket->tx_->freePage(id);
    id = 0;
  }
}

// Bucket

Bucket::Bucket(Tx* tx, std::string_view value) : tx_(tx) {
  if (value.size() < kBucketHeaderSize) throwCorrupt("bucket value shorter than its header");
  const auto* p = reinterpret_cast<const std::uint8_t*>(value.data());
  // The value starts with the root page id and the sequence, 8 bytes each. Root 0 means the bucket
  // has no pages and its single leaf follows in the value.
  root_ = load64(p);
  sequence_ = load64(p + 8);
  if (root_ == 0) {
    // Copied, so the inline page does not depend on the parent's value, which may be rewritten
    // while this bucket is open.
    inline_.assign(value.substr(kBucketHeaderSize));
    PageView check(reinterpret_cast<const std::uint8_t*>(inline_.data()), inline_.size(), 0);
    if (!check.leaf()) throwCorrupt("inline bucket is not a leaf page");
  }
}

Bucket::~Bucket() = default;

PageView Bucket::inlinePage() const {
  PageView view(reinterpret_cast<const std::uint8_t*>(inline_.data()), inline_.size(), 0);
  if (!view.leaf()) throwCorrupt("inline bucket is not a leaf page");
  return view;
}

// An empty Error means the write may go on. After a corrupt page has failed the transaction,
// further writes are refused, as the nodes may be half changed.
Error Bucket::writableCheck() const {
  if (tx_->done_) return Error(ErrorKind::Closed, "tx closed");
  if (!tx_->writable_) return Error(ErrorKind::Invalid, "tx not writable");
  if (tx_->failed_) return Error(ErrorKind::Invalid, "tx failed on a corrupt page");
  return {};
}

Node* Bucket::node(PageId id, Node* parent, std::string_view parentKey) {
  if (auto it = nodes_.find(id); it != nodes_.end()) {
    // A page has one Node per bucket, with one parent; meeting it under another means two branches
    // point to the same page.
    if (it->second->parent != parent) throwCorrupt("page " + std::to_string(id) + ": referenced twice");
    return it->second;
  }
  std::size_t depth = 0;
  for (Node* p = parent; p; p = p->parent) {
    if (++depth > kMaxDepth) throwCorrupt("tree too deep");
  }
  // An inline bucket has a single page, kept in memory, so the id plays no part in finding it.
  PageView view = (root_ == 0) ? inlinePage() : tx_->page(id);
  Node* n = tx_->newNode(this, parent);
  n->read(view);
  // The node is found in its parent by the key the parent holds, which in a
  // sound file is its first key; a damaged page must not make the two part.
  if (parent) n->key.assign(parentKey);
  if (parent) {
    parent->children.push_back(n);
  } else {
    rootNode_ = n;
  }
  nodes_[id] = n;
  return n;
}

Bucket* Bucket::openChild(std::string_view name, std::string_view value) {
  // An open child is reused and `value` ignored, because the child may hold changes not yet in its
  // parent's leaf. The map owns it by pointer, so the returned address stays put as others are
  // added.
  if (auto it = buckets_.find(name); it != buckets_.end()) return it->second.get();
  std::unique_ptr<Bucket> child(new Bucket(tx_, value));
  Bucket* raw = child.get();
  buckets_.emplace(std::string(name), std::move(child));
  return raw;
}

Expected<Bucket*> Bucket::bucket(std::string_view name) {
  if (tx_->done_) return Error(ErrorKind::Closed, "tx closed");
  try {
    if (auto it = buckets_.find(name); it != buckets_.end()) return it->second.get();
    Cursor c(this);
    auto item = c.seek(name);
    if (c.error()) return c.error();
    // A missing name, or one held by a plain key, is a success with a null pointer and not an
    // error.
    if (!item || item->key != name || !item->bucket) return static_cast<Bucket*>(nullptr);
    return openChild(name, item->value);
  } catch (const CorruptError& e) {
    return Error(ErrorKind::Invalid, e.text);
  }
}

Expected<Bucket*> Bucket::createBucket(std::string_view name) {
  if (auto err = writableCheck()) return err;
  if (name.empty()) return Error(ErrorKind::Invalid, "bucket name required");
  if (name.size() > kMaxKeySize) return Error(ErrorKind::Invalid, "key too large");
  try {
    Cursor c(this);
    auto item = c.seek(name);
    if (c.error()) return c.error();
    if (item && item->key == name) {
      return Error(ErrorKind::Invalid, item->bucket ? "bucket already exists" : "incompatible value");
    }
    // A new bucket is an empty inline bucket: a zero header and an empty
    // leaf page header.
    std::string value(kBucketHeaderSize + kPageHeaderSize, '\0');
    // The flags lie at byte 8 of the page header; the zeros around them already stand for id 0, no
    // elements and no overflow.
    store16(reinterpret_cast<std::uint8_t*>(value.data()) + kBucketHeaderSize + 8, kLeafPage);
    c.node()->put(name, name, value, 0, kBucketLeafFlag);
    return openChild(name, value);
  } catch (const CorruptError& e) {
    tx_->failed_ = true;
    return Error(ErrorKind::Invalid, e.text);
  }
}

Expected<Bucket*> Bucket::createBucketIfNotExists(std::string_view name) {
  // Every write of the history opens its section this way, many times per
  // transaction: an open child answers at once, an existing one costs one
  // look-up (not a refused creation and its error text).
  if (auto err = writableCheck()) return err;
  if (auto it = buckets_.find(name); it != buckets_.end()) return it->second.get();
  auto existing = bucket(name);
  if (!existing) {
    // A corrupt page on the way (the transaction is open): as a creation
    // meeting it, the transaction cannot commit.
    tx_->failed_ = true;
    return existing.error();
  }
  if (*existing) return *existing;
  // Searches again and so also reports a plain key of that name as an incompatible value, which
  // bucket() returned as null.
  return createBucket(name);
}

Error Bucket::deleteBucket(std::string_view name) {
  if (auto err = writableCheck()) return err;
  try {
    Cursor c(this);
    auto item = c.seek(name);
    if (c.error()) return c.error();
    if (!item || item->key != name) return Error(ErrorKind::NotFound, "bucket not found");
    if (!item->bucket) return Error(ErrorKind::Invalid, "incompatible value");
    // The child is opened, not just read, so that pages and nested buckets changed in this
    // transaction are the ones released.
    Bucket* child = openChild(name, item->value);
    // Nested buckets first, so their pages are released too.
    std::vector<std::string> nested;
    Cursor cc(child);
    for (auto it = cc.first(); it; it = cc.next()) {
      // Names are copied and deleted after the walk, since deleting changes the leaves the cursor
      // is moving over.
      if (it->bucket) nested.emplace_back(it->key);
    }
    if (cc.error()) return cc.error();
    for (const auto& n : nested) {
      if (auto err = child->deleteBucket(n)) return err;
    }
    child->freeAll();
    // A child left in the map would be looked up by spill(), which throws when its entry is gone
    // from the leaf.
    buckets_.erase(buckets_.find(name));
    Cursor again(this);
    again.seek(name);
    if (again.error()) return again.error();
    again.node()->del(name);
    return {};
  } catch (const CorruptError& e) {
    tx_->failed_ = true;
    return Error(ErrorKind::Invalid, e.text);
  }
}

Expected<std::optional<std::string_view>> Bucket::get(std::string_view key) {
  if (tx_->done_) return Error(ErrorKind::Closed, "tx closed");
  Cursor c(this);
  auto item = c.seek(key);
  if (c.error()) return c.error();
  // A missing key and a nested bucket both give an empty optional, not an error.
  if (!item || item->key != key || item->bucket) return std::optional<std::string_view>();
  // The view points into a page or a changed node, so a later write in the transaction can make it
  // invalid.
  return std::optional<std::string_view>(item->value);
}

Error Bucket::put(std::string_view key, std::string_view value) {
  if (auto err = writableCheck()) return err;
  if (key.empty()) return Error(ErrorKind::Invalid, "key required");
  if (key.size() > kMaxKeySize) return Error(ErrorKind::Invalid, "key too large");
  if (value.size() > kMaxValueSize) return Error(ErrorKind::Invalid, "value too large");
  try {
    Cursor c(this);
    auto item = c.seek(key);
    if (c.error()) return c.error();
    if (item && item->key == key && item->bucket) return Error(ErrorKind::Invalid, "incompatible value");
    // When the key lies past the end of its leaf, seek has moved on to the next one. With leaves
    // "a, c" and "m, p", "f" goes in front of "m"; the parent keeps the separator "m" until
    // spill() changes it to "f".
    c.node()->put(key, key, value, 0, 0);
    return {};
  } catch (const CorruptError& e) {
    tx_->failed_ = true;
    return Error(ErrorKind::Invalid, e.text);
  }
}

Error Bucket::remove(std::string_view key) {
  if (auto err = writableCheck()) return err;
  try {
    Cursor c(this);
    auto item = c.seek(key);
    if (c.error()) return c.error();
    // Removing an absent key succeeds and leaves the leaf untouched.
    if (!item || item->key != key) return {};
    if (item->bucket) return Error(ErrorKind::Invalid, "incompatible value");
    c.node()->del(key);
    return {};
  } catch (const CorruptError& e) {
    tx_->failed_ = true;
    return Error(ErrorKind::Invalid, e.text);
  }
}

Expected<std::uint64_t> Bucket::nextSequence() {
  if (auto err = writableCheck()) return err;
  if (auto err = setSequence(sequence_ + 1)) return err;
  return sequence_;
}

Error Bucket::setSequence(std::uint64_t value) {
  if (auto err = writableCheck()) return err;
  try {
    // The bucket's value in its parent must be rewritten at commit, which
    // happens for buckets with a materialised root.
    if (!rootNode_) node(root_, nullptr);
    // Set after the root was read, so a corrupt root leaves the old sequence in place.
    sequence_ = value;
    return {};
  } catch (const CorruptError& e) {
    tx_->failed_ = true;
    return Error(ErrorKind::Invalid, e.text);
  }
}

// Walks the whole tree, so the cost grows with its size. A nested bucket counts as one key and its
// contents are not entered.
Expected<std::uint64_t> Bucket::keyCount() {
  if (tx_->done_) return Error(ErrorKind::Closed, "tx closed");
  Cursor c(this);
  std::uint64_t n = 0;
  for (auto it = c.first(); it; it = c.next()) ++n;
  if (c.error()) return c.error();
  return n;
}

bool Bucket::inlineable() const {
  // A bucket whose root was not changed is not considered, so an untouched one keeps its stored
  // form.
  if (!rootNode_ || !rootNode_->leaf) return false;
  std::uint64_t size = kPageHeaderSize;
  for (const auto& in : rootNode_->inodes) {
    if (in.flags & kBucketLeafFlag) return false;
    size += kElementSize + in.key.size() + in.value.size();
    // The limit includes the page header: 1024 bytes in total with 4096-byte pages. An empty leaf
    // qualifies.
    if (size > tx_->pageSize() / 4) return false;
  }
  return true;
}

std::string Bucket::headerValue() const {
  std::string value(kBucketHeaderSize, '\0');
  auto* p = reinterpret_cast<std::uint8_t*>(value.data());
  store64(p, root_);
  store64(p + 8, sequence_);
  return value;
}

std::string Bucket::inlineValue() const {
  std::string value(kBucketHeaderSize + rootNode_->size(), '\0');
  auto* p = reinterpret_cast<std::uint8_t*>(value.data());
  // Root 0 marks the value as inline, whatever `root_` held before.
  store64(p, 0);
  store64(p + 8, sequence_);
  rootNode_->write(p + kBucketHeaderSize);  // page id 0, overflow 0 (zeroed)
  return value;
}

// Releases every page of the bucket (not of nested buckets).
void Bucket::freeAll() {
  if (root_ == 0) return;
  std::vector<std::pair<PageId, std::size_t>> todo{{root_, 0}};
  while (!todo.empty()) {
    auto [id, depth] = todo.back();
    todo.pop_back();
    if (depth > kMaxDepth) throwCorrupt("tree too deep");
    // A node in memory goes before its page, because its elements list the current children. Its
    // free() also resets the id.
    if (auto it = nodes_.find(id); it != nodes_.end()) {
      Node* n = it->second;
      if (!n->leaf) {
        for (const auto& in : n->inodes) todo.emplace_back(in.child, depth + 1);
      }
      n->free();
    } else {
      PageView view = tx_->page(id);
      if (!view.leaf()) {
        for (std::uint32_t i = 0; i < view.count(); ++i) todo.emplace_back(view.branchChild(i), depth + 1);
      }
      tx_->freePage(id);
    }
  }
  // Makes a second call do nothing. The nodes stay in memory, which lets spill() still write the
  // root as an inline value.
  root_ = 0;
}

void Bucket::rebalance() {
  // A snapshot is needed because merging erases nodes from the map and reading siblings adds some.
  std::vector<Node*> all;
  all.reserve(nodes_.size());
  for (auto& [id, n] : nodes_) all.push_back(n);
  for (Node* n : all) n->rebalance();
  for (auto& [name, child] : buckets_) child->rebalance();
}

// Writes nested buckets first (their values change in this bucket's leaves),
// then this bucket's changed nodes.
void Bucket::spill() {
  for (auto& [name, child] : buckets_) {
    std::string value;
    if (child->inlineable()) {
      // The bucket's pages are given up first, since its content now travels in the parent's leaf.
      child->freeAll();
      value = child->inlineValue();
    } else {
      child->spill();
      value = child->headerValue();
    }
    // Tested after the child's spill, because a change deeper down loads the child's root only
    // then, through the put below at that level. A child still without one is unchanged and keeps
    // its stored value.
    if (!child->rootNode_) continue;
    Cursor c(this);
    auto item = c.seek(name);
    if (c.error()) throwCorrupt(c.error().text);
    if (!item || item->key != name || !item->bucket) throwCorrupt("bucket " + name + " vanished from its parent");
    c.node()->put(name, name, value, 0, kBucketLeafFlag);
  }
  if (!rootNode_) return;
  rootNode_->spill();
  // If the root was split, the new root lies one or more levels above the old one.
  rootNode_ = rootNode_->root();
  root_ = rootNode_->id;
}

// Cursor

std::uint32_t Cursor::Ref::count() const { return node ? std::uint32_t(node->inodes.size()) : page.count(); }
bool Cursor::Ref::leaf() const { return node ? node->leaf : page.leaf(); }

Cursor::Ref Cursor::refFor(PageId id) {
  Ref ref;
  // Nodes come before pages so that the cursor sees the changes of this transaction.
  if (auto it = bucket_->nodes_.find(id); it != bucket_->nodes_.end()) {
    ref.node = it->second;
  } else if (bucket_->root_ == 0) {
    ref.page = bucket_->inlinePage();
  } else {
    ref.page = bucket_->tx_->page(id);
  }
  return ref;
}

Cursor::Ref Cursor::rootRef() {
  if (bucket_->rootNode_) {
    Ref ref;
    ref.node = bucket_->rootNode_;
    return ref;
  }
  return refFor(bucket_->root_);
}

void Cursor::pushChild() {
  const Ref& top = stack_.back();
  if (stack_.size() >= kMaxDepth) throwCorrupt("tree too deep");
  if (top.count() == 0) throwCorrupt("empty branch page");
  // The id is read before the push, which may move the stack's storage and leave `top` dangling.
  PageId child = top.node ? top.node->inodes[top.index].child : top.page.branchChild(top.index);
  if (bucket_->root_ == 0) throwCorrupt("inline bucket with a branch page");
  // Limits the children entered in one scan by the number of pages there can be. With a high-water
  // mark of 100, the 165th entry throws, where shared subtrees could otherwise be walked for very
  // long.
  if (++entered_ > bucket_->tx_->meta_.highWater + kMaxDepth) throwCorrupt("pages shared between subtrees");
  stack_.push_back(refFor(child));
}

void Cursor::descendFirst() {
  while (!stack_.back().leaf()) {
    pushChild();
    stack_.back().index = 0;
  }
}

void Cursor::descendLast() {
  while (!stack_.back().leaf()) {
    pushChild();
    Ref& top = stack_.back();
    // An empty leaf gets index 0; callers test its count before using it.
    top.index = top.count() > 0 ? top.count() - 1 : 0;
  }
}

std::optional<Cursor::Item> Cursor::current() {
  const Ref& top = stack_.back();
  if (top.index >= top.count()) return std::nullopt;
  if (top.node) {
    const Inode& in = top.node->inodes[top.index];
    return Item{in.key, in.value, (in.flags & kBucketLeafFlag) != 0};
  }
  auto e = top.page.leafElement(top.index);
  return Item{e.key, e.value, (e.flags & kBucketLeafFlag) != 0};
}

std::optional<Cursor::Item> Cursor::fail(const CorruptError& e) {
  error_ = Error(ErrorKind::Invalid, e.text);
  // With an empty stack, next() and prev() also return nothing. The end of a walk looks the same
  // as a failure, so callers must check error().
  stack_.clear();
  return std::nullopt;
}

std::optional<Cursor::Item> Cursor::first() {
  try {
    stack_.clear();
    entered_ = 0;
    direction_ = 0;
    stack_.push_back(rootRef());
    descendFirst();
    // A leaf can be empty when the bucket is, or when its keys were removed and the nodes are not
    // yet rebalanced; the walk steps over it.
    if (stack_.back().count() == 0) return stepNext();
    return current();
  } catch (const CorruptError& e) {
    return fail(e);
  }
}

std::optional<Cursor::Item> Cursor::last() {
  try {
    stack_.clear();
    entered_ = 0;
    direction_ = 0;
    stack_.push_back(rootRef());
    Ref& root = stack_.back();
    root.index = root.count() > 0 ? root.count() - 1 : 0;
    descendLast();
    if (stack_.back().count() == 0) return stepPrev();
    return current();
  } catch (const CorruptError& e) {
    return fail(e);
  }
}

std::optional<Cursor::Item> Cursor::next() {
  try {
    if (stack_.empty()) return std::nullopt;
    return stepNext();
  } catch (const CorruptError& e) {
    return fail(e);
  }
}

std::optional<Cursor::Item> Cursor::prev() {
  try {
    if (stack_.empty()) return std::nullopt;
    return stepPrev();
  } catch (const CorruptError& e) {
    return fail(e);
  }
}

std::optional<Cursor::Item> Cursor::stepNext() {
  // The count restarts when the walk turns round, so going back and forth over the same pages is
  // not taken for sharing.
  if (direction_ != 1) entered_ = 0;
  direction_ = 1;
  for (;;) {
    int i = int(stack_.size()) - 1;
    for (; i >= 0; --i) {
      Ref& ref = stack_[std::size_t(i)];
      // The test for a count above 0 keeps the unsigned subtraction from wrapping, which would let
      // the index run on in an empty page.
      if (ref.count() > 0 && ref.index < ref.count() - 1) {
        ++ref.index;
        break;
      }
    }
    if (i < 0) {
      // At the end: leave the cursor past the last element.
      Ref& top = stack_.back();
      // From here prev() returns the last element: in a leaf of three, index 3 goes back to 2.
      top.index = top.count();
      return std::nullopt;
    }
    // Cuts the stack to the level that moved. With the leaf at its last element and the root at
    // child 0 of 2, the root goes to 1 and the walk descends to that leaf's first element.
    stack_.resize(std::size_t(i) + 1);
    descendFirst();
    if (stack_.back().count() == 0) continue;
    return current();
  }
}

std::optional<Cursor::Item> Cursor::stepPrev() {
  if (direction_ != -1) entered_ = 0;
  direction_ = -1;
  for (;;) {
    int i = int(stack_.size()) - 1;
    for (; i >= 0; --i) {
      Ref& ref = stack_[std::size_t(i)];
      if (ref.index > 0 && ref.count() > 0) {
        // The index can exceed the count when a node lost elements after the cursor was placed:
        // index 5 in a node of two becomes 2, then 1.
        if (ref.index > ref.count()) ref.index = ref.count();
        --ref.index;
        break;
      }
    }
    if (i < 0) {
      // Stepping before the first element leaves the cursor without a position, so a following
      // next() returns nothing, unlike prev() after the end.
      stack_.clear();
      return std::nullopt;
    }
    stack_.resize(std::size_t(i) + 1);
    descendLast();
    if (stack_.back().count() == 0) continue;
    return current();
  }
}

void Cursor::searchDown(std::string_view key) {
  for (;;) {
    Ref& top = stack_.back();
    const std::uint32_t n = top.count();
    // First element whose key is greater than `key` (branch) or not less
    // than it (leaf).
    std::uint32_t lo = 0, hi = n;
    while (lo < hi) {
      std::uint32_t mid = lo + (hi - lo) / 2;
      std::string_view k = top.node ? std::string_view(top.node->inodes[mid].key) : top.page.key(mid);
      int c = compareKeys(k, key);
      bool before = top.leaf() ? c < 0 : c <= 0;
      if (before) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    if (top.leaf()) {
      // May equal the count when every key in the leaf is smaller; seek handles that case.
      top.index = lo;
      return;
    }
    // The child to enter is the last one whose separator is not above the key: among "a", "m" and
    // "t", "p" gives lo 2 and so index 1. A key below the first separator goes to child 0.
    top.index = lo > 0 ? lo - 1 : 0;
    pushChild();
  }
}

std::optional<Cursor::Item> Cursor::seek(std::string_view key) {
  try {
    stack_.clear();
    entered_ = 0;
    direction_ = 0;
    stack_.push_back(rootRef());
    searchDown(key);
    Ref& top = stack_.back();
    if (top.index < top.count()) return current();
    // Past the end of this leaf: the key belongs before the next leaf's
    // first key at or after it. Within a write transaction a leaf may start
    // with keys below its parent's separator (inserted at its front), so
    // skip those rather than trust the first one.
    auto item = stepNext();
    while (item && item->key < key) item = stepNext();
    // With leaves "a, c" and "f, m" under the separator "m", a search for "g" ends past "c", steps
    // to "f", skips it and returns "m".
    return item;
  } catch (const CorruptError& e) {
    return fail(e);
  }
}

// Materialises the nodes on the path to the current leaf.
Node* Cursor::node() {
  if (stack_.empty()) throwCorrupt("cursor not positioned");
  // A leaf already in memory can be used directly, as its path was loaded before it.
  if (stack_.back().node && stack_.back().leaf()) return stack_.back().node;
  Node* n = stack_[0].node ? stack_[0].node : bucket_->node(bucket_->root_, nullptr);
  // The indexes found on page views also fit the nodes, which keep the page's element order. The
  // stack still holds the old views afterwards, so a new seek is needed to see changes made
  // through the node.
  for (std::size_t i = 0; i + 1 < stack_.size(); ++i) n = n->childAt(stack_[i].index);
  if (!n->leaf) throwCorrupt("cursor path does not end in a leaf");
  return n;
}

}  // namespace callvane::db
