// The command line, driven through the built binary.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "testutil.h"

namespace fs = std::filesystem;
using testutil::run_agent;

namespace {
const char* TOP_USAGE_START = "usage: zemtally-agent [-h] [-c CONFIG]";
}

TEST(Cli, HelpGoesToStdoutWithStatusZero) {
  testutil::TempDir home;
  struct Case { std::vector<std::string> args; std::string expect; };
  const Case cases[] = {
      {{"-h"}, "run                 start tracking (login window if needed)"},
      {{"--help"}, "path to agent.toml"},
      {{"-c", "x.toml", "--help"}, "{run,ping,status,flush,logout,private,history}"},
      {{"run", "-h"}, "--no-tray   run headless without the notification-area icon"},
      {{"--no-tray", "-h"}, "--login     force the sign-in window even if already signed in"},
      {{"private", "--help"}, "usage: zemtally-agent private [-h] {on,off,status}"},
      {{"status", "-h"}, "usage: zemtally-agent status [-h]"},
      {{"history", "--help"}, "usage: zemtally-agent history [-h] [--json] [DATE]"},
      {{"--version"}, "zemtally-agent 0.1.0"},
  };
  for (const auto& c : cases) {
    auto r = run_agent(home.str(), c.args);
    SCOPED_TRACE(c.args[0]);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find(c.expect), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
  }
  auto general = run_agent(home.str(), {"-h"});
  EXPECT_EQ(general.out.rfind(TOP_USAGE_START, 0), 0u);
  for (const char* word : {"verify server + token", "show buffer + config", "force a sync now",
                           "clear saved login", "toggle Private Time",
                           "show what was recorded and sent on a day"})
    EXPECT_NE(general.out.find(word), std::string::npos) << word;
}

TEST(Cli, UsageErrorsGoToStderrWithStatusTwo) {
  testutil::TempDir home;
  struct Case { std::vector<std::string> args; std::string message; };
  const Case cases[] = {
      {{"frobnicate"}, "zemtally-agent: error: unrecognized arguments: frobnicate"},
      {{"run", "--bogus"}, "zemtally-agent: error: unrecognized arguments: --bogus"},
      {{"status", "extra"}, "zemtally-agent: error: unrecognized arguments: extra"},
      {{"private"}, "zemtally-agent private: error: the following arguments are required: mode"},
      {{"private", "maybe"},
       "zemtally-agent private: error: argument mode: invalid choice: 'maybe' (choose from "
       "'on', 'off', 'status')"},
      {{"private", "on", "off"}, "unrecognized arguments: off"},
      {{"-c"}, "error:"},
      {{"run", "--no-tray=yes"}, "ignored explicit argument 'yes'"},
      {{"history", "2026-02-29"},
       "zemtally-agent history: error: argument DATE: invalid date: '2026-02-29'"},
      {{"history", "16.12.2026"}, "invalid date: '16.12.2026'"},
      {{"history", "today", "yesterday"}, "unrecognized arguments: yesterday"},
      {{"history", "--csv"}, "unrecognized arguments: --csv"},
  };
  for (const auto& c : cases) {
    auto r = run_agent(home.str(), c.args);
    SCOPED_TRACE(c.args[0]);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("usage: zemtally-agent"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  // Nothing was created by a command line that never parsed.
  EXPECT_FALSE(fs::exists(fs::path(home.str()) / ".config"));
}

TEST(Cli, LogoutEmptiesTheTokenInAPrivateFile) {
  testutil::TempDir home;
  fs::path f = fs::path(home.str()) / ".config/zemtally/agent.toml";
  testutil::write_file(f, "[agent]\nserver_url = \"https://corp.example\"\napi_token = \"abc\"\nbatch_size = 3\n");
  ::chmod(f.c_str(), 0644);
  auto r = run_agent(home.str(), {"logout"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Signed out. Next launch will ask you to sign in.\n");
  std::string text = testutil::read_file(f);
  EXPECT_NE(text.find("api_token = \"\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("server_url = \"https://corp.example\"\n"), std::string::npos) << text;
  struct stat st{};
  ::stat(f.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  // With -c, the given file is the one rewritten.
  fs::path other = fs::path(home.str()) / "other.toml";
  testutil::write_file(other, "api_token = \"xyz\"\n");
  r = run_agent(home.str(), {"-c", other.string(), "logout"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(testutil::read_file(other).find("api_token = \"\""), std::string::npos);
}

TEST(Cli, BrokenSettingsEndWithStatusOneNamingFileAndKey) {
  testutil::TempDir home;
  fs::path f = fs::path(home.str()) / ".config/zemtally/agent.toml";
  testutil::write_file(f, "[agent]\nbatch_size = \"many\"\n");
  auto r = run_agent(home.str(), {"logout"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(f.string()), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("batch_size"), std::string::npos) << r.err;
  EXPECT_NE(testutil::read_file(f).find("many"), std::string::npos);  // left untouched
}

TEST(Cli, SingleInstanceLockIsPerUserAndReleasedOnExit) {
  testutil::TempDir home, other_home;
  testutil::ProcOptions opt;
  opt.env["HOME"] = home.str();
  auto first = std::make_unique<testutil::Child>(std::vector<std::string>{LOCK_HOLDER_BIN}, opt);
  ASSERT_NE(first->read_until("\n", std::chrono::seconds(10)).find("locked"), std::string::npos);
  std::string lock = testutil::read_file(fs::path(home.str()) / ".local/share/zemtally/agent.lock");
  EXPECT_EQ(lock, std::to_string(first->pid()));

  // The same user: a second holder is refused, and `run` says so and exits 0.
  auto second = testutil::run({LOCK_HOLDER_BIN}, opt);
  EXPECT_EQ(second.out, "busy\n");
  auto r = run_agent(home.str(), {"run", "--no-tray", "--no-login"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "[zemtally] already running (tray). Open the ZEM tray icon.\n");
  // Another user (another home) is not affected.
  testutil::ProcOptions other = opt;
  other.env["HOME"] = other_home.str();
  testutil::Child third({LOCK_HOLDER_BIN}, other);
  EXPECT_NE(third.read_until("\n", std::chrono::seconds(10)).find("locked"), std::string::npos);

  // However the holder ends, the lock is free again.
  first->kill(SIGKILL);
  first->wait(std::chrono::seconds(10));
  first.reset();
  testutil::Child again({LOCK_HOLDER_BIN}, opt);
  EXPECT_NE(again.read_until("\n", std::chrono::seconds(10)).find("locked"), std::string::npos);
}

#include "cli/cli.h"

TEST(Cli, ImpliedRunAndParsedOptions) {
  using zemtally::cli::parse_args;
  using zemtally::cli::with_implied_command;
  using V = std::vector<std::string>;
  struct Case { V in; V out; };
  const Case cases[] = {
      {{}, {"run"}},
      {{"--no-tray"}, {"run", "--no-tray"}},
      {{"-c", "p.toml"}, {"-c", "p.toml", "run"}},
      {{"-c", "p.toml", "status"}, {"-c", "p.toml", "status"}},
      {{"--config=p.toml", "--login"}, {"--config=p.toml", "run", "--login"}},
      {{"--config", "p.toml", "-h"}, {"--config", "p.toml", "-h"}},
      {{"-h"}, {"-h"}},
      {{"word"}, {"run", "word"}},
  };
  for (const auto& c : cases) EXPECT_EQ(with_implied_command(c.in), c.out);

  auto a = parse_args(with_implied_command({"-c", "p.toml", "--login", "--no-login"}));
  EXPECT_EQ(a.command, "run");
  EXPECT_EQ(a.config, "p.toml");
  EXPECT_TRUE(a.login);
  EXPECT_TRUE(a.no_login);
  EXPECT_FALSE(a.no_tray);
  auto p = parse_args({"--config=q.toml", "private", "status"});
  EXPECT_EQ(p.mode, "status");
  EXPECT_EQ(p.config, "q.toml");
  auto ab = parse_args({"run", "--no-t"});  // unique prefixes are accepted
  EXPECT_TRUE(ab.no_tray);
}
