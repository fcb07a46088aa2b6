#include "support/process.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "support/text.h"

#ifdef _WIN32
#include "support/os.h"
#else
extern char** environ;
#endif

namespace zemtally::process {

std::string decode_output(std::string_view bytes) {
  std::string s;
  s.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) {
    char c = bytes[i];
    if (c == '\r') {
      s.push_back('\n');
      if (i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
    } else {
      s.push_back(c);
    }
  }
  return text::sanitize_utf8(s);
}

std::optional<std::string> run_output(const std::vector<std::string>& argv,
                                      std::chrono::milliseconds timeout) {
  Result r = run(argv, timeout);
  if (r.outcome != Outcome::exited || r.status != 0) return std::nullopt;
  return std::move(r.out);
}

#ifdef _WIN32

namespace {

using Clock = std::chrono::steady_clock;

bool is_file(const std::wstring& path) {
  DWORD a = GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

// A name without an extension is tried with each of PATHEXT's (".exe" first by default).
std::optional<std::wstring> with_extension(const std::wstring& base) {
  size_t slash = base.find_last_of(L"\\/");
  size_t dot = base.find_last_of(L'.');
  bool has_extension = dot != std::wstring::npos && (slash == std::wstring::npos || dot > slash);
  if (has_extension && is_file(base)) return base;
  const wchar_t* env = _wgetenv(L"PATHEXT");
  std::wstring exts = env && *env ? env : L".COM;.EXE;.BAT;.CMD";
  size_t start = 0;
  while (start <= exts.size()) {
    size_t end = exts.find(L';', start);
    std::wstring ext = exts.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
    if (!ext.empty() && is_file(base + ext)) return base + ext;
    if (end == std::wstring::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

// One argument as the C runtime of the child splits its command line again.
void append_quoted(std::wstring& cmd, const std::wstring& arg) {
  if (!cmd.empty()) cmd.push_back(L' ');
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    cmd += arg;
    return;
  }
  cmd.push_back(L'"');
  size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    cmd.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    slashes = 0;
    cmd.push_back(c);
  }
  cmd.append(slashes * 2, L'\\');
  cmd.push_back(L'"');
}

struct Spawned {
  HANDLE process = nullptr;
  HANDLE job = nullptr;  // everything the tool starts, ended together at a time-out
  HANDLE out = nullptr;  // read end of the child's standard output, or null
};

void close_spawned(Spawned& s) {
  for (HANDLE* h : {&s.process, &s.job, &s.out})
    if (*h) CloseHandle(*h), *h = nullptr;
}

std::optional<Spawned> spawn(const std::vector<std::string>& argv, bool capture) {
  if (argv.empty() || argv[0].empty()) return std::nullopt;
  std::optional<std::string> path = find_program(argv[0]);
  if (!path) return std::nullopt;
  std::wstring cmd;
  for (const auto& a : argv) append_quoted(cmd, os::to_wide(a));

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE nul_in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                              OPEN_EXISTING, 0, nullptr);
  HANDLE nul_out = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                               OPEN_EXISTING, 0, nullptr);
  HANDLE read_end = nullptr, write_end = nullptr;
  if (capture && CreatePipe(&read_end, &write_end, &inherit, 0))
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  auto close_all = [&] {
    for (HANDLE h : {nul_in, nul_out, write_end})
      if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  };
  if (capture && !read_end) {
    close_all();
    return std::nullopt;
  }

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nul_in;
  si.hStdOutput = capture ? write_end : nul_out;
  si.hStdError = nul_out;
  PROCESS_INFORMATION pi{};
  std::wstring exe = os::to_wide(*path);
  BOOL ok = CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, TRUE,
                           CREATE_NO_WINDOW | CREATE_SUSPENDED, nullptr, nullptr, &si, &pi);
  close_all();
  if (!ok) {
    if (read_end) CloseHandle(read_end);
    return std::nullopt;
  }
  Spawned s;
  s.process = pi.hProcess;
  s.out = read_end;
  s.job = CreateJobObjectW(nullptr, nullptr);
  if (s.job) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limit{};
    limit.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(s.job, JobObjectExtendedLimitInformation, &limit, sizeof limit);
    AssignProcessToJobObject(s.job, pi.hProcess);
  }
  ResumeThread(pi.hThread);
  CloseHandle(pi.hThread);
  return s;
}

int millis_until(Clock::time_point deadline) {
  auto left = std::chrono::duration<double, std::milli>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::ceil(left));
}

}  // namespace

std::optional<std::string> find_program(std::string_view name) {
  if (name.empty()) return std::nullopt;
  std::wstring n = os::to_wide(name);
  if (n.find_first_of(L"\\/:") != std::wstring::npos) {
    if (auto p = with_extension(n)) return os::from_wide(*p);
    return std::nullopt;
  }
  const wchar_t* env = _wgetenv(L"PATH");
  std::wstring path = env ? env : L"";
  size_t start = 0;
  while (true) {
    size_t end = path.find(L';', start);
    std::wstring dir = path.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
    if (!dir.empty()) {
      if (dir.back() != L'\\' && dir.back() != L'/') dir.push_back(L'\\');
      if (auto p = with_extension(dir + n)) return os::from_wide(*p);
    }
    if (end == std::wstring::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

Result run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  Result r;
  auto deadline = Clock::now() + timeout;
  auto child = spawn(argv, true);
  if (!child) return r;

  // The pipe is read on a thread of its own: an anonymous pipe cannot be waited on.
  std::string raw;
  HANDLE out = child->out;
  std::thread reader([out, &raw] {
    char buf[16384];
    DWORD got = 0;
    while (ReadFile(out, buf, sizeof buf, &got, nullptr) && got > 0) raw.append(buf, got);
  });
  DWORD waited = WaitForSingleObject(child->process, static_cast<DWORD>(millis_until(deadline)));
  if (waited != WAIT_OBJECT_0) {
    // The whole tree goes: the job's processes hold the pipe's write end open too.
    if (child->job) TerminateJobObject(child->job, 1);
    TerminateProcess(child->process, 1);
    WaitForSingleObject(child->process, INFINITE);
  }
  if (child->job) {
    // Ends what the tool left running, which would hold the pipe open.
    TerminateJobObject(child->job, 1);
    CloseHandle(child->job);
    child->job = nullptr;
  }
  reader.join();
  DWORD code = 0;
  GetExitCodeProcess(child->process, &code);
  close_spawned(*child);
  if (waited != WAIT_OBJECT_0) {
    r.outcome = Outcome::timed_out;
    return r;
  }
  r.outcome = Outcome::exited;
  r.status = static_cast<int>(code);
  r.out = decode_output(raw);
  return r;
}

bool start_detached(const std::vector<std::string>& argv) {
  auto child = spawn(argv, false);
  if (!child) return false;
  // Not ended with this process: it is let go of, not killed.
  if (child->job) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limit{};
    SetInformationJobObject(child->job, JobObjectExtendedLimitInformation, &limit, sizeof limit);
  }
  close_spawned(*child);
  return true;
}

#else

namespace {

using Clock = std::chrono::steady_clock;

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

struct Spawned {
  pid_t pid = -1;
  int out_fd = -1;  // read end of the child's standard output, or -1
};

class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&fa_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa_); }
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
};

class SpawnAttr {
 public:
  SpawnAttr() { posix_spawnattr_init(&attr_); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr_); }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

std::optional<Spawned> spawn(const std::vector<std::string>& argv, bool capture) {
  if (argv.empty() || argv[0].empty()) return std::nullopt;
  // A path is handed to the system as it is: a missing or non-executable file makes
  // posix_spawn fail, so checking it first would only cost a tick two more system calls.
  std::optional<std::string> path = argv[0].find('/') != std::string::npos
                                        ? std::optional<std::string>(argv[0])
                                        : find_program(argv[0]);
  if (!path) return std::nullopt;

  int pipe_fds[2] = {-1, -1};
  if (capture && ::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;

  FileActions fa;
  posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0);
  if (capture)
    posix_spawn_file_actions_adddup2(fa.get(), pipe_fds[1], 1);
  else
    posix_spawn_file_actions_addopen(fa.get(), 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(fa.get(), 2, "/dev/null", O_WRONLY, 0);

  // Own process group, so a time-out kills whatever the tool started too; signals
  // the agent ignores or blocks are not handed down.
  SpawnAttr attr;
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(attr.get(), &all);
  posix_spawnattr_setsigmask(attr.get(), &none);
  posix_spawnattr_setpgroup(attr.get(), 0);
  posix_spawnattr_setflags(attr.get(),
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path->c_str(), fa.get(), attr.get(), args.data(), environ);
  if (capture) ::close(pipe_fds[1]);
  if (rc != 0) {
    if (capture) ::close(pipe_fds[0]);
    return std::nullopt;
  }
  return Spawned{pid, capture ? pipe_fds[0] : -1};
}

int wait_blocking(pid_t pid) {
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return st;
}

void kill_and_reap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  wait_blocking(pid);
}

int millis_until(Clock::time_point deadline) {
  auto left = std::chrono::duration<double, std::milli>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::ceil(left));
}

// A descriptor that becomes readable when the process ends (Linux 5.3 and later); -1 elsewhere.
int open_pidfd(pid_t pid) {
#if defined(__linux__) && defined(SYS_pidfd_open)
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

// Reaps the child once it has ended, waiting no later than the deadline; false when it still runs.
bool wait_until_ended(pid_t pid, Clock::time_point deadline, int& st) {
  int pidfd = open_pidfd(pid);
  auto pause = std::chrono::microseconds(100);
  bool reaped = false;
  while (true) {
    pid_t w = ::waitpid(pid, &st, WNOHANG);
    if (w == pid) {
      reaped = true;
      break;
    }
    if (w < 0 && errno != EINTR) break;
    int left = millis_until(deadline);
    if (left == 0) break;
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      if (::poll(&p, 1, left) < 0 && errno != EINTR) break;
    } else {
      // No pidfd (an older kernel): look again after a pause that grows to 5 ms.
      std::this_thread::sleep_for(pause);
      if (pause < std::chrono::milliseconds(5)) pause *= 2;
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  return reaped;
}

}  // namespace

std::optional<std::string> find_program(std::string_view name) {
  if (name.empty()) return std::nullopt;
  std::string n(name);
  if (n.find('/') != std::string::npos) {
    if (is_executable_file(n)) return n;
    return std::nullopt;
  }
  const char* env = std::getenv("PATH");
  std::string path = env ? env : "/bin:/usr/bin";
  size_t start = 0;
  while (true) {
    size_t end = path.find(':', start);
    std::string dir =
        path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string cand = (dir.empty() ? std::string(".") : dir) + "/" + n;
    if (is_executable_file(cand)) return cand;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

Result run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  Result r;
  auto deadline = Clock::now() + timeout;
  auto child = spawn(argv, true);
  if (!child) return r;

  std::string raw;
  bool eof = false;
  char buf[16384];
  while (!eof) {
    int left = millis_until(deadline);
    if (left == 0) break;
    pollfd p{child->out_fd, POLLIN, 0};
    int n = ::poll(&p, 1, left);
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    ssize_t got = ::read(child->out_fd, buf, sizeof buf);
    if (got > 0)
      raw.append(buf, static_cast<size_t>(got));
    else if (got == 0 || errno != EINTR)
      eof = true;
  }
  ::close(child->out_fd);

  // Output closed: the child is ending. Give it the rest of the time to do so, sleeping until
  // it has ended rather than looking every few milliseconds.
  int st = 0;
  bool reaped = false;
  if (eof) reaped = wait_until_ended(child->pid, deadline, st);
  if (!reaped) {
    kill_and_reap(child->pid);
    r.outcome = Outcome::timed_out;
    return r;
  }
  if (WIFEXITED(st)) {
    r.outcome = Outcome::exited;
    r.status = WEXITSTATUS(st);
  } else {
    r.outcome = Outcome::signaled;
    r.status = WIFSIGNALED(st) ? WTERMSIG(st) : -1;
  }
  r.out = decode_output(raw);
  return r;
}

bool start_detached(const std::vector<std::string>& argv) {
  auto child = spawn(argv, false);
  if (!child) return false;
  pid_t pid = child->pid;
  try {
    std::thread([pid] { wait_blocking(pid); }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: reap it here rather than leave a zombie.
    wait_blocking(pid);
  }
  return true;
}

#endif

}  // namespace zemtally::process
