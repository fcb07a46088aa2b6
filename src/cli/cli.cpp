#include "cli/cli.h"

#include <cstdio>
#include <map>

#include "cli/commands.h"
#include "cli/parser.h"
#include "support/log.h"

namespace zemtally::cli {

namespace {



const std::map<std::string, Handler>& handlers() {
  static const std::map<std::string, Handler> table = {
      {"run", cmd_run},         {"ping", cmd_ping},       {"status", cmd_status},
      {"flush", cmd_flush},     {"logout", cmd_logout},   {"private", cmd_private},
      {"history", cmd_history},
  };
  return table;
}

}  // namespace

int run_main(const std::vector<std::string>& raw) {
  Args args;
  try {
    args = parse_args(with_implied_command(raw));
  } catch (const ParseExit& e) {
    std::fputs(e.text.c_str(), e.to_stderr ? stderr : stdout);
    std::fflush(stdout);
    return e.status;
  }
  try {
    int rc = handlers().at(args.command)(args);
    std::fflush(stdout);
    stop_log_file();
    return rc;
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s: error: %s\n", PROG, e.what());
    log_file_line(std::string(PROG) + ": error: " + e.what());
    stop_log_file();
    return 1;
  }
}

int main_entry(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return run_main(args);
}

}  // namespace zemtally::cli
