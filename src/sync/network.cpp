#include "sync/network.h"

#include <algorithm>
#include <filesystem>

#include "support/clock.h"
#include "support/files.h"
#include "support/numfmt.h"
#include "support/os.h"

namespace fs = std::filesystem;

namespace zemtally::sync {

NetworkJobs::NetworkJobs(std::string schedule_file) : schedule_file_(std::move(schedule_file)) {}

NetworkJobs::~NetworkJobs() { stop(); }

bool NetworkJobs::started() const {
  std::lock_guard g(mu_);
  return policy_thread_.joinable() || flush_thread_.joinable();
}

void NetworkJobs::start(Job policy, Job flush, double flush_interval) {
  std::lock_guard g(mu_);
  if (policy_thread_.joinable()) return;
  quit_ = false;
  policy_job_ = std::move(policy);
  flush_job_ = std::move(flush);
  const auto now = std::chrono::steady_clock::now();
  policy_schedule_ = SyncSchedule(POLICY_INTERVAL_SECONDS, now);
  flush_schedule_ = SyncSchedule(flush_interval, now);
  policy_thread_ = std::thread([this] { main(true); });
  flush_thread_ = std::thread([this] { main(false); });
}

void NetworkJobs::request(bool policy, bool flush) {
  {
    std::lock_guard g(mu_);
    want_policy_ = want_policy_ || policy;
    want_flush_ = want_flush_ || flush;
  }
  cv_.notify_all();
}

void NetworkJobs::stop() {
  std::thread p, f;
  {
    std::lock_guard g(mu_);
    quit_ = true;
    p = std::move(policy_thread_);
    f = std::move(flush_thread_);
  }
  cv_.notify_all();
  first_policy_cv_.notify_all();
  if (p.joinable()) p.join();
  if (f.joinable()) f.join();
}

bool NetworkJobs::wait_first_policy(double seconds) {
  std::unique_lock lk(mu_);
  return first_policy_cv_.wait_for(lk, std::chrono::duration<double>(seconds),
                                   [&] { return policies_done_ > 0 || quit_; });
}

bool NetworkJobs::uploads_busy_at(std::chrono::steady_clock::time_point now) {
  std::lock_guard g(mu_);
  return flush_schedule_.busy_at(now);
}

bool NetworkJobs::pause(std::chrono::milliseconds gap) {
  std::unique_lock lk(mu_);
  return !cv_.wait_for(lk, gap, [&] { return quit_; });
}

void NetworkJobs::main(bool policy_worker) {
  using clock = std::chrono::steady_clock;
  std::unique_lock lk(mu_);
  bool& asked = policy_worker ? want_policy_ : want_flush_;
  SyncSchedule& mine = policy_worker ? policy_schedule_ : flush_schedule_;
  const Job& job = policy_worker ? policy_job_ : flush_job_;
  while (true) {
    cv_.wait_until(lk, mine.next_due(), [&] { return quit_ || asked; });
    // Stopping: the job under way has ended; what is still asked for is left to the final
    // flush.
    if (quit_) return;
    if (!asked && clock::now() < mine.next_due()) continue;
    const bool on_request = asked;
    asked = false;
    lk.unlock();
    std::optional<CallFailure> failure = job();
    lk.lock();
    const auto now = clock::now();
    const bool was_normal = policy_schedule_.reason().empty() && flush_schedule_.reason().empty();
    if (failure) {
      const bool busy = failure->retry_after.has_value();
      mine.record(busy ? SyncOutcome::Busy : SyncOutcome::Failed, now, failure->retry_after,
                  failure->text);
    } else if (!on_request || !mine.reason().empty()) {
      // A fetch asked for (the first one, a Private Time switch) keeps the random phase.
      mine.record(SyncOutcome::Done, now);
    }
    const bool is_normal = policy_schedule_.reason().empty() && flush_schedule_.reason().empty();
    if (!(was_normal && is_normal)) publish();
    if (policy_worker) {
      ++policies_done_;
      first_policy_cv_.notify_all();
    }
  }
}

// Under mu_. Nothing is written while both kinds are on their normal cycle.
void NetworkJobs::publish() {
  std::error_code ec;
  if (policy_schedule_.reason().empty() && flush_schedule_.reason().empty()) {
    fs::remove(os::utf8_path(schedule_file_), ec);
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  const double wall = wall_now();
  auto line = [&](const char* kind, const SyncSchedule& sch) {
    double in = std::chrono::duration<double>(sch.next_due() - now).count();
    return std::string(kind) + "\t" + format_double(wall + std::max(0.0, in)) + "\t" +
           sch.reason() + "\n";
  };
  try {
    files::write_private_file(schedule_file_, "pid\t" + std::to_string(os::current_pid()) + "\n" +
                                                  line("policy", policy_schedule_) +
                                                  line("uploads", flush_schedule_));
  } catch (const std::exception&) {
    // Only `status` reads it; tracking and sync go on without it.
  }
}

}  // namespace zemtally::sync
