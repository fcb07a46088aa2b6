#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/linux/x11/x11.h"

using namespace zemtally::platform;
using namespace zemtally::platform::x11;

TEST(LinuxParsing, DigitsOnly) {
  EXPECT_EQ(X11Provider::parse_digits_("0"), 0);
  EXPECT_EQ(X11Provider::parse_digits_("1500"), 1500);
  EXPECT_EQ(X11Provider::parse_digits_("007"), 7);
  for (const char* bad : {"", "-5", "+5", "1.5", "1e3", " 5", "5 ", "0x10", "١٢", "99999999999999999999"})
    EXPECT_FALSE(X11Provider::parse_digits_(bad).has_value()) << bad;
}

TEST(LinuxParsing, ActiveWindowIdFromXprop) {
  struct Case {
    const char* out;
    std::optional<std::string> id;
  } cases[] = {
      {"_NET_ACTIVE_WINDOW(WINDOW): window id # 0x1a00003\n", "0x1a00003"},
      {"_NET_ACTIVE_WINDOW(WINDOW): window id # 0x0\n", "0x0"},
      {"_NET_ACTIVE_WINDOW(WINDOW): window id # 0x2c00007, 0x0\n", "0x2c00007"},
      {"_NET_ACTIVE_WINDOW:  no such atom on any window.\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(X11Provider::parse_xprop_active_(c.out), c.id) << c.out;
}

TEST(LinuxParsing, WindowPropertiesFromXprop) {
  struct Case {
    const char* out;
    std::string title;
    std::optional<std::int64_t> pid;
    std::string app;
  } cases[] = {
      {"_NET_WM_NAME(UTF8_STRING) = \"Inbox - Mail\"\n_NET_WM_PID(CARDINAL) = 4242\n"
       "WM_CLASS(STRING) = \"navigator\", \"Firefox\"\n",
       "Inbox - Mail", 4242, "Firefox"},
      // No process id line: the class name is the application.
      {"_NET_WM_NAME(UTF8_STRING) = \"t\"\n_NET_WM_PID:  not found.\nWM_CLASS(STRING) = \"xterm\", \"XTerm\"\n",
       "t", std::nullopt, "XTerm"},
      // Quotes go at both ends only; escapes stay; "=" inside the title stays.
      {"_NET_WM_NAME(UTF8_STRING) = \"say \\\"hi\\\" a=b\"\n", "say \\\"hi\\\" a=b", std::nullopt, "unknown"},
      {"_NET_WM_NAME(UTF8_STRING) = \"\"\"x\"\"\n", "x", std::nullopt, "unknown"},
      // Not set, or not digits.
      {"_NET_WM_NAME:  not found.\n_NET_WM_PID(CARDINAL) = -1\nWM_CLASS:  not found.\n", "", std::nullopt,
       "unknown"},
      // An empty class name is not an application.
      {"WM_CLASS(STRING) = \"inst\", \"\"\n", "", std::nullopt, "unknown"},
      {"WM_CLASS(STRING) = \"solo\"\n", "", std::nullopt, "solo"},
      // Later lines override earlier ones.
      {"_NET_WM_NAME(UTF8_STRING) = \"one\"\n_NET_WM_NAME(UTF8_STRING) = \"two\"\n", "two", std::nullopt,
       "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    auto w = X11Provider::parse_xprop_window_(c.out);
    EXPECT_EQ(w.title, c.title);
    EXPECT_EQ(w.pid, c.pid);
    EXPECT_EQ(w.app, c.app);
  }
}
