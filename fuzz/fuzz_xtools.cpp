// The parsers of xprop's and xdotool's output on any bytes.
#include <string>

#include "fuzz_check.h"
#include "platform/linux/x11/x11.h"
#include "support/text.h"

using zemtally::platform::x11::X11Provider;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string out(reinterpret_cast<const char*>(data), size);

  if (auto wid = X11Provider::parse_xprop_active_(out)) FUZZ_CHECK(wid->rfind("0x", 0) == 0);

  X11Provider::XpropWindow w = X11Provider::parse_xprop_window_(out);
  FUZZ_CHECK(!w.app.empty());
  if (w.pid) FUZZ_CHECK(*w.pid >= 0);

  // xdotool prints one value per line; the backend trims it and reads digits.
  const std::string trimmed = zemtally::text::trim(out);
  if (auto n = X11Provider::parse_digits_(trimmed)) {
    FUZZ_CHECK(*n >= 0);
    // Only digits were read, so the number is the text without its leading zeros.
    size_t first = trimmed.find_first_not_of('0');
    FUZZ_CHECK(std::to_string(*n) == (first == std::string::npos ? "0" : trimmed.substr(first)));
  }
  return 0;
}
