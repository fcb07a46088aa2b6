// The Windows side of the facilities behind the agent's own interfaces, run under Wine: the
// buffer's locks between handles (what two processes on one buffer see), the process runner,
// the private and atomic file writes, random identifiers, UTF-8 paths. One line per check;
// exit status 1 when one failed.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "store/locking.h"
#include "support/error.h"
#include "support/files.h"
#include "support/os.h"
#include "support/process.h"
#include "support/uuid.h"

namespace fs = std::filesystem;
using namespace zemtally;
using Clock = std::chrono::steady_clock;

namespace {

// Count of failed checks. main exits with status 1 when it is nonzero, and an exception that
// escapes a group of checks is counted here too, through check.
int g_failed = 0;

// Writes "ok: what" or "FAILED: what", and adds ": detail" only when detail is non-empty. Flushing
// after each line keeps what was printed so far even if a later check hangs or the process is
// ended.
void check(bool ok, const std::string& what, const std::string& detail = "") {
  std::printf("%s: %s%s%s\n", ok ? "ok" : "FAILED", what.c_str(), detail.empty() ? "" : ": ",
              detail.c_str());
  std::fflush(stdout);
  if (!ok) ++g_failed;
}

// Runs f and returns the message of any std::exception it throws, or an empty string when f
// returns normally. Other exception types are not caught here.
template <class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

void locks(const std::string& dir) {
  const std::string db = dir + "\\buffer.db";
  // Two JobLock objects on one database path act as two processes sharing a buffer, so each check
  // below expects them to behave as separate handles.
  store::JobLock a(db, store::SEAL_SUFFIX, store::OLD_SEAL_SUFFIX);
  store::JobLock b(db, store::SEAL_SUFFIX, store::OLD_SEAL_SUFFIX);
  check(a.try_lock_shared() && b.try_lock_shared(), "two shared holds at once");
  // With std::nullopt as the deadline, the call is expected to return false at once rather than
  // wait for b to release.
  check(!a.lock_exclusive(std::nullopt), "no exclusive hold while another handle holds it shared");
  b.unlock();
  a.unlock();
  check(a.lock_exclusive(std::nullopt), "exclusive once the shared holds are gone");
  check(!b.try_lock_shared(), "no shared hold while another handle holds it exclusively");
  b.unlock();
  auto start = Clock::now();
  // The 300 ms deadline is accepted from 0.25 s on, to allow for timer granularity. The 5 s upper
  // bound catches a wait that runs far past the deadline.
  bool got = b.lock_exclusive(Clock::now() + std::chrono::milliseconds(300));
  double waited = std::chrono::duration<double>(Clock::now() - start).count();
  check(!got && waited >= 0.25 && waited < 5.0, "a wait with a deadline gives up at the deadline",
        std::to_string(waited) + " s");
  a.unlock();
  check(b.lock_exclusive(std::nullopt), "the lock is free again after unlock");
  b.unlock();
  // Closing releases, as on POSIX.
  {
    store::JobLock c(db, store::SEAL_SUFFIX, store::OLD_SEAL_SUFFIX);
    // There is no unlock here: the hold can only end when c is destroyed at the closing brace.
    c.lock_exclusive(std::nullopt);
  }
  check(a.lock_exclusive(std::nullopt), "closing a lock's files releases it");
  a.unlock();

  std::atomic<int> seals{0};
  // Both takes use the same path and counter. The first, with no wait, must succeed. The second,
  // allowed 200 ms while turn is still alive, must come back empty.
  auto turn = store::FlushLock::take(db, seals, std::chrono::milliseconds(0));
  auto second = store::FlushLock::take(db, seals, std::chrono::milliseconds(200));
  check(turn.has_value() && !second.has_value(), "one flush at a time on one buffer");
}

void processes() {
  using process::Outcome;
  // The "& exit 3" chains a second command, so cmd prints one line and then exits with status 3.
  auto r = process::run({"cmd", "/c", "echo caf\xc3\xa9& exit 3"}, std::chrono::seconds(20));
  check(r.outcome == Outcome::exited && r.status == 3, "a tool's exit status",
        std::to_string(static_cast<int>(r.outcome)) + " " + std::to_string(r.status));
  // rfind with position 0 is a starts-with test on the ASCII prefix. The output must end in '\n'
  // and contain no '\r'.
  check(r.out.rfind("caf", 0) == 0 && r.out.back() == '\n' && r.out.find('\r') == std::string::npos,
        "its output, line endings normalised", r.out);
  auto start = Clock::now();
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  // The child is this same executable with --sleep, which main turns into a 30 s Sleep. With an
  // 800 ms limit the run must report timed_out, and the 10 s bound shows the child was ended
  // rather than waited out.
  r = process::run({os::from_wide(self), "--sleep"}, std::chrono::milliseconds(800));
  double took = std::chrono::duration<double>(Clock::now() - start).count();
  check(r.outcome == Outcome::timed_out && took < 10.0, "a tool past its time-out is ended",
        std::to_string(took) + " s");
  r = process::run({"no-such-tool-zt"});
  check(r.outcome == Outcome::not_started, "a missing tool is not started");
  check(process::find_program("cmd").has_value(), "find_program finds cmd.exe on PATH");
}

void file_writes(const std::string& dir) {
  // The folder names contain UTF-8 bytes beyond ASCII, so every later file call goes through the
  // UTF-8 path conversion.
  const std::string nested = dir + "\\Zo\xc3\xab\\caf\xc3\xa9";
  files::make_dirs(nested);
  check(fs::is_directory(os::utf8_path(nested)), "make_dirs with non-ASCII letters");
  const std::string f = nested + "\\agent.toml";
  files::write_private_file(f, "one\n");
  // The second write must replace the existing file, not fail and not append.
  files::write_private_file(f, "two\n");
  check(files::read_file(f) == "two\n", "write_private_file replaces the file's content");
  // Counts every entry other than agent.toml. A temporary file left over from the replace would
  // raise the count.
  int others = 0;
  for (const auto& e : fs::directory_iterator(os::utf8_path(nested)))
    if (e.path().filename() != L"agent.toml") ++others;
  check(others == 0, "no temporary file is left beside it");
  // f exists by now, so the call is expected to throw, with the file name in its message.
  std::string err = error_of([&] { files::write_new_private_file(f, "x"); });
  check(!err.empty() && err.find("agent.toml") != std::string::npos,
        "write_new_private_file refuses an existing file, naming it", err);
  files::write_new_private_file(nested + "\\shot.jpg", std::string(100000, 'j'));
  check(fs::file_size(os::utf8_path(nested + "\\shot.jpg")) == 100000, "write_new_private_file");
  check(os::path_utf8(os::utf8_path(nested)) == nested, "UTF-8 paths round-trip");
  err = error_of([&] { files::read_file(nested + "\\missing.toml"); });
  check(err.find("missing.toml") != std::string::npos, "a missing file's error names it", err);
}

void identifiers() {
  std::string a = uuid::uuid4(), b = uuid::uuid4();
  // A version-4 UUID in text form is 36 characters: 32 hex digits and 4 hyphens. Its version digit
  // sits at index 14, after 8 digits, a hyphen, 4 digits and a hyphen. Two calls must differ.
  check(a.size() == 36 && a[14] == '4' && a != b, "random identifiers", a + " " + b);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: os_check DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  // The child mode that processes() starts. It sleeps 30 s, so only the parent's time-out can end
  // it early.
  if (dir == "--sleep") {
    Sleep(30000);
    return 0;
  }
  // An exception from any group skips the remaining groups and is recorded as one failed check.
  try {
    locks(dir);
    processes();
    file_writes(dir);
    identifiers();
  } catch (const std::exception& e) {
    check(false, "no exception", e.what());
  }
  std::printf("%s\n", g_failed ? "some checks failed" : "all checks passed");
  return g_failed ? 1 : 0;
}
