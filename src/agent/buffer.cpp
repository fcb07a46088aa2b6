#include "agent/buffer.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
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
    ");";

// Everything SCHEMA_SQL makes, to tell whether an open needs to write at all.
const char* const SCHEMA_NAMES[] = {"activities",    "screenshots", "idx_act_synced",
                                    "idx_shot_synced", "idx_act_start", "idx_act_long",
                                    "idx_shot_ts",   "shots_given_up",  "shot_policy"};

// The columns the agent reads and writes, by table (url may still be missing: it is added).
const std::map<std::string, std::vector<std::string>> REQUIRED_COLUMNS = {
    {"activities",
     {"id", "app", "title", "category", "idle", "start_ts", "end_ts", "duration", "synced"}},
    {"screenshots", {"id", "ts", "path", "app", "title", "width", "height", "synced"}},
    {"shots_given_up", {"shot_id", "at"}},
    {"shot_policy", {"id", "enabled", "blur", "random", "interval", "at"}},
};

// A file that cannot serve as the buffer as it is: not a database, malformed, or a database
// whose tables do not fit.
class DamagedFile : public Error {
 public:
  DamagedFile(const std::string& path, std::string reason)
      : Error("buffer " + path + ": " + reason), reason_(std::move(reason)) {}
  const std::string& reason() const { return reason_; }

 private:
  std::string reason_;
};

[[noreturn]] void fail(sqlite3* db, const std::string& path) {
  if (!db) throw Error("buffer " + path + ": out of memory");
  int code = sqlite3_extended_errcode(db) & 0xff;
  std::string msg = sqlite3_errmsg(db);
  if (code == SQLITE_CORRUPT || code == SQLITE_NOTADB) throw DamagedFile(path, msg);
  if (code == SQLITE_BUSY) throw BufferBusy("buffer " + path + ": " + msg);
  // The system's word for it ("Read-only file system", "No space left on device") says more
  // than SQLite's alone.
  if (int e = sqlite3_system_errno(db); e != 0 && code != SQLITE_CONSTRAINT)
    msg += std::string(" (") + std::strerror(e) + ")";
  throw Error("buffer " + path + ": " + msg);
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
  bool is_null(const char* name) const { return sqlite3_column_type(st_, col(name)) == SQLITE_NULL; }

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

// The damaged file's new name: beside it, with the local time it was set aside.
std::string aside_name(const std::string& path, int n) {
  char stamp[32];
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  std::string name = path + ".damaged-" + stamp;
  return n > 1 ? name + "-" + std::to_string(n) : name;
}

const char* const COMPANION_SUFFIXES[] = {"-journal", "-wal", "-shm"};

bool exists(const std::string& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

// Renames the damaged file at `path` beside itself and returns the new name; "" when there is
// nothing to rename any more (another process set it aside first). Nothing is deleted.
std::string set_aside(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return "";
    throw Error("buffer " + path + ": cannot set the damaged file aside: " + std::strerror(errno));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // One process at a time; whoever comes second finds the file replaced.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) break;  // no flock here: go on without it
    if (std::chrono::steady_clock::now() > deadline)
      throw Error("buffer " + path + ": another process is setting the damaged file aside");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  struct stat held{}, now{};
  if (::fstat(fd, &held) != 0 || ::stat(path.c_str(), &now) != 0 || held.st_ino != now.st_ino ||
      held.st_dev != now.st_dev)
    return "";

  std::string aside;
  for (int n = 1;; ++n) {
    aside = aside_name(path, n);
    bool taken = exists(aside);
    for (const char* suffix : COMPANION_SUFFIXES) taken = taken || exists(aside + suffix);
    if (!taken) break;
    if (n > 1000) throw Error("buffer " + path + ": cannot find a name to set it aside");
  }
  // The journal first: left behind, SQLite would delete it or play it into the fresh file.
  for (const char* suffix : COMPANION_SUFFIXES) {
    std::string from = path + suffix;
    if (exists(from) && ::rename(from.c_str(), (aside + suffix).c_str()) != 0)
      throw Error("buffer " + path + ": cannot set " + from + " aside: " + std::strerror(errno));
  }
  if (::rename(path.c_str(), aside.c_str()) != 0)
    throw Error("buffer " + path + ": cannot set the damaged file aside as " + aside + ": " +
                std::strerror(errno));
  // Kept as privately as the buffer it was.
  if (held.st_uid == ::geteuid()) ::fchmod(fd, held.st_mode & 07700);
  std::string dir = fs::path(path).parent_path().string();
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return aside;
}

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


// Spans that start in the window or up to an hour before it go by idx_act_start; the few longer
// ones that reach into it from further back go by the partial idx_act_long, named because the
// planner would otherwise read every span before the window by start_ts.
const char* const DAY_SPANS_SQL =
    "SELECT app, url, category, idle, start_ts, end_ts, duration, synced FROM activities"
    " WHERE start_ts >= ?1 - 3600 AND start_ts < ?2 AND end_ts > ?1"
    " UNION ALL "
    "SELECT app, url, category, idle, start_ts, end_ts, duration, synced FROM activities"
    " INDEXED BY idx_act_long"
    " WHERE end_ts - start_ts > 3600 AND end_ts > ?1 AND start_ts < ?1 - 3600"
    " ORDER BY start_ts";

const char* const DAY_SHOTS_SQL =
    "SELECT s.ts AS ts, s.app AS app, s.title AS title, s.synced AS synced,"
    " g.shot_id IS NOT NULL AS given_up"
    " FROM screenshots s LEFT JOIN shots_given_up g ON g.shot_id = s.id"
    " WHERE s.ts >= ?1 AND s.ts < ?2 ORDER BY s.ts, s.id";

std::vector<std::string> set_aside_files(const std::string& db_path) {
  std::vector<std::string> out;
  if (db_path == ":memory:") return out;
  fs::path p = fs::absolute(db_path);
  const std::string prefix = p.filename().string() + ".damaged-";
  std::error_code ec;
  for (fs::directory_iterator it(p.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    bool companion = false;
    for (const char* suffix : COMPANION_SUFFIXES) {
      std::string_view sv(suffix);
      companion = companion || (name.size() > sv.size() && name.compare(name.size() - sv.size(),
                                                                        sv.size(), sv) == 0);
    }
    if (!companion) out.push_back((fs::path(db_path).parent_path() / name).string());
  }
  // The timestamp in the name sorts them by age.
  std::sort(out.begin(), out.end());
  return out;
}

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

bool holds_agent_tables(const std::string& path) {
  sqlite3* db = nullptr;
  bool found = false;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db,
                           "SELECT COUNT(*) FROM pragma_table_info('activities')"
                           " WHERE name IN ('app', 'start_ts', 'end_ts')",
                           -1, &st, nullptr) == SQLITE_OK)
      found = sqlite3_step(st) == SQLITE_ROW && sqlite3_column_int(st, 0) == 3;
    sqlite3_finalize(st);
  }
  sqlite3_close_v2(db);
  if (found) return true;
  // A file too damaged for SQLite to read its schema may still show the agent's own table in
  // its first page, where SQLite keeps the statement that made it.
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  std::string page(65536, '\0');
  page.resize(std::fread(page.data(), 1, page.size(), f));
  std::fclose(f);
  if (page.size() < 100 || page.compare(0, 16, std::string("SQLite format 3\0", 16)) != 0)
    return false;
  size_t page_size =
      (static_cast<unsigned char>(page[16]) << 8) | static_cast<unsigned char>(page[17]);
  if (page_size == 1) page_size = 65536;
  page.resize(std::min(page.size(), page_size));
  return page.find("CREATE TABLE activities ( id INTEGER PRIMARY KEY AUTOINCREMENT, app TEXT NOT "
                   "NULL,") != std::string::npos;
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
    if (!policy_.set_aside_damaged || memory_) throw;
    // A file the user's settings point at may be anything: only one that is plainly the
    // agent's own is renamed.
    if (!policy_.own_path && !holds_agent_tables(db_path_))
      throw ForeignFile("buffer " + db_path_ + ": this file is not an activity buffer (" +
                        e.reason() + "); it is left as it is: set buffer_path to another file");
    SetAside done{db_path_, set_aside(db_path_), e.reason()};
    connect();
    if (!done.aside.empty() && policy_.on_set_aside) policy_.on_set_aside(done);
  }
}

void AgentBuffer::connect() {
  if (!memory_) {
    files::make_dirs(fs::absolute(db_path_).parent_path());
    // Made here, owner-only, before SQLite opens it: SQLite would create it with 0644, and it
    // gives its journal the database file's mode.
    files::create_private_file(db_path_);
    // A file that does not even begin like a database is not handed to SQLite, which might
    // play a journal beside it into it or delete that journal.
    if (std::FILE* f = std::fopen(db_path_.c_str(), "rb")) {
      char head[16] = {};
      size_t n = std::fread(head, 1, sizeof head, f);
      std::fclose(f);
      if (n > 0 && (n < sizeof head || std::memcmp(head, "SQLite format 3", 16) != 0))
        throw DamagedFile(db_path_, "file is not a database");
    }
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
  if (sample_lock_fd_ >= 0) ::close(sample_lock_fd_);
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
    if (!st.is_null("blurred")) s.blurred = st.integer("blurred") != 0;
    out.push_back(std::move(s));
  }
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

void AgentBuffer::remember_shot_settings(const ShotSettings& s) {
  std::lock_guard<std::mutex> guard(mu_);
  sqlite3* db = db_locked("remember_shot_settings");
  WriteTxn txn(*this);
  Stmt up(db, db_path_,
          "INSERT OR REPLACE INTO shot_policy (id, enabled, blur, random, interval, at)"
          " VALUES (1, ?, ?, ?, ?, ?)");
  up.bind(1, int64_t{s.enabled});
  up.bind(2, int64_t{s.blur});
  up.bind(3, int64_t{s.random});
  up.bind(4, s.interval);
  up.bind(5, std::chrono::duration<double>(
                 std::chrono::system_clock::now().time_since_epoch()).count());
  up.run();
  txn.commit();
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

void AgentBuffer::mark_screenshot_given_up(int64_t shot_id) {
  std::lock_guard<std::mutex> guard(mu_);
  sqlite3* db = db_locked("mark_screenshot_given_up");
  WriteTxn txn(*this);
  {
    Stmt up(db, db_path_, kept("UPDATE screenshots SET synced = 1 WHERE id = ?"));
    up.bind(1, shot_id);
    up.run();
  }
  Stmt ins(db, db_path_, "INSERT OR IGNORE INTO shots_given_up (shot_id, at) VALUES (?, ?)");
  ins.bind(1, shot_id);
  ins.bind(2, std::chrono::duration<double>(
                  std::chrono::system_clock::now().time_since_epoch()).count());
  ins.run();
  txn.commit();
}

std::vector<SpanRecord> AgentBuffer::spans_between(double from, double to) {
  std::lock_guard<std::mutex> guard(mu_);
  sqlite3* db = db_locked("spans_between");
  Stmt st(db, db_path_, DAY_SPANS_SQL);
  st.bind(1, from);
  st.bind(2, to);
  std::vector<SpanRecord> out;
  while (st.step()) {
    SpanRecord r;
    r.app = st.text("app");
    r.url = st.text("url");
    r.category = st.text("category");
    r.idle = st.integer("idle") != 0;
    r.start_ts = st.real("start_ts");
    r.end_ts = st.real("end_ts");
    r.duration = st.real("duration");
    r.synced = st.integer("synced") != 0;
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<ShotRecord> AgentBuffer::shots_between(double from, double to) {
  std::lock_guard<std::mutex> guard(mu_);
  sqlite3* db = db_locked("shots_between");
  Stmt st(db, db_path_, DAY_SHOTS_SQL);
  st.bind(1, from);
  st.bind(2, to);
  std::vector<ShotRecord> out;
  while (st.step()) {
    ShotRecord r;
    r.ts = st.real("ts");
    r.app = st.text("app");
    r.title = st.text("title");
    r.synced = st.integer("synced") != 0;
    r.given_up = st.integer("given_up") != 0;
    out.push_back(std::move(r));
  }
  return out;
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
  closed_ = true;
  if (db_) {
    for (auto& [sql, st] : kept_) sqlite3_finalize(st);
    kept_.clear();
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

}  // namespace zemtally::agent
