// ExpiringCache: a thread-safe map whose items expire after a lifetime.
//
// Expired items are invisible to get() at once and are removed by a sweeper
// thread every `sweepInterval` (or by sweep()), which then calls the eviction
// callback outside the lock. The clock is injectable so tests can move time
// instead of sleeping.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/channel.h"

namespace callvane {

template <typename V>
class ExpiringCache {
 public:
  using Clock = std::chrono::steady_clock;
  using Duration = Clock::duration;
  using Evicted = std::function<void(const std::string& key, const V& value)>;

  // A lifetime of zero passed to set() means "the default"; a negative one
  // means the item never expires. A zero `sweepInterval` starts no sweeper.
  ExpiringCache(Duration defaultLifetime, Duration sweepInterval,
                std::function<Clock::time_point()> now = [] { return Clock::now(); })
      : defaultLifetime_(defaultLifetime), now_(std::move(now)) {
    if (sweepInterval > Duration::zero()) {
      sweeper_ = std::thread([this, sweepInterval] {
        while (!stop_.receiveFor(sweepInterval) && !stop_.closed()) sweep();
      });
    }
  }

  ~ExpiringCache() {
    stop_.close();
    if (sweeper_.joinable()) sweeper_.join();
  }

  ExpiringCache(const ExpiringCache&) = delete;
  ExpiringCache& operator=(const ExpiringCache&) = delete;

  void setEvictionCallback(Evicted callback) {
    std::lock_guard lock(mu_);
    onEvicted_ = std::move(callback);
  }

  void set(const std::string& key, V value, Duration lifetime = Duration::zero()) {
    if (lifetime == Duration::zero()) lifetime = defaultLifetime_;
    std::optional<Clock::time_point> expires;
    if (lifetime > Duration::zero()) expires = now_() + lifetime;
    std::lock_guard lock(mu_);
    items_.insert_or_assign(key, Item{std::move(value), expires});
  }

  std::optional<V> get(const std::string& key) const {
    std::lock_guard lock(mu_);
    auto it = items_.find(key);
    if (it == items_.end() || expired(it->second, now_())) return std::nullopt;
    return it->second.value;
  }

  // Removes the item and reports it to the eviction callback, if present.
  void remove(const std::string& key) {
    std::optional<std::pair<std::string, V>> gone;
    Evicted callback;
    {
      std::lock_guard lock(mu_);
      auto it = items_.find(key);
      if (it == items_.end()) return;
      gone.emplace(it->first, std::move(it->second.value));
      items_.erase(it);
      callback = onEvicted_;
    }
    if (callback) callback(gone->first, gone->second);
  }

  // Removes every expired item now.
  void sweep() {
    std::vector<std::pair<std::string, V>> gone;
    Evicted callback;
    {
      std::lock_guard lock(mu_);
      const auto now = now_();
      for (auto it = items_.begin(); it != items_.end();) {
        if (expired(it->second, now)) {
          gone.emplace_back(it->first, std::move(it->second.value));
          it = items_.erase(it);
        } else {
          ++it;
        }
      }
      callback = onEvicted_;
    }
    if (callback) {
      for (const auto& [k, v] : gone) callback(k, v);
    }
  }

  // Items held, expired ones not yet swept included.
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  struct Item {
    V value;
    std::optional<Clock::time_point> expires;
  };

  static bool expired(const Item& item, Clock::time_point now) { return item.expires && now > *item.expires; }

  const Duration defaultLifetime_;
  const std::function<Clock::time_point()> now_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Item> items_;  // guarded by mu_
  Evicted onEvicted_;                            // guarded by mu_
  Signal stop_;
  std::thread sweeper_;
};

}  // namespace callvane
