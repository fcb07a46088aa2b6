// Draining a long backlog: pending spans and screenshots uploaded by the `flush` command against
// the fake server on loopback. Measures wall time, the agent's CPU per span and per screenshot
// (its process alone, from wait4), the server's CPU beside it, and the agent's peak memory for a
// small and a large backlog side by side: batches are streamed and one screenshot is read at a
// time, so the peak must not grow with the backlog.
//
//   bench_backlog [SPANS] [SCREENSHOTS]   (default 100000 and 200)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "store/buffer.h"
#include "fake_server.h"
#include "testutil.h"

namespace fs = std::filesystem;
extern char** environ;

namespace {

struct Run {
  double wall = 0, user = 0, sys = 0;  // seconds
  long max_rss_kb = 0;
  int status = -1;
  std::string out;
};

// Runs the agent's flush command to its end; its resources from wait4.
Run flush(const testutil::TempDir& home) {
  std::string out_path = (home / "flush.out").string();
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    if (kv.rfind("HOME=", 0) == 0 || kv.rfind("ZEMTALLY_", 0) == 0 || kv.rfind("QUORVAL_", 0) == 0)
      continue;
    env.push_back(kv);
  }
  env.push_back("HOME=" + home.str());
  std::vector<std::string> args = {testutil::agent_bin(), "flush"};
  std::vector<char*> a, e;
  for (auto& s : args) a.push_back(s.data());
  a.push_back(nullptr);
  for (auto& s : env) e.push_back(s.data());
  e.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addchdir_np(&fa, home.str().c_str());
  Run r;
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid;
  if (posix_spawn(&pid, a[0], &fa, nullptr, a.data(), e.data()) != 0) return r;
  posix_spawn_file_actions_destroy(&fa);
  int st = 0;
  rusage ru{};
  ::wait4(pid, &st, 0, &ru);
  r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.user = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6;
  r.sys = ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
  r.max_rss_kb = ru.ru_maxrss;
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.out = testutil::read_file(out_path);
  return r;
}

Run add(const Run& a, const Run& b) {
  Run r = b;
  r.wall = a.wall + b.wall;
  r.user = a.user + b.user;
  r.sys = a.sys + b.sys;
  r.max_rss_kb = std::max(a.max_rss_kb, b.max_rss_kb);
  r.out = a.out + b.out;
  return r;
}

double process_cpu(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::vector<std::string> f;
  for (std::string w; rest >> w;) f.push_back(w);
  return (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

void exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
    throw std::runtime_error(sqlite3_errmsg(db));
}

// Pending rows written in one transaction, as a long offline day would leave them.
void seed(const fs::path& db_path, const fs::path& shots_dir, int spans, int shots) {
  zemtally::store::AgentBuffer(db_path.string()).close();
  fs::create_directories(shots_dir);
  sqlite3* db = nullptr;
  sqlite3_open(db_path.c_str(), &db);
  exec(db, "BEGIN");
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO activities (app, title, url, category, idle, start_ts, end_ts,"
                     " duration) VALUES (?, ?, ?, ?, 0, ?, ?, ?)",
                     -1, &st, nullptr);
  static const char* APPS[] = {"firefox", "code", "xterm", "slack", "libreoffice"};
  static const char* CATS[] = {"productive", "neutral", "unproductive"};
  for (int i = 0; i < spans; ++i) {
    std::string title = "Pull request #" + std::to_string(i) +
                        " \u00b7 zemtally/agent: sync the buffer in batches \u2014 Mozilla Firefox";
    std::string url = i % 2 ? "https://github.com/zemtally/agent/pull/" + std::to_string(i) : "";
    double start = 1.7e9 + 7.0 * i;
    sqlite3_bind_text(st, 1, APPS[i % 5], -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 2, title.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, url.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 4, CATS[i % 3], -1, SQLITE_STATIC);
    sqlite3_bind_double(st, 5, start);
    sqlite3_bind_double(st, 6, start + 5.0);
    sqlite3_bind_double(st, 7, 5.0);
    sqlite3_step(st);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  // Screenshots of a typical size (a 1920-pixel-wide JPEG of a desktop: about 250 kB).
  std::mt19937 rng(7);
  sqlite3_prepare_v2(db,
                     "INSERT INTO screenshots (ts, path, app, title, width, height) VALUES "
                     "(?, ?, 'firefox', 'Inbox - Mozilla Firefox', 1920, 1080)",
                     -1, &st, nullptr);
  for (int i = 0; i < shots; ++i) {
    std::string bytes(250 * 1024, '\0');
    for (auto& c : bytes) c = static_cast<char>(rng());
    bytes[0] = '\xFF';
    bytes[1] = '\xD8';
    fs::path f = shots_dir / ("shot" + std::to_string(i) + ".jpg");
    testutil::write_file(f, bytes);
    sqlite3_bind_double(st, 1, 1.7e9 + 300.0 * i);
    sqlite3_bind_text(st, 2, f.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(st);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  exec(db, "COMMIT");
  sqlite3_close(db);
}

struct Result {
  Run base, spans, shots;
  double server_spans = 0, server_shots = 0;
};

Result drain(testutil::FakeServer& server, int n_spans, int n_shots) {
  testutil::TempDir home;
  testutil::write_file(
      home / ".config/zemtally/agent.toml",
      "[agent]\nserver_url = \"" + server.url() + "\"\napi_token = \"test-token\"\n");
  const fs::path db = home / ".local/share/zemtally/agent-buffer.db";
  const fs::path shots = home / ".local/share/zemtally/agent-shots";
  Result r;
  seed(db, shots, 0, 0);
  r.base = flush(home);  // start-up and an empty buffer: the fixed cost of one command
  seed(db, shots, n_spans, 0);
  double s0 = process_cpu(server.pid());
  r.spans = flush(home);
  double s1 = process_cpu(server.pid());
  server.clear_requests();
  seed(db, shots, 0, n_shots);
  // At most 50 screenshots a flush.
  for (int left = n_shots; left > 0; left -= 50) {
    Run one = flush(home);
    r.shots = r.shots.status < 0 ? one : add(r.shots, one);
    server.clear_requests();
  }
  double s2 = process_cpu(server.pid());
  r.server_spans = s1 - s0;
  r.server_shots = s2 - s1;
  zemtally::store::AgentBuffer check(db.string());
  auto [acts, pics] = check.pending_counts();
  if (acts != 0 || pics != 0) {
    std::fprintf(stderr, "left pending: %lld spans, %lld screenshots\n", (long long)acts,
                 (long long)pics);
    std::exit(1);
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const int spans = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int shots = argc > 2 ? std::atoi(argv[2]) : 200;
  const int small_spans = std::max(1, spans / 10), small_shots = std::max(1, shots / 4);
  testutil::FakeServer server;

  Result small = drain(server, small_spans, small_shots);
  Result large = drain(server, spans, shots);

  auto cpu = [](const Run& r) { return r.user + r.sys; };
  auto report = [&](const char* label, const Result& r, int n_spans, int n_shots) {
    double per_span = (cpu(r.spans) - cpu(r.base)) / n_spans;
    double per_shot = (cpu(r.shots) - (n_shots + 49) / 50 * cpu(r.base)) / n_shots;
    std::printf(
        "%s: %d spans in %.2f s wall (agent CPU %.2f s: %.1f us a span; server CPU %.2f s)\n",
        label, n_spans, r.spans.wall, cpu(r.spans), per_span * 1e6, r.server_spans);
    std::printf(
        "%*s  %d screenshots in %.2f s wall (agent CPU %.2f s: %.2f ms a screenshot; "
        "server CPU %.2f s)\n",
        static_cast<int>(std::string(label).size()), "", n_shots, r.shots.wall, cpu(r.shots),
        per_shot * 1e3, r.server_shots);
    std::printf(
        "%*s  peak memory of the flush command: %.1f MB (spans), %.1f MB (screenshots), "
        "%.1f MB with nothing pending\n",
        static_cast<int>(std::string(label).size()), "", r.spans.max_rss_kb / 1024.0,
        r.shots.max_rss_kb / 1024.0, r.base.max_rss_kb / 1024.0);
  };
  std::printf(
      "draining a backlog with the flush command against the stand-in server (Python) on "
      "loopback, batches of 200\n");
  report("small backlog", small, small_spans, small_shots);
  report("large backlog", large, spans, shots);
  std::printf(
      "peak memory, large / small backlog: spans %.2f, screenshots %.2f (1.00: the "
      "backlog costs no memory)\n",
      static_cast<double>(large.spans.max_rss_kb) / small.spans.max_rss_kb,
      static_cast<double>(large.shots.max_rss_kb) / small.shots.max_rss_kb);
  std::printf(
      "wall time of the large drain: agent CPU %.0f %%, server CPU %.0f %% of it\n",
      100.0 * (cpu(large.spans) + cpu(large.shots)) / (large.spans.wall + large.shots.wall),
      100.0 * (large.server_spans + large.server_shots) / (large.spans.wall + large.shots.wall));
  return 0;
}
