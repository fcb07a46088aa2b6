#pragma once
// The built agent with its tray up on a private X display: a test tray host, the fake
// tracking server, a recording xdg-open, a temporary HOME.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fake_server.h"
#include "testutil.h"
#include "xserver.h"

namespace testutil {

// Waits until `needle` occurs in the child's output at or after `from`; returns the position
// just after it, or std::string::npos on time-out.
size_t wait_output(Child& child, const std::string& needle, size_t from,
                   std::chrono::milliseconds timeout);

struct TrayRig {
  struct Options {
    int icon_size = 32;
    bool argb = false;
    bool host = true;
    int depth = 24;  // of the display's root window
    bool window_manager = false;
  };
  TrayRig();
  explicit TrayRig(const Options& opt);

  XServer xs;
  std::unique_ptr<Child> host;
  FakeServer server;
  TempDir home;
  ToolDir tools;
  TempDir logs;

  std::filesystem::path settings() const;
  std::string opened_urls() const;  // what xdg-open was asked to open, one per line
  // Environment of the agent: HOME, DISPLAY, a PATH with the recording xdg-open, and none of
  // the developer's desktop variables.
  ProcOptions agent_env() const;
  void write_settings(const std::string& server_url, const std::string& token = "test-token");

  std::unique_ptr<Child> agent;
  void start_agent(const std::vector<std::string>& args = {"run"});
  void start_agent(const std::vector<std::string>& args, const ProcOptions& env);

  // Waits for the host to dock an icon; fills `icon`, `icon_x`, `icon_y`.
  bool wait_docked(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::uint32_t icon = 0;
  int icon_x = 0, icon_y = 0;
  size_t host_seen = 0;

  // Clicks a mouse button at a root position (xdotool).
  void click_at(int x, int y, int button);
  void click_icon(int button);
  // Waits until the icon's pixel (x, y) has the colour (0xRRGGBB, or 0xAARRGGBB for an icon
  // window of depth 32); returns the last colour seen.
  std::uint32_t wait_icon_pixel(int x, int y, std::uint32_t want,
                                std::chrono::milliseconds timeout = std::chrono::seconds(10));
};

}  // namespace testutil
