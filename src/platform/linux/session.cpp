#include "platform/linux/session.h"

#include <cctype>
#include <cstdlib>
#include <string>
#include <string_view>

namespace zemtally::platform {

namespace {

bool set(const char* v) { return v && *v; }

// XDG_CURRENT_DESKTOP is a colon-separated list ("ubuntu:GNOME", "KDE").
bool desktop_has(const char* list, std::string_view name) {
  if (!list) return false;
  std::string_view rest(list);
  while (!rest.empty()) {
    size_t colon = rest.find(':');
    std::string_view item = rest.substr(0, colon);
    if (item.size() == name.size()) {
      bool same = true;
      for (size_t i = 0; i < item.size() && same; ++i)
        same = std::tolower(static_cast<unsigned char>(item[i])) == name[i];
      if (same) return true;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return false;
}

}  // namespace

SessionKind detect_session(const std::function<const char*(const char*)>& getenv) {
  const char* type = getenv("XDG_SESSION_TYPE");
  bool wayland = (type && std::string_view(type) == "wayland") || set(getenv("WAYLAND_DISPLAY"));
  if (!wayland) return SessionKind::x11;
  const char* desktop = getenv("XDG_CURRENT_DESKTOP");
  if (set(getenv("SWAYSOCK")) || desktop_has(desktop, "sway")) return SessionKind::sway;
  if (desktop_has(desktop, "gnome")) return SessionKind::gnome;
  if (desktop_has(desktop, "kde")) return SessionKind::kde;
  return SessionKind::wlroots;
}

SessionKind detect_session() {
  return detect_session([](const char* name) { return static_cast<const char*>(std::getenv(name)); });
}

const char* session_name(SessionKind kind) {
  switch (kind) {
    case SessionKind::x11: return "x11";
    case SessionKind::sway: return "sway";
    case SessionKind::wlroots: return "wlroots";
    case SessionKind::gnome: return "gnome";
    case SessionKind::kde: return "kde";
  }
  return "x11";
}

}  // namespace zemtally::platform
