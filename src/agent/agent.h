#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "agent/buffer.h"
#include "agent/client.h"
#include "agent/config.h"

namespace zemtally::agent {

// Something that shows the agent's state (the tray) and can be asked to redraw.
class StatusSurface {
 public:
  virtual ~StatusSurface() = default;
  virtual void refresh_ui() = 0;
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

// The monotonic instant `seconds` after `t`, for any double (not-a-number counts as 0, the
// distance is capped at ten years).
std::chrono::steady_clock::time_point steady_after(std::chrono::steady_clock::time_point t,
                                                   double seconds);

// The body of one upload of spans, {"activities": [...]}, each span's members in the order the
// server reads them, written straight from the buffer's rows into `out` (replaced).
void write_activities_body(const std::vector<BufferedActivity>& batch, std::string& out);

class Agent {
 public:
  explicit Agent(std::optional<AgentConfig> config = std::nullopt);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  AgentConfig config;
  AgentBuffer buffer;
  ServerClient client;

  // Properties.
  bool is_private() const { return private_.load(); }
  void set_private(bool on) { private_.store(on); }
  bool private_allowed() const { return private_allowed_.load(); }
  bool online() const { return online_.load(); }
  bool shots_enabled() const { return shots_enabled_.load(); }
  bool shot_blur() const { return shot_blur_.load(); }
  bool shot_random() const { return shot_random_.load(); }
  double shot_interval() const { return shot_interval_.load(); }
  bool user_offline() const;
  bool running() const { return running_.load(); }
  std::shared_ptr<const Identity> identity() const;
  std::shared_ptr<const WindowInfo> last_window() const;
  // The settings' threshold and rules as the policy last set them.
  double idle_threshold() const;
  RulesPtr rules() const;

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
  std::pair<int64_t, int64_t> flush();
  // A flush while the buffer is open; nothing once the run loop has ended and closed it.
  std::optional<std::pair<int64_t, int64_t>> flush_if_tracking();

  // A copy of the settings, read consistently with the policy's changes.
  AgentConfig settings_snapshot() const;
  // Forgets the token in memory (sign-out); the client keeps its own for the final flush.
  void clear_api_token();

  // Tracking: signal handlers, first policy, start line, then the loop (tray or headless).
  // With the tray it returns when the tray's event loop ends, without waiting for the loop's
  // thread; the destructor waits for that loop's final flush.
  void run(bool tray = true);
  void run_loop();

  // Runs a job; an error is printed and swallowed.
  template <class F>
  void safe(const char* operation, F&& f) {
    try {
      f();
    } catch (const std::exception& e) {
      report_error(operation, e.what());
    }
  }

 private:
  struct IdleShared;
  void report_error(const char* operation, const char* what);
  void wake();
  std::pair<int64_t, int64_t> flush_locked();
  void loop_body();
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
  std::atomic<bool> online_{false};
  std::shared_ptr<const Identity> identity_;
  std::shared_ptr<IdleShared> idle_;  // shared with countdown threads

  mutable std::mutex state_mutex_;  // identity, last window, threshold, rules
  std::mutex sync_;                 // a whole sample or a whole flush at a time
  bool buffer_closed_ = false;      // under sync_: the loop has ended
  int wake_pipe_[2] = {-1, -1};
  std::atomic<bool> loop_claimed_{false};
  std::mutex loop_mu_;
  std::condition_variable loop_cv_;
  bool loop_done_ = false;          // under loop_mu_
};

}  // namespace zemtally::agent
