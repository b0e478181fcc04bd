// The generated day of calls the replay benches play: copies of the
// hand-made samples (samples/*.log), each with its own Uniqueids, Linkedids,
// channel sequence numbers and bridge ids, merged in time order.
//
// Mix in a hundred calls: internal calls answered (45), not answered (10),
// busy (5) and cancelled by the caller (10), incoming trunk calls through a
// Local-channel queue (24), blind (3) and attended (3) transfers. The
// recorded channel-variable answers ("Variable" lines) are left out: the
// replay reader keeps every answer of the file in memory, which would grow
// with the file rather than with the model.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <queue>
#include <regex>
#include <string>
#include <vector>

#include "common/time.h"

#ifndef CALLVANE_SOURCE_DIR
#define CALLVANE_SOURCE_DIR "."
#endif

namespace callvane::bench {

// A piece of a template line: literal text, or a value rewritten per copy.
struct Piece {
  enum Kind { kText, kUniqueid, kSequence, kBridge, kTime, kPrefixTime } kind = kText;
  std::string text;  // kText
  int index = 0;     // ids: the id's number within its template
};

struct TemplateLine {
  std::int64_t offsetMillis = 0;  // after the template's first event
  std::vector<Piece> pieces;
};

struct Template {
  std::string name;
  int weight = 0;  // in a hundred calls
  std::int64_t lengthMillis = 0;
  std::vector<TemplateLine> lines;
};

inline std::int64_t parseMillis(const std::string& rfc3339) {
  auto t = Time::parse(rfc3339);
  return t ? t->unixNanos / 1'000'000 : 0;
}

inline Template load(const std::string& file, int weight) {
  Template t;
  t.name = file;
  t.weight = weight;
  std::ifstream in(std::string(CALLVANE_SOURCE_DIR) + "/samples/" + file);
  // Ids: Uniqueid/Linkedid, a channel's sequence number, a bridge's UUID,
  // and the two times of a record line.
  static const std::regex token(
      R"((\b\d{10}\.\d+\b)|([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})|-([0-9a-f]{8})(?=[";])|("Time":")([^"]+)|^(AMI\[)([^\]]+))");
  std::vector<std::string> uniqueids, sequences, bridges;
  auto indexOf = [](std::vector<std::string>& seen, const std::string& value) {
    auto it = std::find(seen.begin(), seen.end(), value);
    if (it != seen.end()) return static_cast<int>(it - seen.begin());
    seen.push_back(value);
    return static_cast<int>(seen.size() - 1);
  };
  std::int64_t first = -1;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("AMI[", 0) != 0 || line.find("] Variable ") != std::string::npos) continue;
    TemplateLine out;
    std::size_t at = 0;
    for (std::sregex_iterator it(line.begin(), line.end(), token), end; it != end; ++it) {
      const std::smatch& m = *it;
      out.pieces.push_back({Piece::kText, line.substr(at, m.position() - at), 0});
      if (m[1].matched) {
        out.pieces.push_back({Piece::kUniqueid, "", indexOf(uniqueids, m[1])});
      } else if (m[2].matched) {
        out.pieces.push_back({Piece::kBridge, "", indexOf(bridges, m[2])});
      } else if (m[3].matched) {
        out.pieces.push_back({Piece::kText, "-", 0});
        out.pieces.push_back({Piece::kSequence, "", indexOf(sequences, m[3])});
      } else if (m[4].matched) {
        out.pieces.push_back({Piece::kText, m[4], 0});
        const std::int64_t millis = parseMillis(m[5]);
        if (first < 0) first = millis;
        out.offsetMillis = millis - first;
        out.pieces.push_back({Piece::kTime, "", 0});
      } else {
        out.pieces.push_back({Piece::kText, m[6], 0});
        out.pieces.push_back({Piece::kPrefixTime, "", 0});
      }
      at = m.position() + m.length();
    }
    out.pieces.push_back({Piece::kText, line.substr(at), 0});
    t.lengthMillis = std::max(t.lengthMillis, out.offsetMillis);
    t.lines.push_back(std::move(out));
  }
  if (uniqueids.size() > 64 || sequences.size() > 64 || bridges.size() > 64) std::abort();
  return t;
}

// The day starts 2024-03-01 00:00 at +03:00.
constexpr std::int64_t kDayStartMillis = 1709240400000;  // 2024-03-01T00:00:00+03:00
constexpr int kZoneSeconds = 3 * 3600;

inline void appendTime(std::string& out, std::int64_t millis, bool fraction) {
  const std::time_t local = static_cast<std::time_t>(millis / 1000 + kZoneSeconds);
  std::tm tm{};
  gmtime_r(&local, &tm);
  char buffer[96];
  if (fraction) {
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03d000+03:00", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(millis % 1000));
  } else {
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d+03:00", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  }
  out += buffer;
}

inline void appendLine(std::string& out, const TemplateLine& line, long copy, std::int64_t startMillis) {
  char buffer[64];
  const long id = copy * 64;
  for (const Piece& p : line.pieces) {
    switch (p.kind) {
      case Piece::kText:
        out += p.text;
        break;
      case Piece::kUniqueid:
        std::snprintf(buffer, sizeof buffer, "1709240400.%ld", id + p.index);
        out += buffer;
        break;
      case Piece::kSequence:
        std::snprintf(buffer, sizeof buffer, "%08lx", id + p.index);
        out += buffer;
        break;
      case Piece::kBridge:
        std::snprintf(buffer, sizeof buffer, "00000000-0000-4000-8000-%012lx", id + p.index);
        out += buffer;
        break;
      case Piece::kTime:
        appendTime(out, startMillis + line.offsetMillis, true);
        break;
      case Piece::kPrefixTime:
        appendTime(out, startMillis + line.offsetMillis, false);
        break;
    }
  }
  out += '\n';
}

struct Generated {
  long calls = 0;
  long events = 0;
};

// Writes `calls` calls, one starting every `gapMillis`, merged in time order.
inline Generated generate(const std::string& path, long calls, std::int64_t gapMillis) {
  std::vector<Template> templates = {
      load("internal_answered.log", 45),       load("internal_no_answer.log", 10), load("internal_busy.log", 5),
      load("internal_caller_cancels.log", 10), load("incoming_queue.log", 24),     load("blind_transfer.log", 3),
      load("attended_transfer.log", 3),
  };
  std::vector<const Template*> mix;  // a hundred slots, by weight
  for (const auto& t : templates) {
    for (int i = 0; i < t.weight; ++i) mix.push_back(&t);
  }
  struct Running {
    std::int64_t next;  // time of the next line
    long copy;
    std::size_t line;
    std::int64_t start;
    const Template* t;
    bool operator>(const Running& o) const { return next != o.next ? next > o.next : copy > o.copy; }
  };
  std::priority_queue<Running, std::vector<Running>, std::greater<>> running;
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (!out) std::abort();
  std::string buffer;
  Generated g;
  long started = 0;
  std::uint64_t pick = 0x9e3779b97f4a7c15ull;
  for (;;) {
    const std::int64_t nextStart = kDayStartMillis + started * gapMillis;
    if (started < calls && (running.empty() || nextStart <= running.top().next)) {
      pick ^= pick << 13, pick ^= pick >> 7, pick ^= pick << 17;  // xorshift: a fixed, even mix
      const Template* t = mix[pick % mix.size()];
      running.push({nextStart, started, 0, nextStart, t});
      ++started;
      continue;
    }
    if (running.empty()) break;
    Running r = running.top();
    running.pop();
    appendLine(buffer, r.t->lines[r.line], r.copy, r.start);
    ++g.events;
    if (++r.line < r.t->lines.size()) {
      r.next = r.start + r.t->lines[r.line].offsetMillis;
      running.push(r);
    } else {
      ++g.calls;
    }
    if (buffer.size() > (1 << 20)) {
      std::fwrite(buffer.data(), 1, buffer.size(), out);
      buffer.clear();
    }
  }
  std::fwrite(buffer.data(), 1, buffer.size(), out);
  std::fclose(out);
  return g;
}

}  // namespace callvane::bench
