#include "platform/linux/x11/x11.h"

#include <limits>
#include <sstream>

#include "platform/linux/process_name.h"
#include "platform/linux/x11/grab.h"
#include "support/process.h"
#include "support/text.h"

namespace zemtally::platform::x11 {

namespace {

std::string strip_quotes(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && s[b] == '"') ++b;
  while (e > b && s[e - 1] == '"') --e;
  return s.substr(b, e - b);
}

}  // namespace

std::optional<std::int64_t> X11Provider::parse_digits_(const std::string& s) {
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    int d = c - '0';
    if (v > (std::numeric_limits<std::int64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<std::string> X11Provider::run_(const std::vector<std::string>& cmd) {
  return process::run_output(cmd, process::DEFAULT_TIMEOUT);
}

bool X11Provider::have_(const std::string& name) {
  return process::find_program(name).has_value();
}

std::optional<ActiveWindow> X11Provider::active_via_xdotool_() {
  // The program is looked up once a call, not once a run: a PATH walk costs more than
  // starting from a known path.
  auto xdotool = process::find_program("xdotool");
  if (!xdotool) return std::nullopt;
  auto out = run_({*xdotool, "getactivewindow"});
  if (!out || out->empty()) return std::nullopt;
  std::string wid = text::trim(*out);

  auto name = run_({*xdotool, "getwindowname", wid});
  std::string title = name ? text::trim(*name) : "";

  std::optional<std::int64_t> pid;
  if (auto p = run_({*xdotool, "getwindowpid", wid})) pid = parse_digits_(text::trim(*p));

  std::string app = (pid && *pid != 0) ? process_name(pid) : "unknown";
  return ActiveWindow(app, title, pid);
}

std::optional<std::string> X11Provider::parse_xprop_active_(const std::string& out) {
  size_t at = out.find("0x");
  if (at == std::string::npos) return std::nullopt;
  std::string rest = text::trim(out.substr(at + 2));
  rest = rest.substr(0, rest.find(','));
  return "0x" + text::trim(rest);
}

X11Provider::XpropWindow X11Provider::parse_xprop_window_(const std::string& out) {
  XpropWindow w;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string value = line.substr(eq + 1);
    if (line.find("_NET_WM_NAME") != std::string::npos) {
      w.title = strip_quotes(text::trim(value));
    } else if (line.find("_NET_WM_PID") != std::string::npos) {
      if (auto pid = parse_digits_(text::trim(value))) w.pid = pid;
    } else if (line.find("WM_CLASS") != std::string::npos) {
      std::string last;
      size_t start = 0;
      while (true) {
        size_t comma = value.find(',', start);
        last = value.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
      last = strip_quotes(text::trim(last));
      if (!last.empty()) w.app = last;
    }
  }
  return w;
}

std::optional<ActiveWindow> X11Provider::active_via_xprop_() {
  auto xprop = process::find_program("xprop");
  if (!xprop) return std::nullopt;
  auto root = run_({*xprop, "-root", "_NET_ACTIVE_WINDOW"});
  if (!root) return std::nullopt;
  auto wid = parse_xprop_active_(*root);
  if (!wid) return std::nullopt;
  auto out = run_({*xprop, "-id", *wid, "_NET_WM_NAME", "_NET_WM_PID", "WM_CLASS"});
  if (!out || out->empty()) return std::nullopt;
  XpropWindow w = parse_xprop_window_(*out);
  if (w.pid && *w.pid != 0) w.app = process_name(w.pid);
  return ActiveWindow(w.app, w.title, w.pid);
}

std::optional<ActiveWindow> X11Provider::get_active_window() {
  if (auto w = active_via_xdotool_()) return w;
  return active_via_xprop_();
}

double X11Provider::get_idle_seconds() {
  auto xprintidle = process::find_program("xprintidle");
  if (!xprintidle) return 0.0;
  auto out = run_({*xprintidle});
  if (!out) return 0.0;
  auto ms = parse_digits_(text::trim(*out));
  if (!ms) return 0.0;
  return static_cast<double>(*ms) / 1000.0;
}

std::optional<image::RgbImage> X11Provider::capture() { return grab_screen(); }

}  // namespace zemtally::platform::x11
