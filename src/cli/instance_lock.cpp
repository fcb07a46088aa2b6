#include "cli/instance_lock.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "settings/agent_settings.h"
#include "support/error.h"
#include "support/files.h"
#include "support/os.h"

namespace fs = std::filesystem;

namespace zemtally::cli {

using settings::LOCK_PATH;
using settings::ensure_data_dirs;

#ifdef _WIN32

namespace {
HANDLE g_lock = INVALID_HANDLE_VALUE;

// Replaces the lock file's text (the lock alone decides; this only informs).
void write_note(const std::string& text) {
  if (g_lock == INVALID_HANDLE_VALUE) return;
  LARGE_INTEGER zero{};
  SetFilePointerEx(g_lock, zero, nullptr, FILE_BEGIN);
  SetEndOfFile(g_lock);
  DWORD n = 0;
  WriteFile(g_lock, text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
}

// The lock is on a byte far past the pid the file holds, which stays readable.
OVERLAPPED lock_region() {
  OVERLAPPED ov{};
  ov.OffsetHigh = 0x40000000;
  return ov;
}
}  // namespace

bool acquire_single_instance() {
  ensure_data_dirs(nullptr);
  files::make_dirs(os::utf8_path(LOCK_PATH()).parent_path());
  HANDLE h = CreateFileW(os::to_wide(LOCK_PATH()).c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    throw Error("cannot open " + LOCK_PATH() + ": " + os::error_text(GetLastError()));
  OVERLAPPED ov = lock_region();
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) {
    DWORD e = GetLastError();
    CloseHandle(h);
    if (e == ERROR_LOCK_VIOLATION || e == ERROR_IO_PENDING) return false;
    throw Error("cannot lock " + LOCK_PATH() + ": " + os::error_text(e));
  }
  // Held until the process ends, when Windows releases it whatever the way it ended.
  if (g_lock != INVALID_HANDLE_VALUE) CloseHandle(g_lock);
  g_lock = h;
  write_note(std::to_string(os::current_pid()));
  return true;
}

#else

namespace {
int g_lock_fd = -1;

// Replaces the lock file's text (the lock alone decides; this only informs).
void write_note(const std::string& text) {
  if (g_lock_fd < 0) return;
  if (::ftruncate(g_lock_fd, 0) != 0) return;
  if (::pwrite(g_lock_fd, text.data(), text.size(), 0) < 0) { /* informative only */ }
}

void release_lock() {
  if (g_lock_fd >= 0) {
    ::flock(g_lock_fd, LOCK_UN);
    ::close(g_lock_fd);
    g_lock_fd = -1;
  }
}
}  // namespace

bool acquire_single_instance() {
  ensure_data_dirs(nullptr);
  files::make_dirs(os::utf8_path(LOCK_PATH()).parent_path());
  // Not truncated before the lock is ours: the holder's note stays for the one it refuses.
  int fd = ::open(LOCK_PATH().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw Error("cannot open " + LOCK_PATH() + ": " + std::strerror(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return false;
    throw Error("cannot lock " + LOCK_PATH() + ": " + std::strerror(e));
  }
  if (g_lock_fd >= 0) ::close(g_lock_fd);
  g_lock_fd = fd;
  write_note(std::to_string(::getpid()));
  static bool registered = false;
  if (!registered) {
    std::atexit(release_lock);
    registered = true;
  }
  return true;
}

#endif

void note_instance_tray(bool shown) {
  write_note(std::to_string(os::current_pid()) + (shown ? "\ntray\n" : "\nno tray\n"));
}

std::optional<bool> running_instance_tray() {
  std::string text;
  try {
    text = files::read_file(LOCK_PATH());
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (text.find("\nno tray") != std::string::npos) return false;
  if (text.find("\ntray") != std::string::npos) return true;
  return std::nullopt;
}

}  // namespace zemtally::cli
