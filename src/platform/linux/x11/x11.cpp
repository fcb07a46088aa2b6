#include "platform/linux/x11/x11.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <sstream>

#include "platform/linux/process_name.h"
#include "platform/linux/x11/grab.h"
#include "support/process.h"
#include "support/text.h"

namespace zemtally::platform::x11 {

namespace {

std::atomic<X11Query> g_query{X11Query::native};

// Where each tool was found, for as long as PATH stays the same: walking PATH at every run
// costs more than the start it prepares. A tool not found is looked for again at the next
// call, and a path that no longer starts is forgotten.
class ToolPaths {
 public:
  std::optional<std::string> find(const std::string& name) {
    std::lock_guard g(mu_);
    const char* env = std::getenv("PATH");
    std::string path = env ? env : std::string("\1unset");
    if (path != path_) {
      found_.clear();
      path_ = std::move(path);
    }
    if (auto it = found_.find(name); it != found_.end()) return it->second;
    auto where = process::find_program(name);
    if (where) found_[name] = *where;
    return where;
  }
  void forget(const std::string& where) {
    std::lock_guard g(mu_);
    std::erase_if(found_, [&](const auto& kv) { return kv.second == where; });
  }

 private:
  std::mutex mu_;
  std::string path_;
  std::map<std::string, std::string> found_;
};

ToolPaths& tool_paths() {
  static ToolPaths paths;
  return paths;
}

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
  process::Result r = process::run(cmd, process::DEFAULT_TIMEOUT);
  if (r.outcome == process::Outcome::not_started && !cmd.empty()) tool_paths().forget(cmd[0]);
  if (r.outcome != process::Outcome::exited || r.status != 0) return std::nullopt;
  return std::move(r.out);
}

bool X11Provider::have_(const std::string& name) { return tool_paths().find(name).has_value(); }

std::optional<ActiveWindow> X11Provider::active_via_xdotool_() {
  auto xdotool = tool_paths().find("xdotool");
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
  auto xprop = tool_paths().find("xprop");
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

void set_x11_query(X11Query q) { g_query.store(q); }

X11Query x11_query_in_force() {
  const char* env = std::getenv("ZEMTALLY_X11_QUERY");
  if (env && std::strcmp(env, "tools") == 0) return X11Query::tools;
  if (env && std::strcmp(env, "native") == 0) return X11Query::native;
  return g_query.load();
}

bool X11Provider::native_wanted() const {
  return query_.value_or(x11_query_in_force()) == X11Query::native;
}

std::optional<ActiveWindow> X11Provider::tools_active_window_() {
  if (auto w = active_via_xdotool_()) return w;
  return active_via_xprop_();
}

std::optional<ActiveWindow> X11Provider::get_active_window() {
  if (native_wanted()) {
    auto a = native_.active_window();
    if (a.reach == NativeReader::Reach::lost) return std::nullopt;
    if (a.reach == NativeReader::Reach::served) {
      if (!a.window) return std::nullopt;
      auto& w = *a.window;
      if (w.xprop_output) {
        XpropWindow x = parse_xprop_window_(*w.xprop_output);
        if (x.pid && *x.pid != 0) x.app = process_name(x.pid);
        return ActiveWindow(x.app, x.title, x.pid);
      }
      return ActiveWindow(w.pid ? process_name(w.pid) : "unknown", w.title, w.pid);
    }
  }
  return tools_active_window_();
}

double X11Provider::get_idle_seconds() {
  if (native_wanted()) {
    auto a = native_.idle_seconds();
    if (a.reach != NativeReader::Reach::unavailable) return a.seconds;
  }
  return tools_idle_seconds_();
}

double X11Provider::tools_idle_seconds_() {
  auto xprintidle = tool_paths().find("xprintidle");
  if (!xprintidle) return 0.0;
  auto out = run_({*xprintidle});
  if (!out) return 0.0;
  auto ms = parse_digits_(text::trim(*out));
  if (!ms) return 0.0;
  return static_cast<double>(*ms) / 1000.0;
}

std::optional<image::RgbImage> X11Provider::capture() { return grab_screen(); }

}  // namespace zemtally::platform::x11
