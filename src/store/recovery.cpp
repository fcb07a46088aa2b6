#include "store/recovery.h"

#include <sqlite3.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string_view>
#include <thread>

#include "support/os.h"

namespace fs = std::filesystem;

namespace zemtally::store {

namespace {

// The damaged file's new name: beside it, with the local time it was set aside.
std::string aside_name(const std::string& path, int n) {
  char stamp[32];
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  os::local_time(t, tm);
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  std::string name = path + ".damaged-" + stamp;
  return n > 1 ? name + "-" + std::to_string(n) : name;
}

const char* const COMPANION_SUFFIXES[] = {"-journal", "-wal", "-shm"};

#ifdef _WIN32

bool exists(const std::string& p) {
  return GetFileAttributesW(os::to_wide(p).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool same_file(HANDLE a, HANDLE b) {
  BY_HANDLE_FILE_INFORMATION x{}, y{};
  return GetFileInformationByHandle(a, &x) && GetFileInformationByHandle(b, &y) &&
         x.dwVolumeSerialNumber == y.dwVolumeSerialNumber && x.nFileIndexHigh == y.nFileIndexHigh &&
         x.nFileIndexLow == y.nFileIndexLow;
}

void move_file(const std::string& from, const std::string& to) {
  if (!MoveFileExW(os::to_wide(from).c_str(), os::to_wide(to).c_str(), MOVEFILE_WRITE_THROUGH))
    throw Error("buffer: cannot set " + from + " aside as " + to + ": " +
                os::error_text(GetLastError()));
}

// Renames the damaged file at `path` beside itself and returns the new name; "" when there is
// nothing to rename any more (another process set it aside first). Nothing is deleted.
std::string set_aside(const std::string& path) {
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  HANDLE h = CreateFileW(os::to_wide(path).c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return "";
    throw Error("buffer " + path + ": cannot set the damaged file aside: " + os::error_text(e));
  }
  struct Closer {
    HANDLE h;
    ~Closer() { CloseHandle(h); }
  } closer{h};
  // One process at a time (a byte far from SQLite's own locks); whoever comes second finds the
  // file replaced.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  OVERLAPPED ov{};
  ov.OffsetHigh = 0x40000000;
  while (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) {
    if (GetLastError() != ERROR_LOCK_VIOLATION) break;  // no lock here: go on without it
    if (std::chrono::steady_clock::now() > deadline)
      throw Error("buffer " + path + ": another process is setting the damaged file aside");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  HANDLE now = CreateFileW(os::to_wide(path).c_str(), 0, share, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (now == INVALID_HANDLE_VALUE) return "";
  bool same = same_file(h, now);
  CloseHandle(now);
  if (!same) return "";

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
    if (exists(from)) move_file(from, aside + suffix);
  }
  move_file(path, aside);
  return aside;
}

#else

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

#endif

}  // namespace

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
  std::FILE* f = os::open_file(path, "rb");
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

void check_database_header(const std::string& path) {
  std::FILE* f = os::open_file(path, "rb");
  if (!f) return;
  char head[16] = {};
  size_t n = std::fread(head, 1, sizeof head, f);
  std::fclose(f);
  if (n > 0 && (n < sizeof head || std::memcmp(head, "SQLite format 3", 16) != 0))
    throw DamagedFile(path, "file is not a database");
}

SetAside set_damaged_file_aside(const std::string& path, const OpenPolicy& policy,
                                const DamagedFile& damage) {
  if (!policy.set_aside_damaged) throw damage;
  // A file the user's settings point at may be anything: only one that is plainly the
  // agent's own is renamed.
  if (!policy.own_path && !holds_agent_tables(path))
    throw ForeignFile("buffer " + path + ": this file is not an activity buffer (" +
                      damage.reason() + "); it is left as it is: set buffer_path to another file");
  return {path, set_aside(path), damage.reason()};
}

std::vector<std::string> set_aside_files(const std::string& db_path) {
  std::vector<std::string> out;
  if (db_path == ":memory:") return out;
  fs::path p = fs::absolute(os::utf8_path(db_path));
  const std::string prefix = os::path_utf8(p.filename()) + ".damaged-";
  std::error_code ec;
  for (fs::directory_iterator it(p.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = os::path_utf8(it->path().filename());
    if (name.rfind(prefix, 0) != 0) continue;
    bool companion = false;
    for (const char* suffix : COMPANION_SUFFIXES) {
      std::string_view sv(suffix);
      companion = companion || (name.size() > sv.size() && name.compare(name.size() - sv.size(),
                                                                        sv.size(), sv) == 0);
    }
    if (!companion) out.push_back(os::path_utf8(os::utf8_path(db_path).parent_path() / os::utf8_path(name)));
  }
  // The timestamp in the name sorts them by age.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace zemtally::store
