#pragma once
// The core's side of the run-time desktop modules: finding and loading them, and the calls
// the sign-in and the idle countdown make. Nothing here links a toolkit; a module that is
// missing, or whose toolkit is missing, simply "cannot be loaded".
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>
#include <string>
#include <vector>

namespace zemtally::ui {

// When set and not empty, the one folder searched for the modules (tests point it at an
// empty folder to see the agent without them).
inline constexpr const char* MODULE_DIR_ENV = "ZEMTALLY_MODULE_DIR";

// The folders searched for a module, in order: the variable's folder alone when it is set;
// otherwise the executable's own folder (a build tree) and <exe dir>/../lib/zemtally (an
// installed tree).
std::vector<std::filesystem::path> module_search_dirs();

struct ModuleLoad {
  void* handle = nullptr;      // dlopen handle, kept for the life of the process
  std::filesystem::path path;  // where it was found
  std::string error;           // why it cannot be loaded, when handle is null
  explicit operator bool() const { return handle != nullptr; }
};

// Loads a module by file name (ZEMTALLY_GTK_MODULE, ZEMTALLY_TK_MODULE) once per process and
// checks its interface version; answers the error when it cannot be loaded.
ModuleLoad load_desktop_module(const std::string& file_name);

// The address of a symbol of a loaded module; nullptr when it has none.
void* module_symbol_address(const ModuleLoad& m, const char* symbol);

// What the sign-in's submit answers to a window.
struct LoginAnswer {
  enum class Status { ok, failed, raised, cancelled };
  Status status = Status::failed;
  // failed: the text to show, empty for the window's default; raised: the error's text.
  std::string message;

  static LoginAnswer ok() { return {Status::ok, {}}; }
  static LoginAnswer failed(std::string msg = {}) { return {Status::failed, std::move(msg)}; }
  static LoginAnswer raised(std::string msg) { return {Status::raised, std::move(msg)}; }
  static LoginAnswer cancelled() { return {Status::cancelled, {}}; }
};

// Runs the exchange and the saving for (trimmed username, password as typed), on a thread of
// its own (SubmitRunner), for as long as the server takes. Once `stop` is requested (the
// window gave up on it) a request under way must end soon and nothing may be saved any more:
// the answer is then `cancelled`, unless the sign-in had been saved already (`ok`). An
// exception it throws counts as an answer "raised" with the exception's text.
using SubmitFn = std::function<LoginAnswer(const std::string& username, const std::string& password,
                                           std::stop_token stop)>;

// A window's submits, each on a thread of its own, so that the window goes on answering (its
// close button, Escape, a redraw) while the server takes its time.
class SubmitRunner {
 public:
  // `wake`, when given, is called on the submit's thread once its answer is ready (to wake the
  // window's thread); never after cancel() or the destructor has returned.
  explicit SubmitRunner(SubmitFn submit, std::function<void()> wake = {});
  ~SubmitRunner();  // cancels a submit under way
  SubmitRunner(const SubmitRunner&) = delete;
  SubmitRunner& operator=(const SubmitRunner&) = delete;

  // Starts a submit; false (nothing started) while one is under way or its answer not taken.
  bool start(const std::string& username, const std::string& password);
  // A submit under way, or its answer not yet taken.
  bool busy() const;
  // The answer of the submit once it has ended, once; nothing while it runs.
  std::optional<LoginAnswer> take();
  // Gives up the submit: its request is cut and nothing is saved once this returns. Waits for
  // its thread, which the cut request ends within a fraction of a second. Answers `ok` when
  // the sign-in had been saved already, else `cancelled` (also with no submit under way).
  LoginAnswer cancel();

 private:
  struct State;
  SubmitFn submit_;
  std::shared_ptr<State> state_;
  std::jthread thread_;
};

// Told each text a window puts into its error line ("" when it clears it). Optional.
using MessageFn = std::function<void(const std::string& text)>;

// The GTK sign-in window: the signed-in flag when the window was shown and has closed; no
// value when it cannot start (packaged build, module or GTK missing, no display).
std::optional<bool> gtk_login_window(const std::optional<std::filesystem::path>& logo,
                                     const SubmitFn& submit, const MessageFn& on_message = {});

struct TkResult {
  enum class Outcome { closed, cannot_start, failed };
  Outcome outcome = Outcome::cannot_start;
  bool signed_in = false;  // closed: whether a submit succeeded
  std::string kind;        // cannot_start: short name of the kind of error
  std::string message;     // cannot_start: the error's text; failed: the event loop's error
};

// The Tk sign-in window. The caller prints the lines for cannot_start and failed.
TkResult tk_login_window(const std::optional<std::filesystem::path>& logo, const SubmitFn& submit,
                         const MessageFn& on_message = {});

// The full-screen countdown overlay, run on the calling thread: true when it was shown and
// has closed, false when it cannot be used (packaged build, module or GTK missing, no
// display). Exceptions from on_tick are ignored.
bool gtk_overlay_countdown(int seconds, std::function<void(int)> on_tick);

}  // namespace zemtally::ui
