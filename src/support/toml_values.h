#pragma once
#include <cstdint>
#include <string>

#include <toml++/toml.h>

namespace zemtally::tomlv {

// The four conversions of settings values. Each throws zemtally::Error with a short
// reason when the value cannot be converted; callers add the file and key.
std::string to_text(const toml::node& n);
double to_number(const toml::node& n);
int64_t to_integer(const toml::node& n);
bool to_truth(const toml::node& n);

// "empty" in the settings sense: false, 0, empty string, empty array or table.
bool is_empty_value(const toml::node& n);

// A readable name of the node's type, for messages.
std::string type_name(const toml::node& n);

// Bounds on a settings text, far beyond any real file: the parser's memory grows with the
// size, and its stack with the nesting (dotted keys, tables, arrays).
inline constexpr std::size_t MAX_TEXT_BYTES = 1024 * 1024;
inline constexpr int MAX_DEPTH = 64;

// Throws zemtally::Error naming `file` when the text is larger or nests deeper than the bounds;
// to be called before parsing it.
void check_shape(std::string_view text, const std::string& file);
// The file's text, refused as check_shape does, and before reading it when it is too large.
std::string read_checked(const std::string& file);

}  // namespace zemtally::tomlv
