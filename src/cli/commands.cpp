#include "cli/commands.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <sstream>

#include "agent/agent.h"
#include "store/buffer.h"
#include "store/history.h"
#include "cli/instance_lock.h"
#include "cli/private_data.h"
#include "platform/backend.h"
#include "settings/agent_settings.h"
#include "support/clock.h"
#include "support/error.h"
#include "support/files.h"
#include "support/log.h"
#include "support/numfmt.h"
#include "support/os.h"
#include "support/text.h"
#include "sync/client.h"
#include "ui/login_ui.h"
#include "ui/tray.h"
#ifdef _WIN32
#include "ui/windows/win_tray.h"
#endif

namespace fs = std::filesystem;

namespace zemtally::cli {

using agent::Agent;
using store::AgentBuffer;
using store::OpenPolicy;
using store::SetAside;
using settings::AgentConfig;
using sync::Json;
using sync::ServerClient;
using sync::is_set;
using store::DayHistory;
using store::day_history;
using store::local_day;
using store::render_history_json;
using store::render_history_text;
using store::set_aside_files;
using settings::clear_saved_token;
using ui::show_login;
using settings::is_default_buffer_path;
using settings::load_agent_config;
using settings::settings_in_force;

bool token_refused(long status) { return status == 401 || status == 403; }

bool ensure_signed_in(AgentConfig& cfg, bool force_login, std::string* offline_cause) {
  // Such a token cannot go into a request header: no server call could be made with it.
  const std::string_view unsendable("\r\n\0", 3);
  if (!force_login && cfg.api_token.find_first_of(unsendable) != std::string::npos) {
    log_line("[zemtally] the saved API token holds a line break or NUL character and cannot be "
             "used \u2014 please sign in again");
    cfg.api_token.clear();
  }
  if (force_login || !cfg.is_signed_in()) return show_login(cfg);
  // Any decoded answer means the token was taken, even one that is no policy object. The start
  // waits briefly: a server that does not answer in time is asked again once tracking runs.
  ServerClient client(cfg.server_url, cfg.api_token, SIGN_IN_CHECK_TIMEOUT);
  client.request_limit = SIGN_IN_CHECK_TIMEOUT;
  if (client.ping_any()) return true;
  const sync::CallFailure failure = client.last_failure();
  if (token_refused(failure.status)) {
    log_line("[zemtally] session expired \u2014 please sign in again");
    cfg.api_token.clear();
    return show_login(cfg);
  }
  // No network yet, a server that is down or busy, an answer that is not the server's: none of
  // it says the token is bad. Tracking starts with it and records offline; the uploads follow
  // once the server answers.
  log_line("[zemtally] the server could not be asked (" + text::printable(failure.text, 300) +
           "); tracking starts offline with the saved sign-in");
  if (offline_cause) *offline_cause = failure.text;
  return true;
}

int cmd_run(const Args& a) {
  if (!acquire_single_instance()) {
    // An agent that shows no icon (started with --no-tray, or where no tray can be shown) is
    // not to be looked for in the notification area.
    if (running_instance_tray() == false)
      log_line("[zemtally] already running without a tray icon (started headless); stop it "
               "before starting another.");
    else
      log_line("[zemtally] already running (tray). Open the ZEM tray icon.");
    return 0;
  }
  // Started at login, the agent's output is seen by no one: its lines go to a file as well.
  // Only this command keeps it: one writer, the holder of the instance lock.
  start_log_file(default_log_path());
  AgentConfig cfg = load_agent_config(a.config);
  // Installations from before everything was private: once, the first time this runs.
  if (auto [dirs, changed] = make_existing_data_private(cfg); dirs + changed > 0)
    log_line("[zemtally] made the agent's local data private to you: " + std::to_string(dirs) +
             (dirs == 1 ? " folder" : " folders") + " and " + std::to_string(changed) +
             (changed == 1 ? " file" : " files") + " were readable by other users");
  std::string offline_cause;
  if (!a.no_login) {
    // A sign-in saves into the file this run reads again: the one given with -c, also when it
    // does not exist yet (else the token would go to another file and this run start without).
    if (a.config && !a.config->empty()) cfg.config_path = *a.config;
    if (!ensure_signed_in(cfg, a.login, &offline_cause)) {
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
  platform::set_x11_query(cfg.x11_query);
  add_log_secret(cfg.api_token);
  Agent agent(std::move(cfg));
  // Said once: the agent's own policy requests do not tell the same cause again.
  if (!offline_cause.empty()) agent.told_policy_failure(offline_cause);
  agent::SurfaceMaker tray;
#ifdef _WIN32
  if (!a.no_tray)
    tray = [](Agent& shown) -> std::shared_ptr<ui::StatusSurface> {
      return std::make_shared<ui::windows::WindowsTray>(shown);
    };
#else
  if (!a.no_tray)
    tray = [](Agent& shown) -> std::shared_ptr<ui::StatusSurface> {
      if (!ui::tray_available()) {
        log_line(std::string("[quorval-agent] tray unavailable (install ") + ui::tray_package() +
                 "); running headless");
        return nullptr;
      }
      return std::make_shared<ui::AgentTray>(shown);
    };
#endif
  agent.on_started = [](bool tray_shown) { note_instance_tray(tray_shown); };
  agent.run(tray);
  return 0;
}

int cmd_flush(const Args& a) {
  Agent agent(load_agent_config(a.config));
  // Asked for by hand: worth waiting longer for the running agent's own sync to end.
  std::pair<int64_t, int64_t> sent;
  if (a.retry_set_aside) {
    // What the server refused for good goes again, after what is pending.
    sync::Uploader again(agent.buffer, agent.client, agent.settings().batch_size);
    sync::FlushPace pace;
    pace.retry_set_aside = true;
    auto o = again.flush(30.0, pace, agent.shot_blur());
    sent = {o.activities, o.screenshots};
  } else {
    sent = agent.flush(30.0);
  }
  auto [activities, screenshots] = sent;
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

// "2026-12-17 14:03:05" in local time.
std::string local_date_time(double ts) {
  std::time_t t = static_cast<std::time_t>(std::floor(ts));
  std::tm tm{};
  if (!std::isfinite(ts) || !os::local_time(t, tm)) return "?";
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// The screenshots in force and where that comes from: the settings can only turn them off;
// otherwise the last policy the server sent, which the buffer keeps; before any, none are taken.
std::string screenshots_in_force(const AgentConfig& cfg,
                                 const std::optional<store::ShotSettings>& policy,
                                 const std::optional<double>& since) {
  if (!cfg.screenshots_enabled)
    return "off (every " + whole_seconds(cfg.screenshot_interval) + "s), by the settings";
  if (!policy)
    return "off until the server's policy allows them (settings: on, every " +
           whole_seconds(cfg.screenshot_interval) + "s)";
  return std::string(policy->enabled ? "on" : "off") + " (every " +
         whole_seconds(policy->interval) + "s), by the server's policy of " +
         local_date_time(since.value_or(0.0));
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
OpenPolicy looking_buffer_policy(const std::string& path, bool on_stderr = false) {
  OpenPolicy p;
  p.set_aside_damaged = true;
  p.own_path = is_default_buffer_path(path);
  p.on_set_aside = [on_stderr](const SetAside& s) {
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

}  // namespace

int cmd_history(const Args& a) {
  AgentConfig cfg = load_agent_config(a.config);
  auto day = local_day(a.date.value_or("today"), wall_now());
  if (!day) throw Error("invalid date: " + a.date.value_or(""));
  AgentBuffer buffer(cfg.buffer_path, looking_buffer_policy(cfg.buffer_path, true));
  DayHistory h = day_history(buffer, *day);
  buffer.close();
  std::string out = a.json ? render_history_json(h) : render_history_text(h);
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
  const double now = wall_now();
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string x; std::getline(fields, x, '\t');) f.push_back(x);
    if (f.size() == 2 && f[0] == "pid") {
      // Written by an agent that has ended: nothing is scheduled any more.
      if (!os::process_alive(static_cast<long>(std::atoll(f[1].c_str())))) return;
      continue;
    }
    if (f.size() != 3 || f[2].empty()) continue;
    const char* label = f[0] == "policy" ? "next policy fetch : " : "next upload       : ";
    std::printf("%s%s (%s)\n", label, wait_text(std::atof(f[1].c_str()) - now).c_str(),
                text::sanitize_utf8(f[2]).c_str());
  }
}

// Where each setting's value came from, one line per source, the strongest first: "machine
// policy    : poll_interval = 10.0, server_url = https://...". The token's value is never shown.
void print_setting_sources(const AgentConfig& cfg) {
  using settings::Source;
  std::vector<std::pair<std::string, std::string>> keys = {
      {"server_url", cfg.server_url},
      {"api_token", ""},
      {"poll_interval", format_double(cfg.poll_interval)},
      {"idle_threshold", format_double(cfg.idle_threshold)},
      {"screenshots_enabled", cfg.screenshots_enabled ? "true" : "false"},
      {"screenshot_interval", format_double(cfg.screenshot_interval)},
      {"screenshot_max_width", std::to_string(cfg.screenshot_max_width)},
      {"flush_interval", format_double(cfg.flush_interval)},
      {"batch_size", std::to_string(cfg.batch_size)},
      {"buffer_path", cfg.buffer_path},
      {"shots_dir", cfg.shots_dir}};
  for (const auto& [key, source] : cfg.origins) {  // settings this list does not name
    (void)source;
    if (std::none_of(keys.begin(), keys.end(), [&](const auto& k) { return k.first == key; }))
      keys.emplace_back(key, "");
  }
  for (Source s : {Source::machine_policy, Source::user_policy, Source::environment,
                   Source::settings_file, Source::machine_defaults, Source::built_in}) {
    std::string line;
    for (const auto& [key, value] : keys) {
      if (cfg.origin(key) != s) continue;
      if (!line.empty()) line += ", ";
      line += key;
      if (s != Source::built_in && key != "api_token" && !value.empty())
        line += " = " + text::printable(value, 200);
    }
    if (line.empty()) continue;
    std::string label = s == Source::built_in ? "defaults" : settings::source_name(s);
    label.resize(std::max<size_t>(label.size(), 18), ' ');
    std::printf("%s: %s\n", label.c_str(), line.c_str());
  }
}

int cmd_status(const Args& a) {
  std::vector<std::string> notes;
  AgentConfig cfg = settings_in_force(load_agent_config(a.config), &notes);
  // On the error stream: the report itself keeps its lines.
  for (const auto& n : notes) std::fprintf(stderr, "%s\n", n.c_str());
  std::pair<int64_t, int64_t> pending;
  std::optional<store::ShotSettings> shot_policy;
  std::optional<double> shot_policy_at;
  store::SetAsideSummary refused;
  {
    AgentBuffer buffer(cfg.buffer_path, looking_buffer_policy(cfg.buffer_path));
    pending = buffer.pending_counts();
    shot_policy = buffer.remembered_shot_settings();
    shot_policy_at = buffer.remembered_shot_settings_at();
    refused = buffer.set_aside_summary();
    buffer.close();
  }
  std::printf("server            : %s\n", cfg.server_url.c_str());
  std::printf("signed in         : %s\n", cfg.is_signed_in() ? "yes" : "no");
  std::printf("token set         : %s\n", cfg.api_token.empty() ? "no" : "yes");
  std::printf("config            : %s\n", cfg.config_path.c_str());
  std::printf("screenshots       : %s\n",
              screenshots_in_force(cfg, shot_policy, shot_policy_at).c_str());
  std::printf("buffer            : %s\n", cfg.buffer_path.c_str());
  std::printf("pending activities: %lld\n", static_cast<long long>(pending.first));
  std::printf("pending screenshots: %lld\n", static_cast<long long>(pending.second));
  if (refused.activities + refused.screenshots > 0) {
    auto n = [](int64_t k, const char* one, const char* many) {
      return std::to_string(k) + " " + (k == 1 ? one : many);
    };
    std::printf("refused by server : %s and %s set aside, kept and not sent again "
                "('flush --retry-set-aside' sends them)\n",
                n(refused.activities, "activity", "activities").c_str(),
                n(refused.screenshots, "screenshot", "screenshots").c_str());
    if (refused.latest) {
      std::string why = "HTTP " + std::to_string(refused.latest->status);
      if (!refused.latest->reason.empty())
        why += ": " + text::printable(refused.latest->reason, 160);
      std::printf("last refusal      : %s at %s\n", why.c_str(),
                  local_date_time(refused.latest->at).c_str());
    }
  }
  print_next_sync(cfg.buffer_path);
  for (const auto& aside : set_aside_files(cfg.buffer_path))
    std::printf("set aside         : %s\n", aside.c_str());
  std::printf("log               : %s\n", default_log_path().c_str());
  print_setting_sources(cfg);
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

}  // namespace zemtally::cli
