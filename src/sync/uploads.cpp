#include "sync/uploads.h"

#include <charconv>
#include <filesystem>

#include "support/os.h"
#include "support/error.h"
#include "support/files.h"
#include "support/log.h"
#include "support/numfmt.h"

namespace fs = std::filesystem;

namespace zemtally::sync {

using store::BufferedShot;
using store::FlushLock;

namespace {

// A capture instant as the shortest plain decimal that reads back as the same double, with at
// least one fractional digit: never an exponent, and no digits beyond the shortest ones.
std::string ts_text(double ts) {
  std::string s = format_double(ts);
  if (s.find('e') == std::string::npos) return s;
  char buf[400];  // room for every digit of the largest double
  auto res = std::to_chars(buf, buf + sizeof buf, ts, std::chars_format::fixed);
  s.assign(buf, res.ptr);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

// `seconds`, but no further than the client's deadline (none left: zero).
std::chrono::milliseconds wait_within(const ServerClient& client, double seconds) {
  using namespace std::chrono;
  auto wait = duration_cast<milliseconds>(duration<double>(std::max(0.0, seconds)));
  if (auto d = client.deadline()) {
    auto left = duration_cast<milliseconds>(*d - steady_clock::now());
    wait = std::max(milliseconds(0), std::min(wait, left));
  }
  return wait;
}

const char* const SYNC_SKIPPED = "[zemtally] sync skipped: another sync of this buffer is still running";

}  // namespace

void write_activities_body(const std::vector<BufferedActivity>& batch, std::string& out) {
  out.clear();
  out += "{\"activities\": [";
  bool first = true;
  for (const auto& a : batch) {
    out += first ? "{\"app\": " : ", {\"app\": ";
    first = false;
    json::append_quoted(out, a.app);
    out += ", \"title\": ";
    json::append_quoted(out, a.title);
    out += ", \"url\": ";
    json::append_quoted(out, a.url);
    out += ", \"category\": ";
    json::append_quoted(out, a.category);
    out += a.idle ? ", \"idle\": true, \"start_ts\": " : ", \"idle\": false, \"start_ts\": ";
    json::append_number(out, a.start_ts);
    out += ", \"end_ts\": ";
    json::append_number(out, a.end_ts);
    out += ", \"duration\": ";
    json::append_number(out, a.duration);
    out += '}';
  }
  out += "]}";
}

Uploader::Uploader(AgentBuffer& buffer, ServerClient& client, int64_t batch_size)
    : buffer_(buffer), client_(client), batch_size_(batch_size) {}

FlushOutcome Uploader::flush(double lock_wait, const FlushPace& pace, bool blur_default) {
  std::unique_lock<std::mutex> whole(flush_mu_, std::defer_lock);
  if (!store::lock_until(whole, std::chrono::steady_clock::now() + wait_within(client_, lock_wait))) {
    log_line(SYNC_SKIPPED);
    return {};
  }
  return flush_locked(lock_wait, pace, blur_default);
}

std::optional<FlushOutcome> Uploader::flush_if_open(bool blur_default) {
  std::unique_lock<std::mutex> whole(flush_mu_, std::defer_lock);
  if (!store::lock_until(whole, std::chrono::steady_clock::now() +
                                    wait_within(client_, FLUSH_LOCK_WAIT_SECONDS))) {
    log_line(SYNC_SKIPPED);
    return FlushOutcome{};
  }
  if (closed_.load()) return std::nullopt;
  return flush_locked(FLUSH_LOCK_WAIT_SECONDS, FlushPace{}, blur_default);
}

void Uploader::close_buffer(std::chrono::steady_clock::time_point deadline) {
  // A "Sync now" under way ends by the same deadline.
  std::unique_lock<std::mutex> whole(flush_mu_, std::defer_lock);
  (void)store::lock_until(whole, deadline + std::chrono::seconds(1));
  closed_.store(true);
  try {
    buffer_.close();
  } catch (const std::exception& e) {
    log_line(std::string("[quorval-agent] error in close: ") + e.what());
  }
}

FlushOutcome Uploader::flush_locked(double lock_wait, const FlushPace& pace, bool blur_default) {
  // Flushes of the same file in other processes (the flush command) take turns with this one;
  // none waits longer than the bound.
  std::optional<FlushLock> turn = buffer_.lock_for_flush(wait_within(client_, lock_wait));
  if (!turn) {
    log_line(SYNC_SKIPPED);
    return {};
  }
  FlushOutcome out;
  // One connection for the whole flush, while the server keeps it open.
  ServerClient via = client_.with_kept_connection();

  // Sealed from reading a batch until it is marked: a sample meanwhile starts a new span, so
  // nothing grows between being sent and being marked.
  if (turn->seal(wait_within(client_, lock_wait))) {
    auto batch = buffer_.unsynced_activities(batch_size_);
    std::string body;
    while (!batch.empty()) {
      std::vector<int64_t> ids;
      ids.reserve(batch.size());
      for (const auto& a : batch) ids.push_back(a.id);
      write_activities_body(batch, body);
      if (!via.post_activities_body(body)) {
        out.failure = via.last_failure();
        break;
      }
      buffer_.mark_activities_synced(ids);
      out.activities += static_cast<int64_t>(ids.size());
      if (static_cast<int64_t>(batch.size()) < batch_size_) break;
      batch = buffer_.unsynced_activities(batch_size_);
    }
    turn->unseal();
  } else {
    log_line("[zemtally] sync of activities skipped: a sample of another process holds the buffer");
  }

  // A server that just refused the spans is not sent pictures in the same breath.
  const bool busy = out.failure && out.failure->retry_after;
  const auto shots = busy ? std::vector<BufferedShot>() : buffer_.unsynced_screenshots(pace.max_shots);
  // Paced, a flush sends at most one request in a gap: spans, then a screenshot a gap later.
  bool sent_one = out.activities > 0;
  for (const auto& shot : shots) {
    // A stop cuts the pause; what is left waits for the last flush.
    if (sent_one && pace.shot_gap.count() > 0 && pace.pause && !pace.pause(pace.shot_gap)) break;
    std::string bytes;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(os::utf8_path(shot.path), ec))) {
      // Given up, never counted: the line says which picture the server will not get.
      log_line("[zemtally] screenshot " + std::to_string(shot.id) + " not uploaded: its file " +
               shot.path + " is missing");
      buffer_.mark_screenshot_given_up(shot.id);
      continue;
    }
    try {
      if (!files::is_regular_file(shot.path)) throw Error(shot.path + " is not a regular file");
      bytes = files::read_file(shot.path);
    } catch (const Error& e) {
      log_line("[zemtally] screenshot " + std::to_string(shot.id) + " not uploaded: " + e.what());
      buffer_.mark_screenshot_given_up(shot.id);  // nothing left to send
      // Nothing else would ever remove it: no picture of the desktop stays behind.
      if (!fs::is_directory(fs::symlink_status(os::utf8_path(shot.path), ec))) fs::remove(os::utf8_path(shot.path), ec);
      continue;
    }
    ShotMeta fields = {
        {"ts", ts_text(shot.ts)},
        {"app", shot.app},
        {"title", shot.title},
        {"width", std::to_string(shot.width)},
        {"height", std::to_string(shot.height)},
        // As taken; a row of an older version did not say, and gets the policy in force.
        {"blurred", shot.blurred.value_or(blur_default) ? "1" : "0"},
    };
    if (!via.post_screenshot(bytes, fields)) {
      out.failure = via.last_failure();
      break;
    }
    buffer_.mark_screenshot_synced(shot.id);
    fs::remove(os::utf8_path(shot.path), ec);
    ++out.screenshots;
    sent_one = true;
  }
  return out;
}

}  // namespace zemtally::sync
