#include "ui/windows/win_tray.h"

#include <shellapi.h>
#include <windowsx.h>

#include <cwchar>
#include <iterator>

#include "platform/windows/text_utf16.h"
#include "support/log.h"
#include "ui/tray.h"
#include "ui/windows/win_gdi.h"

namespace zemtally::ui::windows {

using platform::windows::to_utf16;

namespace {

constexpr UINT WM_TRAY_CALLBACK = WM_APP + 1;
constexpr UINT WM_TRAY_REFRESH = WM_APP + 2;
constexpr UINT WM_TRAY_CLOSE = WM_APP + 3;
constexpr UINT WM_TRAY_NOTICE = WM_APP + 4;
constexpr UINT ICON_ID = 1;
constexpr const wchar_t* WINDOW_CLASS = L"ZemtallyTrayWindow";

// The tray whose run() is under way, for the notices.
std::mutex g_running_mu;
WindowsTray* g_running = nullptr;

template <size_t N>
void copy_text(wchar_t (&dest)[N], const std::wstring& text) {
  const size_t n = text.size() < N ? text.size() : N - 1;
  std::wmemcpy(dest, text.data(), n);
  dest[n] = L'\0';
}

}  // namespace

WindowsTray::WindowsTray(AgentControls& agent) : agent_(agent) {}

WindowsTray::~WindowsTray() {
  if (icon_) DestroyIcon(icon_);
  if (balloon_icon_) DestroyIcon(balloon_icon_);
}

void WindowsTray::run(std::function<void()> on_ready) {
  HINSTANCE inst = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = &WindowsTray::window_proc;
  wc.hInstance = inst;
  wc.lpszClassName = WINDOW_CLASS;
  if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
    throw desktop::TrayError("BackendError", "cannot register the tray's window class (error " +
                                                 std::to_string(GetLastError()) + ")");
  taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");
  // A hidden top-level window: a message-only one hears no broadcast, so no TaskbarCreated.
  HWND hwnd = CreateWindowExW(WS_EX_TOOLWINDOW, WINDOW_CLASS, L"zemtally", WS_POPUP, 0, 0, 0, 0,
                              nullptr, nullptr, inst, this);
  if (!hwnd)
    throw desktop::TrayError("BackendError", "cannot create the tray's window (error " +
                                                 std::to_string(GetLastError()) + ")");
  // An elevated agent would otherwise not hear Explorer's announcement.
  ChangeWindowMessageFilterEx(hwnd, taskbar_created_, MSGFLT_ALLOW, nullptr);
  hwnd_.store(hwnd);
  log_line(std::string("[zemtally] tray backend=") + BACKEND);
  update_icon();
  {
    std::lock_guard g(g_running_mu);
    g_running = this;
  }
  if (on_ready) on_ready();

  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  {
    std::lock_guard g(g_running_mu);
    if (g_running == this) g_running = nullptr;
  }
  hwnd_.store(nullptr);
}

void WindowsTray::refresh_ui() {
  HWND hwnd = hwnd_.load();
  if (!hwnd) return;
  if (GetWindowThreadProcessId(hwnd, nullptr) == GetCurrentThreadId()) {
    update_icon();
    return;
  }
  // One pending request covers any number of later ones: each reads the state when it runs.
  if (refresh_pending_.exchange(true)) return;
  if (!PostMessageW(hwnd, WM_TRAY_REFRESH, 0, 0)) refresh_pending_.store(false);
}

void WindowsTray::close_ui() {
  HWND hwnd = hwnd_.load();
  if (!hwnd) return;
  if (GetWindowThreadProcessId(hwnd, nullptr) == GetCurrentThreadId()) DestroyWindow(hwnd);
  else PostMessageW(hwnd, WM_TRAY_CLOSE, 0, 0);
}

bool WindowsTray::show_notice(const std::string& title, const std::string& body) {
  HWND hwnd = hwnd_.load();
  if (!hwnd) return false;
  {
    std::lock_guard g(notices_mu_);
    notices_.emplace_back(title, body);
  }
  return PostMessageW(hwnd, WM_TRAY_NOTICE, 0, 0) != 0;
}

bool show_notice(const std::string& title, const std::string& body) {
  std::lock_guard g(g_running_mu);
  return g_running && g_running->show_notice(title, body);
}

// ---- the icon ----------------------------------------------------------------------------

void WindowsTray::add_icon() {
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = hwnd_.load();
  nid.uID = ICON_ID;
  nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
  nid.uCallbackMessage = WM_TRAY_CALLBACK;
  nid.hIcon = icon_;
  copy_text(nid.szTip, fit_lines(tip_text(to_utf16(tray_detail::tooltip(agent_.state(), BACKEND))),
                                 std::size(nid.szTip) - 1));
  // After an Explorer restart the old icon is gone; should it still be there, it is updated.
  if (!Shell_NotifyIconW(NIM_ADD, &nid) && !Shell_NotifyIconW(NIM_MODIFY, &nid)) {
    if (!added_) log_line("[zemtally] the notification area is not available yet; the tray icon "
                          "appears when the taskbar starts");
    return;
  }
  added_ = true;
  nid.uVersion = NOTIFYICON_VERSION_4;
  version4_ = Shell_NotifyIconW(NIM_SETVERSION, &nid) != 0;
}

void WindowsTray::update_icon() {
  try {
    const AgentState st = agent_.state();
    const Rgb color = tray_detail::status_color(st);
    const image::RgbaImage img = AgentTray::make_icon(color, st.is_private);
    HICON small_icon = make_icon(img, GetSystemMetrics(SM_CXSMICON));
    HICON large_icon = make_icon(img, GetSystemMetrics(SM_CXICON));
    if (!small_icon) throw desktop::TrayError("BackendError", "cannot create the icon");
    tray_detail::MenuActions actions;
    actions.toggle_private = [this] { guarded("_toggle_private", [this] { toggle_private(); }); };
    actions.open_day = [this] { guarded("_open_dashboard", [this] { open_day(); }); };
    actions.sync_now = [this] { guarded("_flush_now", [this] { sync_now(); }); };
    actions.sign_out = [this] { guarded("_sign_out", [this] { sign_out(); }); };
    actions.sign_in = [this] {
      guarded("_sign_in", [this] {
        tray_detail::sign_in(agent_);
        update_icon();
      });
    };
    actions.quit = [this] { guarded("_quit", [this] { quit(); }); };
    actions.noop = [] {};
    menu_ = std::make_shared<desktop::TrayMenu>(tray_detail::build_menu(agent_, BACKEND, actions));

    HICON old_small = icon_, old_large = balloon_icon_;
    icon_ = small_icon;
    balloon_icon_ = large_icon;
    if (!added_) {
      add_icon();
    } else {
      NOTIFYICONDATAW nid{};
      nid.cbSize = sizeof nid;
      nid.hWnd = hwnd_.load();
      nid.uID = ICON_ID;
      nid.uFlags = NIF_ICON | NIF_TIP | NIF_SHOWTIP;
      nid.hIcon = icon_;
      copy_text(nid.szTip, fit_lines(tip_text(to_utf16(tray_detail::tooltip(st, BACKEND))),
                                     std::size(nid.szTip) - 1));
      if (!Shell_NotifyIconW(NIM_MODIFY, &nid)) {
        // Explorer went away without a word: the icon comes back when it announces itself.
        added_ = false;
        add_icon();
      }
    }
    if (old_small) DestroyIcon(old_small);
    if (old_large) DestroyIcon(old_large);
  } catch (const std::exception& e) {
    log_line(std::string("[zemtally] tray refresh failed: ") + e.what());
  }
}

void WindowsTray::apply_notices() {
  std::deque<std::pair<std::string, std::string>> pending;
  {
    std::lock_guard g(notices_mu_);
    pending.swap(notices_);
  }
  for (const auto& [title, body] : pending) {
    if (!added_) {
      log_line("[zemtally] " + title + ": " + body);
      continue;
    }
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = hwnd_.load();
    nid.uID = ICON_ID;
    nid.uFlags = NIF_INFO;
    copy_text(nid.szInfoTitle, fit_line(to_utf16(title), std::size(nid.szInfoTitle) - 1));
    copy_text(nid.szInfo, fit_lines(to_utf16(body), std::size(nid.szInfo) - 1));
    nid.dwInfoFlags = NIIF_USER | (balloon_icon_ ? NIIF_LARGE_ICON : 0);
    nid.hBalloonIcon = balloon_icon_;
    if (!Shell_NotifyIconW(NIM_MODIFY, &nid)) log_line("[zemtally] " + title + ": " + body);
  }
}

// ---- the menu ------------------------------------------------------------------------------

void WindowsTray::show_menu(POINT at) {
  if (menu_open_ || !menu_) return;
  // The rows in effect while this menu shows, whatever a refresh does meanwhile.
  const std::shared_ptr<desktop::TrayMenu> menu = menu_;
  HMENU popup = CreatePopupMenu();
  if (!popup) return;
  for (size_t i = 0; i < menu->size(); ++i) {
    const auto& item = (*menu)[i];
    const UINT id = static_cast<UINT>(i + 1);
    if (item.separator) {
      AppendMenuW(popup, MF_SEPARATOR, 0, nullptr);
      continue;
    }
    UINT flags = MF_STRING;
    if (item.checked && item.checked()) flags |= MF_CHECKED;
    if (item.enabled && !item.enabled()) flags |= MF_GRAYED;
    AppendMenuW(popup, flags, id, menu_label(to_utf16(item.text)).c_str());
    if (item.is_default) SetMenuDefaultItem(popup, id, FALSE);
  }
  HWND hwnd = hwnd_.load();
  // Without the foreground the menu would not close when the user clicks elsewhere.
  SetForegroundWindow(hwnd);
  menu_open_ = true;
  observed_menu_ = popup;
  menu_fresh_ = true;
  UINT align = GetSystemMetrics(SM_MENUDROPALIGNMENT) ? TPM_RIGHTALIGN : TPM_LEFTALIGN;
  // Away from the taskbar's edge: above an icon at the bottom, below one at the top.
  MONITORINFO mi{};
  mi.cbSize = sizeof mi;
  const bool upper = GetMonitorInfoW(MonitorFromPoint(at, MONITOR_DEFAULTTONEAREST), &mi) &&
                     at.y < (mi.rcMonitor.top + mi.rcMonitor.bottom) / 2;
  align |= upper ? TPM_TOPALIGN : TPM_BOTTOMALIGN;
  const UINT cmd = static_cast<UINT>(
      TrackPopupMenuEx(popup, align | TPM_RIGHTBUTTON | TPM_RETURNCMD, at.x, at.y, hwnd, nullptr));
  PostMessageW(hwnd, WM_NULL, 0, 0);
  observed_menu_ = nullptr;
  menu_open_ = false;
  DestroyMenu(popup);
  if (cmd >= 1 && cmd <= menu->size() && (*menu)[cmd - 1].action) (*menu)[cmd - 1].action();
}

void WindowsTray::run_default() {
  if (!menu_) return;
  const std::shared_ptr<desktop::TrayMenu> menu = menu_;
  for (const auto& item : *menu)
    if (item.is_default && item.action) {
      item.action();
      return;
    }
}

// ---- actions -------------------------------------------------------------------------------

void WindowsTray::guarded(const char* name, const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& e) {
    log_line(std::string("[zemtally] tray action ") + name + " failed: Error: " + e.what());
  }
}

void WindowsTray::toggle_private() {
  if (tray_detail::toggle_private(agent_)) update_icon();
}

void WindowsTray::open_day() {
  const std::string url = agent_.day_page_url();
  auto r = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", to_utf16(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (r <= 32) log_line("[zemtally] could not open " + url + " in the browser");
}

void WindowsTray::sync_now() {
  if (tray_detail::sync_now(agent_)) update_icon();
}

void WindowsTray::sign_out() {
  const std::string hint = tray_detail::sign_out(agent_);
  // A balloon would go with the icon: a box of its own, which stays until it is read.
  MessageBoxW(nullptr, to_utf16(hint).c_str(), to_utf16(tray_detail::SIGNED_OUT_TITLE).c_str(),
              MB_OK | MB_ICONINFORMATION | MB_SETFOREGROUND);
  quit();
}

void WindowsTray::quit() {
  agent_.stop();
  if (HWND hwnd = hwnd_.load()) DestroyWindow(hwnd);
}

// ---- the window ----------------------------------------------------------------------------

LRESULT CALLBACK WindowsTray::window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
  }
  auto* self = reinterpret_cast<WindowsTray*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (self && self->hwnd_.load() == hwnd) return self->handle(msg, wp, lp);
  return DefWindowProcW(hwnd, msg, wp, lp);
}

LRESULT WindowsTray::handle(UINT msg, WPARAM wp, LPARAM lp) {
  HWND hwnd = hwnd_.load();
  if (msg == taskbar_created_ && taskbar_created_ != 0) {
    added_ = false;
    add_icon();
    return 0;
  }
  switch (msg) {
    case WM_TRAY_CALLBACK: {
      // Version 4 puts the event in the low word and the anchor point in wParam.
      const UINT event = version4_ ? LOWORD(lp) : static_cast<UINT>(lp);
      POINT at{};
      if (version4_) at = {GET_X_LPARAM(wp), GET_Y_LPARAM(wp)};
      else GetCursorPos(&at);
      if ((version4_ && event == WM_CONTEXTMENU) || (!version4_ && event == WM_RBUTTONUP))
        show_menu(at);
      else if ((version4_ && (event == NIN_SELECT || event == NIN_KEYSELECT)) ||
               (!version4_ && event == WM_LBUTTONUP))
        run_default();
      return 0;
    }
    case WM_TRAY_REFRESH:
      refresh_pending_.store(false);
      update_icon();
      return 0;
    case WM_TRAY_CLOSE:
      DestroyWindow(hwnd);
      return 0;
    case WM_TRAY_NOTICE:
      apply_notices();
      return 0;
    case WM_ENTERIDLE:
      if (wp == MSGF_MENU && observed_menu_ && menu_observer_) {
        menu_observer_(observed_menu_, menu_fresh_);
        menu_fresh_ = false;
      }
      return 0;
    case WM_DESTROY: {
      if (added_) {
        NOTIFYICONDATAW nid{};
        nid.cbSize = sizeof nid;
        nid.hWnd = hwnd;
        nid.uID = ICON_ID;
        Shell_NotifyIconW(NIM_DELETE, &nid);
        added_ = false;
      }
      PostQuitMessage(0);
      return 0;
    }
    default:
      return DefWindowProcW(hwnd, msg, wp, lp);
  }
}

}  // namespace zemtally::ui::windows
