#include "store/locking.h"

#ifdef _WIN32
#include <windows.h>
#include <io.h>
#include <fcntl.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "support/error.h"
#ifdef _WIN32
#include "support/os.h"
#endif

namespace zemtally::store {

namespace {

using Clock = std::chrono::steady_clock;

#ifdef _WIN32

// flock()'s part here: LockFileEx on one byte far past the end of the empty file. The
// handles are kept as C runtime descriptors so that both systems share the class.
enum { LOCK_SH = 1, LOCK_EX = 2, LOCK_UN = 8 };

int open_lock_file(const std::string& db_path, const std::string& p) {
  // Private like the folder it is in (its access list is inherited).
  HANDLE h = CreateFileW(os::to_wide(p).c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    throw Error("buffer " + db_path + ": cannot open " + p + ": " + os::error_text(GetLastError()));
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDWR | _O_NOINHERIT);
  if (fd < 0) {
    CloseHandle(h);
    throw Error("buffer " + db_path + ": cannot open " + p);
  }
  return fd;
}

void close_lock_file(int fd) { _close(fd); }

OVERLAPPED lock_region() {
  OVERLAPPED ov{};
  ov.OffsetHigh = 0x40000000;
  return ov;
}

void unlock_file(int fd) {
  OVERLAPPED ov = lock_region();
  UnlockFileEx(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), 0, 1, 0, &ov);
}

// One try; false when someone else holds it.
bool try_lock_file(int fd, int op, const std::string& what) {
  OVERLAPPED ov = lock_region();
  DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (op == LOCK_EX ? LOCKFILE_EXCLUSIVE_LOCK : 0);
  if (LockFileEx(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), flags, 0, 1, 0, &ov)) return true;
  DWORD e = GetLastError();
  if (e == ERROR_LOCK_VIOLATION || e == ERROR_IO_PENDING) return false;
  throw Error("cannot lock " + what + ": " + os::error_text(e));
}

#else

void close_lock_file(int fd) { ::close(fd); }

void unlock_file(int fd) { ::flock(fd, LOCK_UN); }

bool try_lock_file(int fd, int op, const std::string& what) {
  while (true) {
    if (::flock(fd, op | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) throw Error("cannot lock " + what + ": " + std::strerror(errno));
    return false;
  }
}

int open_lock_file(const std::string& db_path, const std::string& p) {
  int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw Error("buffer " + db_path + ": cannot open " + p + ": " + std::strerror(errno));
  return fd;
}

#endif

// flock without ever blocking: tries again every few milliseconds until `deadline` (none: try
// once). False when someone else still holds it then.
bool flock_until(int fd, int op, std::optional<Clock::time_point> deadline,
                 const std::string& what) {
  while (true) {
    if (try_lock_file(fd, op, what)) return true;
    auto now = Clock::now();
    if (!deadline || now >= *deadline) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(*deadline - now, std::chrono::milliseconds(10)));
  }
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

std::vector<std::string> lock_file_paths(const std::string& db_path) {
  return {db_path + FLUSH_TURN_SUFFIX, db_path + SEAL_SUFFIX, db_path + OLD_FLUSH_TURN_SUFFIX,
          db_path + OLD_SEAL_SUFFIX};
}

// ---- JobLock -------------------------------------------------------------------------------

JobLock::JobLock(const std::string& db_path, const char* suffix, const char* old_suffix)
    : paths_{db_path + suffix, db_path + old_suffix} {
  try {
    for (size_t i = 0; i < fds_.size(); ++i) fds_[i] = open_lock_file(db_path, paths_[i]);
  } catch (...) {
    close();
    throw;
  }
}

JobLock::JobLock(JobLock&& o) noexcept
    : paths_(std::move(o.paths_)), fds_(std::exchange(o.fds_, {-1, -1})) {}

JobLock& JobLock::operator=(JobLock&& o) noexcept {
  if (this != &o) {
    close();
    paths_ = std::move(o.paths_);
    fds_ = std::exchange(o.fds_, {-1, -1});
  }
  return *this;
}

JobLock::~JobLock() { close(); }

void JobLock::close() {
  for (int& fd : fds_) {
    if (fd >= 0) close_lock_file(fd);  // closing releases the lock
    fd = -1;
  }
}

bool JobLock::lock_exclusive(std::optional<Clock::time_point> deadline) {
  for (size_t i = 0; i < fds_.size(); ++i) {
    if (!flock_until(fds_[i], LOCK_EX, deadline, paths_[i])) {
      unlock();
      return false;
    }
  }
  return true;
}

bool JobLock::try_lock_shared() {
  bool all = true;
  for (size_t i = 0; i < fds_.size(); ++i)
    all = flock_until(fds_[i], LOCK_SH, std::nullopt, paths_[i]) && all;
  return all;
}

void JobLock::unlock() {
  for (int fd : fds_)
    if (fd >= 0) unlock_file(fd);
}

// ---- FlushLock -----------------------------------------------------------------------------

FlushLock::FlushLock(FlushLock&& o) noexcept
    : seals_(std::exchange(o.seals_, nullptr)),
      turn_(std::move(o.turn_)),
      seal_(std::move(o.seal_)),
      sealed_(std::exchange(o.sealed_, false)) {}

FlushLock& FlushLock::operator=(FlushLock&& o) noexcept {
  if (this != &o) {
    release();
    seals_ = std::exchange(o.seals_, nullptr);
    turn_ = std::move(o.turn_);
    seal_ = std::move(o.seal_);
    sealed_ = std::exchange(o.sealed_, false);
  }
  return *this;
}

FlushLock::~FlushLock() { release(); }

void FlushLock::release() {
  unseal();
  seal_ = JobLock();
  turn_ = JobLock();
  seals_ = nullptr;
}

std::optional<FlushLock> FlushLock::take(const std::optional<std::string>& db_path,
                                         std::atomic<int>& seals,
                                         std::chrono::milliseconds max_wait) {
  FlushLock lock;
  lock.seals_ = &seals;
  if (!db_path) return lock;
  lock.turn_ = JobLock(*db_path, FLUSH_TURN_SUFFIX, OLD_FLUSH_TURN_SUFFIX);
  if (!lock.turn_.lock_exclusive(Clock::now() + max_wait)) return std::nullopt;
  lock.seal_ = JobLock(*db_path, SEAL_SUFFIX, OLD_SEAL_SUFFIX);
  return lock;
}

bool FlushLock::seal(std::chrono::milliseconds max_wait) {
  if (sealed_ || !seals_) return sealed_;
  // Counted first: a sample of this process that starts now already inserts.
  seals_->fetch_add(1);
  if (seal_.is_open() && !seal_.lock_exclusive(Clock::now() + max_wait)) {
    seals_->fetch_sub(1);
    return false;
  }
  sealed_ = true;
  return true;
}

void FlushLock::unseal() {
  if (!sealed_) return;
  seal_.unlock();
  seals_->fetch_sub(1);
  sealed_ = false;
}

// ---- SampleHold ----------------------------------------------------------------------------

SampleHold::SampleHold(JobLock& seal, const std::atomic<int>& seals) : seal_(seal), seals_(seals) {
  held_ = !seal_.is_open() || seal_.try_lock_shared();
}

SampleHold::~SampleHold() { seal_.unlock(); }

}  // namespace zemtally::store
