// The macOS backend's calls into the window server. Built on macOS only.
#if defined(__APPLE__)

#include <CoreFoundation/CoreFoundation.h>
#include <CoreGraphics/CoreGraphics.h>

#include <vector>

#include "platform/macos/macos.h"

namespace zemtally::platform::macos {

namespace {

std::optional<std::int64_t> number_of(CFDictionaryRef entry, CFStringRef key) {
  CFTypeRef value = CFDictionaryGetValue(entry, key);
  if (value == nullptr || CFGetTypeID(value) != CFNumberGetTypeID()) return std::nullopt;
  SInt64 n = 0;
  if (!CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberSInt64Type, &n))
    return std::nullopt;
  return static_cast<std::int64_t>(n);
}

std::optional<std::string> text_of(CFDictionaryRef entry, CFStringRef key) {
  CFTypeRef value = CFDictionaryGetValue(entry, key);
  if (value == nullptr || CFGetTypeID(value) != CFStringGetTypeID()) return std::nullopt;
  CFStringRef s = static_cast<CFStringRef>(value);
  CFIndex size = CFStringGetMaximumSizeForEncoding(CFStringGetLength(s), kCFStringEncodingUTF8) + 1;
  std::vector<char> buffer(static_cast<size_t>(size), '\0');
  if (!CFStringGetCString(s, buffer.data(), size, kCFStringEncodingUTF8)) return std::nullopt;
  return std::string(buffer.data());
}

class SystemQuartz final : public QuartzApi {
 public:
  bool window_service_available() override { return true; }

  std::optional<std::vector<WindowEntry>> CGWindowListCopyWindowInfo() override {
    CFArrayRef list = ::CGWindowListCopyWindowInfo(kCGWindowListOptionOnScreenOnly, kCGNullWindowID);
    if (list == nullptr) return std::nullopt;
    std::vector<WindowEntry> entries;
    CFIndex count = CFArrayGetCount(list);
    entries.reserve(static_cast<size_t>(count));
    for (CFIndex i = 0; i < count; ++i) {
      CFTypeRef item = CFArrayGetValueAtIndex(list, i);
      WindowEntry e;
      if (item != nullptr && CFGetTypeID(item) == CFDictionaryGetTypeID()) {
        CFDictionaryRef entry = static_cast<CFDictionaryRef>(item);
        e.layer = number_of(entry, kCGWindowLayer);
        e.owner_name = text_of(entry, kCGWindowOwnerName);
        e.name = text_of(entry, kCGWindowName);
        e.owner_pid = number_of(entry, kCGWindowOwnerPID);
      }
      entries.push_back(std::move(e));
    }
    CFRelease(list);
    return entries;
  }

  bool event_source_available() override { return true; }

  std::optional<double> CGEventSourceSecondsSinceLastEventType() override {
    return ::CGEventSourceSecondsSinceLastEventType(kCGEventSourceStateHIDSystemState,
                                                    kCGAnyInputEventType);
  }
};

}  // namespace

std::shared_ptr<QuartzApi> system_quartz_api() { return std::make_shared<SystemQuartz>(); }

}  // namespace zemtally::platform::macos

#endif  // __APPLE__
