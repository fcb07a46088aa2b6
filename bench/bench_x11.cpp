// The X11 questions of a tick (the idle time, the focused window) on Xvfb with a window manager
// and a focused xterm, four ways side by side in one run: the agent's X11 provider through the
// desktop tools, the same provider asking the X server itself, a Python watcher with
// python3-xlib (bench/x11_watcher.py) and the least it can cost, straight xcb
// (bench/x11_floor.cpp).
//
// 1. The questions alone, REPS rounds of 300 ticks back to back, the contenders in turns: CPU
//    per tick of the asking process (with the tools it starts) and of the X server.
// 2. At default settings (a tick every 5 s) for SECONDS, all side by side: the whole agent
//    against the stand-in server, once asking natively and once through the tools, beside the
//    watcher and the floor at the same pace. CPU per hour (with the tools), wake-ups per second
//    (the voluntary context switches of every thread, where each thread slept) and private
//    memory; the native agent's wake-ups by thread.
//
//   bench_x11 [SECONDS] [REPS]      (defaults: 120, 5)
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_server.h"
#include "platform/linux/x11/x11.h"
#include "testutil.h"
#include "xserver.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zemtally::platform::x11::X11Provider;
using zemtally::platform::x11::X11Query;

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every live thread's time on the CPU, in milliseconds.
double threads_cpu_ms(int pid) {
  double ns = 0;
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::istringstream s(slurp((t.path() / "schedstat").string()));
    double v = 0;
    s >> v;
    ns += v;
  }
  return ns / 1e6;
}

// The reaped children's CPU (cutime + cstime), in milliseconds.
double children_cpu_ms(int pid) {
  std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return 0;
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::vector<std::string> f;
  for (std::string w; rest >> w;) f.push_back(w);
  const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return (std::stod(f[13]) + std::stod(f[14])) * 1000.0 / hz;
}

long status_field(const std::string& file, const std::string& name) {
  std::istringstream in(slurp(file));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  return 0;
}

// Voluntary context switches by thread name, summed over the live threads.
std::map<std::string, long> wakeups_by_thread(int pid) {
  std::map<std::string, long> out;
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string comm = slurp((t.path() / "comm").string());
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    out[comm + " " + t.path().filename().string()] +=
        status_field((t.path() / "status").string(), "voluntary_ctxt_switches");
  }
  return out;
}

// CPU ms by thread, keyed as wakeups_by_thread.
std::map<std::string, double> cpu_by_thread(int pid) {
  std::map<std::string, double> out;
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string comm = slurp((t.path() / "comm").string());
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    std::istringstream s(slurp((t.path() / "schedstat").string()));
    double ns = 0;
    s >> ns;
    out[comm + " " + t.path().filename().string()] = ns / 1e6;
  }
  return out;
}

long wakeups(int pid) {
  long n = 0;
  for (const auto& [name, v] : wakeups_by_thread(pid)) n += v;
  return n;
}

long private_kb(int pid) { return status_field("/proc/" + std::to_string(pid) + "/smaps_rollup", "Private_Dirty"); }

double json_number(const std::string& out, const std::string& key) {
  size_t at = out.find("\"" + key + "\":");
  return at == std::string::npos ? -1 : std::atof(out.c_str() + at + key.size() + 3);
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double self_cpu_ms(int who) {
  rusage r{};
  ::getrusage(who, &r);
  return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e3 + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e3;
}

struct Row {
  std::vector<double> own, server;
};

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 120;
  const int reps = argc > 2 ? std::atoi(argv[2]) : 5;
  const int ticks = 300;

  testutil::XServer xs;
  auto term = xs.open_xterm("quarterly report.odt - LibreOffice Writer");
  xs.use_in_this_process();
  // The X server is a child of this process.
  int xvfb = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string stat = slurp((e.path() / "stat").string());
    size_t close = stat.rfind(')');
    if (close == std::string::npos || stat.find("(Xvfb)") == std::string::npos) continue;
    if (std::atoi(stat.c_str() + close + 4) == ::getpid()) xvfb = std::atoi(e.path().filename().c_str());
  }
  if (xvfb <= 0) {
    std::fprintf(stderr, "bench_x11: no Xvfb process found for %s\n", xs.display().c_str());
    return 1;
  }
  const std::string watcher = std::string(ZEMTALLY_BENCH_DIR) + "/x11_watcher.py";
  testutil::ProcOptions env = xs.env();

  // 1. The questions alone.
  X11Provider native(X11Query::native), tools(X11Query::tools);
  native.get_idle_seconds();  // the connection is made once, before the clock
  std::map<std::string, Row> rows;
  auto in_process = [&](X11Provider& p, Row& row) {
    double s0 = threads_cpu_ms(xvfb), c0 = self_cpu_ms(RUSAGE_SELF) + self_cpu_ms(RUSAGE_CHILDREN);
    for (int i = 0; i < ticks; ++i) {
      p.get_idle_seconds();
      p.get_active_window();
    }
    row.own.push_back((self_cpu_ms(RUSAGE_SELF) + self_cpu_ms(RUSAGE_CHILDREN) - c0) / ticks);
    row.server.push_back((threads_cpu_ms(xvfb) - s0) / ticks);
  };
  auto program = [&](const std::vector<std::string>& argv, Row& row) {
    double s0 = threads_cpu_ms(xvfb);
    auto r = testutil::run(argv, env);
    // The server's share includes the program's connection and set-up: a few requests.
    row.server.push_back((threads_cpu_ms(xvfb) - s0) / ticks);
    row.own.push_back(json_number(r.out, "cpu_ms_per_tick"));
  };
  const std::vector<std::string> names = {"tools", "native", "python3-xlib", "floor (xcb)"};
  for (int r = 0; r < reps; ++r) {
    in_process(tools, rows["tools"]);
    in_process(native, rows["native"]);
    program({"/usr/bin/python3", watcher, std::to_string(ticks), "0"}, rows["python3-xlib"]);
    program({X11_FLOOR_BIN, std::to_string(ticks), "0"}, rows["floor (xcb)"]);
  }
  std::printf("The questions of one tick (idle time, focused window), %d rounds of %d ticks, medians:\n", reps, ticks);
  std::printf("%-14s %12s %12s %12s\n", "", "asker ms", "X server ms", "total ms");
  std::map<std::string, double> total;
  for (const auto& n : names) {
    double own = median(rows[n].own), server = median(rows[n].server);
    total[n] = own + server;
    std::printf("%-14s %12.4f %12.4f %12.4f\n", n.c_str(), own, server, own + server);
  }
  std::printf("native / floor: %.2f (target <= 2)   tools / native: %.1f   python / native: %.2f\n",
              total["native"] / total["floor (xcb)"], total["tools"] / total["native"],
              total["python3-xlib"] / total["native"]);
  std::fflush(stdout);

  // 2. At default settings, side by side.
  xs.xdotool({"mousemove", "90", "90"});
  testutil::FakeServer server;
  server.set_policy(R"({"user": "alice", "name": "Alice Example", "company": "Acme"})");
  struct Contender {
    std::string name;
    std::unique_ptr<testutil::TempDir> home;
    std::unique_ptr<testutil::Child> child;
    double cpu0 = 0;
    long wake0 = 0;
    std::map<std::string, long> by_thread0;
    std::map<std::string, double> cpu_by_thread0;
  };
  std::vector<Contender> cs;
  for (const char* query : {"native", "tools"}) {
    Contender c;
    c.name = std::string("agent, ") + query;
    c.home = std::make_unique<testutil::TempDir>();
    testutil::write_file(*c.home / ".config/zemtally/agent.toml",
                         "[agent]\nserver_url = \"" + server.url() + "\"\napi_token = \"test-token\"\n");
    testutil::ProcOptions opt = env;
    opt.env["HOME"] = c.home->str();
    opt.env["ZEMTALLY_X11_QUERY"] = query;
    opt.cwd = c.home->str();
    for (const char* v : testutil::ACCOUNT_VARIABLES) opt.env[v] = std::nullopt;
    c.child = std::make_unique<testutil::Child>(
        std::vector<std::string>{testutil::agent_bin(), "run", "--no-tray"}, opt);
    std::string out = c.child->read_until("tray=off", 30s);
    if (out.find("tray=off") == std::string::npos) {
      std::fprintf(stderr, "bench_x11: the agent did not start:\n%s\n", out.c_str());
      return 1;
    }
    cs.push_back(std::move(c));
  }
  const std::string pace_ticks = std::to_string(seconds / 5 + 10);
  for (auto [name, argv] : {std::pair<std::string, std::vector<std::string>>{
                                "python3-xlib", {"/usr/bin/python3", watcher, pace_ticks, "5000"}},
                            {"floor (xcb)", {X11_FLOOR_BIN, pace_ticks, "5000"}}}) {
    Contender c;
    c.name = name;
    c.child = std::make_unique<testutil::Child>(argv, env);
    cs.push_back(std::move(c));
  }
  // Past the start-up of each (the first policy, Python's imports).
  std::this_thread::sleep_for(8s);
  for (auto& c : cs) {
    c.cpu0 = threads_cpu_ms(c.child->pid()) + children_cpu_ms(c.child->pid());
    c.wake0 = wakeups(c.child->pid());
    c.by_thread0 = wakeups_by_thread(c.child->pid());
    c.cpu_by_thread0 = cpu_by_thread(c.child->pid());
  }
  const double s0 = threads_cpu_ms(xvfb);
  // The user works: a pointer move every 20 s keeps every agent out of its idle countdown.
  for (int left = seconds, i = 0; left > 0; left -= 20, ++i) {
    std::this_thread::sleep_for(std::chrono::seconds(std::min(left, 20)));
    xs.xdotool({"mousemove", std::to_string(100 + i % 7 * 10), "100"});
  }
  const double server_ms = threads_cpu_ms(xvfb) - s0;
  std::printf("\nAt default settings (a tick every 5 s), %d s side by side:\n", seconds);
  std::printf("%-14s %16s %14s %14s\n", "", "CPU s per hour", "wake-ups / s", "private MB");
  std::map<std::string, double> per_hour;
  for (auto& c : cs) {
    const int pid = c.child->pid();
    double cpu = threads_cpu_ms(pid) + children_cpu_ms(pid) - c.cpu0;
    double wake = static_cast<double>(wakeups(pid) - c.wake0) / seconds;
    per_hour[c.name] = cpu * 3600.0 / seconds / 1000.0;
    std::printf("%-14s %16.2f %14.2f %14.2f\n", c.name.c_str(), per_hour[c.name], wake,
                private_kb(pid) / 1024.0);
  }
  std::printf("X server, all of them together: %.2f s per hour\n", server_ms * 3600.0 / seconds / 1000.0);
  std::printf("native agent / python3-xlib: %.2f (target <= 2)   tools agent / python3-xlib: %.1f\n",
              per_hour["agent, native"] / per_hour["python3-xlib"],
              per_hour["agent, tools"] / per_hour["python3-xlib"]);
  std::printf("\nThe native agent by thread (the run loop is the first): wake-ups per second, CPU ms per tick\n");
  auto now = wakeups_by_thread(cs[0].child->pid());
  auto cpu_now = cpu_by_thread(cs[0].child->pid());
  for (const auto& [name, v] : now) {
    long before = cs[0].by_thread0.count(name) ? cs[0].by_thread0[name] : 0;
    double cpu_before = cs[0].cpu_by_thread0.count(name) ? cs[0].cpu_by_thread0[name] : 0;
    std::printf("  %-28s %8.3f %8.3f\n", name.c_str(), static_cast<double>(v - before) / seconds,
                (cpu_now[name] - cpu_before) / (seconds / 5.0));
  }
  for (auto& c : cs) c.child->kill(SIGTERM);
  for (auto& c : cs) c.child->wait(15s);
  return 0;
}
