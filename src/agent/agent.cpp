#include "agent/agent.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>

#include "agent/idle_ui.h"
#include "agent/log.h"
#include "agent/policy.h"
#include "agent/tray.h"
#include "classify/core_settings.h"
#include "classify/web_address.h"
#include "platform/backend.h"
#include "platform/screenshot.h"
#include "support/error.h"
#include "support/files.h"
#include "support/numfmt.h"
#include "support/text.h"
#include "support/uuid.h"

namespace fs = std::filesystem;

namespace zemtally::agent {

// ---- agent ------------------------------------------------------------------

struct Agent::IdleShared {
  std::mutex m;
  uint64_t episode = 0;  // grows whenever an idle episode ends
  bool pending = false;
  bool offline = false;
  bool was_idle = false;
  std::optional<double> started_at;
  std::shared_ptr<StatusSurface> tray;
};

namespace {

double wall_now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// "14:05:09", local time, for a line about samples.
std::string local_clock(double ts) {
  std::time_t t = static_cast<std::time_t>(ts);
  std::tm tm{};
  char buf[16] = "?";
  if (std::isfinite(ts) && localtime_r(&t, &tm)) std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

// The self-pipe that signal handlers and stop() write to, so a sleeping loop wakes.
std::atomic<int> g_signal_fd{-1};
std::atomic<std::atomic<bool>*> g_signal_flag{nullptr};

void on_signal(int) {
  if (auto* f = g_signal_flag.load()) f->store(false);
  int fd = g_signal_fd.load();
  if (fd >= 0) {
    char c = 1;
    ssize_t r = ::write(fd, &c, 1);
    (void)r;
  }
}

AgentConfig initial_config(std::optional<AgentConfig>& given) {
  std::vector<std::string> notes;
  AgentConfig cfg = settings_in_force(given ? std::move(*given) : load_agent_config(), &notes);
  for (const auto& n : notes) log_line(n);
  return cfg;
}

// The agent's buffer keeps tracking whatever happened to the file: a damaged one is set aside
// (the employee is told where it went), and a file system that refuses it is tried again.
store::OpenPolicy tracking_buffer_policy(const std::string& path) {
  store::OpenPolicy p;
  p.set_aside_damaged = true;
  p.own_path = is_default_buffer_path(path);
  p.retry_open = true;
  p.on_set_aside = [](const store::SetAside& s) {
    log_line("[zemtally] the activity buffer " + s.path + " is damaged (" + s.reason +
             "); kept as " + s.aside + ", tracking goes on in a fresh buffer");
    notify("Activity buffer set aside",
           "The activity buffer was damaged (" + s.reason + "). It was kept as " + s.aside +
               "; tracking goes on in a fresh buffer.");
  };
  return p;
}

}  // namespace

Agent::Agent(std::optional<AgentConfig> cfg)
    : config(initial_config(cfg)),
      buffer((files::make_dirs(config.shots_dir), config.buffer_path),
             tracking_buffer_policy(config.buffer_path)),
      client(config.server_url, config.api_token),
      last_window_(std::make_shared<const WindowInfo>()),
      shot_interval_(config.screenshot_interval),
      shots_enabled_(config.screenshots_enabled),
      identity_(std::make_shared<const Identity>()),
      idle_(std::make_shared<IdleShared>()),
      shots_dir_(fs::absolute(config.shots_dir).lexically_normal().string()),
      loop_start_(std::chrono::steady_clock::now()) {
  if (::pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) throw Error("cannot create a pipe");
  // Started without the server: the screenshots follow the last policy it sent, and none is
  // taken when there is none (or the buffer cannot tell).
  try {
    if (auto kept = buffer.remembered_shot_settings()) {
      shots_enabled_.store(kept->enabled && config.screenshots_enabled);
      shot_blur_.store(kept->blur);
      shot_random_.store(kept->random);
      if (kept->interval >= POLICY_SECONDS_MIN && kept->interval <= POLICY_SECONDS_MAX)
        shot_interval_.store(kept->interval);
      shots_remembered_ = kept;
      shot_policy_known_.store(true);
    }
  } catch (const std::exception&) {
  }
}

Agent::~Agent() {
  // A countdown of ours must not go on notifying for an agent that is gone.
  countdown_stop_->stop();
  // With the tray, the loop may still be on its own thread: let it finish its final flush.
  if (loop_claimed_.load()) {
    stop();
    wait_loop_done();
  }
  // A run whose loop never started still has its network threads (the first policy).
  if (policy_thread_.joinable() || flush_thread_.joinable()) {
    client.set_deadline(std::chrono::steady_clock::now());
    stop_network();
  }
  if (g_signal_fd.load() == wake_pipe_[1]) {
    g_signal_flag.store(nullptr);
    g_signal_fd.store(-1);
  }
  ::close(wake_pipe_[0]);
  ::close(wake_pipe_[1]);
}

bool Agent::user_offline() const {
  std::lock_guard g(idle_->m);
  return idle_->offline;
}

std::shared_ptr<const Identity> Agent::identity() const {
  std::lock_guard g(state_mutex_);
  return identity_;
}

std::shared_ptr<const WindowInfo> Agent::last_window() const {
  std::lock_guard g(state_mutex_);
  return last_window_;
}

double Agent::idle_threshold() const {
  std::lock_guard g(state_mutex_);
  return config.idle_threshold;
}

classify::RulesPtr Agent::rules() const {
  std::lock_guard g(state_mutex_);
  return config.rules;
}

void Agent::set_tray(std::shared_ptr<StatusSurface> tray) {
  std::lock_guard g(idle_->m);
  idle_->tray = std::move(tray);
}

std::shared_ptr<StatusSurface> Agent::tray() const {
  std::lock_guard g(idle_->m);
  return idle_->tray;
}

void Agent::refresh_tray() {
  if (auto t = tray()) t->refresh_ui();
}

void Agent::wake() {
  char c = 1;
  ssize_t r = ::write(wake_pipe_[1], &c, 1);
  (void)r;
}

void Agent::stop() {
  running_.store(false);
  wake();
}

void Agent::report_error(const char* operation, const char* what) {
  // A cause that lasts (a full disk, a read-only folder) is told once, not at every tick.
  {
    std::lock_guard g(errors_mu_);
    auto& last = last_errors_[operation];
    if (last == what) return;
    last = what;
    failing_.store(true);
  }
  // A cause may quote what a server sent: it is printed as one line of plain text.
  log_line(std::string("[quorval-agent] error in ") + operation + ": " + text::printable(what, 1000));
}

void Agent::report_success(const char* operation) {
  {
    std::lock_guard g(errors_mu_);
    if (last_errors_.erase(operation) == 0) return;
    failing_.store(!last_errors_.empty());
  }
  log_line(std::string("[quorval-agent] ") + operation + " works again");
}

// ---- sampling -------------------------------------------------------------------

void Agent::sample_activity(double elapsed, std::optional<double> now_opt) {
  if (private_.load()) return;
  const double now = now_opt.value_or(wall_now());
  const double idle_seconds = platform::get_idle_seconds();
  const bool idle = idle_seconds >= idle_threshold();

  std::optional<double> welcome;
  {
    std::lock_guard g(idle_->m);
    if (idle && !idle_->was_idle && !idle_->pending) {
      idle_->pending = true;
      idle_->started_at = now - idle_seconds;
      uint64_t episode = idle_->episode;
      std::weak_ptr<IdleShared> shared = idle_;
      show_going_offline_countdown(
          5, nullptr,
          [shared, episode] {
            auto s = shared.lock();
            if (!s) return;
            std::shared_ptr<StatusSurface> tray;
            {
              std::lock_guard g(s->m);
              if (s->episode != episode) return;  // input resumed meanwhile
              s->offline = true;
              s->pending = false;
              tray = s->tray;
            }
            if (tray) tray->refresh_ui();
          },
          countdown_stop_);
    } else if (!idle && (idle_->was_idle || idle_->offline)) {
      double start = idle_->started_at.value_or(now - idle_seconds);
      welcome = std::max(0.0, now - start);
      idle_->offline = false;
      idle_->pending = false;
      idle_->started_at.reset();
      ++idle_->episode;
    }
    idle_->was_idle = idle;
  }
  if (welcome) {
    welcome_back(*welcome);
    refresh_tray();
  }

  auto win = platform::get_active_window();
  // The agent's own windows (the tray's icon, menu or tooltip, a sign-in window) are not the
  // user's work: such a sample counts as one without a focused window.
  if (win && win->pid() && *win->pid() == static_cast<std::int64_t>(::getpid())) win.reset();
  auto info = std::make_shared<WindowInfo>();
  if (win) {
    info->app = win->app();
    info->title = win->title();
  }
  {
    std::lock_guard g(state_mutex_);
    last_window_ = info;
  }
  std::string url = idle ? std::string() : classify::extract_url(info->app, info->title);
  std::string category;
  if (idle) {
    category = classify::NEUTRAL;
  } else {
    classify::Config c;
    c.rules = rules();
    category = c.categorize(info->app, info->title, url);
  }
  keep_sample({info->app, info->title, category, url, idle, elapsed, now});
  write_samples(std::chrono::steady_clock::now() + SAMPLE_WRITE_WAIT);
}

size_t Agent::unwritten_samples() const {
  std::lock_guard g(samples_mu_);
  return unwritten_.size();
}

void Agent::keep_sample(Sample s) {
  std::lock_guard g(samples_mu_);
  // While the buffer stays locked, a run of identical samples waits as one, as the buffer
  // itself would merge them.
  if (!unwritten_.empty()) {
    Sample& last = unwritten_.back();
    if (last.app == s.app && last.title == s.title && last.url == s.url &&
        last.category == s.category && last.idle == s.idle &&
        std::fabs(last.now - (s.now - s.duration)) <= std::max(1.0, s.duration)) {
      last.now = s.now;
      last.duration += s.duration;
      return;
    }
  }
  // A bound on memory should the buffer never come back (locked, read-only, full): the oldest
  // go first, and say so.
  constexpr size_t MAX_KEPT = 10000;
  if (unwritten_.size() >= MAX_KEPT) {
    log_line("[zemtally] the buffer could not be written for too long: a sample of " +
             format_double(unwritten_.front().duration) + " s from " +
             local_clock(unwritten_.front().now) + " is dropped");
    unwritten_.pop_front();
  }
  unwritten_.push_back(std::move(s));
}

void Agent::write_samples(std::chrono::steady_clock::time_point deadline) {
  std::lock_guard g(samples_mu_);
  while (!unwritten_.empty()) {
    const Sample& s = unwritten_.front();
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (!buffer.try_add_activity(s.app, s.title, s.category, s.idle, s.duration, s.now, s.url,
                                 std::max(left, std::chrono::milliseconds(1))))
      return;  // still locked: kept for the next tick
    unwritten_.pop_front();
  }
}

// ---- policy -----------------------------------------------------------------------

void Agent::refresh_server_policy() { (void)policy_attempt(); }

std::optional<CallFailure> Agent::policy_attempt() {
  // A copy of its own, so that a stop can end this request at once without cutting the flush.
  ServerClient c = client.linked_copy();
  {
    std::lock_guard g(policy_cut_mu_);
    if (policy_cut_) c.set_deadline(std::chrono::steady_clock::now());
    policy_clients_.push_back(&c);
  }
  std::optional<Json> answer;
  try {
    answer = c.ping();
  } catch (...) {
    std::lock_guard g(policy_cut_mu_);
    std::erase(policy_clients_, &c);
    throw;
  }
  bool cut;
  {
    std::lock_guard g(policy_cut_mu_);
    std::erase(policy_clients_, &c);
    cut = policy_cut_;
  }
  // Ended by a stop: not the server's fault.
  if (auto d = client.deadline(); d && *d <= std::chrono::steady_clock::now()) cut = true;
  if (!cut) report_policy_failure(answer ? "" : c.last_error());
  apply_server_policy(answer);
  if (answer || cut) return std::nullopt;
  return c.last_failure();
}

void Agent::report_policy_failure(const std::string& why) {
  {
    std::lock_guard g(errors_mu_);
    if (policy_failure_ == why) return;
    policy_failure_ = why;
  }
  if (!why.empty()) log_line("[quorval-agent] no policy from the server: " + why);
  else log_line("[quorval-agent] the server answers again");
}

void Agent::cut_policy_requests() {
  std::lock_guard g(policy_cut_mu_);
  policy_cut_ = true;
  for (ServerClient* c : policy_clients_) c->set_deadline(std::chrono::steady_clock::now());
}

void Agent::resume_policy_requests() {
  std::lock_guard g(policy_cut_mu_);
  policy_cut_ = false;
}

void Agent::apply_server_policy(const std::optional<Json>& answer) {
  if (!answer || !answer->is_object() || answer->empty()) {
    online_.store(false);
    refresh_tray();
    return;
  }
  online_.store(true);
  const auto& p = *answer;

  // A value of the wrong type or out of range keeps the one in force, says so in a line, and
  // the rest of the policy still applies: a bad field never leaves half a policy.
  std::vector<std::string> notes;
  auto ignored = [&](const std::string& field, const Json& v, const char* why) {
    notes.push_back("[zemtally] policy field '" + field + "' ignored (" + why +
                    "): " + policy_value_preview(v));
  };
  auto flag = [&](const Json& obj, const char* key, const std::string& field) {
    std::optional<bool> b = policy_bool(obj.at(key));
    if (!b) ignored(field, obj.at(key), "not true or false");
    return b;
  };
  auto seconds = [&](const Json& obj, const char* key, const std::string& field) {
    std::optional<double> out;
    try {
      double v = json_number(obj.at(key), field.c_str());
      if (v >= POLICY_SECONDS_MIN && v <= POLICY_SECONDS_MAX) out = v;
      else ignored(field, obj.at(key), "out of range");
    } catch (const Error&) {
      ignored(field, obj.at(key), "not a number");
    }
    return out;
  };

  if (!is_present(p, "private_active")) private_.store(false);
  else if (auto b = flag(p, "private_active", "private_active")) private_.store(*b);
  if (!is_present(p, "private_allowed")) private_allowed_.store(true);
  else if (auto b = flag(p, "private_allowed", "private_allowed")) private_allowed_.store(*b);

  auto update_identity = [&](auto change) {
    std::lock_guard g(state_mutex_);
    auto next = std::make_shared<Identity>(*identity_);
    change(*next);
    identity_ = next;
  };
  if (is_set(p, "user"))
    update_identity([&](Identity& id) { id.username = json_text(p["user"]); });
  update_identity([&](Identity& id) {
    if (is_set(p, "name")) id.display_name = json_text(p["name"]);
    else if (id.display_name.empty()) id.display_name = id.username;
  });
  if (is_set(p, "role"))
    update_identity([&](Identity& id) { id.role = json_text(p["role"]); });
  if (is_set(p, "company"))
    update_identity([&](Identity& id) { id.company_name = json_text(p["company"]); });

  Json shots = Json::object();
  if (is_set(p, "screenshots")) {
    if (p["screenshots"].is_object()) shots = p["screenshots"];
    else ignored("screenshots", p["screenshots"], "not an object");
  }
  if (is_present(shots, "enabled"))
    if (auto b = flag(shots, "enabled", "screenshots.enabled"))
      shots_enabled_.store(*b && config.screenshots_enabled);
  if (is_present(shots, "blur"))
    if (auto b = flag(shots, "blur", "screenshots.blur")) shot_blur_.store(*b);
  if (is_present(shots, "random"))
    if (auto b = flag(shots, "random", "screenshots.random")) shot_random_.store(*b);
  // Zero (or nothing) sets nothing: the interval in force stays.
  if (is_set(shots, "interval"))
    if (auto v = seconds(shots, "interval", "screenshots.interval")) shot_interval_.store(*v);
  remember_shot_policy();

  if (is_set(p, "idle_threshold"))
    if (auto t = seconds(p, "idle_threshold", "idle_threshold")) {
      std::lock_guard g(state_mutex_);
      config.idle_threshold = *t;
    }

  if (p.contains("server_time") && p["server_time"].is_number()) {
    double skew = wall_now() - p["server_time"].get<double>();
    if (auto line = clock_skew_line(skew)) log_line(*line);
  }

  if (p.contains("rules") && p["rules"].is_object()) {
    std::string cut;
    try {
      auto merged = std::make_shared<const classify::RulesMap>(
          classify::merge_rules(rule_additions_from_json(p["rules"], &cut)));
      std::lock_guard g(state_mutex_);
      config.rules = merged;
    } catch (const Error& e) {
      notes.push_back("[zemtally] policy field 'rules' ignored (" + text::printable(e.what()) + ")");
    }
    if (!cut.empty()) notes.push_back(cut);
  } else if (is_set(p, "rules")) {
    ignored("rules", p["rules"], "not an object");
  }

  {
    // A policy that stays the same is not told again at every refresh.
    std::lock_guard g(policy_mu_);
    std::set<std::string> now(notes.begin(), notes.end());
    for (const auto& n : notes)
      if (!policy_notes_.count(n)) log_line(n);
    policy_notes_ = std::move(now);
  }
  refresh_tray();
}

void Agent::remember_shot_policy() {
  store::ShotSettings s{shots_enabled_.load(), shot_blur_.load(), shot_random_.load(),
                 shot_interval_.load()};
  shot_policy_known_.store(true);
  std::lock_guard g(policy_mu_);
  if (shots_remembered_ == s) return;
  // Kept for a start without the server; a buffer that cannot take it now gets it at the next
  // refresh.
  try {
    buffer.remember_shot_settings(s);
    shots_remembered_ = s;
  } catch (const std::exception&) {
  }
}

// ---- screenshots and sync -------------------------------------------------------

bool Agent::capture_screenshot(std::optional<double> now_opt) {
  if (!shot_policy_known_.load() || !shots_enabled_.load() || private_.load()) return false;
  // Once the frames and the JPEG are freed, hand the pages the capture touched back to the
  // system: without this the heap keeps them until the next capture reuses them.
  struct TrimAfter {
    ~TrimAfter() { ::malloc_trim(0); }
  } trim_after;
  const double now = now_opt.value_or(wall_now());
  const bool blur = shot_blur_.load();  // what the row says was done, whatever comes later
  auto shot = platform::capture_jpeg(static_cast<int>(config.screenshot_max_width), 82, blur);
  if (!shot) return false;
  fs::path path = fs::path(shots_dir_) / (uuid::uuid4_hex() + ".jpg");
  // Owner-only from its creation: a picture of the whole desktop. A failed write leaves no file.
  files::write_new_private_file(
      path, std::string_view(reinterpret_cast<const char*>(shot->jpeg.data()), shot->jpeg.size()));
  auto win = last_window();
  // Without its row nothing would ever upload or delete the picture of the desktop.
  auto drop_file = [&] {
    std::error_code ec;
    fs::remove(path, ec);
  };
  try {
    // Bounded like a sample's write: a buffer held locked elsewhere costs this screenshot, not
    // the tick.
    if (!buffer.try_add_screenshot(now, path.string(), win->app, win->title, shot->width,
                                   shot->height, blur, SAMPLE_WRITE_WAIT)) {
      drop_file();
      log_line("[zemtally] screenshot dropped: the buffer stayed locked");
      return false;
    }
  } catch (...) {
    drop_file();
    throw;
  }
  return true;
}

double Agent::next_shot_delay() {
  double base = std::max(shot_interval_.load(), 60.0);
  if (!shot_random_.load()) return base;
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_real_distribution<double> u(0.0, 1.0);
  return base * (0.35 + 0.65 * u(rng));
}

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

}  // namespace

void write_activities_body(const std::vector<store::BufferedActivity>& batch, std::string& out) {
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

namespace {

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

std::pair<int64_t, int64_t> Agent::flush(double lock_wait) {
  return flush_with(lock_wait, MAX_SHOTS_PER_FLUSH, nullptr);
}

std::pair<int64_t, int64_t> Agent::flush_with(double lock_wait, int64_t max_shots,
                                              FlushResult* result,
                                              std::chrono::milliseconds shot_gap) {
  std::unique_lock<std::mutex> whole(flush_mu_, std::defer_lock);
  if (!store::lock_until(whole, std::chrono::steady_clock::now() + wait_within(client, lock_wait))) {
    log_line(SYNC_SKIPPED);
    return {0, 0};
  }
  return flush_locked(lock_wait, max_shots, result, shot_gap);
}

std::optional<std::pair<int64_t, int64_t>> Agent::flush_if_tracking() {
  std::unique_lock<std::mutex> whole(flush_mu_, std::defer_lock);
  if (!store::lock_until(whole, std::chrono::steady_clock::now() +
                             wait_within(client, FLUSH_LOCK_WAIT_SECONDS))) {
    log_line(SYNC_SKIPPED);
    return std::pair<int64_t, int64_t>{0, 0};
  }
  if (buffer_closed_.load()) return std::nullopt;
  return flush_locked(FLUSH_LOCK_WAIT_SECONDS, MAX_SHOTS_PER_FLUSH, nullptr);
}

AgentConfig Agent::settings_snapshot() const {
  std::lock_guard g(state_mutex_);
  return config;
}

void Agent::clear_api_token() {
  std::lock_guard g(state_mutex_);
  config.api_token.clear();
}

bool Agent::pause_between_shots(std::chrono::milliseconds gap) {
  std::unique_lock lk(net_mu_);
  return !net_cv_.wait_for(lk, gap, [&] { return net_quit_; });
}

std::pair<int64_t, int64_t> Agent::flush_locked(double lock_wait, int64_t max_shots,
                                                FlushResult* result,
                                                std::chrono::milliseconds shot_gap) {
  // Flushes of the same file in other processes (the flush command) take turns with this one;
  // none waits longer than the bound.
  std::optional<store::FlushLock> turn = buffer.lock_for_flush(wait_within(client, lock_wait));
  if (!turn) {
    log_line(SYNC_SKIPPED);
    return {0, 0};
  }
  int64_t activities = 0, screenshots = 0;
  const int64_t batch_size = config.batch_size;
  // One connection for the whole flush, while the server keeps it open.
  ServerClient via = client.with_kept_connection();
  auto failed = [&] {
    if (result) result->failure = via.last_failure();
  };

  // Sealed from reading a batch until it is marked: a sample meanwhile starts a new span, so
  // nothing grows between being sent and being marked.
  if (turn->seal(wait_within(client, lock_wait))) {
    auto batch = buffer.unsynced_activities(batch_size);
    std::string body;
    while (!batch.empty()) {
      std::vector<int64_t> ids;
      ids.reserve(batch.size());
      for (const auto& a : batch) ids.push_back(a.id);
      write_activities_body(batch, body);
      if (!via.post_activities_body(body)) {
        failed();
        break;
      }
      buffer.mark_activities_synced(ids);
      activities += static_cast<int64_t>(ids.size());
      if (static_cast<int64_t>(batch.size()) < batch_size) break;
      batch = buffer.unsynced_activities(batch_size);
    }
    turn->unseal();
  } else {
    log_line("[zemtally] sync of activities skipped: a sample of another process holds the buffer");
  }

  // A server that just refused the spans is not sent pictures in the same breath.
  const bool busy = result && result->failure && result->failure->retry_after;
  const auto shots = busy ? std::vector<store::BufferedShot>() : buffer.unsynced_screenshots(max_shots);
  bool sent_one = false;
  for (const auto& shot : shots) {
    // A stop cuts the pause; what is left waits for the last flush.
    if (sent_one && shot_gap.count() > 0 && !pause_between_shots(shot_gap)) break;
    std::string bytes;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(shot.path, ec))) {
      // Given up, never counted: the line says which picture the server will not get.
      log_line("[zemtally] screenshot " + std::to_string(shot.id) + " not uploaded: its file " +
               shot.path + " is missing");
      buffer.mark_screenshot_given_up(shot.id);
      continue;
    }
    try {
      if (!files::is_regular_file(shot.path)) throw Error(shot.path + " is not a regular file");
      bytes = files::read_file(shot.path);
    } catch (const Error& e) {
      log_line("[zemtally] screenshot " + std::to_string(shot.id) + " not uploaded: " + e.what());
      buffer.mark_screenshot_given_up(shot.id);  // nothing left to send
      // Nothing else would ever remove it: no picture of the desktop stays behind.
      if (!fs::is_directory(fs::symlink_status(shot.path, ec))) fs::remove(shot.path, ec);
      continue;
    }
    ShotMeta fields = {
        {"ts", ts_text(shot.ts)},
        {"app", shot.app},
        {"title", shot.title},
        {"width", std::to_string(shot.width)},
        {"height", std::to_string(shot.height)},
        // As taken; a row of an older version did not say, and gets the policy in force.
        {"blurred", shot.blurred.value_or(shot_blur_.load()) ? "1" : "0"},
    };
    if (!via.post_screenshot(bytes, fields)) {
      failed();
      break;
    }
    buffer.mark_screenshot_synced(shot.id);
    fs::remove(shot.path, ec);
    ++screenshots;
    sent_one = true;
  }
  return {activities, screenshots};
}

// ---- run ----------------------------------------------------------------------------

void Agent::run(bool want_tray) {
  running_.store(true);
  g_signal_flag.store(&running_);
  g_signal_fd.store(wake_pipe_[1]);
  struct sigaction sa{};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);

  // The first policy comes from the network thread: a server that does not answer holds up the
  // start line a moment, not the tracking. The time until the first tick is recorded too.
  loop_start_ = std::chrono::steady_clock::now();
  start_network();
  request_network(true, false);
  if (sends_in_clear(config.server_url))
    log_line("[quorval-agent] warning: " + in_clear_warning(config.server_url));
  wait_first_policy(START_POLICY_WAIT_SECONDS);
  auto id = identity();
  std::string who = !id->display_name.empty() ? id->display_name
                    : !id->username.empty()   ? id->username
                                              : "??";
  log_line("[quorval-agent] backend='" + platform::backend_name() + "' user=" +
           text::printable(who) + " org=" + text::printable(id->company_name) +
           " server=" + config.server_url +
           " shots=" + (shots_enabled_.load() && shot_policy_known_.load() ? "on" : "off") +
           " blur=" + (shot_blur_.load() ? "on" : "off") +
           " private=" + (private_.load() ? "ON" : "off") + " tray=" + (want_tray ? "on" : "off"));

  if (want_tray) {
    if (tray_available()) {
      try {
        auto tray = std::make_shared<AgentTray>(*this);
        set_tray(tray);
        tray->run([this] {
          if (!claim_loop()) return;
          try {
            loop_body();
          } catch (const std::exception& e) {
            // Nobody waits for this thread: end the process as an unhandled error would.
            std::fflush(stdout);
            std::fprintf(stderr, "zemtally-agent: error: %s\n", e.what());
            std::_Exit(1);
          }
        });
        return;
      } catch (const std::exception& e) {
        log_line(std::string("[quorval-agent] tray failed (") + e.what() + "); running headless");
        set_tray(nullptr);
      }
    } else {
      log_line(std::string("[quorval-agent] tray unavailable (install ") + TRAY_PACKAGE +
               "); running headless");
    }
  }
  // Headless. When a failed tray had already started the loop, wait for that one instead.
  if (!claim_loop()) {
    wait_loop_done();
    return;
  }
  loop_body();
}

void Agent::wait_loop_done() {
  std::unique_lock lk(loop_mu_);
  loop_cv_.wait(lk, [&] { return loop_done_; });
}

void Agent::run_loop() {
  loop_claimed_.store(true);
  loop_start_ = std::chrono::steady_clock::now();
  loop_body();
}

// ---- network thread -------------------------------------------------------------------------

void Agent::start_network() {
  std::lock_guard g(net_mu_);
  if (policy_thread_.joinable()) return;
  net_quit_ = false;
  const auto now = std::chrono::steady_clock::now();
  policy_schedule_ = SyncSchedule(POLICY_INTERVAL_SECONDS, now);
  flush_schedule_ = SyncSchedule(config.flush_interval, now);
  policy_thread_ = std::thread([this] { network_main(true); });
  flush_thread_ = std::thread([this] { network_main(false); });
}

void Agent::request_network(bool policy, bool flush) {
  {
    std::lock_guard g(net_mu_);
    // A job asked for while the same one is still waiting runs once.
    net_policy_ = net_policy_ || policy;
    net_flush_ = net_flush_ || flush;
  }
  net_cv_.notify_all();
}

void Agent::stop_network() {
  std::thread p, f;
  {
    std::lock_guard g(net_mu_);
    net_quit_ = true;
    p = std::move(policy_thread_);
    f = std::move(flush_thread_);
  }
  net_cv_.notify_all();
  if (p.joinable()) p.join();
  if (f.joinable()) f.join();
}

bool Agent::wait_first_policy(double seconds) {
  std::unique_lock lk(net_mu_);
  return net_cv_.wait_for(lk, std::chrono::duration<double>(seconds),
                          [&] { return policies_done_ > 0 || net_quit_; });
}

void Agent::network_main(bool policy_worker) {
  using clock = std::chrono::steady_clock;
  std::unique_lock lk(net_mu_);
  bool& asked = policy_worker ? net_policy_ : net_flush_;
  // Each kind keeps its own timer, started at a random phase so that agents started together
  // do not stay in step; failures back off and a busy server's Retry-After is kept.
  SyncSchedule& mine = policy_worker ? policy_schedule_ : flush_schedule_;
  while (true) {
    net_cv_.wait_until(lk, mine.next_due(), [&] { return net_quit_ || asked; });
    // Stopping: the job under way has ended; what is still asked for is left to the final
    // flush.
    if (net_quit_) return;
    if (!asked && clock::now() < mine.next_due()) continue;
    const bool on_request = asked;
    asked = false;
    lk.unlock();
    std::optional<CallFailure> failure;
    if (policy_worker) {
      safe("refresh_server_policy", [&] { failure = policy_attempt(); });
    } else {
      FlushResult result;
      safe("flush", [&] {
        flush_with(FLUSH_LOCK_WAIT_SECONDS, SCHEDULED_SHOTS_PER_FLUSH, &result,
                   SCHEDULED_SHOT_GAP);
      });
      failure = result.failure;
    }
    lk.lock();
    const auto now = clock::now();
    const bool was_normal = policy_schedule_.reason().empty() && flush_schedule_.reason().empty();
    if (failure) {
      const bool busy = failure->retry_after.has_value();
      mine.record(busy ? SyncOutcome::Busy : SyncOutcome::Failed, now, failure->retry_after,
                  failure->text);
    } else if (!on_request || !mine.reason().empty()) {
      // A fetch asked for (the first one, a Private Time switch) keeps the random phase.
      mine.record(SyncOutcome::Done, now);
    }
    const bool is_normal = policy_schedule_.reason().empty() && flush_schedule_.reason().empty();
    if (!(was_normal && is_normal)) publish_schedule(policy_schedule_, flush_schedule_);
    if (policy_worker) {
      ++policies_done_;
      net_cv_.notify_all();
    }
  }
}

void Agent::publish_schedule(const SyncSchedule& policy, const SyncSchedule& uploads) {
  const std::string file = config.buffer_path + ".next-sync";
  std::error_code ec;
  if (policy.reason().empty() && uploads.reason().empty()) {
    fs::remove(file, ec);
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  auto line = [&](const char* kind, const SyncSchedule& sch) {
    double in = std::chrono::duration<double>(sch.next_due() - now).count();
    return std::string(kind) + "\t" + format_double(wall_now() + std::max(0.0, in)) + "\t" +
           sch.reason() + "\n";
  };
  try {
    files::write_private_file(file, "pid\t" + std::to_string(::getpid()) + "\n" +
                                        line("policy", policy) + line("uploads", uploads));
  } catch (const std::exception&) {
    // Only `status` reads it; tracking and sync go on without it.
  }
}

// ---- run loop -------------------------------------------------------------------------------

void Agent::loop_body() {
  struct Done {
    Agent* a;
    ~Done() {
      // Notified under the lock: the waiter may destroy the agent as soon as it sees the flag.
      std::lock_guard g(a->loop_mu_);
      a->loop_done_ = true;
      a->loop_cv_.notify_all();
    }
  } done{this};
  using clock = std::chrono::steady_clock;
  const double tick = std::max(1.0, config.poll_interval);
  auto secs = [](clock::duration d) { return std::chrono::duration<double>(d).count(); };
  auto after = steady_after;
  start_network();
  auto last = clock::now();
  auto next_shot = after(last, next_shot_delay());
  // The policy fetch and the flush keep their own timers on the network threads.
  // The first sample also covers the start (the wait for the first policy).
  last = std::min(last, loop_start_);

  while (running_.load()) {
    // Sleep one tick; a stop wakes the sleep early, and this tick's jobs still run.
    auto wake_at = after(clock::now(), tick);
    while (true) {
      auto left = wake_at - clock::now();
      if (left <= clock::duration::zero()) break;
      pollfd p{wake_pipe_[0], POLLIN, 0};
      // A long tick sleeps in steps of at most a minute.
      int ms = static_cast<int>(std::ceil(std::min(secs(left), 60.0) * 1000.0));
      if (::poll(&p, 1, ms) > 0) {
        char buf[64];
        while (::read(wake_pipe_[0], buf, sizeof buf) > 0) {
        }
        if (!running_.load()) break;
      }
    }
    auto now = clock::now();
    double elapsed = std::min(secs(now - last), 3.0 * tick);
    last = now;
    safe("sample_activity", [&] { sample_activity(elapsed); });
    if (shots_enabled_.load() && shot_policy_known_.load() && !private_.load() &&
        now >= next_shot) {
      safe("capture_screenshot", [&] { capture_screenshot(); });
      next_shot = after(now, next_shot_delay());
    }
  }
  // Everything from here on, the request under way included, ends within the bound. Nothing
  // that fails here may skip the rest: the samples still held are counted, "stopped." is said.
  const auto deadline = after(clock::now(), FINAL_FLUSH_SECONDS);
  client.set_deadline(deadline);
  cut_policy_requests();
  stop_network();
  std::string cause = "the buffer stayed locked";
  try {
    write_samples(deadline);
  } catch (const std::exception& e) {
    cause = e.what();
  }
  {
    std::lock_guard g(samples_mu_);
    if (!unwritten_.empty()) {
      double seconds = 0;
      for (const auto& s : unwritten_) seconds += s.duration;
      const double from = unwritten_.front().now - unwritten_.front().duration;
      const size_t n = unwritten_.size();
      log_line("[quorval-agent] error in sample_activity: " + std::to_string(n) +
               (n == 1 ? " sample" : " samples") + " could not be written (" +
               std::to_string(std::llround(seconds)) + " s from " + local_clock(from) + " to " +
               local_clock(unwritten_.back().now) + "): " + cause);
    }
  }
  bool server_asked_to_wait;
  {
    std::lock_guard g(net_mu_);
    server_asked_to_wait = flush_schedule_.busy_at(clock::now());
  }
  // A server that asked for a pause gets none of this either; what is pending stays.
  if (server_asked_to_wait)
    log_line("[quorval-agent] last sync skipped: the server asked to wait; the data stay pending");
  else
    safe("flush", [&] { flush(); });
  {
    // A "Sync now" under way ends by the same deadline.
    std::unique_lock<std::mutex> whole(flush_mu_, std::defer_lock);
    (void)store::lock_until(whole, deadline + std::chrono::seconds(1));
    buffer_closed_.store(true);
    try {
      buffer.close();
    } catch (const std::exception& e) {
      log_line(std::string("[quorval-agent] error in close: ") + e.what());
    }
  }
  // Whatever still runs until the tray has gone may talk to the server again.
  client.set_deadline(clock::time_point::max());
  resume_policy_requests();
  log_line("[quorval-agent] stopped.");
  // Tracking is over, whatever ended it (Quit, a signal, a session's log-out): the tray goes too,
  // rather than showing a state nobody tracks.
  if (auto t = tray()) t->close_ui();
}

}  // namespace zemtally::agent
