#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "store/buffer.h"
#include "agent/policy_state.h"
#include "agent/sampling.h"
#include "settings/agent_settings.h"
#include "support/clock.h"
#include "sync/client.h"
#include "sync/network.h"
#include "sync/uploads.h"
#include "ui/status_surface.h"
#ifdef _WIN32
#include "agent/windows_stop.h"
#endif

namespace zemtally::agent {

using settings::AgentConfig;
using sync::ServerClient;

// How long the last flush (on stop, Quit or Sign out) may take, requests under way included.
inline constexpr double FINAL_FLUSH_SECONDS = 10.0;
// How long run() waits for the first policy before its start line; the answer may come later.
inline constexpr double START_POLICY_WAIT_SECONDS = 2.0;

class Agent;
// Builds the surface that shows a running agent (the tray), once the start line is out; no
// value when none can be shown here (it says why).
using SurfaceMaker = std::function<std::shared_ptr<ui::StatusSurface>(Agent&)>;

// The run loop that ties the parts: each tick samples (and now and then takes a screenshot),
// the network jobs fetch the policy and upload on their own threads, and a stop ends with a
// last sync. Each part reads the settings as they were at the start, and what the server's
// policy sets from the policy's state.
class Agent : public ui::AgentControls {
 public:
  explicit Agent(std::optional<AgentConfig> config = std::nullopt);
  ~Agent() override;
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

 private:
  const AgentConfig settings_;  // as in force at the start: never written afterwards

 public:
  store::AgentBuffer buffer;
  ServerClient client;

  // The settings in force at the start.
  const AgentConfig& settings() const { return settings_; }
  const PolicyState& policy() const { return policy_; }

  bool is_private() const { return policy_.is_private(); }
  void set_private(bool on) { policy_.set_private(on); }
  bool private_allowed() const { return policy_.private_allowed(); }
  bool online() const { return policy_.online(); }
  bool shots_enabled() const { return policy_.shots_enabled(); }
  bool shot_policy_known() const { return policy_.shot_policy_known(); }
  bool shot_blur() const { return policy_.shot_blur(); }
  bool shot_random() const { return policy_.shot_random(); }
  double shot_interval() const { return policy_.shot_interval(); }
  std::shared_ptr<const Identity> identity() const { return policy_.identity(); }
  double idle_threshold() const { return policy_.idle_threshold(); }
  classify::RulesPtr rules() const { return policy_.rules(); }
  bool user_offline() const { return sampler_.user_offline(); }
  std::shared_ptr<const WindowInfo> last_window() const { return sampler_.last_window(); }
  bool running() const { return running_.load(); }

  void set_tray(std::shared_ptr<ui::StatusSurface> tray) { sampler_.set_surface(std::move(tray)); }
  std::shared_ptr<ui::StatusSurface> tray() const { return sampler_.surface(); }
  void refresh_tray();

  void sample_activity(double elapsed, std::optional<double> now = std::nullopt);
  void refresh_server_policy() { (void)policy_attempt(); }
  // The policy step of refresh_server_policy for an answer of ping() (no value: offline).
  void apply_server_policy(const std::optional<json::Json>& answer);
  bool capture_screenshot(std::optional<double> now = std::nullopt);
  double next_shot_delay();
  // Waits at most `lock_wait` seconds for another flush of the same buffer (in this process or
  // another); when that one is still running, prints a line and sends nothing.
  std::pair<int64_t, int64_t> flush(double lock_wait = sync::FLUSH_LOCK_WAIT_SECONDS);
  // A flush while the buffer is open; nothing once the run loop has ended and closed it.
  std::optional<std::pair<int64_t, int64_t>> flush_if_tracking();
  size_t unwritten_samples() const { return sampler_.unwritten(); }

  // The cause why the server gave no policy, already told (by the sign-in gate).
  void told_policy_failure(const std::string& why) {
    std::lock_guard g(errors_mu_);
    policy_failure_ = why;
  }

  // A copy of the settings with the threshold and rules the policy set, without the token
  // after a sign-out.
  AgentConfig settings_snapshot() const;
  // Forgets the token in memory (sign-out); the client keeps its own for the final flush.
  void clear_api_token() { signed_out_.store(true); }

  // What a surface reads and asks (the tray's menu).
  ui::AgentState state() const override;
  bool toggle_private() override;
  std::string day_page_url() const override;
  std::optional<std::pair<int64_t, int64_t>> sync_now() override { return flush_if_tracking(); }
  void sign_out() override;
  bool sign_in() override;
  void stop() override;
  // The server refused the token (401, or 403 to the policy): recording goes on, uploads wait.
  bool sign_in_needed() const { return token_refused_.load(); }

  // Tracking: signal handlers, first policy, start line, then the loop. With a surface (the
  // tray) the loop runs on a thread of its own while the surface's event loop runs on the
  // calling thread; run returns when that ends, and the destructor waits for the loop's final
  // flush. Without one, or when it cannot show, the loop runs on the calling thread.
  void run(SurfaceMaker make_surface = {});
  // Told once tracking runs: whether a surface (the tray icon) shows it. Set before run().
  std::function<void(bool surface_shown)> on_started;
  void run_loop();

  // Runs a job; an error is printed and swallowed. The same error again is not printed again;
  // once the job works again, one line says so.
  // `tell_success`: false where another thread tells when the job works again.
  template <class F>
  void safe(const char* operation, F&& f, bool tell_success = true) {
    try {
      f();
      if (tell_success && failing_.load()) report_success(operation);
    } catch (const std::exception& e) {
      report_error(operation, e.what());
    }
  }

 private:
  void report_error(const char* operation, const char* what);
  void report_success(const char* operation);
  void wake();
  // The policy fetch: no value when it worked (or was cut by a stop), else how it failed.
  std::optional<sync::CallFailure> policy_attempt();
  std::optional<sync::CallFailure> scheduled_flush();
  void start_network();
  // Ends the policy requests under way at once (the stop needs no policy), and those started
  // until resume_policy_requests.
  void cut_policy_requests();
  void resume_policy_requests();
  // Says why the server gave no policy, once per cause.
  void report_policy_failure(const std::string& why);
  // The server refused the token: said once (a line, a notification, the tray's status row).
  void token_refused(const std::string& why);
  void loop_body();
  // The loop runs at most once: whoever claims it first runs it, the other waits.
  bool claim_loop() { return !loop_claimed_.exchange(true); }
  void wait_loop_done();
  // False when the loop still runs after `limit`.
  bool wait_loop_done_for(std::chrono::milliseconds limit);

  PolicyState policy_;
  Sampler sampler_;
  sync::Uploader uploader_;
  sync::NetworkJobs network_;
  const std::string shots_dir_;  // absolute: rows name their files from any directory
  std::atomic<bool> running_{false};
  std::atomic<bool> signed_out_{false};
  std::atomic<bool> token_refused_{false};
  std::atomic<bool> signing_in_{false};  // a sign-in window is up

  std::mutex policy_cut_mu_;
  std::vector<ServerClient*> policy_clients_;  // under policy_cut_mu_: requests under way
  bool policy_cut_ = false;                    // under policy_cut_mu_
  std::chrono::steady_clock::time_point loop_start_;
  MachineClocks loop_start_clocks_;  // read with loop_start_
#ifdef _WIN32
  void* wake_event_ = nullptr;  // an auto-reset event (HANDLE) that wake() sets
  std::unique_ptr<WindowsStopRequests> stop_requests_;
#else
  int wake_pipe_[2] = {-1, -1};
#endif
  std::atomic<bool> loop_claimed_{false};
  std::thread loop_thread_;  // the loop's, when a surface holds the calling thread
  std::mutex loop_mu_;
  std::condition_variable loop_cv_;
  bool loop_done_ = false;  // under loop_mu_
  std::mutex errors_mu_;
  std::map<std::string, std::string> last_errors_;  // under errors_mu_: operation -> error
  std::string policy_failure_;                      // under errors_mu_: the cause last told
  std::atomic<bool> failing_{false};                // last_errors_ is not empty
};

}  // namespace zemtally::agent
