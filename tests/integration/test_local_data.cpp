// The employee's data on the machine, through the built binary: private files and folders,
// a damaged or refused buffer that never stops tracking, and the history of a day.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "store/buffer.h"
#include "store/history.h"
#include "fake_server.h"
#include "standin_desktop.h"
#include "testutil.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::ProcResult;

namespace {

using testutil::mode_of;
using testutil::Umask;

int64_t rows(const fs::path& db, const char* sql = "SELECT COUNT(*) FROM activities") {
  sqlite3* h = nullptr;
  int64_t n = -1;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(h, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
  }
  sqlite3_close(h);
  return n;
}

size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A home for one headless agent: settings outside it (so everything in it is the agent's own),
// no server that answers, no display, and a notify-send that writes down what it was asked.
struct Install {
  testutil::TempDir home;
  testutil::TempDir aux;  // settings, tools, notifications
  fs::path data = home / ".local/share/zemtally";
  fs::path db = data / "agent-buffer.db";
  fs::path settings = aux / "agent.toml";
  fs::path notes = aux / "notify.log";

  explicit Install(const std::string& extra_settings = "") {
    testutil::write_file(settings, "[agent]\npoll_interval = 1\nflush_interval = 600\n"
                                   "screenshots_enabled = false\n" + extra_settings);
    fs::create_directories(aux / "bin");
    testutil::write_script(aux / "bin/notify-send",
                           "printf '%s\\n' \"$*\" >> '" + notes.string() + "'\n");
  }
  testutil::ProcOptions env() const {
    testutil::ProcOptions o;
    o.env["HOME"] = home.str();
    o.cwd = home.str();
    for (const char* v : testutil::ACCOUNT_VARIABLES) o.env[v] = std::nullopt;
    o.env["ZEMTALLY_SERVER_URL"] =
        "http://127.0.0.1:" + std::to_string(testutil::FakeServer::unused_port());
    o.env["DISPLAY"] = std::nullopt;
    o.env["WAYLAND_DISPLAY"] = std::nullopt;
    o.env["ZEMTALLY_MODULE_DIR"] = aux.str();  // no desktop modules
    o.env["PATH"] = (aux / "bin").string() + ":" + std::getenv("PATH");
    return o;
  }
  std::vector<std::string> run_args() const {
    return {testutil::agent_bin(), "-c", settings.string(), "run", "--no-tray", "--no-login"};
  }
  // Runs the agent until `needle` shows (or for `at_least`), then stops it; returns its output.
  std::string run_for(std::chrono::milliseconds at_least, const std::string& needle = "") {
    testutil::Child agent(run_args(), env());
    std::string out = agent.read_until("[quorval-agent] backend=", 20s);
    if (!needle.empty()) out = agent.read_until(needle, 20s);
    std::this_thread::sleep_for(at_least);
    agent.kill(SIGTERM);
    EXPECT_EQ(agent.wait(30s), 0) << agent.output();
    return agent.output();
  }
  ProcResult status() const {
    return testutil::run(
        {testutil::agent_bin(), "-c", settings.string(), "status"}, env());
  }
};

}  // namespace

// ---- private on disk -------------------------------------------------------------------

TEST(LocalData, EverythingTheAgentCreatesIsPrivateWhateverTheUmask) {
  for (mode_t mask : {022, 002}) {
    SCOPED_TRACE(mask);
    Umask um(mask);
    Install in;
    in.run_for(2500ms);
    size_t seen = 0;
    for (const auto& e : fs::recursive_directory_iterator(in.home.path())) {
      SCOPED_TRACE(e.path().string());
      EXPECT_EQ(mode_of(e.path()), e.is_directory() ? 0700u : 0600u);
      ++seen;
    }
    // Data folder and its parents, settings folder, shots folder; buffer, lock files.
    EXPECT_TRUE(fs::exists(in.db));
    EXPECT_TRUE(fs::exists(in.data / "agent.lock"));
    EXPECT_TRUE(fs::exists(in.db.string() + zemtally::store::SEAL_SUFFIX));
    EXPECT_TRUE(fs::exists(in.db.string() + zemtally::store::OLD_SEAL_SUFFIX));
    EXPECT_TRUE(fs::is_directory(in.data / "agent-shots"));
    EXPECT_GE(seen, 9u);
  }
}

TEST(LocalData, AnOlderInstallationIsMadePrivateOnceAtStart) {
  Umask um(022);
  testutil::TempDir shared;  // a folder the user chose for the buffer, shared on purpose
  ::chmod(shared.path().c_str(), 0755);
  const fs::path own_buffer = shared / "agent-buffer.db";
  Install in("buffer_path = \"" + own_buffer.string() + "\"\n");
  // As the older agent left them: folders 0755, files 0644.
  fs::create_directories(in.data / "agent-shots");
  zemtally::store::AgentBuffer(own_buffer.string()).close();
  const fs::path shot = in.data / "agent-shots/0123456789abcdef0123456789abcdef.jpg";
  const fs::path other = in.data / "agent-shots/notes.txt";
  for (const auto& f : {shot, other, in.data / "agent.lock"}) testutil::write_file(f, "x");
  for (const auto& p : {in.home / ".local", in.home / ".local/share", in.data, in.data / "agent-shots"})
    ::chmod(p.c_str(), 0755);
  // A journal left by a crash in the middle of a write.
  const fs::path journal = own_buffer.string() + "-journal";
  {
    sqlite3* h = nullptr;
    sqlite3_open(own_buffer.c_str(), &h);
    sqlite3_exec(h, "BEGIN IMMEDIATE; INSERT INTO activities (app, start_ts, end_ts) VALUES ('x', 1, 2)",
                 nullptr, nullptr, nullptr);
    const std::string left = testutil::read_file(journal);
    sqlite3_exec(h, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(h);
    testutil::write_file(journal, left);
  }
  for (const auto& f : {shot, other, in.data / "agent.lock", own_buffer, journal})
    ::chmod(f.c_str(), 0644);

  std::string out = in.run_for(0ms, "readable by other users");
  // Folders: the data folder, the screenshots'; files: lock, buffer, journal, screenshot.
  EXPECT_NE(out.find("[zemtally] made the agent's local data private to you: 2 folders and 4 "
                     "files were readable by other users\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(mode_of(in.data), 0700u);
  EXPECT_EQ(mode_of(in.data / "agent-shots"), 0700u);
  EXPECT_EQ(mode_of(in.data / "agent.lock"), 0600u);
  EXPECT_EQ(mode_of(shot), 0600u);
  EXPECT_EQ(mode_of(own_buffer), 0600u);
  // Not the agent's: a file it did not write, and folders it did not make.
  EXPECT_EQ(mode_of(other), 0644u);
  EXPECT_EQ(mode_of(shared.path()), 0755u);
  EXPECT_EQ(mode_of(in.home / ".local/share"), 0755u);

  // Once: the next start has nothing to say.
  out = in.run_for(1500ms);
  EXPECT_EQ(out.find("private to you"), std::string::npos) << out;
}

// ---- a damaged buffer never silences tracking -----------------------------------------

TEST(LocalData, ADamagedBufferIsSetAsideAndTrackingGoesOn) {
  // A sound buffer with rows, to be cut short; and another program's database.
  testutil::TempDir src;
  const fs::path sound = src / "sound.db";
  {
    zemtally::store::AgentBuffer b(sound.string());
    for (int i = 0; i < 40; ++i) b.add_screenshot(i, std::string(900, 'p'), "app", "t", 1, 1);
  }
  const std::string whole = testutil::read_file(sound);
  const fs::path foreign = src / "foreign.db";
  {
    sqlite3* h = nullptr;
    sqlite3_open(foreign.c_str(), &h);
    sqlite3_exec(h, "CREATE TABLE activities (id INTEGER PRIMARY KEY, what TEXT, at TEXT);"
                    "INSERT INTO activities (what) VALUES ('a ledger of some other program')",
                 nullptr, nullptr, nullptr);
    sqlite3_close(h);
  }
  std::string random(16384, '\0');
  for (size_t i = 0; i < random.size(); ++i) random[i] = static_cast<char>((i * 2654435761u) >> 13);
  const std::pair<const char*, std::string> cases[] = {
      {"random bytes", random},
      {"truncated", whole.substr(0, whole.size() / 2)},
      {"another program's database", testutil::read_file(foreign)},
  };
  for (const auto& [name, content] : cases) {
    SCOPED_TRACE(name);
    Install in;
    testutil::write_file(in.db, content);
    std::string out = in.run_for(2500ms, "tracking goes on in a fresh buffer");

    std::vector<std::string> asides = zemtally::store::set_aside_files(in.db.string());
    ASSERT_EQ(asides.size(), 1u) << out;
    const std::string& aside = asides[0];
    EXPECT_EQ(testutil::read_file(aside), content);  // kept whole, never deleted
    EXPECT_EQ(count(out, "[zemtally] the activity buffer " + in.db.string() + " is damaged ("), 1u)
        << out;
    EXPECT_NE(out.find("kept as " + aside + ", tracking goes on in a fresh buffer"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("error in"), std::string::npos) << out;
    // The desktop notification names the kept file.
    std::string notes = testutil::read_file(in.notes);
    EXPECT_NE(notes.find("Activity buffer set aside"), std::string::npos) << notes;
    EXPECT_NE(notes.find(aside), std::string::npos) << notes;
    // Tracking went on into the fresh buffer; status lists the kept file.
    EXPECT_GE(rows(in.db), 1) << out;
    ProcResult st = in.status();
    EXPECT_NE(st.out.find("set aside         : " + aside + "\n"), std::string::npos) << st.out;
  }
}

// A refused file system (read-only, full) is told once per cause; the agent keeps sampling and
// records again once the cause is gone. The agent runs in a user and mount namespace of its own,
// where the test can mount a small or read-only file system without privileges.
TEST(LocalData, ARefusingFileSystemIsToldOnceAndTrackingGoesOn) {
  {
    testutil::TempDir probe;
    if (testutil::run({"unshare", "--user", "--map-root-user", "--mount", "sh", "-c",
                       "mount -t tmpfs -o size=64k tmpfs '" + probe.str() + "'"})
            .status != 0)
      GTEST_SKIP() << "no user namespaces with mounts here";
  }
  struct Case {
    const char* name;
    const char* refuse;    // shell commands that make $B refuse the buffer
    const char* restore;   // and that end it
    const char* cause;
  };
  const Case cases[] = {
      {"read-only", "mount --bind \"$B\" \"$B\"; mount -o remount,bind,ro \"$B\"",
       "mount -o remount,bind,rw \"$B\"", "Read-only file system"},
      // A buffer that exists and opens, but only for reading, from the start.
      {"read-only with the buffer there",
       "\"$AGENT\" -c \"$CFG\" status >/dev/null; mount --bind \"$B\" \"$B\"; "
       "mount -o remount,bind,ro \"$B\"",
       "mount -o remount,bind,rw \"$B\"", "Read-only file system"},
      {"file mode 0400",
       "\"$AGENT\" -c \"$CFG\" status >/dev/null; chmod 0400 \"$B/agent-buffer.db\"",
       "chmod 0600 \"$B/agent-buffer.db\"", "Permission denied"},
      {"folder mode 0500",
       "\"$AGENT\" -c \"$CFG\" status >/dev/null; chmod 0500 \"$B\"", "chmod 0700 \"$B\"",
       "Permission denied"},
      // A small disk with the buffer on it, then filled up.
      {"full",
       "mount -t tmpfs -o size=96k tmpfs \"$B\"; \"$AGENT\" -c \"$CFG\" status >/dev/null; "
       "dd if=/dev/zero of=\"$B/filler\" bs=4k 2>/dev/null",
       "rm -f \"$B/filler\"", "full"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir bufdir;
    Install in("buffer_path = \"" + (bufdir / "agent-buffer.db").string() + "\"\n");
    std::string script = "B='" + bufdir.str() + "'; AGENT='" + testutil::agent_bin() + "'; CFG='" +
                         in.settings.string() + "'\n" + c.refuse +
                         "\n"
                         // Without the power to override file modes, as any user is.
                         "setpriv --bounding-set=-dac_override,-dac_read_search \"$AGENT\" "
                         "-c \"$CFG\" run --no-tray --no-login &\n"
                         "pid=$!\n"
                         "sleep 5\n" +
                         c.restore +
                         "\n"
                         "sleep 4\n"
                         "kill -TERM $pid; wait $pid; echo \"exit=$?\"\n"
                         "cp \"$B/agent-buffer.db\" '" +
                         in.aux.str() + "/after.db'\n";
    testutil::ProcOptions o = in.env();
    o.timeout = 60s;
    const double started = static_cast<double>(std::time(nullptr));
    ProcResult r = testutil::run({"unshare", "--user", "--map-root-user", "--mount", "sh", "-c", script}, o);
    const std::string& out = r.out;
    EXPECT_NE(out.find("exit=0"), std::string::npos) << out << r.err;
    // One line for the cause, however many ticks it lasted; then one when it is over.
    EXPECT_EQ(count(out, "[quorval-agent] error in sample_activity: "), 1u) << out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(error in sample_activity: ([^\n]*))"))) << out;
    EXPECT_NE(m[1].str().find(c.cause), std::string::npos) << m[1];
    EXPECT_EQ(count(out, "[quorval-agent] sample_activity works again"), 1u) << out;
    EXPECT_NE(out.find("[quorval-agent] stopped."), std::string::npos);
    EXPECT_GE(rows(in.aux / "after.db"), 1) << out;
    // The samples of the refused seconds were held and written with their own times.
    EXPECT_LE(rows(in.aux / "after.db", "SELECT CAST(MIN(start_ts) AS INTEGER) FROM activities"),
              started + 3)
        << out;
  }
}

// A buffer path that names a folder: nothing can be written, and a stop still ends cleanly,
// counting the samples that were held.
TEST(LocalData, ABufferPathThatIsAFolderStillStopsAndCountsWhatWasNotWritten) {
  testutil::TempDir d;
  fs::create_directories(d / "buffer.db");
  Install in("buffer_path = \"" + (d / "buffer.db").string() + "\"\n");
  std::string out = in.run_for(2500ms);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      out, m,
      std::regex(R"(\[quorval-agent\] error in sample_activity: (\d+) samples? could not be written )"
                 R"(\((\d+) s from \d\d:\d\d:\d\d to \d\d:\d\d:\d\d\): ([^\n]*))")))
      << out;
  EXPECT_GE(std::stoi(m[1]), 1);
  EXPECT_GE(std::stoi(m[2]), 2);
  EXPECT_NE(m[3].str().find("Is a directory"), std::string::npos) << m[3];
  EXPECT_NE(out.find("[quorval-agent] stopped."), std::string::npos) << out;
  EXPECT_TRUE(fs::is_directory(d / "buffer.db"));
}

// A buffer path the user chose that names a file of something else: no command renames it or
// changes its mode; each one stops with an error naming it.
TEST(LocalData, AChosenBufferPathNamingAnotherFileIsNeverTouched) {
  testutil::TempDir src;
  auto sqlite_file = [&](const char* name, const char* sql) {
    const fs::path p = src / name;
    sqlite3* h = nullptr;
    sqlite3_open(p.c_str(), &h);
    sqlite3_exec(h, sql, nullptr, nullptr, nullptr);
    sqlite3_close(h);
    return testutil::read_file(p);
  };
  const std::pair<const char*, std::string> files[] = {
      {"a copy of the password file", "root:x:0:0:root:/root:/bin/bash\n"
                                      "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n"},
      {"another program's database",
       sqlite_file("places.db", "CREATE TABLE moz_places (id INTEGER PRIMARY KEY, url TEXT);"
                                "INSERT INTO moz_places (url) VALUES ('https://example.org')")},
      {"a table of the same name, other columns",
       sqlite_file("ledger.db", "CREATE TABLE activities (id INTEGER PRIMARY KEY, what TEXT);"
                                "INSERT INTO activities (what) VALUES ('keep me')")},
  };
  for (const auto& [name, content] : files) {
    for (const char* command : {"status", "run", "history"}) {
      SCOPED_TRACE(std::string(name) + ", " + command);
      testutil::TempDir d;
      const fs::path chosen = d / "chosen.db";
      testutil::write_file(chosen, content);
      ::chmod(chosen.c_str(), 0644);
      Install in("buffer_path = \"" + chosen.string() + "\"\n");
      std::vector<std::string> args = {testutil::agent_bin(), "-c", in.settings.string(), command};
      if (std::string(command) == "run") args.insert(args.end(), {"--no-tray", "--no-login"});
      testutil::ProcOptions o = in.env();
      o.timeout = 30s;
      ProcResult r = testutil::run(args, o);
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      EXPECT_NE(r.err.find(chosen.string() + ": this file is not an activity buffer"),
                std::string::npos)
          << r.out << r.err;
      EXPECT_EQ(testutil::read_file(chosen), content);
      EXPECT_EQ(mode_of(chosen), 0644u);
      EXPECT_EQ(std::distance(fs::directory_iterator(d.path()), fs::directory_iterator()), 1)
          << "nothing set aside or made beside it";
    }
  }
}

// ---- the history of a day ---------------------------------------------------------------

namespace {

// A local instant in the zone the test sets.
double local(int y, int mo, int d, int h, int mi) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_isdst = -1;
  return static_cast<double>(std::mktime(&tm));
}

}  // namespace

TEST(LocalData, HistoryOfADay) {
  // Central Europe, written as a rule (no zone files needed); 2026-03-29 has 23 hours.
  const char* TZ = "CET-1CEST,M3.5.0,M10.5.0/3";
  ::setenv("TZ", TZ, 1);
  ::tzset();
  Install in;
  {
    zemtally::store::AgentBuffer b(in.db.string());
    auto span = [&](const char* app, const char* title, const char* url, const char* cat, bool idle,
                    double start, double end) {
      b.add_activity(app, title, cat, idle, end - start, end, url);
    };
    // Crosses midnight into the day: half of it counts.
    span("firefox", "Funny cats - YouTube", "https://www.youtube.com/watch?v=1", "unproductive",
         false, local(2026, 3, 28, 23, 30), local(2026, 3, 29, 0, 30));
    span("firefox", "GitHub", "https://github.com/acme/app", "productive", false,
         local(2026, 3, 29, 9, 0), local(2026, 3, 29, 10, 0));
    b.mark_activities_synced({1, 2});
    span("xterm", "vim", "", "productive", false, local(2026, 3, 29, 10, 0), local(2026, 3, 29, 10, 30));
    span("xterm", "vim", "", "neutral", true, local(2026, 3, 29, 12, 0), local(2026, 3, 29, 13, 0));
    span("xterm", "next day", "", "neutral", false, local(2026, 3, 30, 0, 10), local(2026, 3, 30, 0, 20));
    b.add_screenshot(local(2026, 3, 28, 23, 59), "/gone/0.jpg", "firefox", "cats", 1, 1);
    b.add_screenshot(local(2026, 3, 29, 9, 15), "/gone/1.jpg", "firefox", "GitHub", 1, 1);
    b.add_screenshot(local(2026, 3, 29, 9, 20), "/gone/2.jpg", "firefox", "GitHub", 1, 1);
    b.add_screenshot(local(2026, 3, 29, 10, 5), "/gone/3.jpg", "xterm", "vim", 1, 1);
    b.mark_screenshot_synced(2);
    b.mark_screenshot_given_up(3);
  }
  testutil::ProcOptions o = in.env();
  o.env["TZ"] = TZ;
  ProcResult r = testutil::run({testutil::agent_bin(), "-c", in.settings.string(), "history", "2026-03-29"}, o);
  ASSERT_EQ(r.status, 0) << r.err;
  auto row = [](const std::string& name, const std::string& time) {
    return "  " + name + std::string(32 - name.size(), ' ') + " " + time + "\n";
  };
  EXPECT_EQ(r.out,
            "day               : 2026-03-29 (local time)\n"
            "recorded          : 3h 00m (active 2h 00m, idle 1h 00m)\n"
            "sent              : 1h 30m in 2 spans\n"
            "pending           : 1h 30m in 2 spans\n"
            "\nby category\n" +
                row("productive", "1h 30m") + row("unproductive", "30m 00s") +
                "\nby application\n" + row("firefox", "1h 30m") + row("xterm", "30m 00s") +
                "\nby web domain\n" + row("github.com", "1h 00m") + row("youtube.com", "30m 00s") +
                "\nscreenshots: 3 (1 sent, 1 pending, 1 given up)\n"
                "  09:15:00  sent      firefox \u2014 GitHub\n"
                "  09:20:00  given up  firefox \u2014 GitHub\n"
                "  10:05:00  pending   xterm \u2014 vim\n");

  ProcResult j = testutil::run(
      {testutil::agent_bin(), "-c", in.settings.string(), "history", "--json", "2026-03-29"}, o);
  ASSERT_EQ(j.status, 0) << j.err;
  auto doc = nlohmann::json::parse(j.out);
  EXPECT_EQ(doc["date"], "2026-03-29");
  EXPECT_EQ(doc["to"].get<double>() - doc["from"].get<double>(), 23 * 3600.0);
  EXPECT_EQ(doc["recorded"]["seconds"], 10800.0);
  EXPECT_EQ(doc["pending"]["spans"], 2);
  EXPECT_EQ(doc["by_domain"][0]["domain"], "github.com");
  EXPECT_EQ(doc["by_domain"][0]["seconds"], 3600.0);
  std::vector<std::string> states;
  for (const auto& s : doc["screenshots"]) states.push_back(s["time"].get<std::string>() + " " + s["state"].get<std::string>());
  EXPECT_EQ(states, (std::vector<std::string>{"09:15:00 sent", "09:20:00 given up", "10:05:00 pending"}));

  // The day before holds only the first half of the span across midnight, and one screenshot.
  ProcResult before = testutil::run(
      {testutil::agent_bin(), "-c", in.settings.string(), "history", "--json", "2026-03-28"}, o);
  auto prev = nlohmann::json::parse(before.out);
  EXPECT_EQ(prev["recorded"]["seconds"], 1800.0);
  EXPECT_EQ(prev["screenshots"].size(), 1u);
  // Nothing recorded: zero everywhere, not an error.
  ProcResult empty = testutil::run(
      {testutil::agent_bin(), "-c", in.settings.string(), "history", "2025-01-01"}, o);
  EXPECT_EQ(empty.status, 0);
  EXPECT_NE(empty.out.find("recorded          : 0s (active 0s, idle 0s)\n"), std::string::npos);

  // A damaged buffer is set aside here too; the JSON stays whole, the notice goes to stderr.
  testutil::write_file(in.db, "not a database");
  ProcResult damaged = testutil::run(
      {testutil::agent_bin(), "-c", in.settings.string(), "history", "--json"}, o);
  EXPECT_EQ(damaged.status, 0) << damaged.err;
  EXPECT_EQ(nlohmann::json::parse(damaged.out)["recorded"]["spans"], 0);
  EXPECT_NE(damaged.err.find("is damaged (file is not a database)"), std::string::npos) << damaged.err;
  EXPECT_EQ(zemtally::store::set_aside_files(in.db.string()).size(), 1u);
}
