#pragma once
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "../config.h"

namespace zemtally::agent {

// "set": present and not false, null, zero, "", [] or {}.
bool json_is_set(const nlohmann::json& v);
bool json_is_set_member(const nlohmann::json& obj, const char* key);
// A string as it is; any other value in its JSON text form.
std::string json_text(const nlohmann::json& v);
// A JSON number, or a string holding a decimal number; anything else throws naming `field`.
double json_number(const nlohmann::json& v, const char* field);
// Additions from a JSON object of rule key to needles.
RuleAdditions rule_additions_from_json(const nlohmann::json& obj);
// The line to print for a clock difference (local minus server, seconds), if any.
std::optional<std::string> clock_skew_line(double skew);

}  // namespace zemtally::agent
