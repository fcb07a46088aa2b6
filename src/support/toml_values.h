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

}  // namespace zemtally::tomlv
