#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "store/errors.h"
#include "store/locking.h"
#include "store/recovery.h"

struct sqlite3;
struct sqlite3_stmt;

namespace zemtally::store {

// One activity span read back from the buffer.
struct BufferedActivity {
  int64_t id = 0;
  std::string app;
  std::string title;
  std::string url;
  std::string category;
  bool idle = false;
  double start_ts = 0.0;
  double end_ts = 0.0;
  double duration = 0.0;
};

// One screenshot row read back from the buffer.
struct BufferedShot {
  int64_t id = 0;
  double ts = 0.0;
  std::string path;
  std::string app;
  std::string title;
  int64_t width = 0;
  int64_t height = 0;
  std::optional<bool> blurred;  // as taken; none for a row of a version that did not record it
};

// An upload the server refused for good (a 400, 413 or 422 while it took others): the row stays
// in the buffer, is shown to the employee and is not sent again unless asked.
struct SetAsideRecord {
  int64_t row_id = 0;
  long status = 0;      // the server's HTTP status
  std::string reason;   // its short reason, as far as it gave one
  double at = 0.0;      // when it was set aside, Unix seconds
};

// How many rows of each kind are set aside, and the latest refusal.
struct SetAsideSummary {
  int64_t activities = 0;
  int64_t screenshots = 0;
  std::optional<SetAsideRecord> latest;
};

// The screenshot settings of a policy, as the buffer keeps the last one applied.
struct ShotSettings {
  bool enabled = false;
  bool blur = false;
  bool random = true;
  double interval = 0.0;
  bool operator==(const ShotSettings&) const = default;
};

// The local SQLite store of pending activity spans and screenshot references. One connection,
// used from any thread: each operation runs whole under the buffer's mutex, and each write is
// one transaction committed before the call returns. Other processes may use the same file;
// a connection waits up to 5 seconds for another one's lock. Every database error is thrown as
// zemtally::Error (BufferBusy for a lock held too long). The destructor closes the buffer, so a
// scope can own one.
class AgentBuffer {
 public:
  // Opens or creates the database (":memory:" exactly gives a private in-memory one), creating
  // the file's directory, the tables and indexes, and the url column of older files.
  explicit AgentBuffer(std::string db_path, OpenPolicy policy = {});
  ~AgentBuffer();
  AgentBuffer(const AgentBuffer&) = delete;
  AgentBuffer& operator=(const AgentBuffer&) = delete;

  const std::string& db_path() const { return db_path_; }

  // Extends the newest span when it is unsynced, not sealed by a flush, identical (app, title,
  // url, category, idle) and ends within max(1, duration) seconds of this sample's start; else
  // inserts a new span. It never waits for a flush.
  void add_activity(std::string_view app, std::string_view title, std::string_view category,
                    bool idle, double duration, double now, std::string_view url = "");
  // The same, waiting at most `max_wait` in all for this buffer's other users and for other
  // connections' database locks: false when that was not enough, and nothing was written.
  bool try_add_activity(std::string_view app, std::string_view title, std::string_view category,
                        bool idle, double duration, double now, std::string_view url,
                        std::chrono::milliseconds max_wait);
  // `blurred`: whether the picture was blurred when it was taken (none: not recorded, as in the
  // rows of older versions).
  void add_screenshot(double ts, std::string_view path, std::string_view app,
                      std::string_view title, int64_t width, int64_t height,
                      std::optional<bool> blurred = std::nullopt);
  // The same with a bound on the wait, as try_add_activity.
  bool try_add_screenshot(double ts, std::string_view path, std::string_view app,
                          std::string_view title, int64_t width, int64_t height, bool blurred,
                          std::chrono::milliseconds max_wait);

  // The screenshot settings last remembered (none before the first policy).
  std::optional<ShotSettings> remembered_shot_settings();
  // When the server sent them (Unix seconds); none before the first policy.
  std::optional<double> remembered_shot_settings_at();
  void remember_shot_settings(const ShotSettings& s);

  // Unsynced rows with an id above `after`, lowest id first; SQLite's LIMIT: 0 gives none, a
  // negative limit all. Rows this process saw accepted but could not mark yet are left out.
  std::vector<BufferedActivity> unsynced_activities(int64_t limit = 200, int64_t after = 0);
  std::vector<BufferedShot> unsynced_screenshots(int64_t limit = 50, int64_t after = 0);
  // Rows set aside, lowest id first, with an id above `after`.
  std::vector<BufferedActivity> set_aside_activities(int64_t limit, int64_t after = 0);
  std::vector<BufferedShot> set_aside_screenshots(int64_t limit, int64_t after = 0);

  // Any number of ids, in one transaction; unknown ids are ignored, an empty list does nothing.
  // A mark that cannot be written (a full disk) throws, and is kept in memory: rows so marked
  // are not read as pending by this buffer again, and every later write of this buffer writes
  // the kept marks first (see write_kept_marks).
  void mark_activities_synced(const std::vector<int64_t>& ids);
  void mark_screenshot_synced(int64_t shot_id);
  // Synced without an upload (its file is gone), and remembered as given up.
  void mark_screenshot_given_up(int64_t shot_id);
  // Set aside: refused for good by the server. A row already set aside gets the new refusal.
  void set_aside_activities(const std::vector<int64_t>& ids, long status, std::string_view reason);
  void set_aside_screenshot(int64_t shot_id, long status, std::string_view reason);
  // Writes the marks kept in memory; throws while they still cannot be written.
  void write_kept_marks();
  bool has_kept_marks();

  // (unsynced activities, unsynced screenshots), leaving out what this buffer saw accepted
  std::pair<int64_t, int64_t> pending_counts();
  SetAsideSummary set_aside_summary();

  // Runs `query(db, db_path)` on the connection under the buffer's mutex and returns its
  // result: the read-only queries of the store's other files (a day's history) go through it.
  template <class Query>
  auto read(const char* what, Query&& query) {
    std::lock_guard<std::mutex> guard(mu_);
    return query(db_locked(what), db_path_);
  }

  // See FlushLock. Waits at most `max_wait` for another flush of the same file to end; no value
  // when it did not.
  std::optional<FlushLock> lock_for_flush(std::chrono::milliseconds max_wait);

  // Closes the connection; later operations throw. Closing twice is harmless.
  void close();

 private:
  class WriteTxn;
  bool write_activity(std::string_view app, std::string_view title, std::string_view category,
                      bool idle, double duration, double now, std::string_view url,
                      std::optional<std::chrono::steady_clock::time_point> deadline);
  bool write_screenshot(double ts, std::string_view path, std::string_view app,
                        std::string_view title, int64_t width, int64_t height,
                        std::optional<bool> blurred,
                        std::optional<std::chrono::steady_clock::time_point> deadline);
  sqlite3* db_locked(const char* what);
  // Opens the connection, setting a damaged file aside when the policy says so.
  void open_connection();
  void connect();
  void open_schema();
  // The statements every tick or flush runs, prepared on first use and kept until close: a
  // sample then costs its commit and not a parse of each statement.
  sqlite3_stmt* kept(const char* sql);
  // Under mu_, inside a write transaction: the marks kept in memory.
  void write_kept_marks_locked(sqlite3* db);
  void clear_kept_locked();
  // Under its own hold of mu_: `keep` adds marks to the kept ones, which are then written in one
  // transaction; on failure they stay kept and the error is thrown.
  template <class Keep>
  void write_marks(const char* what, Keep&& keep);
  bool is_kept_locked(bool shot, int64_t id) const;

  // Marks the server's acceptance (or a refusal) calls for, not yet in the file.
  struct KeptAside {
    bool shot = false;
    int64_t id = 0;
    long status = 0;
    std::string reason;
    double at = 0.0;
  };
  std::set<int64_t> kept_acts_, kept_shots_, kept_given_up_;  // under mu_
  std::vector<KeptAside> kept_aside_;                           // under mu_

  std::string db_path_;
  bool memory_;
  OpenPolicy policy_;
  bool closed_ = false;         // by close(): no more opening
  std::mutex mu_;               // around each whole operation on the connection
  std::mutex sample_mu_;        // add_activity calls take turns holding the shared seal lock
  std::atomic<int> seals_{0};   // flushes of this process that sealed (an in-memory file too)
  sqlite3* db_ = nullptr;
  JobLock sample_seal_;  // opened by the first add_activity, which locks it shared
  std::unordered_map<const char*, sqlite3_stmt*> kept_;  // keyed by the literal's address
};

}  // namespace zemtally::store
