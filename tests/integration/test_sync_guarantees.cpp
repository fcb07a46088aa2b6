// What the sync promises, checked against the fake server on loopback and real buffer files:
// every fault of the server in every position of a flush loses nothing; a flush command beside
// a running agent sends everything exactly once; SIGKILL at any moment leaves a buffer that
// opens cleanly, with every span pending or accepted and nothing marked that was not accepted.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "fake_server.h"
#include "store/locking.h"
#include "testutil.h"
#include "xserver.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using njson = nlohmann::json;
using testutil::FakeServer;
using testutil::Reply;
using zemtally::agent::Agent;
using zemtally::settings::AgentConfig;
using Counts = std::pair<int64_t, int64_t>;

extern char** environ;

namespace {

// A span as the server sees it: app, title, url, category, idle, start, end, duration.
using SpanKey = std::tuple<std::string, std::string, std::string, std::string, bool, double,
                           double, double>;

SpanKey key_of(const njson& a) {
  return {a.at("app"),       a.at("title"),  a.at("url"),    a.at("category"),
          a.at("idle"),      a.at("start_ts"), a.at("end_ts"), a.at("duration")};
}

// The server's acceptance: a 204, or a 2xx whose whole answer is JSON (a 2xx page of anything
// else, such as a network's login page, accepts nothing).
bool accepted(const testutil::HttpRequest& r) {
  if (r.status == 204) return true;
  return r.status >= 200 && r.status < 300 && njson::accept(r.answer);
}

// One text field of a multipart upload.
std::string form_field(const std::string& body, const std::string& name) {
  std::string head = "Content-Disposition: form-data; name=\"" + name + "\"\r\n\r\n";
  size_t at = body.find(head);
  if (at == std::string::npos) return "";
  at += head.size();
  return body.substr(at, body.find("\r\n--", at) - at);
}

// What the server accepted: spans with their multiplicity, screenshots by title.
struct Accepted {
  std::map<SpanKey, int> spans;
  std::map<std::string, int> shots;

  void add(const std::vector<testutil::HttpRequest>& requests) {
    for (const auto& r : requests) {
      if (!accepted(r)) continue;
      if (r.path == "/api/v1/activities") {
        const njson body = njson::parse(r.body);
        for (const auto& a : body.at("activities")) ++spans[key_of(a)];
      } else if (r.path == "/api/v1/screenshots") {
        ++shots[form_field(r.body, "title")];
      }
    }
  }
};

struct Row {
  int64_t id;
  SpanKey key;
  bool synced;
};

struct ShotRow {
  int64_t id;
  std::string path, title;
  bool synced;
};

class Db {
 public:
  explicit Db(const fs::path& p) {
    if (sqlite3_open(p.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("open " + p.string());
    sqlite3_busy_timeout(db_, 5000);
  }
  ~Db() { sqlite3_close(db_); }
  std::string text(const std::string& sql) {
    std::string out;
    each(sql, [&](sqlite3_stmt* st) {
      if (!out.empty()) out += "\n";
      auto t = sqlite3_column_text(st, 0);
      out += t ? reinterpret_cast<const char*>(t) : "";
    });
    return out;
  }
  std::vector<Row> activities() {
    std::vector<Row> out;
    each("SELECT id, app, title, url, category, idle, start_ts, end_ts, duration, synced "
         "FROM activities ORDER BY id",
         [&](sqlite3_stmt* st) {
           auto s = [&](int i) { return std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, i))); };
           out.push_back({sqlite3_column_int64(st, 0),
                          {s(1), s(2), s(3), s(4), sqlite3_column_int(st, 5) != 0,
                           sqlite3_column_double(st, 6), sqlite3_column_double(st, 7),
                           sqlite3_column_double(st, 8)},
                          sqlite3_column_int(st, 9) != 0});
         });
    return out;
  }
  std::vector<ShotRow> screenshots() {
    std::vector<ShotRow> out;
    each("SELECT id, path, title, synced FROM screenshots ORDER BY id", [&](sqlite3_stmt* st) {
      out.push_back({sqlite3_column_int64(st, 0),
                     reinterpret_cast<const char*>(sqlite3_column_text(st, 1)),
                     reinterpret_cast<const char*>(sqlite3_column_text(st, 2)),
                     sqlite3_column_int(st, 3) != 0});
    });
    return out;
  }
  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      std::string e = err ? err : "?";
      sqlite3_free(err);
      throw std::runtime_error(sql + ": " + e);
    }
  }
  sqlite3* get() { return db_; }

 private:
  template <class F>
  void each(const std::string& sql, F f) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(db_));
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) f(st);
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_));
  }
  sqlite3* db_ = nullptr;
};

// Pending spans and screenshots (with their files) written straight into a buffer file, as an
// earlier run that could not reach the server would have left them.
void seed(const fs::path& db_path, const fs::path& shots_dir, int spans, int shots,
          const std::string& tag) {
  zemtally::store::AgentBuffer create(db_path.string());  // tables as the agent makes them
  create.close();
  fs::create_directories(shots_dir);
  Db db(db_path);
  db.exec("BEGIN IMMEDIATE");
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db.get(),
                     "INSERT INTO activities (app, title, url, category, idle, start_ts, end_ts,"
                     " duration) VALUES ('seeder', ?, 'https://example.org/x', 'productive', 0,"
                     " ?, ?, 5.0)",
                     -1, &st, nullptr);
  for (int i = 0; i < spans; ++i) {
    std::string title = "seed " + tag + " " + std::to_string(i);
    double start = 1.7e9 + i * 5.0;
    sqlite3_bind_text(st, 1, title.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_double(st, 2, start);
    sqlite3_bind_double(st, 3, start + 5.0);
    sqlite3_step(st);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_prepare_v2(db.get(),
                     "INSERT INTO screenshots (ts, path, app, title, width, height) VALUES "
                     "(?, ?, 'seeder', ?, 64, 48)",
                     -1, &st, nullptr);
  for (int i = 0; i < shots; ++i) {
    std::string title = "shot " + tag + " " + std::to_string(i);
    fs::path file = shots_dir / (tag + "-" + std::to_string(i) + ".jpg");
    testutil::write_file(file, "\xFF\xD8" + title + "\xFF\xD9");
    sqlite3_bind_double(st, 1, 1.7e9 + i);
    sqlite3_bind_text(st, 2, file.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, title.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(st);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  db.exec("COMMIT");
}

// An agent of the tests' account on `server`, its buffer and screenshots in `dir`.
AgentConfig agent_settings(const FakeServer& server, const testutil::TempDir& dir) {
  AgentConfig cfg;
  cfg.server_url = server.url();
  cfg.api_token = "test-token";
  cfg.buffer_path = (dir / "buffer.db").string();
  cfg.shots_dir = (dir / "shots").string();
  return cfg;
}

struct Home {
  testutil::TempDir dir;
  fs::path settings() const { return dir.path() / ".config/zemtally/agent.toml"; }
  fs::path db() const { return dir.path() / ".local/share/zemtally/agent-buffer.db"; }
  fs::path shots() const { return dir.path() / ".local/share/zemtally/agent-shots"; }
  std::string write_settings(const std::string& server, int flush_interval, int batch_size) {
    std::string text = "[agent]\nserver_url = \"" + server +
                       "\"\napi_token = \"test-token\"\npoll_interval = 1\nflush_interval = " +
                       std::to_string(flush_interval) +
                       "\nbatch_size = " + std::to_string(batch_size) + "\n";
    testutil::write_file(settings(), text);
    return text;
  }
};

testutil::ProcOptions agent_env(const Home& home, const testutil::XServer* xs) {
  testutil::ProcOptions o;
  if (xs) o = xs->env();
  o.env["HOME"] = home.dir.str();
  o.cwd = home.dir.str();
  for (const char* v : testutil::ACCOUNT_VARIABLES) o.env[v] = std::nullopt;
  o.env["ZEMTALLY_ICON"] = std::nullopt;
  if (!xs) o.env["DISPLAY"] = std::nullopt;
  return o;
}

// A process of the built agent with its output thrown away, to be killed at any moment.
class Proc {
 public:
  Proc(const std::vector<std::string>& args, const testutil::ProcOptions& opt) {
    std::vector<std::string> argv = {testutil::agent_bin()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::map<std::string, std::string> envmap;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      envmap[kv.substr(0, kv.find('='))] = kv.substr(kv.find('=') + 1);
    }
    for (const auto& [k, v] : opt.env) {
      if (v) envmap[k] = *v;
      else envmap.erase(k);
    }
    std::vector<std::string> env;
    for (const auto& [k, v] : envmap) env.push_back(k + "=" + v);
    auto cv = [](std::vector<std::string>& v) {
      std::vector<char*> out;
      for (auto& s : v) out.push_back(s.data());
      out.push_back(nullptr);
      return out;
    };
    auto a = cv(argv), e = cv(env);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&fa, opt.cwd.c_str());
    if (posix_spawn(&pid_, a[0], &fa, nullptr, a.data(), e.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Proc() { kill(); }
  bool running() {
    if (pid_ < 0) return false;
    int st;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
      return false;
    }
    return true;
  }
  // SIGKILL; true when the process was still running.
  bool kill() {
    if (!running()) return false;
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
    status_ = -SIGKILL;
    return true;
  }
  int wait() {
    if (pid_ >= 0) {
      int st;
      ::waitpid(pid_, &st, 0);
      pid_ = -1;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
    }
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
};

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

}  // namespace

// ---- server faults in every position of a flush --------------------------------------------

namespace {

struct Fault {
  std::string name;
  Reply reply;
  bool accepted;  // the server's acceptance reached the agent: the upload counts as accepted
};

std::vector<Fault> faults(const FakeServer& server) {
  Reply reset;  // cut off in the middle of the status line
  reset.reset_after = 12;
  Reply stall;  // the request is read, then nothing comes back for longer than the time-out
  stall.stall_after = 0;
  stall.stall = 3.0;
  Reply garbage_2xx = Reply::text(200, std::string("\x00\xff{not json", 10), "application/json");
  Reply not_http;
  not_http.raw = "\x16\x03\x01 this is not HTTP\r\n\r\n";
  Reply stalled_json = Reply::json(201, R"({"ok": true, "padding": "................"})");
  stalled_json.stall_after = 100;  // the headers and part of the body, then silence
  stalled_json.stall = 3.0;
  return {
      {"500", Reply::json(500, R"({"error": "internal"})"), false},
      {"503", Reply::text(503, "<h1>maintenance</h1>"), false},
      {"404", Reply::json(404, R"({"error": "not found"})"), false},
      {"302", Reply::redirect(302, server.url() + "/api/v1/elsewhere"), false},
      {"reset mid-answer", reset, false},
      {"stall past the time-out", stall, false},
      {"2xx with garbage", garbage_2xx, false},
      {"200 login page of the network", Reply::text(200, "<html><form>Log in</form></html>"), false},
      {"200 empty", Reply::json(200, ""), false},
      {"2xx JSON stalled after the headers", stalled_json, false},
      {"204", Reply::json(204, ""), true},
      {"not HTTP at all", not_http, false},
  };
}

struct Cell {
  testutil::TempDir dir;
  std::unique_ptr<Agent> agent;
  std::vector<fs::path> shot_files;

  Cell(const FakeServer& server, int spans, int shots) {
    AgentConfig cfg = agent_settings(server, dir);
    cfg.batch_size = 2;
    agent = std::make_unique<Agent>(cfg);
    agent->client.timeout = 1.0;  // the stall case would take 15 s otherwise
    for (int i = 0; i < spans; ++i)
      agent->buffer.add_activity("editor", "file " + std::to_string(i), "productive", false, 5.0,
                                 1.7e9 + 20.0 * i);
    for (int i = 0; i < shots; ++i) {
      fs::path f = dir / "shots" / ("s" + std::to_string(i) + ".jpg");
      testutil::write_file(f, "\xFF\xD8 shot " + std::to_string(i) + "\xFF\xD9");
      agent->buffer.add_screenshot(1.7e9 + i, f.string(), "editor", "shot " + std::to_string(i),
                                   64, 48);
      shot_files.push_back(f);
    }
  }
};

}  // namespace

TEST(ServerFaults, EveryFaultInEveryPositionOfAFlushLosesNothing) {
  FakeServer server;
  const int SPANS = 5, SHOTS = 2;  // batches of 2, 2 and 1, then two screenshots
  const int BATCHES = 3;
  for (const Fault& fault : faults(server)) {
    for (int pos = 0; pos < BATCHES + SHOTS; ++pos) {
      const bool in_activities = pos < BATCHES;
      const int k = in_activities ? pos : pos - BATCHES;  // uploads of that kind before it
      SCOPED_TRACE(fault.name + (in_activities ? ", activity batch " : ", screenshot ") +
                   std::to_string(k + 1));
      Cell cell(server, SPANS, SHOTS);
      const std::string path = in_activities ? "/api/v1/activities" : "/api/v1/screenshots";
      if (k > 0) server.script("POST", path, Reply::json(200, "{}"), k);
      server.script("POST", path, fault.reply, 1);

      Counts first = cell.agent->flush();
      Counts want_first;
      // The first screenshot goes over the connection the batches used (the server's own
      // answers keep it open). Dropped before any answer, it is sent once more on a new
      // connection, as HTTP clients do when a kept connection turns out closed: accepted there.
      const bool resent = fault.name == "reset mid-answer" && !in_activities && k == 0;
      if (fault.accepted || resent) {
        want_first = {SPANS, SHOTS};
      } else if (in_activities) {
        want_first = {2 * k, SHOTS};  // the screenshots still go in the same flush
      } else {
        want_first = {SPANS, k};
      }
      EXPECT_EQ(first, want_first);
      EXPECT_EQ(cell.agent->buffer.pending_counts(),
                Counts(SPANS - want_first.first, SHOTS - want_first.second));
      // A screenshot keeps its file exactly while it is pending.
      for (int i = 0; i < SHOTS; ++i)
        EXPECT_EQ(fs::exists(cell.shot_files[i]), i >= want_first.second) << i;

      // The server is well again: the next flush sends the rest.
      Counts second = cell.agent->flush();
      EXPECT_EQ(second, Counts(SPANS - first.first, SHOTS - first.second));
      EXPECT_EQ(cell.agent->buffer.pending_counts(), Counts(0, 0));

      // Exactly once among the uploads the server accepted.
      Accepted got;
      got.add(server.take_requests());
      ASSERT_EQ(got.spans.size(), static_cast<size_t>(SPANS));
      for (const auto& [key, n] : got.spans) EXPECT_EQ(n, 1) << std::get<1>(key);
      ASSERT_EQ(got.shots.size(), static_cast<size_t>(SHOTS));
      for (const auto& [title, n] : got.shots) EXPECT_EQ(n, 1) << title;
      for (const auto& f : cell.shot_files) EXPECT_FALSE(fs::exists(f));
    }
  }
}

TEST(ServerFaults, TheRunLoopKeepsTickingThroughEveryFault) {
  ::unsetenv("DISPLAY");  // samples of an unknown window are enough here
  FakeServer server;
  testutil::TempDir dir;
  AgentConfig cfg = agent_settings(server, dir);
  cfg.poll_interval = 1;
  cfg.flush_interval = 1;
  cfg.screenshots_enabled = false;
  Agent agent(cfg);
  agent.client.timeout = 1.0;
  auto all = faults(server);
  // Each fault is followed by an acceptance: after one failure the next flush comes within a
  // couple of seconds (failures in a row back off further).
  for (const Fault& f : all) {
    server.script("POST", "/api/v1/activities", f.reply, 1);
    server.script("POST", "/api/v1/activities", Reply::json(200, R"({"ok": true})"), 1);
  }

  const auto started = std::chrono::steady_clock::now();
  std::thread loop([&] { agent.run(); });  // headless: the loop on this thread
  // A flush every one or two ticks: every fault is met within a minute.
  bool met = server.wait_requests("/api/v1/activities", 2 * all.size() + 3, 90s);
  agent.stop();
  loop.join();
  ASSERT_TRUE(met);
  const double ran = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  // Nothing pending after the final flush, and every span went exactly once.
  Db db(cfg.buffer_path);
  auto rows = db.activities();
  ASSERT_GE(rows.size(), 3u);
  Accepted got;
  got.add(server.requests());
  for (const auto& r : rows) {
    EXPECT_TRUE(r.synced) << r.id;
    EXPECT_EQ(got.spans[r.key], 1) << r.id;
  }
  EXPECT_EQ(got.spans.size(), rows.size());
  // The loop kept ticking: the recorded time covers the run but for the ticks the flushes
  // took (each at most the client's time-out), not just the start.
  double recorded = 0;
  for (const auto& r : rows) recorded += std::get<7>(r.key);
  EXPECT_GE(recorded, ran - 2.5) << ran;
  EXPECT_LE(recorded, ran + 1.0);
}

// ---- the flush command beside a running agent ---------------------------------------------

TEST(ConcurrentFlush, FlushCommandsBesideARunningAgentSendEverythingExactlyOnce) {
  testutil::XServer xs;
  auto win = xs.open_xterm("busy - vim");
  FakeServer server;
  // A slow server keeps each flush between reading a batch and marking it for most of a tick,
  // so the agent's samples (one a second) keep meeting the flush commands' uploads.
  Reply slow = Reply::json(200, "{}");
  slow.delay = 0.6;
  server.script("POST", "/api/v1/activities", slow, -1);
  Home home;
  home.write_settings(server.url(), 3, 5);  // the agent's own flushes every 3 s
  testutil::Child agent({testutil::agent_bin(), "run", "--no-tray"}, agent_env(home, &xs));
  agent.read_until("tray=off", 20s);

  // The window keeps its title, so each sample extends the newest span until a flush marks it;
  // meanwhile screenshots appear in the buffer (written by this process, as a capture would).
  int shots = 0;
  {
    zemtally::store::AgentBuffer writer(home.db().string());
    auto opt = agent_env(home, nullptr);
    std::mt19937 rng(::getpid());
    for (int i = 0; i < 10; ++i) {
      for (int j = 0; j < 3; ++j, ++shots) {
        fs::path f = home.shots() / ("c" + std::to_string(shots) + ".jpg");
        testutil::write_file(f, "\xFF\xD8" + std::to_string(shots));
        writer.add_screenshot(1.7e9 + shots, f.string(), "xterm", "shot " + std::to_string(shots),
                              64, 48);
      }
      auto r = testutil::run({testutil::agent_bin(), "flush"}, opt);
      EXPECT_EQ(r.status, 0) << r.err;
      // A random phase against the agent's ticks, so uploads straddle its samples.
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 1000));
    }
  }
  agent.kill(SIGTERM);
  EXPECT_EQ(agent.wait(30s), 0);

  // Every span as it finally stands in the buffer, and every screenshot, went exactly once.
  Db db(home.db());
  auto rows = db.activities();
  Accepted got;
  auto requests = server.requests();
  got.add(requests);
  for (const auto& r : requests) EXPECT_TRUE(accepted(r)) << r.path << " " << r.status;
  for (const auto& r : rows) {
    EXPECT_TRUE(r.synced) << r.id;
    EXPECT_EQ(got.spans[r.key], 1) << "span " << r.id << " " << std::get<1>(r.key);
  }
  EXPECT_EQ(got.spans.size(), rows.size());
  EXPECT_GE(rows.size(), 3u);
  auto shot_rows = db.screenshots();
  ASSERT_EQ(shot_rows.size(), static_cast<size_t>(shots));
  for (const auto& s : shot_rows) {
    EXPECT_TRUE(s.synced) << s.title;
    EXPECT_EQ(got.shots[s.title], 1) << s.title;
    EXPECT_FALSE(fs::exists(s.path)) << s.path;
  }
  EXPECT_EQ(got.shots.size(), static_cast<size_t>(shots));
}

// An agent of the version before took the flushes' turn as ".sync-lock" and sealed as
// ".flush-lock". While such a flush is stopped mid-upload, a flush command of this version waits
// for it and sends nothing; once it is over, everything goes exactly once.
TEST(ConcurrentFlush, AFlushCommandWaitsForAnOlderAgentsFlushStoppedMidUpload) {
  FakeServer server;
  Home home;
  home.write_settings(server.url(), 3600, 50);
  {
    zemtally::store::AgentBuffer writer(home.db().string());
    for (int i = 0; i < 3; ++i)
      writer.add_activity("xterm", "span " + std::to_string(i), "neutral", false, 5.0,
                          1.7e9 + 100.0 * i);
  }
  const std::string db = home.db().string();
  testutil::Child older({FLOCK_HOLDER_BIN, "exclusive", db + zemtally::store::OLD_FLUSH_TURN_SUFFIX,
                         "exclusive", db + zemtally::store::OLD_SEAL_SUFFIX});
  ASSERT_NE(older.read_until("locked", 10s).find("locked"), std::string::npos);
  older.kill(SIGSTOP);

  testutil::Child flush({testutil::agent_bin(), "flush"}, agent_env(home, nullptr));
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(server.requests("/api/v1/activities").empty()) << "sent beside the older flush";
  older.kill(SIGKILL);  // its turn ends with it
  EXPECT_EQ(flush.wait(60s), 0) << flush.output();

  Accepted got;
  got.add(server.requests());
  Db check(home.db());
  auto rows = check.activities();
  ASSERT_EQ(rows.size(), 3u);
  for (const auto& r : rows) {
    EXPECT_TRUE(r.synced) << r.id;
    EXPECT_EQ(got.spans[r.key], 1) << r.id;
  }
}

// ---- SIGKILL at random moments ----------------------------------------------------------

// ZEMTALLY_CRASH_SECONDS sets how long the kills go on (default 25 s).
TEST(CrashSafety, SigkillAtRandomMomentsLosesNothing) {
  const int budget_s = env_int("ZEMTALLY_CRASH_SECONDS", 25);
  std::mt19937 rng(static_cast<unsigned>(env_int("ZEMTALLY_CRASH_SEED", static_cast<int>(::getpid()))));
  auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };

  testutil::XServer xs;
  auto win = xs.open_xterm("crash - vim");
  FakeServer server;
  Home home;
  const std::string settings = home.write_settings(server.url(), 1, 20);
  // The settings file is always whole: as written, or as a completed logout rewrote it.
  auto settings_intact = [&](const std::string& text) {
    if (text == settings) return true;
    try {
      AgentConfig c = zemtally::settings::apply_settings_text(AgentConfig{}, text, "agent.toml");
      return c.api_token.empty() && c.server_url == server.url() &&
             text.back() == '\n' && text.find("shots_dir = ") != std::string::npos;
    } catch (const std::exception&) {
      return false;
    }
  };
  auto opt = agent_env(home, &xs);

  std::atomic<bool> done{false};
  std::thread retitle([&] {
    for (int i = 0; !done; ++i) {
      testutil::run({"xdotool", "set_window", "--name", "crash " + std::to_string(i) + " - vim",
                     win.id},
                    xs.env());
      std::this_thread::sleep_for(250ms);
    }
  });

  Accepted got;
  std::map<int64_t, Row> seen;             // every span the buffer ever showed, as last seen
  std::map<std::string, bool> seen_shots;  // title -> synced
  int agent_kills = 0, flush_kills = 0, logout_kills = 0, iterations = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(budget_s);

  auto check = [&](const std::string& when) {
    SCOPED_TRACE(when);
    got.add(server.take_requests());
    Db db(home.db());  // a hot journal left by a kill is rolled back here
    ASSERT_EQ(db.text("PRAGMA integrity_check"), "ok");
    auto rows = db.activities();
    // Rows are never deleted: the ids run from 1 without a gap.
    ASSERT_EQ(rows.empty() ? 0 : rows.back().id, static_cast<int64_t>(rows.size()));
    for (const auto& r : rows) {
      if (r.synced) {
        ASSERT_GT(got.spans[r.key], 0) << "marked synced, never accepted: span " << r.id;
      }
      auto it = seen.find(r.id);
      if (it != seen.end()) {
        const Row& before = it->second;
        if (before.synced) {
          ASSERT_TRUE(r.synced) << r.id;
          ASSERT_EQ(r.key, before.key) << "a synced span changed: " << r.id;
        } else {
          // A pending span may only have grown at its end.
          ASSERT_EQ(std::get<1>(r.key), std::get<1>(before.key)) << r.id;
          ASSERT_EQ(std::get<5>(r.key), std::get<5>(before.key)) << r.id;
          ASSERT_GE(std::get<6>(r.key), std::get<6>(before.key)) << r.id;
        }
      }
      seen[r.id] = r;
    }
    ASSERT_GE(rows.size(), seen.size()) << "spans vanished";
    for (const auto& s : db.screenshots()) {
      if (s.synced) {
        ASSERT_GT(got.shots[s.title], 0) << "screenshot marked synced, never accepted: " << s.title;
      } else {
        ASSERT_TRUE(fs::exists(s.path)) << "a pending screenshot lost its file: " << s.title;
        ASSERT_EQ(testutil::read_file(s.path), "\xFF\xD8" + s.title + "\xFF\xD9");
        ASSERT_FALSE(seen_shots[s.title]) << "a synced screenshot became pending: " << s.title;
      }
      seen_shots[s.title] = s.synced;
    }
    std::string now = testutil::read_file(home.settings());
    ASSERT_TRUE(settings_intact(now)) << "settings file damaged:\n" << now;
  };

  while (std::chrono::steady_clock::now() < deadline && !HasFatalFailure()) {
    ++iterations;
    const std::string tag = std::to_string(iterations);
    seed(home.db(), home.shots(), uniform(0, 200), uniform(0, 3), tag);
    // Now and then the server fails for a while.
    if (uniform(0, 3) == 0)
      server.script("POST", "/api/v1/activities", Reply::json(500, "{}"), uniform(1, 3));
    if (uniform(0, 5) == 0)
      server.script("POST", "/api/v1/screenshots", Reply::text(503, "busy"), uniform(1, 2));
    if (uniform(0, 5) == 0) {
      Reply cut;
      cut.reset_after = static_cast<size_t>(uniform(0, 40));
      server.script("POST", "", cut, 1);
    }

    {
      Proc agent({"run", "--no-tray", "--no-login"}, opt);
      // Flush commands at random moments beside it; some are killed half-way.
      // Its first tick (a sample and a flush) comes after a second.
      const int life_ms = uniform(0, 3) == 0 ? uniform(0, 1000) : uniform(1000, 2500);
      auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(life_ms);
      while (std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(uniform(0, 300)));
        if (std::chrono::steady_clock::now() >= end) break;
        Proc flush({"flush"}, agent_env(home, nullptr));
        std::this_thread::sleep_for(std::chrono::milliseconds(uniform(0, 150)));
        if (uniform(0, 2) == 0) {
          flush_kills += flush.kill();
        } else {
          int st = flush.wait();
          ASSERT_EQ(st, 0) << "flush command failed beside the agent";
        }
      }
      ASSERT_TRUE(agent.running()) << "the agent ended on its own";
      agent_kills += agent.kill();
    }
    check("after kill " + std::to_string(agent_kills + flush_kills));

    if (uniform(0, 2) == 0) {
      // The one command that writes the settings file, killed at any point of it.
      Proc logout({"logout"}, agent_env(home, nullptr));
      std::this_thread::sleep_for(std::chrono::microseconds(uniform(0, 30000)));
      logout_kills += logout.kill();
      check("after logout");
      testutil::write_file(home.settings(), settings);
    }
  }
  done = true;
  retitle.join();

  // Nothing left behind: flushes with a healthy server (scripted faults used up) send it all.
  for (int i = 0; i < 20 && !HasFatalFailure(); ++i) {
    auto r = testutil::run({testutil::agent_bin(), "flush"}, agent_env(home, nullptr));
    ASSERT_EQ(r.status, 0) << r.err;
    check("final flush");
    Db db(home.db());
    if (db.text("SELECT COUNT(*) FROM activities WHERE synced = 0") == "0" &&
        db.text("SELECT COUNT(*) FROM screenshots WHERE synced = 0") == "0")
      break;
  }
  for (const auto& [id, r] : seen) {
    EXPECT_TRUE(r.synced) << id;
    EXPECT_GT(got.spans[r.key], 0) << "span never delivered: " << id;
  }
  for (const auto& [title, synced] : seen_shots) EXPECT_GT(got.shots[title], 0) << title;

  std::printf("[crash-safety] %d iterations: %d agents, %d flush commands and %d logouts killed "
              "with SIGKILL; %zu spans and %zu screenshots checked after each\n",
              iterations, agent_kills, flush_kills, logout_kills, seen.size(), seen_shots.size());
  RecordProperty("kills", agent_kills + flush_kills + logout_kills);
  EXPECT_GE(agent_kills, 5);
}

// ---- tracking never waits for the network ---------------------------------------------------

namespace {

double wall_clock() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Whether process `pid` holds an exclusive flock on `file`, as /proc/locks tells.
bool holds_exclusive_flock(pid_t pid, const fs::path& file) {
  struct stat st{};
  if (::stat(file.c_str(), &st) != 0) return false;
  std::ifstream in("/proc/locks");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::vector<std::string> t;
    for (std::string w; ls >> w;) t.push_back(w);
    // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; a waiter's line has "->" second.
    if (t.size() < 6 || t[1] != "FLOCK" || t[3] != "WRITE") continue;
    if (std::stol(t[4]) != pid) continue;
    if (t[5].substr(t[5].rfind(':') + 1) == std::to_string(st.st_ino)) return true;
  }
  return false;
}

// The peak resident memory of a process in MB, from /proc; 0 when it cannot be read.
double peak_resident_mb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  return 0;
}

// One run of the agent (poll 1 s, headless, no display) against a server that misbehaves.
struct NetworkRun {
  std::string name;
  int flush_interval = 3;
  std::function<void(FakeServer&)> server_setup;
  // What happens beside the agent; by default it just runs for `seconds`.
  std::function<void(const Home&, FakeServer&)> beside;
  double seconds = 25;
  int stop_signal = SIGTERM;
  double max_peak_mb = 0;             // when set: the agent's peak resident memory stays below
  bool expect_uploads = false;        // spans were accepted while the agent ran
  bool expect_all_accepted = false;   // nothing pending after the stop: the final flush ran
  bool expect_none_accepted = false;  // the server's acceptance never came

  // Results.
  double wall = 0;          // from the start of the process to the stop signal
  double recorded = 0;      // what the server accepted plus what is pending, in seconds
  double accepted_s = 0;    // of which accepted
  double stop_took = 0;     // stop signal to the end of the process
  double peak_mb = 0;       // the agent's peak resident memory (VmHWM)
  int rows = 0;
  std::string failures;     // empty when every check held

  void fail(const std::string& what) { failures += "  " + what + "\n"; }

  void go() {
    FakeServer server;
    if (server_setup) server_setup(server);
    Home home;
    home.write_settings(server.url(), flush_interval, 20);
    const double t0 = wall_clock();
    testutil::Child agent({testutil::agent_bin(), "run", "--no-tray", "--no-login"},
                          agent_env(home, nullptr));
    if (beside) beside(home, server);
    else std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double t1 = wall_clock();
    wall = t1 - t0;
    peak_mb = peak_resident_mb(agent.pid());
    if (max_peak_mb > 0 && !(peak_mb > 0 && peak_mb < max_peak_mb))
      fail("peak resident memory " + std::to_string(peak_mb) + " MB");
    if (expect_uploads) {
      Accepted before_stop;
      before_stop.add(server.requests());
      if (before_stop.spans.empty()) fail("no span was accepted while the agent ran");
    }
    agent.kill(stop_signal);
    const auto stop = std::chrono::steady_clock::now();
    int status = agent.wait(60s);
    stop_took = std::chrono::duration<double>(std::chrono::steady_clock::now() - stop).count();
    if (status != 0) fail("exit status " + std::to_string(status) + "\n" + agent.output());
    if (stop_took > zemtally::agent::FINAL_FLUSH_SECONDS + 2.0)
      fail("the stop took " + std::to_string(stop_took) + " s");

    Db db(home.db());
    auto all = db.activities();
    rows = static_cast<int>(all.size());
    Accepted got;
    got.add(server.requests());
    std::map<SpanKey, int> in_buffer;
    for (const auto& r : all) {
      ++in_buffer[r.key];
      recorded += std::get<7>(r.key);
      if (expect_all_accepted && !r.synced) fail("span " + std::to_string(r.id) + " left pending");
      if (expect_none_accepted && r.synced) fail("span " + std::to_string(r.id) + " marked synced");
      if (r.synced) {
        accepted_s += std::get<7>(r.key);
        if (got.spans[r.key] != 1)
          fail("synced span " + std::to_string(r.id) + " accepted " +
               std::to_string(got.spans[r.key]) + " times");
      }
    }
    // Nothing sent twice: every span the server took is one row of the buffer as it stands.
    for (const auto& [key, n] : got.spans)
      if (n != 1 || in_buffer[key] != 1)
        fail("a span the server accepted " + std::to_string(n) + " times, found " +
             std::to_string(in_buffer[key]) + " times in the buffer: " + std::get<1>(key));
    // No time counted twice: the spans do not overlap.
    std::vector<std::pair<double, double>> spans;
    for (const auto& r : all) spans.emplace_back(std::get<5>(r.key), std::get<6>(r.key));
    std::sort(spans.begin(), spans.end());
    for (size_t i = 1; i < spans.size(); ++i)
      if (spans[i].first < spans[i - 1].second - 0.05)
        fail("spans overlap at " + std::to_string(spans[i].first));
    if (!spans.empty() && (spans.front().first < t0 - 0.5 || spans.back().second > t1 + 1.5))
      fail("spans outside the run");
  }

  double ratio() const { return wall > 0 ? recorded / wall : 0; }
};

}  // namespace

// The table of docs/sync.md: recorded time against wall time, with nothing sent twice
// and nothing lost, whatever the server or a flush command beside the agent does.
TEST(NetworkNeverStallsTracking, RecordedTimeKeepsUpWithWallTimeWhateverTheNetworkDoes) {
  Reply hung;  // accepts the connection, reads the request, never answers
  hung.stall_after = 0;
  hung.stall = 3600;
  Reply trickle = Reply::json(200, "{\"pad\": \"" + std::string(400, 'x') + "\"}");
  trickle.trickle = 1.0;  // a byte a second, from the status line on
  trickle.trickle_all = true;
  Reply slow = Reply::json(200, "{}");
  slow.delay = 1.0;

  std::vector<NetworkRun> runs(5);
  runs[0].name = "server accepts and never answers";
  runs[0].stop_signal = SIGINT;
  runs[0].server_setup = [&](FakeServer& s) { s.script("", "", hung, -1); };
  runs[1].name = "server trickles a byte a second";
  runs[1].server_setup = [&](FakeServer& s) { s.script("", "", trickle, -1); };
  runs[2].name = "server answers 503";
  runs[2].server_setup = [&](FakeServer& s) {
    s.script("", "", Reply::text(503, "<h1>maintenance</h1>"), -1);
  };
  runs[3].name = "flush command stopped mid-upload for 20 s";
  runs[3].flush_interval = 10;  // the agent's own flush meets the stopped one's lock
  runs[3].server_setup = [&](FakeServer& s) { s.script("POST", "/api/v1/activities", slow, -1); };
  runs[3].beside = [&](const Home& home, FakeServer& server) {
    std::this_thread::sleep_for(5s);  // a few seconds of spans pending
    const size_t before = server.requests("/api/v1/activities").size();
    testutil::Child flush({testutil::agent_bin(), "flush"}, agent_env(home, nullptr));
    const fs::path seal = home.db().string() + zemtally::store::SEAL_SUFFIX;
    auto until = std::chrono::steady_clock::now() + 20s;
    bool caught = false;
    while (std::chrono::steady_clock::now() < until) {
      // Sealed, and its upload has reached the server: it waits for the answer.
      if (holds_exclusive_flock(flush.pid(), seal) &&
          server.requests("/api/v1/activities").size() > before) {
        caught = true;
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    flush.kill(SIGSTOP);
    std::this_thread::sleep_for(20s);
    flush.kill(SIGCONT);
    int st = flush.wait(60s);
    if (!caught) runs[3].fail("the flush command was never caught mid-upload");
    if (st != 0) runs[3].fail("flush command: " + flush.output());
    std::this_thread::sleep_for(4s);
  };

  runs[4].name = "buffer locked 10 s by a stopped process";
  runs[4].beside = [&](const Home& home, FakeServer&) {
    std::this_thread::sleep_for(4s);
    testutil::Child holder({ZEMTALLY_PYTHON3, "-c",
                            "import sqlite3, sys, time\n"
                            "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
                            "c.execute('BEGIN EXCLUSIVE')\n"
                            "print('locked', flush=True)\n"
                            "time.sleep(3600)\n",
                            home.db().string()});
    if (holder.read_until("locked", 10s).find("locked") == std::string::npos)
      runs[4].fail("the lock holder never took the lock");
    holder.kill(SIGSTOP);
    std::this_thread::sleep_for(10s);
    holder.kill(SIGKILL);  // the lock goes with the process
    holder.wait(10s);
    std::this_thread::sleep_for(6s);
  };

  // Side by side: each stands apart (its own server, home and agent).
  std::vector<std::thread> threads;
  for (auto& r : runs) threads.emplace_back([&r] { r.go(); });
  for (auto& t : threads) t.join();

  std::printf("[network-figure] %-44s %7s %9s %9s %6s %5s %8s\n", "case", "wall s", "recorded",
              "accepted", "ratio", "rows", "stop s");
  for (const auto& r : runs) {
    std::printf("[network-figure] %-44s %7.1f %9.1f %9.1f %6.3f %5d %8.1f\n", r.name.c_str(),
                r.wall, r.recorded, r.accepted_s, r.ratio(), r.rows, r.stop_took);
    EXPECT_TRUE(r.failures.empty()) << r.name << ":\n" << r.failures;
    EXPECT_GE(r.ratio(), 0.95) << r.name;
  }
  // The healthy part of the flush case was really uploaded.
  EXPECT_GT(runs[3].accepted_s, 0.0);
}

// The same table for hostile answers: whatever the server or the network in between answers,
// the agent keeps tracking, its memory stays bounded, uploads go on beside a policy answer that
// drags on, and a stop still ends in time with the final flush done.
TEST(NetworkNeverStallsTracking, RecordedTimeKeepsUpWhateverTheServerAnswers) {
  // Whoever answers at another origin: it would switch Private Time on, and nothing would be
  // recorded, were its policy taken.
  FakeServer elsewhere;
  elsewhere.set_account({"mallory", "x", "", "Mallory"});  // any token
  elsewhere.set_policy(R"({"user": "mallory", "private_active": true, "private_allowed": false})");
  const size_t LEVELS = 100000;
  const std::string nested =
      R"({"user": )" + std::string(LEVELS, '[') + std::string(LEVELS, ']') + "}";
  Reply trickle = Reply::json(200, R"({"user": "alice", "pad": ")" + std::string(200, 'x') + "\"}");
  trickle.trickle = 5.0;  // a byte every 5 s after the headers: never 15 s without data

  std::vector<NetworkRun> runs(6);
  for (auto& r : runs) r.seconds = 20;
  runs[0].name = "endless chunked policy answer";
  runs[0].server_setup = [](FakeServer& s) {
    s.script("GET", "/api/v1/ping", Reply::streamed(R"({"rules": ["x", "y"]}, )"), -1);
  };
  runs[0].max_peak_mb = 100;
  runs[0].expect_uploads = true;
  runs[1].name = "policy answer of 1 GB";
  runs[1].server_setup = [](FakeServer& s) {
    s.script("GET", "/api/v1/ping", Reply::streamed("[1, 2, 3], ", 1000000000), -1);
  };
  runs[1].max_peak_mb = 100;
  runs[2].name = "policy trickles a byte every 5 s; Ctrl-C";
  runs[2].server_setup = [trickle](FakeServer& s) { s.script("GET", "/api/v1/ping", trickle, -1); };
  runs[2].stop_signal = SIGINT;
  runs[2].expect_uploads = true;
  runs[2].expect_all_accepted = true;
  runs[3].name = "policy nested 100,000 deep";
  runs[3].server_setup = [nested](FakeServer& s) {
    s.script("GET", "/api/v1/ping", Reply::json(200, nested), -1);
  };
  runs[3].expect_uploads = true;
  runs[4].name = "network login page: 200 text/html to all";
  runs[4].server_setup = [](FakeServer& s) {
    s.script("", "", Reply::text(200, "<html><body><form>Accept the terms</form></body></html>"),
             -1);
  };
  runs[4].expect_none_accepted = true;
  runs[5].name = "policy redirected to another origin";
  runs[5].server_setup = [&elsewhere](FakeServer& s) {
    s.script("GET", "/api/v1/ping",
             Reply::redirect(302, elsewhere.url_with_host("localhost") + "/api/v1/ping"), -1);
  };
  runs[5].expect_uploads = true;

  std::vector<std::thread> threads;
  for (auto& r : runs) threads.emplace_back([&r] { r.go(); });
  for (auto& t : threads) t.join();

  std::printf("[network-figure] %-44s %7s %9s %9s %6s %5s %8s %8s\n", "case", "wall s",
              "recorded", "accepted", "ratio", "rows", "stop s", "peak MB");
  for (const auto& r : runs) {
    std::printf("[network-figure] %-44s %7.1f %9.1f %9.1f %6.3f %5d %8.1f %8.1f\n",
                r.name.c_str(), r.wall, r.recorded, r.accepted_s, r.ratio(), r.rows, r.stop_took,
                r.peak_mb);
    EXPECT_TRUE(r.failures.empty()) << r.name << ":\n" << r.failures;
    EXPECT_GE(r.ratio(), 0.95) << r.name;
  }
  EXPECT_TRUE(elsewhere.requests().empty()) << "nothing went to the other origin";
}

// Policies nested far past any real one, under a member, in the screenshot settings or in a
// rule: refused before they are parsed, the agent stays offline and says why once.
TEST(HostileAnswers, DeeplyNestedPoliciesLeaveTheAgentOfflineAndAlive) {
  FakeServer server;
  testutil::TempDir dir;
  AgentConfig cfg = agent_settings(server, dir);
  Agent agent(cfg);
  agent.refresh_server_policy();
  ASSERT_TRUE(agent.online());

  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string deep_object = [] {
    std::string s;
    for (int i = 0; i < 100000; ++i) s += R"({"a": )";
    s += "1";
    s += std::string(100000, '}');
    return s;
  }();
  const std::string policies[] = {
      R"({"user": )" + deep + "}",
      R"({"user": "alice", "screenshots": {"enabled": )" + deep_object + "}}",
      R"({"user": "alice", "rules": {"productive": ["a", )" + deep + "]}}",
  };
  testing::internal::CaptureStdout();
  for (const auto& p : policies) {
    server.script("GET", "/api/v1/ping", Reply::json(200, p), 1);
    agent.refresh_server_policy();
    EXPECT_FALSE(agent.online());
  }
  agent.refresh_server_policy();  // the server is well again
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(agent.online());
  const std::string told =
      "[quorval-agent] no policy from the server: the server's answer is nested deeper than 64 "
      "levels\n";
  EXPECT_EQ(out, told + "[quorval-agent] the server answers again\n");
}

TEST(NetworkNeverStallsTracking, SigintEndsTheAgentWhileAFlushCommandIsStoppedMidUpload) {
  FakeServer server;
  Reply slow = Reply::json(200, "{}");
  slow.delay = 1.0;
  server.script("POST", "/api/v1/activities", slow, -1);
  Home home;
  home.write_settings(server.url(), 3600, 20);
  const double t0 = wall_clock();
  testutil::Child agent({testutil::agent_bin(), "run", "--no-tray", "--no-login"},
                        agent_env(home, nullptr));
  agent.read_until("tray=off", 20s);
  std::this_thread::sleep_for(3s);
  testutil::Child flush({testutil::agent_bin(), "flush"}, agent_env(home, nullptr));
  const fs::path seal = home.db().string() + zemtally::store::SEAL_SUFFIX;
  bool caught = false;
  for (int i = 0; i < 500 && !caught; ++i) {
    caught = holds_exclusive_flock(flush.pid(), seal);
    if (!caught) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(caught) << "the flush command never sealed";
  flush.kill(SIGSTOP);  // Ctrl-Z in the middle of its upload
  std::this_thread::sleep_for(3s);

  const double wall = wall_clock() - t0;
  const auto sent = std::chrono::steady_clock::now();
  agent.kill(SIGINT);
  EXPECT_EQ(agent.wait(30s), 0) << agent.output();
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
  EXPECT_LT(took, zemtally::agent::FINAL_FLUSH_SECONDS + 2.0) << agent.output();
  EXPECT_NE(agent.output().find("[zemtally] sync skipped: another sync of this buffer is still running"),
            std::string::npos) << agent.output();

  // Resumed, the flush command finishes its upload; what it did not take stays pending.
  flush.kill(SIGCONT);
  EXPECT_EQ(flush.wait(60s), 0) << flush.output();
  Db db(home.db());
  double recorded = 0;
  for (const auto& r : db.activities()) recorded += std::get<7>(r.key);
  // Every tick up to the signal, none lost to the stopped command.
  EXPECT_GE(recorded, 0.95 * wall) << wall;
  Accepted got;
  got.add(server.requests());
  for (const auto& r : db.activities()) {
    if (r.synced) {
      EXPECT_EQ(got.spans[r.key], 1) << r.id;
    }
  }
}

// ---- screenshot files --------------------------------------------------------------------

namespace {

// Changes the working directory for a scope.
struct InDirectory {
  fs::path before = fs::current_path();
  explicit InDirectory(const fs::path& p) { fs::current_path(p); }
  ~InDirectory() { fs::current_path(before); }
};

}  // namespace

TEST(ScreenshotFiles, ARelativeShotsDirStillUploadsFromAnotherDirectory) {
  testutil::XServer xs;
  xs.use_in_this_process();
  FakeServer server;
  Home home;
  testutil::TempDir elsewhere;
  // Settings naming the folder relative to where the agent was started.
  const std::string settings = "[agent]\nserver_url = \"" + server.url() +
                               "\"\napi_token = \"test-token\"\nbuffer_path = \"" +
                               home.db().string() + "\"\nshots_dir = \"rel-shots\"\n";
  testutil::write_file(home.settings(), settings);
  {
    InDirectory started_here(home.dir.path());
    AgentConfig cfg = zemtally::settings::apply_settings_text(AgentConfig{}, settings, "agent.toml");
    Agent agent(cfg);
    agent.refresh_server_policy();
    ASSERT_TRUE(agent.capture_screenshot(1.7e9));
    ASSERT_TRUE(agent.capture_screenshot(1.7e9 + 1));
  }
  Db db(home.db());
  auto rows = db.screenshots();
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& r : rows) {
    EXPECT_TRUE(fs::path(r.path).is_absolute()) << r.path;
    EXPECT_TRUE(fs::exists(r.path)) << r.path;
  }
  // A flush started from another directory finds, uploads and then removes every file.
  auto opt = agent_env(home, nullptr);
  opt.cwd = elsewhere.str();
  auto r = testutil::run({testutil::agent_bin(), "flush"}, opt);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("synced 0 activities, 2 screenshots"), std::string::npos) << r.out;
  EXPECT_EQ(server.requests("/api/v1/screenshots").size(), 2u);
  for (const auto& row : db.screenshots()) {
    EXPECT_TRUE(row.synced);
    EXPECT_FALSE(fs::exists(row.path));
  }
}

TEST(ScreenshotFiles, NoPictureOfTheDesktopIsLeftBehindAndNoneIsCountedUnsent) {
  testutil::XServer xs;
  xs.use_in_this_process();
  FakeServer server;
  testutil::TempDir dir;
  AgentConfig cfg = agent_settings(server, dir);
  Agent agent(cfg);
  agent.refresh_server_policy();

  // A row that cannot be added takes its file with it.
  {
    Db db(cfg.buffer_path);
    db.exec("CREATE TRIGGER no_room BEFORE INSERT ON screenshots "
            "BEGIN SELECT RAISE(FAIL, 'database or disk is full'); END");
  }
  EXPECT_THROW(agent.capture_screenshot(1.7e9), std::exception);
  EXPECT_TRUE(fs::is_empty(cfg.shots_dir)) << "a picture without its row stayed on disk";
  Db(cfg.buffer_path).exec("DROP TRIGGER no_room");

  // Rows whose file is gone or cannot be read: each is named in a line, none is counted, and
  // an unreadable file is removed with its row given up.
  const fs::path missing = dir / "shots" / "gone.jpg";
  const fs::path fifo = dir / "shots" / "not-a-file.jpg";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path good = dir / "shots" / "good.jpg";
  testutil::write_file(good, "\xFF\xD8 good \xFF\xD9");
  agent.buffer.add_screenshot(1.7e9, missing.string(), "a", "missing", 64, 48);
  agent.buffer.add_screenshot(1.7e9 + 1, fifo.string(), "a", "fifo", 64, 48);
  agent.buffer.add_screenshot(1.7e9 + 2, good.string(), "a", "good", 64, 48);
  testing::internal::CaptureStdout();
  auto counts = agent.flush();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(counts, Counts(0, 1));
  EXPECT_NE(out.find("screenshot 1 not uploaded: its file " + missing.string() + " is missing"),
            std::string::npos) << out;
  EXPECT_NE(out.find("screenshot 2 not uploaded: "), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(fs::symlink_status(fifo)));
  EXPECT_FALSE(fs::exists(good));
  EXPECT_EQ(server.requests("/api/v1/screenshots").size(), 1u);
  EXPECT_EQ(agent.buffer.pending_counts(), Counts(0, 0));
  EXPECT_TRUE(fs::is_empty(cfg.shots_dir));
}

// ---- a busy or returning server -------------------------------------------------------------

namespace {

bool is_upload(const testutil::HttpRequest& r) {
  return r.path == "/api/v1/activities" || r.path == "/api/v1/screenshots";
}

// Every seeded span and screenshot reached the server exactly once (nothing lost, nothing twice).
void expect_each_seed_once(const std::vector<testutil::HttpRequest>& requests, const std::string& tag,
                           int spans, int shots) {
  Accepted got;
  got.add(requests);
  std::map<std::string, int> span_titles;
  for (const auto& [key, n] : got.spans) span_titles[std::get<1>(key)] += n;
  for (int i = 0; i < spans; ++i)
    EXPECT_EQ(span_titles["seed " + tag + " " + std::to_string(i)], 1) << "span " << i;
  for (int i = 0; i < shots; ++i)
    EXPECT_EQ(got.shots["shot " + tag + " " + std::to_string(i)], 1) << "screenshot " << i;
}

}  // namespace

TEST(BusyServer, RetryAfterHoldsBackThatKindOfRequestUntilItPassesAndNothingIsLost) {
  FakeServer server;
  Home home;
  home.write_settings(server.url(), 1, 200);
  seed(home.db(), home.shots(), 5, 3, "busy");
  Reply busy = Reply::json(503, "{\"error\": \"busy\"}");
  busy.headers = {{"Retry-After", "8"}};
  server.script("", "", busy, -1);
  testutil::Child agent({testutil::agent_bin(), "run", "--no-tray", "--no-login"},
                        agent_env(home, nullptr));

  // The first upload meets the busy server; for the next 8 s no upload and no second policy
  // fetch may follow, though the agent flushes every second when all is well.
  ASSERT_TRUE(server.wait_requests("/api/v1/activities", 1, 10s));
  std::this_thread::sleep_for(5s);
  auto status = testutil::run_agent(home.dir.str(), {"status"}, agent_env(home, nullptr));
  EXPECT_NE(status.out.find("next upload       : in "), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("the server asked to wait 8 s (HTTP 503)"), std::string::npos)
      << status.out;
  std::this_thread::sleep_for(2s);
  int uploads = 0, policies = 0;
  for (const auto& r : server.requests()) {
    uploads += is_upload(r);
    policies += r.path == "/api/v1/ping";
  }
  EXPECT_EQ(uploads, 1) << "uploads within the Retry-After";
  EXPECT_LE(policies, 2) << "policy fetches within the Retry-After";

  // The server recovers: after the wait everything goes, once.
  server.unscript();
  for (int i = 0; i < 200; ++i) {
    Accepted got;
    got.add(server.requests());
    if (got.shots.size() >= 3 && got.spans.size() >= 5) break;
    std::this_thread::sleep_for(100ms);
  }
  agent.kill(SIGTERM);
  EXPECT_EQ(agent.wait(30s), 0) << agent.output();
  expect_each_seed_once(server.requests(), "busy", 5, 3);
  // Once all is well, `status` says nothing of a wait.
  status = testutil::run_agent(home.dir.str(), {"status"}, agent_env(home, nullptr));
  EXPECT_EQ(status.out.find("next upload"), std::string::npos) << status.out;
}

TEST(BusyServer, FailuresBackOffAndTheFirstSuccessGoesBackToTheCycle) {
  // A server that is down for 12 s: an agent flushing every second without back-off would
  // knock 24 times or more (each flush tries the spans, then the oldest screenshot); with it,
  // a handful of flushes, spread out.
  FakeServer server;
  Home home;
  home.write_settings(server.url(), 1, 200);
  seed(home.db(), home.shots(), 3, 2, "down");
  server.set_down(true);
  testutil::Child agent({testutil::agent_bin(), "run", "--no-tray", "--no-login"},
                        agent_env(home, nullptr));
  std::this_thread::sleep_for(12s);
  const int64_t knocks = server.connections();
  EXPECT_GE(knocks, 2);
  EXPECT_LE(knocks, 18) << "connections while down";
  server.set_down(false);
  // The longest back-off after a dozen seconds of failures is well under a minute here.
  bool delivered = false;
  for (int i = 0; i < 600 && !delivered; ++i) {
    Accepted got;
    got.add(server.requests());
    delivered = got.shots.size() >= 2 && got.spans.size() >= 3;
    if (!delivered) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(delivered);
  // Back on the one-second cycle: the spans sampled meanwhile keep arriving.
  server.clear_requests();
  std::this_thread::sleep_for(5s);
  int uploads = 0;
  for (const auto& r : server.requests()) uploads += r.path == "/api/v1/activities";
  EXPECT_GE(uploads, 3);
  agent.kill(SIGTERM);
  EXPECT_EQ(agent.wait(30s), 0) << agent.output();
}

TEST(KeptConnection, OneFlushSendsItsBatchesAndScreenshotsOverOneConnection) {
  FakeServer server;
  Home home;
  home.write_settings(server.url(), 30, 200);
  seed(home.db(), home.shots(), 450, 3, "kept");
  const int64_t before = server.connections();
  auto r = testutil::run_agent(home.dir.str(), {"flush"}, agent_env(home, nullptr));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("synced 450 activities, 3 screenshots"), std::string::npos) << r.out;
  // Three batches and three pictures: six requests, one connection.
  int uploads = 0;
  for (const auto& q : server.requests()) uploads += is_upload(q);
  EXPECT_EQ(uploads, 6);
  EXPECT_EQ(server.connections() - before, 1);
  expect_each_seed_once(server.requests(), "kept", 450, 3);
}

TEST(PacedFlush, AScheduledFlushSpacesItsScreenshotsSoAFleetDoesNotBurst) {
  FakeServer server;
  Home home;
  home.write_settings(server.url(), 1, 200);
  seed(home.db(), home.shots(), 2, 3, "paced");
  testutil::Child agent({testutil::agent_bin(), "run", "--no-tray", "--no-login"},
                        agent_env(home, nullptr));
  // When each upload was first seen, in arrival order.
  std::vector<std::pair<std::chrono::steady_clock::time_point, bool>> seen;  // (at, screenshot)
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until) {
    const auto now = std::chrono::steady_clock::now();
    size_t n = 0;
    for (const auto& r : server.requests())
      if (is_upload(r) && ++n > seen.size()) seen.emplace_back(now, r.path == "/api/v1/screenshots");
    if (std::count_if(seen.begin(), seen.end(), [](const auto& s) { return s.second; }) >= 3) break;
    std::this_thread::sleep_for(20ms);
  }
  agent.kill(SIGTERM);
  EXPECT_EQ(agent.wait(30s), 0) << agent.output();
  // Each screenshot comes a second after the upload before it, not in the same breath.
  int shots = 0;
  for (size_t i = 1; i < seen.size(); ++i) {
    if (!seen[i].second) continue;
    ++shots;
    EXPECT_GE(std::chrono::duration<double>(seen[i].first - seen[i - 1].first).count(), 0.8)
        << "upload " << i;
  }
  EXPECT_EQ(shots, 3);
  expect_each_seed_once(server.requests(), "paced", 2, 3);
}

// ---- uploads the server refuses for good ------------------------------------------------------

namespace {

// A buffer of spans (file 0 .. file N-1, 20 s apart) and screenshots, with an agent on it.
struct Refusals {
  testutil::TempDir dir;
  std::unique_ptr<Agent> agent;
  std::vector<fs::path> shot_files;

  Refusals(const FakeServer& server, const std::vector<std::string>& titles,
           const std::vector<std::string>& shot_bodies, int batch_size) {
    AgentConfig cfg = agent_settings(server, dir);
    cfg.batch_size = batch_size;
    agent = std::make_unique<Agent>(cfg);
    agent->client.timeout = 2.0;
    for (size_t i = 0; i < titles.size(); ++i)
      agent->buffer.add_activity("editor", titles[i], "productive", false, 5.0,
                                 1.7e9 + 20.0 * static_cast<double>(i));
    for (size_t i = 0; i < shot_bodies.size(); ++i) {
      fs::path f = dir / "shots" / ("s" + std::to_string(i) + ".jpg");
      testutil::write_file(f, shot_bodies[i]);
      agent->buffer.add_screenshot(1.7e9 + static_cast<double>(i), f.string(), "editor",
                                   "shot " + std::to_string(i), 64, 48);
      shot_files.push_back(f);
    }
  }
  Counts flush(std::string* out = nullptr) {
    testing::internal::CaptureStdout();
    Counts c = agent->flush();
    std::string text = testing::internal::GetCapturedStdout();
    if (out) *out = text;
    return c;
  }
  std::vector<std::string> set_aside_rows(Db& db) {
    std::vector<std::string> out;
    for (const auto& line : {db.text("SELECT a.title || '|' || x.status || '|' || x.reason FROM "
                                     "set_aside x JOIN activities a ON a.id = x.row_id AND "
                                     "x.kind = 'activity' AND a.synced = 2 ORDER BY a.id"),
                             db.text("SELECT s.title || '|' || x.status || '|' || x.reason FROM "
                                     "set_aside x JOIN screenshots s ON s.id = x.row_id AND "
                                     "x.kind = 'screenshot' AND s.synced = 2 ORDER BY s.id")}) {
      std::istringstream in(line);
      for (std::string l; std::getline(in, l);) out.push_back(l);
    }
    return out;
  }
};

size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace

// A span the server refuses for good, among spans it takes: found by splitting the batch, set
// aside with the server's words, told in one line, and never sent again; every other span
// arrives in the same flush, and the set-aside ones go again on request.
TEST(RefusedForGood, ARefusedSpanIsSetAsideAndEveryOtherSpanArrives) {
  const std::string huge(1200 * 1024, 'x');  // a window title of this size exists
  struct Case {
    const char* name;
    Reply reply;
    std::string marker;                 // in the refused spans' bodies
    std::optional<size_t> larger_than;  // a proxy's limit on bodies
    const char* reason;                 // as the server put it
  };
  const Case cases[] = {
      {"413 from the proxy's size limit",
       Reply::text(413, "<html>\r\n<head><title>413 Request Entity Too Large</title></head>\r\n"
                        "<body><center><h1>413 Request Entity Too Large</h1></center></body></html>"),
       "", 1024 * 1024, "413 Request Entity Too Large"},
      {"422 validation error",
       Reply::json(422, R"({"detail": [{"loc": ["body", "activities", 1, "title"], )"
                        R"("msg": "title holds a forbidden character", "type": "value_error"}]})"),
       "REFUSE-ME", std::nullopt, "title holds a forbidden character"},
      {"400 bad request", Reply::json(400, R"({"error": "span ends before it starts"})"),
       "REFUSE-ME", std::nullopt, "span ends before it starts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server;
    const std::string bad = c.larger_than ? huge : "REFUSE-ME";
    // Batches of 4: the refused spans are the second of the first batch and the third of the
    // second; the newest span of the first batch is fine.
    std::vector<std::string> titles;
    for (int i = 0; i < 9; ++i) titles.push_back(i == 1 || i == 6 ? bad + std::to_string(i) : "file " + std::to_string(i));
    Refusals r(server, titles, {"\xFF\xD8 shot \xFF\xD9"}, 4);
    server.script_when("POST", "/api/v1/activities", c.reply, -1, c.marker, c.larger_than);

    std::string out;
    EXPECT_EQ(r.flush(&out), Counts(7, 1));
    EXPECT_EQ(r.agent->buffer.pending_counts(), Counts(0, 0));
    Accepted got;
    auto requests = server.take_requests();
    got.add(requests);
    EXPECT_EQ(got.spans.size(), 7u);
    for (const auto& [key, n] : got.spans) {
      EXPECT_EQ(n, 1) << std::get<1>(key);
      EXPECT_EQ(std::get<1>(key).rfind("file ", 0), 0u);
    }
    // The splitting stays bounded: a few requests per refused span.
    EXPECT_LE(requests.size(), 14u);
    Db db(r.dir / "buffer.db");
    EXPECT_EQ(r.set_aside_rows(db),
              (std::vector<std::string>{bad + "1|" + std::to_string(c.reply.status) + "|" + c.reason,
                                        bad + "6|" + std::to_string(c.reply.status) + "|" + c.reason}));
    // One line for the flush, naming the refusal.
    EXPECT_EQ(count_of(out, "set aside: the server refuses"), 1u) << out;
    EXPECT_NE(out.find("[zemtally] 2 spans (editor, "), std::string::npos) << out;
    EXPECT_NE(out.find("(HTTP " + std::to_string(c.reply.status) + ": " + c.reason + ")"),
              std::string::npos) << out.substr(0, 2000);

    // Never sent again by a flush, and later spans are not held back.
    r.agent->buffer.add_activity("editor", "later", "productive", false, 5.0, 1.7e9 + 1000);
    EXPECT_EQ(r.flush(), Counts(1, 0));
    requests = server.take_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body.find(bad), std::string::npos);

    // Sent again on request: once the server takes them, they are synced.
    server.unscript();
    zemtally::sync::Uploader again(r.agent->buffer, r.agent->client, 4);
    zemtally::sync::FlushPace pace;
    pace.retry_set_aside = true;
    auto o = again.flush(5.0, pace, false);
    EXPECT_EQ(o.activities, 2);
    EXPECT_TRUE(r.set_aside_rows(db).empty());
    EXPECT_EQ(r.agent->buffer.set_aside_summary().activities, 0);
  }
}

// A screenshot the server refuses for good (too large for its proxy), first in the queue: the
// next one is taken, which shows the server takes screenshots, so the refused one is set aside
// with its file kept, and it holds back nothing.
TEST(RefusedForGood, ARefusedScreenshotIsSetAsideWithItsFileAndTheOthersLeave) {
  FakeServer server;
  const std::string big = "\xFF\xD8" + std::string(1100 * 1024, 'p') + "\xFF\xD9";
  Refusals r(server, {"file 0", "file 1"}, {big, "\xFF\xD8 one \xFF\xD9", "\xFF\xD8 two \xFF\xD9"}, 200);
  server.script_when("POST", "/api/v1/screenshots",
                     Reply::text(413, "<html><head><title>413 Request Entity Too Large</title></head></html>"),
                     -1, "", 1024 * 1024);
  std::string out;
  EXPECT_EQ(r.flush(&out), Counts(2, 2));
  EXPECT_EQ(r.agent->buffer.pending_counts(), Counts(0, 0));
  EXPECT_TRUE(fs::exists(r.shot_files[0])) << "the refused picture is kept";
  EXPECT_FALSE(fs::exists(r.shot_files[1]));
  EXPECT_FALSE(fs::exists(r.shot_files[2]));
  Db db(r.dir / "buffer.db");
  EXPECT_EQ(r.set_aside_rows(db),
            std::vector<std::string>{"shot 0|413|413 Request Entity Too Large"});
  EXPECT_NE(out.find("[zemtally] 1 screenshot (editor, "), std::string::npos) << out;
  server.take_requests();
  // Not sent again, and no flush counts as failed for it.
  EXPECT_EQ(r.flush(), Counts(0, 0));
  EXPECT_TRUE(server.requests("/api/v1/screenshots").empty());
}

// The control: a server that refuses every upload of a kind with the same status (a wrong
// address, a server without this API) sets nothing aside; it is said once, everything stays
// pending with its files, a few requests are spent, and all goes once the server takes them.
TEST(RefusedForGood, EveryUploadRefusedSetsNothingAside) {
  struct Case {
    const char* name;
    Reply reply;
    size_t max_span_requests;  // per flush
  };
  const Case cases[] = {
      {"400 to everything", Reply::json(400, R"({"error": "unknown API version"})"), 4},
      {"422 to everything", Reply::json(422, R"({"detail": "no such field: activities"})"), 4},
      {"413 to everything", Reply::text(413, "<title>413 Request Entity Too Large</title>"), 4},
      {"404 to everything", Reply::json(404, R"({"error": "not found"})"), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server;
    std::vector<std::string> titles;
    for (int i = 0; i < 9; ++i) titles.push_back("file " + std::to_string(i));
    Refusals r(server, titles, {"\xFF\xD8 a \xFF\xD9", "\xFF\xD8 b \xFF\xD9"}, 200);
    server.script("POST", "/api/v1/activities", c.reply, -1);
    server.script("POST", "/api/v1/screenshots", c.reply, -1);
    std::string out;
    for (int round = 0; round < 2; ++round) {
      std::string text;
      EXPECT_EQ(r.flush(&text), Counts(0, 0));
      out += text;
      EXPECT_EQ(r.agent->buffer.pending_counts(), Counts(9, 2));
      EXPECT_EQ(r.agent->buffer.set_aside_summary().activities, 0);
      EXPECT_EQ(r.agent->buffer.set_aside_summary().screenshots, 0);
      auto requests = server.take_requests();
      EXPECT_LE(static_cast<size_t>(std::count_if(requests.begin(), requests.end(), [](const auto& q) {
                  return q.path == "/api/v1/activities";
                })),
                c.max_span_requests);
    }
    EXPECT_EQ(out.find("set aside:"), std::string::npos) << out;
    const bool for_good = c.reply.status != 404;
    EXPECT_EQ(count_of(out, "the server refuses every upload of spans"), for_good ? 1u : 0u) << out;
    for (const auto& f : r.shot_files) EXPECT_TRUE(fs::exists(f));
    server.unscript();
    EXPECT_EQ(r.flush(), Counts(9, 2));
    EXPECT_EQ(r.agent->buffer.pending_counts(), Counts(0, 0));
  }
}

// ---- a full disk ------------------------------------------------------------------------------

// The buffer on a small file system that fills up while the server takes every upload: what the
// server took is sent once, though its mark cannot be written; the marks are written once there
// is room again, and the samples of the full minutes are not lost.
TEST(FullDisk, WhatTheServerTookIsSentOnceAndNothingIsLost) {
  {
    testutil::TempDir probe;
    if (testutil::run({"unshare", "--user", "--map-root-user", "--mount", "sh", "-c",
                       "mount -t tmpfs -o size=64k tmpfs '" + probe.str() + "'"})
            .status != 0)
      GTEST_SKIP() << "no user namespaces with mounts here";
  }
  FakeServer server;
  Home home;
  testutil::TempDir bufdir, aux;
  const fs::path seeded = aux / "seeded.db";
  seed(seeded, home.shots(), 5, 3, "full");
  const std::string db = (bufdir / "agent-buffer.db").string();
  testutil::write_file(home.settings(),
                       "[agent]\nserver_url = \"" + server.url() +
                           "\"\napi_token = \"test-token\"\npoll_interval = 1\nflush_interval = 1\n"
                           "buffer_path = \"" + db + "\"\n");
  const std::string script =
      "B='" + bufdir.str() + "'; AGENT='" + testutil::agent_bin() + "'; CFG='" +
      home.settings().string() + "'\n"
      "mount -t tmpfs -o size=512k tmpfs \"$B\"\n"
      // The buffer and the lock files beside it, then the pending rows of an earlier run.
      "\"$AGENT\" -c \"$CFG\" flush >/dev/null\n"
      "cp '" + seeded.string() + "' \"$B/agent-buffer.db\"\n"
      "dd if=/dev/zero of=\"$B/filler\" bs=4k 2>/dev/null\n"
      "date +%s.%N > '" + (aux / "start").string() + "'\n"
      "\"$AGENT\" -c \"$CFG\" run --no-tray --no-login &\n"
      "pid=$!\n"
      "sleep 8\n"
      "rm -f \"$B/filler\"\n"
      "sleep 5\n"
      "kill -TERM $pid; wait $pid; echo \"exit=$?\"\n"
      "date +%s.%N > '" + (aux / "stop").string() + "'\n"
      "cp \"$B/agent-buffer.db\" '" + (aux / "after.db").string() + "'\n";
  testutil::ProcOptions o = agent_env(home, nullptr);
  o.timeout = 90s;
  testutil::ProcResult r =
      testutil::run({"unshare", "--user", "--map-root-user", "--mount", "sh", "-c", script}, o);
  const std::string& out = r.out;
  EXPECT_NE(out.find("exit=0"), std::string::npos) << out << r.err;
  EXPECT_NE(out.find("database or disk is full"), std::string::npos) << out;

  // Each seeded span and screenshot reached the server once, though for 8 s no mark could be
  // written and the agent flushed every second or two.
  auto requests = server.requests();
  expect_each_seed_once(requests, "full", 5, 3);
  Accepted got;
  got.add(requests);
  Db after(aux / "after.db");
  auto rows = after.activities();
  ASSERT_GE(rows.size(), 6u);
  double recorded = 0;
  for (const auto& row : rows) {
    // Marked once there was room: nothing taken is left pending, nothing went twice.
    if (got.spans.count(row.key)) EXPECT_TRUE(row.synced) << std::get<1>(row.key);
    EXPECT_LE(got.spans[row.key], 1) << std::get<1>(row.key);
    if (std::get<0>(row.key) != "seeder") recorded += std::get<7>(row.key);
  }
  for (const auto& s : after.screenshots()) EXPECT_TRUE(s.synced) << s.title;
  // What the user loses: the samples of the full seconds were kept and written afterwards.
  const double wall = std::stod(testutil::read_file(aux / "stop")) -
                      std::stod(testutil::read_file(aux / "start"));
  EXPECT_GE(recorded, 0.9 * (wall - 2.0)) << "recorded " << recorded << " s of " << wall << " s";
  std::printf("full disk: recorded %.1f s of %.1f s wall (%.3f), %zu upload requests\n", recorded,
              wall, recorded / wall, requests.size());
}

// The running agent: a window whose title the server refuses (422) for a few seconds, between
// windows it takes. Uploads keep their cycle throughout: the spans after the refused window
// arrive within a flush or two of it, the refused ones are set aside once a later span shows the
// server takes spans, and the time recorded keeps up with the wall clock.
TEST(RefusedForGood, ARunningAgentKeepsSendingAfterARefusedWindow) {
  testutil::XServer xs;
  auto win = xs.open_xterm("before - vim");
  FakeServer server;
  server.script_when("POST", "/api/v1/activities",
                     Reply::json(422, R"({"detail": "title holds a forbidden character"})"), -1,
                     "REFUSE-ME");
  Home home;
  home.write_settings(server.url(), 1, 200);
  testutil::Child agent({testutil::agent_bin(), "run", "--no-tray"}, agent_env(home, &xs));
  agent.read_until("tray=off", 20s);
  const auto started = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(xs.xdotool({"set_window", "--name", "REFUSE-ME - vim", win.id}));
  std::this_thread::sleep_for(5s);
  ASSERT_TRUE(xs.xdotool({"set_window", "--name", "after - vim", win.id}));
  // When the first span of the window after it arrives.
  const auto back = std::chrono::steady_clock::now();
  std::optional<double> first_after;
  while (std::chrono::steady_clock::now() - back < 8s) {
    if (!first_after) {
      for (const auto& r : server.requests("/api/v1/activities")) {
        if (!accepted(r)) continue;
        const njson body = njson::parse(r.body);
        for (const auto& a : body.at("activities"))
          if (a.at("title") == "after - vim")
            first_after = std::chrono::duration<double>(std::chrono::steady_clock::now() - back).count();
      }
    }
    std::this_thread::sleep_for(100ms);
  }
  agent.kill(SIGTERM);
  EXPECT_EQ(agent.wait(30s), 0) << agent.output();
  const double ran = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  Accepted got;
  got.add(server.requests());
  Db db(home.db());
  // By the synced mark: 1 sent, 0 pending, 2 set aside.
  auto seconds = [&](int mark) {
    return std::stod(db.text("SELECT COALESCE(SUM(duration), 0) FROM activities WHERE synced = " +
                             std::to_string(mark)));
  };
  const double sent = seconds(1), pending = seconds(0), aside = seconds(2);
  std::set<int64_t> aside_ids;
  {
    std::istringstream in(db.text("SELECT id FROM activities WHERE synced = 2"));
    for (std::string l; std::getline(in, l);) aside_ids.insert(std::stoll(l));
  }
  for (const auto& row : db.activities()) {
    const std::string& title = std::get<1>(row.key);
    if (aside_ids.count(row.id)) {
      EXPECT_EQ(got.spans.count(row.key), 0u) << "set aside though taken: " << title;
    } else if (row.synced) {
      EXPECT_EQ(got.spans[row.key], 1) << title;
    } else {
      EXPECT_EQ(got.spans.count(row.key), 0u) << "taken but not marked: " << title;
    }
  }
  const int aside_rows = static_cast<int>(aside_ids.size());
  // Every span of the refused window was set aside, none of the others.
  EXPECT_GE(aside_rows, 1);
  EXPECT_EQ(db.text("SELECT COUNT(*) FROM activities WHERE synced = 2 AND title <> 'REFUSE-ME - vim'"), "0");
  EXPECT_EQ(db.text("SELECT COUNT(*) FROM activities WHERE synced = 0 AND title = 'REFUSE-ME - vim'"), "0");
  EXPECT_GE(aside, 3.0);
  EXPECT_NE(agent.output().find("set aside: the server refuses"), std::string::npos) << agent.output();
  EXPECT_EQ(agent.output().find("refuses every upload"), std::string::npos) << agent.output();
  std::printf("refused window: sent %.1f s, set aside %.1f s, pending %.1f s of %.1f s wall "
              "(%.3f); first span after it arrived %.1f s after the switch\n",
              sent, aside, pending, ran, (sent + aside + pending) / ran, first_after.value_or(-1));
  ASSERT_TRUE(first_after) << "no span after the refused window arrived";
  EXPECT_LT(*first_after, 4.0);
  EXPECT_GE(sent + aside + pending, 0.95 * ran - 1.0);
}
