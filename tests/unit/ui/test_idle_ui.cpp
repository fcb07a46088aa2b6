#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "ui/idle_ui.h"
#include "ui/logo.h"
#include "testutil.h"

using namespace zemtally::ui;

TEST(HumanDuration, HoursMinutesSeconds) {
  struct Case {
    double s;
    const char* text;
  } cases[] = {
      {0, "0s"},         {59.99, "59s"},        {60, "1m 0s"},     {3599, "59m 59s"},
      {3600, "1h 0m"},   {3725, "1h 2m"},       {90000, "25h 0m"}, {-5, "0s"},
      {-0.5, "0s"},      {0.4, "0s"},           {61.9, "1m 1s"},   {7199.9, "1h 59m"},
      {1e300, "2500000000000000h 0m"},
  };
  for (const auto& c : cases) EXPECT_EQ(human_duration(c.s), c.text) << c.s;
  EXPECT_EQ(human_duration(std::nan("")), "0s");
}

TEST(NotifyIcon, TheLogoOfTheOneLookupElseTheThemeName) {
  testutil::TempDir dir;
  auto logo = dir / "logo.png";
  testutil::write_file(logo, "png");

  ::setenv("ZEMTALLY_ICON", logo.c_str(), 1);
  EXPECT_EQ(idle_ui_detail::notify_icon(), logo.string());
  // Set but empty, missing, or not a regular file: the next file of the lookup, as the tray
  // and the sign-in window take it, else the theme's name.
  ::unsetenv("ZEMTALLY_ICON");
  const std::string without = logo_file().value_or("zemtally");
  for (std::string v : {std::string(), (dir / "missing.png").string(), dir.str()}) {
    ::setenv("ZEMTALLY_ICON", v.c_str(), 1);
    EXPECT_EQ(idle_ui_detail::notify_icon(), without) << v;
    EXPECT_NE(idle_ui_detail::notify_icon(), v);
  }
  ::unsetenv("ZEMTALLY_ICON");
}
