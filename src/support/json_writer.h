#pragma once
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace zemtally::json {

// JSON values as the agent builds and reads them: objects keep their members in insertion order.
using Json = nlohmann::ordered_json;

// The wire form of a value: pure ASCII (every other character as a lower-case \u escape, a
// surrogate pair beyond U+FFFF), ", " between members and elements, ": " after keys, no other
// white space, doubles in their shortest round-trip form with ".0" when integral. Invalid
// UTF-8 in a string is written as U+FFFD. Binary values are refused with zemtally::Error.
std::string dump(const Json& value);
std::string dump(const nlohmann::json& value);

// One string literal in the same form, quotes included.
std::string quote(std::string_view utf8);

// The same forms appended to `out`, for bodies written without building a value first.
void append_quoted(std::string& out, std::string_view utf8);
void append_number(std::string& out, double v);

}  // namespace zemtally::json
