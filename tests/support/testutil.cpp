/*
 * Starts and talks to child processes for the tests, and judges the activity time a fake server
 * received. spawn() builds the child's environment from this process's environment plus a
 * ProcOptions overlay, wires pipes to the child's standard streams and puts the child in a new
 * process group. run() uses it for a one-shot process: it feeds input, collects stdout and stderr
 * until both close or the deadline passes, then reaps the child. Child uses it for a process that
 * keeps running, with stderr merged into stdout, and kills the whole group at destruction unless
 * wait() has reaped it.
 */
#include "testutil.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <stdexcept>

#include "fake_server.h"

// Read by make_env so every child starts from this process's own variables.
extern char** environ;

namespace fs = std::filesystem;

namespace testutil {

// mkdtemp replaces the trailing XXXXXX in place and creates the folder with mode 0700, so the
// template string becomes the real path.
TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "zemtally-test-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of a destructor.
  fs::remove_all(path_, ec);
}

std::string agent_bin() { return ZEMTALLY_AGENT_BIN; }

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& p, const std::string& content) {
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

// Unlike run_agent, this assigns with operator[], so the home, module folder and cleared variables
// override whatever `base` already held.
ProcOptions quiet_agent_env(const std::string& home, const std::string& no_modules, const std::string& server_url,
                            ProcOptions base) {
  std::string settings = home + "/.config/zemtally/agent.toml";
  write_file(settings, "[agent]\nserver_url = \"" + server_url +
                           "\"\napi_token = \"test-token\"\npoll_interval = 1\n"
                           "flush_interval = 2\nscreenshots_enabled = false\n");
  // Leaves the settings file, which holds the token, readable and writable by its owner only.
  fs::permissions(settings, fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(no_modules);
  base.env["HOME"] = home;
  base.env["ZEMTALLY_MODULE_DIR"] = no_modules;
  base.env["ZEMTALLY_ICON"] = std::nullopt;
  for (const char* v : ACCOUNT_VARIABLES) base.env[v] = std::nullopt;
  base.cwd = home;
  return base;
}

namespace {

// Collects the variables into a map, so the result is sorted by name and a name set twice keeps
// its last value; entries without '=' are dropped. An overlay value of std::nullopt erases the
// name, and erasing a name that is absent does nothing.
std::vector<std::string> make_env(const ProcOptions& opt) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : opt.env) {
    if (v) env[k] = *v;
    else env.erase(k);
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// The pointers point into the strings of `v`, so `v` must outlive the result and must not be
// resized while it is used; the trailing nullptr ends the argv or envp array.
std::vector<char*> cvec(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Spawns with pipes for stdin, stdout (and stderr when err_fd is given).
int spawn(const std::vector<std::string>& argv_in, const ProcOptions& opt, int& in_w, int& out_r,
          int* err_r) {
  int in_p[2], out_p[2], err_p[2] = {-1, -1};
  // O_CLOEXEC keeps these pipe ends out of the child; dup2 onto 0, 1 and 2 clears the flag on the
  // copies, so only the standard streams stay open in the child.
  if (::pipe2(in_p, O_CLOEXEC) || ::pipe2(out_p, O_CLOEXEC)) throw std::runtime_error("pipe");
  if (err_r && ::pipe2(err_p, O_CLOEXEC)) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_p[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out_p[1], 1);
  // Without an err_r pointer stderr shares the stdout pipe, which is how Child reads both streams
  // from one descriptor.
  posix_spawn_file_actions_adddup2(&fa, err_r ? err_p[1] : out_p[1], 2);
  if (!opt.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, opt.cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // With process group 0 the child leads a group of its own, so kill(-pid) later reaches it and
  // everything it started.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<std::string> argv = argv_in;
  std::vector<std::string> envs = make_env(opt);
  auto a = cvec(argv);
  auto e = cvec(envs);
  // Look the program up on the PATH the child will see.
  std::string path_env;
  // Only the last PATH entry counts; make_env never emits two.
  for (const auto& kv : envs)
    if (kv.rfind("PATH=", 0) == 0) path_env = kv.substr(5);
  std::string prog = argv[0];
  if (prog.find('/') == std::string::npos) {
    std::stringstream ss(path_env);
    std::string dir;
    while (std::getline(ss, dir, ':')) {
      // An empty PATH entry stands for the current folder; if nothing executable is found, prog
      // stays the bare name and posix_spawn fails on it.
      std::string cand = (dir.empty() ? "." : dir) + "/" + prog;
      if (::access(cand.c_str(), X_OK) == 0) {
        prog = cand;
        break;
      }
    }
  }
  pid_t pid;
  // posix_spawn, not posix_spawnp, so the name found above against the child's PATH is used rather
  // than this process's PATH.
  int rc = posix_spawn(&pid, prog.c_str(), &fa, &attr, a.data(), e.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(in_p[0]);
  ::close(out_p[1]);
  // The child now holds its own copies of the write ends; closing ours lets a read return
  // end-of-file once the child and its descendants exit.
  if (err_r) ::close(err_p[1]);
  // On failure rc carries the error number itself, which is why strerror(rc) is used rather than
  // errno.
  if (rc != 0) {
    ::close(in_p[1]);
    ::close(out_p[0]);
    if (err_r) ::close(err_p[0]);
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  }
  in_w = in_p[1];
  out_r = out_p[0];
  if (err_r) *err_r = err_p[0];
  return pid;
}

int decode_status(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return -WTERMSIG(st);
  return -1;
}

}  // namespace

// SIGPIPE is ignored so that writing input to a child that has already exited makes write() fail,
// ending the input loop, instead of killing the test.
ProcResult run(const std::vector<std::string>& argv, const ProcOptions& opt) {
  ::signal(SIGPIPE, SIG_IGN);
  int in_w, out_r, err_r;
  int pid = spawn(argv, opt, in_w, out_r, &err_r);
  // All input is written before any output is read, so a child that fills its output pipe before
  // reading all of a large input can stall until the time-out.
  if (!opt.input.empty()) {
    size_t off = 0;
    while (off < opt.input.size()) {
      ssize_t n = ::write(in_w, opt.input.data() + off, opt.input.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
  }
  ::close(in_w);
  ProcResult r;
  // Example: a timeout of 30000 ms gives the deadline; each loop pass recomputes the milliseconds
  // left and uses them as the poll limit.
  auto deadline = std::chrono::steady_clock::now() + opt.timeout;
  bool out_open = true, err_open = true;
  char buf[65536];
  while (out_open || err_open) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // On time-out the whole process group is killed, so the waitpid below returns and the status
    // becomes -9.
    if (left.count() <= 0) {
      r.timed_out = true;
      ::kill(-pid, SIGKILL);
      break;
    }
    // A descriptor of -1 is ignored by poll, which is how a stream that has already ended drops
    // out of the wait.
    pollfd fds[2] = {{out_open ? out_r : -1, POLLIN, 0}, {err_open ? err_r : -1, POLLIN, 0}};
    ::poll(fds, 2, static_cast<int>(left.count()));
    // POLLHUP also sets revents; the read then returns 0 and the stream is marked closed.
    if (fds[0].revents) {
      ssize_t n = ::read(out_r, buf, sizeof buf);
      if (n > 0) r.out.append(buf, static_cast<size_t>(n));
      else out_open = false;
    }
    if (fds[1].revents) {
      ssize_t n = ::read(err_r, buf, sizeof buf);
      if (n > 0) r.err.append(buf, static_cast<size_t>(n));
      else err_open = false;
    }
  }
  ::close(out_r);
  ::close(err_r);
  int st = 0;
  ::waitpid(pid, &st, 0);
  // A normal exit gives its code, a signal gives its negated number, and anything else gives -1.
  r.status = decode_status(st);
  return r;
}

ProcResult run_agent(const std::string& home, const std::vector<std::string>& args,
                     ProcOptions opt) {
  std::vector<std::string> argv = {agent_bin()};
  argv.insert(argv.end(), args.begin(), args.end());
  // emplace leaves an entry the caller already put in opt.env untouched, so a test can still set
  // HOME, an account variable or XDG_STATE_HOME itself.
  opt.env.emplace("HOME", home);
  for (const char* v : ACCOUNT_VARIABLES) opt.env.emplace(v, std::nullopt);
  opt.env.emplace("XDG_STATE_HOME", std::nullopt);  // the log goes under the temporary home
  if (opt.cwd.empty()) opt.cwd = home;
  return run(argv, opt);
}

// Stderr is merged into stdout (no err_r), so output() holds both streams in the order they
// arrived.
Child::Child(const std::vector<std::string>& argv, const ProcOptions& opt) {
  ::signal(SIGPIPE, SIG_IGN);
  pid_ = spawn(argv, opt, in_fd_, out_fd_, nullptr);
}

// An unreaped child is killed together with its process group and then reaped, so no zombie or
// stray grandchild outlives the object.
Child::~Child() {
  if (!reaped_) {
    ::kill(-pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  if (in_fd_ >= 0) ::close(in_fd_);
  if (out_fd_ >= 0) ::close(out_fd_);
}

// Output read earlier stays in out_, so a needle already seen returns at once, and the returned
// string is all the output so far, not just the new part.
std::string Child::read_until(const std::string& needle, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  while (out_.find(needle) == std::string::npos && out_fd_ >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{out_fd_, POLLIN, 0};
    // A poll that times out or is interrupted just loops back to the deadline check.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = ::read(out_fd_, buf, sizeof buf);
    // End-of-file or a read error closes the pipe for good; later calls return out_ without
    // reading.
    if (n <= 0) {
      ::close(out_fd_);
      out_fd_ = -1;
      break;
    }
    out_.append(buf, static_cast<size_t>(n));
  }
  return out_;
}

void Child::write_stdin(const std::string& text) {
  size_t done = 0;
  while (in_fd_ >= 0 && done < text.size()) {
    ssize_t n = ::write(in_fd_, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
}

void Child::close_stdin() {
  if (in_fd_ >= 0) ::close(in_fd_);
  in_fd_ = -1;
}

// Polls with WNOHANG and drains stdout for up to 20 ms between checks, both keeping the child from
// blocking on a full pipe and pacing the loop.
int Child::wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      // The needle is not expected in the output, so the call just collects what is left for up to
      // 200 ms after the child has ended.
      read_until("\x01never\x01", std::chrono::milliseconds(200));
      return decode_status(st);
    }
    // -1000 cannot be an exit code (0 to 255) or a negated signal number, so it marks the
    // time-out.
    if (std::chrono::steady_clock::now() > deadline) return -1000;
    read_until("\x01never\x01", std::chrono::milliseconds(20));
  }
}

// Signals only the child itself, not its process group as the destructor does.
void Child::kill(int sig) { ::kill(pid_, sig); }

// A window the server never heard of counts as 0 seconds.
double RecordedTime::of(const std::string& app, const std::string& title) const {
  auto it = by_window.find({app, title});
  return it == by_window.end() ? 0.0 : it->second;
}

// Sums every activity of every request to the activities endpoint; at() throws if a body lacks
// activities, app, title or duration.
RecordedTime recorded_by_window(FakeServer& server) {
  RecordedTime t;
  for (const auto& r : server.requests("/api/v1/activities")) {
    auto body = nlohmann::json::parse(r.body);
    for (const auto& a : body.at("activities")) {
      double d = a.at("duration").get<double>();
      t.by_window[{a.at("app").get<std::string>(), a.at("title").get<std::string>()}] += d;
      t.total += d;
    }
  }
  return t;
}

// Each fault is appended as "...; " and an empty result means every check passed.
std::string recorded_time_faults(FakeServer& server, const std::vector<FocusedWindow>& windows,
                                 double ran) {
  RecordedTime t = recorded_by_window(server);
  std::ostringstream faults;
  double focused = 0;
  for (const auto& w : windows) {
    double got = t.of(w.app, w.title);
    focused += got;
    // Written as !(got > at_least) so that a NaN total also counts as a fault.
    if (!(got > w.at_least))
      faults << w.app << " \"" << w.title << "\": " << got << " s, not over " << w.at_least
             << " s; ";
  }
  // Example: a total of 20.0 s with 19.0 s in the listed windows leaves 1.0 s for other windows,
  // under 1.5 and accepted.
  if (!(t.total - focused < 1.5)) faults << "other windows: " << t.total - focused << " s; ";
  // Example: with ran = 10 the total must lie strictly between 6.5 and 10.5 seconds.
  if (!(t.total > ran - 3.5 && t.total < ran + 0.5))
    faults << "recorded " << t.total << " s in " << ran << " s of wall time; ";
  return faults.str();
}

}  // namespace testutil
