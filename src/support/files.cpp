#include "support/files.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "support/error.h"

namespace fs = std::filesystem;

namespace zemtally::files {

std::string home_dir() {
  const char* h = std::getenv("HOME");
  if (h && *h) return h;
  if (struct passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

void make_dirs(const fs::path& dir) {
  if (dir.empty()) return;
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return;
  // Parents first, each one made here with mode 0700 (the umask can only take bits away).
  fs::path abs = fs::absolute(dir, ec);
  if (ec) abs = dir;
  fs::path sofar;
  for (const auto& part : abs) {
    sofar /= part;
    if (part.empty() || sofar == sofar.root_path()) continue;
    if (::mkdir(sofar.c_str(), 0700) == 0 || errno == EEXIST) continue;
    int e = errno;
    if (fs::is_directory(sofar, ec)) continue;  // e.g. EACCES on an existing parent
    throw Error("cannot create directory " + dir.string() + ": " + std::strerror(e));
  }
  if (!fs::is_directory(dir, ec))
    throw Error("cannot create directory " + dir.string() + ": a file is in the way");
}

void create_private_file(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw Error("cannot create " + p.string() + ": " + std::strerror(errno));
  ::close(fd);
}

bool make_private(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st{};
  bool changed = false;
  if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0 &&
      (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)))
    changed = ::fchmod(fd, st.st_mode & 07700) == 0;
  ::close(fd);
  return changed;
}

bool is_regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw Error("cannot read " + p.string() + ": " + std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) throw Error("cannot read " + p.string());
  return ss.str();
}

namespace {

// Follows symbolic links (a chain, relative targets included) to the file to replace.
fs::path resolve_links(fs::path p) {
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(p, ec)) return p;
    fs::path target = fs::read_symlink(p, ec);
    if (ec) return p;
    p = target.is_absolute() ? target : p.parent_path() / target;
  }
  throw Error("too many levels of symbolic links: " + p.string());
}

[[noreturn]] void fail(const fs::path& p, const char* what) {
  throw Error(std::string("cannot write ") + p.string() + ": " + what + ": " + std::strerror(errno));
}

}  // namespace

void write_new_private_file(const fs::path& p, std::string_view content) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) fail(p, "create");
  const char* d = content.data();
  size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(fd, d, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(p.c_str());
      errno = e;
      fail(p, "write");
    }
    d += n;
    left -= static_cast<size_t>(n);
  }
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(p.c_str());
    errno = e;
    fail(p, "close");
  }
}

void write_private_file(const fs::path& dest, std::string_view content) {
  fs::path target = resolve_links(dest);
  // An existing file loses its other permissions before anything new is written.
  if (::chmod(target.c_str(), 0600) != 0 && errno != ENOENT) { /* a refused mode is ignored */ }

  fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  std::string tmpl = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
  int fd = ::mkstemp(tmpl.data());  // created with mode 0600
  if (fd < 0) fail(target, "create temporary file");
  ::fchmod(fd, 0600);
  const char* p = content.data();
  size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      ::unlink(tmpl.c_str());
      errno = e;
      fail(target, "write");
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    errno = e;
    fail(target, "flush");
  }
  if (::rename(tmpl.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    errno = e;
    fail(target, "rename");
  }
  // Make the rename itself durable.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

}  // namespace zemtally::files
