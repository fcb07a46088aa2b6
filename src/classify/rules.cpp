#include "config.h"

#include <toml++/toml.h>

#include "monitor.h"
#include "support/error.h"
#include "support/files.h"
#include "support/text.h"
#include "support/toml_values.h"

namespace zemtally {

bool is_valid_category(std::string_view s) {
  return s == PRODUCTIVE || s == UNPRODUCTIVE || s == NEUTRAL;
}

bool is_valid_rule_key(std::string_view s) {
  return is_valid_category(s) || s == SITES_PRODUCTIVE || s == SITES_UNPRODUCTIVE;
}

const RuleList& RulesMap::get(std::string_view key) const {
  static const RuleList empty;
  for (const auto& [k, v] : entries)
    if (k == key) return v;
  return empty;
}

const RuleList DEFAULT_PRODUCTIVE = {
    "code",          "vim",       "nvim",     "emacs",       "pycharm",     "intellij",
    "sublime",       "terminal",  "iterm",    "konsole",     "gnome-terminal", "alacritty",
    "kitty",         "jupyter",   "docker",   "kubectl",     "postman",     "dbeaver",
    "pgadmin",       "libreoffice", "word",   "excel",       "powerpoint",  "notion",
    "obsidian",      "github",    "gitlab",   "stackoverflow", "jira",      "confluence",
};

const RuleList DEFAULT_UNPRODUCTIVE = {
    "youtube", "netflix", "twitch", "hulu", "disney", "facebook", "instagram", "tiktok",
    "reddit",  "twitter", " x.com", "steam", "epicgames", "discord", "9gag", "pinterest",
};

const RuleList DEFAULT_SITES_PRODUCTIVE = {
    "docs.google.com", "drive.google.com",  // documents and file storage
    "github.com", "gitlab.com", "bitbucket.org",  // source hosting
    "stackoverflow.com",                     // programming questions
    "notion.so",                             // notes and wikis
    "figma.com",                             // interface design
    "atlassian.net", "linear.app",           // issues and planning
    "slack.com",                             // team chat
    "office.com", "microsoft.com",           // office suite and its vendor
    "chatgpt.com", "claude.ai",              // AI assistants
};

const RuleList DEFAULT_SITES_UNPRODUCTIVE = {
    "youtube.com", "netflix.com",                                              // video
    "facebook.com", "instagram.com", "reddit.com", "twitter.com", "x.com", "tiktok.com",  // social
    "twitch.tv",                                                               // live streaming
    "pinterest.com", "9gag.com",                                               // pictures, humour
};

const RulesMap& default_rules_map() {
  static const RulesMap m{{{PRODUCTIVE, DEFAULT_PRODUCTIVE},
                           {UNPRODUCTIVE, DEFAULT_UNPRODUCTIVE},
                           {SITES_PRODUCTIVE, DEFAULT_SITES_PRODUCTIVE},
                           {SITES_UNPRODUCTIVE, DEFAULT_SITES_UNPRODUCTIVE}}};
  return m;
}

RulesMap merge_rules(const RuleAdditions& user_rules) {
  RulesMap m = default_rules_map();
  for (const auto& add : user_rules) {
    if (!is_valid_rule_key(add.key)) continue;
    if (!add.needles)
      throw Error("rules: '" + add.key + "' must be a list of texts, not " + add.type);
    RuleList* list = nullptr;
    for (auto& [k, v] : m.entries)
      if (k == add.key) list = &v;
    if (!list) list = &m.entries.emplace_back(add.key, RuleList{}).second;
    list->insert(list->end(), add.needles->begin(), add.needles->end());
  }
  return m;
}

RuleAdditions rule_additions_from_toml(const toml::table& t) {
  RuleAdditions out;
  for (const auto& [k, v] : t) {
    RuleAddition a{std::string(k.str()), std::nullopt, tomlv::type_name(v)};
    if (auto arr = v.as_array()) {
      RuleList needles;
      for (const auto& el : *arr) needles.push_back(tomlv::to_text(el));
      a.needles = std::move(needles);
    } else if (auto s = v.as_string()) {
      a.needles = RuleList{s->get()};  // a lone text is one needle
    }
    out.push_back(std::move(a));
  }
  return out;
}

Config::Config() : db_path(default_db_path()) {}

std::string default_db_path() {
  static const std::string p = files::home_dir() + "/.local/share/quorval/quorval.db";
  return p;
}

std::vector<std::string> default_config_paths() {
  return {"config.toml", files::home_dir() + "/.config/quorval/config.toml"};
}

Config load_config(const std::optional<std::string>& path) {
  Config cfg;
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
  if (candidate.empty() || !files::is_regular_file(candidate)) return cfg;

  toml::table doc;
  try {
    doc = toml::parse(tomlv::read_checked(candidate), candidate);
  } catch (const toml::parse_error& e) {
    throw Error(candidate + ": invalid TOML: " + std::string(e.description()));
  }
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

}  // namespace zemtally

// ---- Classification ----

namespace zemtally {

namespace {

// A needle as matched: trimmed of white space and lower-cased. Needles are nearly always
// plain lower-case ASCII words, which need neither step, so those are used as they are.
std::string_view normalized(std::string_view needle, std::string& buf) {
  bool plain = !needle.empty();
  for (unsigned char c : needle) {
    if (c >= 0x80 || (c >= 'A' && c <= 'Z') || c <= ' ' || c == 0x7F) {
      plain = false;
      break;
    }
  }
  if (plain) return needle;
  buf = text::to_lower(text::trim(needle));
  return buf;
}

std::string_view without_leading_dots(std::string_view s) {
  while (!s.empty() && s.front() == '.') s.remove_prefix(1);
  return s;
}

}  // namespace

std::string activity_domain_(std::string_view app, std::string_view title,
                             std::optional<std::string_view> url) {
  std::string raw =
      text::trim(text::sanitize_utf8(text::utf8_prefix(url.value_or(""), CLASSIFIED_TEXT_MAX_BYTES)));
  if (raw.empty()) raw = extract_url(app, title);
  return extract_domain(raw);
}

bool domain_matches_(std::string_view domain, const RuleList& needles) {
  const std::string lowered = text::to_lower(domain);
  const std::string_view d = without_leading_dots(lowered);
  if (d.empty()) return false;
  std::string buf;
  for (const auto& needle : needles) {
    const std::string_view n = without_leading_dots(normalized(needle, buf));
    if (n.empty()) continue;
    // Equality and "ends with ." + needle are both contained in this test: a needle
    // matches its sub-domains and any longer name that holds it.
    if (d.find(n) != std::string_view::npos) return true;
  }
  return false;
}

std::string Config::categorize(std::string_view app, std::string_view title,
                               std::optional<std::string_view> url) const {
  // Hold the map for the whole classification, whatever replaces `rules` meanwhile.
  const RulesPtr held = rules;
  if (!held) return NEUTRAL;
  const RulesMap& r = *held;
  // A sample costs the same however long its texts grow.
  app = text::utf8_prefix(app, CLASSIFIED_TEXT_MAX_BYTES);
  title = text::utf8_prefix(title, CLASSIFIED_TEXT_MAX_BYTES);
  if (url) url = text::utf8_prefix(*url, CLASSIFIED_TEXT_MAX_BYTES);

  const std::string domain = activity_domain_(app, title, url);
  if (!domain.empty()) {
    if (domain_matches_(domain, r.get(SITES_UNPRODUCTIVE))) return UNPRODUCTIVE;
    if (domain_matches_(domain, r.get(SITES_PRODUCTIVE))) return PRODUCTIVE;
  }

  std::string haystack;
  haystack.reserve(app.size() + 1 + title.size());
  haystack.append(app).append(" ").append(title);
  haystack = text::to_lower(haystack);  // also replaces invalid bytes by U+FFFD

  std::string buf;
  for (const char* category : {UNPRODUCTIVE, PRODUCTIVE}) {
    for (const auto& needle : r.get(category)) {
      const std::string_view n = normalized(needle, buf);
      if (n.empty()) continue;
      if (haystack.find(n) != std::string::npos) return category;
    }
  }
  return NEUTRAL;
}

}  // namespace zemtally
