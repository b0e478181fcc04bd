#include "ami/tester.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "common/log.h"
#include "common/thread_name.h"

namespace callvane {

namespace {

// Checks that `json` is an object of texts with keys in strictly ascending
// byte order (as every recorder writes it), appends its headers to `fields`
// and tells which of them are "Event" and "Linkedid" (as indexes into
// `fields`, or npos): such a payload travels to the processor as it stands,
// read once. The reader visits every key and every value, so what it
// accepts is a whole, valid object; whatever it does not accept goes the
// general way, which decides. `json` must be followed by SIMDJSON_PADDING
// readable bytes. The views point into the parser's buffer, valid until its
// next document. Pure: no logging, no output.
bool canonicalPayload(simdjson::ondemand::parser& parser, std::string_view json, std::vector<EventField>& fields,
                      std::size_t& event, std::size_t& linkedid) {
  const std::size_t first = fields.size();
  event = linkedid = std::string_view::npos;
  simdjson::ondemand::document doc;
  simdjson::ondemand::object object;
  const simdjson::padded_string_view padded(json.data(), json.size(), json.size() + simdjson::SIMDJSON_PADDING);
  if (parser.iterate(padded).get(doc) || doc.get_object().get(object)) return false;
  for (auto field : object) {
    std::string_view key;
    std::string_view value;
    if (field.unescaped_key().get(key) || field.value().get_string().get(value)) return false;
    if (fields.size() > first && compareFieldKeys(fields.back().key, key) >= 0) return false;
    if (key.size() == 5 && key == "Event") event = fields.size();
    if (key.size() == 8 && key == "Linkedid") linkedid = fields.size();
    fields.push_back({key, value});
  }
  // Nothing may follow the object.
  return doc.current_location().error() == simdjson::OUT_OF_BOUNDS;
}

static_assert(BlockReader::kPadding >= simdjson::SIMDJSON_PADDING);

class DiscardEvents final : public EventSink {
 public:
  void deliverParsed(std::string_view, std::string_view, std::span<const EventField>) override {}
  void deliver(const AmiEvent&) override {}
};

}  // namespace

// A block of record lines with the JSON of each AMI line read: made on the
// reader thread, used where the events are processed, then given back.
// Everything in it points into its own storage, so it may travel between
// threads.
struct Tester::ReadBlock {
  struct Line {
    std::string_view line;     // without newline and trailing CR
    std::string_view payload;  // from the first '{' to the end of the line
    // Set when the quick reader took the payload: its headers are
    // fields[firstField, firstField + fieldCount).
    bool read = false;
    bool hasLinkedid = false;
    std::string_view name;
    std::string_view linkedid;
    std::uint32_t firstField = 0;
    std::uint32_t fieldCount = 0;
  };

  explicit ReadBlock(std::size_t textCapacity)
      : strings(std::make_unique_for_overwrite<char[]>(textCapacity)), stringsCapacity(textCapacity) {}

  LineBlock lines;
  std::vector<Line> amiLines;      // the lines that start "AMI" and hold a '{'
  std::vector<EventField> fields;  // keys and values point into strings
  // The decoded keys and values. Decoding never makes a text longer, so
  // a block's texts fit in as many bytes as its lines.
  std::unique_ptr<char[]> strings;
  std::size_t stringsCapacity;
  std::size_t stringsUsed = 0;
  std::string error;  // a read error, in a block of its own after the last one
};

// A block of record lines, read on the reader thread and delivered where the
// events are processed; its storage goes back to the reader afterwards.
class Tester::Block final : public EventBatch {
 public:
  Block(Tester& tester, std::unique_ptr<ReadBlock> block, std::shared_ptr<ReadChannel> spare)
      : tester_(tester), block_(std::move(block)), spare_(std::move(spare)) {}
  ~Block() override {
    // Never waits: with no room the block is simply freed.
    if (spare_) spare_->trySend(std::move(block_));
  }
  void deliver(EventSink& sink) override { tester_.replay(*block_, sink); }

 private:
  Tester& tester_;
  std::unique_ptr<ReadBlock> block_;
  std::shared_ptr<ReadChannel> spare_;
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
  // Only answers matter here: the lines named "Variable" are searched for,
  // not every line cut and decoded.
  const std::string error =
      forEachLineNamed(file, "Variable", spool, [this](std::string_view line) { collectVariable(line); });
  if (!error.empty()) readFailed(error);

  std::FILE* events = spool ? spool : file;
  if (std::fseek(events, 0, SEEK_SET) != 0) readFailed(std::strerror(errno));
  {
    // Reading a block's lines and their JSON runs beside the processing of
    // the block before: on two cores the replay takes about the time of the
    // longer of the two instead of their sum.
    auto spare = std::make_shared<ReadChannel>(kBlocksQueued + 2, ChannelWait::Sleep);
    ReadChannel read(kBlocksQueued, ChannelWait::Sleep);
    std::thread reader([&read, &spare = *spare, events] {
      nameThisThread("callvane-read");
      readAhead(events, read, spare);
    });
    // However the replay ends here, the reader stops before the files close.
    struct Stop {
      ReadChannel& read;
      ReadChannel& spare;
      std::thread& thread;
      ~Stop() {
        read.close();
        spare.close();
        thread.join();
      }
    } stop{read, *spare, reader};
    bool open = true;
    while (open) {
      auto block = read.receive();
      if (!block) break;
      if (!(*block)->error.empty()) {
        handOver(std::make_unique<Failure>(*this, (*block)->error));
        break;
      }
      open = handOver(std::make_unique<Block>(*this, std::move(*block), spare));
    }
  }
  if (spool) std::fclose(spool);
  std::fclose(file);
}

void Tester::readAhead(std::FILE* events, ReadChannel& out, ReadChannel& spare) {
  BlockReader blocks(events, kReadBlockSize);
  simdjson::ondemand::parser parser;
  while (true) {
    std::unique_ptr<ReadBlock> block;
    if (auto used = spare.tryReceive()) block = std::move(*used);
    if (block) {
      if (block->lines.storage) blocks.recycle(std::move(block->lines.storage));
    } else {
      block = std::make_unique<ReadBlock>(kReadBlockSize + BlockReader::kMaxLine);
    }
    auto lines = blocks.next();
    if (!lines) {
      if (!blocks.error().empty()) {
        block->lines = LineBlock{};
        block->amiLines.clear();
        block->error = blocks.error();
        out.send(std::move(block));
      }
      break;
    }
    block->lines = std::move(*lines);
    readLines(parser, *block);
    if (!out.send(std::move(block))) return;
  }
  out.close();
}

void Tester::readLines(simdjson::ondemand::parser& parser, ReadBlock& block) {
  block.amiLines.clear();
  block.fields.clear();
  block.stringsUsed = 0;
  block.error.clear();
  // A line's payload is followed by the rest of the block, or by the block
  // storage's padding: simdjson may read ahead without a copy.
  const auto textBegin = reinterpret_cast<std::uintptr_t>(block.lines.text.data());
  const auto textEnd = textBegin + block.lines.text.size() + BlockReader::kPadding;
  auto inText = [&](std::string_view s) {
    const auto at = reinterpret_cast<std::uintptr_t>(s.data());
    return at >= textBegin && at < textEnd;
  };
  block.lines.forEachLine([&](std::string_view line, std::uint64_t) {
    if (line.size() < 3 || line.substr(0, 3) != "AMI") return;
    const std::size_t brace = line.find('{');
    if (brace == std::string_view::npos) return;
    ReadBlock::Line& entry = block.amiLines.emplace_back();
    entry.line = line;
    entry.payload = line.substr(brace);
    const std::size_t first = block.fields.size();
    std::size_t event = 0;
    std::size_t linkedid = 0;
    if (!canonicalPayload(parser, entry.payload, block.fields, event, linkedid)) {
      block.fields.resize(first);
      return;
    }
    // The parser's buffer holds the line's decoded texts one after the
    // other; its next document overwrites them: one copy of the stretch
    // they occupy keeps them with the block.
    const std::span<EventField> fields = std::span(block.fields).subspan(first);
    std::uintptr_t low = UINTPTR_MAX;
    std::uintptr_t high = 0;
    for (const EventField& field : fields) {
      for (const std::string_view s : {field.key, field.value}) {
        if (s.empty() || inText(s)) continue;
        low = std::min(low, reinterpret_cast<std::uintptr_t>(s.data()));
        high = std::max(high, reinterpret_cast<std::uintptr_t>(s.data() + s.size()));
      }
    }
    char* const to = block.strings.get() + block.stringsUsed;
    if (low < high) {
      if (high - low > block.stringsCapacity - block.stringsUsed) {
        block.fields.resize(first);  // cannot happen (see strings); decoded the general way
        return;
      }
      std::memcpy(to, reinterpret_cast<const char*>(low), high - low);
      block.stringsUsed += high - low;
    }
    auto keep = [&](std::string_view& s) {
      if (s.empty()) {
        s = std::string_view(to, 0);
      } else if (!inText(s)) {
        s = std::string_view(to + (reinterpret_cast<std::uintptr_t>(s.data()) - low), s.size());
      }
    };
    for (EventField& field : fields) {
      keep(field.key);
      keep(field.value);
    }
    entry.read = true;
    entry.firstField = static_cast<std::uint32_t>(first);
    entry.fieldCount = static_cast<std::uint32_t>(fields.size());
    if (event != std::string_view::npos) entry.name = fields[event - first].value;
    if (linkedid != std::string_view::npos) {
      entry.hasLinkedid = true;
      entry.linkedid = fields[linkedid - first].value;
    }
  });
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

void Tester::collectVariable(std::string_view line) {
  if (!parseLine(line, decoded_)) return;
  auto field = [&](const char* key) {
    auto it = decoded_.Data.find(key);
    return it == decoded_.Data.end() ? std::string() : it->second;
  };
  vars_[field("Channel")][field("Variable")] = field("Value");
}

void Tester::replay(const ReadBlock& block, EventSink& sink) {
  const std::span<const EventField> fields(block.fields);
  for (const ReadBlock::Line& entry : block.amiLines) {
    if (entry.read) {
      if (!EventFilter.empty() && entry.hasLinkedid && entry.linkedid != EventFilter) continue;
      echo(entry.line);
      sink.deliverParsed(entry.name, entry.payload, fields.subspan(entry.firstField, entry.fieldCount));
      continue;
    }
    // Unsorted or duplicated keys, or not an object of texts: decode the
    // usual way, which also skips what is not a valid record.
    if (!parseLine(entry.line, decoded_)) continue;
    if (!EventFilter.empty()) {
      auto it = decoded_.Data.find("Linkedid");
      if (it != decoded_.Data.end() && it->second != EventFilter) continue;
    }
    echo(entry.line);
    sink.deliver(AmiEvent(std::move(decoded_.Data)));
  }
  if (block.lines.droppedLine != 0) {
    log::error(
        "record line too long, skipped",
        {{"file", filename_}, {"line", block.lines.droppedLine}, {"limit", std::uint64_t{BlockReader::kMaxLine}}});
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
