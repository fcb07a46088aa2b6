#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "classify/rules.h"

namespace zemtally::settings {

// Path constants, computed once from the home directory.
const std::string& DEFAULT_SERVER_URL();
const std::string& DEFAULT_BUFFER_PATH();
const std::string& DEFAULT_SHOTS_DIR();
const std::string& USER_CONFIG_PATH();
const std::string& LOCK_PATH();
// Whether `path` names the agent's own buffer place (DEFAULT_BUFFER_PATH), however written.
bool is_default_buffer_path(const std::string& path);
#ifdef _WIN32
// Under %PROGRAMDATA% (normally C:\ProgramData).
inline constexpr const char* MACHINE_DEFAULTS_PATH = "C:\\ProgramData\\zemtally\\defaults.toml";
#else
inline constexpr const char* MACHINE_DEFAULTS_PATH = "/etc/zemtally/defaults.toml";
#endif

inline constexpr double DEFAULT_POLL_INTERVAL = 5.0;
inline constexpr double DEFAULT_SCREENSHOT_INTERVAL = 300.0;
inline constexpr int64_t DEFAULT_SCREENSHOT_MAX_WIDTH = 1920;
inline constexpr double DEFAULT_FLUSH_INTERVAL = 30.0;
inline constexpr double DEFAULT_IDLE_THRESHOLD = 180.0;
inline constexpr int64_t DEFAULT_BATCH_SIZE = 200;
// The largest values in force: beyond them a setting is a mistake, not a choice.
inline constexpr double MAX_POLL_INTERVAL = 3600.0;
inline constexpr double MAX_INTERVAL = 86400.0;
inline constexpr int64_t MAX_BATCH_SIZE = 10000;

// Where a setting's value came from, weakest first.
enum class Source { built_in, machine_defaults, settings_file, environment, user_policy, machine_policy };
// The words `status` shows: "default", "defaults file", "settings file", "environment",
// "user policy", "machine policy".
const char* source_name(Source s);

struct AgentConfig {
  std::string server_url = DEFAULT_SERVER_URL();
  std::string api_token;
  double poll_interval = DEFAULT_POLL_INTERVAL;
  double idle_threshold = DEFAULT_IDLE_THRESHOLD;
  bool screenshots_enabled = true;
  double screenshot_interval = DEFAULT_SCREENSHOT_INTERVAL;
  int64_t screenshot_max_width = DEFAULT_SCREENSHOT_MAX_WIDTH;
  double flush_interval = DEFAULT_FLUSH_INTERVAL;
  int64_t batch_size = DEFAULT_BATCH_SIZE;
  std::string buffer_path = DEFAULT_BUFFER_PATH();
  std::string shots_dir = DEFAULT_SHOTS_DIR();
  classify::RulesPtr rules = std::make_shared<const classify::RulesMap>(classify::merge_rules());
  std::string config_path;
  // How an X11 session is asked: "native" (the X server itself) or "tools" (xdotool, xprop and
  // xprintidle as processes).
  std::string x11_query = "native";
  // Where each value came from, by settings key; a key not named here has its built-in value.
  std::map<std::string, Source, std::less<>> origins;
  // Lines about what loading ignored (a policy value that cannot be used), for whoever reports.
  std::vector<std::string> load_notes;

  Source origin(std::string_view key) const {
    auto it = origins.find(key);
    return it == origins.end() ? Source::built_in : it->second;
  }
  bool is_signed_in() const { return !api_token.empty() && !server_url.empty(); }
  std::string categorize(std::string_view app, std::string_view title = {},
                         std::optional<std::string_view> url = std::nullopt) const;
};

AgentConfig load_agent_config(const std::optional<std::string>& path = std::nullopt);

// Widest screenshot the agent keeps: no screen is wider (X11 and Windows coordinates are 16-bit).
inline constexpr int64_t MAX_SCREENSHOT_WIDTH = 32767;

// The record with the values the agent works with. Loading keeps what the file says; a poll,
// flush or screenshot interval or an idle threshold that is not a positive finite number or
// beyond its bound (MAX_POLL_INTERVAL, MAX_INTERVAL), a batch size outside 1..MAX_BATCH_SIZE,
// and a widest screenshot below 1 pixel take their defaults instead, each with a line in
// `notes`; a widest screenshot beyond any screen is capped at MAX_SCREENSHOT_WIDTH (so it never
// wraps when made an int).
AgentConfig settings_in_force(AgentConfig cfg, std::vector<std::string>* notes = nullptr);
std::string save_agent_config(AgentConfig& cfg, const std::optional<std::string>& path = std::nullopt);
void clear_saved_token(AgentConfig* cfg = nullptr);
void ensure_data_dirs(const AgentConfig* cfg = nullptr);
std::string user_config_path();

// The record `base` with the settings of one file's text applied over it, as loading that file
// does (no environment, no machine defaults, no folders created). Throws zemtally::Error
// naming `file` for text that is not TOML or a value that cannot be converted.
AgentConfig apply_settings_text(const AgentConfig& base, std::string_view text,
                                const std::string& file);

// The settings file's text for a record (the exact lines a save writes).
std::string render_agent_config(const AgentConfig& cfg);

// The search candidates for the agent settings file, in order.
std::vector<std::string> agent_config_candidates();

// Settings that IT sets for every user of a machine (Group Policy, an MDM): the values of
// HKLM\SOFTWARE\Policies\Zemtally\Agent, and below them the user's policies under HKCU,
// named as the settings file's keys. Policies win over the user's file and the environment.
inline constexpr const char* POLICY_KEY = "SOFTWARE\\Policies\\Zemtally\\Agent";
// The keys a policy may set; the token and the per-user folders are never taken from one.
inline constexpr const char* POLICY_SETTINGS[] = {
    "server_url",          "poll_interval",        "idle_threshold", "screenshots_enabled",
    "screenshot_interval", "screenshot_max_width", "flush_interval", "batch_size"};

// One value of a policy key as the system holds it: a text (REG_SZ, REG_EXPAND_SZ), a number
// (REG_DWORD, REG_QWORD), or another kind, named.
struct PolicyValue {
  enum class Kind { text, number, other };
  Kind kind = Kind::other;
  std::string text;      // text; for other, the kind's name ("REG_BINARY")
  uint64_t number = 0;   // number
};
using PolicyValues = std::vector<std::pair<std::string, PolicyValue>>;
// The values of the machine's (true) or the user's (false) policy key; none on a system
// without policies, or when the key is missing.
PolicyValues read_policies(bool machine);
// Tests stand in for the registry, on every system; an empty function restores it.
void set_policy_source_for_tests(std::function<PolicyValues(bool machine)> source);

// Tests point the system-wide settings folder (normally /etc) at a folder of their own.
void set_system_config_root_for_tests(const std::string& root);

}  // namespace zemtally::settings
