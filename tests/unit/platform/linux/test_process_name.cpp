#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "platform/linux/process_name.h"
#include "testutil.h"

namespace fs = std::filesystem;
using namespace zemtally::platform;
using namespace std::chrono_literals;

TEST(LinuxProcessName, FromTheProcessTableThenProc) {
  EXPECT_EQ(process_name(std::nullopt), "unknown");
  EXPECT_EQ(process_name(0), "unknown");
  // This test program.
  EXPECT_EQ(process_name(::getpid()), "test_platform");

  testutil::TempDir dir;
  fs::path long_name = dir / "a-rather-long-program-name";
  fs::copy_file("/bin/sleep", long_name);
  testutil::Child child({long_name.string(), "30"});
  std::string seen;
  for (int i = 0; i < 100; ++i) {
    seen = process_name(child.pid());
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
  EXPECT_EQ(process_name(gone), "unknown");
  EXPECT_EQ(process_name(std::int64_t{1} << 40), "unknown");
}
