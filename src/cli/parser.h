#pragma once
#include <optional>
#include <string>
#include <vector>

namespace zemtally::cli {

inline constexpr const char* PROG = "zemtally-agent";
inline constexpr const char* VERSION = "0.1.0";

// The parsed command line.
struct Args {
  std::optional<std::string> config;
  std::string command;
  bool no_tray = false;
  bool no_login = false;
  bool login = false;
  std::string mode;                 // private: on, off or status
  std::optional<std::string> date;  // history: the day, today when absent
  bool json = false;                // history: --json
  bool retry_set_aside = false;     // flush: --retry-set-aside
};

// Parsing ends early for help, version and usage errors: the text to print, where, and the status.
struct ParseExit {
  int status;
  std::string text;
  bool to_stderr;
};

// Inserts the implied "run" (leading global options skipped; not before -h/--help).
std::vector<std::string> with_implied_command(std::vector<std::string> args);

// Parses an argument list (without the program name); throws ParseExit.
Args parse_args(const std::vector<std::string>& args);

std::string general_help();

}  // namespace zemtally::cli
