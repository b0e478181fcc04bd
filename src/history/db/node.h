// Node: the in-memory, changeable form of a branch or leaf page, made when a
// write transaction changes something beneath it. At commit, nodes are merged
// when they shrank too far, split when they outgrew a page, and written to
// newly allocated pages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "history/db/db.h"

namespace callvane::db {

struct Inode {
  std::uint32_t flags = 0;  // leaf: kBucketLeafFlag for a nested bucket
  PageId child = 0;         // branch: child page
  std::string key;
  std::string value;  // leaf only
};

struct Node {
  Bucket* bucket = nullptr;
  bool leaf = false;
  bool unbalanced = false;  // lost an element; may need merging
  bool spilled = false;
  bool dead = false;  // merged away
  std::string key;    // the key the parent holds for this node
  PageId id = 0;      // page it was read from; 0 when new, inline or freed
  Node* parent = nullptr;
  std::vector<Node*> children;  // materialised children
  std::vector<Inode> inodes;

  void read(const PageView& page);
  std::uint64_t size() const;
  std::uint32_t minKeys() const { return leaf ? 1 : 2; }
  Node* childAt(std::size_t index);
  std::size_t childIndex(const Node* child) const;
  // Replaces the element at `oldKey` (or inserts it) with the given content.
  void put(std::string_view oldKey, std::string_view newKey, std::string_view value, PageId child, std::uint32_t flags);
  void del(std::string_view key);
  void removeChild(Node* child);
  // Writes the node as a page image into `out` (size() bytes available);
  // the page id is left to the caller.
  void write(std::uint8_t* out) const;
  std::vector<Node*> split(std::uint32_t pageSize);
  void spill();
  void rebalance();
  // Releases the page this node was read from.
  void free();
  Node* root() {
    Node* n = this;
    while (n->parent) n = n->parent;
    return n;
  }
};

// Reads the ids of a free-list page image spanning `span` bytes, checking
// them against `meta` (page id, range, no id twice); ascending.
Expected<std::vector<PageId>> readFreelist(const std::uint8_t* image, std::uint64_t span, const Meta& meta);

}  // namespace callvane::db
