// Names the calling thread, as top, perf and /proc/<pid>/task/*/comm show it.
//
// The long-running threads of the live path carry the name of their stage
// (AMI reading, routing, NATS writing, the CDR writer), so an operator or a
// benchmark can tell where the process spends its processor time without a
// profiler.
#pragma once

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <string_view>

namespace callvane {

// Linux keeps at most 15 characters; longer names are cut.
inline void nameThisThread(std::string_view name) {
  char buffer[16];
  const std::size_t size = std::min(name.size(), sizeof(buffer) - 1);
  std::memcpy(buffer, name.data(), size);
  buffer[size] = '\0';
  ::pthread_setname_np(::pthread_self(), buffer);
}

}  // namespace callvane
