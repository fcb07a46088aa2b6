#include "sync/uploads.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>
#include <deque>
#include <filesystem>

#include "support/os.h"
#include "support/error.h"
#include "support/files.h"
#include "support/log.h"
#include "support/numfmt.h"
#include "support/text.h"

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

// What one kind of upload met in the flush under way.
struct Uploader::KindRun {
  bool shots = false;
  bool accepted = false;  // its endpoint took an upload in this flush
  // Refused for good while the endpoint had taken nothing: kept pending unless it takes one.
  struct Suspect {
    std::vector<BufferedActivity> spans;
    std::vector<BufferedShot> shots;
    CallFailure failure;
  };
  std::vector<Suspect> suspects;
  std::optional<CallFailure> all_refused;  // two refusals in a row and nothing taken
  // What this flush set aside, for its one line.
  int64_t aside = 0;
  double from = 0, to = 0;
  std::string app;
  CallFailure first;
};

namespace {

std::string clock_text(double ts) {
  std::time_t t = static_cast<std::time_t>(std::floor(ts));
  std::tm tm{};
  if (!os::local_time(t, tm)) return "?";
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

// "HTTP 413: Request Entity Too Large", or "HTTP 413" without the server's words.
std::string refusal_text(const CallFailure& f) {
  std::string s = "HTTP " + std::to_string(f.status);
  if (!f.reason.empty()) s += ": " + f.reason;
  return s;
}

}  // namespace

template <class F>
void Uploader::write(F&& f) {
  try {
    f();
  } catch (const std::exception&) {
    // The rest of the flush goes on: what the server takes is remembered by the buffer.
    if (!write_error_) write_error_ = std::current_exception();
  }
}

void Uploader::tell_once(const std::string& key, const std::string& line) {
  if (told_.insert(key).second) log_line(line);
}

void Uploader::set_aside(KindRun& run, const std::vector<BufferedActivity>& spans,
                         const std::vector<BufferedShot>& shots, const CallFailure& f,
                         FlushOutcome& out) {
  if (spans.empty() && shots.empty()) return;
  if (run.aside == 0) {
    run.first = f;
    run.from = spans.empty() ? shots.front().ts : spans.front().start_ts;
    run.to = run.from;
    run.app = spans.empty() ? shots.front().app : spans.front().app;
  }
  for (const auto& a : spans) {
    run.from = std::min(run.from, a.start_ts);
    run.to = std::max(run.to, a.end_ts);
  }
  for (const auto& s : shots) {
    run.from = std::min(run.from, s.ts);
    run.to = std::max(run.to, s.ts);
  }
  if (!spans.empty()) {
    std::vector<int64_t> ids;
    for (const auto& a : spans) ids.push_back(a.id);
    write([&] { buffer_.set_aside_activities(ids, f.status, f.reason); });
    run.aside += static_cast<int64_t>(ids.size());
    out.set_aside_activities += static_cast<int64_t>(ids.size());
  }
  for (const auto& s : shots) {
    // Its file stays: the picture may be sent again.
    write([&] { buffer_.set_aside_screenshot(s.id, f.status, f.reason); });
    ++run.aside;
    ++out.set_aside_screenshots;
  }
}

void Uploader::settle(KindRun& run, FlushOutcome& out) {
  if (!run.accepted) return;
  for (const auto& s : run.suspects) set_aside(run, s.spans, s.shots, s.failure, out);
  run.suspects.clear();
}

bool Uploader::send_spans(ServerClient& via, std::vector<BufferedActivity> batch, KindRun& run,
                          FlushOutcome& out) {
  std::deque<std::vector<BufferedActivity>> work;
  work.push_back(std::move(batch));
  std::string body;
  while (!work.empty()) {
    std::vector<BufferedActivity> piece = std::move(work.front());
    work.pop_front();
    write_activities_body(piece, body);
    if (via.post_activities_body(body)) {
      std::vector<int64_t> ids;
      ids.reserve(piece.size());
      for (const auto& a : piece) ids.push_back(a.id);
      write([&] { buffer_.mark_activities_synced(ids); });
      out.activities += static_cast<int64_t>(ids.size());
      run.accepted = true;
      settle(run, out);
      continue;
    }
    CallFailure f = via.last_failure();
    if (!refused_for_good(f.status)) {
      out.failure = f;
      return false;
    }
    if (run.accepted) {
      // The server takes spans, not these: halves until the refused ones are alone.
      if (piece.size() == 1) {
        set_aside(run, piece, {}, f, out);
        continue;
      }
      const auto mid = piece.begin() + static_cast<std::ptrdiff_t>(piece.size() / 2);
      work.emplace_front(mid, piece.end());
      work.emplace_front(piece.begin(), mid);
      continue;
    }
    // Nothing taken yet: the fault may be the server's. Refusals of two different spans in a
    // row say it is; one may be the span's, and so may the pieces of one window's time that
    // flushes cut while the window stays in use.
    if (piece.size() == 1) {
      const BufferedActivity& a = piece.front();
      const bool another = std::any_of(run.suspects.begin(), run.suspects.end(), [&](const auto& s) {
        const BufferedActivity& b = s.spans.front();
        return a.app != b.app || a.title != b.title || a.url != b.url;
      });
      run.suspects.push_back({piece, {}, f});
      if (another) {
        run.all_refused = f;
        return false;
      }
      continue;
    }
    // The newest span alone first (the window of a refused title is often still in use): once
    // the server takes the rest, it is that one.
    BufferedActivity newest = std::move(piece.back());
    piece.pop_back();
    work.push_front(std::move(piece));
    work.push_front({std::move(newest)});
  }
  return true;
}

FlushOutcome Uploader::flush_locked(double lock_wait, const FlushPace& pace, bool blur_default) {
  // Flushes of the same file in other processes (the flush command) take turns with this one;
  // none waits longer than the bound.
  std::optional<FlushLock> turn = buffer_.lock_for_flush(wait_within(client_, lock_wait));
  if (!turn) {
    log_line(SYNC_SKIPPED);
    return {};
  }
  write_error_ = nullptr;
  // Marks a full disk kept from the file are written first, when it has room again.
  if (buffer_.has_kept_marks()) write([&] { buffer_.write_kept_marks(); });
  FlushOutcome out;
  KindRun spans_run, shots_run;
  shots_run.shots = true;
  // One connection for the whole flush, while the server keeps it open.
  ServerClient via = client_.with_kept_connection();

  // Sealed from reading a batch until it is marked: a sample meanwhile starts a new span, so
  // nothing grows between being sent and being marked.
  if (turn->seal(wait_within(client_, lock_wait))) {
    bool going = true;
    // What is pending first, then, when asked for, what was set aside: the server has then
    // shown whether it takes spans at all.
    for (const bool aside : {false, true}) {
      if (aside && !pace.retry_set_aside) continue;
      int64_t after = 0;
      while (going) {
        auto batch = aside ? buffer_.set_aside_activities(batch_size_, after)
                           : buffer_.unsynced_activities(batch_size_, after);
        if (batch.empty()) break;
        after = batch.back().id;
        const bool full = static_cast<int64_t>(batch.size()) >= batch_size_;
        going = send_spans(via, std::move(batch), spans_run, out);
        if (!full) break;
      }
    }
    turn->unseal();
  } else {
    log_line("[zemtally] sync of activities skipped: a sample of another process holds the buffer");
  }

  // A server that just refused the spans is not sent pictures in the same breath.
  const bool busy = out.failure && out.failure->retry_after;
  std::vector<BufferedShot> shots;
  if (!busy) {
    shots = buffer_.unsynced_screenshots(pace.max_shots);
    const int64_t room = pace.max_shots - static_cast<int64_t>(shots.size());
    if (pace.retry_set_aside && room > 0)
      for (auto& s : buffer_.set_aside_screenshots(room)) shots.push_back(std::move(s));
  }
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
      write([&] { buffer_.mark_screenshot_given_up(shot.id); });
      continue;
    }
    try {
      if (!files::is_regular_file(shot.path)) throw Error(shot.path + " is not a regular file");
      bytes = files::read_file(shot.path);
    } catch (const Error& e) {
      log_line("[zemtally] screenshot " + std::to_string(shot.id) + " not uploaded: " + e.what());
      write([&] { buffer_.mark_screenshot_given_up(shot.id); });  // nothing left to send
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
    sent_one = true;
    if (!via.post_screenshot(bytes, fields)) {
      CallFailure f = via.last_failure();
      if (!refused_for_good(f.status)) {
        out.failure = f;
        break;
      }
      if (shots_run.accepted) {
        set_aside(shots_run, {}, {shot}, f, out);
        continue;
      }
      shots_run.suspects.push_back({{}, {shot}, f});
      if (shots_run.suspects.size() >= 2) {
        shots_run.all_refused = f;
        break;
      }
      continue;
    }
    write([&] { buffer_.mark_screenshot_synced(shot.id); });
    // Deleted at once, marked or not: the server has it, and a full disk needs the room.
    fs::remove(os::utf8_path(shot.path), ec);
    ++out.screenshots;
    shots_run.accepted = true;
    settle(shots_run, out);
  }

  for (KindRun* run : {&spans_run, &shots_run}) {
    const char* one = run->shots ? "screenshot" : "span";
    const char* many = run->shots ? "screenshots" : "spans";
    if (run->aside > 0) {
      const bool single = run->aside == 1;
      std::string when = clock_text(run->from);
      if (!run->shots || !single) when += "\u2013" + clock_text(run->to);
      log_line("[zemtally] " + std::to_string(run->aside) + " " + (single ? one : many) + " (" +
               text::printable(run->app, 40) + ", " + when + ") set aside: the server refuses " +
               (single ? "it" : "them") + " for good (" + refusal_text(run->first) +
               "); kept, not sent again: 'zemtally-agent status' shows " +
               (single ? "it" : "them") + ", 'zemtally-agent flush --retry-set-aside' sends " +
               (single ? "it" : "them") + " again");
    }
    if (run->accepted) {
      // Told again should it happen again.
      told_.erase(std::string("refused:") + many);
    } else if (run->all_refused) {
      tell_once(std::string("refused:") + many,
                std::string("[zemtally] the server refuses every upload of ") + many + " (" +
                    refusal_text(*run->all_refused) +
                    "): nothing is set aside, all stays pending; check the server address "
                    "and that the server is up to date");
      if (!out.failure) out.failure = *run->all_refused;
    }
  }
  if (write_error_) {
    auto e = write_error_;
    write_error_ = nullptr;
    std::rethrow_exception(e);
  }
  return out;
}

}  // namespace zemtally::sync
