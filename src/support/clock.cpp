#include "support/clock.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <time.h>
#endif

namespace zemtally {

#if defined(_WIN32)

namespace {
using QueryTime = VOID(WINAPI*)(PULONGLONG);

// Windows 10 and later: the interrupt time with the time suspended in it. Looked up, so that
// the agent still starts where it is missing (then the tick count, in milliseconds, serves).
QueryTime biased_interrupt_time() {
  static const QueryTime fn = [] {
    HMODULE k = GetModuleHandleW(L"kernelbase.dll");
    if (!k) k = GetModuleHandleW(L"kernel32.dll");
    return k ? reinterpret_cast<QueryTime>(
                   reinterpret_cast<void*>(GetProcAddress(k, "QueryInterruptTime")))
             : nullptr;
  }();
  return fn;
}
}  // namespace

MachineClocks machine_clocks() {
  // Both in units of 100 ns since the start; the unbiased one leaves out the time suspended.
  ULONGLONG unbiased = 0;
  QueryUnbiasedInterruptTime(&unbiased);
  MachineClocks c;
  c.awake = static_cast<double>(unbiased) / 1e7;
  if (QueryTime q = biased_interrupt_time()) {
    ULONGLONG biased = 0;
    q(&biased);
    c.boot = static_cast<double>(biased) / 1e7;
  } else {
    c.boot = static_cast<double>(GetTickCount64()) / 1e3;
  }
  return c;
}

#else

namespace {
double read(clockid_t id) {
  timespec ts{};
  if (clock_gettime(id, &ts) != 0) return 0.0;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}
}  // namespace

MachineClocks machine_clocks() {
  MachineClocks c;
#if defined(__APPLE__)
  // macOS: the uptime clock stands still in sleep, the monotonic one goes on.
  c.awake = read(CLOCK_UPTIME_RAW);
  c.boot = read(CLOCK_MONOTONIC_RAW);
#else
  // Linux: the monotonic clock stands still while suspended, the boot clock goes on.
  c.awake = read(CLOCK_MONOTONIC);
  c.boot = read(CLOCK_BOOTTIME);
#endif
  return c;
}

#endif

}  // namespace zemtally
