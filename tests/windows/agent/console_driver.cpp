// Runs the agent in a console of its own and presses Ctrl-C there, as a console user does.
//
//   console_driver.exe SECONDS OUT_FILE COMMAND_LINE
//
// COMMAND_LINE is the agent's whole command line, quoted as Windows splits it.
// The agent (a GUI program) attaches to this program's console as it does to a command
// prompt's. After SECONDS, Ctrl-C goes to every process on the console (this one ignores it);
// then the driver waits for the agent to end and writes "exit=N seconds=S" to OUT_FILE (S: from
// Ctrl-C to the end), or "exit=..." with what went wrong.
// Wine 8 refuses to generate Ctrl-Break (error 6), and ends the processes of a console whose
// window closes without telling them: the agent's handler answers those two in the same lines
// as Ctrl-C and the end of the session, which are exercised here and in the agent check.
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

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 4) {
    std::fputs("usage: console_driver SECONDS OUT_FILE COMMAND_LINE\n", stderr);
    return 2;
  }
  const double seconds = _wtof(argv[1]);
  const wchar_t* out = argv[2];
  // A console of its own, so that Ctrl-C reaches only this program and the agent.
  FreeConsole();
  if (!AllocConsole()) {
    report(out, "exit=none: no console");
    return 1;
  }
  SetConsoleCtrlHandler(keep_running, TRUE);
  std::wstring cmd = argv[3];
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                      &pi)) {
    report(out, "exit=none: cannot start the agent (error " + std::to_string(GetLastError()) + ")");
    return 1;
  }
  if (WaitForSingleObject(pi.hProcess, static_cast<DWORD>(seconds * 1000)) == WAIT_OBJECT_0) {
    report(out, "exit=early");
    return 1;
  }
  const ULONGLONG sent = GetTickCount64();
  if (!GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) {
    report(out, "exit=none: Ctrl-C could not be sent (error " + std::to_string(GetLastError()) + ")");
    TerminateProcess(pi.hProcess, 1);
    return 1;
  }
  if (WaitForSingleObject(pi.hProcess, 40000) != WAIT_OBJECT_0) {
    report(out, "exit=none: still running 40 s after Ctrl-C");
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
