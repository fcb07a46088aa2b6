#include "platform/linux.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <sstream>

#include "support/process.h"
#include "support/text.h"

namespace zemtally::platform {

namespace {

std::string strip_quotes(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && s[b] == '"') ++b;
  while (e > b && s[e - 1] == '"') --e;
  return s.substr(b, e - b);
}

// /proc files are small and read on every tick: plain reads, no stream machinery.
std::optional<std::string> read_whole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string data;
  char buf[4096];
  while (true) {
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got > 0) {
      data.append(buf, static_cast<size_t>(got));
    } else if (got == 0) {
      break;
    } else if (errno != EINTR) {
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  return data;
}

// The process table's name of a process: the kernel keeps only 15 bytes of it, so
// a name cut there is completed from the program path the process was started with.
std::optional<std::string> process_table_name(std::int64_t pid) {
  auto stat = read_whole("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  size_t open = stat->find('(');
  size_t close = stat->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  std::string name = stat->substr(open + 1, close - open - 1);
  if (name.size() >= 15) {
    if (auto cmdline = read_whole("/proc/" + std::to_string(pid) + "/cmdline")) {
      std::string arg0 = cmdline->substr(0, cmdline->find('\0'));
      std::string base =
          arg0.substr(arg0.rfind('/') == std::string::npos ? 0 : arg0.rfind('/') + 1);
      if (base.size() > name.size() && base.compare(0, name.size(), name) == 0) name = base;
    }
  }
  return text::sanitize_utf8(name);
}

}  // namespace

std::optional<std::int64_t> LinuxBackend::parse_digits_(const std::string& s) {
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

std::optional<std::string> LinuxBackend::run_(const std::vector<std::string>& cmd) {
  return process::run_output(cmd, process::DEFAULT_TIMEOUT);
}

bool LinuxBackend::have_(const std::string& name) {
  return process::find_program(name).has_value();
}

std::string LinuxBackend::process_name_(std::optional<std::int64_t> pid) {
  if (!pid || *pid <= 0) return "unknown";
  if (auto name = process_table_name(*pid)) return *name;
  auto comm = read_whole("/proc/" + std::to_string(*pid) + "/comm");
  if (!comm) return "unknown";
  std::string name = text::trim(text::sanitize_utf8(*comm));
  return name.empty() ? "unknown" : name;
}

std::string LinuxBackend::app_from_report_(std::int64_t pid, std::string_view desktop_id,
                                           std::string_view window_class) {
  std::string app = pid > 0 ? process_name_(pid) : "unknown";
  if (app == "Xwayland") app = "unknown";
  if (app == "unknown" && !desktop_id.empty()) {
    constexpr std::string_view suffix = ".desktop";
    if (desktop_id.size() > suffix.size() && desktop_id.ends_with(suffix))
      desktop_id.remove_suffix(suffix.size());
    app = desktop_id;
  }
  if (app == "unknown" && !window_class.empty()) app = window_class;
  return app;
}

std::optional<ActiveWindow> LinuxBackend::active_via_xdotool_() {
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

  std::string app = (pid && *pid != 0) ? process_name_(pid) : "unknown";
  return ActiveWindow(app, title, pid);
}

std::optional<std::string> LinuxBackend::parse_xprop_active_(const std::string& out) {
  size_t at = out.find("0x");
  if (at == std::string::npos) return std::nullopt;
  std::string rest = text::trim(out.substr(at + 2));
  rest = rest.substr(0, rest.find(','));
  return "0x" + text::trim(rest);
}

LinuxBackend::XpropWindow LinuxBackend::parse_xprop_window_(const std::string& out) {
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

std::optional<ActiveWindow> LinuxBackend::active_via_xprop_() {
  auto xprop = process::find_program("xprop");
  if (!xprop) return std::nullopt;
  auto root = run_({*xprop, "-root", "_NET_ACTIVE_WINDOW"});
  if (!root) return std::nullopt;
  auto wid = parse_xprop_active_(*root);
  if (!wid) return std::nullopt;
  auto out = run_({*xprop, "-id", *wid, "_NET_WM_NAME", "_NET_WM_PID", "WM_CLASS"});
  if (!out || out->empty()) return std::nullopt;
  XpropWindow w = parse_xprop_window_(*out);
  if (w.pid && *w.pid != 0) w.app = process_name_(w.pid);
  return ActiveWindow(w.app, w.title, w.pid);
}

LinuxBackend::LinuxBackend() : LinuxBackend(detect_session()) {}

LinuxBackend::LinuxBackend(SessionKind session) : provider_(make_session_provider(session)) {}

LinuxBackend::~LinuxBackend() = default;

std::optional<ActiveWindow> LinuxBackend::get_active_window() {
  if (provider_) return provider_->active_window();
  if (auto w = active_via_xdotool_()) return w;
  return active_via_xprop_();
}

double LinuxBackend::get_idle_seconds() {
  if (provider_) return provider_->idle_seconds();
  auto xprintidle = process::find_program("xprintidle");
  if (!xprintidle) return 0.0;
  auto out = run_({*xprintidle});
  if (!out) return 0.0;
  auto ms = parse_digits_(text::trim(*out));
  if (!ms) return 0.0;
  return static_cast<double>(*ms) / 1000.0;
}

}  // namespace zemtally::platform
