#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <exception>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <vector>

#include "store/buffer.h"
#include "sync/client.h"

namespace zemtally::sync {

using store::AgentBuffer;
using store::BufferedActivity;

// How long a flush waits for another flush of the same buffer before it is skipped.
inline constexpr double FLUSH_LOCK_WAIT_SECONDS = 5.0;
// Screenshots one flush sends at most: the agent's own every flush interval, a backlog over
// several (a fleet coming back from an outage arrives over minutes, not in one burst), and a
// flush asked for by the user (the command, "Sync now").
inline constexpr int64_t SCHEDULED_SHOTS_PER_FLUSH = 4;
inline constexpr int64_t MAX_SHOTS_PER_FLUSH = 50;
// The pause before each screenshot of a scheduled flush that follows another upload: a fleet's
// uploads spread over the seconds instead of arriving as one burst per agent. Short enough
// that a flush of four stays within the wait of a `flush` command that takes its turn after it.
inline constexpr std::chrono::milliseconds SCHEDULED_SHOT_GAP{1000};

// The body of one upload of spans, {"activities": [...]}, each span's members in the order the
// server reads them, written straight from the buffer's rows into `out` (replaced).
void write_activities_body(const std::vector<BufferedActivity>& batch, std::string& out);

// What one flush sent, and the failure of the upload that stopped it, if any.
struct FlushOutcome {
  int64_t activities = 0;
  int64_t screenshots = 0;
  std::optional<CallFailure> failure;
  // Refused for good by a server that took other uploads of the same kind: set aside.
  int64_t set_aside_activities = 0;
  int64_t set_aside_screenshots = 0;
};

// How a flush goes: how many screenshots at most, the pause between two of them, and the
// wait for it (false: the agent stops, the rest waits for the last flush).
struct FlushPace {
  int64_t max_shots = MAX_SHOTS_PER_FLUSH;
  std::chrono::milliseconds shot_gap{0};
  std::function<bool(std::chrono::milliseconds)> pause;
  // Sends what was set aside first, asked for by the user.
  bool retry_set_aside = false;
};

// Uploads what the buffer holds: spans in batches, then screenshots oldest first, each marked
// synced only once the server accepted it. Flushes of one buffer take turns, in this process
// and across processes, and none waits longer than its bound.
//
// An upload refused with a 400, 413 or 422 may be refused for what it carries: once the same
// endpoint has taken another upload in this flush, a refused batch is split until the refused
// spans are found, and those (or a refused screenshot) are set aside, told in one line, and the
// rest goes on. While the endpoint has taken nothing, such refusals set nothing aside; refusals
// of two different items without an acceptance end that kind's uploads for this flush and count
// as a failure (a wrong address, a server without this API), told once. A mark that cannot be written (a full disk)
// is kept by the buffer, so what the server took is not sent again by this process; the error
// is thrown once the flush has sent what it could.
class Uploader {
 public:
  Uploader(AgentBuffer& buffer, ServerClient& client, int64_t batch_size);

  // `blur_default`: what "blurred" says for rows of older versions that did not record it.
  FlushOutcome flush(double lock_wait, const FlushPace& pace, bool blur_default);
  // A flush while the buffer is open; no value once close_buffer ran.
  std::optional<FlushOutcome> flush_if_open(bool blur_default);
  // Waits (until `deadline`, and a second more) for a flush under way, then closes the buffer.
  void close_buffer(std::chrono::steady_clock::time_point deadline);

 private:
  struct KindRun;
  FlushOutcome flush_locked(double lock_wait, const FlushPace& pace, bool blur_default);
  // Sends spans, splitting what the server refuses for good; false when the phase ends.
  bool send_spans(ServerClient& via, std::vector<BufferedActivity> batch, KindRun& run,
                  FlushOutcome& out);
  // Sets aside the suspects of `run` once its endpoint took something.
  void settle(KindRun& run, FlushOutcome& out);
  void set_aside(KindRun& run, const std::vector<BufferedActivity>& spans,
                 const std::vector<store::BufferedShot>& shots, const CallFailure& f,
                 FlushOutcome& out);
  // Runs a write of the buffer; its error is kept for the end of the flush.
  template <class F>
  void write(F&& f);
  // Says a line once until `key` is forgotten.
  void tell_once(const std::string& key, const std::string& line);

  AgentBuffer& buffer_;
  ServerClient& client_;
  const int64_t batch_size_;
  std::mutex flush_mu_;  // one flush of this process at a time
  std::atomic<bool> closed_{false};
  std::exception_ptr write_error_;  // under flush_mu_: the first buffer error of this flush
  std::set<std::string> told_;      // under flush_mu_: causes told once
};

}  // namespace zemtally::sync
