#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "sync/client.h"
#include "sync/sync_schedule.h"

namespace zemtally::sync {

// Seconds between two policy fetches, before jitter and back-off.
inline constexpr double POLICY_INTERVAL_SECONDS = 30.0;

// The two network jobs, the policy fetch and the flush, each on a thread of its own so that
// sampling never waits for the server and a policy answer that drags on never holds up
// uploads. Each keeps its own timer, started at a random phase so that agents started together
// do not stay in step; failures back off and a busy server's Retry-After is kept.
class NetworkJobs {
 public:
  // A job's attempt: no value when it worked (or was cut by a stop), else how it failed.
  using Job = std::function<std::optional<CallFailure>()>;

  // `schedule_file`: where `status` reads when each kind goes next while one is off its cycle.
  explicit NetworkJobs(std::string schedule_file);
  ~NetworkJobs();
  NetworkJobs(const NetworkJobs&) = delete;
  NetworkJobs& operator=(const NetworkJobs&) = delete;

  // Starts both threads (once; again after stop).
  void start(Job policy, Job flush, double flush_interval);
  // Runs a job soon; one asked for while the same one still waits runs once.
  void request(bool policy, bool flush);
  // Lets the jobs under way end and joins the threads; what is still asked for is left.
  void stop();
  bool started() const;
  // Waits until the first policy job ended (or the jobs stop); false on time-out.
  bool wait_first_policy(double seconds);
  // Whether the server asked the uploads to wait (Retry-After) until after `now`.
  bool uploads_busy_at(std::chrono::steady_clock::time_point now);
  // A pause of a job under way that a stop cuts short: false when stopping.
  bool pause(std::chrono::milliseconds gap);

 private:
  void main(bool policy_worker);
  void publish();

  const std::string schedule_file_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  // Apart from cv_, so the end of a policy job wakes those who wait for it, not the upload
  // thread sleeping until its next cycle.
  std::condition_variable first_policy_cv_;
  Job policy_job_, flush_job_;
  std::thread policy_thread_, flush_thread_;
  bool want_policy_ = false, want_flush_ = false, quit_ = false;  // under mu_
  // Under mu_; set again when the threads start.
  SyncSchedule policy_schedule_{POLICY_INTERVAL_SECONDS, std::chrono::steady_clock::now()};
  SyncSchedule flush_schedule_{POLICY_INTERVAL_SECONDS, std::chrono::steady_clock::now()};
  uint64_t policies_done_ = 0;  // under mu_
};

}  // namespace zemtally::sync
