#include "agent/cli.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <sstream>

#include "agent/agent.h"
#include "agent/client.h"
#include "agent/config.h"
#include "agent/log.h"
#include "agent/login_ui.h"
#include "store/buffer.h"
#include "store/history.h"
#include "support/error.h"
#include "support/files.h"
#include "support/text.h"

namespace fs = std::filesystem;

namespace zemtally::agent {

namespace {

const char* PROG = "zemtally-agent";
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
      if (!store::local_day(a, 0.0))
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

  if (out.command == "run") out.func = cmd_run;
  else if (out.command == "ping") out.func = cmd_ping;
  else if (out.command == "status") out.func = cmd_status;
  else if (out.command == "flush") out.func = cmd_flush;
  else if (out.command == "logout") out.func = cmd_logout;
  else if (out.command == "history") out.func = cmd_history;
  else out.func = cmd_private;
  return out;
}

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
    int rc = args.func(args);
    std::fflush(stdout);
    return rc;
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s: error: %s\n", PROG, e.what());
    return 1;
  }
}

int main_entry(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return run_main(args);
}

// ---- single-instance lock -------------------------------------------------

namespace {
int g_lock_fd = -1;

void release_lock() {
  if (g_lock_fd >= 0) {
    ::flock(g_lock_fd, LOCK_UN);
    ::close(g_lock_fd);
    g_lock_fd = -1;
  }
}
}  // namespace

bool acquire_single_instance() {
  ensure_data_dirs(nullptr);
  files::make_dirs(fs::path(LOCK_PATH()).parent_path());
  int fd = ::open(LOCK_PATH().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw Error("cannot open " + LOCK_PATH() + ": " + std::strerror(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return false;
    throw Error("cannot lock " + LOCK_PATH() + ": " + std::strerror(e));
  }
  std::string pid = std::to_string(::getpid());
  if (::write(fd, pid.data(), pid.size()) < 0) { /* the lock alone decides */ }
  if (g_lock_fd >= 0) ::close(g_lock_fd);
  g_lock_fd = fd;
  static bool registered = false;
  if (!registered) {
    std::atexit(release_lock);
    registered = true;
  }
  return true;
}

// ---- handlers ---------------------------------------------------------------


bool ensure_signed_in(AgentConfig& cfg, bool force_login) {
  // Such a token cannot go into a request header: no server call could be made with it.
  const std::string_view unsendable("\r\n\0", 3);
  if (!force_login && cfg.api_token.find_first_of(unsendable) != std::string::npos) {
    log_line("[zemtally] the saved API token holds a line break or NUL character and cannot be "
             "used \u2014 please sign in again");
    cfg.api_token.clear();
  }
  if (force_login || !cfg.is_signed_in()) return show_login(cfg);
  // Any decoded answer means the token was taken, even one that is no policy object.
  ServerClient client(cfg.server_url, cfg.api_token);
  if (client.ping_any()) return true;
  log_line("[zemtally] session expired \u2014 please sign in again");
  cfg.api_token.clear();
  return show_login(cfg);
}

namespace {

bool is_shot_name(const std::string& name) {
  if (name.size() != 36 || name.compare(32, 4, ".jpg") != 0) return false;
  for (size_t i = 0; i < 32; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
  return true;
}

bool inside(const fs::path& p, const fs::path& dir) {
  std::error_code ec;
  fs::path a = fs::weakly_canonical(p, ec), d = fs::weakly_canonical(dir, ec);
  auto rel = a.lexically_relative(d);
  return !rel.empty() && *rel.begin() != "..";
}

}  // namespace

std::pair<int, int> make_existing_data_private(const AgentConfig& cfg) {
  int dirs = 0, files_changed = 0;
  // Folders only where they are the agent's own: a folder the user chose elsewhere may be shared
  // on purpose.
  const fs::path data_dir = fs::path(LOCK_PATH()).parent_path();
  for (const fs::path& d : {data_dir, fs::path(cfg.buffer_path).parent_path(), fs::path(cfg.shots_dir)})
    if (!d.empty() && inside(d, data_dir) && files::make_private(d)) ++dirs;
  // Files the agent wrote, wherever they are; a buffer path the user chose only when the file
  // there is plainly a buffer (it may name anything).
  std::vector<fs::path> own = {LOCK_PATH()};
  if (is_default_buffer_path(cfg.buffer_path) || store::holds_agent_tables(cfg.buffer_path)) {
    own.insert(own.end(), {cfg.buffer_path, cfg.buffer_path + "-journal"});
    for (const auto& lock : store::lock_file_paths(cfg.buffer_path)) own.push_back(lock);
  }
  for (const auto& aside : store::set_aside_files(cfg.buffer_path)) {
    own.push_back(aside);
    own.push_back(aside + "-journal");
  }
  std::error_code ec;
  for (fs::directory_iterator it(cfg.shots_dir, ec), end; !ec && it != end; it.increment(ec))
    if (is_shot_name(it->path().filename().string())) own.push_back(it->path());
  for (const auto& f : own)
    if (files::make_private(f)) ++files_changed;
  return {dirs, files_changed};
}

int cmd_run(const Args& a) {
  if (!acquire_single_instance()) {
    log_line("[zemtally] already running (tray). Open the ZEM tray icon.");
    return 0;
  }
  AgentConfig cfg = load_agent_config(a.config);
  // Installations from before everything was private: once, the first time this runs.
  if (auto [dirs, changed] = make_existing_data_private(cfg); dirs + changed > 0)
    log_line("[zemtally] made the agent's local data private to you: " + std::to_string(dirs) +
             (dirs == 1 ? " folder" : " folders") + " and " + std::to_string(changed) +
             (changed == 1 ? " file" : " files") + " were readable by other users");
  if (!a.no_login) {
    // A sign-in saves into the file this run reads again: the one given with -c, also when it
    // does not exist yet (else the token would go to another file and this run start without).
    if (a.config && !a.config->empty()) cfg.config_path = *a.config;
    if (!ensure_signed_in(cfg, a.login)) {
      log_line("[zemtally] sign-in cancelled");
      return 1;
    }
    const AgentConfig passed = cfg;
    cfg = load_agent_config(a.config ? a.config : std::optional<std::string>(cfg.config_path));
    // The address and token that passed the gate are in force, also where a variable of the
    // environment names others (a stale token there would undo the sign-in just made).
    cfg.server_url = passed.server_url;
    cfg.api_token = passed.api_token;
  }
  Agent agent(std::move(cfg));
  agent.run(!a.no_tray);
  return 0;
}

int cmd_flush(const Args& a) {
  Agent agent(load_agent_config(a.config));
  // Asked for by hand: worth waiting longer for the running agent's own sync to end.
  auto [activities, screenshots] = agent.flush(30.0);
  agent.buffer.close();
  log_line("synced " + std::to_string(activities) + " activities, " + std::to_string(screenshots) +
           " screenshots");
  return 0;
}

namespace {

// A whole number of seconds, a half going to the even neighbour.
std::string whole_seconds(double v) {
  if (!std::isfinite(v)) return std::isnan(v) ? "nan" : (v < 0 ? "-inf" : "inf");
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.0f", std::nearbyint(v) + 0.0);  // + 0.0 turns -0 into 0
  return buf;
}

// A field of a server answer as printed on a result line.
std::string field_text(const Json& obj, const char* key) {
  if (!obj.contains(key) || obj[key].is_null()) return "(none)";
  const Json& v = obj[key];
  return text::printable(v.is_string() ? v.get<std::string>() : json::dump(v));
}

}  // namespace

int cmd_ping(const Args& a) {
  AgentConfig cfg = load_agent_config(a.config);
  ServerClient client(cfg.server_url, cfg.api_token);
  auto policy = client.ping();
  if (!policy) {
    std::printf("could not reach %s (or invalid token): %s\n", cfg.server_url.c_str(),
                client.last_error().c_str());
    return 1;
  }
  std::printf("ok: user=%s role=%s\n", field_text(*policy, "user").c_str(),
              field_text(*policy, "role").c_str());
  return 0;
}

namespace {

// Commands that only look set a damaged buffer aside too, and say so, so that a look at the
// status is enough to find the file that was kept.
// `history` says it on the error stream, so that its output stays one JSON document.
store::OpenPolicy looking_buffer_policy(const std::string& path, bool on_stderr = false) {
  store::OpenPolicy p;
  p.set_aside_damaged = true;
  p.own_path = is_default_buffer_path(path);
  p.on_set_aside = [on_stderr](const store::SetAside& s) {
    std::string line = "[zemtally] the activity buffer " + s.path + " is damaged (" + s.reason +
                       "); kept as " + s.aside + ", a fresh buffer takes its place";
    if (on_stderr) {
      std::fflush(stdout);
      std::fprintf(stderr, "%s\n", line.c_str());
    } else {
      log_line(line);
    }
  };
  return p;
}

double wall_clock_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

int cmd_history(const Args& a) {
  AgentConfig cfg = load_agent_config(a.config);
  auto day = store::local_day(a.date.value_or("today"), wall_clock_now());
  if (!day) throw Error("invalid date: " + a.date.value_or(""));
  store::AgentBuffer buffer(cfg.buffer_path, looking_buffer_policy(cfg.buffer_path, true));
  store::DayHistory h = store::day_history(buffer, *day);
  buffer.close();
  std::string out = a.json ? store::render_history_json(h) : store::render_history_text(h);
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

// "in 4 min 10 s" for a wait in seconds.
std::string wait_text(double seconds) {
  long long s = std::llround(std::max(0.0, seconds));
  if (s < 60) return "in " + std::to_string(s) + " s";
  if (s < 3600) return "in " + std::to_string(s / 60) + " min " + std::to_string(s % 60) + " s";
  return "in " + std::to_string(s / 3600) + " h " + std::to_string(s % 3600 / 60) + " min";
}

// What a running agent wrote beside the buffer about its next requests, when they are not on
// their normal cycle: one line per kind, "next upload : in 4 min 10 s (why)".
void print_next_sync(const std::string& buffer_path) {
  std::string text;
  try {
    text = files::read_file(buffer_path + ".next-sync");
  } catch (const std::exception&) {
    return;  // on schedule, or no agent running
  }
  std::istringstream in(text);
  std::string line;
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string x; std::getline(fields, x, '\t');) f.push_back(x);
    if (f.size() == 2 && f[0] == "pid") {
      // Written by an agent that has ended: nothing is scheduled any more.
      pid_t pid = static_cast<pid_t>(std::atoll(f[1].c_str()));
      if (pid <= 0 || (::kill(pid, 0) != 0 && errno != EPERM)) return;
      continue;
    }
    if (f.size() != 3 || f[2].empty()) continue;
    const char* label = f[0] == "policy" ? "next policy fetch : " : "next upload       : ";
    std::printf("%s%s (%s)\n", label, wait_text(std::atof(f[1].c_str()) - now).c_str(),
                text::sanitize_utf8(f[2]).c_str());
  }
}

int cmd_status(const Args& a) {
  std::vector<std::string> notes;
  AgentConfig cfg = settings_in_force(load_agent_config(a.config), &notes);
  // On the error stream: the report itself keeps its lines.
  for (const auto& n : notes) std::fprintf(stderr, "%s\n", n.c_str());
  std::pair<int64_t, int64_t> pending;
  {
    store::AgentBuffer buffer(cfg.buffer_path, looking_buffer_policy(cfg.buffer_path));
    pending = buffer.pending_counts();
    buffer.close();
  }
  std::printf("server            : %s\n", cfg.server_url.c_str());
  std::printf("signed in         : %s\n", cfg.is_signed_in() ? "yes" : "no");
  std::printf("token set         : %s\n", cfg.api_token.empty() ? "no" : "yes");
  std::printf("config            : %s\n", cfg.config_path.c_str());
  std::printf("screenshots       : %s (every %ss)\n", cfg.screenshots_enabled ? "on" : "off",
              whole_seconds(cfg.screenshot_interval).c_str());
  std::printf("buffer            : %s\n", cfg.buffer_path.c_str());
  std::printf("pending activities: %lld\n", static_cast<long long>(pending.first));
  std::printf("pending screenshots: %lld\n", static_cast<long long>(pending.second));
  print_next_sync(cfg.buffer_path);
  for (const auto& aside : store::set_aside_files(cfg.buffer_path))
    std::printf("set aside         : %s\n", aside.c_str());
  return 0;
}

int cmd_private(const Args& a) {
  AgentConfig cfg = load_agent_config(a.config);
  ServerClient client(cfg.server_url, cfg.api_token);
  if (a.mode == "status") {
    auto state = client.get_private();
    if (!state) {
      std::puts("could not reach server");
      return 1;
    }
    std::printf("private=%s allowed=%s\n", is_set(*state, "active") ? "ON" : "off",
                is_set(*state, "allowed") ? "yes" : "no");
    return 0;
  }
  auto state = client.set_private(a.mode == "on");
  if (!state) {
    std::puts("could not update private time (check token / network)");
    return 1;
  }
  std::printf("private time %s\n", is_set(*state, "active") ? "ON" : "OFF");
  return 0;
}

int cmd_logout(const Args& a) {
  AgentConfig cfg = load_agent_config(a.config);
  clear_saved_token(&cfg);
  std::puts("Signed out. Next launch will ask you to sign in.");
  return 0;
}

}  // namespace zemtally::agent
