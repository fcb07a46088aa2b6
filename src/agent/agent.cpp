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
#include <filesystem>
#include <fstream>
#include <random>

#include "agent/idle_ui.h"
#include "agent/log.h"
#include "agent/policy.h"
#include "agent/tray.h"
#include "monitor.h"
#include "platform/backend.h"
#include "platform/screenshot.h"
#include "support/error.h"
#include "support/files.h"
#include "support/numfmt.h"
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
  if (given) return std::move(*given);
  return load_agent_config();
}

}  // namespace

Agent::Agent(std::optional<AgentConfig> cfg)
    : config(initial_config(cfg)),
      buffer((files::make_dirs(config.shots_dir), config.buffer_path)),
      client(config.server_url, config.api_token),
      last_window_(std::make_shared<const WindowInfo>()),
      shot_interval_(config.screenshot_interval),
      shots_enabled_(config.screenshots_enabled),
      identity_(std::make_shared<const Identity>()),
      idle_(std::make_shared<IdleShared>()) {
  if (::pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) throw Error("cannot create a pipe");
}

Agent::~Agent() {
  // With the tray, the loop may still be on its own thread: let it finish its final flush.
  if (loop_claimed_.load()) {
    stop();
    wait_loop_done();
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

RulesPtr Agent::rules() const {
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
  log_line(std::string("[quorval-agent] error in ") + operation + ": " + what);
}

// ---- sampling -------------------------------------------------------------------

void Agent::sample_activity(double elapsed, std::optional<double> now_opt) {
  if (private_.load()) return;
  std::lock_guard<std::mutex> whole(sync_);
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
      show_going_offline_countdown(5, nullptr, [shared, episode] {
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
      });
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
  auto info = std::make_shared<WindowInfo>();
  if (win) {
    info->app = win->app();
    info->title = win->title();
  }
  {
    std::lock_guard g(state_mutex_);
    last_window_ = info;
  }
  std::string url = idle ? std::string() : extract_url(info->app, info->title);
  std::string category;
  if (idle) {
    category = NEUTRAL;
  } else {
    Config c;
    c.rules = rules();
    category = c.categorize(info->app, info->title, url);
  }
  buffer.add_activity(info->app, info->title, category, idle, elapsed, now, url);
}

// ---- policy -----------------------------------------------------------------------

void Agent::refresh_server_policy() { apply_server_policy(client.ping()); }

void Agent::apply_server_policy(const std::optional<Json>& answer) {
  if (!answer || !answer->is_object() || answer->empty()) {
    online_.store(false);
    refresh_tray();
    return;
  }
  online_.store(true);
  const auto& p = *answer;

  private_.store(is_set(p, "private_active"));
  private_allowed_.store(is_present(p, "private_allowed") ? is_set(p, "private_allowed") : true);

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
    shots = p["screenshots"];
    if (!shots.is_object()) throw Error("policy field 'screenshots' is not an object");
  }
  if (is_present(shots, "enabled"))
    shots_enabled_.store(is_set(shots, "enabled") && config.screenshots_enabled);
  if (is_present(shots, "blur")) shot_blur_.store(is_set(shots, "blur"));
  if (is_present(shots, "random")) shot_random_.store(is_set(shots, "random"));
  if (is_set(shots, "interval"))
    shot_interval_.store(json_number(shots["interval"], "screenshots.interval"));
  if (is_set(p, "idle_threshold")) {
    double t = json_number(p["idle_threshold"], "idle_threshold");
    std::lock_guard g(state_mutex_);
    config.idle_threshold = t;
  }

  if (p.contains("server_time") && p["server_time"].is_number()) {
    double skew = wall_now() - p["server_time"].get<double>();
    if (auto line = clock_skew_line(skew)) log_line(*line);
  }

  if (p.contains("rules") && p["rules"].is_object()) {
    auto merged = std::make_shared<const RulesMap>(merge_rules(rule_additions_from_json(p["rules"])));
    std::lock_guard g(state_mutex_);
    config.rules = merged;
  }
  refresh_tray();
}

// ---- screenshots and sync -------------------------------------------------------

bool Agent::capture_screenshot(std::optional<double> now_opt) {
  if (!shots_enabled_.load() || private_.load()) return false;
  // Once the frames and the JPEG are freed, hand the pages the capture touched back to the
  // system: without this the heap keeps them until the next capture reuses them.
  struct TrimAfter {
    ~TrimAfter() { ::malloc_trim(0); }
  } trim_after;
  const double now = now_opt.value_or(wall_now());
  auto shot = platform::capture_jpeg(static_cast<int>(config.screenshot_max_width), 82,
                                     shot_blur_.load());
  if (!shot) return false;
  fs::path path = fs::path(config.shots_dir) / (uuid::uuid4_hex() + ".jpg");
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(shot->jpeg.data()),
              static_cast<std::streamsize>(shot->jpeg.size()));
    out.flush();
    out.close();
    if (!out) {
      std::error_code ec;
      fs::remove(path, ec);
      throw Error("cannot write " + path.string());
    }
  }
  auto win = last_window();
  buffer.add_screenshot(now, path.string(), win->app, win->title, shot->width, shot->height);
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

std::pair<int64_t, int64_t> Agent::flush() {
  std::lock_guard<std::mutex> whole(sync_);
  return flush_locked();
}

std::optional<std::pair<int64_t, int64_t>> Agent::flush_if_tracking() {
  std::lock_guard<std::mutex> whole(sync_);
  if (buffer_closed_) return std::nullopt;
  return flush_locked();
}

AgentConfig Agent::settings_snapshot() const {
  std::lock_guard g(state_mutex_);
  return config;
}

void Agent::clear_api_token() {
  std::lock_guard g(state_mutex_);
  config.api_token.clear();
}

std::pair<int64_t, int64_t> Agent::flush_locked() {
  // Other processes (the flush command) flush the same file: the buffer's flush lock keeps
  // their flushes and their samples' span extensions out until this one is done.
  FlushLock across_processes = buffer.lock_for_flush();
  int64_t activities = 0, screenshots = 0;
  const int64_t batch_size = config.batch_size;

  auto batch = buffer.unsynced_activities(batch_size);
  std::string body;
  while (!batch.empty()) {
    std::vector<int64_t> ids;
    ids.reserve(batch.size());
    for (const auto& a : batch) ids.push_back(a.id);
    write_activities_body(batch, body);
    if (!client.post_activities_body(body)) break;
    buffer.mark_activities_synced(ids);
    activities += static_cast<int64_t>(ids.size());
    if (static_cast<int64_t>(batch.size()) < batch_size) break;
    batch = buffer.unsynced_activities(batch_size);
  }

  for (const auto& shot : buffer.unsynced_screenshots()) {
    std::string bytes;
    try {
      if (!files::is_regular_file(shot.path)) throw Error("gone");
      bytes = files::read_file(shot.path);
    } catch (const Error&) {
      buffer.mark_screenshot_synced(shot.id);  // nothing left to send
      continue;
    }
    ShotMeta fields = {
        {"ts", ts_text(shot.ts)},
        {"app", shot.app},
        {"title", shot.title},
        {"width", std::to_string(shot.width)},
        {"height", std::to_string(shot.height)},
        {"blurred", shot_blur_.load() ? "1" : "0"},
    };
    if (!client.post_screenshot(bytes, fields)) break;
    buffer.mark_screenshot_synced(shot.id);
    std::error_code ec;
    fs::remove(shot.path, ec);
    ++screenshots;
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

  safe("refresh_server_policy", [&] { refresh_server_policy(); });
  auto id = identity();
  std::string who = !id->display_name.empty() ? id->display_name
                    : !id->username.empty()   ? id->username
                                              : "??";
  log_line("[quorval-agent] backend='" + platform::backend_name() + "' user=" + who +
           " org=" + id->company_name + " server=" + config.server_url +
           " shots=" + (shots_enabled_.load() ? "on" : "off") +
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

std::chrono::steady_clock::time_point steady_after(std::chrono::steady_clock::time_point t,
                                                   double seconds) {
  // Intervals come from settings and policy and can be any double: not-a-number counts as 0,
  // and the distance is capped far beyond any real interval, so the conversion to the clock's
  // integer ticks never overflows.
  constexpr double CAP = 10.0 * 365 * 24 * 3600;
  if (!(seconds > 0.0)) seconds = 0.0;
  seconds = std::min(seconds, CAP);
  using clock = std::chrono::steady_clock;
  auto d = std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(seconds));
  if (t > clock::time_point::max() - d) return clock::time_point::max();
  return t + d;
}

void Agent::run_loop() {
  loop_claimed_.store(true);
  loop_body();
}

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
  auto last = clock::now();
  auto next_shot = after(last, next_shot_delay());
  auto next_flush = after(last, config.flush_interval);
  auto next_policy = after(last, 30.0);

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
    if (now >= next_policy) {
      safe("refresh_server_policy", [&] { refresh_server_policy(); });
      next_policy = after(now, 30.0);
    }
    safe("sample_activity", [&] { sample_activity(elapsed); });
    if (shots_enabled_.load() && !private_.load() && now >= next_shot) {
      safe("capture_screenshot", [&] { capture_screenshot(); });
      next_shot = after(now, next_shot_delay());
    }
    if (now >= next_flush) {
      safe("flush", [&] { flush(); });
      next_flush = after(now, config.flush_interval);
    }
  }
  safe("flush", [&] { flush(); });
  {
    std::lock_guard<std::mutex> whole(sync_);
    buffer_closed_ = true;
    buffer.close();
  }
  log_line("[quorval-agent] stopped.");
}

}  // namespace zemtally::agent
