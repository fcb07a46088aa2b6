// The Win32 desktop surfaces under test, driven from outside (check_desktop.py) the way an
// employee drives them: every event is one JSON line on standard output.
//
//   desktop_check.exe texts                  the texts cut for the shell's buffers
//   desktop_check.exe tray                   the tray with a stand-in agent; commands on stdin
//   desktop_check.exe login SERVER CONFIG    the sign-in dialog; the token saved into CONFIG
//
// Tray commands, one JSON object a line: {"cmd": "state", AgentState fields...},
// {"cmd": "notice", "title", "body"}, {"cmd": "forget"} (the icon vanishes as when Explorer
// restarts), {"cmd": "taskbar_created"} (Explorer's announcement), {"cmd": "close"}.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "platform/windows/text_utf16.h"
#include "settings/agent_settings.h"
#include "ui/login_ui.h"
#include "ui/tray.h"
#include "ui/windows/win_gdi.h"
#include "ui/windows/win_login.h"
#include "ui/windows/win_tray.h"

namespace ui = zemtally::ui;
namespace settings = zemtally::settings;
using nlohmann::json;
using zemtally::platform::windows::to_utf16;
using zemtally::platform::windows::to_utf8;

namespace {

std::mutex g_out;
void emit(const json& j) {
  std::lock_guard g(g_out);
  std::string s = j.dump() + "\n";
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

// ---- texts ----------------------------------------------------------------------------------

int texts() {
  int failed = 0;
  auto check = [&](bool ok, const std::string& what) {
    emit({{"check", what}, {"ok", ok}});
    if (!ok) ++failed;
  };
  using ui::windows::fit_line;
  using ui::windows::fit_lines;
  using ui::windows::menu_label;
  check(fit_line(L"short", 10) == L"short", "a short line stays");
  check(fit_line(L"abcdefghij", 5) == L"abcd\u2026", "a long line ends in an ellipsis");
  // U+1F600 is a surrogate pair: never split.
  const std::wstring smiley = L"abc\U0001F600def";
  check(fit_line(smiley, 5) == L"abc\u2026", "no half of a surrogate pair is kept");
  const std::wstring tip = to_utf16(ui::tray_detail::tooltip(
      {false, true, false, true, false, "u", std::string(150, 'N'), "", std::string(90, 'C'), "", ""},
      ui::windows::WindowsTray::BACKEND));
  const std::wstring fitted = fit_lines(tip, 127);
  check(fitted.size() <= 127, "a long tooltip fits the shell's 128 units");
  check(fitted.rfind(L"zemtally \u00b7 Online\nNNN", 0) == 0 && fitted.find(L"\nCCC") != std::wstring::npos,
        "all three tooltip lines keep their start");
  const size_t name_end = fitted.find(L'\n', fitted.find(L'\n') + 1);
  check(name_end != std::wstring::npos && name_end - fitted.find(L'\n') > 50 &&
            fitted.size() - name_end > 50,
        "the long name and the long company share the cut");
  check(menu_label(L"Org: Smith & Sons\tLtd") == L"Org: Smith && Sons Ltd",
        "a menu row shows & and tab literally");
  check(ui::windows::tip_text(L"Smith & Sons") == L"Smith &&& Sons", "a tooltip shows & literally");
  return failed ? 1 : 0;
}

// ---- tray -----------------------------------------------------------------------------------

class StandIn : public ui::AgentControls {
 public:
  ui::AgentState state() const override {
    std::lock_guard g(mu_);
    return st_;
  }
  void set(const ui::AgentState& st) {
    std::lock_guard g(mu_);
    st_ = st;
  }
  bool toggle_private() override {
    std::lock_guard g(mu_);
    st_.is_private = !st_.is_private;
    emit({{"event", "toggle_private"}, {"private", st_.is_private}});
    return true;
  }
  std::string day_page_url() const override { return "http://localhost:9/me"; }
  std::optional<std::pair<int64_t, int64_t>> sync_now() override {
    emit({{"event", "sync_now"}});
    return std::pair<int64_t, int64_t>{3, 1};
  }
  void sign_out() override { emit({{"event", "sign_out"}}); }
  void stop() override { emit({{"event", "stop"}}); }

 private:
  mutable std::mutex mu_;
  ui::AgentState st_;
};

json menu_rows(HMENU menu) {
  json rows = json::array();
  const int n = GetMenuItemCount(menu);
  for (int i = 0; i < n; ++i) {
    RECT r{};
    // Without an owner the menu's own window is found: screen coordinates.
    GetMenuItemRect(nullptr, menu, static_cast<UINT>(i), &r);
    wchar_t text[256] = {};
    GetMenuStringW(menu, static_cast<UINT>(i), text, 256, MF_BYPOSITION);
    const UINT state = GetMenuState(menu, static_cast<UINT>(i), MF_BYPOSITION);
    rows.push_back({{"text", to_utf8(text)},
                    {"rect", {r.left, r.top, r.right, r.bottom}},
                    {"separator", (state & MF_SEPARATOR) != 0},
                    {"checked", (state & MF_CHECKED) != 0},
                    {"grayed", (state & MF_GRAYED) != 0},
                    {"default", GetMenuDefaultItem(menu, TRUE, 0) == static_cast<UINT>(i)}});
  }
  return rows;
}

ui::AgentState state_from(const json& j) {
  ui::AgentState st;
  st.user_offline = j.value("user_offline", false);
  st.online = j.value("online", true);
  st.is_private = j.value("private", false);
  st.private_allowed = j.value("private_allowed", true);
  st.shots_enabled = j.value("shots", false);
  st.username = j.value("username", "");
  st.display_name = j.value("display_name", "");
  st.role = j.value("role", "");
  st.company_name = j.value("company", "");
  st.app = j.value("app", "");
  st.title = j.value("title", "");
  return st;
}

int tray() {
  StandIn agent;
  agent.set(state_from({{"display_name", "J\u00fcrgen Tester"}, {"username", "jt"}, {"role", "employee"},
                        {"company", "Smith & Sons"}, {"app", "notepad.exe"},
                        {"title", "Untitled - Notepad"}, {"shots", true}}));
  ui::windows::WindowsTray tray(agent);
  // Each menu once it sits where it shows: its rows then lie inside its window.
  bool reported = false;
  tray.set_menu_observer([&reported](HMENU menu, bool fresh) {
    if (fresh) reported = false;
    HWND shown = FindWindowW(L"#32768", nullptr);
    RECT win{}, first{};
    if (reported || !shown || !IsWindowVisible(shown) || !GetWindowRect(shown, &win) ||
        !GetMenuItemRect(nullptr, menu, 0, &first) || first.left < win.left || first.top < win.top ||
        first.bottom > win.bottom)
      return;
    reported = true;
    emit({{"event", "menu"}, {"rows", menu_rows(menu)}, {"window", {win.left, win.top, win.right, win.bottom}}});
  });
  auto commands = [&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      json c = json::parse(line, nullptr, false);
      if (c.is_discarded()) continue;
      const std::string cmd = c.value("cmd", "");
      if (cmd == "state") {
        agent.set(state_from(c));
        tray.refresh_ui();  // from another thread than the tray's, as the agent does
      } else if (cmd == "notice") {
        emit({{"event", "notice"},
              {"shown", ui::windows::show_notice(c.value("title", ""), c.value("body", ""))}});
      } else if (cmd == "forget") {
        NOTIFYICONDATAW nid{};
        nid.cbSize = sizeof nid;
        nid.hWnd = tray.window();
        nid.uID = 1;
        emit({{"event", "forgotten"}, {"ok", Shell_NotifyIconW(NIM_DELETE, &nid) != 0}});
      } else if (cmd == "taskbar_created") {
        PostMessageW(HWND_BROADCAST, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
      } else if (cmd == "close") {
        tray.close_ui();
      }
    }
  };
  try {
    // The commands come on a thread of their own: the tray's thread runs its message loop.
    tray.run([&] {
      emit({{"event", "ready"}});
      std::thread(commands).detach();
    });
  } catch (const std::exception& e) {
    emit({{"event", "error"}, {"error", e.what()}});
    return 1;
  }
  emit({{"event", "closed"}, {"shown_after", ui::windows::show_notice("late", "late")}});
  return 0;
}

// ---- sign-in --------------------------------------------------------------------------------

int login(const std::string& server, const std::string& config) {
  settings::AgentConfig cfg;
  cfg.server_url = server;
  cfg.config_path = config;
  // Tells where the dialog is once it shows, for the driver's clicks and screenshots.
  std::thread([] {
    const std::wstring title = L"zemtally \u2014 Sign in";
    for (int i = 0; i < 600; ++i) {
      HWND h = FindWindowW(nullptr, title.c_str());
      if (h && IsWindowVisible(h)) {
        Sleep(300);
        RECT r{};
        GetWindowRect(h, &r);
        emit({{"event", "shown"}, {"rect", {r.left, r.top, r.right, r.bottom}}});
        return;
      }
      Sleep(100);
    }
  }).detach();
  std::optional<std::filesystem::path> logo;
  if (const char* p = std::getenv("ZEMTALLY_ICON"); p && *p) logo = std::filesystem::path(p);
  auto r = ui::windows::login_dialog(logo, ui::window_submit(cfg, ui::login_server_url(cfg)),
                                     [](const std::string& text) { emit({{"event", "message"}, {"text", text}}); });
  emit({{"event", "closed"}, {"shown", r.has_value()}, {"signed_in", r.value_or(false)}});
  return r ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  int status = 2;
  if (mode == "texts") status = texts();
  else if (mode == "tray") status = tray();
  else if (mode == "login" && argc == 4) status = login(argv[2], argv[3]);
  else std::fprintf(stderr, "usage: desktop_check texts | tray | login SERVER CONFIG\n");
  std::fflush(stdout);
  // The command reader may still wait on standard input.
  ExitProcess(static_cast<UINT>(status));
}
