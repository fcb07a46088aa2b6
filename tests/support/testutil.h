#pragma once
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testutil {

// The permission bits of `p`, or ~0u when it cannot be read (a mode no test expects).
inline unsigned mode_of(const std::filesystem::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : ~0u;
}

// Sets the process's umask for the life of the object.
struct Umask {
  mode_t old;
  explicit Umask(mode_t m) : old(::umask(m)) {}
  ~Umask() { ::umask(old); }
};

// A fresh folder under the system temp dir, removed with its content at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

struct ProcResult {
  int status = -1;        // exit status, or -signal when killed
  std::string out;
  std::string err;
  bool timed_out = false;
};

struct ProcOptions {
  // Variables set (or, with std::nullopt, removed) on top of the current environment.
  std::map<std::string, std::optional<std::string>> env;
  std::string cwd;
  std::string input;  // written to standard input, then closed
  std::chrono::milliseconds timeout{30000};
};

// The variables that give the agent a server address or a token: every run of the agent under
// test clears them, so nothing of the machine running the tests leaks in.
inline constexpr const char* ACCOUNT_VARIABLES[] = {"ZEMTALLY_SERVER_URL", "QUORVAL_SERVER_URL",
                                                    "ZEMTALLY_API_TOKEN", "QUORVAL_API_TOKEN"};

// Settings in HOME for an agent that polls every second, flushes every 2 s to `server_url`
// and takes no screenshots, with no desktop modules (NO_MODULES, an empty folder); returns
// `base` with that home and none of the account variables. The desktop sessions' end-to-end
// tests run the agent so.
ProcOptions quiet_agent_env(const std::string& home, const std::string& no_modules, const std::string& server_url,
                            ProcOptions base);

// Runs argv[0] (looked up on PATH) to its end and captures its output.
ProcResult run(const std::vector<std::string>& argv, const ProcOptions& opt = {});

// Runs the built zemtally-agent with HOME set to `home` and the server and token variables cleared.
ProcResult run_agent(const std::string& home, const std::vector<std::string>& args,
                     ProcOptions opt = {});

// A started process that keeps running; killed at destruction.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const ProcOptions& opt = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  int pid() const { return pid_; }
  // Reads stdout until `needle` appears or the time runs out; returns what was read.
  std::string read_until(const std::string& needle, std::chrono::milliseconds timeout);
  void close_stdin();
  // Writes to the child's standard input.
  void write_stdin(const std::string& text);
  // Waits for the end; returns the exit status (or -signal), -1000 on time-out.
  int wait(std::chrono::milliseconds timeout);
  void kill(int sig);
  const std::string& output() const { return out_; }

 private:
  int pid_ = -1;
  int in_fd_ = -1, out_fd_ = -1;
  std::string out_;
  bool reaped_ = false;
};

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& content);
std::string agent_bin();

class FakeServer;

// Seconds of activity the stand-in server received from an agent, summed by window.
struct RecordedTime {
  std::map<std::pair<std::string, std::string>, double> by_window;  // (app, title)
  double total = 0;
  double of(const std::string& app, const std::string& title) const;
};
RecordedTime recorded_by_window(FakeServer& server);

// What is wrong with the time the stand-in server received from an agent that ran `ran` seconds
// of wall time, ticks of 1 s, with these windows focused in turn: each window's spans must sum
// to at least `at_least`, other windows' to under 1.5 s, and the whole must match the wall time
// (the start-up and the last tick lose about a tick each; nothing counts twice). "" when all holds.
struct FocusedWindow {
  std::string app, title;
  double at_least;
};
std::string recorded_time_faults(FakeServer& server, const std::vector<FocusedWindow>& windows,
                                 double ran);

}  // namespace testutil
