// Runs the agent in a console of its own and ends it as a console user does: Ctrl-C, Ctrl-Break
// or closing the console window; or runs a command line (a batch file through cmd) there to its
// end and writes what the console shows.
//
//   console_driver.exe ctrl-c|ctrl-break|close|screen SECONDS OUT_FILE COMMAND_LINE
//
// COMMAND_LINE is the agent's whole command line, quoted as Windows splits it. The agent (a GUI
// program) attaches to this program's console as it does to a command prompt's. After SECONDS
// the event is sent; then the driver waits for the agent to end and writes
// "exit=N seconds=S" to OUT_FILE (S: from the event to the end), or "exit=..." with what went
// wrong.
//
// Ctrl-C goes through GenerateConsoleCtrlEvent to every process on the console (this one
// ignores it). Windows delivers a console's events by starting a thread of the process at
// CtrlRoutine with the event; Wine 8 does so for Ctrl-C, but refuses to generate Ctrl-Break
// (error 6) and ends the programs of a closed console without any event. Those two are
// delivered here the way Windows does: a thread of the agent at CtrlRoutine.
//
// "screen" waits up to SECONDS for COMMAND_LINE to end, then writes "exit=N" and, from the next
// line on, the console's text as UTF-8, row by row without trailing blanks: what a user sees,
// in the order it came, whatever code page each program wrote in.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

BOOL WINAPI keep_running(DWORD) { return TRUE; }

void report(const wchar_t* path, const std::string& text) {
  if (FILE* f = _wfopen(path, L"w")) {
    std::fputs(text.c_str(), f);
    std::fclose(f);
  }
}

// Starts the process's console event routine with `event`, as the system does.
std::string deliver(HANDLE process, DWORD event) {
  HMODULE base = GetModuleHandleW(L"kernelbase.dll");
  auto routine = base ? reinterpret_cast<LPTHREAD_START_ROUTINE>(
                            reinterpret_cast<void*>(GetProcAddress(base, "CtrlRoutine")))
                      : nullptr;
  if (!routine) return "no CtrlRoutine in kernelbase.dll";
  HANDLE t = CreateRemoteThread(process, nullptr, 0, routine,
                                reinterpret_cast<void*>(static_cast<ULONG_PTR>(event)), 0, nullptr);
  if (!t) return "cannot start the event's thread (error " + std::to_string(GetLastError()) + ")";
  CloseHandle(t);
  return "";
}

// The console's rows from the top to the cursor's, as UTF-8.
std::string screen_text() {
  HANDLE out = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (out == INVALID_HANDLE_VALUE || !GetConsoleScreenBufferInfo(out, &info)) return "(no screen)";
  std::string text;
  std::wstring row(info.dwSize.X, L' ');
  for (SHORT y = 0; y <= info.dwCursorPosition.Y; ++y) {
    DWORD got = 0;
    ReadConsoleOutputCharacterW(out, row.data(), info.dwSize.X, COORD{0, y}, &got);
    std::wstring line(row.data(), got);
    line.erase(line.find_last_not_of(L' ') + 1);
    const int n = WideCharToMultiByte(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), nullptr, 0,
                                      nullptr, nullptr);
    std::string utf8(n, '\0');
    WideCharToMultiByte(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), utf8.data(), n, nullptr,
                        nullptr);
    text += utf8 + "\n";
  }
  CloseHandle(out);
  return text;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 5) {
    std::fputs("usage: console_driver ctrl-c|ctrl-break|close SECONDS OUT_FILE COMMAND_LINE\n",
               stderr);
    return 2;
  }
  const std::wstring event = argv[1];
  const double seconds = _wtof(argv[2]);
  const wchar_t* out = argv[3];
  // A console of its own, so that the event reaches only this program and the agent.
  FreeConsole();
  if (!AllocConsole()) {
    report(out, "exit=none: no console");
    return 1;
  }
  SetConsoleCtrlHandler(keep_running, TRUE);
  if (event == L"screen") {
    // Wide and tall enough that no line wraps and nothing scrolls away.
    HANDLE out = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    SetConsoleScreenBufferSize(out, COORD{240, 2000});
    CloseHandle(out);
  }
  std::wstring cmd = argv[4];
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                      &pi)) {
    report(out, "exit=none: cannot start the agent (error " + std::to_string(GetLastError()) + ")");
    return 1;
  }
  if (event == L"screen") {
    if (WaitForSingleObject(pi.hProcess, static_cast<DWORD>(seconds * 1000)) != WAIT_OBJECT_0) {
      report(out, "exit=none: still running after " + std::to_string(seconds) + " s\n" + screen_text());
      TerminateProcess(pi.hProcess, 1);
      return 1;
    }
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    report(out, "exit=" + std::to_string(code) + "\n" + screen_text());
    return 0;
  }
  if (WaitForSingleObject(pi.hProcess, static_cast<DWORD>(seconds * 1000)) == WAIT_OBJECT_0) {
    report(out, "exit=early");
    return 1;
  }
  const ULONGLONG sent = GetTickCount64();
  std::string error;
  if (event == L"ctrl-c") {
    if (!GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0))
      error = "Ctrl-C could not be sent (error " + std::to_string(GetLastError()) + ")";
  } else {
    error = deliver(pi.hProcess, event == L"close" ? CTRL_CLOSE_EVENT : CTRL_BREAK_EVENT);
  }
  if (!error.empty()) {
    report(out, "exit=none: " + error);
    TerminateProcess(pi.hProcess, 1);
    return 1;
  }
  if (WaitForSingleObject(pi.hProcess, 40000) != WAIT_OBJECT_0) {
    report(out, "exit=none: still running 40 s after the event");
    TerminateProcess(pi.hProcess, 1);
    return 1;
  }
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  char line[64];
  std::snprintf(line, sizeof line, "exit=%lu seconds=%.1f", static_cast<unsigned long>(code),
                (GetTickCount64() - sent) / 1000.0);
  report(out, line);
  return 0;
}
