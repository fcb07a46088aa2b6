#pragma once
// Title inference of web addresses: is_browser, extract_url, extract_domain.
//
// Pure functions of their texts: no state, no failure, "" when nothing is found.
// Inputs may be any bytes (a window title can be anything): each byte that is not part
// of valid UTF-8 is replaced by U+FFFD before anything else looks at the text, so a
// broken title is handled like a title holding replacement characters.
#include <cstddef>
#include <string>
#include <string_view>

namespace zemtally::classify {

// How much of an application name, a title or a URL classification and title inference look
// at: the first bytes up to a character boundary. What a sample costs stays bounded however
// long a title grows; the title recorded is not cut.
inline constexpr size_t CLASSIFIED_TEXT_MAX_BYTES = 1024;

// True when the lower-cased application name contains a browser name fragment.
bool is_browser(std::string_view app);

// A URL as written in the title (letter case kept), or a lower-case host name, or "". Only the
// first CLASSIFIED_TEXT_MAX_BYTES of the title are looked at.
std::string extract_url(std::string_view app, std::string_view title);

// The lower-case host of a URL, or the lower-cased text itself when it is no URL,
// without one leading "www."; "" when there is none.
std::string extract_domain(std::string_view url_or_host);

// Private to the title inference; declared here for the tests.
// True for a trimmed text of 3 to 120 characters made of a-z, 0-9, "." and "-" (any
// letter case), holding at least one ".".
bool looks_like_host_(std::string_view text);

}  // namespace zemtally::classify
