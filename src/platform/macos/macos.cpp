#include "platform/macos/macos.h"

#include <cmath>
#include <cstdlib>
#include <exception>
#include <sstream>
#include <utility>

#include "support/process.h"
#include "support/text.h"

namespace zemtally::platform::macos {

namespace {

bool all_digits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

#if !defined(__APPLE__)
// Off macOS there is no window server to ask.
class NoQuartz final : public QuartzApi {
 public:
  bool window_service_available() override { return false; }
  std::optional<std::vector<WindowEntry>> CGWindowListCopyWindowInfo() override {
    return std::nullopt;
  }
  bool event_source_available() override { return false; }
  std::optional<double> CGEventSourceSecondsSinceLastEventType() override { return std::nullopt; }
};
#endif

}  // namespace

#if !defined(__APPLE__)
std::shared_ptr<QuartzApi> system_quartz_api() { return std::make_shared<NoQuartz>(); }
#endif

MacosBackend::MacosBackend(std::shared_ptr<QuartzApi> api) : api_(std::move(api)) {}

std::optional<ActiveWindow> MacosBackend::active_via_quartz_() {
  if (!api_->window_service_available()) return std::nullopt;
  auto windows = api_->CGWindowListCopyWindowInfo();
  if (!windows) return std::nullopt;
  for (const auto& w : *windows) {
    if (!w.layer || *w.layer != 0) continue;
    std::string app = (w.owner_name && !w.owner_name->empty()) ? *w.owner_name : "unknown";
    std::string title = w.name ? *w.name : "";
    std::optional<std::int64_t> pid;
    if (w.owner_pid && *w.owner_pid != 0) pid = w.owner_pid;
    return ActiveWindow(std::move(app), std::move(title), pid);
  }
  return std::nullopt;
}

std::optional<ActiveWindow> MacosBackend::active_via_applescript_() {
  auto out = process::run_output({"osascript", "-e", FRONTMOST_SCRIPT}, TIMEOUT);
  if (!out) return std::nullopt;
  std::string app = text::trim(*out);
  if (app.empty()) app = "unknown";
  return ActiveWindow(std::move(app), "");
}

double MacosBackend::parse_ioreg_(const std::string& out) {
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find("HIDIdleTime") == std::string::npos) continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string value = text::trim(line.substr(eq + 1));
    if (!all_digits(value)) continue;
    // Nanoseconds; any length of digits reads as a (possibly rounded) number.
    return std::strtod(value.c_str(), nullptr) / 1e9;
  }
  return 0.0;
}

double MacosBackend::idle_via_ioreg_() {
  process::Result r = process::run({"ioreg", "-c", "IOHIDSystem"}, TIMEOUT);
  // The output counts whatever the exit status; a run that never ended or never
  // started has none.
  if (r.outcome == process::Outcome::not_started || r.outcome == process::Outcome::timed_out)
    return 0.0;
  return parse_ioreg_(r.out);
}

std::optional<ActiveWindow> MacosBackend::get_active_window() {
  try {
    if (auto w = active_via_quartz_()) return w;
  } catch (const std::exception&) {
  }
  try {
    return active_via_applescript_();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

double MacosBackend::get_idle_seconds() {
  try {
    if (api_->event_source_available()) {
      auto seconds = api_->CGEventSourceSecondsSinceLastEventType();
      if (seconds && std::isfinite(*seconds)) return *seconds < 0.0 ? 0.0 : *seconds;
    }
  } catch (const std::exception&) {
  }
  try {
    return idle_via_ioreg_();
  } catch (const std::exception&) {
    return 0.0;
  }
}

}  // namespace zemtally::platform::macos
