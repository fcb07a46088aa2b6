#include "cli/parser.h"

#include <sstream>

#include "store/history.h"

namespace zemtally::cli {

using store::local_day;

namespace {


const std::vector<std::string> COMMANDS = {"run",    "ping",    "status", "flush",
                                            "logout", "private", "history"};
const std::vector<std::string> MODES = {"on", "off", "status"};

bool is_command(const std::string& s) {
  for (const auto& c : COMMANDS)
    if (c == s) return true;
  return false;
}

// Joins words into lines of at most `width` columns after `indent`.
std::string wrap(const std::string& text, size_t width, const std::string& indent = "") {
  std::istringstream in(text);
  std::string word, line, out;
  while (in >> word) {
    if (!line.empty() && indent.size() + line.size() + 1 + word.size() > width) {
      out += indent + line + "\n";
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
  }
  if (!line.empty()) out += indent + line + "\n";
  return out;
}

const char* TOP_USAGE =
    "usage: zemtally-agent [-h] [-c CONFIG] [--version]\n"
    "                      {run,ping,status,flush,logout,private,history} ...\n";

std::string command_usage(const std::string& cmd) {
  if (cmd == "run") return "usage: zemtally-agent run [-h] [--no-tray] [--no-login] [--login]\n";
  if (cmd == "private") return "usage: zemtally-agent private [-h] {on,off,status}\n";
  if (cmd == "history") return "usage: zemtally-agent history [-h] [--json] [DATE]\n";
  if (cmd == "flush") return "usage: zemtally-agent flush [-h] [--retry-set-aside]\n";
  return "usage: zemtally-agent " + cmd + " [-h]\n";
}

std::string command_help(const std::string& cmd) {
  std::string h = command_usage(cmd) + "\n";
  if (cmd == "run") {
    h += "options:\n"
         "  -h, --help  show this help message and exit\n"
         "  --no-tray   run headless without the notification-area icon\n"
         "  --no-login  skip login UI (use existing token only)\n"
         "  --login     force the sign-in window even if already signed in\n";
  } else if (cmd == "private") {
    h += "positional arguments:\n"
         "  {on,off,status}\n"
         "\n"
         "options:\n"
         "  -h, --help       show this help message and exit\n";
  } else if (cmd == "history") {
    h += "positional arguments:\n"
         "  DATE        the local day to show: YYYY-MM-DD, today or yesterday (default: today)\n"
         "\n"
         "options:\n"
         "  -h, --help  show this help message and exit\n"
         "  --json      one JSON object, for scripts\n";
  } else if (cmd == "flush") {
    h += "options:\n"
         "  -h, --help         show this help message and exit\n"
         "  --retry-set-aside  also send again what the server refused for good and the agent\n"
         "                     set aside (see status)\n";
  } else {
    h += "options:\n"
         "  -h, --help  show this help message and exit\n";
  }
  return h;
}

[[noreturn]] void usage_error(const std::string& usage, const std::string& prog,
                              const std::string& msg) {
  throw ParseExit{2, usage + prog + ": error: " + msg + "\n", true};
}

// Resolves a long option or an unambiguous prefix of one; returns "" when unknown.
std::string match_long(const std::string& tok, const std::vector<std::string>& known,
                       const std::string& usage, const std::string& prog) {
  std::string name = tok.substr(0, tok.find('='));
  for (const auto& k : known)
    if (k == name) return k;
  std::vector<std::string> hits;
  for (const auto& k : known)
    if (name.size() > 2 && k.rfind(name, 0) == 0) hits.push_back(k);
  if (hits.size() == 1) return hits[0];
  if (hits.size() > 1) {
    std::string list;
    for (const auto& h : hits) list += (list.empty() ? "" : ", ") + h;
    usage_error(usage, prog, "ambiguous option: " + name + " could match " + list);
  }
  return "";
}

}  // namespace

std::string general_help() {
  std::string desc =
      "Zemtally employee agent: tracks the focused window and idle time and syncs them with "
      "your company's tracking server. Usage: zemtally-agent (sign in if needed, then show the "
      "tray icon); zemtally-agent run; zemtally-agent ping; zemtally-agent status; "
      "zemtally-agent flush; zemtally-agent logout; zemtally-agent history";
  return std::string(TOP_USAGE) + "\n" + wrap(desc, 78) +
         "\n"
         "positional arguments:\n"
         "  {run,ping,status,flush,logout,private,history}\n"
         "    run                 start tracking (login window if needed)\n"
         "    ping                verify server + token\n"
         "    status              show buffer + config\n"
         "    flush               force a sync now\n"
         "    logout              clear saved login\n"
         "    private             toggle Private Time\n"
         "    history             show what was recorded and sent on a day\n"
         "\n"
         "options:\n"
         "  -h, --help            show this help message and exit\n"
         "  -c CONFIG, --config CONFIG\n"
         "                        path to agent.toml\n"
         "  --version             show program's version number and exit\n";
}

std::vector<std::string> with_implied_command(std::vector<std::string> args) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& a = args[i];
    if (a == "-c" || a == "--config") {
      i += 2;
    } else if (a.rfind("--config=", 0) == 0) {
      i += 1;
    } else {
      break;
    }
  }
  if (i >= args.size()) {
    args.push_back("run");
  } else if (!is_command(args[i]) && args[i] != "-h" &&
             args[i] != "--help" && args[i] != "--version") {
    args.insert(args.begin() + static_cast<long>(i), "run");
  }
  return args;
}

Args parse_args(const std::vector<std::string>& args) {
  Args out;
  const std::string top_prog = PROG;
  const std::vector<std::string> top_long = {"--help", "--config", "--version"};
  size_t i = 0;
  std::vector<std::string> unrecognized;

  // Global options, up to the command word.
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      continue;
    }
    if (a.size() > 1 && a[0] == '-' && a != "-") {
      std::string opt;
      std::string inline_value;
      bool has_inline = false;
      if (a.rfind("--", 0) == 0) {
        opt = match_long(a, top_long, TOP_USAGE, top_prog);
        if (auto eq = a.find('='); eq != std::string::npos) {
          has_inline = true;
          inline_value = a.substr(eq + 1);
        }
      } else if (a == "-h") {
        opt = "--help";
      } else if (a.rfind("-c", 0) == 0) {
        opt = "--config";
        if (a.size() > 2) {
          has_inline = true;
          inline_value = a.substr(a[2] == '=' ? 3 : 2);
        }
      }
      if (opt == "--help") throw ParseExit{0, general_help(), false};
      if (opt == "--version") throw ParseExit{0, std::string(PROG) + " " + VERSION + "\n", false};
      if (opt == "--config") {
        if (has_inline) {
          out.config = inline_value;
        } else if (i + 1 < args.size() && !(args[i + 1].size() > 1 && args[i + 1][0] == '-')) {
          out.config = args[++i];
        } else {
          usage_error(TOP_USAGE, top_prog, "argument -c/--config: expected one argument");
        }
        continue;
      }
      unrecognized.push_back(a);
      continue;
    }
    break;
  }

  if (i >= args.size())
    usage_error(TOP_USAGE, top_prog, "the following arguments are required: command");
  if (!is_command(args[i])) {
    std::string choices;
    for (const auto& c : COMMANDS) choices += (choices.empty() ? "'" : ", '") + c + "'";
    usage_error(TOP_USAGE, top_prog,
                "argument command: invalid choice: '" + args[i] + "' (choose from " + choices + ")");
  }
  out.command = args[i++];
  const std::string sub_prog = top_prog + " " + out.command;
  const std::string sub_usage = command_usage(out.command);

  std::vector<std::string> sub_long = {"--help"};
  if (out.command == "run") sub_long = {"--help", "--no-tray", "--no-login", "--login"};
  if (out.command == "history") sub_long = {"--help", "--json"};
  if (out.command == "flush") sub_long = {"--help", "--retry-set-aside"};

  bool only_positionals = false;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!only_positionals && a == "--") {
      only_positionals = true;
      continue;
    }
    if (!only_positionals && a.size() > 1 && a[0] == '-') {
      std::string opt = a == "-h" ? "--help"
                        : a.rfind("--", 0) == 0 ? match_long(a, sub_long, sub_usage, sub_prog)
                                                : "";
      if (opt == "--help") throw ParseExit{0, command_help(out.command), false};
      if (!opt.empty() && a.find('=') != std::string::npos)
        usage_error(sub_usage, sub_prog,
                    "argument " + opt + ": ignored explicit argument '" +
                        a.substr(a.find('=') + 1) + "'");
      if (opt == "--no-tray") out.no_tray = true;
      else if (opt == "--no-login") out.no_login = true;
      else if (opt == "--login") out.login = true;
      else if (opt == "--json") out.json = true;
      else if (opt == "--retry-set-aside") out.retry_set_aside = true;
      else unrecognized.push_back(a);
      continue;
    }
    if (out.command == "private" && out.mode.empty()) {
      bool ok = false;
      for (const auto& m : MODES) ok = ok || m == a;
      if (!ok)
        usage_error(sub_usage, sub_prog,
                    "argument mode: invalid choice: '" + a + "' (choose from 'on', 'off', 'status')");
      out.mode = a;
      continue;
    }
    if (out.command == "history" && !out.date) {
      if (!local_day(a, 0.0))
        usage_error(sub_usage, sub_prog,
                    "argument DATE: invalid date: '" + a + "' (use YYYY-MM-DD, today or yesterday)");
      out.date = a;
      continue;
    }
    unrecognized.push_back(a);
  }
  if (out.command == "private" && out.mode.empty())
    usage_error(sub_usage, sub_prog, "the following arguments are required: mode");
  if (!unrecognized.empty()) {
    std::string list;
    for (const auto& u : unrecognized) list += (list.empty() ? "" : " ") + u;
    usage_error(TOP_USAGE, top_prog, "unrecognized arguments: " + list);
  }

  return out;
}

}  // namespace zemtally::cli
