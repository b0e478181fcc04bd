/*
 * Collects histogram observations and renders registered metrics as text with HELP and TYPE
 * headers. Registration passes through `Registry::find()`, which checks the names and bounds and
 * looks for an existing family. `render()` then walks the families in registration order under the
 * registry's lock, and each one appends its own sample lines through the shared helpers. Histogram
 * updates are relaxed atomic additions that take no lock, so a rendering can overlap them.
 */
#include "common/metrics.h"

#include <algorithm>
#include <charconv>

namespace callvane::metrics {
namespace {

using std::chrono::nanoseconds;

// Used for both metric and label names. ASCII letters, digits and underscores are accepted, but a
// digit cannot come first: `a1` passes and `1a` does not.
bool validName(std::string_view name) {
  if (name.empty()) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(name.front())) return false;
  return std::all_of(name.begin(), name.end(), [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

const char* typeName(detail::Kind kind) {
  switch (kind) {
    case detail::Kind::Counter:
      return "counter";
    case detail::Kind::Histogram:
      return "histogram";
    // Covers callback gauges too, as readers of the output see no difference between the two
    // kinds.
    default:
      return "gauge";
  }
}

// HELP texts escape backslash and newline; label values also the double quote.
void appendEscaped(std::string& out, std::string_view text, bool quote) {
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quote && c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

void appendNumber(std::string& out, double value) {
  char buf[32];
  // Writes the shortest text that reads back as the same double, whatever the locale: 0.0025 stays
  // `0.0025`, while 0.0005 becomes `5e-04`. Such text needs at most 24 characters, so the buffer
  // is large enough.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
}

// Integers have their own overloads so that large counts print exactly. A double cannot hold every
// integer above 2^53.
void appendNumber(std::string& out, std::int64_t value) { out += std::to_string(value); }
void appendNumber(std::string& out, std::uint64_t value) { out += std::to_string(value); }

double seconds(nanoseconds d) { return static_cast<double>(d.count()) / 1e9; }

// name{a="x",b="y"[,le="..."]} without the value. No braces without labels.
void appendSeries(std::string& out, std::string_view name, std::string_view suffix,
                  const std::vector<std::string>& labelNames, const std::string* labelValues,
                  const std::string* le = nullptr) {
  out += name;
  out += suffix;
  // `labelValues` is not touched when there are no label names, so callers may pass null then.
  // Otherwise it must point to one value per name, in the same order.
  if (labelNames.empty() && !le) return;
  out += '{';
  for (std::size_t i = 0; i < labelNames.size(); ++i) {
    if (i) out += ',';
    out += labelNames[i];
    out += "=\"";
    appendEscaped(out, labelValues[i], true);
    out += '"';
  }
  if (le) {
    // The comma is needed only after ordinary labels. `le` is not escaped, as callers here pass a
    // number or `+Inf`.
    if (!labelNames.empty()) out += ',';
    out += "le=\"";
    out += *le;
    out += '"';
  }
  out += '}';
}

// One sample line: the series, a space, the value.
template <typename Number>
void appendSample(std::string& out, std::string_view name, std::string_view suffix,
                  const std::vector<std::string>& labelNames, const std::string* labelValues, Number value,
                  const std::string* le = nullptr) {
  appendSeries(out, name, suffix, labelNames, labelValues, le);
  out += ' ';
  appendNumber(out, value);
  out += '\n';
}

}  // namespace

// One slot more than there are bounds, for durations above the last one. The array size is read
// from the member `bounds_`, which must therefore be declared before `buckets_`.
Histogram::Histogram(std::vector<nanoseconds> bounds)
    : bounds_(std::move(bounds)), buckets_(new std::atomic<std::uint64_t>[bounds_.size() + 1]) {
  for (std::size_t i = 0; i <= bounds_.size(); ++i) buckets_[i].store(0, std::memory_order_relaxed);
}

// Adds to a single bucket; totals are formed later in `snapshot()`. With bounds of 1 and 5 ms, 1
// ms goes to slot 0, 3 ms to slot 1 and 9 ms to the extra slot 2.
void Histogram::observe(nanoseconds duration) noexcept {
  // The first bound not below the value: a bound includes values equal to it.
  const auto slot = std::lower_bound(bounds_.begin(), bounds_.end(), duration) - bounds_.begin();
  buckets_[static_cast<std::size_t>(slot)].fetch_add(1, std::memory_order_relaxed);
  // A separate atomic step from the bucket count, so a snapshot taken in between may include the
  // count but not yet the duration.
  sumNanos_.fetch_add(duration.count(), std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::snapshot() const {
  Snapshot s;
  s.cumulative.reserve(bounds_.size() + 1);
  std::uint64_t total = 0;
  for (std::size_t i = 0; i <= bounds_.size(); ++i) {
    // Bucket counts of 2, 0 and 1 become 2, 2 and 3. The last entry is the total, so no separate
    // counter has to agree with it.
    total += buckets_[i].load(std::memory_order_relaxed);
    s.cumulative.push_back(total);
  }
  s.sum = nanoseconds(sumNanos_.load(std::memory_order_relaxed));
  return s;
}

std::vector<nanoseconds> latencyBuckets() {
  using std::chrono::microseconds;
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  // Strictly increasing and positive, as `find()` demands. Inside this function `seconds` means
  // the chrono type, hiding the conversion helper above.
  return {microseconds(500), milliseconds(1), milliseconds(2) + microseconds(500), milliseconds(5),
          milliseconds(10),  milliseconds(25), milliseconds(50),  milliseconds(100),
          milliseconds(250), milliseconds(500), seconds(1),       milliseconds(2500),
          seconds(5),        seconds(10)};
}

namespace detail {

void renderSample(std::string& out, const std::string& name, const std::vector<std::string>& labelNames,
                  const std::string* labelValues, const Counter& counter) {
  appendSample(out, name, "", labelNames, labelValues, counter.value());
}

void renderSample(std::string& out, const std::string& name, const std::vector<std::string>& labelNames,
                  const std::string* labelValues, const Gauge& gauge) {
  appendSample(out, name, "", labelNames, labelValues, gauge.value());
}

void renderSample(std::string& out, const std::string& name, const std::vector<std::string>& labelNames,
                  const std::string* labelValues, const Histogram& histogram) {
  // One snapshot serves all the lines, so the `+Inf` bucket and `_count` always show the same
  // number.
  const auto snap = histogram.snapshot();
  const auto& bounds = histogram.bounds();
  std::string le;
  // Runs one step past the bounds to write the `+Inf` bucket, which also makes `cumulative.back()`
  // valid when there are no bounds.
  for (std::size_t i = 0; i <= bounds.size(); ++i) {
    le.clear();
    if (i < bounds.size()) {
      appendNumber(le, seconds(bounds[i]));
    } else {
      le = "+Inf";
    }
    appendSample(out, name, "_bucket", labelNames, labelValues, snap.cumulative[i], &le);
  }
  appendSample(out, name, "_sum", labelNames, labelValues, seconds(snap.sum));
  appendSample(out, name, "_count", labelNames, labelValues, snap.cumulative.back());
}

}  // namespace detail

struct Registry::CallbackGauge final : detail::FamilyBase {
  CallbackGauge(std::string name, std::string help, std::function<std::int64_t()> read)
      : FamilyBase(detail::Kind::GaugeCallback, std::move(name), std::move(help), {}), read(std::move(read)) {}

  // The value is read at rendering time, while `render()` holds the registry's lock. A slow
  // callback therefore delays registration. Null label values are fine because this family has no
  // label names.
  void renderSamples(std::string& out) const override { appendSample(out, name(), "", labelNames(), nullptr, read()); }

  std::function<std::int64_t()> read;
};

Registry::Registry() = default;
Registry::~Registry() = default;

// Has three outcomes: an error, the existing family when the definition matches, or a null pointer
// when the name is free. It takes no lock, so the caller must hold `mu_` until any new family has
// been added.
Expected<detail::FamilyBase*> Registry::find(detail::Kind kind, std::string_view name, std::string_view help,
                                             const std::vector<std::string>& labelNames,
                                             const std::vector<nanoseconds>& bounds) {
  const std::string quoted = "metric \"" + std::string(name) + "\"";
  if (!validName(name)) return Error(ErrorKind::Invalid, quoted + ": not a valid metric name");
  if (kind == detail::Kind::Counter && !name.ends_with("_total")) {
    return Error(ErrorKind::Invalid, quoted + ": a counter's name ends in _total");
  }
  for (const auto& label : labelNames) {
    if (!validName(label) || label.starts_with("__")) {
      return Error(ErrorKind::Invalid, quoted + ": \"" + label + "\" is not a valid label name");
    }
    if (kind == detail::Kind::Histogram && label == "le") {
      return Error(ErrorKind::Invalid, quoted + ": a histogram keeps the label \"le\" for its buckets");
    }
    if (std::count(labelNames.begin(), labelNames.end(), label) > 1) {
      return Error(ErrorKind::Invalid, quoted + ": label \"" + label + "\" given twice");
    }
  }
  if (kind == detail::Kind::Histogram) {
    // Looks for a neighbouring pair whose left bound is not smaller than the right. Bounds of 1, 5
    // and 5 contain one and are refused, since two buckets would share a bound.
    const bool increasing = std::adjacent_find(bounds.begin(), bounds.end(), std::greater_equal<>()) == bounds.end();
    if (bounds.empty() || bounds.front() <= nanoseconds(0) || !increasing) {
      return Error(ErrorKind::Invalid, quoted + ": bucket bounds must be positive and strictly increasing");
    }
  }
  for (const auto& family : families_) {
    if (family->name() != name) continue;
    // A repeated registration shares the family only if everything agrees. Callback gauges never
    // do, because two functions cannot be compared.
    if (family->kind() != kind || kind == detail::Kind::GaugeCallback || family->help() != help ||
        family->labelNames() != labelNames || !family->sameBounds(bounds)) {
      return Error(ErrorKind::Invalid, quoted + ": already registered differently");
    }
    return family.get();
  }
  return static_cast<detail::FamilyBase*>(nullptr);
}

Error Registry::gaugeCallback(std::string_view name, std::string_view help, std::function<std::int64_t()> read) {
  std::lock_guard lock(mu_);
  auto found = find(detail::Kind::GaugeCallback, name, help, {}, {});
  if (!found) return found.error();  // a second callback under one name is refused there too
  // Reached only with a null result, so the name is new. Whatever `read` refers to must live as
  // long as the registry may be rendered.
  families_.push_back(std::make_unique<CallbackGauge>(std::string(name), std::string(help), std::move(read)));
  return {};
}

std::string Registry::render() const {
  std::string out;
  std::lock_guard lock(mu_);
  for (const auto& family : families_) {
    out += "# HELP ";
    out += family->name();
    out += ' ';
    // HELP text stands outside quotes, so a double quote in it is left as it is.
    appendEscaped(out, family->help(), false);
    out += "\n# TYPE ";
    out += family->name();
    out += ' ';
    out += typeName(family->kind());
    out += '\n';
    family->renderSamples(out);
  }
  return out;
}

}  // namespace callvane::metrics
