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

const char* source_name(Source s) {
  switch (s) {
    case Source::built_in: return "default";
    case Source::machine_defaults: return "defaults file";
    case Source::settings_file: return "settings file";
    case Source::environment: return "environment";
    case Source::user_policy: return "user policy";
    case Source::machine_policy: return "machine policy";
  }
  return "default";
}

namespace {

std::function<PolicyValues(bool)>& policy_source_for_tests() {
  static std::function<PolicyValues(bool)> f;
  return f;
}

}  // namespace

void set_policy_source_for_tests(std::function<PolicyValues(bool machine)> source) {
  policy_source_for_tests() = std::move(source);
}

PolicyValues read_policies(bool machine) {
  if (const auto& f = policy_source_for_tests()) return f(machine);
  PolicyValues out;
#ifdef _WIN32
  for (auto& [name, v] : os::registry_values(machine, POLICY_KEY)) {
    PolicyValue p;
    switch (v.type) {
      case os::RegistryValue::Type::text:
        p.kind = PolicyValue::Kind::text;
        p.text = std::move(v.text);
        break;
      case os::RegistryValue::Type::number:
        p.kind = PolicyValue::Kind::number;
        p.number = v.number;
        break;
      default:
        p.kind = PolicyValue::Kind::other;
        p.text = std::move(v.text);
    }
    out.emplace_back(std::move(name), std::move(p));
  }
#else
  (void)machine;
#endif
  return out;
}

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
    if (const toml::node* n = sec->get("server_url"); n && !tomlv::is_empty_value(*n)) {
      cfg.server_url = tomlv::to_text(*n);
      cfg.origins["server_url"] = Source::machine_defaults;
    }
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
        next.origins[key] = Source::settings_file;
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

void apply_env(AgentConfig& cfg, std::string AgentConfig::*field, const char* key, const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return;
  cfg.*field = v;
  cfg.origins[key] = Source::environment;
}

// Why a value of a setting cannot be in force, or empty: an absurd one would silently stop
// samples (a poll interval of years) or uploads (a batch of none).
std::string range_problem(std::string_view key, double v) {
  auto seconds = [&](double most) -> std::string {
    if (std::isfinite(v) && v > 0.0 && v <= most) return "";
    return "above 0, at most " + format_double(most) + " s";
  };
  if (key == "poll_interval") return seconds(MAX_POLL_INTERVAL);
  if (key == "flush_interval" || key == "screenshot_interval" || key == "idle_threshold")
    return seconds(MAX_INTERVAL);
  if (key == "batch_size")
    return v >= 1 && v <= static_cast<double>(MAX_BATCH_SIZE) ? "" : "1 to " + std::to_string(MAX_BATCH_SIZE);
  if (key == "screenshot_max_width") return v >= 1 ? "" : "at least 1";
  return "";
}

std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// A switch as IT departments set it: a number (0 off, anything else on), or its text form, or
// the words true and false. Not the settings file's looser reading, where the text "false"
// would count as on.
std::optional<bool> policy_switch(const PolicyValue& v) {
  if (v.kind == PolicyValue::Kind::number) return v.number != 0;
  if (v.kind != PolicyValue::Kind::text) return std::nullopt;
  const std::string t = ascii_lower(text::trim(v.text));
  if (t == "true") return true;
  if (t == "false") return false;
  if (t.empty() || t.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return t.find_first_not_of('0') != std::string::npos;
}

// The values of one scope's policy key over the record: each one that can be used wins over
// what the record holds; one that cannot (wrong kind, not a number, out of range) is left out
// with a line in load_notes, and the weaker source's value stands.
void apply_policies(AgentConfig& cfg, const PolicyValues& values, Source source) {
  const std::string where =
      std::string(source == Source::machine_policy ? "HKLM\\" : "HKCU\\") + POLICY_KEY;
  for (const auto& entry : values) {
    // Named, not bound: a lambda below captures them (clang before 16 cannot capture bindings).
    const std::string& raw_name = entry.first;
    const auto& v = entry.second;
    const std::string key = ascii_lower(raw_name);  // the registry's names ignore case
    const auto* known = std::find_if(std::begin(POLICY_SETTINGS), std::end(POLICY_SETTINGS),
                                     [&](const char* k) { return key == k; });
    if (known == std::end(POLICY_SETTINGS)) continue;  // not a setting a policy may set
    const std::string shown = v.kind == PolicyValue::Kind::number ? std::to_string(v.number)
                              : v.kind == PolicyValue::Kind::text
                                  ? "\"" + text::printable(v.text) + "\""
                                  : "(" + v.text + ")";
    auto ignore = [&](const std::string& why) {
      cfg.load_notes.push_back("[zemtally] policy " + where + "\\" + raw_name + " = " + shown +
                               " is ignored: " + why);
    };
    if (v.kind == PolicyValue::Kind::other) {
      ignore("a " + v.text + " value is not read (REG_SZ or REG_DWORD)");
      continue;
    }
    if (key == "server_url") {
      if (v.kind != PolicyValue::Kind::text) {
        ignore("an address is text (REG_SZ)");
        continue;
      }
      if (text::trim(v.text).empty()) continue;  // an empty policy sets nothing
      cfg.server_url = text::trim(v.text);
    } else if (key == "screenshots_enabled") {
      auto on = policy_switch(v);
      if (!on) {
        ignore("not a switch (1 on, 0 off)");
        continue;
      }
      cfg.screenshots_enabled = *on;
    } else {
      // Numbers as the settings file reads them, text forms included, then the same bounds.
      double value = 0;
      try {
        std::unique_ptr<toml::node> node;
        if (v.kind == PolicyValue::Kind::text)
          node = std::make_unique<toml::value<std::string>>(v.text);
        else if (v.number <= static_cast<uint64_t>(INT64_MAX))
          node = std::make_unique<toml::value<int64_t>>(static_cast<int64_t>(v.number));
        else
          throw Error("too large");
        const bool whole = key == "batch_size" || key == "screenshot_max_width";
        value = whole ? static_cast<double>(tomlv::to_integer(*node)) : tomlv::to_number(*node);
        if (std::string range = range_problem(key, value); !range.empty())
          throw Error("out of range (" + range + ")");
        if (key == "poll_interval") cfg.poll_interval = value;
        else if (key == "idle_threshold") cfg.idle_threshold = value;
        else if (key == "screenshot_interval") cfg.screenshot_interval = value;
        else if (key == "flush_interval") cfg.flush_interval = value;
        else if (key == "batch_size") cfg.batch_size = tomlv::to_integer(*node);
        else if (key == "screenshot_max_width")
          cfg.screenshot_max_width = std::min(tomlv::to_integer(*node), MAX_SCREENSHOT_WIDTH);
      } catch (const Error& e) {
        ignore(e.what());
        continue;
      }
    }
    cfg.origins[key] = source;
  }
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

  apply_env(cfg, &AgentConfig::server_url, "server_url", "ZEMTALLY_SERVER_URL");
  apply_env(cfg, &AgentConfig::server_url, "server_url", "QUORVAL_SERVER_URL");
  apply_env(cfg, &AgentConfig::api_token, "api_token", "ZEMTALLY_API_TOKEN");
  apply_env(cfg, &AgentConfig::api_token, "api_token", "QUORVAL_API_TOKEN");
  // IT's settings last: a user can change the file and the environment, not the policies.
  apply_policies(cfg, read_policies(false), Source::user_policy);
  apply_policies(cfg, read_policies(true), Source::machine_policy);

  if (cfg.config_path.empty()) cfg.config_path = USER_CONFIG_PATH();
  ensure_data_dirs(&cfg);
  return cfg;
}

AgentConfig settings_in_force(AgentConfig cfg, std::vector<std::string>* notes) {
  // What loading left out is told once, by whoever first puts the record in force.
  if (notes) notes->insert(notes->end(), cfg.load_notes.begin(), cfg.load_notes.end());
  cfg.load_notes.clear();
  // A value beyond its range takes the default, and one line names the key.
  auto note = [&](const char* key, const std::string& value, const std::string& range,
                  const std::string& fallback) {
    if (notes)
      notes->push_back("[zemtally] settings: " + std::string(key) + " = " + value +
                       " is out of range (" + range + "); the default " + fallback + " is used");
    cfg.origins.erase(key);
  };
  auto seconds = [&](const char* key, double& v, double fallback) {
    std::string range = range_problem(key, v);
    if (range.empty()) return;
    note(key, format_double(v), range, format_double(fallback));
    v = fallback;
  };
  seconds("poll_interval", cfg.poll_interval, DEFAULT_POLL_INTERVAL);
  seconds("flush_interval", cfg.flush_interval, DEFAULT_FLUSH_INTERVAL);
  seconds("screenshot_interval", cfg.screenshot_interval, DEFAULT_SCREENSHOT_INTERVAL);
  seconds("idle_threshold", cfg.idle_threshold, DEFAULT_IDLE_THRESHOLD);
  if (std::string range = range_problem("batch_size", static_cast<double>(cfg.batch_size));
      !range.empty()) {
    note("batch_size", std::to_string(cfg.batch_size), range, std::to_string(DEFAULT_BATCH_SIZE));
    cfg.batch_size = DEFAULT_BATCH_SIZE;
  }
  if (std::string range =
          range_problem("screenshot_max_width", static_cast<double>(cfg.screenshot_max_width));
      !range.empty()) {
    note("screenshot_max_width", std::to_string(cfg.screenshot_max_width), range,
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
  SettingValues all = {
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
  // A policy's value is IT's, not the user's: the file keeps what it says for that key, so the
  // user's own value is back when the policy goes.
  std::erase_if(all, [&](const auto& kv) {
    Source s = cfg.origin(kv.first);
    return s == Source::user_policy || s == Source::machine_policy;
  });
  return all;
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
