/*
 * Cuts a byte stream into lines, gathers "Name: value" lines into messages, and writes messages as
 * JSON or wire text. Bytes enter through feed; next hands buffered lines to line one by one until
 * an item is complete or the data runs out. Callers repeat next until it returns NeedMore or
 * Error. After Message, takeMessage must come before the following next, because later headers are
 * added to the same message_.
 */
#include "ami/ami_parser.h"

#include <algorithm>
#include <cstring>

namespace callvane {

void AmiParser::feed(std::string_view bytes) {
  // Drop what has been consumed before growing, so the buffer stays near
  // one line plus one read.
  if (begin_ > 0 && begin_ >= buffer_.size() / 2) {
    // scanned_ counts from begin_, not from the start of the buffer, so it stays right when the
    // front is erased.
    buffer_.erase(0, begin_);
    begin_ = 0;
  }
  buffer_.append(bytes);
}

AmiParser::Result AmiParser::next() {
  if (!error_.empty()) return Result::Error;
  while (true) {
    const char* data = buffer_.data() + begin_;
    const std::size_t available = buffer_.size() - begin_;
    // The search resumes where the last one stopped, so a long line arriving in many small reads
    // is not rescanned from its start.
    const void* lf = std::memchr(data + scanned_, '\n', available - scanned_);
    if (lf == nullptr) {
      scanned_ = available;
      // One byte over the limit still passes here: a line of exactly 65536 bytes may have its CR
      // in the buffer and its LF still to come.
      if (available > kMaxLine + 1) {
        error_ = "line longer than " + std::to_string(kMaxLine) + " bytes";
        return Result::Error;
      }
      return Result::NeedMore;
    }
    const std::size_t length = static_cast<const char*>(lf) - data;
    std::string_view text(data, length);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (text.size() > kMaxLine) {
      error_ = "line longer than " + std::to_string(kMaxLine) + " bytes";
      return Result::Error;
    }
    // The line counts as consumed before it is handled, yet text stays valid, because the buffer
    // changes only in feed.
    begin_ += length + 1;
    scanned_ = 0;
    const Result result = line(text);
    if (result != Result::NeedMore) return result;
  }
}

AmiParser::Result AmiParser::line(std::string_view text) {
  if (expectGreeting_) {
    expectGreeting_ = false;
    greeting_.assign(text);
    return Result::Greeting;
  }
  if (text.empty()) {
    // Blank lines between messages carry nothing.
    if (headers_ == 0) return Result::NeedMore;
    // The count includes free text lines, so a message made only of those still ends here, with no
    // headers kept.
    headers_ = 0;
    return Result::Message;
  }
  if (++headers_ > kMaxHeaders) {
    error_ = "message with more than " + std::to_string(kMaxHeaders) + " header lines";
    return Result::Error;
  }
  const std::size_t colon = text.find(':');
  // Free text lines (the body of a "Response: Follows") have no header name;
  // they are counted against the limit but not kept.
  if (colon == std::string_view::npos) return Result::NeedMore;
  std::string_view value = text.substr(colon + 1);
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  message_.add(text.substr(0, colon), value);
  return Result::NeedMore;
}

AmiMessage::AmiMessage(const StringMap& headers) {
  for (const auto& [name, value] : headers) add(name, value);
}

void AmiMessage::add(std::string_view name, std::string_view value) {
  if (headers_.empty()) {
    text_.reserve(512);
    headers_.reserve(24);
  }
  Header h;
  // Offsets, unlike pointers, survive a reallocation of text_. Adding "Event" and "Hangup" to an
  // empty message stores name 0, size 5, and value 5, size 6.
  h.name = static_cast<std::uint32_t>(text_.size());
  h.nameSize = static_cast<std::uint32_t>(name.size());
  text_.append(name);
  h.value = static_cast<std::uint32_t>(text_.size());
  h.valueSize = static_cast<std::uint32_t>(value.size());
  text_.append(value);
  headers_.push_back(h);
}

void AmiMessage::set(std::string_view name, std::string_view value) {
  // Only the entries go; their bytes stay in text_, so the offsets of the other headers remain
  // valid.
  std::erase_if(headers_, [&](const Header& h) { return this->name(h) == name; });
  add(name, value);
}

std::optional<std::string_view> AmiMessage::find(std::string_view name) const {
  for (auto it = headers_.rbegin(); it != headers_.rend(); ++it) {
    if (this->name(*it) == name) return value(*it);
  }
  return std::nullopt;
}

StringMap AmiMessage::toMap() const {
  StringMap map;
  for (const Header& h : headers_) map.insert_or_assign(std::string(name(h)), std::string(value(h)));
  return map;
}

std::string AmiMessage::json() const {
  // Names in ascending byte order; of a repeated name, the last value.
  // Every event passes here once, and an event has a few dozen headers: the
  // order is sorted on the stack (insertion sort keeps equal names in
  // arrival order), with no allocation; a long message takes the heap.
  constexpr std::size_t kOnStack = 64;
  std::uint32_t stackOrder[kOnStack];
  std::vector<std::uint32_t> heapOrder;
  const std::size_t count = headers_.size();
  std::uint32_t* order = stackOrder;
  if (count > kOnStack) {
    heapOrder.resize(count);
    order = heapOrder.data();
  }
  auto less = [&](std::uint32_t a, std::uint32_t b) {
    const std::string_view x = name(headers_[a]);
    const std::string_view y = name(headers_[b]);
    // Names mostly differ in their first byte: no call for those.
    if (!x.empty() && !y.empty() && x[0] != y[0]) {
      // Compared as unsigned to agree with string_view's own order; a signed char would put bytes
      // from 0x80 up before ASCII.
      return static_cast<unsigned char>(x[0]) < static_cast<unsigned char>(y[0]);
    }
    return x < y;
  };
  for (std::uint32_t i = 0; i < count; ++i) order[i] = i;
  if (count > kOnStack) {
    std::stable_sort(order, order + count, less);
  } else {
    for (std::size_t i = 1; i < count; ++i) {
      const std::uint32_t item = order[i];
      std::size_t at = i;
      for (; at > 0 && less(item, order[at - 1]); --at) order[at] = order[at - 1];
      order[at] = item;
    }
  }
  std::string out;
  out.reserve(text_.size() + 8 * count + 2);
  out.push_back('{');
  for (std::size_t i = 0; i < count; ++i) {
    const Header& h = headers_[order[i]];
    // Equal names are neighbours in arrival order, so only the last is written. For the names B,
    // A, B the order is 1, 0, 2, and entry 0 is skipped.
    if (i + 1 < count && name(headers_[order[i + 1]]) == name(h)) continue;
    // Tests what was written rather than i, since skipped repeats at the front would otherwise
    // leave a leading comma.
    if (out.size() > 1) out.push_back(',');
    appendJsonString(out, name(h));
    out.push_back(':');
    appendJsonString(out, value(h));
  }
  out.push_back('}');
  return out;
}

std::string appendAmiMessage(std::string& out, const StringMap& headers,
                             std::initializer_list<std::string_view> first) {
  auto breaks = [](std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; };
  for (const auto& [name, value] : headers) {
    if (breaks(name) || breaks(value)) return name.empty() ? std::string("(empty)") : name;
  }
  auto append = [&out](std::string_view name, std::string_view value) {
    out.append(name);
    out.append(": ");
    out.append(value);
    out.append("\r\n");
  };
  for (std::string_view name : first) {
    if (auto it = headers.find(name); it != headers.end()) append(it->first, it->second);
  }
  for (const auto& [name, value] : headers) {
    bool leading = false;
    for (std::string_view f : first) leading = leading || f == name;
    if (!leading) append(name, value);
  }
  out.append("\r\n");
  return {};
}

}  // namespace callvane
