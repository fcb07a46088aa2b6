#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace zemtally::ui {

// What a surface shows of the agent, read at once.
struct AgentState {
  bool user_offline = false;  // idle past the countdown
  bool online = false;        // the server gave the last policy
  bool is_private = false;
  bool private_allowed = true;
  bool shots_enabled = false;
  std::string username, display_name, role, company_name;
  std::string app, title;  // the last sampled window
  bool sign_in_needed = false;  // the server refused the token: recording goes on, uploads wait
};

// The agent as a surface sees it: its state, and what a menu may ask of it.
class AgentControls {
 public:
  virtual ~AgentControls() = default;
  virtual AgentState state() const = 0;
  // Asks the server to switch Private Time; false when it could not be reached.
  virtual bool toggle_private() = 0;
  // The employee's day page on the server.
  virtual std::string day_page_url() const = 0;
  // Uploads what is pending now: (spans, screenshots); no value once tracking has stopped.
  virtual std::optional<std::pair<int64_t, int64_t>> sync_now() = 0;
  // Forgets the token, in memory and in the saved settings.
  virtual void sign_out() = 0;
  // After the server refused the token: the sign-in window, on the calling (the surface's)
  // thread; true once a new token is saved and in use. False when it was not completed.
  virtual bool sign_in() { return false; }
  // Ends tracking (the last sync included).
  virtual void stop() = 0;
};

// Something that shows the agent's state (the tray) and can be asked to redraw.
class StatusSurface {
 public:
  virtual ~StatusSurface() = default;
  // Shows the surface and runs its event loop on the calling thread until it closes; once it
  // shows, it calls `on_ready` on that thread, which returns at once (the agent starts its
  // own loop thread there). Throws when it cannot show.
  virtual void run(std::function<void()> on_ready) = 0;
  virtual void refresh_ui() = 0;
  // Tracking has ended: the surface goes away. Any thread.
  virtual void close_ui() {}
};

}  // namespace zemtally::ui
