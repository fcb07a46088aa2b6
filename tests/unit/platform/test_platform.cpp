#include <gtest/gtest.h>

#include <cstdlib>
#include <type_traits>

#include "platform/backend.h"
#include "platform/common.h"
#include "platform/fallback.h"

using namespace zemtally::platform;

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
