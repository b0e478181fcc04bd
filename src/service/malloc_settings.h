// How the daemon asks glibc's malloc to hand memory back. By default every
// thread that allocates under contention gets an arena of its own (up to
// eight per processor), each keeps what was freed in it, and the threshold
// above which blocks are mapped on their own rises with the largest block
// freed, so after one burst of large requests the memory stays with the
// process for good. A few arenas, a fixed mapping threshold and a periodic
// trim keep the resident size near what is in use.
#pragma once

#include <malloc.h>

#include <algorithm>
#include <thread>

namespace callvane {

inline void limitMallocArenas() {
  const int processors = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  ::mallopt(M_ARENA_MAX, 2 * processors);
  // Fixed thresholds (setting them stops glibc raising them): request
  // bodies and other blocks of 128 KiB or more are mapped and unmapped on
  // their own, and free space at an arena's top goes back past 256 KiB.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 256 * 1024);
}

// Gives free pages inside the arenas back to the system; call now and then
// from a thread that may wait a few milliseconds.
inline void trimMalloc() { ::malloc_trim(0); }

}  // namespace callvane
