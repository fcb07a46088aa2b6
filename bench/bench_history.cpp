// The employee's history view on a year of buffer, and how big the buffer grows in a month.
//
// 1. A buffer of 500,000 spans and 40,000 screenshots over a year of working days: the history
//    of a day through AgentBuffer (open + query + sums), through the `history` command of the
//    built agent (a process of its own, start to end), and the same day's span query with the
//    day indexes dropped, for comparison.
// 2. A month of ordinary use, sampled tick by tick through the agent's own buffer: one sample
//    every 5 seconds, a window switch about every 90 seconds, breaks, a sync every 30 seconds,
//    a screenshot row every 200 seconds. Prints the file's size.
//
//   bench_history [SPANS]   (default 500000)
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "store/buffer.h"
#include "store/history.h"
#include "testutil.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

const char* const APPS[] = {"firefox", "code", "xterm", "slack", "thunderbird", "libreoffice",
                            "evince", "chromium", "gimp", "zoom", "nautilus", "keepassxc"};
const char* const SITES[] = {"github.com", "gitlab.example.com", "docs.python.org",
                             "stackoverflow.com", "mail.example.com", "news.ycombinator.com",
                             "www.youtube.com", "en.wikipedia.org", "calendar.example.com",
                             "jira.example.com", "confluence.example.com", "www.reddit.com"};
const char* const CATEGORIES[] = {"productive", "productive", "neutral", "unproductive"};

std::string title_for(std::mt19937_64& rng, const std::string& app) {
  static const char* const WORDS[] = {"report", "quarterly", "review", "draft", "meeting",
                                      "notes", "budget", "release", "plan", "ticket", "fix",
                                      "design", "invoice", "customer", "summary", "update"};
  std::string t;
  int n = 4 + static_cast<int>(rng() % 8);
  for (int i = 0; i < n; ++i) t += std::string(i ? " " : "") + WORDS[rng() % 16];
  return t + " - " + app;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string day_text(double ts) {
  std::time_t t = static_cast<std::time_t>(ts);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

void exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "sqlite: %s\n", err ? err : "?");
    std::exit(1);
  }
}

// A year of working days, 9 hours each, filled with `spans` spans and a screenshot row every
// 200 seconds; every night one long idle span. Returns the first and last working day.
std::pair<double, double> make_year(const fs::path& db_path, int64_t spans) {
  zemtally::store::AgentBuffer(db_path.string()).close();  // the agent's tables and indexes
  sqlite3* db = nullptr;
  sqlite3_open(db_path.c_str(), &db);
  exec(db, "BEGIN");
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO activities (app, title, url, category, idle, start_ts, end_ts,"
                     " duration, synced) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                     -1, &ins, nullptr);
  sqlite3_stmt* shot = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO screenshots (ts, path, app, title, width, height, synced)"
                     " VALUES (?, ?, ?, ?, 1920, 1080, 1)",
                     -1, &shot, nullptr);
  std::mt19937_64 rng(7);
  const int days = 250;
  const double per_day = static_cast<double>(spans) / days;
  const double workday = 9 * 3600.0;
  double first_day = 0, last_day = 0;
  int64_t made = 0;
  double day0 = static_cast<double>(std::time(nullptr)) - 365 * 86400.0;
  day0 -= std::fmod(day0, 86400.0);
  int workdays = 0;
  for (int d = 0; d < 365 && made < spans; ++d) {
    double midnight = day0 + d * 86400.0;
    if (d % 7 >= 5) continue;  // weekends
    ++workdays;
    double start = midnight + 8 * 3600.0;
    if (!first_day) first_day = start;
    last_day = start;
    int64_t today = static_cast<int64_t>(per_day * workdays) - made;
    double len = workday / static_cast<double>(std::max<int64_t>(today, 1));
    double t = start;
    auto add = [&](const std::string& app, const std::string& title, const std::string& url,
                   const char* cat, int idle, double s, double e) {
      sqlite3_bind_text(ins, 1, app.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(ins, 2, title.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(ins, 3, url.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(ins, 4, cat, -1, SQLITE_STATIC);
      sqlite3_bind_int(ins, 5, idle);
      sqlite3_bind_double(ins, 6, s);
      sqlite3_bind_double(ins, 7, e);
      sqlite3_bind_double(ins, 8, e - s);
      sqlite3_bind_int(ins, 9, 1);
      sqlite3_step(ins);
      sqlite3_reset(ins);
      ++made;
    };
    for (int64_t i = 0; i < today - 1; ++i, t += len) {
      std::string app = APPS[rng() % 12];
      bool web = app == "firefox" || app == "chromium";
      std::string url = web ? std::string("https://") + SITES[rng() % 12] + "/page" : "";
      add(app, title_for(rng, app), url, CATEGORIES[rng() % 4], 0, t, t + len);
    }
    for (double s = start; s < start + workday; s += 200) {
      sqlite3_bind_double(shot, 1, s);
      sqlite3_bind_text(shot, 2, "/home/u/.local/share/zemtally/agent-shots/x.jpg", -1, SQLITE_STATIC);
      sqlite3_bind_text(shot, 3, "firefox", -1, SQLITE_STATIC);
      sqlite3_bind_text(shot, 4, "quarterly report - firefox", -1, SQLITE_STATIC);
      sqlite3_step(shot);
      sqlite3_reset(shot);
    }
    // The machine left on overnight, offline: one idle span into the next morning.
    add("xterm", "", "", "neutral", 1, start + workday, midnight + 86400.0 + 7 * 3600.0);
  }
  sqlite3_finalize(ins);
  sqlite3_finalize(shot);
  exec(db, "COMMIT");
  sqlite3_close(db);
  return {first_day, last_day};
}

int64_t bytes_of(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? st.st_size : -1;
}

// A month of ordinary use through the agent's own buffer, tick by tick.
void month(const fs::path& dir) {
  const fs::path db_path = dir / "month.db";
  zemtally::store::AgentBuffer b(db_path.string());
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  double now = 1'780'000'000.0;
  int64_t samples = 0, shots = 0;
  const double tick = 5.0;
  std::string app = "code", title = "main.cpp - project - code", url;
  std::string category = "productive";
  for (int day = 0; day < 22; ++day) {
    double day_start = now;
    double next_sync = now + 30, next_shot = now + 200;
    bool on_break = false;
    double break_end = 0;
    while (now < day_start + 8 * 3600.0) {
      now += tick;
      // About one switch every 90 seconds; a 45-minute lunch and two short breaks idle.
      if (!on_break && u(rng) < tick / 90.0) {
        app = APPS[rng() % 12];
        bool web = app == "firefox" || app == "chromium";
        url = web ? std::string("https://") + SITES[rng() % 12] + "/" + std::to_string(rng() % 50)
                  : "";
        title = title_for(rng, app);
        category = CATEGORIES[rng() % 4];
      }
      double into = now - day_start;
      if (!on_break && (std::fabs(into - 4 * 3600.0) < tick / 2 || std::fabs(into - 2 * 3600.0) < tick / 2 ||
                        std::fabs(into - 6 * 3600.0) < tick / 2)) {
        on_break = true;
        // Idle begins counting after the 3-minute threshold; the breaks last 15 and 45 minutes.
        break_end = now + (std::fabs(into - 4 * 3600.0) < tick ? 45 * 60.0 : 15 * 60.0);
      }
      if (on_break && now >= break_end) on_break = false;
      if (on_break)
        b.add_activity(app, title, "neutral", true, tick, now, "");
      else
        b.add_activity(app, title, category, false, tick, now, url);
      ++samples;
      if (now >= next_sync) {
        std::vector<int64_t> ids;
        for (const auto& a : b.unsynced_activities(-1)) ids.push_back(a.id);
        b.mark_activities_synced(ids);
        next_sync = now + 30;
      }
      if (now >= next_shot) {
        b.add_screenshot(now, (dir / "agent-shots/0123456789abcdef0123456789abcdef.jpg").string(),
                         app, title, 1920, 1080);
        b.mark_screenshot_synced(++shots);
        next_shot = now + 105 + u(rng) * 195;  // 35 % to 100 % of 300 s
      }
    }
    now = day_start + 86400.0;
  }
  auto [pending_spans, pending_shots] = b.pending_counts();
  (void)pending_shots;
  b.close();
  sqlite3* db = nullptr;
  sqlite3_open(db_path.c_str(), &db);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM activities", -1, &st, nullptr);
  sqlite3_step(st);
  int64_t spans = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  sqlite3_close(db);
  std::printf("month of ordinary use (22 days x 8 h, a sample every 5 s, a switch every ~90 s,\n"
              "a sync every 30 s): %lld samples -> %lld spans (%lld pending), %lld screenshot rows,\n"
              "buffer file %.1f MB (%.0f bytes per span)\n",
              static_cast<long long>(samples), static_cast<long long>(spans),
              static_cast<long long>(pending_spans), static_cast<long long>(shots),
              bytes_of(db_path) / 1e6, static_cast<double>(bytes_of(db_path)) / spans);
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t spans = argc > 1 ? std::atoll(argv[1]) : 500000;
  // Built on a file system in memory where there is one: the build is not what is measured.
  fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  fs::path dir = base / ("zemtally-bench-history-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path db_path = dir / "year.db";

  auto t0 = Clock::now();
  auto [first, last] = make_year(db_path, spans);
  std::printf("year buffer: %lld spans, %.1f MB, built in %.1f s\n", static_cast<long long>(spans),
              bytes_of(db_path) / 1e6, ms_since(t0) / 1000);

  // Days spread over the year, the newest last.
  std::vector<std::string> days;
  for (int i = 0; i < 12; ++i) days.push_back(day_text(first + (last - first) * i / 11.0));
  std::vector<double> lib, cmd;
  size_t spans_seen = 0;
  for (const auto& d : days) {
    auto t = Clock::now();
    zemtally::store::AgentBuffer b(db_path.string());
    auto day = zemtally::store::local_day(d, 0.0);
    auto h = zemtally::store::day_history(b, *day);
    std::string text = zemtally::store::render_history_text(h);
    b.close();
    lib.push_back(ms_since(t));
    spans_seen += static_cast<size_t>(h.recorded.spans);
  }
  const fs::path cfg = dir / "agent.toml";
  testutil::write_file(cfg, "[agent]\nbuffer_path = \"" + db_path.string() + "\"\nshots_dir = \"" +
                                (dir / "shots").string() + "\"\n");
  testutil::TempDir home;
  for (const auto& d : days) {
    testutil::ProcOptions o;
    o.env["HOME"] = home.str();
    auto t = Clock::now();
    auto r = testutil::run({testutil::agent_bin(), "-c", cfg.string(), "history", d}, o);
    cmd.push_back(ms_since(t));
    if (r.status != 0) std::fprintf(stderr, "history %s: %s\n", d.c_str(), r.err.c_str());
  }
  std::printf("history of a day (%zu spans a day on average), over %zu days of the year:\n",
              spans_seen / days.size(), days.size());
  std::printf("  open + query + sums: median %.1f ms, worst %.1f ms\n", median(lib),
              *std::max_element(lib.begin(), lib.end()));
  std::printf("  `history DATE` command, process start to end: median %.1f ms, worst %.1f ms\n",
              median(cmd), *std::max_element(cmd.begin(), cmd.end()));

  // The same spans without the day indexes: a scan of the whole table.
  {
    sqlite3* db = nullptr;
    sqlite3_open(db_path.c_str(), &db);
    exec(db, "DROP INDEX idx_act_start; DROP INDEX idx_act_long");
    auto day = zemtally::store::local_day(days[days.size() / 2], 0.0);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT app, url, category, idle, start_ts, end_ts, duration, synced"
                       " FROM activities WHERE start_ts < ?2 AND end_ts > ?1",
                       -1, &st, nullptr);
    sqlite3_bind_double(st, 1, day->start);
    sqlite3_bind_double(st, 2, day->end);
    auto t = Clock::now();
    int n = 0;
    while (sqlite3_step(st) == SQLITE_ROW) ++n;
    std::printf("  the same day's spans without the day indexes (whole table read): %.1f ms\n",
                ms_since(t));
    sqlite3_finalize(st);
    sqlite3_close(db);
  }
  // A buffer of an older agent gains the day indexes at its first open, once.
  auto t1 = Clock::now();
  zemtally::store::AgentBuffer(db_path.string()).close();
  std::printf("  first open of a year's buffer without the day indexes (builds them once): %.0f ms\n",
              ms_since(t1));

  month(dir);
  fs::remove_all(dir);
  return 0;
}
