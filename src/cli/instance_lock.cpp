#include "cli/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "settings/agent_settings.h"
#include "support/error.h"
#include "support/files.h"

namespace fs = std::filesystem;

namespace zemtally::cli {

using settings::LOCK_PATH;
using settings::ensure_data_dirs;

namespace {
int g_lock_fd = -1;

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
  files::make_dirs(fs::path(LOCK_PATH()).parent_path());
  int fd = ::open(LOCK_PATH().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw Error("cannot open " + LOCK_PATH() + ": " + std::strerror(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return false;
    throw Error("cannot lock " + LOCK_PATH() + ": " + std::strerror(e));
  }
  std::string pid = std::to_string(::getpid());
  if (::write(fd, pid.data(), pid.size()) < 0) { /* the lock alone decides */ }
  if (g_lock_fd >= 0) ::close(g_lock_fd);
  g_lock_fd = fd;
  static bool registered = false;
  if (!registered) {
    std::atexit(release_lock);
    registered = true;
  }
  return true;
}

}  // namespace zemtally::cli
