// LD_PRELOAD shim: every fdatasync and fsync takes SYNC_DELAY_MS (default 8)
// milliseconds longer, as on a disk whose syncs are slow. For benchmarks.
#include <dlfcn.h>

#include <cstdlib>
#include <ctime>

namespace {

void syncDelay() {
  const char* text = std::getenv("SYNC_DELAY_MS");
  const long ms = text ? std::atol(text) : 8;
  timespec t{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0) {
  }
}

template <typename F>
F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int fdatasync(int fd) {
  static auto real = next<int (*)(int)>("fdatasync");
  syncDelay();
  return real(fd);
}

extern "C" int fsync(int fd) {
  static auto real = next<int (*)(int)>("fsync");
  syncDelay();
  return real(fd);
}
