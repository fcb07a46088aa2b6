#include "cli/windows_console.h"

#include <windows.h>
#include <shellapi.h>

#include <cstdio>

#include "support/os.h"

namespace zemtally::cli {

namespace {

bool usable(DWORD which) {
  HANDLE h = GetStdHandle(which);
  return h && h != INVALID_HANDLE_VALUE && GetFileType(h) != FILE_TYPE_UNKNOWN;
}

void reopen(DWORD which, const wchar_t* device, FILE* stream, const char* mode) {
  HANDLE h = CreateFileW(device, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  SetStdHandle(which, h);
  std::freopen(which == STD_INPUT_HANDLE ? "CONIN$" : "CONOUT$", mode, stream);
}

}  // namespace

void attach_parent_console() {
  const bool in = usable(STD_INPUT_HANDLE), out = usable(STD_OUTPUT_HANDLE),
             err = usable(STD_ERROR_HANDLE);
  if (in && out && err) return;
  if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;
  // The agent's text is UTF-8.
  SetConsoleOutputCP(CP_UTF8);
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
