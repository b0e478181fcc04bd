#include "ami/tester.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/held_output.h"
#include "common/log.h"

namespace callvane {

namespace {

// Checks that `json` is an object of texts with keys in strictly ascending
// byte order (as every recorder writes it), collects its headers into
// `fields` and picks out its "Event" and "Linkedid": such a payload travels
// to the processor as it stands, read once. The reader visits every key and
// every value, so what it accepts is a whole, valid object; whatever it
// does not accept goes the general way, which decides. `json` must be
// followed by SIMDJSON_PADDING readable bytes.
bool canonicalPayload(simdjson::ondemand::parser& parser, std::string_view json, std::vector<EventField>& fields,
                      std::string_view& event, std::optional<std::string_view>& linkedid) {
  fields.clear();
  event = {};
  linkedid.reset();
  simdjson::ondemand::document doc;
  simdjson::ondemand::object object;
  const simdjson::padded_string_view padded(json.data(), json.size(), json.size() + simdjson::SIMDJSON_PADDING);
  if (parser.iterate(padded).get(doc) || doc.get_object().get(object)) return false;
  for (auto field : object) {
    std::string_view key;
    std::string_view value;
    if (field.unescaped_key().get(key) || field.value().get_string().get(value)) return false;
    if (!fields.empty() && compareFieldKeys(fields.back().key, key) >= 0) return false;
    fields.push_back({key, value});
    if (key.size() == 5 && key == "Event") event = value;
    if (key.size() == 8 && key == "Linkedid") linkedid = value;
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
      holdEcho_ = true;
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

void Tester::collectVariable(std::string_view line) {
  if (!parseLine(line, decoded_)) return;
  auto field = [&](const char* key) {
    auto it = decoded_.Data.find(key);
    return it == decoded_.Data.end() ? std::string() : it->second;
  };
  vars_[field("Channel")][field("Variable")] = field("Value");
}

void Tester::replay(const LineBlock& block, EventSink& sink) {
  // Held echo lines go out before any entry this thread logs meanwhile.
  struct HoldEcho {
    explicit HoldEcho(Tester& t) : tester(t) {
      log::setHeldOutput([](void* self) { static_cast<Tester*>(self)->flushEcho(); }, &tester);
    }
    ~HoldEcho() {
      tester.flushEcho();
      log::setHeldOutput(nullptr, nullptr);
    }
    Tester& tester;
  };
  const HoldEcho hold(*this);
  // A line's payload is followed by the rest of the block, or by the block
  // storage's padding: simdjson may read ahead without a copy.
  block.forEachLine([&](std::string_view line, std::uint64_t) {
    if (line.size() < 3 || line.substr(0, 3) != "AMI") return;
    const std::size_t brace = line.find('{');
    if (brace == std::string_view::npos) return;
    const std::string_view payload = line.substr(brace);
    std::string_view name;
    std::optional<std::string_view> linkedid;
    if (canonicalPayload(json_, payload, fields_, name, linkedid)) {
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
  flushEcho();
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
  // Most lines are followed by their newline in the block and come right
  // after the line echoed before: they join the run held back.
  const char* const end = line.data() + line.size();
  if (*end == '\n') {
    if (!holdEcho_) {
      std::fwrite(line.data(), 1, line.size() + 1, stdout);
      return;
    }
    if (line.data() != echoTo_) {
      flushEcho();
      echoFrom_ = line.data();
    }
    echoTo_ = end + 1;
    return;
  }
  flushEcho();
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
}

void Tester::flushEcho() {
  if (echoFrom_ == echoTo_) return;
  const char* at = echoFrom_;
  const auto size = static_cast<std::size_t>(echoTo_ - echoFrom_);
  echoFrom_ = echoTo_ = nullptr;
  // A short run (lines picked out by a filter) is cheaper through the
  // stdio buffer than a write of its own; a long one goes straight out,
  // after what the buffer holds.
  constexpr std::size_t kDirect = 16 * 1024;
  if (size < kDirect) {
    std::fwrite(at, 1, size, stdout);
    return;
  }
  std::fflush(stdout);
  const int fd = ::fileno(stdout);
  for (std::size_t left = size; left > 0;) {
    const ssize_t n = ::write(fd, at, left);
    if (n < 0 && errno == EINTR) continue;
    // Like a failed fwrite of the echo: the replay goes on.
    if (n <= 0) return;
    at += n;
    left -= static_cast<std::size_t>(n);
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
