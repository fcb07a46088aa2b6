#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/provider.h"

namespace zemtally::platform::macos {

// Exactly the Quartz services the macOS backend uses, so that its logic can run
// against a stand-in on any system. The real layer forwards to the system; only
// it is compiled on macOS alone.
class QuartzApi {
 public:
  // The four keys read from one entry of the window list; a key the entry lacks,
  // or whose value has another type, is absent.
  struct WindowEntry {
    std::optional<std::int64_t> layer;      // kCGWindowLayer
    std::optional<std::string> owner_name;  // kCGWindowOwnerName, as UTF-8
    std::optional<std::string> name;        // kCGWindowName, as UTF-8
    std::optional<std::int64_t> owner_pid;  // kCGWindowOwnerPID
  };

  virtual ~QuartzApi() = default;
  // False where the window service cannot be used at all.
  virtual bool window_service_available() = 0;
  // CGWindowListCopyWindowInfo(kCGWindowListOptionOnScreenOnly, kCGNullWindowID):
  // the on-screen windows, front-most first; nothing when the answer is absent.
  virtual std::optional<std::vector<WindowEntry>> CGWindowListCopyWindowInfo() = 0;
  // False where the event source cannot be used at all.
  virtual bool event_source_available() = 0;
  // CGEventSourceSecondsSinceLastEventType(kCGEventSourceStateHIDSystemState,
  // kCGAnyInputEventType); nothing when the call fails.
  virtual std::optional<double> CGEventSourceSecondsSinceLastEventType() = 0;
};

// The system's layer on macOS. Elsewhere a layer whose services are unavailable,
// so the backend falls to its tool runs there.
std::shared_ptr<QuartzApi> system_quartz_api();

// macOS: the front-most normal window from the Quartz window list, else the
// front-most application from AppleScript; the idle time from the HID event
// source, else from `ioreg`. Holds nothing between calls.
class MacosBackend final : public Provider {
 public:
  static constexpr const char* BACKEND_NAME = "macos";
  // The longest any one tool run may take.
  static constexpr std::chrono::milliseconds TIMEOUT{1000};
  // The script that names the front-most application.
  static constexpr const char* FRONTMOST_SCRIPT =
      "tell application \"System Events\" to get name of first application process whose "
      "frontmost is true";

  explicit MacosBackend(std::shared_ptr<QuartzApi> api = system_quartz_api());
  const char* name() const override { return BACKEND_NAME; }
  std::optional<ActiveWindow> get_active_window() override;
  double get_idle_seconds() override;
  // No grab of the screen here yet.
  std::optional<image::RgbImage> capture() override { return std::nullopt; }

  // The pieces below are the backend's own; they are public for the tests.
  std::optional<ActiveWindow> active_via_quartz_();
  static std::optional<ActiveWindow> active_via_applescript_();
  static double idle_via_ioreg_();
  // The idle seconds in `ioreg -c IOHIDSystem` output, or 0.0.
  static double parse_ioreg_(const std::string& out);

 private:
  std::shared_ptr<QuartzApi> api_;
};

}  // namespace zemtally::platform::macos
