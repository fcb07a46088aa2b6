#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// sway's IPC: a Unix socket ($SWAYSOCK) speaking "i3-ipc" framed JSON messages.
namespace zemtally::platform::wayland::wlroots::sway {

inline constexpr std::uint32_t GET_TREE = 4;

// The answer's payload to one message, on a connection of its own; nothing when the
// socket cannot be reached, the answer is malformed or `timeout` passes first.
std::optional<std::string> request(const std::string& socket_path, std::uint32_t type,
                                   std::string_view payload, std::chrono::milliseconds timeout);

struct FocusedWindow {
  std::string title;     // the node's "name", "" when null
  std::string app_id;    // Wayland app id, "" when none
  std::string x11_class; // X11 class of an XWayland window, "" when none
  std::optional<std::int64_t> pid;
  bool xwayland = false;
};

// The focused window of a GET_TREE answer. Nothing when the focus is on something
// other than a window (an empty workspace, a parent container) or the text is not a tree.
std::optional<FocusedWindow> focused_window(std::string_view tree_json);

}  // namespace zemtally::platform::wayland::wlroots::sway
