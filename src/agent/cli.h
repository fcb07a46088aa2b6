#pragma once
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zemtally::agent {

struct Args;
using Handler = std::function<int(const Args&)>;

// The parsed command line.
struct Args {
  std::optional<std::string> config;
  std::string command;
  bool no_tray = false;
  bool no_login = false;
  bool login = false;
  std::string mode;  // private: on, off or status
  std::optional<std::string> date;  // history: the day, today when absent
  bool json = false;                // history: --json
  Handler func;
};

// Parsing ends early for help, version and usage errors: the text to print, where, and the status.
struct ParseExit {
  int status;
  std::string text;
  bool to_stderr;
};

inline constexpr const char* VERSION = "0.1.0";

// Inserts the implied "run" (leading global options skipped; not before -h/--help).
std::vector<std::string> with_implied_command(std::vector<std::string> args);

// Parses an argument list (without the program name); throws ParseExit.
Args parse_args(const std::vector<std::string>& args);

std::string general_help();

// main: parse, dispatch, turn uncaught errors into status 1.
int main_entry(int argc, char** argv);
int run_main(const std::vector<std::string>& args);

// The per-user single-instance lock, held until the process ends.
bool acquire_single_instance();

struct AgentConfig;
// Takes other users' access away from the agent's own folders (the data folder and what lies
// in it) and from the files it wrote (lock, buffer, its journal, screenshots), as older
// installations left them readable. Returns (folders, files) changed.
std::pair<int, int> make_existing_data_private(const AgentConfig& cfg);

// The sign-in gate of `run`: true when tracking may start signed in.
bool ensure_signed_in(AgentConfig& cfg, bool force_login);

// Handlers.
int cmd_run(const Args& a);
int cmd_ping(const Args& a);
int cmd_status(const Args& a);
int cmd_flush(const Args& a);
int cmd_logout(const Args& a);
int cmd_private(const Args& a);
int cmd_history(const Args& a);

}  // namespace zemtally::agent
