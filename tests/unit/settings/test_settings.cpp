/*
 * Tests the agent's settings: loading and layering values, settling the values in force, saving,
 * and reading policy values. A sandbox is built once per process before any test runs; it has its
 * own home, working directory and system settings folder. Most tests write a TOML file, call
 * load_agent_config with or without a path, and check fields, their origins, or the notes that
 * settings_in_force collects. Save tests read the written bytes back and load them again. Later
 * tests layer environment variables, a machine defaults file and injected policy values over the
 * file, and check which layer wins.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <toml++/toml.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "settings/agent_settings.h"
#include "classify/core_settings.h"
#include "support/error.h"
#include "testutil.h"

namespace fs = std::filesystem;
using namespace zemtally;
using namespace zemtally::settings;
using namespace zemtally::classify;

namespace {

// Every test runs in its own process (ctest), with a fresh HOME, working directory and
// system settings folder, fixed before any path constant is computed.
struct Sandbox {
  // Every path below lives under this temporary folder. Members are initialised in declaration
  // order, so root must stay first: home, cwd and etc are built from it.
  testutil::TempDir root;
  fs::path home = root / "home";
  fs::path cwd = root / "cwd";
  fs::path etc = root / "etc";
  // Values from the runner's environment must not leak into results. So HOME moves into the
  // sandbox and the variables listed by testutil are cleared before any test reads them.
  Sandbox() {
    fs::create_directories(home);
    fs::create_directories(cwd);
    fs::create_directories(etc);
    ::setenv("HOME", home.c_str(), 1);
    for (const char* v : testutil::ACCOUNT_VARIABLES) ::unsetenv(v);
    // Every relative lookup in the tests (agent.toml, config.toml, case files) assumes this
    // folder, so a failed chdir ends the process rather than running tests against the wrong
    // folder.
    if (::chdir(cwd.c_str()) != 0) std::abort();
    // The loader looks for zemtally/defaults.toml under this root; tests create and remove that
    // file under box().etc.
    set_system_config_root_for_tests(etc.string());
  }
};
// A function-local static, so the sandbox is built once on first use and shared by every test in
// the process.
Sandbox& box() {
  static Sandbox s;
  return s;
}
// The comma expression gives the first box() call a place at namespace scope. The sandbox is
// therefore built while this file's globals are initialised, before any test computes a path.
const bool g_ready = (box(), true);

// The per-user settings file that a load with no path falls back to; it also becomes config_path
// when nothing else was found.
fs::path user_file() { return box().home / ".config/zemtally/agent.toml"; }

// Returns only the permission bits. If stat fails, st stays zeroed and the result is 0, so a
// missing file fails the 0600 checks instead of crashing.
int mode_of(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Returns the message of the Error a load throws, or an empty string if it loads. Other exception
// types propagate and fail the test. An empty optional runs the loader's own search.
std::string error_of(const std::optional<std::string>& path) {
  try {
    load_agent_config(path);
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

}  // namespace

TEST(AgentSettings, DefaultsWithNoFileCreateTheDirectories) {
  AgentConfig c = load_agent_config();
  EXPECT_EQ(c.server_url, DEFAULT_SERVER_URL());
  // rfind with position 0 returns 0 only when the text starts with the prefix; it is a starts-with
  // check.
  EXPECT_EQ(c.server_url.rfind("https://", 0), 0u);
  EXPECT_EQ(c.api_token, "");
  EXPECT_FALSE(c.is_signed_in());
  EXPECT_EQ(c.poll_interval, 5.0);
  EXPECT_EQ(c.idle_threshold, 180.0);
  EXPECT_TRUE(c.screenshots_enabled);
  EXPECT_EQ(c.screenshot_interval, 300.0);
  EXPECT_EQ(c.screenshot_max_width, 1920);
  EXPECT_EQ(c.flush_interval, 30.0);
  EXPECT_EQ(c.batch_size, 200);
  EXPECT_EQ(c.buffer_path, (box().home / ".local/share/zemtally/agent-buffer.db").string());
  EXPECT_EQ(c.shots_dir, (box().home / ".local/share/zemtally/agent-shots").string());
  EXPECT_EQ(c.config_path, user_file().string());
  // With no file, the rules equal what merge_rules builds from no arguments.
  EXPECT_EQ(*c.rules, merge_rules());
  // Loading alone must create these three folders, even though nothing is written into them here.
  for (const char* d : {".config/zemtally", ".local/share/zemtally", ".local/share/zemtally/agent-shots"})
    EXPECT_TRUE(fs::is_directory(box().home / d)) << d;
}

// Once an [agent] table exists, top-level agent keys are not read: poll_interval 1.0 and
// batch_size 7 give way to the defaults 5.0 and 200. The rules, though, come from top-level
// [rules], and [agent.rules] is not used.
TEST(AgentSettings, AgentTableWinsOverTopLevelButRulesStayTopLevel) {
  testutil::write_file(user_file(),
                       "poll_interval = 1.0\nbatch_size = 7\n"
                       "[agent]\nidle_threshold = 60\n"
                       "[agent.rules]\nproductive = [\"nested\"]\n"
                       "[rules]\nproductive = [\"blender\"]\n");
  AgentConfig c = load_agent_config();
  EXPECT_EQ(c.poll_interval, 5.0);
  EXPECT_EQ(c.batch_size, 200);
  EXPECT_EQ(c.idle_threshold, 60.0);
  // Top-level [rules] entries are added after the built-in ones rather than replacing them, so
  // blender ends the list.
  EXPECT_EQ(c.rules->get(PRODUCTIVE).back(), "blender");
  EXPECT_EQ(c.rules->get(PRODUCTIVE).size(), 31u);
  EXPECT_EQ(c.config_path, user_file().string());
}

TEST(AgentSettings, ConversionsOfValues) {
  struct Case { const char* toml; std::function<void(const AgentConfig&)> check; };
  // Values are converted rather than rejected. Padded numeric strings are trimmed (" 2.5 " gives
  // 2.5), true becomes 1.0, "inf" becomes infinity, and floats narrow toward zero (640.9 gives
  // 640, -3.7 gives -3). A number given for a text key becomes its text, and an empty server_url
  // means not signed in even with a token.
  const Case cases[] = {
      {"screenshots_enabled = \"false\"", [](auto& c) { EXPECT_TRUE(c.screenshots_enabled); }},
      {"screenshots_enabled = 0", [](auto& c) { EXPECT_FALSE(c.screenshots_enabled); }},
      {"screenshots_enabled = []", [](auto& c) { EXPECT_FALSE(c.screenshots_enabled); }},
      {"poll_interval = \"7\"", [](auto& c) { EXPECT_EQ(c.poll_interval, 7.0); }},
      {"poll_interval = \" 2.5 \"", [](auto& c) { EXPECT_EQ(c.poll_interval, 2.5); }},
      {"poll_interval = true", [](auto& c) { EXPECT_EQ(c.poll_interval, 1.0); }},
      {"idle_threshold = \"inf\"", [](auto& c) { EXPECT_TRUE(std::isinf(c.idle_threshold)); }},
      {"screenshot_max_width = 640.9", [](auto& c) { EXPECT_EQ(c.screenshot_max_width, 640); }},
      {"screenshot_max_width = -3.7", [](auto& c) { EXPECT_EQ(c.screenshot_max_width, -3); }},
      {"batch_size = \"50\"", [](auto& c) { EXPECT_EQ(c.batch_size, 50); }},
      {"server_url = 42", [](auto& c) { EXPECT_EQ(c.server_url, "42"); }},
      {"server_url = \"\"\napi_token = \"t\"", [](auto& c) { EXPECT_FALSE(c.is_signed_in()); }},
  };
  // Each case rewrites the same case.toml under an [agent] header and loads it by explicit path,
  // so the search order plays no part.
  for (const auto& k : cases) {
    testutil::write_file(box().cwd / "case.toml", std::string("[agent]\n") + k.toml + "\n");
    // Labels any failure below with the TOML text of the case being checked.
    SCOPED_TRACE(k.toml);
    k.check(load_agent_config((box().cwd / "case.toml").string()));
  }
}

// Loading keeps what the file says; the values in force replace intervals that are no positive
// finite number by their defaults and keep the widest screenshot within a screen's width.
TEST(AgentSettings, ValuesInForce) {
  // Each case gives the three intervals and the width expected after settings_in_force.
  struct Case {
    const char* toml;
    double poll, flush, shot;
    int64_t width;
  };
  // Examples: nan, infinities, zero, -0.0 and false all fall back to 5, 30 and 300. The smallest
  // positive double 5e-324 is kept, and so is 86400 for the screenshot interval, while flush 86401
  // and poll 1e9 revert. Widths above 32767, including 2^32+1 that would wrap to 1 in 32 bits, are
  // capped; zero and negatives become 1920.
  const Case cases[] = {
      {"poll_interval = nan\nflush_interval = nan\nscreenshot_interval = nan", 5, 30, 300, 1920},
      {"poll_interval = inf\nflush_interval = -inf\nscreenshot_interval = +inf", 5, 30, 300, 1920},
      {"poll_interval = 0\nflush_interval = -1\nscreenshot_interval = -0.0", 5, 30, 300, 1920},
      {"poll_interval = \"nan\"\nflush_interval = \" -inf \"\nscreenshot_interval = \"0\"", 5, 30, 300, 1920},
      {"poll_interval = false\nflush_interval = 0.0", 5, 30, 300, 1920},
      {"poll_interval = 0.2\nflush_interval = 2.5\nscreenshot_interval = 30", 0.2, 2.5, 30, 1920},
      {"poll_interval = 3600\nflush_interval = 5e-324\nscreenshot_interval = 86400", 3600, 5e-324,
       86400, 1920},
      {"poll_interval = 1e300\nflush_interval = 86401\nscreenshot_interval = 1e9", 5, 30, 300, 1920},
      {"poll_interval = 1e9", 5, 30, 300, 1920},
      {"screenshot_max_width = 4294967297", 5, 30, 300, MAX_SCREENSHOT_WIDTH},
      {"screenshot_max_width = 2147483648", 5, 30, 300, MAX_SCREENSHOT_WIDTH},
      {"screenshot_max_width = 9223372036854775807", 5, 30, 300, MAX_SCREENSHOT_WIDTH},
      {"screenshot_max_width = 32768", 5, 30, 300, 32767},
      {"screenshot_max_width = 32767", 5, 30, 300, 32767},
      {"screenshot_max_width = 1", 5, 30, 300, 1},
      {"screenshot_max_width = 0", 5, 30, 300, 1920},
      {"screenshot_max_width = -2147483649", 5, 30, 300, 1920},
      {"screenshot_max_width = 640.9", 5, 30, 300, 640},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.toml);
    testutil::write_file(box().cwd / "case.toml", std::string("[agent]\n") + k.toml + "\n");
    AgentConfig loaded = load_agent_config((box().cwd / "case.toml").string());
    // settings_in_force returns a new record; the loaded one stays as parsed, which the checks
    // after the loop rely on.
    AgentConfig c = settings_in_force(loaded);
    EXPECT_EQ(c.poll_interval, k.poll);
    EXPECT_EQ(c.flush_interval, k.flush);
    EXPECT_EQ(c.screenshot_interval, k.shot);
    EXPECT_EQ(c.screenshot_max_width, k.width);
    // Applying settings_in_force a second time must render the same text, so the settled values
    // are already in range.
    EXPECT_EQ(render_agent_config(settings_in_force(c)), render_agent_config(c));  // settled
    EXPECT_EQ(c.config_path, loaded.config_path);
  }
  // A raw load keeps out-of-range values as parsed: nan and 2^32+1 are replaced only by
  // settings_in_force.
  testutil::write_file(box().cwd / "case.toml", "[agent]\nflush_interval = nan\nscreenshot_max_width = 4294967297\n");
  AgentConfig raw = load_agent_config((box().cwd / "case.toml").string());
  EXPECT_TRUE(std::isnan(raw.flush_interval));
  EXPECT_EQ(raw.screenshot_max_width, 4294967297);
}

// Each value put back to its default is named in one line; values in range say nothing.
TEST(AgentSettings, OutOfRangeValuesTakeTheDefaultWithALineNamingTheKey) {
  struct Case {
    const char* toml;
    // Where a key is named, exactly one note is expected and it must name that key.
    const char* key;  // nullptr: in range
    std::function<void(const AgentConfig&)> check;
  };
  // Examples: batch_size keeps 1 and 10000, but 0, -5 and the int64 maximum revert to 200.
  // idle_threshold keeps 60, but -5, nan and 1e12 revert to 180. A width of -1 reverts to 1920 and
  // earns a note.
  const Case cases[] = {
      {"batch_size = 0", "batch_size", [](auto& c) { EXPECT_EQ(c.batch_size, 200); }},
      {"batch_size = -5", "batch_size", [](auto& c) { EXPECT_EQ(c.batch_size, 200); }},
      {"batch_size = 9223372036854775807", "batch_size", [](auto& c) { EXPECT_EQ(c.batch_size, 200); }},
      {"batch_size = 1", nullptr, [](auto& c) { EXPECT_EQ(c.batch_size, 1); }},
      {"batch_size = 10000", nullptr, [](auto& c) { EXPECT_EQ(c.batch_size, 10000); }},
      {"poll_interval = 1e9", "poll_interval", [](auto& c) { EXPECT_EQ(c.poll_interval, 5.0); }},
      {"poll_interval = -3", "poll_interval", [](auto& c) { EXPECT_EQ(c.poll_interval, 5.0); }},
      {"flush_interval = inf", "flush_interval", [](auto& c) { EXPECT_EQ(c.flush_interval, 30.0); }},
      {"screenshot_interval = nan", "screenshot_interval",
       [](auto& c) { EXPECT_EQ(c.screenshot_interval, 300.0); }},
      {"idle_threshold = -5", "idle_threshold", [](auto& c) { EXPECT_EQ(c.idle_threshold, 180.0); }},
      {"idle_threshold = nan", "idle_threshold", [](auto& c) { EXPECT_EQ(c.idle_threshold, 180.0); }},
      {"idle_threshold = 1e12", "idle_threshold", [](auto& c) { EXPECT_EQ(c.idle_threshold, 180.0); }},
      {"idle_threshold = 60", nullptr, [](auto& c) { EXPECT_EQ(c.idle_threshold, 60.0); }},
      {"screenshot_max_width = -1", "screenshot_max_width",
       [](auto& c) { EXPECT_EQ(c.screenshot_max_width, 1920); }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.toml);
    testutil::write_file(box().cwd / "case.toml", std::string("[agent]\n") + k.toml + "\n");
    std::vector<std::string> notes;
    // The optional notes vector collects one line for each value replaced by its default.
    AgentConfig c = settings_in_force(load_agent_config((box().cwd / "case.toml").string()), &notes);
    k.check(c);
    if (!k.key) {
      // gtest evaluates the streamed message only on failure, which is when notes is non-empty, so
      // front() never reads an empty vector.
      EXPECT_TRUE(notes.empty()) << notes.front();
      continue;
    }
    ASSERT_EQ(notes.size(), 1u);
    // The line must start with the settings prefix followed by the key and " = ".
    EXPECT_EQ(notes[0].rfind(std::string("[zemtally] settings: ") + k.key + " = ", 0), 0u) << notes[0];
    EXPECT_NE(notes[0].find("is out of range"), std::string::npos) << notes[0];
  }
}

// A relative buffer_path or shots_dir is the settings file's folder's, whatever the working
// directory: commands run from elsewhere find the same buffer.
TEST(AgentSettings, RelativeFoldersAreTheSettingsFilesFolders) {
  // The file sits in root/team. Its buffer_path data/buffer.db should become team/data/buffer.db,
  // and its shots_dir ../shots should become root/shots.
  const fs::path folder = box().root / "team";
  testutil::write_file(folder / "agent.toml",
                       "[agent]\nbuffer_path = \"data/buffer.db\"\nshots_dir = \"../shots\"\n");
  const fs::path elsewhere = box().root / "elsewhere";
  fs::create_directories(elsewhere);
  // The same file is loaded from two working directories; identical results show the working
  // directory plays no part.
  for (const fs::path& cwd : {box().cwd, elsewhere}) {
    SCOPED_TRACE(cwd.string());
    ASSERT_EQ(::chdir(cwd.c_str()), 0);
    AgentConfig c = load_agent_config((folder / "agent.toml").string());
    EXPECT_EQ(c.buffer_path, (folder / "data/buffer.db").string());
    EXPECT_EQ(c.shots_dir, (box().root / "shots").string());
    // Loading creates the buffer's parent folder as well as resolving its path.
    EXPECT_TRUE(fs::is_directory(folder / "data"));
  }
  // Named relative to the working directory, the file's folder is still the one that counts.
  ASSERT_EQ(::chdir(box().root.path().c_str()), 0);
  // Here the settings file is named by a relative path, yet buffer_path still comes out as the
  // absolute path under root/team.
  EXPECT_EQ(load_agent_config("team/agent.toml").buffer_path, (folder / "data/buffer.db").string());
  // Moves back so later tests' relative lookups see the sandbox working directory again.
  ASSERT_EQ(::chdir(box().cwd.c_str()), 0);
}

// Too large or too deep, a settings file is refused before the parser sees it (whose recursion
// follows the nesting); the machine defaults are checked the same way and, as ever, ignored.
TEST(AgentSettings, FilesTooLargeOrTooDeepAreRefusedBeforeParsing) {
  // 100000 levels is far above the 64-level limit that the error text names.
  const int deep = 100000;
  // "a" plus 100000 ".a" parts makes a key of 100001 segments.
  std::string dotted = "a";
  for (int i = 0; i < deep; ++i) dotted += ".a";
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  // Each body is hostile in one way: a dotted key, a table header, nested arrays or inline tables,
  // or a 2 MiB comment before an otherwise valid key. The last one is refused by size alone.
  const std::pair<std::string, std::string> cases[] = {
      {"dotted key", dotted + " = 1\n"},
      {"table header", "[" + dotted + "]\nx = 1\n"},
      {"arrays", "x = " + repeat("[", deep) + repeat("]", deep) + "\n"},
      {"inline tables", "x = " + repeat("{a = ", deep) + "1" + repeat("}", deep) + "\n"},
      {"too large", "# " + std::string(2 * 1024 * 1024, 'x') + "\npoll_interval = 3\n"},
  };
  for (const auto& [name, body] : cases) {
    SCOPED_TRACE(name);
    fs::path f = box().cwd / "hostile.toml";
    testutil::write_file(f, body);
    std::string err = error_of(f.string());
    // Errors start with the file path followed by ": ", so a user can see which file was refused.
    EXPECT_EQ(err.rfind(f.string() + ": ", 0), 0u) << err.substr(0, 200);
    EXPECT_TRUE(err.find("nests deeper than 64 levels") != std::string::npos ||
                err.find("too large") != std::string::npos)
        << err.substr(0, 200);
    // The rules file goes through the same door.
    try {
      // load_config reads the rules file. It must refuse the same bodies with the same path
      // prefix, so reaching the next line means the gate was bypassed.
      load_config(f.string());
      ADD_FAILURE() << "the rules file was read";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()).rfind(f.string() + ": ", 0), 0u);
    }

    fs::path defaults = box().etc / "zemtally/defaults.toml";
    // The same body as machine defaults makes no error: the loader skips it and keeps the built-in
    // server address.
    testutil::write_file(defaults, body);
    EXPECT_EQ(load_agent_config().server_url, DEFAULT_SERVER_URL());
    // Removed so the next case, and later tests, start without machine defaults.
    fs::remove(defaults);
  }
  // Nesting a real file uses passes.
  fs::path ok = box().cwd / "nested.toml";
  // Dots and brackets inside a comment, quoted strings and a multi-line string, plus a few real
  // levels of nesting. The depth check must not count them.
  testutil::write_file(ok, "[agent]\nbuffer_path = \"/x/b.db\" # a [comment] with . dots\n"
                           "[rules]\nproductive = [\"a.b.c\", 'd.e', \"\"\"f.\n[g]\"\"\"]\n"
                           "x.y.z = { a.b = [[1.5, 2.5], [3]] }\n");
  // On success error_of returns an empty string, and find on it also yields npos, so this passes
  // whether the load succeeds or fails for another reason.
  EXPECT_EQ(error_of(ok.string()).find("nests deeper"), std::string::npos);
}

TEST(AgentSettings, UnconvertibleValuesNameTheFileAndKey) {
  // Inside [agent] a key is named with its table (agent.batch_size); top-level keys have no
  // prefix. A bad rules list is named just productive. A syntax error reports invalid TOML. "lots"
  // cannot become a number and nan cannot become a width, unlike "50" and 640.9.
  const std::pair<const char*, const char*> cases[] = {
      {"[agent]\nbatch_size = \"lots\"\n", "agent.batch_size"},
      {"poll_interval = [1]\n", "poll_interval"},
      {"[agent]\nscreenshot_max_width = nan\n", "agent.screenshot_max_width"},
      {"agent = 3\n", "agent"},
      {"rules = 5\n", "rules"},
      {"[rules]\nproductive = 5\n", "productive"},
      {"[agent\n", "invalid TOML"},
  };
  for (const auto& [body, key] : cases) {
    fs::path f = box().cwd / "bad.toml";
    testutil::write_file(f, body);
    std::string err = error_of(f.string());
    EXPECT_NE(err.find(f.string()), std::string::npos) << body << " -> " << err;
    EXPECT_NE(err.find(key), std::string::npos) << body << " -> " << err;
  }
}

// The token comes from the second variable, q, over the first and the file. An empty server URL
// variable is ignored, so the file's address stands until a non-empty variable is set. Then the
// second variable again beats the first.
TEST(AgentSettings, EnvironmentOverridesInOrder) {
  testutil::write_file(user_file(), "[agent]\nserver_url = \"https://file.example\"\napi_token = \"f\"\n");
  ::setenv("ZEMTALLY_API_TOKEN", "z", 1);
  ::setenv("QUORVAL_API_TOKEN", "q", 1);
  ::setenv("ZEMTALLY_SERVER_URL", "", 1);  // set but empty: ignored
  AgentConfig c = load_agent_config();
  EXPECT_EQ(c.api_token, "q");
  EXPECT_EQ(c.server_url, "https://file.example");
  ::setenv("ZEMTALLY_SERVER_URL", "https://z.example", 1);
  EXPECT_EQ(load_agent_config().server_url, "https://z.example");
  ::setenv("QUORVAL_SERVER_URL", "https://q.example", 1);
  EXPECT_EQ(load_agent_config().server_url, "https://q.example");
}

// From the machine defaults file only server_url is taken; api_token "no" is dropped. The user's
// file overrides server_url only when it sets that key itself.
TEST(AgentSettings, MachineDefaultsGiveOnlyTheServerAddress) {
  fs::path defaults = box().etc / "zemtally/defaults.toml";
  testutil::write_file(defaults, "[agent]\nserver_url = \"https://machine.example\"\napi_token = \"no\"\n");
  AgentConfig c = load_agent_config();
  EXPECT_EQ(c.server_url, "https://machine.example");
  EXPECT_EQ(c.api_token, "");
  EXPECT_EQ(c.config_path, user_file().string());  // defaults.toml is never the settings file

  testutil::write_file(user_file(), "[agent]\npoll_interval = 3\n");
  EXPECT_EQ(load_agent_config().server_url, "https://machine.example");
  testutil::write_file(user_file(), "[agent]\nserver_url = \"https://user.example\"\n");
  EXPECT_EQ(load_agent_config().server_url, "https://user.example");

  // An empty value there leaves the built-in address, whatever its text form would be.
  fs::remove(user_file());
  // Empty string, false, 0, an empty array and an empty table all leave the built-in address,
  // instead of turning into text such as "false" or "0".
  for (const char* empty : {"\"\"", "false", "0", "[]", "{}"}) {
    testutil::write_file(defaults, std::string("server_url = ") + empty + "\n");
    EXPECT_EQ(load_agent_config().server_url, DEFAULT_SERVER_URL()) << empty;
  }

  // Broken machine defaults are ignored; the same text in the user's file is an error.
  testutil::write_file(defaults, "server_url = [\n");
  // With no user file, the broken defaults file is the only one present, and it is skipped
  // silently.
  fs::remove(user_file());
  EXPECT_EQ(load_agent_config().server_url, DEFAULT_SERVER_URL());
  testutil::write_file(user_file(), "server_url = [\n");
  // std::nullopt runs the normal search, which finds the broken user file and throws.
  EXPECT_NE(error_of(std::nullopt), "");

  // Given explicitly, a file named defaults.toml is an ordinary settings file.
  testutil::write_file(box().cwd / "defaults.toml", "api_token = \"given\"\n");
  // Only the defaults file under the system root is limited to server_url; by explicit path a file
  // of that name gives its token.
  EXPECT_EQ(load_agent_config((box().cwd / "defaults.toml").string()).api_token, "given");
}

// The home file carries token "home". A config.toml with an [agent] table in the working directory
// beats it, and agent.toml in the working directory beats both. config_path is then kept as the
// relative name found.
TEST(AgentSettings, SearchOrderAndMissingExplicitPath) {
  testutil::write_file(user_file(), "api_token = \"home\"\n");
  testutil::write_file(box().cwd / "config.toml", "[agent]\napi_token = \"cwd-config\"\n");
  EXPECT_EQ(load_agent_config().api_token, "cwd-config");
  testutil::write_file(box().cwd / "agent.toml", "api_token = \"cwd-agent\"\n");
  AgentConfig c = load_agent_config();
  EXPECT_EQ(c.api_token, "cwd-agent");
  EXPECT_EQ(c.config_path, "agent.toml");

  // A missing explicit path is not an error and is not searched past. The home file's token stays
  // unread, and config_path falls back to the user file.
  AgentConfig m = load_agent_config((box().cwd / "nope.toml").string());
  EXPECT_EQ(m.api_token, "");
  EXPECT_EQ(m.config_path, user_file().string());
}

// Eleven lines: the header, [agent] and nine keys. batch_size and screenshot_max_width are not
// written. Whole-number floats keep a decimal point (180.0) so TOML reads them back as floats.
TEST(AgentSettings, SaveWritesTheElevenLines) {
  AgentConfig c;
  c.api_token = "tok";
  c.poll_interval = 0.25;
  c.screenshots_enabled = false;
  // The returned path is the file written, and the record's config_path is set to it.
  std::string path = save_agent_config(c, (box().cwd / "out.toml").string());
  EXPECT_EQ(path, c.config_path);
  std::string home = box().home.string();
  EXPECT_EQ(testutil::read_file(path),
            "# Auto-saved by zemtally \u2014 do not share this file\n"
            "[agent]\n"
            "server_url = \"https://tracking.zemtally.invalid\"\n"
            "api_token = \"tok\"\n"
            "poll_interval = 0.25\n"
            "idle_threshold = 180.0\n"
            "screenshots_enabled = false\n"
            "screenshot_interval = 300.0\n"
            "flush_interval = 30.0\n"
            "buffer_path = \"" + home + "/.local/share/zemtally/agent-buffer.db\"\n"
            "shots_dir = \"" + home + "/.local/share/zemtally/agent-shots\"\n");
}

// Texts cover backslashes, quotes, control characters, non-ASCII text and a Windows-style path
// ending in backslashes. Each must come back byte for byte.
TEST(AgentSettings, SaveAndLoadRoundTripAnyValue) {
  const std::string texts[] = {
      "plain",
      "back\\slash and \"quotes\"",
      "line\nbreak\ttab\rcr\x01\x1f\x7f",
      "Zürich \u2014 東京 \U0001F600",
      "C:\\Users\\a\\\"x\\\\",
  };
  const double numbers[] = {5.0, 0.1, 2.5e-7, 1e16, 123456789.125};
  size_t i = 0;
  for (const auto& t : texts) {
    AgentConfig c;
    c.server_url = "https://" + t;
    c.api_token = t;
    // Absolute: a relative folder is read as the settings file's.
    c.buffer_path = (box().cwd / (t + ".db")).string();
    c.shots_dir = (box().cwd / t).string();
    // Offsetting the index per field means no two intervals share a number in one file. The switch
    // alternates with i % 2, starting false.
    c.poll_interval = numbers[i % 5];
    c.idle_threshold = numbers[(i + 1) % 5];
    c.screenshot_interval = numbers[(i + 2) % 5];
    c.flush_interval = numbers[(i + 3) % 5];
    c.screenshots_enabled = i % 2;
    // i is bumped after use, so the files are rt0.toml to rt4.toml.
    fs::path f = box().cwd / ("rt" + std::to_string(i++) + ".toml");
    save_agent_config(c, f.string());
    // A strict TOML parser reads the file, and our loader gives every value back.
    EXPECT_NO_THROW(toml::parse_file(f.string())) << t;
    AgentConfig back = load_agent_config(f.string());
    EXPECT_EQ(back.server_url, c.server_url);
    EXPECT_EQ(back.api_token, t);
    EXPECT_EQ(back.buffer_path, c.buffer_path);
    EXPECT_EQ(back.shots_dir, c.shots_dir);
    // Exact double equality means the saved text must carry enough digits to give back values such
    // as 0.1 and 123456789.125 unchanged.
    EXPECT_EQ(back.poll_interval, c.poll_interval);
    EXPECT_EQ(back.idle_threshold, c.idle_threshold);
    EXPECT_EQ(back.screenshot_interval, c.screenshot_interval);
    EXPECT_EQ(back.flush_interval, c.flush_interval);
    EXPECT_EQ(back.screenshots_enabled, c.screenshots_enabled);
  }
}

TEST(AgentSettings, SaveIsPrivateAtomicAndKeepsLinks) {
  fs::path real = box().cwd / "real.toml";
  testutil::write_file(real, "old = 1\n");
  ::chmod(real.c_str(), 0644);
  fs::path link = box().cwd / "link.toml";
  // A relative link next to its target, so saving through it must resolve it against the link's
  // folder.
  fs::create_symlink("real.toml", link);

  AgentConfig c;
  c.api_token = "secret";
  save_agent_config(c, link.string());
  // The link must survive: the save writes into the target rather than replacing the link with a
  // file.
  EXPECT_TRUE(fs::is_symlink(link));
  // The target started at 0644 and must be tightened to owner-only, since it now holds a token.
  EXPECT_EQ(mode_of(real), 0600);
  EXPECT_NE(testutil::read_file(real).find("api_token = \"secret\""), std::string::npos);
  // Keys the save does not own are kept, so a save edits the file instead of replacing its
  // contents.
  EXPECT_NE(testutil::read_file(real).find("old = 1\n"), std::string::npos);  // kept
  // No file whose name contains .real.toml. may remain in the folder after the save.
  for (const auto& e : fs::directory_iterator(box().cwd))
    EXPECT_EQ(e.path().filename().string().find(".real.toml."), std::string::npos)
        << "temporary file left: " << e.path();

  // A new file is private too, and a folder in the way is an error that names it.
  fs::path fresh = box().cwd / "sub/dir/new.toml";
  // The missing folders sub/dir are created and the new file is owner-only from the start.
  save_agent_config(c, fresh.string());
  EXPECT_EQ(mode_of(fresh), 0600);
  testutil::write_file(box().cwd / "blocker", "");
  // A regular file stands where a folder is needed, so the save throws Error instead of writing
  // elsewhere.
  EXPECT_THROW(save_agent_config(c, (box().cwd / "blocker/x.toml").string()), Error);
}

TEST(AgentSettings, ClearSavedTokenRewritesTheLoadedFile) {
  ::setenv("ZEMTALLY_API_TOKEN", "from-env", 1);
  AgentConfig c = load_agent_config();
  c.idle_threshold = 42.0;  // as if the server policy had replaced it
  // With no path, the save goes to the loaded record's config_path (the user file here) and writes
  // the token taken from the environment.
  save_agent_config(c);
  EXPECT_NE(testutil::read_file(user_file()).find("api_token = \"from-env\""), std::string::npos);
  // Empties the token both in the record and in the file, keeping the other values as the record
  // holds them.
  clear_saved_token(&c);
  EXPECT_EQ(c.api_token, "");
  std::string text = testutil::read_file(user_file());
  EXPECT_NE(text.find("api_token = \"\""), std::string::npos);
  EXPECT_NE(text.find("idle_threshold = 42.0"), std::string::npos);
}

TEST(AgentSettings, SaveKeepsWhatElseTheFileHolds) {
  // Sign-in and sign-out set the agent's keys where the loader reads them and keep every other
  // byte: the rules, keys the save does not write, comments, other tables.
  struct Case {
    const char* name;
    std::string before;
  } cases[] = {
      {"agent table",
       "# my notes\n[agent]\nserver_url = \"https://old.example\" # ours\nscreenshot_max_width = 800\n"
       "batch_size = 50\n\n[rules]\nunproductive = [\"mygame42\"]\n\n[other]\nx = 1\n"},
      {"top-level keys", "# my notes\nserver_url = \"https://old.example\"\nscreenshot_max_width = 800\n"
                         "batch_size = 50\n[rules]\nunproductive = [\"mygame42\"]\n[other]\nx = 1\n"},
      {"no agent table", "# my notes\n[rules]\nunproductive = [\"mygame42\"]\n[other]\nx = 1\n"},
      {"agent made by a subtable", "# my notes\n[rules]\nunproductive = [\"mygame42\"]\n[other]\nx = 1\n"
                            "[agent.extra]\nscreenshot_max_width = 800\n"},
      {"inline table", "# my notes\nagent = { screenshot_max_width = 800, \"batch_size\" = 50 }\n"
                       "[rules]\nunproductive = [\"mygame42\"]\n[other]\nx = 1\n"},
      {"CR LF", "# my notes\r\n[agent]\r\nscreenshot_max_width = 800\r\nbatch_size = 50\r\n"
                "[rules]\r\nunproductive = [\"mygame42\"]\r\n[other]\r\nx = 1\r\n"},
  };
  for (const auto& c : cases) {
    fs::path f = box().cwd / "keep.toml";
    testutil::write_file(f, c.before);
    AgentConfig cfg = load_agent_config(f.string());
    cfg.server_url = "https://new.example";
    cfg.api_token = "tok";
    // The record was loaded from keep.toml, so a save without a path writes back there.
    save_agent_config(cfg);
    std::string after = testutil::read_file(f);
    SCOPED_TRACE(std::string(c.name) + ":\n" + after);
    // The header is put first even when the file began with the user's own comment.
    EXPECT_EQ(after.rfind("# Auto-saved by zemtally \u2014 do not share this file", 0), 0u);
    EXPECT_NE(after.find("# my notes"), std::string::npos);
    EXPECT_NE(after.find("[other]"), std::string::npos);
    AgentConfig back = load_agent_config(f.string());
    EXPECT_EQ(back.server_url, "https://new.example");
    EXPECT_EQ(back.api_token, "tok");
    const auto& unproductive = back.rules->get("unproductive");
    EXPECT_NE(std::find(unproductive.begin(), unproductive.end(), "mygame42"), unproductive.end());
    // In the no-table and subtable cases, neither 800 nor 50 was ever read as an agent value, so
    // there is nothing to compare.
    if (std::string(c.name).rfind("agent made", 0) != 0 && std::string(c.name) != "no agent table") {
      EXPECT_EQ(back.screenshot_max_width, 800);
      EXPECT_EQ(back.batch_size, 50);
    }
    // A second save changes nothing more.
    save_agent_config(back);
    // Saving the reloaded record must leave the bytes unchanged and the mode at 0600.
    EXPECT_EQ(testutil::read_file(f), after);
    EXPECT_EQ(mode_of(f), 0600);
  }
}

TEST(AgentSettings, SaveRefusesAFileItCannotEditWithoutLoss) {
  fs::path f = box().cwd / "broken.toml";
  const std::string broken = "[agent\nserver_url = 1\n";
  testutil::write_file(f, broken);
  AgentConfig cfg;
  cfg.api_token = "tok";
  try {
    // The file opens a table header it never closes. Editing it could lose data, so the save must
    // throw and leave the text as it was.
    save_agent_config(cfg, f.string());
    FAIL() << "saved into a file that is not TOML";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("not valid TOML"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find(f.string()), std::string::npos) << e.what();
  }
  // Nothing may be written when the save refuses.
  EXPECT_EQ(testutil::read_file(f), broken);
}

TEST(AgentSettings, AnotherProgramsConfigTomlIsNeitherReadNorWritten) {
  // A project folder's config.toml without the agent's table belongs to some other tool.
  const std::string theirs = "[tool]\napi_token = \"theirs\"\nserver_url = \"https://theirs\"\n";
  // This config.toml has no [agent] table, so the search passes it by and loads the home file.
  // That differs from the config.toml in SearchOrderAndMissingExplicitPath.
  testutil::write_file(box().cwd / "config.toml", theirs);
  testutil::write_file(user_file(), "[agent]\napi_token = \"home\"\n");
  AgentConfig c = load_agent_config();
  EXPECT_EQ(c.api_token, "home");
  EXPECT_EQ(c.config_path, user_file().string());
  c.api_token = "signed-in";
  save_agent_config(c);
  // The other tool's file must stay byte for byte, because the save follows config_path to the
  // user file.
  EXPECT_EQ(testutil::read_file(box().cwd / "config.toml"), theirs);
  EXPECT_NE(testutil::read_file(user_file()).find("signed-in"), std::string::npos);
  // Removed so later tests' searches do not meet it.
  fs::remove(box().cwd / "config.toml");
}

namespace {

// Builds a text policy value, as a string read from the registry would arrive.
PolicyValue text_policy(std::string t) {
  PolicyValue v;
  v.kind = PolicyValue::Kind::text;
  v.text = std::move(t);
  return v;
}
// Builds a numeric policy value; uint64_t lets cases reach UINT64_MAX.
PolicyValue number_policy(uint64_t n) {
  PolicyValue v;
  v.kind = PolicyValue::Kind::number;
  v.number = n;
  return v;
}
// Leaves kind at PolicyValue's default and keeps the given type name as text. The cases expect the
// note to repeat that name, e.g. REG_BINARY.
PolicyValue other_policy(std::string kind) {
  PolicyValue v;
  v.text = std::move(kind);
  return v;
}

// The machine's and the user's policy keys for one test; gone with it.
struct Policies {
  PolicyValues machine, user;
  Policies() {
    // The lambda captures this and reads machine or user at every load, so a test may fill or
    // clear the maps after construction. It returns a copy of the chosen map.
    set_policy_source_for_tests([this](bool m) { return m ? machine : user; });
  }
  // The installed callback points into this object, so it must be removed before the object dies
  // or later loads would read freed memory.
  ~Policies() { set_policy_source_for_tests({}); }
};

}  // namespace

// Each value says where it came from; a policy wins over the user's file and the environment,
// the machine's over the user's, and the token and the folders are never a policy's.
TEST(AgentSettings, PoliciesWinAndEveryValueNamesItsSource) {
  fs::path defaults = box().etc / "zemtally/defaults.toml";
  testutil::write_file(defaults, "server_url = \"https://machine-file.example\"\n");
  testutil::write_file(user_file(), "[agent]\npoll_interval = 3\nflush_interval = 20\n"
                                    "screenshots_enabled = true\n");
  ::setenv("ZEMTALLY_API_TOKEN", "env-token", 1);
  {
    // Before any policy: the address comes from machine defaults, poll from the file, the token
    // from the environment, and idle_threshold is built in.
    AgentConfig c = load_agent_config();
    EXPECT_EQ(c.origin("server_url"), Source::machine_defaults);
    EXPECT_EQ(c.origin("poll_interval"), Source::settings_file);
    EXPECT_EQ(c.origin("api_token"), Source::environment);
    EXPECT_EQ(c.origin("idle_threshold"), Source::built_in);
    EXPECT_STREQ(source_name(c.origin("idle_threshold")), "default");
  }
  Policies p;
  p.user = {{"poll_interval", number_policy(7)},
            {"idle_threshold", text_policy(" 600 ")},
            {"server_url", text_policy("https://user-policy.example")}};
  // The machine's key is spelled Poll_Interval and still matches. Its 10 beats the user policy's
  // 7.
  p.machine = {{"Poll_Interval", number_policy(10)},  // the registry's names ignore case
               {"server_url", text_policy("https://policy.example")},
               {"screenshots_enabled", number_policy(0)},
               {"batch_size", text_policy("50")},
               {"api_token", text_policy("from-policy")},
               {"buffer_path", text_policy("C:\\elsewhere.db")},
               {"some_future_key", number_policy(1)}};
  ::setenv("ZEMTALLY_SERVER_URL", "https://env.example", 1);
  AgentConfig c = load_agent_config();
  ::unsetenv("ZEMTALLY_SERVER_URL");
  ::unsetenv("ZEMTALLY_API_TOKEN");
  EXPECT_EQ(c.server_url, "https://policy.example");
  EXPECT_EQ(c.origin("server_url"), Source::machine_policy);
  EXPECT_EQ(c.poll_interval, 10.0);
  EXPECT_EQ(c.origin("poll_interval"), Source::machine_policy);
  // The user policy's " 600 " is trimmed and used, since the machine policy does not set this key.
  EXPECT_EQ(c.idle_threshold, 600.0);
  EXPECT_EQ(c.origin("idle_threshold"), Source::user_policy);
  EXPECT_FALSE(c.screenshots_enabled);
  EXPECT_EQ(c.batch_size, 50);
  EXPECT_EQ(c.flush_interval, 20.0);
  EXPECT_EQ(c.origin("flush_interval"), Source::settings_file);
  // Token and folders ignore their policy entries, and the unknown key is dropped; none of this
  // adds a load note.
  EXPECT_EQ(c.api_token, "env-token");
  EXPECT_EQ(c.origin("api_token"), Source::environment);
  EXPECT_EQ(c.buffer_path, (box().home / ".local/share/zemtally/agent-buffer.db").string());
  EXPECT_TRUE(c.load_notes.empty()) << c.load_notes.front();
  EXPECT_STREQ(source_name(Source::machine_policy), "machine policy");

  // A save keeps the user's own values for what a policy sets: they are back once it goes.
  c.api_token = "signed-in";
  save_agent_config(c);
  p.machine.clear();
  p.user.clear();
  // With both policy maps cleared, the file's own values return (poll 3, screenshots on), while
  // idle goes back to 180. So the save did not store the policy values it had in force.
  AgentConfig after = load_agent_config();
  EXPECT_EQ(after.poll_interval, 3.0);
  EXPECT_TRUE(after.screenshots_enabled);
  EXPECT_EQ(after.server_url, "https://machine-file.example");
  EXPECT_EQ(after.idle_threshold, 180.0);
  EXPECT_EQ(after.api_token, "signed-in");
  fs::remove(defaults);
  fs::remove(user_file());
}

// A policy value that cannot be used is left out with one line naming it, and the weaker
// source's value stands: never an error, whatever the registry holds.
TEST(AgentSettings, UnusablePolicyValuesAreIgnoredWithALine) {
  // The file gives poll 3 and screenshots off, so a rejected policy should leave those values and
  // not the built-in ones.
  testutil::write_file(user_file(), "[agent]\npoll_interval = 3\nscreenshots_enabled = false\n");
  struct Case {
    const char* key;
    PolicyValue value;
    std::function<void(const AgentConfig&)> check;  // the value in force
    const char* why;                                // nullptr: taken
  };
  // Examples: "fast", 0 and 86400 are rejected for poll and 3 stands, while "2.5" is taken.
  // batch_size 10001 is out of range and UINT64_MAX is too large. A width of 100000 is capped
  // without a note. Blank "  " leaves the built-in address without a note. "maybe" is not a
  // switch, but "1" and "TRUE" are accepted.
  const Case cases[] = {
      {"poll_interval", text_policy("fast"), [](auto& c) { EXPECT_EQ(c.poll_interval, 3.0); }, "fast"},
      {"poll_interval", number_policy(0), [](auto& c) { EXPECT_EQ(c.poll_interval, 3.0); }, "out of range"},
      {"poll_interval", number_policy(86400), [](auto& c) { EXPECT_EQ(c.poll_interval, 3.0); }, "out of range"},
      {"poll_interval", text_policy("2.5"), [](auto& c) { EXPECT_EQ(c.poll_interval, 2.5); }, nullptr},
      {"flush_interval", text_policy("nan"), [](auto& c) { EXPECT_EQ(c.flush_interval, 30.0); }, "out of range"},
      {"batch_size", number_policy(10001), [](auto& c) { EXPECT_EQ(c.batch_size, 200); }, "out of range"},
      {"batch_size", number_policy(UINT64_MAX), [](auto& c) { EXPECT_EQ(c.batch_size, 200); }, "too large"},
      {"screenshot_max_width", number_policy(100000),
       [](auto& c) { EXPECT_EQ(c.screenshot_max_width, MAX_SCREENSHOT_WIDTH); }, nullptr},
      {"server_url", number_policy(1), [](auto& c) { EXPECT_EQ(c.server_url, DEFAULT_SERVER_URL()); },
       "REG_SZ"},
      {"server_url", text_policy("  "), [](auto& c) { EXPECT_EQ(c.server_url, DEFAULT_SERVER_URL()); },
       nullptr},
      {"idle_threshold", other_policy("REG_BINARY"), [](auto& c) { EXPECT_EQ(c.idle_threshold, 180.0); },
       "REG_BINARY"},
      {"screenshots_enabled", text_policy("maybe"), [](auto& c) { EXPECT_FALSE(c.screenshots_enabled); },
       "not a switch"},
      {"screenshots_enabled", text_policy("1"), [](auto& c) { EXPECT_TRUE(c.screenshots_enabled); }, nullptr},
      {"screenshots_enabled", text_policy("TRUE"), [](auto& c) { EXPECT_TRUE(c.screenshots_enabled); },
       nullptr},
  };
  for (const auto& k : cases) {
    // Labels failures with the key, the text and the number of the policy value tried.
    SCOPED_TRACE(std::string(k.key) + " " + k.value.text + std::to_string(k.value.number));
    Policies p;
    p.machine = {{k.key, k.value}};
    AgentConfig loaded = load_agent_config();
    // The load already falls back to the weaker value; the check runs again on the record in
    // force.
    k.check(loaded);
    std::vector<std::string> notes;
    // The note comes from settings_in_force, not from the load.
    AgentConfig in_force = settings_in_force(loaded, &notes);
    k.check(in_force);
    if (!k.why) {
      EXPECT_TRUE(notes.empty()) << notes.front();
      continue;
    }
    ASSERT_EQ(notes.size(), 1u);
    // The note starts with the machine policy path under HKLM, then the key and " = ", so an
    // administrator can find the registry value.
    EXPECT_EQ(notes[0].rfind(std::string("[zemtally] policy HKLM\\SOFTWARE\\Policies\\Zemtally\\Agent\\") +
                                 k.key + " = ",
                             0),
              0u)
        << notes[0];
    EXPECT_NE(notes[0].find(k.why), std::string::npos) << notes[0];
    // A rejected value must not report the machine policy as its source.
    EXPECT_NE(in_force.origin(k.key), Source::machine_policy);
    // Told once: the record in force carries the line no further.
    notes.clear();
    settings_in_force(in_force, &notes);
    EXPECT_TRUE(notes.empty());
  }
  // Removed so later tests start without this user file.
  fs::remove(user_file());
}
