/*
 * Builds the core settings record: member defaults, the built-in rules, then overrides from the
 * first config file found. load_config parses the TOML, converts each known key with the tomlv
 * helpers, and prefixes every error with the file path and key. Config::categorize classifies with
 * whatever rules pointer the record holds when it is called.
 */
#include "classify/core_settings.h"

#include <toml++/toml.h>

#include "classify/classifier.h"
#include "support/error.h"
#include "support/files.h"
#include "support/toml_values.h"

namespace zemtally::classify {

Config::Config() : db_path(default_db_path()) {}

std::string default_db_path() {
  // Computed once, from the home directory seen at the first call.
  static const std::string p = files::home_dir() + "/.local/share/quorval/quorval.db";
  return p;
}

std::vector<std::string> default_config_paths() {
  // The relative config.toml comes first, so a file in the working directory wins over the one in
  // the home directory.
  return {"config.toml", files::home_dir() + "/.config/quorval/config.toml"};
}

Config load_config(const std::optional<std::string>& path) {
  Config cfg;
  // Rules start as the built-ins, so a missing file or a file without [rules] still classifies.
  cfg.rules = std::make_shared<const RulesMap>(merge_rules());
  std::string candidate;
  if (path) {
    candidate = *path;
  } else {
    for (const auto& p : default_config_paths())
      if (files::is_regular_file(p)) {
        candidate = p;
        break;
      }
  }
  // An explicit path that is not a regular file also gives the defaults, with no error.
  if (candidate.empty() || !files::is_regular_file(candidate)) return cfg;

  toml::table doc;
  try {
    doc = toml::parse(tomlv::read_checked(candidate), candidate);
  } catch (const toml::parse_error& e) {
    throw Error(candidate + ": invalid TOML: " + std::string(e.description()));
  }
  // Absent keys keep their defaults; a conversion error is rethrown with path and key, as in
  // "config.toml: key 'port': ...".
  auto field = [&](const char* key, auto convert) {
    if (const toml::node* n = doc.get(key)) {
      try {
        convert(*n);
      } catch (const Error& e) {
        throw Error(candidate + ": key '" + key + "': " + e.what());
      }
    }
  };
  field("db_path", [&](const toml::node& n) { cfg.db_path = tomlv::to_text(n); });
  field("poll_interval", [&](const toml::node& n) { cfg.poll_interval = tomlv::to_number(n); });
  field("idle_threshold", [&](const toml::node& n) { cfg.idle_threshold = tomlv::to_number(n); });
  field("host", [&](const toml::node& n) { cfg.host = tomlv::to_text(n); });
  field("port", [&](const toml::node& n) { cfg.port = tomlv::to_integer(n); });
  if (const toml::node* r = doc.get("rules")) {
    if (auto t = r->as_table()) {
      try {
        // The additions extend the built-in lists rather than replacing them.
        cfg.rules = std::make_shared<const RulesMap>(merge_rules(rule_additions_from_toml(*t)));
      } catch (const Error& e) {
        throw Error(candidate + ": " + e.what());
      }
    } else {
      throw Error(candidate + ": key 'rules' must be a table, not " + tomlv::type_name(*r));
    }
  }
  return cfg;
}

std::string Config::categorize(std::string_view app, std::string_view title,
                               std::optional<std::string_view> url) const {
  // Hold the map for the whole classification, whatever replaces `rules` meanwhile.
  const RulesPtr held = rules;
  if (!held) return NEUTRAL;
  return classify::categorize(*held, app, title, url);
}

}  // namespace zemtally::classify
