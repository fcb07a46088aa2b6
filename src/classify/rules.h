#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace toml { inline namespace v3 { class table; } }

namespace zemtally {

inline constexpr const char* PRODUCTIVE = "productive";
inline constexpr const char* UNPRODUCTIVE = "unproductive";
inline constexpr const char* NEUTRAL = "neutral";
inline constexpr const char* SITES_PRODUCTIVE = "sites_productive";
inline constexpr const char* SITES_UNPRODUCTIVE = "sites_unproductive";

bool is_valid_category(std::string_view s);
bool is_valid_rule_key(std::string_view s);

using RuleList = std::vector<std::string>;

// Ordered map from rule key to needles. Built once and never changed afterwards:
// whoever changes the rules builds a new map and swaps the pointer.
struct RulesMap {
  std::vector<std::pair<std::string, RuleList>> entries;

  // The list of a key; a missing key counts as an empty list.
  const RuleList& get(std::string_view key) const;
  bool operator==(const RulesMap&) const = default;
};
using RulesPtr = std::shared_ptr<const RulesMap>;

// The built-in lists, in key order: productive, unproductive, sites_productive, sites_unproductive.
const RulesMap& default_rules_map();
extern const RuleList DEFAULT_PRODUCTIVE;
extern const RuleList DEFAULT_UNPRODUCTIVE;
extern const RuleList DEFAULT_SITES_PRODUCTIVE;
extern const RuleList DEFAULT_SITES_UNPRODUCTIVE;

// One entry of user or server additions. `needles` is empty when the value was not a
// sequence of needles at all (a number, a truth value, null, a table); merging such an
// entry under a valid key is an error.
struct RuleAddition {
  std::string key;
  std::optional<RuleList> needles;
  std::string type;  // for messages when needles is empty
};
using RuleAdditions = std::vector<RuleAddition>;

// Built-ins followed by the additions; unknown keys skipped. Throws zemtally::Error
// for a valid key whose value is not a list.
RulesMap merge_rules(const RuleAdditions& user_rules = {});

// Additions read from a TOML [rules] table or a JSON object (given as text of nlohmann).
RuleAdditions rule_additions_from_toml(const toml::table& t);

// The core settings record.
struct Config {
  std::string db_path;
  double poll_interval = 5.0;
  double idle_threshold = 180.0;
  RulesPtr rules;  // null: empty map, everything neutral
  std::string host = "127.0.0.1";
  int64_t port = 8000;

  Config();
  // Classification of one sample with this record's rules: "productive", "unproductive"
  // or "neutral". Domain rules before keywords, "unproductive" before "productive".
  // Never throws; invalid UTF-8 in any text is read with U+FFFD in place of bad bytes. Only the
  // first CLASSIFIED_TEXT_MAX_BYTES of each text count.
  std::string categorize(std::string_view app, std::string_view title = {},
                         std::optional<std::string_view> url = std::nullopt) const;
};

// Private steps of classification; declared here for the tests.
// The sample's domain: of `url` when it holds more than white space, else of the URL
// or host inferred from the title; "" when there is none.
std::string activity_domain_(std::string_view app, std::string_view title,
                             std::optional<std::string_view> url = std::nullopt);
// True when the domain contains one of the needles (each trimmed, lower-cased and
// without leading dots; empty needles match nothing).
bool domain_matches_(std::string_view domain, const RuleList& needles);

std::string default_db_path();
std::vector<std::string> default_config_paths();
Config load_config(const std::optional<std::string>& path = std::nullopt);

}  // namespace zemtally
