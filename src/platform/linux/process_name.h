#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zemtally::platform {

// Name of a process: the process table first, then /proc/{pid}/comm; else "unknown".
std::string process_name(std::optional<std::int64_t> pid);

// A compositor's report of a window: the process name of its pid, else its desktop id (without
// ".desktop"), else its window class; else "unknown". An X11 client reported with the X
// server's own process (no _NET_WM_PID) has no process of its own.
std::string app_from_report(std::int64_t pid, std::string_view desktop_id, std::string_view window_class);

}  // namespace zemtally::platform
