#pragma once
#include <optional>
#include <string>

#include "../config.h"
#include "support/json_writer.h"

namespace zemtally::agent {

// A string as it is; any other value in its JSON text form.
std::string json_text(const json::Json& v);
// A finite JSON number, or a string holding a finite decimal number; anything else throws
// naming `field`.
double json_number(const json::Json& v, const char* field);
// Additions from a JSON object of rule key to needles.
RuleAdditions rule_additions_from_json(const json::Json& obj);
// The line to print for a clock difference (local minus server, seconds), if any.
std::optional<std::string> clock_skew_line(double skew);

}  // namespace zemtally::agent
