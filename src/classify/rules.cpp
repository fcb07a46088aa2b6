/*
 * Defines the categories, the rule keys, the built-in needle lists and the merge of additions into
 * them. merge_rules copies the built-in map and appends each addition's needles to its key's list;
 * rule_additions_from_toml turns a TOML table into such additions. A RulesMap is a short vector of
 * pairs, searched linearly.
 */
#include "classify/rules.h"

#include <toml++/toml.h>

#include "support/error.h"
#include "support/toml_values.h"

namespace zemtally::classify {

bool is_valid_category(std::string_view s) {
  return s == PRODUCTIVE || s == UNPRODUCTIVE || s == NEUTRAL;
}

bool is_valid_rule_key(std::string_view s) {
  return is_valid_category(s) || s == SITES_PRODUCTIVE || s == SITES_UNPRODUCTIVE;
}

// A missing key returns a static empty list, so the reference stays valid for the whole program.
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

// Built on the first call; merge_rules starts from a copy of it.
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
    // Unknown keys are skipped before the type check, so a bad value under an unknown key is no
    // error.
    if (!is_valid_rule_key(add.key)) continue;
    if (!add.needles)
      throw Error("rules: '" + add.key + "' must be a list of texts, not " + add.type);
    RuleList* list = nullptr;
    for (auto& [k, v] : m.entries)
      if (k == add.key) list = &v;
    // A valid key absent from the built-ins, such as "neutral", is appended after them.
    if (!list) list = &m.entries.emplace_back(add.key, RuleList{}).second;
    // Duplicates are kept: adding "vim" to productive lists it twice.
    list->insert(list->end(), add.needles->begin(), add.needles->end());
  }
  return m;
}

RuleAdditions rule_additions_from_toml(const toml::table& t) {
  RuleAdditions out;
  for (const auto& [k, v] : t) {
    // The type name is recorded for every entry so that merge_rules can report a non-list value.
    RuleAddition a{std::string(k.str()), std::nullopt, tomlv::type_name(v)};
    if (auto arr = v.as_array()) {
      RuleList needles;
      for (const auto& el : *arr) needles.push_back(tomlv::to_text(el));
      a.needles = std::move(needles);
    } else if (auto s = v.as_string()) {
      // Any other type leaves needles unset, which merge_rules rejects only under a valid key.
      a.needles = RuleList{s->get()};  // a lone text is one needle
    }
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace zemtally::classify
