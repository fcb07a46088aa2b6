/*
 * Finds, loads and caches the run-time desktop modules, then drives their sign-in windows and
 * countdown overlay through C entry points. load_desktop_module checks a process-wide cache under
 * a mutex and otherwise calls open_module, which searches the folders, opens the library and
 * checks its interface version. module_symbol turns a loaded module into a typed entry point. For
 * a sign-in, LoginCall fills the module's parameters with trampolines whose context is a
 * SubmitCtx. The module then calls submit to start a SubmitRunner thread, polls for its answer and
 * may cancel it.
 */
#include "ui/desktop_modules.h"

#ifndef _WIN32
#include <dlfcn.h>
#endif

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>

#include "settings/install_layout.h"
#include "desktop/abi/desktop_abi.h"

namespace fs = std::filesystem;

namespace zemtally::ui {

// A non-empty variable yields exactly that one folder, with no fallback. An empty executable path
// yields no folders, so open_module reports "no folder". For example, an executable at
// /opt/z/bin/agent gives /opt/z/bin, then /opt/z/lib/zemtally.
std::vector<fs::path> module_search_dirs() {
  const char* env = std::getenv(MODULE_DIR_ENV);
  if (env && *env) return {fs::path(env)};
  std::vector<fs::path> dirs;
  fs::path exe = settings::executable_path();
  if (!exe.empty()) {
    fs::path dir = exe.parent_path();
    dirs.push_back(dir);
    dirs.push_back((dir.parent_path() / "lib" / "zemtally").lexically_normal());
  }
  return dirs;
}

namespace {

// Guards g_loaded. Only successful loads are stored, so a module that failed is tried again on the
// next call.
std::mutex g_modules_mutex;
// Loaded modules stay loaded: a toolkit cannot be unloaded safely.
std::map<std::string, ModuleLoad> g_loaded;

// The first folder holding a regular file of that name decides the result: a found file that fails
// to load ends the search without trying later folders. `tried` lists only the folders where the
// file was absent.
ModuleLoad open_module(const std::string& file_name) {
  ModuleLoad out;
  std::string tried;
  for (const auto& dir : module_search_dirs()) {
    fs::path cand = dir / file_name;
    std::error_code ec;
    // The error_code overload makes an unreadable folder count as "not here" instead of throwing.
    if (!fs::is_regular_file(cand, ec)) {
      tried += (tried.empty() ? "" : ", ") + dir.string();
      continue;
    }
    out.path = cand;
#ifdef _WIN32
    // The Windows desktop is drawn by the program itself: no module is ever loaded there.
    out.error = cand.string() + ": desktop modules are not used on Windows";
    return out;
#else
    ::dlerror();
    void* h = ::dlopen(cand.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
      const char* e = ::dlerror();
      out.error = e ? e : (cand.string() + ": cannot be loaded");
      return out;
    }
    // The handle is closed whenever the version symbol is missing or answers another version, so
    // only matching modules stay open.
    auto abi = reinterpret_cast<zemtally_desktop_abi_fn>(::dlsym(h, ZEMTALLY_SYM_ABI));
    if (!abi) {
      out.error = cand.string() + ": not a desktop module";
      ::dlclose(h);
      return out;
    }
    uint32_t v = abi();
    if (v != ZEMTALLY_DESKTOP_ABI_VERSION) {
      out.error = cand.string() + ": interface version " + std::to_string(v) + ", expected " +
                  std::to_string(ZEMTALLY_DESKTOP_ABI_VERSION);
      ::dlclose(h);
      return out;
    }
    out.handle = h;
    return out;
#endif
  }
  out.error = file_name + " not found (looked in " + (tried.empty() ? "no folder" : tried) + ")";
  return out;
}

// Goes through the cache, so repeated lookups do not reopen the library. `error` may be null; it
// is written only when the result is nullptr.
template <typename Fn>
Fn module_symbol(const std::string& file_name, const char* symbol, std::string* error) {
  ModuleLoad m = load_desktop_module(file_name);
  if (!m) {
    if (error) *error = m.error;
    return nullptr;
  }
  void* sym = module_symbol_address(m, symbol);
  if (!sym && error) *error = m.path.string() + ": no " + symbol;
  return reinterpret_cast<Fn>(sym);
}

// The submit callbacks as the modules see them: the exchange on the runner's thread, its answer
// asked for by the window's timer.
struct SubmitCtx {
  // Built without a wake callback, so a module learns of an answer only by polling. on_message
  // points at the caller's function, which lives through the window call.
  SubmitRunner runner;
  const MessageFn* on_message;
  std::string message;  // outlives the call, as the interface promises
};

// failed, and any status not listed, map to ZEMTALLY_SUBMIT_FAILED.
int status_code(LoginAnswer::Status s) {
  switch (s) {
    case LoginAnswer::Status::ok: return ZEMTALLY_SUBMIT_OK;
    case LoginAnswer::Status::raised: return ZEMTALLY_SUBMIT_RAISED;
    case LoginAnswer::Status::cancelled: return ZEMTALLY_SUBMIT_CANCELLED;
    default: return ZEMTALLY_SUBMIT_FAILED;
  }
}

// Null texts become empty strings. The trampoline answers 0 when a thread started, and -1 when the
// runner refused (a submit under way or its answer untaken) or thread creation threw.
int submit_trampoline(void* ctx, const char* username, const char* password) {
  auto* c = static_cast<SubmitCtx*>(ctx);
  try {
    return c->runner.start(username ? username : "", password ? password : "") ? 0 : -1;
  } catch (...) {
    return -1;  // no thread: the window stays as it is
  }
}

// The trampoline also answers PENDING when no submit was ever started, since take() then has
// nothing. The text pointer stays valid until the next answer is taken.
int poll_trampoline(void* ctx, const char** message) {
  auto* c = static_cast<SubmitCtx*>(ctx);
  auto a = c->runner.take();
  if (!a) return ZEMTALLY_SUBMIT_PENDING;
  c->message = std::move(a->message);
  *message = c->message.c_str();
  return status_code(a->status);
}

// This call blocks until the submit's thread has ended. It answers OK when the sign-in was already
// saved.
int cancel_trampoline(void* ctx) {
  auto* c = static_cast<SubmitCtx*>(ctx);
  return status_code(c->runner.cancel().status);
}

void message_trampoline(void* ctx, const char* text) {
  auto* c = static_cast<SubmitCtx*>(ctx);
  try {
    if (*c->on_message) (*c->on_message)(text ? text : "");
  } catch (...) {
    // An observer's failure is no concern of the window.
  }
}

// Here ctx is the std::function itself, not a SubmitCtx.
void tick_trampoline(void* ctx, int n) {
  auto* f = static_cast<std::function<void(int)>*>(ctx);
  try {
    if (*f) (*f)(n);
  } catch (...) {
    // A failing tick callback must not stop the countdown.
  }
}

// params holds pointers into this object's own logo and ctx. The object is built and used in place
// within one function. The result starts as CANNOT_START, so a module returning without setting an
// outcome counts as not started. When the object goes out of scope, the runner's destructor
// cancels any submit still under way.
struct LoginCall {
  std::string logo;
  SubmitCtx ctx;
  zemtally_login_params params{};
  zemtally_login_result result{};

  LoginCall(const std::optional<fs::path>& logo_path, const SubmitFn& submit, const MessageFn& on_message)
      : ctx{SubmitRunner(submit), &on_message, {}} {
    if (logo_path) logo = logo_path->string();
    params.abi_version = ZEMTALLY_DESKTOP_ABI_VERSION;
    params.logo_path = logo_path ? logo.c_str() : nullptr;
    params.submit = &submit_trampoline;
    params.poll = &poll_trampoline;
    params.cancel = &cancel_trampoline;
    // With no observer, a null callback tells the module not to report its error line.
    params.on_message = on_message ? &message_trampoline : nullptr;
    params.ctx = &ctx;
    result.outcome = ZEMTALLY_LOGIN_CANNOT_START;
  }
};

// Reads at most `cap` bytes, so a fixed module buffer lacking a terminating NUL is not overrun.
// For example, a 64-byte field with no NUL gives 64 characters.
std::string bounded(const char* s, size_t cap) { return std::string(s, ::strnlen(s, cap)); }

}  // namespace

// The runner and its worker thread both hold this through the shared_ptr. given_up suppresses the
// wake of an answer nobody waits for.
struct SubmitRunner::State {
  std::mutex m;
  std::function<void()> wake;
  std::optional<LoginAnswer> answer;
  bool running = false;
  bool given_up = false;  // no wake any more
};

SubmitRunner::SubmitRunner(SubmitFn submit, std::function<void()> wake)
    : submit_(std::move(submit)), state_(std::make_shared<State>()) {
  state_->wake = std::move(wake);
}

SubmitRunner::~SubmitRunner() { cancel(); }

// Refuses while a submit runs or its answer is untaken. A finished previous thread is joined
// before the new one replaces it.
bool SubmitRunner::start(const std::string& username, const std::string& password) {
  {
    std::lock_guard g(state_->m);
    if (state_->running || state_->answer) return false;
  }
  if (thread_.joinable()) thread_.join();  // the last one has ended: its answer was taken
  {
    std::lock_guard g(state_->m);
    state_->running = true;
    state_->given_up = false;
  }
  try {
    // The lambda captures copies of the submit and the credentials, so the caller's strings may
    // change meanwhile. Any exception becomes a "raised" answer. The answer, the cleared running
    // flag and the wake all happen under the lock.
    thread_ = std::jthread([submit = submit_, state = state_, username, password](std::stop_token stop) {
      LoginAnswer a;
      try {
        a = submit(username, password, stop);
      } catch (const std::exception& e) {
        a = LoginAnswer::raised(e.what());
      } catch (...) {
        a = LoginAnswer::raised("unknown error");
      }
      std::lock_guard g(state->m);
      state->answer = std::move(a);
      state->running = false;
      if (state->wake && !state->given_up) state->wake();
    });
  } catch (...) {
    std::lock_guard g(state_->m);
    state_->running = false;
    throw;
  }
  return true;
}

bool SubmitRunner::busy() const {
  std::lock_guard g(state_->m);
  return state_->running || state_->answer.has_value();
}

// Hands out an answer once and clears it, which lets the next start() begin.
std::optional<LoginAnswer> SubmitRunner::take() {
  std::lock_guard g(state_->m);
  if (state_->running || !state_->answer) return std::nullopt;
  std::optional<LoginAnswer> a = std::move(state_->answer);
  state_->answer.reset();
  return a;
}

// given_up is set before the join, so a thread finishing during the join never wakes anyone.
// request_stop reaches the submit's stop_token. Any answer is then discarded: OK only if it was
// OK. For example, a submit that had answered "failed" yields cancelled.
LoginAnswer SubmitRunner::cancel() {
  {
    std::lock_guard g(state_->m);
    state_->given_up = true;
  }
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  std::lock_guard g(state_->m);
  const bool saved = state_->answer && state_->answer->status == LoginAnswer::Status::ok;
  state_->answer.reset();
  return saved ? LoginAnswer::ok() : LoginAnswer::cancelled();
}

// On Windows no module is open, so every lookup answers nullptr.
void* module_symbol_address(const ModuleLoad& m, const char* symbol) {
#ifdef _WIN32
  (void)m;
  (void)symbol;
  return nullptr;
#else
  return m.handle ? ::dlsym(m.handle, symbol) : nullptr;
#endif
}

// A cached entry answers a copy of the same handle; the lock keeps two threads from opening a
// module twice.
ModuleLoad load_desktop_module(const std::string& file_name) {
  std::lock_guard<std::mutex> lk(g_modules_mutex);
  auto it = g_loaded.find(file_name);
  if (it != g_loaded.end()) return it->second;
  ModuleLoad m = open_module(file_name);
  if (m) g_loaded[file_name] = m;
  return m;
}

// Any outcome other than CLOSED, including FAILED, gives no value, the same as a missing module.
// No load error is collected.
std::optional<bool> gtk_login_window(const std::optional<fs::path>& logo, const SubmitFn& submit,
                                     const MessageFn& on_message) {
  if (settings::is_packaged_build()) return std::nullopt;
  auto fn = module_symbol<zemtally_gtk_login_fn>(ZEMTALLY_GTK_MODULE, ZEMTALLY_SYM_GTK_LOGIN, nullptr);
  if (!fn) return std::nullopt;
  LoginCall call(logo, submit, on_message);
  fn(&call.params, &call.result);
  if (call.result.outcome != ZEMTALLY_LOGIN_CLOSED) return std::nullopt;
  return call.result.signed_in != 0;
}

// Load errors become kind "LoadError". An unknown outcome folds into cannot_start, and signed_in
// counts only for a closed window.
TkResult tk_login_window(const std::optional<fs::path>& logo, const SubmitFn& submit,
                         const MessageFn& on_message) {
  TkResult out;
  std::string error;
  auto fn = module_symbol<zemtally_tk_login_fn>(ZEMTALLY_TK_MODULE, ZEMTALLY_SYM_TK_LOGIN, &error);
  if (!fn) {
    out.outcome = TkResult::Outcome::cannot_start;
    out.kind = "LoadError";
    out.message = error;
    return out;
  }
  LoginCall call(logo, submit, on_message);
  fn(&call.params, &call.result);
  switch (call.result.outcome) {
    case ZEMTALLY_LOGIN_CLOSED: out.outcome = TkResult::Outcome::closed; break;
    case ZEMTALLY_LOGIN_FAILED: out.outcome = TkResult::Outcome::failed; break;
    default: out.outcome = TkResult::Outcome::cannot_start; break;
  }
  out.signed_in = out.outcome == TkResult::Outcome::closed && call.result.signed_in != 0;
  // kind and message are copied from the module's fixed arrays whatever the outcome.
  out.kind = bounded(call.result.kind, sizeof call.result.kind);
  out.message = bounded(call.result.message, sizeof call.result.message);
  return out;
}

// on_tick is held by value here, so its address, passed as ctx, stays valid throughout the
// synchronous module call.
bool gtk_overlay_countdown(int seconds, std::function<void(int)> on_tick) {
  if (settings::is_packaged_build()) return false;
  auto fn = module_symbol<zemtally_gtk_countdown_fn>(ZEMTALLY_GTK_MODULE, ZEMTALLY_SYM_GTK_COUNTDOWN,
                                                     nullptr);
  if (!fn) return false;
  zemtally_countdown_params p{};
  p.abi_version = ZEMTALLY_DESKTOP_ABI_VERSION;
  p.seconds = seconds;
  p.on_tick = on_tick ? &tick_trampoline : nullptr;
  p.ctx = &on_tick;
  return fn(&p) != 0;
}

}  // namespace zemtally::ui
