/*
 * Gives the program owner-only folders and files on POSIX and on Windows. Folders are made one
 * level at a time with a private mode or access list. New files are created exclusively, and whole
 * files are replaced by writing a temporary file beside the target and renaming it over. Failures
 * throw zemtally::Error naming the path and the system's reason. The std::string and const char*
 * overloads at the end convert UTF-8 text to a path and forward.
 */
#include "support/files.h"

#ifdef _WIN32
#include <windows.h>
#include <sddl.h>
#include <shlobj.h>
#else
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "support/error.h"
#include "support/os.h"

namespace fs = std::filesystem;

namespace zemtally::files {

bool is_regular_file(const fs::path& p) {
  std::error_code ec;
  // The error_code form: a path that cannot be examined reads as false instead of throwing.
  return fs::is_regular_file(p, ec);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw Error("cannot read " + os::path_utf8(p) + ": " + std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  // Only a read error counts; reaching the end of the file is how this copy normally stops.
  if (in.bad()) throw Error("cannot read " + os::path_utf8(p));
  return ss.str();
}

namespace {

// Follows symbolic links (a chain, relative targets included) to the file to replace.
fs::path resolve_links(fs::path p) {
  // At most 40 hops, so a loop of links such as a to b to a ends in an Error instead of running
  // on.
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(p, ec)) return p;
    fs::path target = fs::read_symlink(p, ec);
    // A link that cannot be read is returned as it is, so the later rename replaces the link
    // itself.
    if (ec) return p;
    // A relative target is taken from the link's folder, not the working directory: link /d/x
    // pointing to y gives /d/y.
    p = target.is_absolute() ? target : p.parent_path() / target;
  }
  throw Error("too many levels of symbolic links: " + os::path_utf8(p));
}

}  // namespace

#ifdef _WIN32

namespace {

// The account's security identifier as text ("S-1-5-21-..."), read once.
const std::wstring& user_sid() {
  // Built once per process; an empty result stands for any failure to read the token.
  static const std::wstring sid = [] {
    std::wstring out;
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return out;
    DWORD size = 0;
    // This first call only asks for the size; a size of zero means the query failed and skips the
    // second call.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::string buf(size, '\0');
    wchar_t* text = nullptr;
    if (size && GetTokenInformation(token, TokenUser, buf.data(), size, &size) &&
        ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text)) {
      out = text;
      LocalFree(text);
    }
    CloseHandle(token);
    return out;
  }();
  return sid;
}

// What 0700 and 0600 are on POSIX: a protected access list (nothing inherited from the parent
// folder) that lets in the account alone; a folder hands it down to what is created in it.
class PrivateSecurity {
 public:
  explicit PrivateSecurity(bool folder) {
    const std::wstring& sid = user_sid();
    // Without the account's identifier sd_ stays null and get() returns null, so objects are
    // created with their default security.
    if (sid.empty()) return;
    // P blocks inheritance from the parent, OI and CI make a folder's one entry pass to what is
    // created in it, and FA gives full access to the account alone.
    std::wstring sddl = L"D:P(A;" + std::wstring(folder ? L"OICI" : L"") + L";FA;;;" + sid + L")";
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd_,
                                                              nullptr))
      sd_ = nullptr;
    sa_.nLength = sizeof sa_;
    sa_.lpSecurityDescriptor = sd_;
    sa_.bInheritHandle = FALSE;
  }
  ~PrivateSecurity() {
    if (sd_) LocalFree(sd_);
  }
  PrivateSecurity(const PrivateSecurity&) = delete;
  PrivateSecurity& operator=(const PrivateSecurity&) = delete;
  SECURITY_ATTRIBUTES* get() { return sd_ ? &sa_ : nullptr; }

 private:
  PSECURITY_DESCRIPTOR sd_ = nullptr;
  SECURITY_ATTRIBUTES sa_{};
};

// The default reads GetLastError at the call; callers that close or delete first pass the code
// they saved before that.
[[noreturn]] void fail(const fs::path& p, const char* what, DWORD code = GetLastError()) {
  throw Error(std::string("cannot write ") + os::path_utf8(p) + ": " + what + ": " +
              os::error_text(code));
}

std::wstring env_w(const wchar_t* name) {
  const wchar_t* v = _wgetenv(name);
  return v ? std::wstring(v) : std::wstring();
}

// Writes all of `content` to `h`; false with the error left in GetLastError() otherwise.
bool write_all(HANDLE h, std::string_view content) {
  const char* d = content.data();
  size_t left = content.size();
  while (left > 0) {
    // WriteFile takes a DWORD count, so at most 1 GiB goes per call: 3 GiB take three calls.
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(left, 1u << 30)), n = 0;
    if (!WriteFile(h, d, chunk, &n, nullptr)) return false;
    // A call that succeeds while writing nothing would loop forever, so it becomes a write fault.
    if (n == 0) {
      SetLastError(ERROR_WRITE_FAULT);
      return false;
    }
    d += n;
    left -= n;
  }
  return true;
}

}  // namespace

std::string home_dir() {
  std::wstring h = env_w(L"USERPROFILE");
  if (!h.empty()) return os::from_wide(h);
  wchar_t* known = nullptr;
  std::string out = "C:\\";
  if (SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &known) == S_OK && known)
    out = os::from_wide(known);
  CoTaskMemFree(known);
  return out;
}

namespace {
std::string known_folder(const wchar_t* variable, REFKNOWNFOLDERID id, const char* fallback) {
  std::wstring v = env_w(variable);
  if (!v.empty()) return os::from_wide(v);
  wchar_t* known = nullptr;
  std::string out = fallback;
  // KF_FLAG_CREATE makes the folder when it does not exist yet.
  if (SHGetKnownFolderPath(id, KF_FLAG_CREATE, nullptr, &known) == S_OK && known)
    out = os::from_wide(known);
  CoTaskMemFree(known);
  return out;
}
}  // namespace

std::string roaming_app_data_dir() {
  return known_folder(L"APPDATA", FOLDERID_RoamingAppData, "C:\\");
}
std::string local_app_data_dir() {
  return known_folder(L"LOCALAPPDATA", FOLDERID_LocalAppData, "C:\\");
}
std::string program_data_dir() {
  return known_folder(L"PROGRAMDATA", FOLDERID_ProgramData, "C:\\ProgramData");
}

void make_dirs(const fs::path& dir) {
  if (dir.empty()) return;
  std::error_code ec;
  // An existing folder returns at once, so its access list is never touched.
  if (fs::is_directory(dir, ec)) return;
  // The absolute path is walked so each missing parent is made in turn; when it cannot be formed,
  // the path is walked as given.
  fs::path abs = fs::absolute(dir, ec);
  if (ec) abs = dir;
  PrivateSecurity security(true);
  fs::path sofar;
  for (const auto& part : abs) {
    sofar /= part;
    // The root name (C:) and root (C:\) cannot be created, so they are skipped.
    if (part.empty() || sofar == sofar.root_path() || sofar == sofar.root_name()) continue;
    if (CreateDirectoryW(sofar.c_str(), security.get())) continue;
    DWORD e = GetLastError();
    // A component that already exists is passed over; ERROR_ALREADY_EXISTS also comes from a plain
    // file of that name, which the check after the loop catches.
    if (e == ERROR_ALREADY_EXISTS || fs::is_directory(sofar, ec)) continue;
    throw Error("cannot create directory " + os::path_utf8(dir) + ": " + os::error_text(e));
  }
  if (!fs::is_directory(dir, ec))
    throw Error("cannot create directory " + os::path_utf8(dir) + ": a file is in the way");
}

void create_private_file(const fs::path& p) {
  PrivateSecurity security(false);
  // OPEN_ALWAYS opens an existing file unchanged and creates a missing one; the security
  // attributes apply only on creation.
  HANDLE h = CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         security.get(), OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    throw Error("cannot create " + os::path_utf8(p) + ": " + os::error_text(GetLastError()));
  CloseHandle(h);
}

bool make_private(const fs::path& p) {
  // Private from creation (each folder's access list is handed down): nothing to take away
  // from files this program made. A folder or file given other access lists on purpose stays.
  (void)p;
  return false;
}

void write_new_private_file(const fs::path& p, std::string_view content) {
  PrivateSecurity security(false);
  // CREATE_NEW fails when the file exists, and share mode 0 keeps others out while it is written.
  HANDLE h = CreateFileW(p.c_str(), GENERIC_WRITE, 0, security.get(), CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) fail(p, "create");
  if (!write_all(h, content)) {
    DWORD e = GetLastError();
    // The handle is closed before the delete so the open file does not refuse it.
    CloseHandle(h);
    DeleteFileW(p.c_str());
    fail(p, "write", e);
  }
  if (!CloseHandle(h)) {
    DWORD e = GetLastError();
    DeleteFileW(p.c_str());
    fail(p, "close", e);
  }
}

void write_private_file(const fs::path& dest, std::string_view content) {
  fs::path target = resolve_links(dest);
  // A bare file name has an empty parent, so the temporary file goes in the current folder.
  fs::path dir = target.parent_path().empty() ? fs::path(L".") : target.parent_path();
  PrivateSecurity security(false);
  fs::path tmp;
  HANDLE h = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 100 && h == INVALID_HANDLE_VALUE; ++attempt) {
    // Names like .name.123456-0: a clash with an existing file moves to the next attempt, any
    // other failure stops the loop and is reported.
    tmp = dir / (L"." + target.filename().wstring() + L"." + std::to_wstring(GetTickCount64()) +
                 L"-" + std::to_wstring(attempt));
    h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, security.get(), CREATE_NEW,
                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (h == INVALID_HANDLE_VALUE) fail(target, "create temporary file");
  // The data is flushed to disk before the rename makes it the target's content.
  if (!write_all(h, content) || !FlushFileBuffers(h)) {
    DWORD e = GetLastError();
    CloseHandle(h);
    DeleteFileW(tmp.c_str());
    fail(target, "write", e);
  }
  if (!CloseHandle(h)) {
    DWORD e = GetLastError();
    DeleteFileW(tmp.c_str());
    fail(target, "flush", e);
  }
  // One step that either happens whole or not at all, on disk before it returns.
  if (!MoveFileExW(tmp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DWORD e = GetLastError();
    DeleteFileW(tmp.c_str());
    fail(target, "rename", e);
  }
}

#else

std::string home_dir() {
  const char* h = std::getenv("HOME");
  if (h && *h) return h;
  // Without HOME, the password entry of the real user ID; "/" when neither answers.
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
    // The root and the empty part left by a trailing separator cannot be made, so they are
    // skipped.
    if (part.empty() || sofar == sofar.root_path()) continue;
    // EEXIST also comes from a plain file of that name; the check after the loop catches it.
    if (::mkdir(sofar.c_str(), 0700) == 0 || errno == EEXIST) continue;
    int e = errno;
    if (fs::is_directory(sofar, ec)) continue;  // e.g. EACCES on an existing parent
    throw Error("cannot create directory " + dir.string() + ": " + std::strerror(e));
  }
  if (!fs::is_directory(dir, ec))
    throw Error("cannot create directory " + dir.string() + ": a file is in the way");
}

void create_private_file(const fs::path& p) {
  // Without O_EXCL an existing file and its mode stay as they are; 0600 applies only to a new
  // file, less any umask bits.
  int fd = ::open(p.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw Error("cannot create " + p.string() + ": " + std::strerror(errno));
  ::close(fd);
}

bool make_private(const fs::path& p) {
  // O_NOFOLLOW refuses a symbolic link and O_NONBLOCK keeps the open from waiting on a FIFO; the
  // mode is read and changed through the same descriptor, so the file checked is the file changed.
  int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st{};
  bool changed = false;
  // Only this user's regular files and folders with a group or other bit set change: 0755 becomes
  // 0700, while the setuid, setgid and sticky bits are kept by the 07700 mask.
  if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0 &&
      (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)))
    changed = ::fchmod(fd, st.st_mode & 07700) == 0;
  ::close(fd);
  return changed;
}

namespace {

[[noreturn]] void fail(const fs::path& p, const char* what) {
  // Reads errno here, so callers restore the value they saved before closing or unlinking.
  throw Error(std::string("cannot write ") + p.string() + ": " + what + ": " + std::strerror(errno));
}

}  // namespace

void write_new_private_file(const fs::path& p, std::string_view content) {
  // O_EXCL turns an existing file into an error instead of overwriting it.
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) fail(p, "create");
  const char* d = content.data();
  size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(fd, d, left);
    // An interrupted write is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of zero bytes would never finish, so it is reported as EIO.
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
  // mkstemp replaces the six X's with a unique suffix; the file sits in the target's folder so the
  // rename stays within one file system.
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
  // fsync puts the content on disk before the rename makes it visible under the target's name.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    errno = e;
    fail(target, "flush");
  }
  // rename replaces the target in one step: readers see the old content or the new, never a mix.
  if (::rename(tmpl.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    errno = e;
    fail(target, "rename");
  }
  // Make the rename itself durable.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  // A folder that cannot be opened skips this last sync; the new content is already in place.
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

#endif

// Each overload reads its text as UTF-8 through os::utf8_path and forwards to the path version.
void make_dirs(const std::string& dir) { files::make_dirs(os::utf8_path(dir)); }
void make_dirs(const char* dir) { files::make_dirs(os::utf8_path(dir)); }
void create_private_file(const std::string& p) { files::create_private_file(os::utf8_path(p)); }
void write_new_private_file(const std::string& p, std::string_view content) {
  files::write_new_private_file(os::utf8_path(p), content);
}
bool make_private(const std::string& p) { return files::make_private(os::utf8_path(p)); }
bool make_private(const char* p) { return files::make_private(os::utf8_path(p)); }
bool is_regular_file(const std::string& p) { return files::is_regular_file(os::utf8_path(p)); }
bool is_regular_file(const char* p) { return files::is_regular_file(os::utf8_path(p)); }
std::string read_file(const std::string& p) { return files::read_file(os::utf8_path(p)); }
std::string read_file(const char* p) { return files::read_file(os::utf8_path(p)); }
void write_private_file(const std::string& dest, std::string_view content) {
  files::write_private_file(os::utf8_path(dest), content);
}

}  // namespace zemtally::files
