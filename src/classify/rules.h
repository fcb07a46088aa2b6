#pragma once
// What classification works with: the categories, the rule keys, the built-in rule lists
// and the merge of user or server additions into them.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace toml { inline namespace v3 { class table; } }

namespace zemtally::classify {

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

}  // namespace zemtally::classify
