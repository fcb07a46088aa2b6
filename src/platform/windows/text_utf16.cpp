#include "platform/windows/text_utf16.h"

#include "support/os.h"

namespace zemtally::platform::windows {

std::wstring to_utf16(std::string_view utf8) { return os::to_wide(utf8); }

std::string to_utf8(std::wstring_view utf16) { return os::from_wide(utf16); }

}  // namespace zemtally::platform::windows
