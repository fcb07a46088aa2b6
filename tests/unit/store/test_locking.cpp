// How processes on one buffer file take turns: flushes one at a time, and a flush's seal against
// samples that would extend what it sends; also with an agent of the version before, which named
// the flushes' turn ".sync-lock" and the seal ".flush-lock".
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "store/buffer.h"
#include "store/locking.h"
#include "store_test.h"
#include "testutil.h"

namespace fs = std::filesystem;
using store_test::BufferTest;
using store_test::Db;
using zemtally::store::AgentBuffer;
using zemtally::store::FLUSH_TURN_SUFFIX;
using zemtally::store::OLD_FLUSH_TURN_SUFFIX;
using zemtally::store::OLD_SEAL_SUFFIX;
using zemtally::store::SEAL_SUFFIX;

namespace {

// Another process holding a lock file ("exclusive" or "shared"), stopped while it holds it, as
// a process paused in the middle of its work.
class StoppedHolder {
 public:
  StoppedHolder(const std::string& mode, const std::string& file)
      : child_({FLOCK_HOLDER_BIN, mode, file}) {
    got_ = child_.read_until("locked", std::chrono::seconds(10)).find("locked") != std::string::npos;
    child_.kill(SIGSTOP);
  }
  bool got() const { return got_; }
  // Ends it, which releases its lock.
  void end() {
    child_.kill(SIGKILL);
    child_.wait(std::chrono::seconds(10));
  }

 private:
  testutil::Child child_;
  bool got_ = false;
};

// Whether this flock could be had right now by a process that opens the file afresh, as an
// agent of either version does.
bool free_for(const std::string& file, int op) {
  int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return true;  // nobody holds a file that is not there
  bool free = ::flock(fd, op | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

}  // namespace

TEST_F(BufferTest, ASealedSpanIsNeverExtendedAndNoSampleWaitsForTheFlush) {
  using namespace std::chrono;
  // Two buffers on one file stand for the agent and a flush command in another process; the
  // in-memory buffer is one process whose flush and samples share the connection.
  AgentBuffer on_file(path.string());
  AgentBuffer flush_side(path.string());
  AgentBuffer memory(":memory:");
  struct Case {
    const char* name;
    AgentBuffer& sampler;
    AgentBuffer& flusher;
  };
  for (Case c : {Case{"two processes", on_file, flush_side}, Case{"one process", memory, memory}}) {
    SCOPED_TRACE(c.name);
    c.sampler.add_activity("a", "T", "neutral", false, 5.0, 100.0);
    auto lock = c.flusher.lock_for_flush(milliseconds(0));
    ASSERT_TRUE(lock);
    ASSERT_TRUE(lock->seal(milliseconds(0)));
    auto batch = c.flusher.unsynced_activities();
    ASSERT_EQ(batch.size(), 1u);
    // The upload is under way: a sample neither waits nor extends what is being sent.
    auto sample = std::async(std::launch::async,
                             [&] { c.sampler.add_activity("a", "T", "neutral", false, 5.0, 105.0); });
    ASSERT_EQ(sample.wait_for(seconds(2)), std::future_status::ready) << "the sample waited";
    sample.get();
    c.flusher.mark_activities_synced({batch[0].id});
    lock->unseal();
    lock.reset();

    auto rows = c.sampler.unsynced_activities();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].id, batch[0].id + 1) << "the sample during the upload starts a new span";
    EXPECT_EQ(rows[0].start_ts, 100.0);
    // Unsealed again: the next sample extends that new span as usual.
    c.sampler.add_activity("a", "T", "neutral", false, 5.0, 110.0);
    rows = c.sampler.unsynced_activities();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].end_ts, 110.0);
    EXPECT_EQ(rows[0].duration, 10.0);
    c.flusher.mark_activities_synced({rows[0].id});
  }

  // A second flush of the file waits only as long as it is allowed, then gives up.
  auto first = on_file.lock_for_flush(milliseconds(0));
  ASSERT_TRUE(first);
  auto t0 = steady_clock::now();
  EXPECT_FALSE(flush_side.lock_for_flush(milliseconds(300)));
  auto waited = steady_clock::now() - t0;
  EXPECT_GE(waited, milliseconds(290));
  EXPECT_LT(waited, seconds(3));
  first.reset();
  EXPECT_TRUE(flush_side.lock_for_flush(milliseconds(0)));

  // A sample stopped half-way in another process (the seal file held shared) keeps a flush
  // from sealing only for the wait it allows.
  int fd = ::open((path.string() + SEAL_SUFFIX).c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_SH), 0);
  auto lock = flush_side.lock_for_flush(milliseconds(0));
  ASSERT_TRUE(lock);
  EXPECT_FALSE(lock->seal(milliseconds(200)));
  ::close(fd);
  EXPECT_TRUE(lock->seal(milliseconds(0)));
}

// A stopped process holding a lock file, under its name or under the name the version before
// gave it for the same job, stops this buffer exactly where that job says, and only for the
// wait allowed; once it ends, all goes on as usual.
TEST_F(BufferTest, AnotherProcessHoldingALockFileUnderEitherNameIsHonoured) {
  using namespace std::chrono;
  enum Job { FLUSHING, SEALED, SAMPLING };
  struct Case {
    const char* name;
    const char* suffix;
    Job job;
  };
  const Case cases[] = {
      {"a flush", FLUSH_TURN_SUFFIX, FLUSHING},
      {"an older agent's flush", OLD_FLUSH_TURN_SUFFIX, FLUSHING},
      {"a sealed flush", SEAL_SUFFIX, SEALED},
      {"an older agent's sealed flush", OLD_SEAL_SUFFIX, SEALED},
      {"a sample half-way", SEAL_SUFFIX, SAMPLING},
      {"an older agent's sample half-way", OLD_SEAL_SUFFIX, SAMPLING},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir d;
    const fs::path p = d / "agent-buffer.db";
    AgentBuffer b(p.string());
    b.add_activity("a", "T", "neutral", false, 5.0, 100.0);
    StoppedHolder other(c.job == SAMPLING ? "shared" : "exclusive", p.string() + c.suffix);
    ASSERT_TRUE(other.got());
    std::optional<zemtally::store::FlushLock> lock;
    switch (c.job) {
      case FLUSHING: {
        // This flush waits its allowed time for the other one, then skips.
        auto t0 = steady_clock::now();
        EXPECT_FALSE(b.lock_for_flush(milliseconds(300)));
        auto waited = steady_clock::now() - t0;
        EXPECT_GE(waited, milliseconds(290));
        EXPECT_LT(waited, seconds(3));
        break;
      }
      case SEALED: {
        // What the other flush is sending is not extended, and the sample does not wait.
        auto sample = std::async(std::launch::async,
                                 [&] { b.add_activity("a", "T", "neutral", false, 5.0, 105.0); });
        ASSERT_EQ(sample.wait_for(seconds(2)), std::future_status::ready) << "the sample waited";
        sample.get();
        EXPECT_EQ(b.unsynced_activities().size(), 2u) << "the sample extended a sealed span";
        break;
      }
      case SAMPLING:
        // This flush has its turn, but cannot seal while the other sample may be extending.
        lock = b.lock_for_flush(milliseconds(0));
        ASSERT_TRUE(lock);
        EXPECT_FALSE(lock->seal(milliseconds(200)));
        break;
    }
    other.end();
    switch (c.job) {
      case FLUSHING:
        EXPECT_TRUE(b.lock_for_flush(milliseconds(0)));
        break;
      case SEALED: {
        const size_t before = b.unsynced_activities().size();
        b.add_activity("a", "T", "neutral", false, 5.0, 110.0);
        auto rows = b.unsynced_activities();
        EXPECT_EQ(rows.size(), before) << "unsealed, the next sample extends the newest span";
        EXPECT_EQ(rows.back().end_ts, 110.0);
        break;
      }
      case SAMPLING:
        EXPECT_TRUE(lock->seal(milliseconds(0)));
        break;
    }
  }
}

// An agent of the version before knows the flushes' turn as ".sync-lock" and the seal as
// ".flush-lock": this one's flush and samples hold those too, so that agent takes turns with
// them and respects the seal. Every name is probed as a process opening it afresh would.
TEST_F(BufferTest, AnOlderAgentSeesThisOnesFlushAndSealUnderItsNames) {
  using namespace std::chrono;
  const std::string db = path.string();
  AgentBuffer b(db);
  b.add_activity("a", "T", "neutral", false, 5.0, 100.0);
  auto turn_free = [&] {
    return std::vector<bool>{free_for(db + FLUSH_TURN_SUFFIX, LOCK_EX),
                             free_for(db + OLD_FLUSH_TURN_SUFFIX, LOCK_EX)};
  };
  // A sample's shared hold, as the sample of either version asks for it.
  auto sample_free = [&] {
    return std::vector<bool>{free_for(db + SEAL_SUFFIX, LOCK_SH),
                             free_for(db + OLD_SEAL_SUFFIX, LOCK_SH)};
  };
  const std::vector<bool> both_free{true, true}, both_held{false, false};

  auto lock = b.lock_for_flush(milliseconds(0));
  ASSERT_TRUE(lock);
  EXPECT_EQ(turn_free(), both_held);
  EXPECT_EQ(sample_free(), both_free) << "not sealed yet";
  ASSERT_TRUE(lock->seal(milliseconds(0)));
  EXPECT_EQ(sample_free(), both_held);
  lock->unseal();
  EXPECT_EQ(sample_free(), both_free);
  lock.reset();
  EXPECT_EQ(turn_free(), both_free);

  // A sample in the middle of its write (here waiting for another program's database lock)
  // holds the seal shared under both names: no flush of either version seals meanwhile.
  Db other(path);
  other.exec("BEGIN IMMEDIATE");
  auto sample = std::async(std::launch::async,
                           [&] { b.add_activity("a", "T", "neutral", false, 5.0, 105.0); });
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_FALSE(free_for(db + SEAL_SUFFIX, LOCK_EX));
  EXPECT_FALSE(free_for(db + OLD_SEAL_SUFFIX, LOCK_EX));
  other.exec("COMMIT");
  sample.get();
  EXPECT_TRUE(free_for(db + SEAL_SUFFIX, LOCK_EX));
  EXPECT_TRUE(free_for(db + OLD_SEAL_SUFFIX, LOCK_EX));
}
