// The log file: the console's lines after the local time, bounded by one rotation, private to
// the user, without the token, and never a reason for the caller to wait.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>

#include "support/log.h"
#include "testutil.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zemtally::log_line;

namespace {

int mode_of(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace

TEST(LogFile, SameLinesRotatedAtItsBoundPrivateAndWithoutTheToken) {
  testutil::TempDir dir;
  const fs::path log = dir / "state/zemtally/agent.log";
  const std::string token = "tok-5e3f9a";
  zemtally::add_log_secret(token);
  zemtally::start_log_file(log.string(), 4096);
  log_line("[zemtally] no policy from the server: HTTP 503");
  log_line("[zemtally] sent with Bearer " + token + " to https://alice:hunter2@example.com/x");
  // ~20 KB in lines of 100 bytes: rotated several times.
  for (int i = 0; i < 200; ++i) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "[quorval-agent] line %04d %s", i, std::string(70, 'x').c_str());
    log_line(buf);
  }
  zemtally::stop_log_file();
  log_line("[zemtally] after the stop: the console only");

  ASSERT_TRUE(fs::is_regular_file(log));
  ASSERT_TRUE(fs::is_regular_file(log.string() + ".1"));
  EXPECT_FALSE(fs::exists(log.string() + ".2"));
  EXPECT_LE(fs::file_size(log), 4096u);
  EXPECT_LE(fs::file_size(log.string() + ".1"), 4096u);
  EXPECT_EQ(mode_of(log), 0600);
  EXPECT_EQ(mode_of(log.string() + ".1"), 0600);
  EXPECT_EQ(mode_of(log.parent_path()), 0700);

  const std::string older = testutil::read_file(log.string() + ".1");
  const std::string newer = testutil::read_file(log);
  // The newest lines in the file, the ones before them in the rotated one, nothing in between
  // lost: the last line of .1 comes right before the first of the file.
  EXPECT_NE(newer.find("line 0199"), std::string::npos);
  std::string last_old = older.substr(older.rfind("line ") + 5, 4);
  std::string first_new = newer.substr(newer.find("line ") + 5, 4);
  EXPECT_EQ(std::stoi(first_new), std::stoi(last_old) + 1);
  // Every line: the local time with its offset, then the line as the console has it.
  const std::regex shape(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d \[quorval-agent\] line \d{4} x{70})");
  const std::string both = older + newer;
  size_t lines = 0;
  for (size_t at = 0, next; (next = both.find('\n', at)) != std::string::npos; at = next + 1, ++lines)
    EXPECT_TRUE(std::regex_match(both.substr(at, next - at), shape)) << both.substr(at, next - at);
  EXPECT_GT(lines, 20u);
  EXPECT_EQ(count_of(older + newer, "after the stop"), 0u);
  EXPECT_EQ(count_of(older + newer, token), 0u);
  EXPECT_EQ(count_of(older + newer, "hunter2"), 0u);
}

TEST(LogFile, MaskedLines) {
  zemtally::add_log_secret("s3cr3t-token");
  zemtally::add_log_secret("ab");  // too short to be masked in everyday text
  EXPECT_EQ(zemtally::log_masked("token s3cr3t-token twice s3cr3t-token"), "token *** twice ***");
  EXPECT_EQ(zemtally::log_masked("could not reach https://u:p@host.example:8443/api (x)"),
            "could not reach https://***@host.example:8443/api (x)");
  EXPECT_EQ(zemtally::log_masked("mail ab@example.com at https://host.example/a@b"),
            "mail ab@example.com at https://host.example/a@b");
}

// A disk that does not take the lines (here a FIFO nobody reads: opening it blocks) holds up
// neither the lines nor the stop; the console still has every line.
TEST(LogFile, AStalledFileNeverHoldsUpTheCaller) {
  testutil::TempDir dir;
  const fs::path log = dir / "agent.log";
  ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
  zemtally::start_log_file(log.string());
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 2000; ++i) log_line("[zemtally] line " + std::to_string(i) + std::string(200, 'y'));
  zemtally::stop_log_file(200ms);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  // Started again, it writes to a file that takes lines.
  const fs::path other = dir / "other.log";
  zemtally::start_log_file(other.string());
  log_line("[zemtally] written");
  zemtally::stop_log_file();
  EXPECT_NE(testutil::read_file(other).find("[zemtally] written"), std::string::npos);
}
