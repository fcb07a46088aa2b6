#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>
#include <type_traits>

#include "platform/backend.h"
#include "platform/common.h"
#include "platform/fallback.h"
#include "platform/linux.h"
#include "testutil.h"

namespace fs = std::filesystem;
using namespace zemtally::platform;
using namespace std::chrono_literals;

TEST(ActiveWindowRecord, FieldsCannotBeChanged) {
  ActiveWindow w("firefox", "Inbox", 42);
  EXPECT_EQ(w.app(), "firefox");
  EXPECT_EQ(w.title(), "Inbox");
  EXPECT_EQ(w.pid(), 42);
  EXPECT_FALSE(ActiveWindow("x", "").pid().has_value());
  // Only read access: the getters hand out const views or copies.
  static_assert(std::is_const_v<std::remove_reference_t<decltype(w.app())>>);
  static_assert(std::is_const_v<std::remove_reference_t<decltype(w.title())>>);
  static_assert(!std::is_reference_v<decltype(w.pid())>);
  EXPECT_EQ(ActiveWindow("a", "b", 1), ActiveWindow("a", "b", 1));
  EXPECT_NE(ActiveWindow("a", "b", 1), ActiveWindow("a", "b"));
}

TEST(BackendSelection, ByExactSystemName) {
  EXPECT_STREQ(make_backend("Linux")->name(), "linux");
  for (const char* other : {"linux", "Linux ", "FreeBSD", "", "SunOS", "Darwinx"}) {
    SCOPED_TRACE(other);
    auto b = make_backend(other);
    EXPECT_STREQ(b->name(), "fallback");
    for (int i = 0; i < 3; ++i) {
      EXPECT_FALSE(b->get_active_window().has_value());
      EXPECT_EQ(b->get_idle_seconds(), 0.0);
    }
  }
  EXPECT_EQ(system_name(), "Linux");
  EXPECT_EQ(backend_name(), "linux");
}

TEST(BackendSelection, LinuxNameDoesNotDependOnTheTools) {
  std::string path = std::getenv("PATH");
  ::setenv("PATH", "/nonexistent", 1);
  EXPECT_EQ(backend_name(), "linux");
  EXPECT_FALSE(get_active_window().has_value());
  EXPECT_EQ(get_idle_seconds(), 0.0);
  ::setenv("PATH", path.c_str(), 1);
}

TEST(LinuxParsing, DigitsOnly) {
  EXPECT_EQ(LinuxBackend::parse_digits_("0"), 0);
  EXPECT_EQ(LinuxBackend::parse_digits_("1500"), 1500);
  EXPECT_EQ(LinuxBackend::parse_digits_("007"), 7);
  for (const char* bad : {"", "-5", "+5", "1.5", "1e3", " 5", "5 ", "0x10", "١٢", "99999999999999999999"})
    EXPECT_FALSE(LinuxBackend::parse_digits_(bad).has_value()) << bad;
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
  for (const auto& c : cases) EXPECT_EQ(LinuxBackend::parse_xprop_active_(c.out), c.id) << c.out;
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
    auto w = LinuxBackend::parse_xprop_window_(c.out);
    EXPECT_EQ(w.title, c.title);
    EXPECT_EQ(w.pid, c.pid);
    EXPECT_EQ(w.app, c.app);
  }
}

TEST(LinuxProcessName, FromTheProcessTableThenProc) {
  EXPECT_EQ(LinuxBackend::process_name_(std::nullopt), "unknown");
  EXPECT_EQ(LinuxBackend::process_name_(0), "unknown");
  // This test program.
  EXPECT_EQ(LinuxBackend::process_name_(::getpid()), "test_platform");

  testutil::TempDir dir;
  fs::path long_name = dir / "a-rather-long-program-name";
  fs::copy_file("/bin/sleep", long_name);
  testutil::Child child({long_name.string(), "30"});
  std::string seen;
  for (int i = 0; i < 100; ++i) {
    seen = LinuxBackend::process_name_(child.pid());
    if (seen == "a-rather-long-program-name") break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(seen, "a-rather-long-program-name");

  // An id without a process.
  pid_t gone;
  {
    testutil::Child brief({"true"});
    gone = brief.pid();
    brief.wait(5s);
  }
  EXPECT_EQ(LinuxBackend::process_name_(gone), "unknown");
  EXPECT_EQ(LinuxBackend::process_name_(std::int64_t{1} << 40), "unknown");
}
