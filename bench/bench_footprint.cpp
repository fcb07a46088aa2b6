// The running agent's footprint: the headless agent on a private X display with a real window,
// a tick every second, against the fake server on loopback. Measures its resident memory (peak
// and steady) and its own CPU time per tick, beside the CPU time of the desktop tools it runs
// each tick (the floor the design accepts). Ticks are counted exactly: the agent runs its own
// copy of xprintidle once per sample, and every start of that copy is an inotify event here.
//
//   bench_footprint [TICKS]   (default 90: two policy refreshes, three flushes, one screenshot)
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/buffer.h"
#include "fake_server.h"
#include "support/process.h"
#include "testutil.h"
#include "xserver.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A "Name:   N kB" line of /proc/PID/status, in kB.
long status_kb(int pid, const std::string& name) {
  std::istringstream in(slurp("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  return -1;
}

struct Cpu {
  double own_ns = 0;          // every live thread's time on the CPU (schedstat, nanoseconds)
  double own_ticks = 0;       // utime + stime (clock ticks; includes ended threads)
  double children_ticks = 0;  // cutime + cstime: the reaped tools
};

Cpu cpu_of(int pid) {
  Cpu c;
  std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::vector<std::string> f;
  for (std::string w; rest >> w;) f.push_back(w);
  // Fields after the name start at field 3 (state); utime is field 14.
  c.own_ticks = std::stod(f[11]) + std::stod(f[12]);
  c.children_ticks = std::stod(f[13]) + std::stod(f[14]);
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::istringstream s(slurp((t.path() / "schedstat").string()));
    double ns = 0;
    s >> ns;
    c.own_ns += ns;
  }
  return c;
}

double own_cpu_seconds() {
  rusage r{};
  ::getrusage(RUSAGE_SELF, &r);
  return r.ru_utime.tv_sec + r.ru_utime.tv_usec / 1e6 + r.ru_stime.tv_sec +
         r.ru_stime.tv_usec / 1e6;
}

// The two fixed costs of a tick, measured in this process: one sample's commit to a buffer
// file (a merge into the newest span, with SQLite's default rollback journal), and the
// starting and reaping of one tool (the tool's own CPU is not counted).
std::pair<double, double> tick_parts_ms(const fs::path& dir) {
  const int n = 200;
  zemtally::agent::AgentBuffer buffer((dir / "parts.db").string());
  double now = 2e9;
  buffer.add_activity("xterm", "t", "productive", false, 1.0, now);
  double c0 = own_cpu_seconds();
  for (int i = 0; i < n; ++i) buffer.add_activity("xterm", "t", "productive", false, 1.0, now += 1);
  double commit = (own_cpu_seconds() - c0) / n * 1e3;
  c0 = own_cpu_seconds();
  for (int i = 0; i < n; ++i)
    zemtally::process::run_output({"true"}, zemtally::process::DEFAULT_TIMEOUT);
  double spawn = (own_cpu_seconds() - c0) / n * 1e3;
  return {commit, spawn};
}

// Resident memory (kB) that a helper program prints: a process that links and initialises
// libcurl only, or one that links and sets up all the agent's libraries; neither does more.
long floor_kb(const char* program) {
  auto r = testutil::run({program});
  return r.status == 0 ? std::atol(r.out.c_str()) : -1;
}

long rollup_kb(int pid, const std::string& name) {
  std::istringstream in(slurp("/proc/" + std::to_string(pid) + "/smaps_rollup"));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int ticks = argc > 1 ? std::atoi(argv[1]) : 90;
  const int warmup = 3;
  const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));

  testutil::XServer xs;
  auto win = xs.open_xterm("quarterly report.odt - LibreOffice Writer");
  testutil::FakeServer server;
  // One screenshot a minute, at a fixed time, so the run covers one capture.
  server.set_policy(R"({"user": "alice", "name": "Alice Example", "company": "Acme",
                        "screenshots": {"enabled": true, "blur": false, "random": false,
                                        "interval": 60}})");
  testutil::TempDir home;
  testutil::write_file(home / ".config/zemtally/agent.toml",
                       "[agent]\nserver_url = \"" + server.url() +
                           "\"\napi_token = \"test-token\"\npoll_interval = 1\n");

  // The agent's own copy of xprintidle: one start per tick.
  testutil::TempDir tools;
  fs::copy_file("/usr/bin/xprintidle", tools / "xprintidle");
  fs::permissions(tools / "xprintidle", fs::perms::owner_all);
  int ino = ::inotify_init1(IN_CLOEXEC);
  ::inotify_add_watch(ino, (tools / "xprintidle").c_str(), IN_OPEN);

  testutil::ProcOptions opt = xs.env();
  opt.env["HOME"] = home.str();
  opt.env["PATH"] = tools.str() + ":" + std::getenv("PATH");
  opt.cwd = home.str();
  for (const char* v : testutil::ACCOUNT_VARIABLES) opt.env[v] = std::nullopt;
  testutil::Child agent({testutil::agent_bin(), "run", "--no-tray"}, opt);
  std::string out = agent.read_until("tray=off", 20s);
  if (out.find("tray=off") == std::string::npos) {
    std::fprintf(stderr, "the agent did not start:\n%s\n", out.c_str());
    return 1;
  }
  const int pid = agent.pid();

  int seen = 0;
  std::unique_ptr<testutil::Child> floor_ref;
  Cpu start{}, end{};
  std::vector<long> rss;
  std::vector<double> per_tick;
  double last_ns = 0;
  auto t0 = std::chrono::steady_clock::now(), t1 = t0;
  while (seen < warmup + ticks) {
    pollfd p{ino, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) {
      std::fprintf(stderr, "no tick for 10 s\n");
      return 1;
    }
    char buf[4096];
    ssize_t n = ::read(ino, buf, sizeof buf);
    for (char* q = buf; q < buf + n;) {
      auto* e = reinterpret_cast<inotify_event*>(q);
      q += sizeof(inotify_event) + e->len;
      if (!(e->mask & IN_OPEN)) continue;
      ++seen;
      if (seen == warmup) {
        // The reference runs beside the agent, tick for tick, under the same load.
        floor_ref = std::make_unique<testutil::Child>(
            std::vector<std::string>{TICK_FLOOR_BIN, (home / "floor.db").string(),
                                     std::to_string(ticks), "1000"},
            xs.env());
        start = cpu_of(pid);
        last_ns = start.own_ns;
        t0 = std::chrono::steady_clock::now();
      } else if (seen > warmup) {
        rss.push_back(status_kb(pid, "VmRSS"));
        // CPU from one tick's sample to the next: a plain tick, or one that also refreshed
        // the policy, flushed or took a screenshot.
        double ns = cpu_of(pid).own_ns;
        per_tick.push_back((ns - last_ns) / 1e6);
        last_ns = ns;
      }
    }
  }
  // The last tick's sample has just started: let that tick finish before reading.
  std::this_thread::sleep_for(400ms);
  end = cpu_of(pid);
  t1 = std::chrono::steady_clock::now();
  const long peak = status_kb(pid, "VmHWM");
  const long anon = status_kb(pid, "RssAnon"), file = status_kb(pid, "RssFile");
  const long pss = rollup_kb(pid, "Pss");
  agent.kill(SIGTERM);
  const int status = agent.wait(30s);
  double floor_tick_ms = -1;
  if (floor_ref && floor_ref->wait(30s) == 0)
    floor_tick_ms = std::atof(floor_ref->output().c_str());

  std::vector<long> sorted = rss;
  std::sort(sorted.begin(), sorted.end());
  const long steady = sorted[sorted.size() / 2];
  const double own_ms = (end.own_ns - start.own_ns) / 1e6 / ticks;
  const double own_coarse_ms = (end.own_ticks - start.own_ticks) / hz * 1000.0 / ticks;
  const double tools_ms = (end.children_ticks - start.children_ticks) / hz * 1000.0 / ticks;
  const double wall = std::chrono::duration<double>(t1 - t0).count();

  const long curl_floor = floor_kb(CURL_FLOOR_BIN), libs_floor = floor_kb(LIBS_FLOOR_BIN);
  const auto [commit_ms, spawn_ms] = tick_parts_ms(home.path());

  std::printf("footprint of the headless agent, %d ticks of 1 s (%.1f s) on Xvfb, window '%s'\n",
              ticks, wall, "quarterly report.odt - LibreOffice Writer");
  std::printf(
      "  resident memory: peak %.1f MB, steady %.1f MB (median; %.1f MB anonymous + "
      "%.1f MB mapped files at the end; proportional share %.1f MB), target < 10 MB: %s\n",
      peak / 1024.0, steady / 1024.0, anon / 1024.0, file / 1024.0, pss / 1024.0,
      peak < 10 * 1024 ? "met" : "MISSED");
  std::printf(
      "  references: a process that links and sets up all the agent's libraries and does nothing "
      "else %.1f MB (agent / that: %.2f); one that only initialises libcurl %.1f MB\n",
      libs_floor / 1024.0, libs_floor > 0 ? static_cast<double>(steady) / libs_floor : 0.0,
      curl_floor / 1024.0);
  std::printf(
      "  agent's own CPU per tick: %.3f ms (schedstat; from utime+stime %.2f ms), "
      "target well under 1 ms: %s\n",
      own_ms, own_coarse_ms, own_ms < 1.0 ? "met" : "MISSED");
  std::sort(per_tick.begin(), per_tick.end());
  const double plain = per_tick[per_tick.size() / 2];
  std::printf("    a plain tick (median) %.3f ms; the costliest tick %.1f ms\n", plain,
              per_tick.back());
  std::printf(
      "    reference, beside it: the least a tick can do (four tool runs, the process "
      "name, one commit; plain libc and SQLite) %.3f ms (median)\n",
      floor_tick_ms);
  std::printf("    agent / reference: %.2f; the agent's work above the reference %.3f ms a tick\n",
              floor_tick_ms > 0 ? plain / floor_tick_ms : 0.0, plain - floor_tick_ms);
  std::printf(
      "    measured alone in this process: one sample's commit to the buffer %.3f ms, four "
      "tool starts %.3f ms (%.3f ms each, the tools' own CPU not counted)\n",
      commit_ms, 4 * spawn_ms, spawn_ms);
  std::printf("  CPU of the desktop tools it ran per tick: %.2f ms (xdotool x3, xprintidle)\n",
              tools_ms);
  std::printf("  ratio agent / tools: %.3f\n", tools_ms > 0 ? own_ms / tools_ms : 0.0);
  auto acts = server.requests("/api/v1/activities").size();
  auto shots = server.requests("/api/v1/screenshots").size();
  std::printf(
      "  during the run: %zu activity uploads, %zu screenshot uploads, %zu policy "
      "requests; exit status %d\n",
      acts, shots, server.requests("/api/v1/ping").size(), status);
  return status == 0 ? 0 : 1;
}
