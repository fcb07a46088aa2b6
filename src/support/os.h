#pragma once
// The few calls into the operating system that differ between Windows and the POSIX systems,
// behind one spelling.
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <cstdint>
#include <utility>
#include <vector>

namespace zemtally::os {

// This process's id.
long current_pid();
// Whether a process with this id runs (one of another user counts too).
bool process_alive(long pid);
// The local time of `t` in `out`; false when it cannot be converted.
bool local_time(std::time_t t, std::tm& out);
// Sets or removes a variable of this process's environment.
void set_env(const char* name, const std::string& value);
void unset_env(const char* name);

// A path from UTF-8 text and back: on Windows a narrow std::string would be taken in the
// ANSI code page, which cannot hold every letter of a user's name.
std::filesystem::path utf8_path(std::string_view utf8);
std::string path_utf8(const std::filesystem::path& p);
// fopen() of a file named in UTF-8.
std::FILE* open_file(const std::string& utf8_path, const char* mode);

#ifdef _WIN32
std::wstring to_wide(std::string_view utf8);
std::string from_wide(std::wstring_view wide);
// The text of a Windows error code (GetLastError()), one line.
std::string error_text(unsigned long code);

// One value of the registry as the agent reads it.
struct RegistryValue {
  enum class Type { text, number, other };
  Type type = Type::other;
  std::string text;      // text (REG_SZ, REG_EXPAND_SZ as stored); other: the type's name
  uint64_t number = 0;   // number (REG_DWORD, REG_QWORD)
};
// The values of a key of HKEY_LOCAL_MACHINE (machine) or HKEY_CURRENT_USER, in the 64-bit view,
// with their names as stored; none when the key is missing or cannot be read. Bounded: at most
// 256 values; a value of more than 4096 characters reads as empty.
std::vector<std::pair<std::string, RegistryValue>> registry_values(bool machine,
                                                                   std::string_view key);
#endif

}  // namespace zemtally::os
