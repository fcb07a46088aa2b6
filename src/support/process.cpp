#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "support/text.h"

extern char** environ;

namespace zemtally::process {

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

  // Output closed: the child is ending. Give it the rest of the time to do so.
  int st = 0;
  bool reaped = false;
  if (eof) {
    auto pause = std::chrono::microseconds(100);
    while (true) {
      pid_t w = ::waitpid(child->pid, &st, WNOHANG);
      if (w == child->pid) {
        reaped = true;
        break;
      }
      if (w < 0 && errno != EINTR) break;
      if (Clock::now() >= deadline) break;
      std::this_thread::sleep_for(pause);
      if (pause < std::chrono::milliseconds(5)) pause *= 2;
    }
  }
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

std::optional<std::string> run_output(const std::vector<std::string>& argv,
                                      std::chrono::milliseconds timeout) {
  Result r = run(argv, timeout);
  if (r.outcome != Outcome::exited || r.status != 0) return std::nullopt;
  return std::move(r.out);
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

}  // namespace zemtally::process
