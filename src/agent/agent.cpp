#include "agent/agent.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>

#include "platform/backend.h"
#include "platform/screenshot.h"
#include "support/os.h"
#include "support/clock.h"
#include "support/error.h"
#include "support/files.h"
#include "support/log.h"
#include "support/text.h"
#include "support/uuid.h"
#include "ui/idle_ui.h"
#include "ui/login_ui.h"

namespace fs = std::filesystem;

namespace zemtally::agent {

using sync::CallFailure;

namespace {

#ifndef _WIN32
// The self-pipe that signal handlers and stop() write to, so a sleeping loop wakes.
std::atomic<int> g_signal_fd{-1};
std::atomic<std::atomic<bool>*> g_signal_flag{nullptr};
// Continues after a stop (SIGSTOP, Ctrl-Z): the time the agent was held saw nothing of the desktop.
std::atomic<unsigned> g_continued{0};

void on_continue(int) { g_continued.fetch_add(1); }

void on_signal(int) {
  if (auto* f = g_signal_flag.load()) f->store(false);
  int fd = g_signal_fd.load();
  if (fd >= 0) {
    char c = 1;
    ssize_t r = ::write(fd, &c, 1);
    (void)r;
  }
}
#endif

AgentConfig initial_config(std::optional<AgentConfig>& given) {
  std::vector<std::string> notes;
  AgentConfig cfg =
      settings::settings_in_force(given ? std::move(*given) : settings::load_agent_config(), &notes);
  for (const auto& n : notes) log_line(n);
  return cfg;
}

// The agent's buffer keeps tracking whatever happened to the file: a damaged one is set aside
// (the employee is told where it went), and a file system that refuses it is tried again.
store::OpenPolicy tracking_buffer_policy(const std::string& path) {
  store::OpenPolicy p;
  p.set_aside_damaged = true;
  p.own_path = settings::is_default_buffer_path(path);
  p.retry_open = true;
  p.on_set_aside = [](const store::SetAside& s) {
    log_line("[zemtally] the activity buffer " + s.path + " is damaged (" + s.reason +
             "); kept as " + s.aside + ", tracking goes on in a fresh buffer");
    ui::notify("Activity buffer set aside",
               "The activity buffer was damaged (" + s.reason + "). It was kept as " + s.aside +
                   "; tracking goes on in a fresh buffer.");
  };
  return p;
}

std::pair<int64_t, int64_t> counts(const sync::FlushOutcome& o) {
  return {o.activities, o.screenshots};
}

}  // namespace

Agent::Agent(std::optional<AgentConfig> cfg)
    : settings_(initial_config(cfg)),
      buffer((files::make_dirs(settings_.shots_dir), settings_.buffer_path),
             tracking_buffer_policy(settings_.buffer_path)),
      client(settings_.server_url, settings_.api_token),
      policy_(settings_, buffer),
      sampler_(policy_, buffer),
      uploader_(buffer, client, settings_.batch_size),
      network_(settings_.buffer_path + ".next-sync"),
      shots_dir_(os::path_utf8(fs::absolute(os::utf8_path(settings_.shots_dir)).lexically_normal())),
      loop_start_(std::chrono::steady_clock::now()) {
#ifdef _WIN32
  wake_event_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (!wake_event_) throw Error("cannot create an event");
#else
  if (::pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) throw Error("cannot create a pipe");
#endif
}

Agent::~Agent() {
  // With the tray, the loop may still be on its own thread: let it finish its final flush.
  if (loop_claimed_.load()) {
    stop();
    wait_loop_done();
  }
  if (loop_thread_.joinable()) loop_thread_.join();
  // A run whose loop never started still has its network threads (the first policy).
  if (network_.started()) {
    client.set_deadline(std::chrono::steady_clock::now());
    network_.stop();
  }
#ifdef _WIN32
  stop_requests_.reset();
  CloseHandle(wake_event_);
#else
  if (g_signal_fd.load() == wake_pipe_[1]) {
    g_signal_flag.store(nullptr);
    g_signal_fd.store(-1);
  }
  ::close(wake_pipe_[0]);
  ::close(wake_pipe_[1]);
#endif
}

void Agent::refresh_tray() {
  if (auto t = tray()) t->refresh_ui();
}

void Agent::wake() {
#ifdef _WIN32
  SetEvent(wake_event_);
#else
  char c = 1;
  ssize_t r = ::write(wake_pipe_[1], &c, 1);
  (void)r;
#endif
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

// ---- what a surface reads and asks -------------------------------------------------------

ui::AgentState Agent::state() const {
  ui::AgentState s;
  s.user_offline = user_offline();
  s.online = online();
  s.is_private = is_private();
  s.private_allowed = private_allowed();
  s.shots_enabled = shots_enabled();
  auto id = identity();
  s.username = id->username;
  s.display_name = id->display_name;
  s.role = id->role;
  s.company_name = id->company_name;
  auto win = last_window();
  s.app = win->app;
  s.title = win->title;
  s.sign_in_needed = sign_in_needed();
  return s;
}

bool Agent::toggle_private() {
  auto answer = client.set_private(!is_private());
  if (!answer) return false;
  set_private(answer->is_object() && sync::is_set(*answer, "active"));
  refresh_server_policy();
  return true;
}

std::string Agent::day_page_url() const {
  std::string base = settings_.server_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/me";
}

void Agent::sign_out() {
  AgentConfig saved = settings_snapshot();
  settings::clear_saved_token(&saved);
  clear_api_token();
}

bool Agent::sign_in() {
  if (signing_in_.exchange(true)) return false;  // one window at a time
  struct Done {
    std::atomic<bool>& f;
    ~Done() { f.store(false); }
  } done{signing_in_};
  // The settings as they were read at the start: the sign-in saves its server and token into
  // that file and nothing of what the policy set meanwhile.
  AgentConfig cfg = settings_;
  cfg.api_token.clear();
  if (!ui::show_login_window(cfg)) return false;
  client.replace_token(cfg.api_token);
  signed_out_.store(false);
  token_refused_.store(false);
  log_line("[zemtally] signed in again; the uploads resume");
  network_.request(true, true);
  refresh_tray();
  return true;
}

void Agent::token_refused(const std::string& why) {
  if (token_refused_.exchange(true)) return;
  log_line("[zemtally] the server refused the saved sign-in (" + text::printable(why, 300) +
           "); recording goes on, the uploads wait for a new sign-in");
  ui::notify("Sign-in needed",
             tray() ? "The server no longer accepts your sign-in. Tracking goes on; choose "
                      "\u201cSign in\u2026\u201d in the ZEM tray menu to send what was recorded."
                    : "The server no longer accepts your sign-in. Tracking goes on; start the "
                      "agent again to sign in and send what was recorded.");
  refresh_tray();
  // What the server says of the token now (the policy shows offline until it is taken again).
  network_.request(true, false);
}

AgentConfig Agent::settings_snapshot() const {
  AgentConfig c = settings_;
  c.idle_threshold = policy_.idle_threshold();
  c.rules = policy_.rules();
  if (signed_out_.load()) c.api_token.clear();
  return c;
}

// ---- the parts' steps ----------------------------------------------------------------------

void Agent::sample_activity(double elapsed, std::optional<double> now) {
  sampler_.sample(elapsed, now);
}

void Agent::apply_server_policy(const std::optional<json::Json>& answer) {
  policy_.apply(answer);
  refresh_tray();
}

std::optional<CallFailure> Agent::policy_attempt() {
  // A copy of its own, so that a stop can end this request at once without cutting the flush.
  ServerClient c = client.linked_copy();
  const std::string sent = c.current_token();
  {
    std::lock_guard g(policy_cut_mu_);
    if (policy_cut_) c.set_deadline(std::chrono::steady_clock::now());
    policy_clients_.push_back(&c);
  }
  std::optional<json::Json> answer;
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
  std::optional<CallFailure> failure;
  if (!answer && !cut) {
    failure = c.last_failure();
    // Refused with a token that a sign-in has since replaced: nothing to tell.
    if ((failure->status == 401 || failure->status == 403) && c.current_token() == sent)
      token_refused(failure->text);
  } else if (answer && token_refused_.exchange(false)) {
    // Taken again (restored on the server): the uploads go on by themselves.
    log_line("[zemtally] the server accepts the sign-in again");
    network_.request(false, true);
  }
  apply_server_policy(answer);
  return failure;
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

bool Agent::capture_screenshot(std::optional<double> now_opt) {
  if (!policy_.shots_allowed()) return false;
  // Once the frames and the JPEG are freed, hand the pages the capture touched back to the
  // system: without this the heap keeps them until the next capture reuses them.
#ifdef __GLIBC__
  struct TrimAfter {
    ~TrimAfter() { ::malloc_trim(0); }
  } trim_after;
#endif
  const double now = now_opt.value_or(wall_now());
  const bool blur = policy_.shot_blur();  // what the row says was done, whatever comes later
  auto shot = platform::capture_jpeg(static_cast<int>(settings_.screenshot_max_width), 82, blur);
  if (!shot) return false;
  fs::path path = os::utf8_path(shots_dir_) / (uuid::uuid4_hex() + ".jpg");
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
    if (!buffer.try_add_screenshot(now, os::path_utf8(path), win->app, win->title, shot->width,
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
  double base = std::max(policy_.shot_interval(), 60.0);
  if (!policy_.shot_random()) return base;
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_real_distribution<double> u(0.0, 1.0);
  return base * (0.35 + 0.65 * u(rng));
}

std::pair<int64_t, int64_t> Agent::flush(double lock_wait) {
  return counts(uploader_.flush(lock_wait, sync::FlushPace{}, policy_.shot_blur()));
}

std::optional<std::pair<int64_t, int64_t>> Agent::flush_if_tracking() {
  auto o = uploader_.flush_if_open(policy_.shot_blur());
  if (!o) return std::nullopt;
  return counts(*o);
}

std::optional<CallFailure> Agent::scheduled_flush() {
  sync::FlushOutcome o;
  const std::string sent = client.current_token();
  safe("flush", [&] {
    sync::FlushPace pace;
    pace.max_shots = sync::SCHEDULED_SHOTS_PER_FLUSH;
    pace.shot_gap = sync::SCHEDULED_SHOT_GAP;
    pace.pause = [this](std::chrono::milliseconds gap) { return network_.pause(gap); };
    o = uploader_.flush(sync::FLUSH_LOCK_WAIT_SECONDS, pace, policy_.shot_blur());
  });
  if (o.failure && o.failure->status == 401 && client.current_token() == sent)
    token_refused(o.failure->text);
  return o.failure;
}

void Agent::start_network() {
  network_.start(
      [this] {
        std::optional<CallFailure> failure;
        safe("refresh_server_policy", [&] { failure = policy_attempt(); });
        return failure;
      },
      [this] { return scheduled_flush(); }, settings_.flush_interval);
}

// ---- run ----------------------------------------------------------------------------

void Agent::run(SurfaceMaker make_surface) {
  running_.store(true);
#ifdef _WIN32
  stop_requests_ = std::make_unique<WindowsStopRequests>(
      [this] { stop(); }, [this](std::chrono::milliseconds limit) { wait_loop_done_for(limit); });
#else
  g_signal_flag.store(&running_);
  g_signal_fd.store(wake_pipe_[1]);
  struct sigaction sa{};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  struct sigaction sc{};
  sc.sa_handler = on_continue;
  sc.sa_flags = SA_RESTART;
  sigemptyset(&sc.sa_mask);
  ::sigaction(SIGCONT, &sc, nullptr);
#endif

  // The first policy comes from the network thread: a server that does not answer holds up the
  // start line a moment, not the tracking. The time until the first tick is recorded too.
  loop_start_ = std::chrono::steady_clock::now();
  loop_start_clocks_ = machine_clocks();
  start_network();
  network_.request(true, false);
  if (sync::sends_in_clear(settings_.server_url))
    log_line("[quorval-agent] warning: " + sync::in_clear_warning(settings_.server_url));
  network_.wait_first_policy(START_POLICY_WAIT_SECONDS);
  auto id = identity();
  std::string who = !id->display_name.empty() ? id->display_name
                    : !id->username.empty()   ? id->username
                                              : "??";
  log_line("[quorval-agent] backend='" + platform::backend_name() + "' user=" +
           text::printable(who) + " org=" + text::printable(id->company_name) +
           " server=" + settings_.server_url +
           " shots=" + (shots_enabled() && shot_policy_known() ? "on" : "off") +
           " blur=" + (shot_blur() ? "on" : "off") + " private=" + (is_private() ? "ON" : "off") +
           " tray=" + (make_surface ? "on" : "off"));

  if (auto surface = make_surface ? make_surface(*this) : nullptr) {
    try {
      set_tray(surface);
      surface->run([this] {
        if (on_started) on_started(true);
        if (!claim_loop()) return;
        // The agent's own thread, joined before the agent goes: a thread still ending while
        // the process ends may run its exit code against the runtime's freed tables.
        try {
          loop_thread_ = std::thread([this] {
            try {
              loop_body();
            } catch (const std::exception& e) {
              // The surface's thread is in its event loop: end the process as an unhandled
              // error would.
              std::fflush(stdout);
              std::fprintf(stderr, "zemtally-agent: error: %s\n", e.what());
              std::_Exit(1);
            }
          });
        } catch (...) {
          loop_claimed_.store(false);  // no thread: the headless path runs the loop
          throw;
        }
      });
      return;
    } catch (const std::exception& e) {
      log_line(std::string("[quorval-agent] tray failed (") + e.what() + "); running headless");
      set_tray(nullptr);
    }
  }
  // Headless. When a failed tray had already started the loop, wait for that one instead.
  if (on_started) on_started(false);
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

bool Agent::wait_loop_done_for(std::chrono::milliseconds limit) {
  std::unique_lock lk(loop_mu_);
  return loop_cv_.wait_for(lk, limit, [&] { return loop_done_; });
}

void Agent::run_loop() {
  loop_claimed_.store(true);
  loop_start_ = std::chrono::steady_clock::now();
  loop_start_clocks_ = machine_clocks();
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
  const double tick = std::max(1.0, settings_.poll_interval);
  auto secs = [](clock::duration d) { return std::chrono::duration<double>(d).count(); };
  auto after = sync::steady_after;
  // The policy fetch and the flush keep their own timers on the network threads.
  start_network();
  // Samples are written on a thread of their own: a disk that stalls holds up none of them.
  sampler_.start_writer([this](const std::string& error) {
    if (error.empty()) report_success("sample_activity");
    else report_error("sample_activity", error.c_str());
  });
  auto next_shot = after(clock::now(), next_shot_delay());
  // The first sample also covers the start (the wait for the first policy).
  MachineClocks last = loop_start_clocks_;
#ifndef _WIN32
  unsigned continued = g_continued.load();
#endif

  while (running_.load()) {
    // Sleep one tick; a stop wakes the sleep early, and this tick's jobs still run.
    auto wake_at = after(clock::now(), tick);
    while (true) {
      auto left = wake_at - clock::now();
      if (left <= clock::duration::zero()) break;
      // A long tick sleeps in steps of at most a minute.
      int ms = static_cast<int>(std::ceil(std::min(secs(left), 60.0) * 1000.0));
#ifdef _WIN32
      if (WaitForSingleObject(wake_event_, static_cast<DWORD>(ms)) == WAIT_OBJECT_0) {
        if (!running_.load()) break;
      }
#else
      pollfd p{wake_pipe_[0], POLLIN, 0};
      if (::poll(&p, 1, ms) > 0) {
        char buf[64];
        while (::read(wake_pipe_[0], buf, sizeof buf) > 0) {
        }
        if (!running_.load()) break;
      }
#endif
    }
    auto now = clock::now();
    // A tick stands for the time the machine was awake since the last one: a late tick (the
    // agent held up, a busy machine) keeps all of it, a machine's sleep counts for nothing.
    const MachineClocks clocks = machine_clocks();
    double elapsed = awake_between(last, clocks);
    last = clocks;
#ifndef _WIN32
    // Held by a stop signal: what the desktop showed meanwhile is unknown, so the time counts
    // as a machine's sleep would have before (three ticks at most).
    if (unsigned c = g_continued.load(); c != continued) {
      continued = c;
      elapsed = std::min(elapsed, 3.0 * tick);
    }
#endif
    safe("sample_activity", [&] { sample_activity(elapsed); }, false);
    if (policy_.shots_allowed() && now >= next_shot) {
      safe("capture_screenshot", [&] { capture_screenshot(); });
      next_shot = after(now, next_shot_delay());
    }
  }
  // Everything from here on, the request under way included, ends within the bound. Nothing
  // that fails here may skip the rest: the samples still held are counted, "stopped." is said.
  const auto deadline = after(clock::now(), FINAL_FLUSH_SECONDS);
  client.set_deadline(deadline);
  cut_policy_requests();
  network_.stop();
  std::string cause = sampler_.stop_writer(deadline);
  if (cause.empty()) cause = "the buffer stayed locked";
  sampler_.report_unwritten(cause);
  // A server that asked for a pause gets none of this either; what is pending stays.
  if (network_.uploads_busy_at(clock::now()))
    log_line("[quorval-agent] last sync skipped: the server asked to wait; the data stay pending");
  else
    safe("flush", [&] { flush(); });
  uploader_.close_buffer(deadline);
  // Whatever still runs until the tray has gone may talk to the server again.
  client.set_deadline(clock::time_point::max());
  resume_policy_requests();
  log_line("[quorval-agent] stopped.");
  // Tracking is over, whatever ended it (Quit, a signal, a session's log-out): the tray goes too,
  // rather than showing a state nobody tracks.
  if (auto t = tray()) t->close_ui();
}

}  // namespace zemtally::agent
