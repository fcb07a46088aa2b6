#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "agent/client.h"
#include "agent/config.h"
#include "agent/idle_ui.h"
#include "agent/sync_schedule.h"
#include "store/buffer.h"

namespace zemtally::agent {

// Something that shows the agent's state (the tray) and can be asked to redraw.
class StatusSurface {
 public:
  virtual ~StatusSurface() = default;
  virtual void refresh_ui() = 0;
  // Tracking has ended: the surface goes away. Any thread.
  virtual void close_ui() {}
};

struct Identity {
  std::string username;
  std::string display_name;
  std::string role;
  std::string company_name = "Ostrelle";
};

struct WindowInfo {
  std::string app = "unknown";
  std::string title;
};

// How long the last flush (on stop, Quit or Sign out) may take, requests under way included.
inline constexpr double FINAL_FLUSH_SECONDS = 10.0;
// How long run() waits for the first policy before its start line; the answer may come later.
inline constexpr double START_POLICY_WAIT_SECONDS = 2.0;
// How long a sample may wait for the buffer before it is kept for the next tick.
inline constexpr std::chrono::milliseconds SAMPLE_WRITE_WAIT{250};
// How long a flush waits for another flush of the same buffer before it is skipped.
inline constexpr double FLUSH_LOCK_WAIT_SECONDS = 5.0;
// Screenshots one flush sends at most: the agent's own every flush interval, a backlog over
// several (a fleet coming back from an outage arrives over minutes, not in one burst), and a
// flush asked for by the user (the command, "Sync now").
inline constexpr int64_t SCHEDULED_SHOTS_PER_FLUSH = 4;
inline constexpr int64_t MAX_SHOTS_PER_FLUSH = 50;
// The pause between two screenshots of a scheduled flush: a fleet's uploads spread over the
// seconds instead of arriving as one burst per agent. Short enough that a flush of four stays
// within the wait of a `flush` command that takes its turn after it.
inline constexpr std::chrono::milliseconds SCHEDULED_SHOT_GAP{1000};
// Seconds between two policy fetches, before jitter and back-off.
inline constexpr double POLICY_INTERVAL_SECONDS = 30.0;
// The body of one upload of spans, {"activities": [...]}, each span's members in the order the
// server reads them, written straight from the buffer's rows into `out` (replaced).
void write_activities_body(const std::vector<store::BufferedActivity>& batch, std::string& out);

class Agent {
 public:
  explicit Agent(std::optional<AgentConfig> config = std::nullopt);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  AgentConfig config;
  store::AgentBuffer buffer;
  ServerClient client;

  // Properties.
  bool is_private() const { return private_.load(); }
  void set_private(bool on) { private_.store(on); }
  bool private_allowed() const { return private_allowed_.load(); }
  bool online() const { return online_.load(); }
  bool shots_enabled() const { return shots_enabled_.load(); }
  // A policy said what screenshots may be taken: this run's, or the last one the buffer kept.
  // Until then none is taken.
  bool shot_policy_known() const { return shot_policy_known_.load(); }
  bool shot_blur() const { return shot_blur_.load(); }
  bool shot_random() const { return shot_random_.load(); }
  double shot_interval() const { return shot_interval_.load(); }
  bool user_offline() const;
  bool running() const { return running_.load(); }
  std::shared_ptr<const Identity> identity() const;
  std::shared_ptr<const WindowInfo> last_window() const;
  // The settings' threshold and rules as the policy last set them.
  double idle_threshold() const;
  classify::RulesPtr rules() const;

  void set_tray(std::shared_ptr<StatusSurface> tray);
  std::shared_ptr<StatusSurface> tray() const;
  void refresh_tray();

  void stop();
  void sample_activity(double elapsed, std::optional<double> now = std::nullopt);
  void refresh_server_policy();
  // The policy step of refresh_server_policy for an answer of ping() (no value: offline).
  void apply_server_policy(const std::optional<Json>& answer);
  bool capture_screenshot(std::optional<double> now = std::nullopt);
  double next_shot_delay();
  // Waits at most `lock_wait` seconds for another flush of the same buffer (in this process or
  // another); when that one is still running, prints a line and sends nothing.
  std::pair<int64_t, int64_t> flush(double lock_wait = FLUSH_LOCK_WAIT_SECONDS);
  // A flush while the buffer is open; nothing once the run loop has ended and closed it.
  std::optional<std::pair<int64_t, int64_t>> flush_if_tracking();
  // Samples that met a buffer locked for too long, kept to be written at the next tick.
  size_t unwritten_samples() const;

  // A copy of the settings, read consistently with the policy's changes.
  AgentConfig settings_snapshot() const;
  // Forgets the token in memory (sign-out); the client keeps its own for the final flush.
  void clear_api_token();

  // Tracking: signal handlers, first policy, start line, then the loop (tray or headless).
  // With the tray it returns when the tray's event loop ends, without waiting for the loop's
  // thread; the destructor waits for that loop's final flush.
  void run(bool tray = true);
  void run_loop();

  // Runs a job; an error is printed and swallowed. The same error again is not printed again;
  // once the job works again, one line says so.
  template <class F>
  void safe(const char* operation, F&& f) {
    try {
      f();
      if (failing_.load()) report_success(operation);
    } catch (const std::exception& e) {
      report_error(operation, e.what());
    }
  }

 private:
  struct IdleShared;
  void report_error(const char* operation, const char* what);
  void report_success(const char* operation);
  void wake();
  // How a flush ended for its schedule: the failure of the upload that stopped it, if any.
  struct FlushResult {
    std::optional<CallFailure> failure;
  };
  // Waits `gap` between two screenshots of a scheduled flush; false when the agent stops.
  bool pause_between_shots(std::chrono::milliseconds gap);
  std::pair<int64_t, int64_t> flush_with(double lock_wait, int64_t max_shots, FlushResult* result,
                                         std::chrono::milliseconds shot_gap = {});
  std::pair<int64_t, int64_t> flush_locked(double lock_wait, int64_t max_shots,
                                           FlushResult* result,
                                           std::chrono::milliseconds shot_gap = {});
  // The policy fetch: no value when it worked (or was cut by a stop), else how it failed.
  std::optional<CallFailure> policy_attempt();
  // Writes when each kind of request goes next and why, beside the buffer, for `status`
  // (nothing while both are on their normal cycle).
  void publish_schedule(const SyncSchedule& policy, const SyncSchedule& uploads);
  void loop_body();
  struct Sample {
    std::string app, title, category, url;
    bool idle = false;
    double duration = 0, now = 0;
  };
  void keep_sample(Sample s);
  // Writes the kept samples in order, until one cannot be written by `deadline`.
  void write_samples(std::chrono::steady_clock::time_point deadline);

  // The network jobs run on threads of their own, one for the policy refresh and one for the
  // flush, so that sampling never waits for the server and a policy answer that drags on never
  // holds up uploads.
  void start_network();
  void request_network(bool policy, bool flush);
  // Lets the jobs under way end (bounded by the client's deadline) and joins the threads.
  void stop_network();
  void network_main(bool policy_worker);
  // Ends the policy requests under way at once (the stop needs no policy), and those started
  // until resume_policy_requests.
  void cut_policy_requests();
  void resume_policy_requests();
  // Says why the server gave no policy, once per cause.
  void report_policy_failure(const std::string& why);
  bool wait_first_policy(double seconds);
  // The screenshot settings now in force count as known, and the buffer keeps them.
  void remember_shot_policy();
  // The loop runs at most once: whoever claims it first runs it, the other waits.
  bool claim_loop() { return !loop_claimed_.exchange(true); }
  void wait_loop_done();

  std::atomic<bool> running_{false};
  std::shared_ptr<const WindowInfo> last_window_;
  std::atomic<bool> private_{false};
  std::atomic<bool> private_allowed_{true};
  std::atomic<bool> shot_blur_{false};
  std::atomic<bool> shot_random_{true};
  std::atomic<double> shot_interval_;
  std::atomic<bool> shots_enabled_;
  std::atomic<bool> shot_policy_known_{false};
  std::atomic<bool> online_{false};
  std::shared_ptr<const Identity> identity_;
  std::shared_ptr<IdleShared> idle_;  // shared with countdown threads
  // Stopped by the destructor: nobody waits for a countdown thread.
  std::shared_ptr<CountdownStop> countdown_stop_ = std::make_shared<CountdownStop>();

  mutable std::mutex state_mutex_;  // identity, last window, threshold, rules
  std::mutex flush_mu_;             // one flush of this agent at a time
  std::atomic<bool> buffer_closed_{false};  // the loop has ended
  std::string shots_dir_;           // absolute: rows name their files from any directory

  mutable std::mutex samples_mu_;
  std::deque<Sample> unwritten_;    // under samples_mu_

  std::mutex net_mu_;
  std::condition_variable net_cv_;
  std::thread policy_thread_, flush_thread_;
  bool net_policy_ = false, net_flush_ = false, net_quit_ = false;  // under net_mu_
  // Under net_mu_; set again when the network threads start.
  SyncSchedule policy_schedule_{POLICY_INTERVAL_SECONDS, std::chrono::steady_clock::now()};
  SyncSchedule flush_schedule_{POLICY_INTERVAL_SECONDS, std::chrono::steady_clock::now()};
  std::mutex policy_cut_mu_;
  std::vector<ServerClient*> policy_clients_;  // under policy_cut_mu_: requests under way
  bool policy_cut_ = false;                    // under policy_cut_mu_
  std::string policy_failure_;                 // under errors_mu_: the cause last told
  uint64_t policies_done_ = 0;                                      // under net_mu_
  std::chrono::steady_clock::time_point loop_start_;
  int wake_pipe_[2] = {-1, -1};
  std::atomic<bool> loop_claimed_{false};
  std::mutex loop_mu_;
  std::condition_variable loop_cv_;
  bool loop_done_ = false;          // under loop_mu_
  std::mutex errors_mu_;
  std::map<std::string, std::string> last_errors_;  // under errors_mu_: operation -> error
  std::atomic<bool> failing_{false};                // last_errors_ is not empty
  std::mutex policy_mu_;
  std::set<std::string> policy_notes_;               // under policy_mu_: the last refresh's
  std::optional<store::ShotSettings> shots_remembered_;     // under policy_mu_: as the buffer has them
};

}  // namespace zemtally::agent
