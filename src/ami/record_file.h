// Reading record files: blocks of whole lines, single lines, and the parse
// of one AMI record line.
//
// A record file is text, one record per line. Reading keeps memory bounded
// whatever the file holds: a line longer than kMaxLine is dropped (its bytes
// are read and thrown away), reported by its line number, and reading goes
// on after it. The readers do the I/O and the line splitting only; what a
// line means is parseLine's business and the replay's.
//
// A reader belongs to one thread at a time. A LineBlock owns its bytes and
// may be handed to another thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/event_source.h"

namespace callvane {

struct TestEvent {
  std::string Event;
  EventMap Data;
};

// Parses one record line; false for anything that is not an AMI record.
bool parseLine(std::string_view line, TestEvent& event);

// The second whitespace-separated word of a line: a record's event name.
std::string_view recordEventName(std::string_view line);

// Whole lines read from a file in one go.
struct LineBlock {
  std::unique_ptr<char[]> storage;
  std::string_view text;          // whole lines, each ended by '\n' but perhaps the file's last
  std::uint64_t firstLine = 1;    // number of the first line of text, counted from 1
  std::uint64_t droppedLine = 0;  // a line over the limit that came right after text; 0 for none
  // Where each line of text ends (its newline, or the end of text), as
  // offsets into text, when the reader found them already; empty otherwise.
  std::vector<std::uint32_t> lineEnds;

  // Calls f(line, number) for each line of text, without its newline and a
  // trailing CR. `line` points into storage.
  template <typename F>
  void forEachLine(F&& f) const {
    const char* const base = text.data();
    std::uint64_t number = firstLine;
    auto deliver = [&](std::size_t from, std::size_t to) {
      std::size_t length = to - from;
      if (length > 0 && base[to - 1] == '\r') --length;
      f(std::string_view(base + from, length), number++);
    };
    std::size_t at = 0;
    if (!lineEnds.empty()) {
      // Each line was searched for its end once, by the reader.
      for (const std::uint32_t end : lineEnds) {
        deliver(at, end);
        at = std::size_t{end} + 1;
      }
      return;
    }
    while (at < text.size()) {
      const void* nl = std::memchr(base + at, '\n', text.size() - at);
      const std::size_t stop = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - base) : text.size();
      deliver(at, stop);
      at = stop + 1;
    }
  }
};

// Reads a file as blocks of about `blockSize` bytes of whole lines.
class BlockReader {
 public:
  static constexpr std::size_t kMaxLine = 64 * 1024;  // longest line kept, without its newline
  // Large enough that a hand-over per block costs nothing next to its
  // parsing, small enough that the blocks in flight stay a small part of the
  // replay's memory.
  static constexpr std::size_t kBlockSize = 128 * 1024;
  // Every block's storage has this many readable bytes after its text, so a
  // parser that reads ahead (simdjson) needs no copy of a line.
  static constexpr std::size_t kPadding = 64;

  explicit BlockReader(std::FILE* file, std::size_t blockSize = kBlockSize);

  // Copies every byte read to `spool` as well (to read a pipe a second time).
  void spoolTo(std::FILE* spool) { spool_ = spool; }

  // The next block, holding at least one line or a dropped line; nullopt at
  // the end of the file or after a read error (see error()).
  std::optional<LineBlock> next();

  // Why reading stopped early; empty at a clean end.
  const std::string& error() const { return error_; }

 private:
  // Moves the unread bytes to the front and reads behind them; false when
  // nothing more could be read.
  bool fill();

  std::FILE* file_;
  std::FILE* spool_ = nullptr;
  const std::size_t capacity_;           // blockSize + kMaxLine: a block plus the partial line before it
  std::unique_ptr<char[]> buffer_;       // null after a block took it
  std::string rest_;                     // unread bytes between a block and the next call
  std::vector<std::uint32_t> lineEnds_;  // of the block being cut; copied into it
  std::size_t begin_ = 0;                // first unread byte of buffer_
  std::size_t end_ = 0;                  // one past the last byte read
  std::uint64_t line_ = 1;               // number of the line that starts at begin_
  bool dropping_ = false;                // the bytes at begin_ continue a line over the limit
  bool eof_ = false;
  std::string error_;
};

// Calls f(line) for each line of the file whose second word (as
// recordEventName finds it) is `name`, which must not be empty nor hold a
// blank. Lines are those BlockReader and LineBlock::forEachLine give: lines
// over BlockReader::kMaxLine skipped, a trailing CR dropped. Only lines
// where `name` stands after a blank are looked at, so a file with few such
// lines is read at the speed of a byte search instead of being cut into
// every line. Every byte read is copied to `spool` when given. Returns why
// reading stopped early; empty at a clean end.
std::string forEachLineNamed(std::FILE* file, std::string_view name, std::FILE* spool,
                             const std::function<void(std::string_view)>& f, std::size_t chunkSize = 256 * 1024);

// Line by line on top of BlockReader, for tools and tests.
class LineReader {
 public:
  static constexpr std::size_t kMaxLine = BlockReader::kMaxLine;

  explicit LineReader(std::FILE* file) : blocks_(file) {}
  // The next line without its newline (and a trailing CR), lines over the
  // limit skipped; nullopt at the end or on a read error. The view is valid
  // until the next call.
  std::optional<std::string_view> next();
  const std::string& error() const { return blocks_.error(); }

 private:
  BlockReader blocks_;
  std::optional<LineBlock> block_;
  std::size_t at_ = 0;  // offset of the next line in block_->text
};

}  // namespace callvane
