// A checked view of one branch or leaf page image, in the file or inline in a
// bucket value. Every accessor stays inside the image: a view is only made
// after its header and element table were found to fit, and each element's
// key and value are checked against the image before they are returned. A
// page that does not hold together throws CorruptError, which the engine
// turns into an error value at its public boundary.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "history/db/format.h"

namespace callvane::db {

// Thrown inside the engine on a page that breaks the format; never leaves it.
struct CorruptError {
  std::string text;
};

[[noreturn]] void throwCorrupt(std::string text);

class PageView {
 public:
  PageView() = default;
  // `image` spans `span` bytes (the page and its overflow pages, or the
  // inline image); `id` is the id the page is expected to carry.
  PageView(const std::uint8_t* image, std::uint64_t span, PageId id);

  bool valid() const { return image_ != nullptr; }
  PageId id() const { return id_; }
  bool leaf() const { return leaf_; }
  std::uint32_t count() const { return count_; }
  std::uint32_t overflow() const { return load32(image_ + 12); }

  struct LeafElement {
    std::uint32_t flags;
    std::string_view key;
    std::string_view value;
  };
  LeafElement leafElement(std::uint32_t i) const;
  std::string_view branchKey(std::uint32_t i) const;
  PageId branchChild(std::uint32_t i) const;
  // The key of element i, either kind.
  std::string_view key(std::uint32_t i) const { return leaf_ ? leafElement(i).key : branchKey(i); }

 private:
  const std::uint8_t* image_ = nullptr;
  std::uint64_t span_ = 0;
  PageId id_ = 0;
  std::uint32_t count_ = 0;
  bool leaf_ = false;
};

}  // namespace callvane::db
