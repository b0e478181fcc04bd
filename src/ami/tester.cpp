#include "ami/tester.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/log.h"

namespace callvane {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The second whitespace-separated word of a line: a record's event name.
std::string_view eventName(std::string_view line) {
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

// Checks that `json` is an object of texts with keys in strictly ascending
// byte order (as every recorder writes it) and picks out the two headers the
// replay needs. Such a payload can travel to the processor as it stands.
bool canonicalPayload(simdjson::dom::parser& parser, std::string_view json, std::string_view& event,
                      std::optional<std::string_view>& linkedid) {
  simdjson::dom::element doc;
  simdjson::dom::object object;
  if (parser.parse(json.data(), json.size()).get(doc) || doc.get(object)) return false;
  std::string_view previous;
  bool first = true;
  event = {};
  linkedid.reset();
  for (auto field : object) {
    std::string_view value;
    if (field.value.get(value)) return false;
    if (!first && !(previous < field.key)) return false;
    first = false;
    previous = field.key;
    if (field.key == "Event") event = value;
    if (field.key == "Linkedid") linkedid = value;
  }
  return true;
}

}  // namespace

bool parseLine(std::string_view line, TestEvent& event) {
  if (line.size() < 3 || line.substr(0, 3) != "AMI") return false;
  const std::string_view name = eventName(line);
  const std::size_t brace = line.find('{');
  if (brace == std::string_view::npos) return false;
  auto data = decodeStringMap(line.substr(brace));
  if (!data) return false;
  event.Event.assign(name);
  event.Data = std::move(*data);
  return true;
}

LineReader::LineReader(std::FILE* file) : file_(file), buffer_(2 * kMaxLine) {}

std::optional<std::string_view> LineReader::next() {
  while (!stopped_) {
    const char* data = buffer_.data();
    if (const void* nl = std::memchr(data + begin_, '\n', end_ - begin_)) {
      const std::size_t at = static_cast<const char*>(nl) - data;
      std::size_t len = at - begin_;
      if (len >= kMaxLine) break;
      const std::size_t start = begin_;
      begin_ = at + 1;
      if (len > 0 && data[start + len - 1] == '\r') --len;
      return std::string_view(data + start, len);
    }
    if (end_ - begin_ >= kMaxLine) break;
    if (eof_) {
      if (begin_ == end_) break;
      std::size_t len = end_ - begin_;
      const std::size_t start = begin_;
      begin_ = end_;
      if (data[start + len - 1] == '\r') --len;
      return std::string_view(data + start, len);
    }
    // Keep the partial line and read more behind it.
    std::memmove(buffer_.data(), data + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    const std::size_t n = std::fread(buffer_.data() + end_, 1, buffer_.size() - end_, file_);
    end_ += n;
    if (n == 0) {
      if (std::ferror(file_)) break;
      eof_ = true;
    }
  }
  stopped_ = true;
  return std::nullopt;
}

void Tester::Listen() {
  std::FILE* file = std::fopen(filename_.c_str(), "rb");
  if (!file) {
    log::fatal("cannot read test file", {{"error", "open " + filename_ + ": " + std::strerror(errno)}});
  }
  if (!DisableOutput) log::info("starting analyze file...", {{"file", filename_}});

  {
    LineReader lines(file);
    TestEvent event;
    while (auto line = lines.next()) {
      // Only answers matter here; decoding every event twice would double the replay's cost.
      if (line->substr(0, 3) != "AMI" || eventName(*line) != "Variable") continue;
      if (!parseLine(*line, event)) continue;
      auto field = [&](const char* key) {
        auto it = event.Data.find(key);
        return it == event.Data.end() ? std::string() : it->second;
      };
      vars_[field("Channel")][field("Variable")] = field("Value");
    }
  }

  std::rewind(file);
  {
    LineReader lines(file);
    TestEvent event;
    simdjson::dom::parser parser;
    while (auto line = lines.next()) {
      if (line->size() < 3 || line->substr(0, 3) != "AMI") continue;
      const std::size_t brace = line->find('{');
      if (brace == std::string_view::npos) continue;
      const std::string_view payload = line->substr(brace);
      std::string_view name;
      std::optional<std::string_view> linkedid;
      AmiEvent delivery;
      if (canonicalPayload(parser, payload, name, linkedid)) {
        delivery = AmiEvent::encoded(std::string(name), std::string(payload));
      } else {
        // Unsorted or duplicated keys, or not an object of texts: decode the
        // usual way, which also skips what is not a valid record.
        if (!parseLine(*line, event)) continue;
        auto it = event.Data.find("Linkedid");
        linkedid.reset();
        if (it != event.Data.end()) linkedid = it->second;
        delivery = AmiEvent(std::move(event.Data));
      }
      if (!EventFilter.empty() && linkedid && *linkedid != EventFilter) continue;
      if (!DisableOutput) {
        std::fwrite(line->data(), 1, line->size(), stdout);
        std::fputc('\n', stdout);
      }
      if (defaultChannel_) defaultChannel_->send(std::move(delivery));
    }
  }
  std::fflush(stdout);
  std::fclose(file);
}

std::pair<std::string, bool> Tester::GetChannelVar(const std::string& channel, const std::string& variable) {
  auto c = vars_.find(channel);
  if (c == vars_.end()) return {"", false};
  auto v = c->second.find(variable);
  if (v == c->second.end()) return {"", false};
  return {v->second, true};
}

}  // namespace callvane
