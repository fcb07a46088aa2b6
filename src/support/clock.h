#pragma once
#include <chrono>

namespace zemtally {

// Seconds since the epoch by the wall clock, as samples, spans and schedules record them.
inline double wall_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Two readings of the machine's clocks, taken together: one that stands still while the machine
// is suspended (asleep, hibernating) and one that goes on. Their difference between two readings
// is the time the machine spent suspended; the agent's own stalls (a slow write, a paused
// process, a busy machine) advance both.
struct MachineClocks {
  double awake = 0;  // seconds; stands still while suspended
  double boot = 0;   // seconds; goes on while suspended
};
MachineClocks machine_clocks();

// The seconds that a tick from `last` to `now` stands for: the time the machine was awake. The
// time it was suspended meanwhile is left out, however long; nothing else is cut.
inline double awake_between(const MachineClocks& last, const MachineClocks& now) {
  const double d = now.awake - last.awake;
  return d > 0 ? d : 0.0;
}
// The seconds the machine was suspended between two readings.
inline double suspended_between(const MachineClocks& last, const MachineClocks& now) {
  const double d = (now.boot - last.boot) - (now.awake - last.awake);
  return d > 0 ? d : 0.0;
}

}  // namespace zemtally
