#pragma once
#include <optional>
#include <string>

#include "classify/rules.h"
#include "support/json_writer.h"

namespace zemtally::agent {

// A finite JSON number, or a string holding a finite decimal number; anything else throws
// naming `field`.
double json_number(const json::Json& v, const char* field);
// A truth value of the policy: a JSON boolean, or the text "true" or "false"; null is false.
// No value for anything else (a number, another text, an array, an object).
std::optional<bool> policy_bool(const json::Json& v);
// A short, printable form of a policy value for a log line.
std::string policy_value_preview(const json::Json& v);

// Seconds the policy may set: a value outside is kept out, the one in force stays.
inline constexpr double POLICY_SECONDS_MIN = 1.0;
inline constexpr double POLICY_SECONDS_MAX = 24 * 3600.0;

// What a server's rules may cost each sample: needles beyond these are left out.
inline constexpr size_t SERVER_NEEDLES_PER_KEY = 500;
inline constexpr size_t SERVER_NEEDLE_MAX_BYTES = 256;

// Additions from a JSON object of rule key to needles, at most SERVER_NEEDLES_PER_KEY per key
// and none longer than SERVER_NEEDLE_MAX_BYTES (a shortened needle would match titles the
// server never named). What was left out is described in `*cut` (empty when nothing was).
classify::RuleAdditions rule_additions_from_json(const json::Json& obj, std::string* cut = nullptr);
// The line to print for a clock difference (local minus server, seconds), if any.
std::optional<std::string> clock_skew_line(double skew);

}  // namespace zemtally::agent
