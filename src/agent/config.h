#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "../config.h"  // the rules module, not this file

namespace zemtally::agent {

// Path constants, computed once from the home directory.
const std::string& DEFAULT_SERVER_URL();
const std::string& DEFAULT_BUFFER_PATH();
const std::string& DEFAULT_SHOTS_DIR();
const std::string& USER_CONFIG_PATH();
const std::string& LOCK_PATH();
inline constexpr const char* MACHINE_DEFAULTS_PATH = "/etc/zemtally/defaults.toml";

struct AgentConfig {
  std::string server_url = DEFAULT_SERVER_URL();
  std::string api_token;
  double poll_interval = 5.0;
  double idle_threshold = 180.0;
  bool screenshots_enabled = true;
  double screenshot_interval = 300.0;
  int64_t screenshot_max_width = 1920;
  double flush_interval = 30.0;
  int64_t batch_size = 200;
  std::string buffer_path = DEFAULT_BUFFER_PATH();
  std::string shots_dir = DEFAULT_SHOTS_DIR();
  RulesPtr rules = std::make_shared<const RulesMap>(merge_rules());
  std::string config_path;

  bool is_signed_in() const { return !api_token.empty() && !server_url.empty(); }
  std::string categorize(std::string_view app, std::string_view title = {},
                         std::optional<std::string_view> url = std::nullopt) const;
};

AgentConfig load_agent_config(const std::optional<std::string>& path = std::nullopt);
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

// Tests point the system-wide settings folder (normally /etc) at a folder of their own.
void set_system_config_root_for_tests(const std::string& root);

}  // namespace zemtally::agent
