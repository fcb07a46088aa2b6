#pragma once
// UTF-8 (the agent's text everywhere) to and from UTF-16 (the Windows API's), for the calls
// that cross between them. Invalid sequences become U+FFFD either way.
#include <string>
#include <string_view>

namespace zemtally::platform::windows {

std::wstring to_utf16(std::string_view utf8);
std::string to_utf8(std::wstring_view utf16);

}  // namespace zemtally::platform::windows
