// The macOS backend's logic through a stand-in for the Quartz services, with
// stand-in `osascript` and `ioreg` scripts first on PATH run by the real runner.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/backend.h"
#include "platform/macos/macos.h"
#include "testutil.h"

namespace zemtally::platform::macos {
namespace {

using Entry = QuartzApi::WindowEntry;

class FakeQuartz final : public QuartzApi {
 public:
  bool windows_ok = true;
  std::optional<std::vector<Entry>> list = std::vector<Entry>{};
  bool events_ok = false;
  std::optional<double> seconds;

  bool window_service_available() override { return windows_ok; }
  std::optional<std::vector<Entry>> CGWindowListCopyWindowInfo() override { return list; }
  bool event_source_available() override { return events_ok; }
  std::optional<double> CGEventSourceSecondsSinceLastEventType() override { return seconds; }
};

// A folder of stand-in tools that is the whole PATH while the test runs. Each tool
// writes its arguments, one a line, to NAME.args beside itself.
class FakeTools : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("PATH");
    old_path_ = old ? old : "";
    ::setenv("PATH", dir_.str().c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }

  void tool(const std::string& name, const std::string& body) {
    auto path = dir_ / name;
    testutil::write_file(path, "#!/bin/sh\nPATH=/usr/bin:/bin\nprintf '%s\\n' \"$@\" > \"${0%/*}/" +
                                   name + ".args\"\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
  }
  void remove_tool(const std::string& name) { std::filesystem::remove(dir_ / name); }
  std::optional<std::string> args_of(const std::string& name) {
    auto path = dir_ / (name + ".args");
    if (!std::filesystem::exists(path)) return std::nullopt;
    auto args = testutil::read_file(path);
    std::filesystem::remove(path);
    return args;
  }

  testutil::TempDir dir_;
  std::string old_path_;
};

using MacosWindow = FakeTools;
using MacosIdle = FakeTools;

Entry entry(std::optional<std::int64_t> layer, std::optional<std::string> owner,
            std::optional<std::string> name, std::optional<std::int64_t> pid) {
  return Entry{layer, std::move(owner), std::move(name), pid};
}

TEST_F(MacosWindow, QuartzListAndItsFallback) {
  tool("osascript", "printf 'Finder\\n'");
  const auto from_applescript = ActiveWindow("Finder", "", std::nullopt);
  struct Case {
    const char* what;
    bool windows_ok;
    std::optional<std::vector<Entry>> list;
    std::optional<ActiveWindow> expected;
  };
  const Case cases[] = {
      {"entries of other layers come first", true,
       std::vector<Entry>{entry(25, "Window Server", "Menubar", 90), entry(3, "Dock", "Dock", 91),
                          entry(0, "Safari", "Apple", 321), entry(0, "Mail", "Inbox", 322)},
       ActiveWindow("Safari", "Apple", 321)},
      {"an entry without a layer is skipped", true,
       std::vector<Entry>{entry(std::nullopt, "Ghost", "g", 5), entry(0, "Notes", "List", 6)},
       ActiveWindow("Notes", "List", 6)},
      {"no title", true, std::vector<Entry>{entry(0, "Terminal", std::nullopt, 7)},
       ActiveWindow("Terminal", "", 7)},
      {"empty title", true, std::vector<Entry>{entry(0, "Terminal", "", 7)},
       ActiveWindow("Terminal", "", 7)},
      {"no owner name", true, std::vector<Entry>{entry(0, std::nullopt, "Untitled", 8)},
       ActiveWindow("unknown", "Untitled", 8)},
      {"empty owner name", true, std::vector<Entry>{entry(0, "", "Untitled", 8)},
       ActiveWindow("unknown", "Untitled", 8)},
      {"owner pid 0", true, std::vector<Entry>{entry(0, "loginwindow", "w", 0)},
       ActiveWindow("loginwindow", "w", std::nullopt)},
      {"no owner pid", true, std::vector<Entry>{entry(0, "Preview", "a.pdf", std::nullopt)},
       ActiveWindow("Preview", "a.pdf", std::nullopt)},
      {"non-ASCII owner and title", true,
       std::vector<Entry>{entry(0, "Vorschau", "\u00dcbersicht \u2013 \u65e5\u672c", 9)},
       ActiveWindow("Vorschau", "\u00dcbersicht \u2013 \u65e5\u672c", 9)},
      {"no entry of layer 0: AppleScript answers", true,
       std::vector<Entry>{entry(25, "Window Server", "Menubar", 90), entry(-20, "Dock", "", 91)},
       from_applescript},
      {"an empty list: AppleScript answers", true, std::vector<Entry>{}, from_applescript},
      {"no list at all: AppleScript answers", true, std::nullopt, from_applescript},
      {"no window service: AppleScript answers", false,
       std::vector<Entry>{entry(0, "Safari", "Apple", 321)}, from_applescript},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto api = std::make_shared<FakeQuartz>();
    api->windows_ok = c.windows_ok;
    api->list = c.list;
    MacosBackend backend(api);
    EXPECT_EQ(backend.get_active_window(), c.expected);
    EXPECT_EQ(args_of("osascript").has_value(), c.expected == from_applescript);
  }
}

TEST_F(MacosWindow, AppleScriptRun) {
  struct Case {
    const char* what;
    std::optional<std::string> body;  // no tool when absent
    std::optional<ActiveWindow> expected;
  };
  const Case cases[] = {
      {"the front-most application", "printf 'Safari\\n'", ActiveWindow("Safari", "")},
      {"only a line break", "printf '\\n'", ActiveWindow("unknown", "")},
      {"no output", "exit 0", ActiveWindow("unknown", "")},
      {"white space around the name", "printf '  Visual Studio Code \\r\\n'",
       ActiveWindow("Visual Studio Code", "")},
      {"non-zero exit status", "printf 'Safari\\n'; exit 1", std::nullopt},
      {"ended by a signal", "printf 'Safari\\n'; kill -9 $$", std::nullopt},
      {"longer than the time-out", "printf 'Safari\\n'; exec sleep 5", std::nullopt},
      {"not on PATH", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    remove_tool("osascript");
    if (c.body) tool("osascript", *c.body);
    auto api = std::make_shared<FakeQuartz>();
    api->windows_ok = false;
    MacosBackend backend(api);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(backend.get_active_window(), c.expected);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    if (c.body) {
      EXPECT_EQ(args_of("osascript"), "-e\n" + std::string(MacosBackend::FRONTMOST_SCRIPT) + "\n");
    }
  }
  EXPECT_EQ(std::string(MacosBackend::FRONTMOST_SCRIPT),
            "tell application \"System Events\" to get name of first application process whose "
            "frontmost is true");
}

const char* IOREG_HEAD =
    "+-o Root  <class IORegistryEntry, id 0x100000100, retain 24>\n"
    "  +-o IOResources  <class IOResources, id 0x100000113, registered, matched, active>\n"
    "    | {\n"
    "    |   \"HIDIdleTimeMultiplier\"\n";

TEST_F(MacosIdle, IoregRun) {
  struct Case {
    const char* what;
    std::optional<std::string> body;
    double expected;
  };
  auto out = [](const std::string& lines) {
    return "cat <<'END'\n" + std::string(IOREG_HEAD) + lines + "END";
  };
  const Case cases[] = {
      {"HIDIdleTime in nanoseconds", out("    |   \"HIDIdleTime\" = 1500000000\n    | }\n"), 1.5},
      {"no HIDIdleTime line", out("    |   \"HIDKeyboardModifierMappingPairs\" = ()\n"), 0.0},
      {"non-zero exit status", out("    |   \"HIDIdleTime\" = 1500000000\n") + "\nexit 3", 1.5},
      {"values not all digits are passed over",
       out("  \"HIDIdleTime\" = -5\n  \"HIDIdleTime\" = 1.5e9\n  \"HIDIdleTime\" = \n"
           "  \"HIDIdleTime\" = 250000000\n"),
       0.25},
      {"the first qualifying line counts",
       out("  \"HIDIdleTime\" = 2000000000\n  \"HIDIdleTime\" = 9000000000\n"), 2.0},
      {"no output", "exit 0", 0.0},
      {"longer than the time-out", "printf '\"HIDIdleTime\" = 1500000000\\n'; exec sleep 5", 0.0},
      {"not on PATH", std::nullopt, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    remove_tool("ioreg");
    if (c.body) tool("ioreg", *c.body);
    MacosBackend backend(std::make_shared<FakeQuartz>());
    EXPECT_DOUBLE_EQ(backend.get_idle_seconds(), c.expected);
    if (c.body) {
      EXPECT_EQ(args_of("ioreg"), "-c\nIOHIDSystem\n");
    }
  }
}

TEST_F(MacosIdle, EventSourceFirst) {
  tool("ioreg", "printf '\"HIDIdleTime\" = 7000000000\\n'");
  struct Case {
    const char* what;
    bool events_ok;
    std::optional<double> seconds;
    double expected;
    bool ran_ioreg;
  };
  const Case cases[] = {
      {"the event source answers", true, 12.25, 12.25, false},
      {"no input for no time", true, 0.0, 0.0, false},
      {"a negative answer reads 0.0", true, -1.0, 0.0, false},
      {"the call fails", true, std::nullopt, 7.0, true},
      {"no event source", false, 12.25, 7.0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto api = std::make_shared<FakeQuartz>();
    api->events_ok = c.events_ok;
    api->seconds = c.seconds;
    MacosBackend backend(api);
    EXPECT_DOUBLE_EQ(backend.get_idle_seconds(), c.expected);
    EXPECT_EQ(args_of("ioreg").has_value(), c.ran_ioreg);
  }
}

// Chosen by name on any POSIX system; without Quartz it answers through its tools.
TEST_F(MacosWindow, ChosenForDarwinByName) {
  tool("osascript", "printf 'Xcode\\n'");
  tool("ioreg", "printf '\"HIDIdleTime\" = 3000000000\\n'");
  auto backend = make_backend("Darwin");
  EXPECT_STREQ(backend->name(), "macos");
  EXPECT_EQ(backend->get_active_window(), ActiveWindow("Xcode", ""));
  EXPECT_DOUBLE_EQ(backend->get_idle_seconds(), 3.0);
  remove_tool("osascript");
  remove_tool("ioreg");
  EXPECT_EQ(backend->get_active_window(), std::nullopt);
  EXPECT_EQ(backend->get_idle_seconds(), 0.0);
  EXPECT_STREQ(make_backend("darwin")->name(), "fallback");
}

}  // namespace
}  // namespace zemtally::platform::macos
