// The least work one tick can do on Linux: run the four desktop tools with captured output
// (xdotool getactivewindow, getwindowname, getwindowpid; xprintidle), read the window's process
// name from /proc, and commit one sample to a buffer file with SQLite's default journal (read
// the newest row, update it). Written straight on libc and SQLite, with nothing else around
// it, as the reference the agent's tick is compared with.
//
//   tick_floor DB TICKS INTERVAL_MS   prints the median CPU time of one tick in milliseconds
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace {

double cpu_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

std::string run(std::vector<const char*> argv) {
  argv.push_back(nullptr);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, argv[0], &fa, nullptr, const_cast<char**>(argv.data()), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  std::string out;
  if (rc == 0) {
    char buf[4096];
    for (;;) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) break;
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
  }
  ::close(fds[0]);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: tick_floor DB TICKS INTERVAL_MS\n");
    return 2;
  }
  const int ticks = std::atoi(argv[2]);
  const int interval_ms = std::atoi(argv[3]);
  sqlite3* db = nullptr;
  if (sqlite3_open(argv[1], &db) != SQLITE_OK) return 1;
  sqlite3_busy_timeout(db, 5000);
  sqlite3_exec(db,
               "CREATE TABLE IF NOT EXISTS activities (id INTEGER PRIMARY KEY AUTOINCREMENT,"
               " app TEXT, title TEXT, end_ts REAL, duration REAL);"
               "INSERT INTO activities (app, title, end_ts, duration) VALUES ('', '', 0, 0)",
               nullptr, nullptr, nullptr);
  sqlite3_stmt *begin, *newest, *update, *commit;
  sqlite3_prepare_v2(db, "BEGIN IMMEDIATE", -1, &begin, nullptr);
  sqlite3_prepare_v2(db, "SELECT id, app, title, end_ts FROM activities ORDER BY id DESC LIMIT 1",
                     -1, &newest, nullptr);
  sqlite3_prepare_v2(db, "UPDATE activities SET end_ts = ?, duration = duration + 1 WHERE id = ?",
                     -1, &update, nullptr);
  sqlite3_prepare_v2(db, "COMMIT", -1, &commit, nullptr);

  std::vector<double> per_tick;
  for (int i = 0; i < ticks; ++i) {
    ::usleep(static_cast<useconds_t>(interval_ms) * 1000);
    double c0 = cpu_ms();
    std::string wid = run({"xdotool", "getactivewindow"});
    std::string title = run({"xdotool", "getwindowname", wid.c_str()});
    std::string pid = run({"xdotool", "getwindowpid", wid.c_str()});
    std::string idle = run({"xprintidle"});
    char name[512] = "";
    int fd = ::open(("/proc/" + pid + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      ssize_t n = ::read(fd, name, sizeof name - 1);
      name[n > 0 ? n : 0] = '\0';
      ::close(fd);
    }
    sqlite3_step(begin);
    sqlite3_reset(begin);
    sqlite3_int64 id = 0;
    if (sqlite3_step(newest) == SQLITE_ROW) id = sqlite3_column_int64(newest, 0);
    sqlite3_reset(newest);
    sqlite3_bind_double(update, 1, 2e9 + i);
    sqlite3_bind_int64(update, 2, id);
    sqlite3_step(update);
    sqlite3_reset(update);
    if (sqlite3_step(commit) != SQLITE_DONE) return 1;
    sqlite3_reset(commit);
    per_tick.push_back(cpu_ms() - c0);
  }
  for (auto* st : {begin, newest, update, commit}) sqlite3_finalize(st);
  sqlite3_close(db);
  std::sort(per_tick.begin(), per_tick.end());
  std::printf("%.4f\n", per_tick.empty() ? 0.0 : per_tick[per_tick.size() / 2]);
  return 0;
}
