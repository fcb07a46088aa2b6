#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// How processes on one buffer file take turns: the flushes one at a time, and a flush's seal
// against samples that would extend what it is sending. Both are flock()s on files beside the
// buffer.
namespace zemtally::store {

// Takes the mutex of `lock` unless `deadline` passes first; without one it waits as long as it
// takes. (std::timed_mutex would do, but ThreadSanitizer cannot see its timed waits.)
bool lock_until(std::unique_lock<std::mutex>& lock,
                std::optional<std::chrono::steady_clock::time_point> deadline);

// The lock files, each named for its job. The version before named them the other way round
// (".sync-lock" the flushes' turn, ".flush-lock" the seal); an agent of that version may still
// run on the same buffer, so each job also takes its old file, and no new name is an old one.
inline constexpr const char* FLUSH_TURN_SUFFIX = ".flush-turn";
inline constexpr const char* SEAL_SUFFIX = ".seal";
inline constexpr const char* OLD_FLUSH_TURN_SUFFIX = ".sync-lock";
inline constexpr const char* OLD_SEAL_SUFFIX = ".flush-lock";

// Every lock file of the buffer at `db_path`, the old names too.
std::vector<std::string> lock_file_paths(const std::string& db_path);

// One job's lock: its file and the file the version before used for the same job, opened (made
// owner-only when missing) together and always taken together, the new one first. Closing
// releases.
class JobLock {
 public:
  JobLock() = default;
  // Throws Error naming the buffer when a file cannot be opened.
  JobLock(const std::string& db_path, const char* suffix, const char* old_suffix);
  JobLock(JobLock&& o) noexcept;
  JobLock& operator=(JobLock&& o) noexcept;
  JobLock(const JobLock&) = delete;
  JobLock& operator=(const JobLock&) = delete;
  ~JobLock();

  bool is_open() const { return fds_[0] >= 0; }
  // Both files exclusive by `deadline` (none: one try each), or neither.
  bool lock_exclusive(std::optional<std::chrono::steady_clock::time_point> deadline);
  // Both files shared, one try each: false when either is held exclusively elsewhere (what it
  // got stays held until unlock()).
  bool try_lock_shared();
  void unlock();

 private:
  void close();
  std::array<std::string, 2> paths_;
  std::array<int, 2> fds_{-1, -1};
};

// Held by a flush for the whole of it: two flushes of one buffer file (the agent's, "Sync now",
// the flush command's) never run at once, so no row is sent twice. While it is sealed (from
// reading a batch of spans until it is marked), samples on the same file, in this process or
// any other, insert a new span instead of extending one that may be on its way to the server;
// nobody waits for anybody to finish an upload. Released at destruction.
class FlushLock {
 public:
  FlushLock() = default;
  FlushLock(FlushLock&& o) noexcept;
  FlushLock& operator=(FlushLock&& o) noexcept;
  FlushLock(const FlushLock&) = delete;
  FlushLock& operator=(const FlushLock&) = delete;
  ~FlushLock();

  // The flushes' turn on the file at `db_path` (none: a private in-memory database, which no
  // other process sees), waiting at most `max_wait` for another flush to end; no value when it
  // did not. `seals` counts this process's seals, which its own samples read.
  static std::optional<FlushLock> take(const std::optional<std::string>& db_path,
                                       std::atomic<int>& seals, std::chrono::milliseconds max_wait);

  // Waits at most `max_wait` for samples that are writing right now; false when one held on
  // longer (a process stopped in the middle of a sample), and nothing is sealed.
  bool seal(std::chrono::milliseconds max_wait);
  void unseal();
  bool sealed() const { return sealed_; }

 private:
  void release();
  std::atomic<int>* seals_ = nullptr;
  JobLock turn_;  // the flushes' own lock, exclusive
  JobLock seal_;  // exclusive while sealed; samples take it shared without waiting
  bool sealed_ = false;
};

// A sample's hold on the seal for the time of its write: shared, so samples never wait for one
// another, and never waiting for a flush.
class SampleHold {
 public:
  // `seal`: the sampling buffer's own seal lock (closed for an in-memory database); `seals`:
  // its process's count of seals.
  SampleHold(JobLock& seal, const std::atomic<int>& seals);
  ~SampleHold();
  SampleHold(const SampleHold&) = delete;
  SampleHold& operator=(const SampleHold&) = delete;
  // A flush of this process or another has sealed: the sample inserts a new span. Asked
  // under the buffer's mutex, so a flush of this process cannot seal and read in between.
  bool sealed() const { return !held_ || seals_.load() > 0; }

 private:
  JobLock& seal_;
  const std::atomic<int>& seals_;
  bool held_ = false;
};

}  // namespace zemtally::store
