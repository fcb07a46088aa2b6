#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/process.h"
#include "testutil.h"
#include "xserver.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zemtally::process::Outcome;
namespace proc = zemtally::process;

namespace {

// Children of this process that have ended but were not reaped.
int zombie_children() {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = testutil::read_file(e.path() / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 4 > stat.size()) continue;
    char state = stat[close + 2];
    long ppid = std::atol(stat.c_str() + close + 4);
    if (ppid == ::getpid() && state == 'Z') ++n;
  }
  return n;
}

// Processes of a process group that are still running (ended ones that nobody
// reaped do not count: an orphan's reaping is up to the system).
int running_in_group(pid_t pgid) {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = testutil::read_file(e.path() / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 4 > stat.size()) continue;
    char state = stat[close + 2];
    long ppid = 0, group = 0;
    std::sscanf(stat.c_str() + close + 4, "%ld %ld", &ppid, &group);
    if (group == pgid && state != 'Z' && state != 'X') ++n;
  }
  return n;
}

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_path_ = std::getenv("PATH");
    ::setenv("PATH", (tools_.str() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }
  testutil::ToolDir tools_;
  std::string old_path_;
};

}  // namespace

TEST_F(ProcessTest, CapturesStandardOutputOnlyAndTheExitStatus) {
  tools_.script("talk", "echo out; echo err >&2; exit 3");
  auto r = proc::run({"talk"});
  EXPECT_EQ(r.outcome, Outcome::exited);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "out\n");
  EXPECT_FALSE(proc::run_output({"talk"}).has_value());

  tools_.script("ok", "printf '%s|' \"$@\"");
  // Arguments reach the program as they are: no shell interprets them.
  EXPECT_EQ(proc::run_output({"ok", "a b", "$HOME", "`id`", ";|&", ""}), "a b|$HOME|`id`|;|&||");
}

TEST_F(ProcessTest, OutputIsValidTextWithLineFeeds) {
  tools_.script("crlf", "printf 'a\\r\\nb\\rc\\n\\377\\303(end'");
  EXPECT_EQ(proc::run_output({"crlf"}), "a\nb\nc\n\xEF\xBF\xBD\xEF\xBF\xBD(end");
}

TEST_F(ProcessTest, ProgramsThatCannotStartAnswerNothing) {
  testutil::write_file(tools_.str() + "/not-exec", "#!/bin/sh\necho hi\n");
  fs::create_directory(tools_.str() + "/a-dir");
  testutil::write_file(tools_.str() + "/no-shebang", "echo hi\n");
  fs::permissions(tools_.str() + "/no-shebang", fs::perms::owner_all);
  for (const char* name : {"no-such-tool-xyz", "not-exec", "a-dir", "no-shebang", ""}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(proc::run({name}).outcome, Outcome::not_started);
    EXPECT_FALSE(proc::run_output({name}).has_value());
  }
  EXPECT_FALSE(proc::find_program("not-exec").has_value());
  EXPECT_FALSE(proc::find_program("a-dir").has_value());
  EXPECT_EQ(proc::find_program("no-shebang"), tools_.str() + "/no-shebang");
  EXPECT_EQ(proc::run({}).outcome, Outcome::not_started);
}

TEST_F(ProcessTest, FindsProgramsAlongPath) {
  testutil::ToolDir second;
  second.script("only-second", "true");
  tools_.script("both", "true");
  second.script("both", "true");
  ::setenv("PATH", (tools_.str() + "::" + second.str()).c_str(), 1);
  EXPECT_EQ(proc::find_program("only-second"), second.str() + "/only-second");
  EXPECT_EQ(proc::find_program("both"), tools_.str() + "/both");
  EXPECT_EQ(proc::find_program(tools_.str() + "/both"), tools_.str() + "/both");
  EXPECT_FALSE(proc::find_program("sh").has_value());
}

TEST_F(ProcessTest, HangingProgramIsKilledWithItsChildrenAndReaped) {
  // The script leaves its own child behind it, as a shell script easily does.
  std::string marker = tools_.str() + "/pgid";
  tools_.script("hang", "echo $$ > " + marker + "; echo partial; sleep 30; echo never");
  auto start = std::chrono::steady_clock::now();
  auto r = proc::run({"hang"});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.outcome, Outcome::timed_out);
  EXPECT_FALSE(proc::run_output({"hang"}).has_value());
  EXPECT_GE(took, 950ms);
  EXPECT_LT(took, 5s);
  pid_t pgid = std::atoi(testutil::read_file(marker).c_str());
  ASSERT_GT(pgid, 0);
  // Nothing of the group survives, and nothing is left unreaped.
  for (int i = 0; i < 50 && running_in_group(pgid) > 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(running_in_group(pgid), 0);
  EXPECT_EQ(zombie_children(), 0);
}

TEST_F(ProcessTest, OutputClosedEarlyStillWaitsForTheEnd) {
  // Closing standard output is not the end: the exit status still counts.
  tools_.script("closer", "echo done; exec >&-; sleep 0.2; exit 4");
  auto r = proc::run({"closer"});
  EXPECT_EQ(r.outcome, Outcome::exited);
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.out, "done\n");
}

TEST_F(ProcessTest, WaitForTheEndSleepsUntilItAndKeepsTheTimeOut) {
  // Between the closed output and the end the runner sleeps: it does not wake every few
  // milliseconds to look (an idle agent wakes about once per tick).
  tools_.script("slow-end", "echo done; exec >&-; sleep 0.4; exit 3");
  rusage before{}, after{};
  ::getrusage(RUSAGE_THREAD, &before);
  auto r = proc::run({"slow-end"});
  ::getrusage(RUSAGE_THREAD, &after);
  EXPECT_EQ(r.outcome, Outcome::exited);
  EXPECT_EQ(r.status, 3);
  EXPECT_LT(after.ru_nvcsw - before.ru_nvcsw, 15) << "voluntary context switches";

  // Output closed but no end: still cut off at the time-out, killed and reaped.
  tools_.script("no-end", "echo done; exec >&-; sleep 30");
  auto start = std::chrono::steady_clock::now();
  r = proc::run({"no-end"});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.outcome, Outcome::timed_out);
  EXPECT_GE(took, 950ms);
  EXPECT_LT(took, 5s);
  EXPECT_EQ(zombie_children(), 0);
}

TEST_F(ProcessTest, LargeOutputIsReadWhileTheChildRuns) {
  tools_.script("big", "head -c 1000000 /dev/zero | tr '\\0' 'x'");
  auto out = proc::run_output({"big"}, 10s);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->size(), 1000000u);
}

TEST_F(ProcessTest, DetachedChildrenAreReapedWithoutWaiting) {
  std::string log = tools_.str() + "/log";
  tools_.script("note", "sleep 0.3; echo \"$@\" >> " + log);
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(proc::start_detached({"note", std::to_string(i)}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 250ms);
  EXPECT_FALSE(proc::start_detached({"no-such-tool-xyz"}));
  for (int i = 0; i < 100 && testutil::read_file(log).size() < 6; ++i) std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(testutil::read_file(log).size(), 6u);
  EXPECT_EQ(zombie_children(), 0);
}
