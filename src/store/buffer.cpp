#include "store/buffer.h"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include "store/statement.h"
#include "support/os.h"
#include "support/error.h"
#include "support/files.h"

namespace fs = std::filesystem;

namespace zemtally::store {

namespace {

const char* SCHEMA_SQL =
    "CREATE TABLE IF NOT EXISTS activities ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " app TEXT NOT NULL,"
    " title TEXT NOT NULL DEFAULT '',"
    " url TEXT NOT NULL DEFAULT '',"
    " category TEXT NOT NULL DEFAULT 'neutral',"
    " idle INTEGER NOT NULL DEFAULT 0,"
    " start_ts REAL NOT NULL,"
    " end_ts REAL NOT NULL,"
    " duration REAL NOT NULL DEFAULT 0,"
    " synced INTEGER NOT NULL DEFAULT 0"
    ");"
    "CREATE TABLE IF NOT EXISTS screenshots ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " ts REAL NOT NULL,"
    " path TEXT NOT NULL,"
    " app TEXT NOT NULL DEFAULT '',"
    " title TEXT NOT NULL DEFAULT '',"
    " width INTEGER NOT NULL DEFAULT 0,"
    " height INTEGER NOT NULL DEFAULT 0,"
    " synced INTEGER NOT NULL DEFAULT 0,"
    " blurred INTEGER"  // null: written by a version that did not record it
    ");"
    "CREATE INDEX IF NOT EXISTS idx_act_synced ON activities(synced);"
    "CREATE INDEX IF NOT EXISTS idx_shot_synced ON screenshots(synced);"
    // The history of a day: spans by their start, the few spans longer than an hour by their
    // end, screenshots by their time.
    "CREATE INDEX IF NOT EXISTS idx_act_start ON activities(start_ts);"
    "CREATE INDEX IF NOT EXISTS idx_act_long ON activities(end_ts)"
    " WHERE end_ts - start_ts > 3600;"
    "CREATE INDEX IF NOT EXISTS idx_shot_ts ON screenshots(ts);"
    // Screenshots marked synced without an upload because their file was gone.
    "CREATE TABLE IF NOT EXISTS shots_given_up ("
    " shot_id INTEGER PRIMARY KEY,"
    " at REAL NOT NULL"
    ");"
    // The screenshot settings of the last policy the server sent, for a start without it.
    "CREATE TABLE IF NOT EXISTS shot_policy ("
    " id INTEGER PRIMARY KEY CHECK (id = 1),"
    " enabled INTEGER NOT NULL,"
    " blur INTEGER NOT NULL,"
    " random INTEGER NOT NULL,"
    " interval REAL NOT NULL,"
    " at REAL NOT NULL"
    ");"
    // Uploads the server refused for good: their rows have synced = 2 (which no version reads as
    // pending), with the refusal here.
    "CREATE TABLE IF NOT EXISTS set_aside ("
    " kind TEXT NOT NULL,"  // 'activity' or 'screenshot'
    " row_id INTEGER NOT NULL,"
    " status INTEGER NOT NULL,"
    " reason TEXT NOT NULL DEFAULT '',"
    " at REAL NOT NULL,"
    " PRIMARY KEY (kind, row_id)"
    ");";

// Everything SCHEMA_SQL makes, to tell whether an open needs to write at all.
const char* const SCHEMA_NAMES[] = {"activities",    "screenshots", "idx_act_synced",
                                    "idx_shot_synced", "idx_act_start", "idx_act_long",
                                    "idx_shot_ts",   "shots_given_up",  "shot_policy",
                                    "set_aside"};

// The columns the agent reads and writes, by table (url may still be missing: it is added).
const std::map<std::string, std::vector<std::string>> REQUIRED_COLUMNS = {
    {"activities",
     {"id", "app", "title", "category", "idle", "start_ts", "end_ts", "duration", "synced"}},
    {"screenshots", {"id", "ts", "path", "app", "title", "width", "height", "synced"}},
    {"shots_given_up", {"shot_id", "at"}},
    {"shot_policy", {"id", "enabled", "blur", "random", "interval", "at"}},
    {"set_aside", {"kind", "row_id", "status", "reason", "at"}},
};

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

using Clock = std::chrono::steady_clock;

// A bounded write waits for other connections' locks only as long as it has left.
struct BusyWait {
  sqlite3* db;
  bool changed = false;
  BusyWait(sqlite3* d, std::optional<Clock::time_point> until) : db(d) {
    if (!until) return;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*until - Clock::now());
    sqlite3_busy_timeout(db, static_cast<int>(std::max<int64_t>(1, left.count())));
    changed = true;
  }
  ~BusyWait() {
    if (changed) sqlite3_busy_timeout(db, 5000);
  }
};

}  // namespace

// One write transaction. IMMEDIATE takes the write lock up front, so the busy time-out applies
// to it; a read lock upgraded later could fail at once when another connection also writes.
class AgentBuffer::WriteTxn {
 public:
  explicit WriteTxn(AgentBuffer& b) : b_(b) {
    Stmt(b_.db_, b_.db_path_, b_.kept("BEGIN IMMEDIATE")).run();
  }
  ~WriteTxn() {
    // Only after an error: not worth a kept statement.
    if (!done_) sqlite3_exec(b_.db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  WriteTxn(const WriteTxn&) = delete;
  WriteTxn& operator=(const WriteTxn&) = delete;
  void commit() {
    Stmt(b_.db_, b_.db_path_, b_.kept("COMMIT")).run();
    done_ = true;
  }

 private:
  AgentBuffer& b_;
  bool done_ = false;
};

sqlite3_stmt* AgentBuffer::kept(const char* sql) {
  auto it = kept_.find(sql);
  if (it != kept_.end()) return it->second;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK)
    fail(db_, db_path_);
  kept_.emplace(sql, st);
  return st;
}

AgentBuffer::AgentBuffer(std::string db_path, OpenPolicy policy)
    : db_path_(std::move(db_path)), memory_(db_path_ == ":memory:"), policy_(std::move(policy)) {
  try {
    open_connection();
  } catch (const ForeignFile&) {
    throw;  // not a cause that goes away by trying again
  } catch (const std::exception&) {
    if (!policy_.retry_open) throw;
    // Every operation tries again, and reports the cause while it lasts.
  }
}

void AgentBuffer::open_connection() {
  try {
    connect();
  } catch (const DamagedFile& e) {
    if (memory_) throw;
    SetAside done = set_damaged_file_aside(db_path_, policy_, e);
    connect();
    if (!done.aside.empty() && policy_.on_set_aside) policy_.on_set_aside(done);
  }
}

void AgentBuffer::connect() {
  if (!memory_) {
    files::make_dirs(fs::absolute(os::utf8_path(db_path_)).parent_path());
    // Made here, owner-only, before SQLite opens it: SQLite would create it with 0644, and it
    // gives its journal the database file's mode.
    files::create_private_file(db_path_);
    check_database_header(db_path_);
  }
  int rc =
      sqlite3_open_v2(db_path_.c_str(), &db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw Error("buffer " + db_path_ + ": cannot open: " + msg);
  }
  // SQLite quietly opens a file it may not write read-only, and such a connection stays so after
  // the file becomes writable: for a writer that retries, that is an open that failed.
  if (policy_.retry_open && !memory_ && sqlite3_db_readonly(db_, "main") == 1) {
    std::string why = ::access(db_path_.c_str(), W_OK) != 0 ? std::strerror(errno) : "read-only";
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw Error("buffer " + db_path_ + ": cannot write to the file: " + why);
  }
  try {
    sqlite3_busy_timeout(db_, 5000);
    open_schema();
  } catch (...) {
    // A later attempt opens a new connection: nothing prepared on this one may survive.
    for (auto& [sql, st] : kept_) sqlite3_finalize(st);
    kept_.clear();
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw;
  }
}

AgentBuffer::~AgentBuffer() {
  close();
  std::lock_guard<std::mutex> sampling(sample_mu_);
  sample_seal_ = JobLock();
}

void AgentBuffer::open_schema() {
  // What the file holds: its tables with their columns, and its other schema names.
  std::map<std::string, std::set<std::string>> tables;
  std::set<std::string> names;
  {
    Stmt st(db_, db_path_, "SELECT name, type FROM sqlite_master");
    while (st.step()) {
      names.insert(st.text("name"));
      if (st.text("type") == "table") tables[st.text("name")];
    }
  }
  for (auto& [table, cols] : tables) {
    Stmt st(db_, db_path_, "SELECT name FROM pragma_table_info(?)");
    st.bind(1, table);
    while (st.step()) cols.insert(st.text("name"));
  }
  // Another program's database, or one whose tables lack what the agent reads and writes:
  // writing the agent's tables into it would mix two programs' data.
  bool ours = tables.count("activities") || tables.count("screenshots");
  for (const auto& [table, cols] : tables) {
    bool known = REQUIRED_COLUMNS.count(table) || table == "sqlite_sequence";
    if (!ours && !known) throw DamagedFile(db_path_, "it holds another program's tables");
    auto req = REQUIRED_COLUMNS.find(table);
    if (req == REQUIRED_COLUMNS.end()) continue;
    for (const auto& c : req->second)
      if (!cols.count(c))
        throw DamagedFile(db_path_, "its table " + table + " has no column " + c);
  }
  // Most opens find everything in place and need no write lock at all.
  bool complete = tables["activities"].count("url") > 0 && tables["screenshots"].count("blurred") > 0;
  for (const char* n : SCHEMA_NAMES) complete = complete && names.count(n);
  if (complete) return;

  WriteTxn txn(*this);
  exec(db_, db_path_, SCHEMA_SQL);
  bool has_url = false;
  {
    Stmt cols(db_, db_path_, "SELECT name FROM pragma_table_info('activities')");
    while (cols.step()) has_url = has_url || cols.text("name") == "url";
  }
  if (!has_url)
    exec(db_, db_path_, "ALTER TABLE activities ADD COLUMN url TEXT NOT NULL DEFAULT ''");
  bool has_blurred = false;
  {
    Stmt cols(db_, db_path_, "SELECT name FROM pragma_table_info('screenshots')");
    while (cols.step()) has_blurred = has_blurred || cols.text("name") == "blurred";
  }
  if (!has_blurred) exec(db_, db_path_, "ALTER TABLE screenshots ADD COLUMN blurred INTEGER");
  txn.commit();
}

sqlite3* AgentBuffer::db_locked(const char* what) {
  if (!db_) {
    if (closed_ || !policy_.retry_open)
      throw Error("buffer " + db_path_ + ": " + what + " after close");
    open_connection();  // fails with the cause while it lasts
  }
  return db_;
}

void AgentBuffer::add_activity(std::string_view app, std::string_view title,
                               std::string_view category, bool idle, double duration, double now,
                               std::string_view url) {
  write_activity(app, title, category, idle, duration, now, url, std::nullopt);
}

bool AgentBuffer::try_add_activity(std::string_view app, std::string_view title,
                                   std::string_view category, bool idle, double duration,
                                   double now, std::string_view url,
                                   std::chrono::milliseconds max_wait) {
  return write_activity(app, title, category, idle, duration, now, url, Clock::now() + max_wait);
}

bool AgentBuffer::write_activity(std::string_view app, std::string_view title,
                                 std::string_view category, bool idle, double duration,
                                 double now, std::string_view url,
                                 std::optional<Clock::time_point> deadline) {
  // Callers here take turns holding the shared side of the seal, so one call's unlock never
  // ends another's hold.
  std::unique_lock<std::mutex> sampling(sample_mu_, std::defer_lock);
  if (!lock_until(sampling, deadline)) return false;
  if (!memory_ && !sample_seal_.is_open()) {
    {
      std::lock_guard<std::mutex> g(mu_);
      db_locked("add_activity");
    }
    sample_seal_ = JobLock(db_path_, SEAL_SUFFIX, OLD_SEAL_SUFFIX);
  }
  // A flush that sealed holds the lock exclusively: then this sample only inserts, and never
  // waits for the upload to end.
  SampleHold hold(sample_seal_, seals_);
  std::unique_lock<std::mutex> guard(mu_, std::defer_lock);
  if (!lock_until(guard, deadline)) return false;
  sqlite3* db = db_locked("add_activity");
  const bool sealed = hold.sealed();

  BusyWait busy(db, deadline);

  try {
    const double start = now - duration;
    WriteTxn txn(*this);
    // Marks this buffer owes the file go first: a row the server took is then no longer
    // extended by this sample.
    write_kept_marks_locked(db);
    bool merge = false;
    int64_t newest_id = 0;
    {
      Stmt st(db, db_path_, kept("SELECT * FROM activities ORDER BY id DESC LIMIT 1"));
      if (st.step()) {
        newest_id = st.integer("id");
        merge = !sealed && st.integer("synced") == 0 && st.text("app") == app &&
                st.text("title") == title && st.text("url") == url &&
                st.text("category") == category && (st.integer("idle") != 0) == idle &&
                std::fabs(st.real("end_ts") - start) <= std::max(1.0, duration);
      }
    }
    if (merge) {
      Stmt up(db, db_path_,
              kept("UPDATE activities SET end_ts = ?, duration = duration + ? WHERE id = ?"));
      up.bind(1, now);
      up.bind(2, duration);
      up.bind(3, newest_id);
      up.run();
    } else {
      Stmt ins(db, db_path_,
               kept("INSERT INTO activities (app, title, url, category, idle, start_ts, end_ts,"
                    " duration, synced) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 0)"));
      ins.bind(1, app);
      ins.bind(2, title);
      ins.bind(3, url);
      ins.bind(4, category);
      ins.bind(5, static_cast<int64_t>(idle ? 1 : 0));
      ins.bind(6, start);
      ins.bind(7, now);
      ins.bind(8, duration);
      ins.run();
    }
    txn.commit();
    clear_kept_locked();
  } catch (const BufferBusy&) {
    if (deadline) return false;  // the transaction was rolled back: nothing written
    throw;
  }
  return true;
}

void AgentBuffer::add_screenshot(double ts, std::string_view path, std::string_view app,
                                 std::string_view title, int64_t width, int64_t height,
                                 std::optional<bool> blurred) {
  write_screenshot(ts, path, app, title, width, height, blurred, std::nullopt);
}

bool AgentBuffer::try_add_screenshot(double ts, std::string_view path, std::string_view app,
                                     std::string_view title, int64_t width, int64_t height,
                                     bool blurred, std::chrono::milliseconds max_wait) {
  return write_screenshot(ts, path, app, title, width, height, blurred, Clock::now() + max_wait);
}

bool AgentBuffer::write_screenshot(double ts, std::string_view path, std::string_view app,
                                   std::string_view title, int64_t width, int64_t height,
                                   std::optional<bool> blurred,
                                   std::optional<Clock::time_point> deadline) {
  std::unique_lock<std::mutex> guard(mu_, std::defer_lock);
  if (!lock_until(guard, deadline)) return false;
  sqlite3* db = db_locked("add_screenshot");
  BusyWait busy(db, deadline);
  try {
    WriteTxn txn(*this);
    write_kept_marks_locked(db);
    Stmt ins(db, db_path_,
             kept("INSERT INTO screenshots (ts, path, app, title, width, height, synced, blurred)"
                  " VALUES (?, ?, ?, ?, ?, ?, 0, ?)"));
    ins.bind(1, ts);
    ins.bind(2, path);
    ins.bind(3, app);
    ins.bind(4, title);
    ins.bind(5, width);
    ins.bind(6, height);
    if (blurred) ins.bind(7, int64_t{*blurred ? 1 : 0});
    ins.run();
    txn.commit();
    clear_kept_locked();
  } catch (const BufferBusy&) {
    if (deadline) return false;
    throw;
  }
  return true;
}

namespace {

BufferedActivity activity_of(Stmt& st) {
  BufferedActivity a;
  a.id = st.integer("id");
  a.app = st.text("app");
  a.title = st.text("title");
  a.url = st.text("url");
  a.category = st.text("category");
  a.idle = st.integer("idle") != 0;
  a.start_ts = st.real("start_ts");
  a.end_ts = st.real("end_ts");
  a.duration = st.real("duration");
  return a;
}

BufferedShot shot_of(Stmt& st) {
  BufferedShot s;
  s.id = st.integer("id");
  s.ts = st.real("ts");
  s.path = st.text("path");
  s.app = st.text("app");
  s.title = st.text("title");
  s.width = st.integer("width");
  s.height = st.integer("height");
  if (!st.is_null("blurred")) s.blurred = st.integer("blurred") != 0;
  return s;
}

}  // namespace

bool AgentBuffer::is_kept_locked(bool shot, int64_t id) const {
  if (shot ? (kept_shots_.count(id) || kept_given_up_.count(id)) : kept_acts_.count(id) > 0)
    return true;
  for (const auto& k : kept_aside_)
    if (k.shot == shot && k.id == id) return true;
  return false;
}

std::vector<BufferedActivity> AgentBuffer::unsynced_activities(int64_t limit, int64_t after) {
  std::lock_guard<std::mutex> guard(mu_);
  sqlite3* db = db_locked("unsynced_activities");
  Stmt st(db, db_path_,
          kept("SELECT * FROM activities WHERE synced = 0 AND id > ? ORDER BY id LIMIT ?"));
  st.bind(1, after);
  // Room for the rows left out below, so that a full batch stays full.
  const int64_t skipped = static_cast<int64_t>(kept_acts_.size() + kept_aside_.size());
  st.bind(2, limit < 0 ? limit : limit + skipped);
  std::vector<BufferedActivity> out;
  while (st.step()) {
    if (limit >= 0 && static_cast<int64_t>(out.size()) >= limit) break;
    if (skipped && is_kept_locked(false, st.integer("id"))) continue;
    out.push_back(activity_of(st));
  }
  return out;
}

std::vector<BufferedShot> AgentBuffer::unsynced_screenshots(int64_t limit, int64_t after) {
  std::lock_guard<std::mutex> guard(mu_);
  sqlite3* db = db_locked("unsynced_screenshots");
  Stmt st(db, db_path_,
          kept("SELECT * FROM screenshots WHERE synced = 0 AND id > ? ORDER BY id LIMIT ?"));
  st.bind(1, after);
  const int64_t skipped =
      static_cast<int64_t>(kept_shots_.size() + kept_given_up_.size() + kept_aside_.size());
  st.bind(2, limit < 0 ? limit : limit + skipped);
  std::vector<BufferedShot> out;
  while (st.step()) {
    if (limit >= 0 && static_cast<int64_t>(out.size()) >= limit) break;
    if (skipped && is_kept_locked(true, st.integer("id"))) continue;
    out.push_back(shot_of(st));
  }
  return out;
}

std::vector<BufferedActivity> AgentBuffer::set_aside_activities(int64_t limit, int64_t after) {
  std::lock_guard<std::mutex> guard(mu_);
  sqlite3* db = db_locked("set_aside_activities");
  Stmt st(db, db_path_, "SELECT * FROM activities WHERE synced = 2 AND id > ? ORDER BY id LIMIT ?");
  st.bind(1, after);
  st.bind(2, limit);
  std::vector<BufferedActivity> out;
  while (st.step()) out.push_back(activity_of(st));
  return out;
}

std::vector<BufferedShot> AgentBuffer::set_aside_screenshots(int64_t limit, int64_t after) {
  std::lock_guard<std::mutex> guard(mu_);
  sqlite3* db = db_locked("set_aside_screenshots");
  Stmt st(db, db_path_, "SELECT * FROM screenshots WHERE synced = 2 AND id > ? ORDER BY id LIMIT ?");
  st.bind(1, after);
  st.bind(2, limit);
  std::vector<BufferedShot> out;
  while (st.step()) out.push_back(shot_of(st));
  return out;
}

std::optional<ShotSettings> AgentBuffer::remembered_shot_settings() {
  std::lock_guard<std::mutex> guard(mu_);
  sqlite3* db = db_locked("remembered_shot_settings");
  Stmt st(db, db_path_, "SELECT enabled, blur, random, interval FROM shot_policy WHERE id = 1");
  if (!st.step()) return std::nullopt;
  return ShotSettings{st.integer("enabled") != 0, st.integer("blur") != 0,
                      st.integer("random") != 0, st.real("interval")};
}

std::optional<double> AgentBuffer::remembered_shot_settings_at() {
  std::lock_guard<std::mutex> guard(mu_);
  sqlite3* db = db_locked("remembered_shot_settings_at");
  Stmt st(db, db_path_, "SELECT at FROM shot_policy WHERE id = 1");
  if (!st.step()) return std::nullopt;
  return st.real("at");
}

void AgentBuffer::remember_shot_settings(const ShotSettings& s) {
  std::lock_guard<std::mutex> guard(mu_);
  sqlite3* db = db_locked("remember_shot_settings");
  WriteTxn txn(*this);
  write_kept_marks_locked(db);
  Stmt up(db, db_path_,
          "INSERT OR REPLACE INTO shot_policy (id, enabled, blur, random, interval, at)"
          " VALUES (1, ?, ?, ?, ?, ?)");
  up.bind(1, int64_t{s.enabled});
  up.bind(2, int64_t{s.blur});
  up.bind(3, int64_t{s.random});
  up.bind(4, s.interval);
  up.bind(5, wall_seconds());
  up.run();
  txn.commit();
  clear_kept_locked();
}

void AgentBuffer::write_kept_marks_locked(sqlite3* db) {
  if (kept_acts_.empty() && kept_shots_.empty() && kept_given_up_.empty() && kept_aside_.empty())
    return;
  const double now = wall_seconds();
  // Refusals first: a row set aside and then accepted ends up synced.
  for (const auto& k : kept_aside_) {
    {
      Stmt up(db, db_path_,
              k.shot ? "UPDATE screenshots SET synced = 2 WHERE id = ? AND synced <> 1"
                     : "UPDATE activities SET synced = 2 WHERE id = ? AND synced <> 1");
      up.bind(1, k.id);
      up.run();
    }
    Stmt ins(db, db_path_,
             "INSERT OR REPLACE INTO set_aside (kind, row_id, status, reason, at)"
             " VALUES (?, ?, ?, ?, ?)");
    ins.bind(1, std::string_view(k.shot ? "screenshot" : "activity"));
    ins.bind(2, k.id);
    ins.bind(3, static_cast<int64_t>(k.status));
    ins.bind(4, k.reason);
    ins.bind(5, k.at);
    ins.run();
  }
  // One placeholder per id, in chunks that stay within this SQLite build's parameter limit.
  const size_t max_params =
      static_cast<size_t>(std::max(1, sqlite3_limit(db, SQLITE_LIMIT_VARIABLE_NUMBER, -1)));
  std::vector<int64_t> ids(kept_acts_.begin(), kept_acts_.end());
  for (size_t off = 0; off < ids.size(); off += max_params) {
    size_t n = std::min(max_params, ids.size() - off);
    std::string sql = "UPDATE activities SET synced = 1 WHERE id IN (";
    for (size_t i = 0; i < n; ++i) sql += i ? ", ?" : "?";
    sql += ")";
    Stmt up(db, db_path_, sql.c_str());
    for (size_t i = 0; i < n; ++i) up.bind(static_cast<int>(i + 1), ids[off + i]);
    up.run();
  }
  for (int64_t id : kept_shots_) {
    Stmt up(db, db_path_, kept("UPDATE screenshots SET synced = 1 WHERE id = ?"));
    up.bind(1, id);
    up.run();
  }
  for (int64_t id : kept_given_up_) {
    {
      Stmt up(db, db_path_, kept("UPDATE screenshots SET synced = 1 WHERE id = ?"));
      up.bind(1, id);
      up.run();
    }
    Stmt ins(db, db_path_, "INSERT OR IGNORE INTO shots_given_up (shot_id, at) VALUES (?, ?)");
    ins.bind(1, id);
    ins.bind(2, now);
    ins.run();
  }
}

void AgentBuffer::clear_kept_locked() {
  kept_acts_.clear();
  kept_shots_.clear();
  kept_given_up_.clear();
  kept_aside_.clear();
}

template <class Keep>
void AgentBuffer::write_marks(const char* what, Keep&& keep) {
  std::lock_guard<std::mutex> guard(mu_);
  if (closed_) db_locked(what);  // throws: nothing to keep for a closed buffer
  // Kept before anything is tried: a mark that cannot be written now is written by a later
  // write, and the row is not read as pending meanwhile.
  keep();
  sqlite3* db = db_locked(what);
  WriteTxn txn(*this);
  write_kept_marks_locked(db);
  txn.commit();
  clear_kept_locked();
}

void AgentBuffer::mark_activities_synced(const std::vector<int64_t>& ids) {
  if (ids.empty()) {
    std::lock_guard<std::mutex> guard(mu_);
    db_locked("mark_activities_synced");
    return;
  }
  write_marks("mark_activities_synced", [&] { kept_acts_.insert(ids.begin(), ids.end()); });
}

void AgentBuffer::mark_screenshot_synced(int64_t shot_id) {
  write_marks("mark_screenshot_synced", [&] { kept_shots_.insert(shot_id); });
}

void AgentBuffer::mark_screenshot_given_up(int64_t shot_id) {
  write_marks("mark_screenshot_given_up", [&] { kept_given_up_.insert(shot_id); });
}

void AgentBuffer::set_aside_activities(const std::vector<int64_t>& ids, long status,
                                       std::string_view reason) {
  if (ids.empty()) return;
  const double now = wall_seconds();
  write_marks("set_aside_activities", [&] {
    for (int64_t id : ids) kept_aside_.push_back({false, id, status, std::string(reason), now});
  });
}

void AgentBuffer::set_aside_screenshot(int64_t shot_id, long status, std::string_view reason) {
  const double now = wall_seconds();
  write_marks("set_aside_screenshot", [&] {
    kept_aside_.push_back({true, shot_id, status, std::string(reason), now});
  });
}

void AgentBuffer::write_kept_marks() {
  write_marks("write_kept_marks", [] {});
}

bool AgentBuffer::has_kept_marks() {
  std::lock_guard<std::mutex> guard(mu_);
  return !(kept_acts_.empty() && kept_shots_.empty() && kept_given_up_.empty() &&
           kept_aside_.empty());
}

std::pair<int64_t, int64_t> AgentBuffer::pending_counts() {
  std::lock_guard<std::mutex> guard(mu_);
  sqlite3* db = db_locked("pending_counts");
  auto count = [&](const char* sql) {
    Stmt st(db, db_path_, sql);
    return st.step() ? st.first_int() : 0;
  };
  int64_t acts = count("SELECT COUNT(*) FROM activities WHERE synced = 0");
  int64_t shots = count("SELECT COUNT(*) FROM screenshots WHERE synced = 0");
  // What this buffer saw accepted or refused but could not mark yet is not pending.
  auto still_pending = [&](bool shot, int64_t id) {
    Stmt st(db, db_path_,
            shot ? "SELECT synced FROM screenshots WHERE id = ?" : "SELECT synced FROM activities WHERE id = ?");
    st.bind(1, id);
    return st.step() && st.integer("synced") == 0;
  };
  for (int64_t id : kept_acts_) acts -= still_pending(false, id);
  for (int64_t id : kept_shots_) shots -= still_pending(true, id);
  for (int64_t id : kept_given_up_) shots -= still_pending(true, id);
  for (const auto& k : kept_aside_) (k.shot ? shots : acts) -= still_pending(k.shot, k.id);
  return {acts, shots};
}

SetAsideSummary AgentBuffer::set_aside_summary() {
  std::lock_guard<std::mutex> guard(mu_);
  sqlite3* db = db_locked("set_aside_summary");
  SetAsideSummary out;
  auto count = [&](const char* sql) {
    Stmt st(db, db_path_, sql);
    return st.step() ? st.first_int() : 0;
  };
  out.activities = count("SELECT COUNT(*) FROM activities WHERE synced = 2");
  out.screenshots = count("SELECT COUNT(*) FROM screenshots WHERE synced = 2");
  if (out.activities + out.screenshots == 0) return out;
  Stmt st(db, db_path_,
          "SELECT x.row_id AS row_id, x.status AS status, x.reason AS reason, x.at AS at"
          " FROM set_aside x WHERE (x.kind = 'activity' AND EXISTS (SELECT 1 FROM activities a"
          " WHERE a.id = x.row_id AND a.synced = 2)) OR (x.kind = 'screenshot' AND EXISTS"
          " (SELECT 1 FROM screenshots s WHERE s.id = x.row_id AND s.synced = 2))"
          " ORDER BY x.at DESC LIMIT 1");
  if (st.step())
    out.latest = SetAsideRecord{st.integer("row_id"), static_cast<long>(st.integer("status")),
                                st.text("reason"), st.real("at")};
  return out;
}

std::optional<FlushLock> AgentBuffer::lock_for_flush(std::chrono::milliseconds max_wait) {
  {
    std::lock_guard<std::mutex> guard(mu_);
    db_locked("lock_for_flush");
  }
  // A private in-memory database has no other process: the agent keeps its own flushes apart.
  return FlushLock::take(memory_ ? std::nullopt : std::optional<std::string>(db_path_), seals_,
                         max_wait);
}

void AgentBuffer::close() {
  std::lock_guard<std::mutex> guard(mu_);
  closed_ = true;
  if (db_) {
    // Marks still owed: one more try; what is not written is sent again by the next process.
    const bool owed = !(kept_acts_.empty() && kept_shots_.empty() && kept_given_up_.empty() &&
                        kept_aside_.empty());
    if (owed) try {
      WriteTxn txn(*this);
      write_kept_marks_locked(db_);
      txn.commit();
      clear_kept_locked();
    } catch (const std::exception&) {
    }
    for (auto& [sql, st] : kept_) sqlite3_finalize(st);
    kept_.clear();
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

}  // namespace zemtally::store
