#include "ui/login_ui.h"

#ifdef _WIN32
#include <windows.h>

#include "ui/windows/win_login.h"
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "sync/client.h"
#include "ui/desktop_modules.h"
#include "settings/install_layout.h"
#include "ui/logo.h"
#include "support/error.h"
#include "support/files.h"
#include "support/os.h"
#include "support/text.h"

namespace zemtally::ui {

using settings::AgentConfig;
using sync::ServerClient;
using sync::is_set;
using sync::json_text;

namespace {

void out(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

#ifdef _WIN32

// Ctrl-C at a prompt ends it: the console's line input returns with nothing read.
std::atomic<bool> g_interrupted{false};
BOOL WINAPI on_interrupt(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;
  g_interrupted.store(true);
  return TRUE;
}

// Reads one line from standard input: a console's in UTF-16 (any letter typed), a pipe's or a
// file's as bytes. Returns nothing at the end of input or on an interrupt.
std::optional<std::string> read_line() {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  std::string line;
  if (GetConsoleMode(in, &mode)) {
    std::wstring w;
    while (true) {
      wchar_t c;
      DWORD n = 0;
      if (!ReadConsoleW(in, &c, 1, &n, nullptr) || n == 0 || g_interrupted.load()) return std::nullopt;
      if (c == L'\n') break;
      if (c != L'\r') w.push_back(c);
    }
    return os::from_wide(w);
  }
  while (true) {
    char c;
    DWORD n = 0;
    if (!ReadFile(in, &c, 1, &n, nullptr) || n == 0) {
      if (!line.empty() && !g_interrupted.load()) return line;
      return std::nullopt;
    }
    if (c == '\n') {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    line.push_back(c);
  }
}

// Restores the console and the interrupt handler however the prompt ends.
struct PromptGuard {
  bool echo_off = false;
  DWORD saved = 0;
  PromptGuard() {
    g_interrupted.store(false);
    SetConsoleCtrlHandler(on_interrupt, TRUE);
  }
  void hide_input() {
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    if (GetConsoleMode(in, &saved))
      echo_off = SetConsoleMode(in, saved & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) != 0;
  }
  // The line feed the hidden Enter did not echo; an abandoned prompt prints nothing more.
  void show_input(bool entered) {
    if (echo_off) {
      SetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), saved);
      echo_off = false;
      if (entered) out("\n");
    }
  }
  ~PromptGuard() {
    show_input(false);
    SetConsoleCtrlHandler(on_interrupt, FALSE);
  }
};

#else

// Ctrl-C at a prompt: the handler writes to a pipe that the prompt's wait watches, so an
// interrupt arriving at any moment (even just before the wait) ends the prompt.
int g_interrupt_pipe[2] = {-1, -1};
void on_interrupt(int) {
  char c = 1;
  ssize_t r = ::write(g_interrupt_pipe[1], &c, 1);
  (void)r;
}

// Reads one line from standard input byte by byte. Returns nothing at the end of input
// or on an interrupt.
std::optional<std::string> read_line() {
  std::string line;
  while (true) {
    pollfd fds[2] = {{0, POLLIN, 0}, {g_interrupt_pipe[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (fds[1].revents) return std::nullopt;
    char c;
    ssize_t n = ::read(0, &c, 1);
    if (n == 1) {
      if (c == '\n') return line;
      line.push_back(c);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 && !line.empty()) return line;
    return std::nullopt;
  }
}

// Restores the terminal and the interrupt handler however the prompt ends.
struct PromptGuard {
  struct sigaction old_int{};
  bool echo_off = false;
  termios saved{};
  PromptGuard() {
    if (g_interrupt_pipe[0] < 0 && ::pipe2(g_interrupt_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
      throw Error("cannot create a pipe");
    char buf[16];
    while (::read(g_interrupt_pipe[0], buf, sizeof buf) > 0) {
    }
    struct sigaction sa{};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, &old_int);
  }
  void hide_input() {
    if (::isatty(0) && ::tcgetattr(0, &saved) == 0) {
      termios t = saved;
      t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      echo_off = ::tcsetattr(0, TCSANOW, &t) == 0;
    }
  }
  // The line feed the hidden Enter did not echo; an abandoned prompt prints nothing more.
  void show_input(bool entered) {
    if (echo_off) {
      ::tcsetattr(0, TCSANOW, &saved);
      echo_off = false;
      if (entered) out("\n");
    }
  }
  ~PromptGuard() {
    show_input(false);
    ::sigaction(SIGINT, &old_int, nullptr);
  }
};

#endif

}  // namespace

bool cli_login(AgentConfig& cfg) {
  const std::string server = login_server_url(cfg);
  out("zemtally \u2014 Sign in\n(GUI login unavailable \u2014 type credentials below)\n");
  std::string username, password;
  {
    PromptGuard guard;
    out("Username: ");
    auto u = read_line();
    if (!u) return false;
    username = text::trim(*u);
    guard.hide_input();  // before the prompt, so nothing typed after it is echoed
    out("Password: ");
    auto p = read_line();
    guard.show_input(p.has_value());
    if (!p) return false;
    password = *p;
  }
  LoginOutcome r;
  try {
    r = exchange_login(server, username, password);
  } catch (const std::exception& e) {
    out(std::string("Could not reach server: ") + text::printable(e.what()) + "\n");
    return false;
  }
  if (!r.ok) {
    out((r.message.empty() ? std::string("Sign-in failed") : r.message) + "\n");
    return false;
  }
  save_login(cfg, server, r.answer);
  std::string name = is_set(r.answer, "name") ? json_text(r.answer["name"]) : username;
  out("Signed in as " + text::printable(name) + ". Config saved.\n");
  return true;
}

namespace {

std::optional<std::filesystem::path> logo_for_windows() {
  auto p = logo_file();
  if (!p) return std::nullopt;
  return std::filesystem::path(*p);
}

}  // namespace

bool try_gtk_login(AgentConfig& cfg) {
  const std::string server = login_server_url(cfg);
  auto signed_in = gtk_login_window(logo_for_windows(), window_submit(cfg, server));
  return signed_in.value_or(false);
}

bool tk_login(AgentConfig& cfg) {
  const std::string server = login_server_url(cfg);
  TkResult r = tk_login_window(logo_for_windows(), window_submit(cfg, server));
  switch (r.outcome) {
    case TkResult::Outcome::cannot_start:
      out("[zemtally] Tk login unavailable (" + r.kind + ": " + r.message + ")\n");
      return false;
    case TkResult::Outcome::failed:
      out("[zemtally] Tk login failed (" + text::printable(r.message) + ")\n");
      return false;
    case TkResult::Outcome::closed:
      break;
  }
  return r.signed_in;
}

bool show_login_window(AgentConfig& cfg) {
  const std::string server = login_server_url(cfg);
#ifdef _WIN32
  (void)server;
  return windows::dialog_login(cfg).value_or(false);
#else
  // One window: closing it ends the sign-in (no second window follows as at the start).
  if (!settings::is_packaged_build())
    if (auto signed_in = gtk_login_window(logo_for_windows(), window_submit(cfg, server)))
      return *signed_in;
  return tk_login(cfg);
#endif
}

bool show_login(AgentConfig& cfg) {
  if (const std::string server = login_server_url(cfg); sync::sends_in_clear(server))
    out("[zemtally] warning: " + sync::in_clear_warning(server) + "\n");
#ifdef _WIN32
  // The dialog; the prompt at the console where it cannot be shown.
  if (auto signed_in = windows::dialog_login(cfg)) return *signed_in;
  return cli_login(cfg);
#else
  // The GTK window only in a development run, then the Tk window, then the terminal.
  if (!settings::is_packaged_build() && try_gtk_login(cfg)) return true;
  if (tk_login(cfg)) return true;
  return cli_login(cfg);
#endif
}

}  // namespace zemtally::ui
