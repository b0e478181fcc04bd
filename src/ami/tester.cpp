#include "ami/tester.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/log.h"

namespace callvane {

namespace {

// Whether key `a` comes before key `b` in byte order. Most neighbouring
// keys differ in their first byte, which settles it without a call.
bool keyBefore(std::string_view a, std::string_view b) {
  if (!a.empty() && !b.empty() && a.front() != b.front()) {
    return static_cast<unsigned char>(a.front()) < static_cast<unsigned char>(b.front());
  }
  return a < b;
}

// Appends code point `c` as UTF-8.
void appendUtf8(std::string& out, std::uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool hex4(const char* p, std::uint32_t& out) {
  out = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = p[i];
    out <<= 4;
    if (c >= '0' && c <= '9') {
      out |= static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      out |= static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      out |= static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      return false;
    }
  }
  return true;
}

// Reads a payload in the form the recorder writes, without a general JSON
// parser: one object, no blanks, keys and values all texts, keys strictly
// ascending. Gives up (false) on anything else, which then goes through
// simdjson, so a payload taken here means what simdjson would read. Texts
// without escapes are views into `json`; decoded ones live in `scratch`,
// which is never longer than `json` and so never moves while a line is read.
bool recordedPayload(std::string_view json, std::vector<EventField>& fields, std::string& scratch) {
  if (!json::validUtf8(json)) return false;
  const char* at = json.data();
  const char* const end = at + json.size();
  scratch.clear();
  scratch.reserve(json.size());
  auto text = [&](std::string_view& out) {
    if (at == end || *at != '"') return false;
    const char* const start = ++at;
    while (at != end && *at != '"' && *at != '\\' && static_cast<unsigned char>(*at) >= 0x20) ++at;
    if (at == end || static_cast<unsigned char>(*at) < 0x20) return false;
    if (*at == '"') {
      out = std::string_view(start, static_cast<std::size_t>(at - start));
      ++at;
      return true;
    }
    // Escapes: the text is decoded into scratch.
    const std::size_t from = scratch.size();
    scratch.append(start, static_cast<std::size_t>(at - start));
    while (true) {
      if (at == end || static_cast<unsigned char>(*at) < 0x20) return false;
      const char c = *at++;
      if (c == '"') break;
      if (c != '\\') {
        scratch += c;
        continue;
      }
      if (at == end) return false;
      const char e = *at++;
      switch (e) {
        case '"':
          scratch += '"';
          break;
        case '\\':
          scratch += '\\';
          break;
        case '/':
          scratch += '/';
          break;
        case 'b':
          scratch += '\b';
          break;
        case 'f':
          scratch += '\f';
          break;
        case 'n':
          scratch += '\n';
          break;
        case 'r':
          scratch += '\r';
          break;
        case 't':
          scratch += '\t';
          break;
        case 'u': {
          std::uint32_t code = 0;
          if (end - at < 4 || !hex4(at, code)) return false;
          at += 4;
          if (code >= 0xDC00 && code <= 0xDFFF) return false;  // a lone low surrogate
          if (code >= 0xD800 && code <= 0xDBFF) {
            std::uint32_t low = 0;
            if (end - at < 6 || at[0] != '\\' || at[1] != 'u' || !hex4(at + 2, low) || low < 0xDC00 || low > 0xDFFF) {
              return false;
            }
            at += 6;
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          }
          appendUtf8(scratch, code);
          break;
        }
        default:
          return false;
      }
    }
    out = std::string_view(scratch.data() + from, scratch.size() - from);
    return true;
  };
  fields.clear();
  if (at == end || *at++ != '{') return false;
  if (at != end && *at == '}') return ++at == end;
  while (true) {
    EventField field;
    if (!text(field.key) || at == end || *at++ != ':' || !text(field.value)) return false;
    if (!fields.empty() && !keyBefore(fields.back().key, field.key)) return false;
    fields.push_back(field);
    if (at == end) return false;
    const char c = *at++;
    if (c == '}') return at == end;
    if (c != ',') return false;
  }
}

// The same check through simdjson, for payloads in any other valid form
// (blanks, say). `json` must be followed by SIMDJSON_PADDING readable bytes.
bool canonicalPayload(simdjson::dom::parser& parser, std::string_view json, std::vector<EventField>& fields) {
  simdjson::dom::element doc;
  simdjson::dom::object object;
  fields.clear();
  if (parser.parse(json.data(), json.size(), false).get(doc) || doc.get(object)) return false;
  for (auto field : object) {
    std::string_view value;
    if (field.value.get(value)) return false;
    if (!fields.empty() && !keyBefore(fields.back().key, field.key)) return false;
    fields.push_back({field.key, value});
  }
  return true;
}

// The "Event" and "Linkedid" headers of a checked payload.
void pickHeaders(std::span<const EventField> fields, std::string_view& event,
                 std::optional<std::string_view>& linkedid) {
  event = {};
  linkedid.reset();
  for (const EventField& field : fields) {
    if (field.key == "Event") event = field.value;
    if (field.key == "Linkedid") linkedid = field.value;
  }
}

// Whether the line is an AMI record named "Variable": the second word, as
// recordEventName finds it, without walking every line byte by byte.
bool isVariableLine(std::string_view line) {
  if (line.size() < 3 || line.substr(0, 3) != "AMI") return false;
  constexpr std::string_view kName = "Variable";
  // A line without the word anywhere cannot be one; most lines are ruled
  // out by this one search.
  if (line.find(kName) == std::string_view::npos) return false;
  return recordEventName(line) == kName;
}

static_assert(BlockReader::kPadding >= simdjson::SIMDJSON_PADDING);

class DiscardEvents final : public EventSink {
 public:
  void deliverParsed(std::string_view, std::string_view, std::span<const EventField>) override {}
  void deliver(const AmiEvent&) override {}
};

}  // namespace

// A block of record lines, parsed and delivered on the dispatcher thread.
class Tester::Block final : public EventBatch {
 public:
  Block(Tester& tester, LineBlock lines) : tester_(tester), lines_(std::move(lines)) {}
  void deliver(EventSink& sink) override { tester_.replay(lines_, sink); }

 private:
  Tester& tester_;
  LineBlock lines_;
};

// A read error in the second pass, reported after the events read before it.
class Tester::Failure final : public EventBatch {
 public:
  Failure(Tester& tester, std::string reason) : tester_(tester), reason_(std::move(reason)) {}
  void deliver(EventSink&) override { tester_.readFailed(reason_); }

 private:
  Tester& tester_;
  std::string reason_;
};

void Tester::readFailed(const std::string& reason) {
  if (!DisableOutput) std::fflush(stdout);
  log::fatal("cannot read test file", {{"error", "read " + filename_ + ": " + reason}});
}

void Tester::Listen() {
  std::FILE* file = std::fopen(filename_.c_str(), "rb");
  if (!file) {
    log::fatal("cannot read test file", {{"error", "open " + filename_ + ": " + std::strerror(errno)}});
  }
  if (!DisableOutput) {
    log::info("starting analyze file...", {{"file", filename_}});
    // The echo copies the whole file to standard output. Into a file or a
    // pipe, a buffer of the usual 4 KiB would cost a write per few lines;
    // a terminal keeps its line buffering. Log lines go through the same
    // stream, so they stay in their place among the echoed lines.
    if (!::isatty(::fileno(stdout))) {
      static char echoBuffer[1 << 20];
      std::fflush(stdout);
      std::setvbuf(stdout, echoBuffer, _IOFBF, sizeof echoBuffer);
    }
  }

  // A pipe gives its bytes once: the first pass keeps a copy to replay from.
  std::FILE* spool = nullptr;
  if (::lseek(::fileno(file), 0, SEEK_CUR) < 0) {
    spool = std::tmpfile();
    if (!spool) readFailed(std::string("cannot make a temporary copy: ") + std::strerror(errno));
  }
  {
    BlockReader blocks(file);
    if (spool) blocks.spoolTo(spool);
    while (auto block = blocks.next()) collectVariables(*block);
    if (!blocks.error().empty()) readFailed(blocks.error());
  }

  std::FILE* events = spool ? spool : file;
  if (std::fseek(events, 0, SEEK_SET) != 0) readFailed(std::strerror(errno));
  {
    BlockReader blocks(events);
    bool open = true;
    while (open) {
      auto block = blocks.next();
      if (!block) break;
      open = handOver(std::make_unique<Block>(*this, std::move(*block)));
    }
    if (open && !blocks.error().empty()) handOver(std::make_unique<Failure>(*this, blocks.error()));
  }
  if (spool) std::fclose(spool);
  std::fclose(file);
}

bool Tester::handOver(std::unique_ptr<EventBatch> batch) {
  if (deliver_) {
    deliver_(std::move(batch));
    return true;
  }
  if (defaultChannel_) return defaultChannel_->send(std::move(batch));
  DiscardEvents nobody;
  batch->deliver(nobody);
  return true;
}

void Tester::collectVariables(const LineBlock& block) {
  block.forEachLine([&](std::string_view line, std::uint64_t) {
    // Only answers matter here; decoding every event twice would double the replay's cost.
    if (!isVariableLine(line)) return;
    if (!parseLine(line, decoded_)) return;
    auto field = [&](const char* key) {
      auto it = decoded_.Data.find(key);
      return it == decoded_.Data.end() ? std::string() : it->second;
    };
    vars_[field("Channel")][field("Variable")] = field("Value");
  });
}

void Tester::replay(const LineBlock& block, EventSink& sink) {
  // A line's payload is followed by the rest of the block, or by the block
  // storage's padding: simdjson may read ahead without a copy.
  block.forEachLine([&](std::string_view line, std::uint64_t) {
    if (line.size() < 3 || line.substr(0, 3) != "AMI") return;
    const std::size_t brace = line.find('{');
    if (brace == std::string_view::npos) return;
    const std::string_view payload = line.substr(brace);
    if (recordedPayload(payload, fields_, scratch_) || canonicalPayload(json_, payload, fields_)) {
      std::string_view name;
      std::optional<std::string_view> linkedid;
      pickHeaders(fields_, name, linkedid);
      if (!EventFilter.empty() && linkedid && *linkedid != EventFilter) return;
      echo(line);
      sink.deliverParsed(name, payload, fields_);
      return;
    }
    // Unsorted or duplicated keys, or not an object of texts: decode the
    // usual way, which also skips what is not a valid record.
    if (!parseLine(line, decoded_)) return;
    if (!EventFilter.empty()) {
      auto it = decoded_.Data.find("Linkedid");
      if (it != decoded_.Data.end() && it->second != EventFilter) return;
    }
    echo(line);
    sink.deliver(AmiEvent(std::move(decoded_.Data)));
  });
  if (block.droppedLine != 0) {
    log::error("record line too long, skipped",
               {{"file", filename_},
                {"line", block.droppedLine},
                {"limit", std::uint64_t{BlockReader::kMaxLine}}});
  }
  if (!DisableOutput) std::fflush(stdout);
}

void Tester::echo(std::string_view line) {
  if (DisableOutput) return;
  // Most lines are followed by their newline in the block: one write each.
  if (line.data()[line.size()] == '\n') {
    std::fwrite(line.data(), 1, line.size() + 1, stdout);
  } else {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
  }
}

std::pair<std::string, bool> Tester::GetChannelVar(const std::string& channel, const std::string& variable) {
  auto c = vars_.find(channel);
  if (c == vars_.end()) return {"", false};
  auto v = c->second.find(variable);
  if (v == c->second.end()) return {"", false};
  return {v->second, true};
}

}  // namespace callvane
