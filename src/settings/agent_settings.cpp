#include "settings/agent_settings.h"

#include "settings/settings_edit.h"

#include <toml++/toml.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "classify/core_settings.h"
#include "support/os.h"
#include "support/error.h"
#include "support/files.h"
#include "support/numfmt.h"
#include "support/text.h"
#include "support/toml_values.h"

namespace fs = std::filesystem;

namespace zemtally::settings {

namespace {
#ifdef _WIN32
// The platform's places: settings roam with the account (%APPDATA%), the buffer and the
// screenshots stay on this machine (%LOCALAPPDATA%), the machine's defaults are the IT
// department's (%PROGRAMDATA%).
const std::string& config_home() {
  static const std::string s = files::roaming_app_data_dir() + "\\zemtally";
  return s;
}
const std::string& data_home() {
  static const std::string s = files::local_app_data_dir() + "\\zemtally";
  return s;
}
std::string& system_dirs_root() {
  static std::string root = files::program_data_dir();
  return root;
}
constexpr const char* SEP = "\\";
#else
const std::string& home() {
  static const std::string h = files::home_dir();
  return h;
}
const std::string& config_home() {
  static const std::string s = home() + "/.config/zemtally";
  return s;
}
const std::string& data_home() {
  static const std::string s = home() + "/.local/share/zemtally";
  return s;
}

// Where the system-wide files live; tests point it elsewhere.
std::string& system_dirs_root() {
  static std::string root = "/etc";
  return root;
}
constexpr const char* SEP = "/";
#endif
}  // namespace

void set_system_config_root_for_tests(const std::string& root) { system_dirs_root() = root; }

// A reserved top-level name (RFC 2606): never resolves, so a build without a configured
// server can never talk to a real host by accident.
const std::string& DEFAULT_SERVER_URL() {
  static const std::string s = "https://tracking.zemtally.invalid";
  return s;
}
const std::string& DEFAULT_BUFFER_PATH() {
  static const std::string s = data_home() + SEP + "agent-buffer.db";
  return s;
}
const std::string& DEFAULT_SHOTS_DIR() {
  static const std::string s = data_home() + SEP + "agent-shots";
  return s;
}
const std::string& USER_CONFIG_PATH() {
  static const std::string s = config_home() + SEP + "agent.toml";
  return s;
}
const std::string& LOCK_PATH() {
  static const std::string s = data_home() + SEP + "agent.lock";
  return s;
}

std::string user_config_path() { return USER_CONFIG_PATH(); }

bool is_default_buffer_path(const std::string& path) {
  std::error_code ec;
  auto norm = [&](const std::string& p) { return fs::absolute(os::utf8_path(p), ec).lexically_normal(); };
  return norm(path) == norm(DEFAULT_BUFFER_PATH());
}

std::string AgentConfig::categorize(std::string_view app, std::string_view title,
                                    std::optional<std::string_view> url) const {
  classify::Config c;
  c.rules = rules;
  return c.categorize(app, title, url);
}

std::vector<std::string> agent_config_candidates() {
  const std::string& etc = system_dirs_root();
#ifdef _WIN32
  // No version before this one ran on Windows: no older places to read.
  return {"agent.toml", "config.toml", USER_CONFIG_PATH(), etc + "\\zemtally\\agent.toml",
          etc + "\\zemtally\\defaults.toml"};
#else
  return {"agent.toml",
          "config.toml",
          USER_CONFIG_PATH(),
          home() + "/.config/quorval/agent.toml",
          etc + "/zemtally/agent.toml",
          etc + "/zemtally/defaults.toml",
          etc + "/quorval/agent.toml"};
#endif
}

namespace {

const toml::table* agent_section(const toml::table& doc, const std::string& file) {
  if (const toml::node* a = doc.get("agent")) {
    if (auto t = a->as_table()) return t;
    throw Error(file + ": key 'agent' must be a table, not " + tomlv::type_name(*a));
  }
  return &doc;
}

toml::table parse_toml_text(std::string_view content, const std::string& file) {
  tomlv::check_shape(content, file);
  try {
    return toml::parse(content, file);
  } catch (const toml::parse_error& e) {
    const auto& b = e.source().begin;
    throw Error(file + ": invalid TOML at line " + std::to_string(b.line) + ", column " +
                std::to_string(b.column) + ": " + std::string(e.description()));
  }
}

toml::table parse_toml_file(const std::string& file) {
  return parse_toml_text(tomlv::read_checked(file), file);
}

void apply_defaults_file(AgentConfig& cfg, const std::string& file) {
  if (!files::is_regular_file(file)) return;
  try {
    toml::table doc = parse_toml_file(file);
    const toml::table* sec = agent_section(doc, file);
    // An empty value (empty text, zero, false, an empty array or table) leaves the default.
    if (const toml::node* n = sec->get("server_url"); n && !tomlv::is_empty_value(*n))
      cfg.server_url = tomlv::to_text(*n);
  } catch (const std::exception&) {
    // The machine defaults never stop the agent.
  }
}

void apply_machine_defaults(AgentConfig& cfg) {
  apply_defaults_file(cfg, system_dirs_root() + SEP + "zemtally" + SEP + "defaults.toml");
#ifdef _WIN32
  // A per-user install's server address (its installer's SERVER_URL), beside the user's own
  // settings, which win over it.
  apply_defaults_file(cfg, config_home() + SEP + "defaults.toml");
#endif
}

void apply_settings_doc(AgentConfig& cfg, const toml::table& doc, const std::string& file) {
  const toml::table* sec = agent_section(doc, file);
  // Everything is converted into a copy first, so a bad value applies nothing.
  AgentConfig next = cfg;
  auto field = [&](const char* key, auto convert) {
    if (const toml::node* n = sec->get(key)) {
      try {
        convert(*n);
      } catch (const Error& e) {
        std::string where = sec == &doc ? key : std::string("agent.") + key;
        throw Error(file + ": key '" + where + "': " + e.what());
      }
    }
  };
  field("server_url", [&](const toml::node& n) { next.server_url = tomlv::to_text(n); });
  field("api_token", [&](const toml::node& n) { next.api_token = tomlv::to_text(n); });
  field("poll_interval", [&](const toml::node& n) { next.poll_interval = tomlv::to_number(n); });
  field("idle_threshold", [&](const toml::node& n) { next.idle_threshold = tomlv::to_number(n); });
  field("screenshots_enabled",
        [&](const toml::node& n) { next.screenshots_enabled = tomlv::to_truth(n); });
  field("screenshot_interval",
        [&](const toml::node& n) { next.screenshot_interval = tomlv::to_number(n); });
  field("screenshot_max_width",
        [&](const toml::node& n) { next.screenshot_max_width = tomlv::to_integer(n); });
  field("flush_interval", [&](const toml::node& n) { next.flush_interval = tomlv::to_number(n); });
  field("batch_size", [&](const toml::node& n) { next.batch_size = tomlv::to_integer(n); });
  field("x11_query", [&](const toml::node& n) { next.x11_query = tomlv::to_text(n); });
  // A relative folder is the settings file's, as for any other program's settings: the same
  // buffer is found from whatever working directory a command runs in.
  auto path_value = [&](const toml::node& n) {
    std::string v = tomlv::to_text(n);
    if (v.empty() || os::utf8_path(v).is_absolute()) return v;
    std::error_code ec;
    return os::path_utf8((fs::absolute(os::utf8_path(file), ec).parent_path() / os::utf8_path(v)).lexically_normal());
  };
  field("buffer_path", [&](const toml::node& n) { next.buffer_path = path_value(n); });
  field("shots_dir", [&](const toml::node& n) { next.shots_dir = path_value(n); });

  classify::RuleAdditions additions;
  if (const toml::node* r = doc.get("rules"); r && !tomlv::is_empty_value(*r)) {
    auto t = r->as_table();
    if (!t) throw Error(file + ": key 'rules' must be a table, not " + tomlv::type_name(*r));
    additions = classify::rule_additions_from_toml(*t);
  }
  try {
    next.rules = std::make_shared<const classify::RulesMap>(classify::merge_rules(additions));
  } catch (const Error& e) {
    throw Error(file + ": " + e.what());
  }
  next.config_path = file;
  cfg = std::move(next);
}

void apply_settings_file(AgentConfig& cfg, const std::string& file) {
  apply_settings_doc(cfg, parse_toml_file(file), file);
}

bool has_agent_table(const std::string& file) {
  try {
    toml::table doc = parse_toml_file(file);
    const toml::node* a = doc.get("agent");
    return a && a->is_table();
  } catch (const std::exception&) {
    return false;
  }
}

void apply_env(std::string& field, const char* name) {
  const char* v = std::getenv(name);
  if (v && *v) field = v;
}

}  // namespace

AgentConfig apply_settings_text(const AgentConfig& base, std::string_view text,
                                const std::string& file) {
  AgentConfig cfg = base;
  apply_settings_doc(cfg, parse_toml_text(text, file), file);
  return cfg;
}

AgentConfig load_agent_config(const std::optional<std::string>& path) {
  AgentConfig cfg;
  apply_machine_defaults(cfg);

  std::string chosen;
  if (path) {
    chosen = *path;
  } else {
    for (const auto& c : agent_config_candidates()) {
      if (os::utf8_path(c).filename() == "defaults.toml") continue;
      // A config.toml in the working directory may be any program's settings: it serves the
      // agent only when it has the agent's table.
      if (c == "config.toml" && files::is_regular_file(c) && !has_agent_table(c)) continue;
      if (files::is_regular_file(c)) {
        chosen = c;
        break;
      }
    }
  }
  if (!chosen.empty() && files::is_regular_file(chosen)) apply_settings_file(cfg, chosen);

  apply_env(cfg.server_url, "ZEMTALLY_SERVER_URL");
  apply_env(cfg.server_url, "QUORVAL_SERVER_URL");
  apply_env(cfg.api_token, "ZEMTALLY_API_TOKEN");
  apply_env(cfg.api_token, "QUORVAL_API_TOKEN");

  if (cfg.config_path.empty()) cfg.config_path = USER_CONFIG_PATH();
  ensure_data_dirs(&cfg);
  return cfg;
}

AgentConfig settings_in_force(AgentConfig cfg, std::vector<std::string>* notes) {
  // A value beyond its range takes the default, and one line names the key: an absurd one would
  // silently stop samples (a poll interval of years) or uploads (a batch of none).
  auto note = [&](const char* key, const std::string& value, const std::string& range,
                  const std::string& fallback) {
    if (notes)
      notes->push_back("[zemtally] settings: " + std::string(key) + " = " + value +
                       " is out of range (" + range + "); the default " + fallback + " is used");
  };
  auto seconds = [&](const char* key, double& v, double fallback, double most) {
    if (std::isfinite(v) && v > 0.0 && v <= most) return;
    note(key, format_double(v), "above 0, at most " + format_double(most) + " s",
         format_double(fallback));
    v = fallback;
  };
  seconds("poll_interval", cfg.poll_interval, DEFAULT_POLL_INTERVAL, MAX_POLL_INTERVAL);
  seconds("flush_interval", cfg.flush_interval, DEFAULT_FLUSH_INTERVAL, MAX_INTERVAL);
  seconds("screenshot_interval", cfg.screenshot_interval, DEFAULT_SCREENSHOT_INTERVAL,
          MAX_INTERVAL);
  seconds("idle_threshold", cfg.idle_threshold, DEFAULT_IDLE_THRESHOLD, MAX_INTERVAL);
  if (cfg.batch_size < 1 || cfg.batch_size > MAX_BATCH_SIZE) {
    note("batch_size", std::to_string(cfg.batch_size),
         "1 to " + std::to_string(MAX_BATCH_SIZE), std::to_string(DEFAULT_BATCH_SIZE));
    cfg.batch_size = DEFAULT_BATCH_SIZE;
  }
  if (cfg.screenshot_max_width < 1) {
    note("screenshot_max_width", std::to_string(cfg.screenshot_max_width), "at least 1",
         std::to_string(DEFAULT_SCREENSHOT_MAX_WIDTH));
    cfg.screenshot_max_width = DEFAULT_SCREENSHOT_MAX_WIDTH;
  }
  cfg.screenshot_max_width = std::min(cfg.screenshot_max_width, MAX_SCREENSHOT_WIDTH);
  if (cfg.x11_query != "native" && cfg.x11_query != "tools") {
    note("x11_query", "\"" + text::printable(cfg.x11_query, 40) + "\"", "\"native\" or \"tools\"",
         "\"native\"");
    cfg.x11_query = "native";
  }
  return cfg;
}

void ensure_data_dirs(const AgentConfig* cfg) {
  files::make_dirs(os::utf8_path(USER_CONFIG_PATH()).parent_path());
  files::make_dirs(os::utf8_path(LOCK_PATH()).parent_path());
  if (cfg) {
    files::make_dirs(os::utf8_path(cfg->buffer_path).parent_path());
    files::make_dirs(cfg->shots_dir);
  }
}

namespace {

const char* const SAVED_FILE_COMMENT = "# Auto-saved by zemtally \u2014 do not share this file";

// A TOML basic string: backslash and quote escaped, and the control characters that
// TOML forbids raw escaped its own way, so any value reads back unchanged.
std::string quote(std::string_view raw) {
  std::string s = text::sanitize_utf8(raw);
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\b': out += "\\b"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if ((c < 0x20 && c != '\t') || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04X", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

namespace {

SettingValues agent_setting_values(const AgentConfig& cfg) {
  return {
      {"server_url", quote(cfg.server_url)},
      {"api_token", quote(cfg.api_token)},
      {"poll_interval", format_double(cfg.poll_interval)},
      {"idle_threshold", format_double(cfg.idle_threshold)},
      {"screenshots_enabled", cfg.screenshots_enabled ? "true" : "false"},
      {"screenshot_interval", format_double(cfg.screenshot_interval)},
      {"flush_interval", format_double(cfg.flush_interval)},
      {"buffer_path", quote(cfg.buffer_path)},
      {"shots_dir", quote(cfg.shots_dir)},
  };
}

}  // namespace

std::string render_agent_config(const AgentConfig& cfg) {
  return set_agent_values("", agent_setting_values(cfg), SAVED_FILE_COMMENT, "");
}

std::string save_agent_config(AgentConfig& cfg, const std::optional<std::string>& path) {
  std::string dest = path && !path->empty() ? *path
                     : !cfg.config_path.empty() ? cfg.config_path
                                                : USER_CONFIG_PATH();
  files::make_dirs(os::utf8_path(dest).parent_path());
  // What else the file holds (rules, other keys and tables, comments) is the user's: kept.
  std::string existing = files::is_regular_file(dest) ? files::read_file(dest) : std::string();
  files::write_private_file(
      dest, set_agent_values(existing, agent_setting_values(cfg), SAVED_FILE_COMMENT, dest));
  cfg.config_path = dest;
  return dest;
}

void clear_saved_token(AgentConfig* cfg) {
  AgentConfig loaded;
  if (!cfg) {
    loaded = load_agent_config();
    cfg = &loaded;
  }
  cfg->api_token.clear();
  save_agent_config(*cfg);
}

}  // namespace zemtally::settings
