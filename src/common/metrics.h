// Metrics: counters, gauges and latency histograms that any thread updates
// cheaply, and their rendering in the Prometheus text exposition format
// (version 0.0.4) for a scrape route.
//
// A Registry owns every metric registered on it; the pointers and references
// it hands out stay valid as long as the registry. Registration and label
// lookups (`with`) take the registry's or the family's lock: do them at
// start-up, or once per new label value, and keep the returned reference.
// Updating a metric (Counter::inc, Gauge::set/add, Histogram::observe) is a
// few relaxed atomic operations and never locks, so the event path can count
// without waiting on a scrape. render() may run on any thread, beside
// updates; each value it prints is one atomic read, so a scrape taken during
// updates can show a histogram whose sum is a moment ahead of its buckets.
//
// Names follow Prometheus' rules: metric and label names are
// [a-zA-Z_][a-zA-Z0-9_]*, label names do not start with "__", counters end in
// "_total", latencies are histograms in seconds. Registering an invalid name,
// or a name already taken by a metric of another kind, labels, help or
// buckets, fails with an Invalid error; registering the same metric again
// returns the one already there.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace callvane::metrics {

// A count that only grows: events seen, errors, reconnects.
class Counter {
 public:
  void inc(std::uint64_t by = 1) noexcept { value_.fetch_add(by, std::memory_order_relaxed); }
  std::uint64_t value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

// A level that goes up and down: live calls, waiting pollers, buffered bytes.
class Gauge {
 public:
  void set(std::int64_t value) noexcept { value_.store(value, std::memory_order_relaxed); }
  void add(std::int64_t by) noexcept { value_.fetch_add(by, std::memory_order_relaxed); }
  void sub(std::int64_t by) noexcept { value_.fetch_sub(by, std::memory_order_relaxed); }
  std::int64_t value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> value_{0};
};

// Durations sorted into buckets with fixed upper bounds (a bound includes
// values equal to it), plus their count and sum.
class Histogram {
 public:
  // `bounds` strictly increasing and positive; the registry checks them.
  explicit Histogram(std::vector<std::chrono::nanoseconds> bounds);

  void observe(std::chrono::nanoseconds duration) noexcept;

  struct Snapshot {
    std::vector<std::uint64_t> cumulative;  // per bound, then +Inf (= count)
    std::chrono::nanoseconds sum{0};
  };
  Snapshot snapshot() const;
  const std::vector<std::chrono::nanoseconds>& bounds() const { return bounds_; }

 private:
  std::vector<std::chrono::nanoseconds> bounds_;
  // One slot per bound and one for +Inf; not cumulative (observe touches one).
  std::unique_ptr<std::atomic<std::uint64_t>[]> buckets_;
  std::atomic<std::int64_t> sumNanos_{0};
};

// Upper bounds for request and commit latencies: 0.5 ms to 10 s.
std::vector<std::chrono::nanoseconds> latencyBuckets();

namespace detail {

// GaugeCallback renders as a gauge but is its own kind: it has no children.
enum class Kind { Counter, Gauge, Histogram, GaugeCallback };

// What the registry keeps of every family, whatever its metric type.
class FamilyBase {
 public:
  FamilyBase(Kind kind, std::string name, std::string help, std::vector<std::string> labelNames)
      : kind_(kind), name_(std::move(name)), help_(std::move(help)), labelNames_(std::move(labelNames)) {}
  virtual ~FamilyBase() = default;

  // Appends the samples of every child, children ordered by label values.
  virtual void renderSamples(std::string& out) const = 0;

  Kind kind() const { return kind_; }
  const std::string& name() const { return name_; }
  const std::string& help() const { return help_; }
  const std::vector<std::string>& labelNames() const { return labelNames_; }
  // Histogram families compare their bounds too.
  virtual bool sameBounds(const std::vector<std::chrono::nanoseconds>&) const { return true; }

 private:
  Kind kind_;
  std::string name_;
  std::string help_;
  std::vector<std::string> labelNames_;
};

void renderSample(std::string& out, const std::string& name, const std::vector<std::string>& labelNames,
                  const std::string* labelValues, const Counter& counter);
void renderSample(std::string& out, const std::string& name, const std::vector<std::string>& labelNames,
                  const std::string* labelValues, const Gauge& gauge);
void renderSample(std::string& out, const std::string& name, const std::vector<std::string>& labelNames,
                  const std::string* labelValues, const Histogram& histogram);

template <typename Metric>
constexpr Kind kindOf() {
  if constexpr (std::is_same_v<Metric, Counter>) return Kind::Counter;
  if constexpr (std::is_same_v<Metric, Gauge>) return Kind::Gauge;
  return Kind::Histogram;
}

}  // namespace detail

// Metrics of one name told apart by N label values (commands by subject and
// result, events by name). Children are created on first use and live as
// long as the registry.
template <typename Metric, std::size_t N>
class Family final : public detail::FamilyBase {
 public:
  Family(std::string name, std::string help, std::vector<std::string> labelNames,
         std::vector<std::chrono::nanoseconds> bounds = {})
      : FamilyBase(detail::kindOf<Metric>(), std::move(name), std::move(help), std::move(labelNames)),
        bounds_(std::move(bounds)) {}

  // The child for these label values (any text; escaped when rendered).
  // Locks the family: keep the reference rather than looking it up per event.
  Metric& with(const std::array<std::string_view, N>& values) {
    std::array<std::string, N> key;
    for (std::size_t i = 0; i < N; ++i) key[i] = std::string(values[i]);
    std::lock_guard lock(mu_);
    auto& child = children_[key];
    if (!child) child = make();
    return *child;
  }

  void renderSamples(std::string& out) const override {
    std::lock_guard lock(mu_);
    for (const auto& [values, metric] : children_) detail::renderSample(out, name(), labelNames(), values.data(), *metric);
  }

  bool sameBounds(const std::vector<std::chrono::nanoseconds>& bounds) const override { return bounds == bounds_; }

 private:
  std::unique_ptr<Metric> make() const {
    if constexpr (std::is_same_v<Metric, Histogram>) {
      return std::make_unique<Histogram>(bounds_);
    } else {
      return std::make_unique<Metric>();
    }
  }

  const std::vector<std::chrono::nanoseconds> bounds_;
  mutable std::mutex mu_;
  std::map<std::array<std::string, N>, std::unique_ptr<Metric>> children_;  // guarded by mu_
};

template <std::size_t N>
using CounterFamily = Family<Counter, N>;
template <std::size_t N>
using GaugeFamily = Family<Gauge, N>;
template <std::size_t N>
using HistogramFamily = Family<Histogram, N>;

// The error of the first registration that failed, none when all
// succeeded: for a part that registers several metrics at once.
template <typename... Registered>
Error firstError(const Registered&... registered) {
  Error err;
  ((err || registered.ok() ? void() : void(err = registered.error())), ...);
  return err;
}

class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  Expected<Counter*> counter(std::string_view name, std::string_view help) {
    return single(counterFamily<0>(name, help, {}));
  }
  Expected<Gauge*> gauge(std::string_view name, std::string_view help) {
    return single(gaugeFamily<0>(name, help, {}));
  }
  Expected<Histogram*> histogram(std::string_view name, std::string_view help,
                                 std::vector<std::chrono::nanoseconds> bounds = latencyBuckets()) {
    return single(histogramFamily<0>(name, help, {}, std::move(bounds)));
  }

  template <std::size_t N>
  Expected<CounterFamily<N>*> counterFamily(std::string_view name, std::string_view help,
                                            const std::array<std::string_view, N>& labelNames) {
    return family<Counter, N>(name, help, labelNames, {});
  }
  template <std::size_t N>
  Expected<GaugeFamily<N>*> gaugeFamily(std::string_view name, std::string_view help,
                                        const std::array<std::string_view, N>& labelNames) {
    return family<Gauge, N>(name, help, labelNames, {});
  }
  template <std::size_t N>
  Expected<HistogramFamily<N>*> histogramFamily(std::string_view name, std::string_view help,
                                                const std::array<std::string_view, N>& labelNames,
                                                std::vector<std::chrono::nanoseconds> bounds = latencyBuckets()) {
    return family<Histogram, N>(name, help, labelNames, std::move(bounds));
  }

  // A gauge read when rendered, for levels another object already keeps
  // (live calls in the model, bytes buffered by the NATS link). `read` runs
  // on the rendering thread with the registry locked: it must not call back
  // into the registry.
  Error gaugeCallback(std::string_view name, std::string_view help, std::function<std::int64_t()> read);

  // Every family in registration order: "# HELP", "# TYPE", then its samples.
  std::string render() const;

 private:
  template <typename Metric, std::size_t N>
  Expected<Family<Metric, N>*> family(std::string_view name, std::string_view help,
                                      const std::array<std::string_view, N>& labelNames,
                                      std::vector<std::chrono::nanoseconds> bounds) {
    std::vector<std::string> labels(labelNames.begin(), labelNames.end());
    std::lock_guard lock(mu_);
    auto found = find(detail::kindOf<Metric>(), name, help, labels, bounds);
    if (!found) return found.error();
    if (*found) return static_cast<Family<Metric, N>*>(*found);
    auto created = std::make_unique<Family<Metric, N>>(std::string(name), std::string(help), std::move(labels),
                                                       std::move(bounds));
    auto* raw = created.get();
    families_.push_back(std::move(created));
    return raw;
  }

  template <typename Metric>
  static Expected<Metric*> single(Expected<Family<Metric, 0>*> family) {
    if (!family) return family.error();
    return &family.value()->with({});
  }

  // Checks a registration under mu_: the family already registered under
  // `name` (null when there is none), or why this one cannot be registered.
  Expected<detail::FamilyBase*> find(detail::Kind kind, std::string_view name, std::string_view help,
                                     const std::vector<std::string>& labelNames,
                                     const std::vector<std::chrono::nanoseconds>& bounds);

  struct CallbackGauge;

  mutable std::mutex mu_;
  std::vector<std::unique_ptr<detail::FamilyBase>> families_;  // guarded by mu_
};

}  // namespace callvane::metrics
