// A thread that does another thread's work inline while it is not needed
// for its own (the AMI reader running the processor on what it read) must
// hand its own job on before it waits for something that may take long: the
// answer it waits for may come only through that job. It sets a hook for
// the time of the inline work; code about to wait calls aboutToWait(),
// which does nothing on every other thread.
#pragma once

namespace callvane {

class WaitHook {
 public:
  virtual void aboutToWait() = 0;

 protected:
  ~WaitHook() = default;
};

namespace detail {
inline thread_local WaitHook* currentWaitHook = nullptr;
}  // namespace detail

inline void aboutToWait() {
  if (WaitHook* hook = detail::currentWaitHook) hook->aboutToWait();
}

// Sets the calling thread's hook for the lifetime of the object.
class ScopedWaitHook {
 public:
  explicit ScopedWaitHook(WaitHook* hook) : previous_(detail::currentWaitHook) { detail::currentWaitHook = hook; }
  ~ScopedWaitHook() { detail::currentWaitHook = previous_; }
  ScopedWaitHook(const ScopedWaitHook&) = delete;
  ScopedWaitHook& operator=(const ScopedWaitHook&) = delete;

 private:
  WaitHook* previous_;
};

}  // namespace callvane
