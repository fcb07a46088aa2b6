#include "agent/buffer.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>

#include "support/error.h"
#include "support/files.h"

namespace fs = std::filesystem;

namespace zemtally::agent {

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
    " synced INTEGER NOT NULL DEFAULT 0"
    ");"
    "CREATE INDEX IF NOT EXISTS idx_act_synced ON activities(synced);"
    "CREATE INDEX IF NOT EXISTS idx_shot_synced ON screenshots(synced);";

[[noreturn]] void fail(sqlite3* db, const std::string& path) {
  std::string what = "buffer " + path + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
  if (db && (sqlite3_extended_errcode(db) & 0xff) == SQLITE_BUSY) throw BufferBusy(what);
  throw Error(what);
}

using Clock = std::chrono::steady_clock;

// A prepared statement whose result columns are looked up by name.
class Stmt {
 public:
  // A statement of its own, finalized at the end of the scope.
  Stmt(sqlite3* db, const std::string& path, const char* sql) : db_(db), path_(path) {
    if (sqlite3_prepare_v2(db, sql, -1, &st_, nullptr) != SQLITE_OK) fail(db_, path_);
    owned_ = true;
  }
  // A kept statement, reset and cleared for its next use at the end of the scope.
  Stmt(sqlite3* db, const std::string& path, sqlite3_stmt* kept)
      : db_(db), path_(path), st_(kept) {}
  ~Stmt() {
    if (owned_) {
      sqlite3_finalize(st_);
    } else {
      sqlite3_reset(st_);
      sqlite3_clear_bindings(st_);
    }
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  void bind(int i, std::string_view s) {
    check(sqlite3_bind_text64(st_, i, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  }
  void bind(int i, int64_t v) { check(sqlite3_bind_int64(st_, i, v)); }
  void bind(int i, double v) { check(sqlite3_bind_double(st_, i, v)); }

  // True while a row is available.
  bool step() {
    int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) {
      if (cols_.empty())
        for (int i = 0, n = sqlite3_column_count(st_); i < n; ++i)
          cols_[sqlite3_column_name(st_, i)] = i;
      return true;
    }
    if (rc == SQLITE_DONE) return false;
    fail(db_, path_);
  }
  void run() {
    while (step()) {
    }
  }

  int col(const char* name) const {
    auto it = cols_.find(name);
    if (it == cols_.end()) throw Error("buffer " + path_ + ": no column " + name);
    return it->second;
  }
  std::string text(const char* name) const {
    int i = col(name);
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(st_, i));
    return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(st_, i))) : std::string();
  }
  int64_t integer(const char* name) const { return sqlite3_column_int64(st_, col(name)); }
  double real(const char* name) const { return sqlite3_column_double(st_, col(name)); }
  int64_t first_int() const { return sqlite3_column_int64(st_, 0); }

 private:
  void check(int rc) {
    if (rc != SQLITE_OK) fail(db_, path_);
  }
  sqlite3* db_;
  const std::string& path_;
  sqlite3_stmt* st_ = nullptr;
  bool owned_ = false;
  std::map<std::string, int> cols_;
};

void exec(sqlite3* db, const std::string& path, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(db, path);
}

// Two lock files beside the database: one the flushes take in turn, one that a flush seals
// while samples take it shared.
std::string flush_lock_path(const std::string& db_path) { return db_path + ".sync-lock"; }
std::string seal_lock_path(const std::string& db_path) { return db_path + ".flush-lock"; }

int open_lock_file(const std::string& db_path, const std::string& p) {
  int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw Error("buffer " + db_path + ": cannot open " + p + ": " + std::strerror(errno));
  return fd;
}

// flock without ever blocking: tries again every few milliseconds until `deadline` (none: try
// once). False when someone else still holds it then.
bool flock_until(int fd, int op, std::optional<Clock::time_point> deadline,
                 const std::string& what) {
  while (true) {
    if (::flock(fd, op | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) throw Error("cannot lock " + what + ": " + std::strerror(errno));
    auto now = Clock::now();
    if (!deadline || now >= *deadline) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(*deadline - now, std::chrono::milliseconds(10)));
  }
}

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

bool lock_until(std::unique_lock<std::mutex>& lock, std::optional<Clock::time_point> deadline) {
  if (!deadline) {
    lock.lock();
    return true;
  }
  while (!lock.try_lock()) {
    if (Clock::now() >= *deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

FlushLock::FlushLock(FlushLock&& o) noexcept
    : buffer_(std::exchange(o.buffer_, nullptr)),
      flush_fd_(std::exchange(o.flush_fd_, -1)),
      seal_fd_(std::exchange(o.seal_fd_, -1)),
      sealed_(std::exchange(o.sealed_, false)) {}

FlushLock& FlushLock::operator=(FlushLock&& o) noexcept {
  if (this != &o) {
    release();
    buffer_ = std::exchange(o.buffer_, nullptr);
    flush_fd_ = std::exchange(o.flush_fd_, -1);
    seal_fd_ = std::exchange(o.seal_fd_, -1);
    sealed_ = std::exchange(o.sealed_, false);
  }
  return *this;
}

FlushLock::~FlushLock() { release(); }

void FlushLock::release() {
  unseal();
  if (seal_fd_ >= 0) ::close(seal_fd_);
  if (flush_fd_ >= 0) ::close(flush_fd_);  // closing releases the flock
  seal_fd_ = flush_fd_ = -1;
  buffer_ = nullptr;
}

bool FlushLock::seal(std::chrono::milliseconds max_wait) {
  if (sealed_ || !buffer_) return sealed_;
  // Counted first: a sample of this process that starts now already inserts.
  buffer_->seals_.fetch_add(1);
  if (seal_fd_ >= 0 &&
      !flock_until(seal_fd_, LOCK_EX, Clock::now() + max_wait, seal_lock_path(buffer_->db_path()))) {
    buffer_->seals_.fetch_sub(1);
    return false;
  }
  sealed_ = true;
  return true;
}

void FlushLock::unseal() {
  if (!sealed_) return;
  if (seal_fd_ >= 0) ::flock(seal_fd_, LOCK_UN);
  buffer_->seals_.fetch_sub(1);
  sealed_ = false;
}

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

AgentBuffer::AgentBuffer(std::string db_path)
    : db_path_(std::move(db_path)), memory_(db_path_ == ":memory:") {
  if (!memory_) files::make_dirs(fs::absolute(db_path_).parent_path());
  int rc =
      sqlite3_open_v2(db_path_.c_str(), &db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw Error("buffer " + db_path_ + ": cannot open: " + msg);
  }
  try {
    sqlite3_busy_timeout(db_, 5000);
    open_schema();
  } catch (...) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw;
  }
}

AgentBuffer::~AgentBuffer() {
  close();
  std::lock_guard<std::mutex> sampling(sample_mu_);
  if (sample_lock_fd_ >= 0) ::close(sample_lock_fd_);
}

void AgentBuffer::open_schema() {
  // Most opens find everything in place and need no write lock at all.
  auto complete = [this] {
    int found = 0;
    {
      Stmt st(db_, db_path_,
              "SELECT name FROM sqlite_master WHERE name IN "
              "('activities', 'screenshots', 'idx_act_synced', 'idx_shot_synced')");
      while (st.step()) ++found;
    }
    if (found < 4) return false;
    Stmt cols(db_, db_path_, "SELECT name FROM pragma_table_info('activities')");
    while (cols.step())
      if (cols.text("name") == "url") return true;
    return false;
  };
  if (complete()) return;

  WriteTxn txn(*this);
  exec(db_, db_path_, SCHEMA_SQL);
  bool has_url = false;
  {
    Stmt cols(db_, db_path_, "SELECT name FROM pragma_table_info('activities')");
    while (cols.step()) has_url = has_url || cols.text("name") == "url";
  }
  if (!has_url)
    exec(db_, db_path_, "ALTER TABLE activities ADD COLUMN url TEXT NOT NULL DEFAULT ''");
  txn.commit();
}

sqlite3* AgentBuffer::db_locked(const char* what) {
  if (!db_) throw Error("buffer " + db_path_ + ": " + what + " after close");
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
  if (!memory_ && sample_lock_fd_ < 0) {
    {
      std::lock_guard<std::mutex> g(mu_);
      db_locked("add_activity");
    }
    sample_lock_fd_ = open_lock_file(db_path_, seal_lock_path(db_path_));
  }
  // A flush that sealed holds the lock exclusively: then this sample only inserts, and never
  // waits for the upload to end.
  struct SharedHold {
    int fd;
    bool held = false;
    SharedHold(int f, const std::string& path) : fd(f) {
      held = fd >= 0 && flock_until(fd, LOCK_SH, std::nullopt, path);
    }
    ~SharedHold() {
      if (held) ::flock(fd, LOCK_UN);
    }
  } hold(sample_lock_fd_, seal_lock_path(db_path_));
  std::unique_lock<std::mutex> guard(mu_, std::defer_lock);
  if (!lock_until(guard, deadline)) return false;
  sqlite3* db = db_locked("add_activity");
  const bool sealed = (sample_lock_fd_ >= 0 && !hold.held) || seals_.load() > 0;

  BusyWait busy(db, deadline);

  try {
    const double start = now - duration;
    WriteTxn txn(*this);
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
  } catch (const BufferBusy&) {
    if (deadline) return false;  // the transaction was rolled back: nothing written
    throw;
  }
  return true;
}

void AgentBuffer::add_screenshot(double ts, std::string_view path, std::string_view app,
                                 std::string_view title, int64_t width, int64_t height) {
  write_screenshot(ts, path, app, title, width, height, std::nullopt);
}

bool AgentBuffer::try_add_screenshot(double ts, std::string_view path, std::string_view app,
                                     std::string_view title, int64_t width, int64_t height,
                                     std::chrono::milliseconds max_wait) {
  return write_screenshot(ts, path, app, title, width, height, Clock::now() + max_wait);
}

bool AgentBuffer::write_screenshot(double ts, std::string_view path, std::string_view app,
                                   std::string_view title, int64_t width, int64_t height,
                                   std::optional<Clock::time_point> deadline) {
  std::unique_lock<std::mutex> guard(mu_, std::defer_lock);
  if (!lock_until(guard, deadline)) return false;
  sqlite3* db = db_locked("add_screenshot");
  BusyWait busy(db, deadline);
  try {
    WriteTxn txn(*this);
    Stmt ins(db, db_path_,
             kept("INSERT INTO screenshots (ts, path, app, title, width, height, synced)"
                  " VALUES (?, ?, ?, ?, ?, ?, 0)"));
    ins.bind(1, ts);
    ins.bind(2, path);
    ins.bind(3, app);
    ins.bind(4, title);
    ins.bind(5, width);
    ins.bind(6, height);
    ins.run();
    txn.commit();
  } catch (const BufferBusy&) {
    if (deadline) return false;
    throw;
  }
  return true;
}

std::vector<BufferedActivity> AgentBuffer::unsynced_activities(int64_t limit) {
  std::lock_guard<std::mutex> guard(mu_);
  sqlite3* db = db_locked("unsynced_activities");
  Stmt st(db, db_path_, kept("SELECT * FROM activities WHERE synced = 0 ORDER BY id LIMIT ?"));
  st.bind(1, limit);
  std::vector<BufferedActivity> out;
  while (st.step()) {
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
    out.push_back(std::move(a));
  }
  return out;
}

std::vector<BufferedShot> AgentBuffer::unsynced_screenshots(int64_t limit) {
  std::lock_guard<std::mutex> guard(mu_);
  sqlite3* db = db_locked("unsynced_screenshots");
  Stmt st(db, db_path_, kept("SELECT * FROM screenshots WHERE synced = 0 ORDER BY id LIMIT ?"));
  st.bind(1, limit);
  std::vector<BufferedShot> out;
  while (st.step()) {
    BufferedShot s;
    s.id = st.integer("id");
    s.ts = st.real("ts");
    s.path = st.text("path");
    s.app = st.text("app");
    s.title = st.text("title");
    s.width = st.integer("width");
    s.height = st.integer("height");
    out.push_back(std::move(s));
  }
  return out;
}

void AgentBuffer::mark_activities_synced(const std::vector<int64_t>& ids) {
  std::lock_guard<std::mutex> guard(mu_);
  sqlite3* db = db_locked("mark_activities_synced");
  if (ids.empty()) return;
  // One placeholder per id, in chunks that stay within this SQLite build's parameter limit;
  // all chunks commit together.
  const size_t max_params =
      static_cast<size_t>(std::max(1, sqlite3_limit(db, SQLITE_LIMIT_VARIABLE_NUMBER, -1)));
  WriteTxn txn(*this);
  for (size_t off = 0; off < ids.size(); off += max_params) {
    size_t n = std::min(max_params, ids.size() - off);
    std::string sql = "UPDATE activities SET synced = 1 WHERE id IN (";
    for (size_t i = 0; i < n; ++i) sql += i ? ", ?" : "?";
    sql += ")";
    Stmt up(db, db_path_, sql.c_str());
    for (size_t i = 0; i < n; ++i) up.bind(static_cast<int>(i + 1), ids[off + i]);
    up.run();
  }
  txn.commit();
}

void AgentBuffer::mark_screenshot_synced(int64_t shot_id) {
  std::lock_guard<std::mutex> guard(mu_);
  sqlite3* db = db_locked("mark_screenshot_synced");
  WriteTxn txn(*this);
  Stmt up(db, db_path_, kept("UPDATE screenshots SET synced = 1 WHERE id = ?"));
  up.bind(1, shot_id);
  up.run();
  txn.commit();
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
  return {acts, shots};
}

std::optional<FlushLock> AgentBuffer::lock_for_flush(std::chrono::milliseconds max_wait) {
  {
    std::lock_guard<std::mutex> guard(mu_);
    db_locked("lock_for_flush");
  }
  FlushLock lock;
  lock.buffer_ = this;
  // A private in-memory database has no other process: the agent keeps its own flushes apart.
  if (memory_) return lock;
  lock.flush_fd_ = open_lock_file(db_path_, flush_lock_path(db_path_));
  if (!flock_until(lock.flush_fd_, LOCK_EX, Clock::now() + max_wait, flush_lock_path(db_path_)))
    return std::nullopt;
  lock.seal_fd_ = open_lock_file(db_path_, seal_lock_path(db_path_));
  return lock;
}

void AgentBuffer::close() {
  std::lock_guard<std::mutex> guard(mu_);
  if (db_) {
    for (auto& [sql, st] : kept_) sqlite3_finalize(st);
    kept_.clear();
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

}  // namespace zemtally::agent
