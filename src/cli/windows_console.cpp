#include "cli/windows_console.h"

#include <windows.h>
#include <shellapi.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <tuple>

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

// Console output goes through a pipe to a thread that writes it with WriteConsoleW. The C
// runtime turns each byte it writes to a console into a character of the ANSI code page (Wine's
// msvcrt does, whatever the console's code page), which makes mojibake of UTF-8; a whole
// UTF-8 text converted here shows as written, and the console's code page stays the user's.
HANDLE g_console = nullptr;
HANDLE g_relay_read = nullptr;
HANDLE g_relay_thread = nullptr;

DWORD WINAPI relay(void*) {
  std::string pending;
  char buf[4096];
  DWORD got = 0;
  while (ReadFile(g_relay_read, buf, sizeof buf, &got, nullptr) && got > 0) {
    pending.append(buf, got);
    // Up to the last whole character; a sequence cut by the read waits for its rest.
    size_t end = pending.size();
    size_t lead = end;
    while (lead > 0 && end - lead < 4 && (static_cast<unsigned char>(pending[lead - 1]) & 0xC0) == 0x80)
      --lead;
    if (lead > 0) {
      const unsigned char c = static_cast<unsigned char>(pending[lead - 1]);
      const size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      if (need > 1 && end - (lead - 1) < need) end = lead - 1;
    }
    if (end == 0) continue;
    std::wstring text(end, L'\0');
    const int n = MultiByteToWideChar(CP_UTF8, 0, pending.data(), static_cast<int>(end), text.data(),
                                      static_cast<int>(text.size()));
    DWORD written = 0;
    if (n > 0) WriteConsoleW(g_console, text.data(), static_cast<DWORD>(n), &written, nullptr);
    pending.erase(0, end);
  }
  return 0;
}

void stop_relay() {
  std::fflush(stdout);
  std::fflush(stderr);
  // The pipe ends when no writer is left: then the thread has written everything.
  _close(_fileno(stdout));
  _close(_fileno(stderr));
  WaitForSingleObject(g_relay_thread, 2000);
}

}  // namespace

void utf8_console_output() {
  if (g_relay_thread) return;
  const bool out = is_console(STD_OUTPUT_HANDLE), err = is_console(STD_ERROR_HANDLE);
  if (!out && !err) return;
  // A handle of its own: the standard ones are closed as the streams move to the pipe.
  HANDLE console = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (console == INVALID_HANDLE_VALUE) return;
  HANDLE read = nullptr, write = nullptr;
  if (!CreatePipe(&read, &write, nullptr, 0)) {
    CloseHandle(console);
    return;
  }
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(write), _O_TEXT);
  if (fd < 0) {
    CloseHandle(read);
    CloseHandle(write);
    CloseHandle(console);
    return;
  }
  g_console = console;
  g_relay_read = read;
  g_relay_thread = CreateThread(nullptr, 0, relay, nullptr, 0, nullptr);
  if (!g_relay_thread) {
    _close(fd);
    CloseHandle(read);
    CloseHandle(console);
    return;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  for (auto [stream, which, to_console] : {std::tuple{stdout, STD_OUTPUT_HANDLE, out},
                                           std::tuple{stderr, STD_ERROR_HANDLE, err}}) {
    if (!to_console) continue;
    _dup2(fd, _fileno(stream));
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    // No program this one starts may hold the pipe open past its end.
    SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);
    SetStdHandle(which, h);
  }
  _close(fd);
  std::atexit(stop_relay);
}

void attach_parent_console() {
  const bool in = usable(STD_INPUT_HANDLE), out = usable(STD_OUTPUT_HANDLE),
             err = usable(STD_ERROR_HANDLE);
  const bool tty = character_device(STD_OUTPUT_HANDLE) || character_device(STD_ERROR_HANDLE);
  if (in && out && err && !tty) return;
  if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;
  if (!out) reopen(STD_OUTPUT_HANDLE, L"CONOUT$", stdout, "w");
  if (!err) reopen(STD_ERROR_HANDLE, L"CONOUT$", stderr, "w");
  if (!in) reopen(STD_INPUT_HANDLE, L"CONIN$", stdin, "r");
  utf8_console_output();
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
