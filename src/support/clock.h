#pragma once
#include <chrono>

namespace zemtally {

// Seconds since the epoch by the wall clock, as samples, spans and schedules record them.
inline double wall_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace zemtally
