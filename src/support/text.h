#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zemtally::text {

// Unicode white space as str.isspace() understands it (the no-break space included).
bool is_space(char32_t cp);

// Decodes UTF-8; every invalid byte becomes U+FFFD, so any byte string is accepted.
std::u32string decode(std::string_view utf8);
// The code point at utf8[i], moving i past it; an invalid byte is U+FFFD and moves i by one.
char32_t next_codepoint(std::string_view utf8, size_t& i);
std::string encode(std::u32string_view cps);
void append_utf8(std::string& out, char32_t cp);

// Valid UTF-8 with each invalid byte replaced by U+FFFD.
std::string sanitize_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// Unicode lower-casing (simple case mapping), input sanitized first.
std::string to_lower(std::string_view utf8);

// Removes leading and trailing Unicode white space.
std::string trim(std::string_view utf8);

size_t codepoint_count(std::string_view utf8);
// The first n code points.
std::string first_codepoints(std::string_view utf8, size_t n);

// At most `max_bytes` of `s`, never ending inside a UTF-8 sequence.
std::string_view utf8_prefix(std::string_view s, size_t max_bytes);

// Text from elsewhere (a server, the network) made safe to print on one line of a terminal or a
// log: control characters (C0, DEL, C1), line and paragraph separators and bidirectional
// overrides are shown as \xNN or \uNNNN, invalid bytes as U+FFFD, and beyond `max_chars` code
// points it ends in an ellipsis.
std::string printable(std::string_view s, size_t max_chars = 200);

}  // namespace zemtally::text
