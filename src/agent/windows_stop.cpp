#include "agent/windows_stop.h"

#include <windows.h>

#include <future>
#include <mutex>

namespace zemtally::agent {

namespace {

// Windows gives a console close about 5 s and a log-off or shutdown at least as much before
// it ends the process (or asks the user to); the flush is bounded by its own deadline too.
constexpr std::chrono::milliseconds SESSION_END_WAIT{20000};

std::mutex g_mu;
std::function<void()> g_stop;                                    // under g_mu
std::function<void(std::chrono::milliseconds)> g_wait_stopped;   // under g_mu

void stop_now(bool wait) {
  std::lock_guard g(g_mu);
  if (g_stop) g_stop();
  if (wait && g_wait_stopped) g_wait_stopped(SESSION_END_WAIT);
}

BOOL WINAPI on_console_event(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      stop_now(false);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      stop_now(true);
      return TRUE;
    default:
      return FALSE;
  }
}

constexpr UINT WM_QUIT_WATCH = WM_APP + 1;

LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  switch (msg) {
    case WM_QUERYENDSESSION:
      // Never in the way of the end of the session, but named while the last sync runs, so
      // that Windows waits for it rather than ending the program at once.
      ShutdownBlockReasonCreate(hwnd, L"Sending the last activity to the server");
      return TRUE;
    case WM_ENDSESSION:
      if (wparam) stop_now(true);
      ShutdownBlockReasonDestroy(hwnd);
      return 0;
    case WM_CLOSE:  // taskkill without /f
      stop_now(false);
      return 0;
    case WM_QUIT_WATCH:
      DestroyWindow(hwnd);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(hwnd, msg, wparam, lparam);
  }
}

}  // namespace

WindowsStopRequests::WindowsStopRequests(std::function<void()> stop,
                                         std::function<void(std::chrono::milliseconds)> wait_stopped) {
  {
    std::lock_guard g(g_mu);
    g_stop = std::move(stop);
    g_wait_stopped = std::move(wait_stopped);
  }
  SetConsoleCtrlHandler(on_console_event, TRUE);
  std::promise<void> ready;
  auto made = ready.get_future();
  thread_ = std::thread([this, &ready] {
    HINSTANCE inst = GetModuleHandleW(nullptr);
    WNDCLASSW wc{};
    wc.lpfnWndProc = window_proc;
    wc.hInstance = inst;
    wc.lpszClassName = L"ZemtallyAgentSession";
    RegisterClassW(&wc);  // fails harmlessly when registered before
    // Top-level (a message-only window is not told about the end of the session), never shown.
    HWND hwnd = CreateWindowExW(0, wc.lpszClassName, L"zemtally-agent", WS_OVERLAPPED, 0, 0, 0, 0,
                                nullptr, nullptr, inst, nullptr);
    window_ = hwnd;
    ready.set_value();
    if (!hwnd) return;
    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0) > 0) {
      TranslateMessage(&m);
      DispatchMessageW(&m);
    }
  });
  made.wait();
}

WindowsStopRequests::~WindowsStopRequests() {
  SetConsoleCtrlHandler(on_console_event, FALSE);
  if (window_) PostMessageW(static_cast<HWND>(window_), WM_QUIT_WATCH, 0, 0);
  if (thread_.joinable()) thread_.join();
  std::lock_guard g(g_mu);
  g_stop = nullptr;
  g_wait_stopped = nullptr;
}

}  // namespace zemtally::agent
