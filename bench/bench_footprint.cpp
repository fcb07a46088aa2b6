// The running agent's footprint: the headless agent on a private 1280x800 X display with a real
// window, a tick every second, against the fake server on loopback. Measures what the user pays
// in memory and cannot get back (the private dirty memory of /proc/PID/smaps_rollup; beside it,
// for information, the proportional share PSS and the resident size, which also count library
// pages the kernel can drop and read again), before the first screenshot and after it, and its own CPU time per tick, beside the CPU time of the desktop
// tools it runs each tick (the floor the design accepts). Ticks are counted exactly: the agent
// runs its own copy of xprintidle once per sample, and every start of that copy is an inotify
// event here. Exits non-zero only when the private dirty memory is over 2.5 MB or stays higher
// after a screenshot than before it.
//
//   bench_footprint [TICKS]          (default 130: four policy refreshes, two screenshots)
//   bench_footprint --soak SECONDS   the agent with its tray up, a screenshot every minute (the
//                                    shortest interval it takes) and an idle episode with its
//                                    countdown every 40 s; PSS and private memory every 5 s,
//                                    and their growth per hour after the first capture and the
//                                    first countdown
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <cctype>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "store/buffer.h"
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
  zemtally::store::AgentBuffer buffer((dir / "parts.db").string());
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

// What the process costs the machine, in kB: its proportional share of every page it maps
// (PSS), and the pages only it maps: dirty ones (its heap, stacks, written data: only swap can
// take them away; "private memory" below) and clean ones (library and program pages no other
// process has mapped just now, which the kernel may drop and read again at any time).
struct Mem {
  long pss = 0, priv = 0, clean = 0;
};

Mem mem_of(int pid) {
  Mem m;
  std::istringstream in(slurp("/proc/" + std::to_string(pid) + "/smaps_rollup"));
  std::string line;
  auto value = [&](const char* name) { return std::stol(line.substr(std::strlen(name))); };
  while (std::getline(in, line)) {
    if (line.rfind("Pss:", 0) == 0) m.pss = value("Pss:");
    else if (line.rfind("Private_Clean:", 0) == 0) m.clean = value("Private_Clean:");
    else if (line.rfind("Private_Dirty:", 0) == 0) m.priv = value("Private_Dirty:");
  }
  return m;
}

// One field of smaps (kB) summed by mapping: the file's name, "[heap]", "[anon]", ...
std::map<std::string, long> by_mapping(int pid, const std::string& field) {
  std::map<std::string, long> out;
  std::istringstream in(slurp("/proc/" + std::to_string(pid) + "/smaps"));
  std::string line, name;
  while (std::getline(in, line)) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) &&
        line.find('-') < line.find(' ')) {
      std::istringstream f(line);
      std::string range, perms, offset, dev, inode;
      f >> range >> perms >> offset >> dev >> inode;
      std::getline(f >> std::ws, name);
      if (name.empty()) name = "[anon]";
      name = name.substr(name.rfind('/') + 1);
    } else if (line.rfind(field, 0) == 0) {
      out[name] += std::stol(line.substr(field.size()));
    }
  }
  return out;
}

constexpr long PRIVATE_TARGET_KB = 2560;
// A capture may leave a few pages behind (a grown buffer, the JPEG encoder's tables); more
// than this is the frames kept.
constexpr long AFTER_CAPTURE_SLACK_KB = 256;

long median(std::vector<long> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Watches a folder for files written to it (the agent's screenshots).
int watch_writes(int ino, const fs::path& dir) {
  fs::create_directories(dir);
  return ::inotify_add_watch(ino, dir.c_str(), IN_CLOSE_WRITE);
}

// Least-squares slope of y over x.
double slope(const std::vector<double>& x, const std::vector<double>& y) {
  const double n = static_cast<double>(x.size());
  if (n < 2) return 0;
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    sx += x[i];
    sy += y[i];
    sxx += x[i] * x[i];
    sxy += x[i] * y[i];
  }
  const double d = n * sxx - sx * sx;
  return d == 0 ? 0 : (n * sxy - sx * sy) / d;
}

int soak(double seconds);

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[1]) == "--soak") return soak(std::atof(argv[2]));
  const int ticks = argc > 1 ? std::atoi(argv[1]) : 130;
  const int warmup = 3;
  const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));

  testutil::XServer xs;
  auto win = xs.open_xterm("quarterly report.odt - LibreOffice Writer");
  testutil::FakeServer server;
  // One screenshot a minute (the shortest interval the agent takes), at a fixed time, so the
  // run covers two captures.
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
  const int tool_watch = ::inotify_add_watch(ino, (tools / "xprintidle").c_str(), IN_OPEN);
  const int shot_watch = watch_writes(ino, home / ".local/share/zemtally/agent-shots");

  testutil::ProcOptions opt = xs.env();
  opt.env["HOME"] = home.str();
  opt.env["PATH"] = tools.str() + ":" + std::getenv("PATH");
  opt.cwd = home.str();
  for (const char* v : testutil::ACCOUNT_VARIABLES) opt.env[v] = std::nullopt;
  // A program linked moments ago sits in the page cache as dirty pages until they are written
  // back, and smaps counts them as its private dirty memory: write them first.
  ::sync();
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
  std::vector<Mem> mem;        // one a tick
  int first_capture_tick = -1;  // index into mem
  int captures = 0;
  std::map<std::string, long> by_mapping_last, by_mapping_before;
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
      if (e->wd == shot_watch && (e->mask & IN_CLOSE_WRITE)) {
        if (++captures == 1) {
          first_capture_tick = static_cast<int>(mem.size());
          by_mapping_before = by_mapping_last;
        }
        continue;
      }
      if (e->wd != tool_watch || !(e->mask & IN_OPEN)) continue;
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
        mem.push_back(mem_of(pid));
        if (captures == 0) by_mapping_last = by_mapping(pid, "Private_Dirty:");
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
  const Mem at_end = mem_of(pid);
  const auto by_mapping_end = by_mapping(pid, "Private_Dirty:");
  const auto pss_by_mapping = by_mapping(pid, "Pss:");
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

  std::printf("footprint of the headless agent, %d ticks of 1 s (%.1f s) on a %dx%d Xvfb, window '%s'\n",
              ticks, wall, xs.width(), xs.height(), "quarterly report.odt - LibreOffice Writer");
  // Before the first capture; and from 5 s after it (the capture's own peak is allowed).
  std::vector<long> pss_before, priv_before, pss_after, priv_after;
  const int settle = 5;
  for (int i = 0; i < static_cast<int>(mem.size()); ++i) {
    if (first_capture_tick < 0 || i < first_capture_tick) {
      pss_before.push_back(mem[i].pss);
      priv_before.push_back(mem[i].priv);
    } else if (i >= first_capture_tick + settle) {
      pss_after.push_back(mem[i].pss);
      priv_after.push_back(mem[i].priv);
    }
  }
  long pss_max_after = 0, priv_max_after = 0;
  for (size_t i = 0; i < pss_after.size(); ++i) {
    pss_max_after = std::max(pss_max_after, pss_after[i]);
    priv_max_after = std::max(priv_max_after, priv_after[i]);
  }
  const long pss_steady = median(pss_after), priv_steady = median(priv_after);
  const bool captured = !pss_after.empty();
  // The steady figure (median) against the target. PSS is shown only: it counts clean library
  // pages the kernel drops when memory is short, and moves as other processes map the same
  // libraries.
  const bool priv_met = captured && priv_steady <= PRIVATE_TARGET_KB;
  const bool back = captured && priv_steady <= median(priv_before) + AFTER_CAPTURE_SLACK_KB;
  std::printf("  screenshots taken: %d (1280x800 desktop)\n", captures);
  std::printf(
      "  proportional share (PSS, for information): %.2f MB before the first screenshot, "
      "%.2f MB after it (median; highest %.2f MB)\n",
      median(pss_before) / 1024.0, pss_steady / 1024.0, pss_max_after / 1024.0);
  std::printf(
      "  private (dirty) memory: %.2f MB before the first screenshot, %.2f MB after it (median; "
      "highest %.2f MB; %.2f MB at the end), target <= %.1f MB: %s\n",
      median(priv_before) / 1024.0, priv_steady / 1024.0, priv_max_after / 1024.0,
      at_end.priv / 1024.0, PRIVATE_TARGET_KB / 1024.0, priv_met ? "met" : "MISSED");
  std::printf(
      "    beside it, private clean pages (program and library pages no other process maps "
      "just now; droppable): %.2f MB at the end\n",
      at_end.clean / 1024.0);
  std::printf(
      "  target no growth: private memory back to its pre-capture level after a screenshot "
      "(within %ld kB): %s\n",
      AFTER_CAPTURE_SLACK_KB, back ? "met" : "MISSED");
  std::string where;
  for (const auto& [name, kb] : by_mapping_end) {
    auto it = by_mapping_before.find(name);
    const long grew = kb - (it == by_mapping_before.end() ? 0 : it->second);
    if (grew >= 16) where += " " + name + " +" + std::to_string(grew) + " kB;";
  }
  std::printf("    private dirty memory that the screenshots left, by mapping:%s\n",
              where.empty() ? " none" : where.c_str());
  std::vector<std::pair<long, std::string>> largest;
  for (const auto& [name, kb] : by_mapping_end) largest.push_back({kb, name});
  std::sort(largest.rbegin(), largest.rend());
  std::string top;
  for (size_t i = 0; i < largest.size() && i < 8; ++i)
    top += " " + largest[i].second + " " + std::to_string(largest[i].first) + " kB;";
  std::printf("    largest private dirty mappings at the end:%s\n", top.c_str());
  largest.clear();
  for (const auto& [name, kb] : pss_by_mapping) largest.push_back({kb, name});
  std::sort(largest.rbegin(), largest.rend());
  top.clear();
  for (size_t i = 0; i < largest.size() && i < 12; ++i)
    top += " " + largest[i].second + " " + std::to_string(largest[i].first) + " kB;";
  std::printf("    largest shares (PSS) at the end:%s\n", top.c_str());
  std::printf(
      "  resident size (for information), shared library pages counted in full: peak %.1f MB, steady %.1f MB "
      "(median; %.1f MB anonymous + %.1f MB mapped files at the end; PSS %.1f MB)\n",
      peak / 1024.0, steady / 1024.0, anon / 1024.0, file / 1024.0, pss / 1024.0);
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
  return status == 0 && priv_met && back ? 0 : 1;
}

namespace {

// The agent as it lives on a desktop for a while: tray up, screenshots, idle episodes with
// their countdown. PSS and private memory every 5 s; what the first capture and the first
// countdown cost once, and the growth per hour after both.
int soak(double seconds) {
  using clock = std::chrono::steady_clock;
  testutil::XServer xs;
  auto win = xs.open_xterm("quarterly report.odt - LibreOffice Writer");
  testutil::Child tray_host({TRAY_HOST_BIN}, xs.env());
  if (tray_host.read_until("ready", 10s).find("ready") == std::string::npos) {
    std::fprintf(stderr, "the tray host did not start\n");
    return 1;
  }
  testutil::FakeServer server;
  server.set_policy(R"({"user": "alice", "name": "Alice Example", "company": "Acme",
                        "idle_threshold": 10,
                        "screenshots": {"enabled": true, "blur": true, "random": false,
                                        "interval": 60}})");
  testutil::TempDir home;
  testutil::write_file(home / ".config/zemtally/agent.toml",
                       "[agent]\nserver_url = \"" + server.url() +
                           "\"\napi_token = \"test-token\"\npoll_interval = 1\n");
  int ino = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  const int shot_watch = watch_writes(ino, home / ".local/share/zemtally/agent-shots");
  (void)shot_watch;

  testutil::ProcOptions opt = xs.env();
  opt.env["HOME"] = home.str();
  opt.cwd = home.str();
  for (const char* v : testutil::ACCOUNT_VARIABLES) opt.env[v] = std::nullopt;
  // A program linked moments ago sits in the page cache as dirty pages until they are written
  // back, and smaps counts them as its private dirty memory: write them first.
  ::sync();
  testutil::Child agent({testutil::agent_bin(), "run"}, opt);
  std::string out = agent.read_until("tray=on", 30s);
  if (out.find("tray=on") == std::string::npos) {
    std::fprintf(stderr, "the agent did not start with its tray:\n%s\n", out.c_str());
    return 1;
  }
  const int pid = agent.pid();
  const auto t0 = clock::now();
  auto since = [&] { return std::chrono::duration<double>(clock::now() - t0).count(); };
  const Mem start = mem_of(pid);

  // Input every 2 s for 25 s, then none for 15 s: an idle episode (threshold 10 s) with its
  // countdown every 40 s.
  double next_sample = 0, next_move = 0;
  int captures = 0, countdowns = 0, moves = 0;
  double first_capture = -1, first_countdown = -1;
  Mem after_capture{}, after_countdown{}, before_capture{}, before_countdown{};
  std::vector<double> xs_t;
  std::vector<double> ys_pss, ys_priv;
  Mem last{};
  bool was_idle = false;
  while (since() < seconds) {
    const double t = since();
    const double phase = std::fmod(t, 40.0);
    const bool active = phase < 25.0;
    if (active && t >= next_move) {
      testutil::run({"xdotool", "mousemove", std::to_string(100 + moves % 200), "300"},
                    xs.env());
      ++moves;
      next_move = t + 2.0;
    }
    if (!active && countdowns == 0 && before_countdown.pss == 0 && phase > 30.0)
      before_countdown = last;  // idle for 6 s: the countdown has not started yet
    if (!active && !was_idle && phase > 24.0 + 10.0 + 6.0 - 1.0) {
      // threshold passed and the five-second countdown run
      if (++countdowns == 1) first_countdown = t;
      was_idle = true;
    }
    if (active) was_idle = false;
    char buf[4096];
    while (::read(ino, buf, sizeof buf) > 0)
      if (++captures == 1) {
        first_capture = t;
        before_capture = last;
      }
    agent.read_until("\x01", 0ms);  // drains its output
    if (t >= next_sample) {
      last = mem_of(pid);
      if (first_capture >= 0 && after_capture.pss == 0 && t >= first_capture + 5)
        after_capture = last;
      if (first_countdown >= 0 && after_countdown.pss == 0 && t >= first_countdown + 2)
        after_countdown = last;
      // Growth counts once both one-off costs are paid, and a settled minute has passed.
      if (first_capture >= 0 && first_countdown >= 0 &&
          t >= std::max(first_capture, first_countdown) + 60) {
        xs_t.push_back(t / 3600.0);
        ys_pss.push_back(last.pss / 1024.0);
        ys_priv.push_back(last.priv / 1024.0);
      }
      next_sample = t + 5.0;
    }
    std::this_thread::sleep_for(200ms);
  }
  // With its tray up the agent outlives a signal (the tray stays until "Quit").
  agent.kill(SIGTERM);
  if (agent.wait(10s) == -1000) {
    agent.kill(SIGKILL);
    agent.wait(10s);
  }
  const double pss_growth = slope(xs_t, ys_pss), priv_growth = slope(xs_t, ys_priv);
  std::printf("soak: %.0f s, agent with its tray up on a %dx%d Xvfb, polling every 1 s\n",
              seconds, xs.width(), xs.height());
  std::printf("  %d screenshots (one a minute, blurred), %d idle episodes with a countdown\n",
              captures, countdowns);
  std::printf("  private: private dirty memory\n");
  auto line = [](const char* what, double t, const Mem& m) {
    std::printf("  %-34s (%4.0f s) PSS %6.2f MB, private %6.2f MB\n", what, t, m.pss / 1024.0,
                m.priv / 1024.0);
  };
  line("at the start", 0, start);
  line("just before the first countdown", 30, before_countdown);
  line("after it (GTK overlay loaded)", first_countdown + 2, after_countdown);
  line("just before the first screenshot", first_capture, before_capture);
  line("5 s after it", first_capture + 5, after_capture);
  std::printf("  one-off costs: the first countdown %+.2f MB private (%+.2f MB PSS), the first "
              "screenshot %+.2f MB private (%+.2f MB PSS)\n",
              (after_countdown.priv - before_countdown.priv) / 1024.0,
              (after_countdown.pss - before_countdown.pss) / 1024.0,
              (after_capture.priv - before_capture.priv) / 1024.0,
              (after_capture.pss - before_capture.pss) / 1024.0);
  line("at the end", seconds, last);
  std::printf(
      "  growth after the first screenshot and countdown (%zu samples): PSS %+.2f MB/h, "
      "private %+.2f MB/h\n",
      xs_t.size(), pss_growth, priv_growth);
  // No growth: the last minute's private memory (median) stays within a quarter of a megabyte
  // of the first settled minute's. The slope above is shown too; over a short run it mostly
  // measures the allocator's and the page cache's noise.
  auto minute_median = [&](bool last_minute) {
    std::vector<long> v;
    for (size_t i = 0; i < xs_t.size(); ++i) {
      const double age = (xs_t[i] - (last_minute ? xs_t.back() : xs_t.front())) * 3600.0;
      if (last_minute ? age > -60.0 : age < 60.0) v.push_back(std::lround(ys_priv[i] * 1024.0));
    }
    return median(v);
  };
  const long first_minute = minute_median(false), last_minute = minute_median(true);
  const bool enough = !xs_t.empty() && (xs_t.back() - xs_t.front()) * 3600.0 >= 180.0;
  const bool flat = enough && last_minute <= first_minute + 256;
  std::printf(
      "  private memory, first settled minute %.2f MB, last minute %.2f MB: target no growth "
      "(within 0.25 MB): %s\n",
      first_minute / 1024.0, last_minute / 1024.0,
      flat ? "met" : (enough ? "MISSED" : "too short to tell"));
  return flat ? 0 : 1;
}

}  // namespace
