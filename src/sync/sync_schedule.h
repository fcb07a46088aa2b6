#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zemtally::sync {

// The longest wait a server's Retry-After can ask for; beyond it the agent tries anyway.
inline constexpr double RETRY_AFTER_CAP_SECONDS = 3600.0;
// The longest pause after failures in a row.
inline constexpr double BACKOFF_CAP_SECONDS = 300.0;
// How far each cycle may move from the interval, either way.
inline constexpr double CYCLE_JITTER = 0.10;

// The monotonic instant `seconds` after `t`, for any double (not-a-number counts as 0, the
// distance is capped at ten years).
std::chrono::steady_clock::time_point steady_after(std::chrono::steady_clock::time_point t,
                                                   double seconds);

// Seconds to wait that a Retry-After value asks for: delta-seconds, or an HTTP date (the
// preferred form and the two obsolete ones) against the wall-clock `now` (Unix seconds); a date
// in the past gives 0. Capped at RETRY_AFTER_CAP_SECONDS. No value for anything else.
std::optional<double> parse_retry_after(std::string_view value, double now);

// How one attempt of a kind of request ended.
enum class SyncOutcome {
  Done,    // the server answered and took it
  Failed,  // no answer, or an answer that is not the server's taking it (5xx, refused, time-out)
  Busy,    // 429 or 503 with Retry-After: the server asks for a pause
};

// When a kind of request (the policy fetch, the uploads) goes next. Agents started together
// (a mass reboot, the same login minute) must not stay in step: the first attempt comes at a
// random phase of the interval and each cycle moves by up to CYCLE_JITTER. Failures in a row
// back off exponentially with full jitter up to BACKOFF_CAP_SECONDS; a server that says it is
// busy gets no request of this kind before its Retry-After has passed. The first success goes
// back to the normal cycle. Not thread-safe: one owner.
class SyncSchedule {
 public:
  using Clock = std::chrono::steady_clock;
  // `random01` draws uniformly from [0, 1); the default is a seeded generator of its own.
  SyncSchedule(double interval, Clock::time_point start,
               std::function<double()> random01 = nullptr);

  Clock::time_point next_due() const { return next_; }
  bool due(Clock::time_point now) const { return now >= next_; }
  // Why the next attempt is later than the normal cycle: empty when it is not.
  const std::string& reason() const { return reason_; }
  int failures() const { return failures_; }
  // The server asked to wait (Retry-After) and the wait is not over at `now`.
  bool busy_at(Clock::time_point now) const { return busy_ && now < next_; }

  // Records how the attempt made at `now` ended and sets the next one.
  void record(SyncOutcome outcome, Clock::time_point now,
              std::optional<double> retry_after = std::nullopt, std::string_view cause = {});
  // The normal interval changed (settings): keeps the phase, takes effect from the next cycle.
  void set_interval(double interval);

 private:
  double draw();
  double interval_;
  Clock::time_point next_;
  int failures_ = 0;
  bool busy_ = false;
  std::string reason_;
  std::function<double()> random01_;
};

}  // namespace zemtally::sync
