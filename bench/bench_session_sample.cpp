// The cost of one activity sample (idle time, then the focused window) on a headless sway, a
// headless gnome-shell and a headless KWin, beside the X11 tool path on Xvfb, and of one screen grab on each. For every path: the wall
// time of a sample, the agent's own CPU time, the CPU time of the tools it starts, and the
// display server's CPU time spent answering.
//
//   bench_session_sample [SAMPLES]   (default 200)
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gnome_session.h"
#include "kwin_session.h"
#include "platform/backend.h"
#include "platform/linux/session.h"
#include "platform/linux/wayland/gnome/gnome.h"
#include "platform/linux/wayland/kde/kde.h"
#include "platform/linux/wayland/output_layout.h"
#include "platform/linux/wayland/wlroots/wlroots.h"
#include "platform/linux/x11/grab.h"
#include "sway_session.h"
#include "testutil.h"
#include "xserver.h"

using namespace std::chrono_literals;
using zemtally::platform::Provider;
using zemtally::platform::SessionKind;

namespace {

double process_cpu(int who) {
  rusage u{};
  ::getrusage(who, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

// utime + stime of another process, in seconds.
double cpu_of(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(in)), {});
  size_t close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(s.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stod(field);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A child of this process running `program`.
int find_child(const std::string& program) {
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    int ppid = std::atoi(stat.c_str() + close + 4);
    if (stat.substr(open + 1, close - open - 1) == program && ppid == ::getpid()) return std::stoi(name);
  }
  return -1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Figures {
  double wall_ms, own_ms, tools_ms, server_ms;
  std::string app, title;
};

Figures measure(Provider& backend, int server_pid, int samples) {
  Figures f{};
  for (int i = 0; i < 10; ++i) {  // warm up: the lasting connection, caches
    backend.get_idle_seconds();
    backend.get_active_window();
  }
  std::this_thread::sleep_for(300ms);
  std::vector<double> walls;
  double own0 = process_cpu(RUSAGE_SELF), tools0 = process_cpu(RUSAGE_CHILDREN);
  double server0 = server_pid > 0 ? cpu_of(server_pid) : 0;
  for (int i = 0; i < samples; ++i) {
    auto t = std::chrono::steady_clock::now();
    backend.get_idle_seconds();
    auto w = backend.get_active_window();
    walls.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count());
    if (w) {
      f.app = w->app();
      f.title = w->title();
    }
  }
  f.wall_ms = median(walls);
  f.own_ms = (process_cpu(RUSAGE_SELF) - own0) * 1000 / samples;
  f.tools_ms = (process_cpu(RUSAGE_CHILDREN) - tools0) * 1000 / samples;
  f.server_ms = server_pid > 0 ? (cpu_of(server_pid) - server0) * 1000 / samples : 0;
  return f;
}

double grab_ms(const std::function<bool()>& grab, int reps) {
  std::vector<double> walls;
  for (int i = 0; i < reps; ++i) {
    auto t = std::chrono::steady_clock::now();
    if (!grab()) return -1;
    walls.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count());
  }
  return median(walls);
}

void print(const char* path, const Figures& f, double grab) {
  char g[32] = "-";
  if (grab >= 0) std::snprintf(g, sizeof g, "%.1f", grab);
  std::printf("%-32s %8.3f %8.3f %8.3f %8.3f %10s   %s / %s\n", path, f.wall_ms, f.own_ms, f.tools_ms,
              f.server_ms, g, f.app.c_str(), f.title.c_str());
}

void use_env(const testutil::ProcOptions& env) {
  for (const auto& [k, v] : env.env) {
    if (v)
      ::setenv(k.c_str(), v->c_str(), 1);
    else
      ::unsetenv(k.c_str());
  }
}

void bench_sway(int samples) {
  std::string why = testutil::SwaySession::unavailable();
  if (!why.empty()) {
    std::printf("sway: not measured: %s\n", why.c_str());
    return;
  }
  testutil::SwaySession sway;
  sway.exec("foot --title='bench window - sway' sleep 3600");
  if (!sway.find_window("bench window - sway") || !sway.focus("bench window - sway")) {
    std::fprintf(stderr, "foot did not appear\n");
    return;
  }
  use_env(sway.env());
  {
    auto provider = zemtally::platform::make_provider("Linux", SessionKind::sway);
    Provider& backend = *provider;
    Figures f = measure(backend, sway.pid(), samples);
    double grab = grab_ms([] { return zemtally::platform::wayland::wlroots::grab_wlr_screen().has_value(); }, 10);
    print("sway (IPC tree, idle notifier)", f, grab);
  }
  {
    auto provider = zemtally::platform::make_provider("Linux", SessionKind::wlroots);
    Provider& backend = *provider;
    Figures f = measure(backend, sway.pid(), samples);
    print("wlroots (foreign-toplevel)", f, -1);
  }
}

// Outputs of two scales, one turned: HEADLESS-1 1280x800 at scale 2, HEADLESS-2 1280x800 turned a
// quarter beside it, grabbed into their bounding box at scale 2 (2880x2560). The composing alone
// (turning, enlarging and converting both framebuffers) is timed on the same numbers in memory.
void bench_sway_outputs() {
  if (!testutil::SwaySession::unavailable().empty()) return;
  testutil::SwaySession::Options opt;
  opt.outputs = 2;
  opt.config = "output HEADLESS-1 scale 2 pos 0 0\noutput HEADLESS-2 transform 90 pos 640 0\n";
  testutil::SwaySession sway(opt);
  use_env(sway.env());
  int w = 0, h = 0;
  double grab = grab_ms(
      [&] {
        auto img = zemtally::platform::wayland::wlroots::grab_wlr_screen();
        if (img) w = img->width(), h = img->height();
        return img.has_value();
      },
      10);

  using namespace zemtally::platform::wayland;
  std::vector<std::uint8_t> a(1280 * 800 * 4, 0x40), b(1280 * 800 * 4, 0x80);
  OutputFrame frames[2];
  frames[0] = {0, 0, 640, 400, a.data(), 1280, 800, 1280 * 4, {}, OutputTransform::NORMAL, false};
  frames[1] = {640, 0, 800, 1280, b.data(), 1280, 800, 1280 * 4, {}, OutputTransform::ROT_90,
               false};
  double compose = grab_ms([&] { return compose_outputs(frames).has_value(); }, 10);
  std::printf("%-32s grab %.1f ms of a %dx%d frame, composing alone %.1f ms\n",
              "sway, 2 outputs (x2 and turned)", grab, w, h, compose);
}

void bench_gnome(int samples) {
  std::string why = testutil::GnomeSession::unavailable();
  if (!why.empty()) {
    std::printf("gnome: not measured: %s\n", why.c_str());
    return;
  }
  std::unique_ptr<testutil::GnomeSession> session;
  try {
    session = std::make_unique<testutil::GnomeSession>();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "gnome-shell did not start: %s\n", e.what());
    return;
  }
  auto& gnome = *session;
  gnome.open({"foot", "--title", "bench window - gnome", "sleep", "3600"});
  use_env(gnome.env());
  auto provider = zemtally::platform::make_provider("Linux", SessionKind::gnome);
  Provider& backend = *provider;
  // The shell starts in the overview, where nothing has the focus.
  bool focused = testutil::GnomeSession::wait_for([&] {
    gnome.press({"ff1b"});
    auto w = backend.get_active_window();
    return w && w->title() == "bench window - gnome";
  }, 30s);
  if (!focused) {
    std::fprintf(stderr, "foot did not take the focus on gnome-shell\n");
    return;
  }
  Figures f = measure(backend, gnome.pid(), samples);
  double grab = grab_ms([] { return zemtally::platform::wayland::gnome::grab_gnome_screen().has_value(); }, 10);
  print("gnome (idle monitor, extension)", f, grab);
}

void bench_kde(int samples) {
  std::string why = testutil::KwinSession::unavailable();
  if (!why.empty()) {
    std::printf("kde: not measured: %s\n", why.c_str());
    return;
  }
  std::unique_ptr<testutil::KwinSession> session;
  try {
    session = std::make_unique<testutil::KwinSession>(std::vector<std::string>{"/proc/self/exe"});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "KWin did not start: %s\n", e.what());
    return;
  }
  auto& kwin = *session;
  kwin.open({"xterm", "-T", "bench window - kde", "-e", "sleep", "3600"});
  use_env(kwin.env());
  // KWin's own CPU while nothing happens, without the agent and then with it: the agent's
  // pings (two a second) cost KWin something whether or not a sample is taken.
  auto kwin_cpu_per_s = [&] {
    double c0 = cpu_of(kwin.pid());
    std::this_thread::sleep_for(5s);
    return (cpu_of(kwin.pid()) - c0) * 1000 / 5;
  };
  std::this_thread::sleep_for(2s);
  double quiet = kwin_cpu_per_s();
  auto provider = zemtally::platform::make_provider("Linux", SessionKind::kde);
  Provider& backend = *provider;
  bool focused = testutil::KwinSession::wait_for([&] {
    auto w = backend.get_active_window();
    return w && w->title() == "bench window - kde";
  }, 30s);
  if (!focused) {
    std::fprintf(stderr, "xterm did not take the focus on KWin\n");
    return;
  }
  Figures f = measure(backend, kwin.pid(), samples);
  double grab = grab_ms([] { return zemtally::platform::wayland::kde::grab_kwin_screen().has_value(); }, 10);
  print("kde (KWin script, idle notifier)", f, grab);
  double watched = kwin_cpu_per_s();
  // /proc counts CPU time in clock ticks: over 5 s, one tick is the smallest figure seen.
  const double floor = 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK)) / 5;
  auto shown = [&](double v) {
    char b[48];
    if (v < floor)
      std::snprintf(b, sizeof b, "under %.1f ms/s", floor);
    else
      std::snprintf(b, sizeof b, "%.1f ms/s", v);
    return std::string(b);
  };
  std::printf("%-32s KWin's CPU while idle: %s without the agent, %s with it\n", "", shown(quiet).c_str(),
              shown(watched).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const int samples = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  std::printf("one sample = idle time, then the focused window; %d samples each, 1280x800 screen\n",
              samples);
  std::printf("%-32s %8s %8s %8s %8s %10s   %s\n", "path", "wall ms", "own ms", "tools", "server",
              "grab ms", "answer");

  {
    testutil::XServer xs;
    auto win = xs.open_xterm("bench window - X11");
    xs.use_in_this_process();
    int xvfb = find_child("Xvfb");
    auto provider = zemtally::platform::make_provider("Linux", SessionKind::x11);
    Provider& backend = *provider;
    Figures f = measure(backend, xvfb, samples);
    double grab = grab_ms([] { return zemtally::platform::x11::grab_screen().has_value(); }, 10);
    print("X11 tools (xdotool, xprintidle)", f, grab);
  }

  bench_sway(samples);
  bench_sway_outputs();
  bench_gnome(samples);
  bench_kde(samples);
  std::printf("own ms: this process's CPU per sample (the idle connection's thread included); tools: the\n"
              "programs it starts; server: the X server's or the compositor's CPU answering.\n");
  return 0;
}
