#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zemtally::settings {

// Keys and their values written as TOML (quoted strings, floats, booleans), in order.
using SettingValues = std::vector<std::pair<std::string, std::string>>;

// The text of a settings file after setting `values` where the agent reads them: in its
// `[agent]` table, or at the top level when the file keeps the agent's keys there. Every other
// byte stays as it was: other keys of the table, other tables, comments, blank lines. Keys that
// are missing are added (the table too, when the file has none). The file begins with
// `first_line` (a comment), added when it is not already there. An empty text gives a new file.
// Throws zemtally::Error naming `file` when the text is not valid TOML or the result would not
// read back the same values.
std::string set_agent_values(std::string_view text, const SettingValues& values,
                             std::string_view first_line, const std::string& file);

}  // namespace zemtally::settings
