#include "cli/windows_console.h"

#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>

#include "support/os.h"

namespace zemtally::cli {

namespace {

bool usable(DWORD which) {
  HANDLE h = GetStdHandle(which);
  return h && h != INVALID_HANDLE_VALUE && GetFileType(h) != FILE_TYPE_UNKNOWN;
}

// A console's handle, or the null device: a desktop program given one writes to a console it
// is not attached to, where the code page cannot be set.
bool character_device(DWORD which) {
  HANDLE h = GetStdHandle(which);
  return h && h != INVALID_HANDLE_VALUE && GetFileType(h) == FILE_TYPE_CHAR;
}

bool is_console(DWORD which) {
  DWORD mode = 0;
  HANDLE h = GetStdHandle(which);
  return h && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode);
}

void reopen(DWORD which, const wchar_t* device, FILE* stream, const char* mode) {
  HANDLE h = CreateFileW(device, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  SetStdHandle(which, h);
  std::freopen(which == STD_INPUT_HANDLE ? "CONIN$" : "CONOUT$", mode, stream);
}

UINT g_saved_output_cp = 0;

void restore_output_cp() {
  std::fflush(stdout);
  std::fflush(stderr);
  if (g_saved_output_cp) SetConsoleOutputCP(g_saved_output_cp);
}

}  // namespace

void utf8_console_output() {
  const UINT cp = GetConsoleOutputCP();
  if (cp == 0 || cp == CP_UTF8 || g_saved_output_cp) return;
  if (!is_console(STD_OUTPUT_HANDLE) && !is_console(STD_ERROR_HANDLE)) return;
  if (!SetConsoleOutputCP(CP_UTF8)) return;
  g_saved_output_cp = cp;
  std::atexit(restore_output_cp);
}

void attach_parent_console() {
  const bool in = usable(STD_INPUT_HANDLE), out = usable(STD_OUTPUT_HANDLE),
             err = usable(STD_ERROR_HANDLE);
  const bool tty = character_device(STD_OUTPUT_HANDLE) || character_device(STD_ERROR_HANDLE);
  if (in && out && err && !tty) return;
  if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;
  utf8_console_output();
  if (!out) reopen(STD_OUTPUT_HANDLE, L"CONOUT$", stdout, "w");
  if (!err) reopen(STD_ERROR_HANDLE, L"CONOUT$", stderr, "w");
  if (!in) reopen(STD_INPUT_HANDLE, L"CONIN$", stdin, "r");
}

std::vector<std::string> utf8_arguments() {
  std::vector<std::string> args;
  int n = 0;
  wchar_t** w = CommandLineToArgvW(GetCommandLineW(), &n);
  if (!w) return args;
  for (int i = 1; i < n; ++i) args.push_back(os::from_wide(w[i]));
  LocalFree(w);
  return args;
}

}  // namespace zemtally::cli
