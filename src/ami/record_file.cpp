#include "ami/record_file.h"

#include <string.h>

#include <cerrno>

namespace callvane {

namespace {
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
}  // namespace

std::string_view recordEventName(std::string_view line) {
  std::size_t pos = 0;
  auto nextWord = [&]() -> std::string_view {
    while (pos < line.size() && isSpace(line[pos])) ++pos;
    const std::size_t start = pos;
    while (pos < line.size() && !isSpace(line[pos])) ++pos;
    return line.substr(start, pos - start);
  };
  nextWord();  // "AMI[time]"
  return nextWord();
}

bool parseLine(std::string_view line, TestEvent& event) {
  if (line.size() < 3 || line.substr(0, 3) != "AMI") return false;
  const std::string_view name = recordEventName(line);
  const std::size_t brace = line.find('{');
  if (brace == std::string_view::npos) return false;
  auto data = decodeStringMap(line.substr(brace));
  if (!data) return false;
  event.Event.assign(name);
  event.Data = std::move(*data);
  return true;
}

namespace {
std::unique_ptr<char[]> newBuffer(std::size_t capacity) {
  auto buffer = std::make_unique_for_overwrite<char[]>(capacity + BlockReader::kPadding);
  std::memset(buffer.get() + capacity, 0, BlockReader::kPadding);
  return buffer;
}
}  // namespace

BlockReader::BlockReader(std::FILE* file, std::size_t blockSize)
    : file_(file), capacity_(blockSize + kMaxLine) {}

bool BlockReader::fill() {
  if (eof_) return false;
  if (begin_ > 0) {
    std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  const std::size_t want = capacity_ - end_;
  const std::size_t n = std::fread(buffer_.get() + end_, 1, want, file_);
  if (n < want) {
    eof_ = true;
    if (std::ferror(file_)) error_ = std::strerror(errno);
  }
  if (n > 0 && spool_ != nullptr && std::fwrite(buffer_.get() + end_, 1, n, spool_) != n) {
    error_ = std::string("write temporary copy: ") + std::strerror(errno);
    eof_ = true;
  }
  end_ += n;
  return n > 0;
}

std::optional<LineBlock> BlockReader::next() {
  if (!buffer_) {
    // The last block took the buffer along; a new one is made only now, once
    // that block has been handed over, so at most two are alive at a time
    // (one when each block is processed before the next is read).
    buffer_ = newBuffer(capacity_);
    std::memcpy(buffer_.get(), rest_.data(), rest_.size());
    begin_ = 0;
    end_ = rest_.size();
    rest_.clear();
  }
  while (true) {
    const char* const data = buffer_.get();
    if (dropping_) {
      const void* nl = std::memchr(data + begin_, '\n', end_ - begin_);
      if (nl == nullptr) {
        begin_ = end_;
        if (!fill()) return std::nullopt;
        continue;
      }
      begin_ = static_cast<std::size_t>(static_cast<const char*>(nl) - data) + 1;
      dropping_ = false;
      ++line_;
    }
    // Whole lines from begin_, up to a line over the limit.
    std::size_t pos = begin_;
    std::uint64_t lines = 0;
    std::uint64_t dropped = 0;
    std::size_t resume = 0;  // where the next block starts
    lineEnds_.clear();
    while (pos < end_) {
      const void* nl = std::memchr(data + pos, '\n', end_ - pos);
      if (nl == nullptr) break;
      const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(nl) - data);
      if (at - pos >= kMaxLine) {
        dropped = line_ + lines;
        resume = at + 1;
        break;
      }
      lineEnds_.push_back(static_cast<std::uint32_t>(at - begin_));
      pos = at + 1;
      ++lines;
    }
    if (dropped == 0 && end_ - pos >= kMaxLine) {
      // Too long already and no end in sight: the rest of it is dropped as it comes.
      dropped = line_ + lines;
      resume = end_;
      dropping_ = true;
    }
    if (lines == 0 && dropped == 0) {
      if (!eof_) {
        fill();
        continue;
      }
      if (begin_ == end_ || !error_.empty()) return std::nullopt;
      // The file's last line, without a newline.
      pos = end_;
      lines = 1;
      lineEnds_.assign(1, static_cast<std::uint32_t>(end_ - begin_));
    }
    if (dropped == 0) resume = pos;

    LineBlock block;
    block.firstLine = line_;
    block.droppedLine = dropped;
    block.lineEnds = lineEnds_;
    line_ += lines + (dropped != 0 && !dropping_ ? 1 : 0);
    // The block takes the buffer along; the unread rest waits for the next call.
    rest_.assign(data + resume, end_ - resume);
    block.text = std::string_view(data + begin_, pos - begin_);
    block.storage = std::move(buffer_);
    begin_ = end_ = 0;
    return block;
  }
}

std::string forEachLineNamed(std::FILE* file, std::string_view name, std::FILE* spool,
                             const std::function<void(std::string_view)>& f, std::size_t chunkSize) {
  constexpr std::size_t kMaxLine = BlockReader::kMaxLine;
  const std::size_t capacity = chunkSize + kMaxLine;
  auto buffer = std::make_unique_for_overwrite<char[]>(capacity);
  char* const data = buffer.get();
  // Whole lines in [begin, end): each place where the name follows a blank
  // is a candidate, and the line around it is judged whole.
  auto look = [&](const char* begin, const char* end) {
    const char* at = begin;
    while (at < end) {
      const char* hit = static_cast<const char*>(std::memchr(at, name[0], static_cast<std::size_t>(end - at)));
      if (hit == nullptr) return;
      if (static_cast<std::size_t>(end - hit) < name.size() || hit == begin || !isSpace(hit[-1]) ||
          std::memcmp(hit, name.data(), name.size()) != 0) {
        at = hit + 1;
        continue;
      }
      const void* before = ::memrchr(begin, '\n', static_cast<std::size_t>(hit - begin));
      const char* const start = before ? static_cast<const char*>(before) + 1 : begin;
      const void* after = std::memchr(hit, '\n', static_cast<std::size_t>(end - hit));
      const char* const stop = after ? static_cast<const char*>(after) : end;
      std::size_t length = static_cast<std::size_t>(stop - start);
      if (length < kMaxLine) {
        if (length > 0 && start[length - 1] == '\r') --length;
        const std::string_view line(start, length);
        if (recordEventName(line) == name) f(line);
      }
      at = stop + 1;
    }
  };
  std::size_t kept = 0;   // the start of a line, carried to the front
  bool dropping = false;  // the bytes read next continue a line over the limit
  while (true) {
    const std::size_t want = capacity - kept;
    const std::size_t n = std::fread(data + kept, 1, want, file);
    std::string error;
    if (n < want && std::ferror(file)) error = std::strerror(errno);
    if (n > 0 && spool != nullptr && std::fwrite(data + kept, 1, n, spool) != n) {
      return std::string("write temporary copy: ") + std::strerror(errno);
    }
    const bool last = n < want;
    const char* start = data;
    const char* const end = data + kept + n;
    if (dropping) {
      const void* nl = std::memchr(start, '\n', static_cast<std::size_t>(end - start));
      if (nl == nullptr) {
        if (last) return error;
        continue;
      }
      start = static_cast<const char*>(nl) + 1;
      dropping = false;
    }
    const void* lastNewline = ::memrchr(start, '\n', static_cast<std::size_t>(end - start));
    const char* const rest = lastNewline ? static_cast<const char*>(lastNewline) + 1 : start;
    look(start, rest);
    const std::size_t restSize = static_cast<std::size_t>(end - rest);
    if (last) {
      // The file's last line, without a newline.
      if (error.empty() && restSize > 0 && restSize < kMaxLine) look(rest, end);
      return error;
    }
    if (restSize >= kMaxLine) {
      dropping = true;
      kept = 0;
    } else {
      std::memmove(data, rest, restSize);
      kept = restSize;
    }
  }
}

std::optional<std::string_view> LineReader::next() {
  while (true) {
    if (block_ && at_ < block_->text.size()) {
      std::string_view rest = block_->text.substr(at_);
      const std::size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      at_ += nl == std::string_view::npos ? rest.size() : nl + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      return line;
    }
    block_ = blocks_.next();
    at_ = 0;
    if (!block_) return std::nullopt;
  }
}

}  // namespace callvane
