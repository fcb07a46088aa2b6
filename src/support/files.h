#pragma once
#include <filesystem>
#include <string>
#include <string_view>

namespace zemtally::files {

// $HOME, else the account's home directory (on Windows %USERPROFILE%, else the profile folder).
std::string home_dir();

#ifdef _WIN32
// %APPDATA%, %LOCALAPPDATA% and %PROGRAMDATA%: the variable when it is set, else the shell's
// known folder. UTF-8.
std::string roaming_app_data_dir();
std::string local_app_data_dir();
std::string program_data_dir();
#endif

// Creates the directory and its missing parents; throws zemtally::Error when it cannot.
// Every directory created here is private to its owner (0700) from the start, whatever the
// umask; directories that already exist are left as they are.
void make_dirs(const std::filesystem::path& dir);

// Creates an empty file readable and writable by its owner only (0600) when it is missing; an
// existing file is left as it is. Throws zemtally::Error when it cannot.
void create_private_file(const std::filesystem::path& p);

// Writes a new file, owner-only (0600) from its creation; an existing file at `p` is an error.
// A file left half-written by a failure is removed.
void write_new_private_file(const std::filesystem::path& p, std::string_view content);

// Takes away the group's and others' access (chmod g-rwx,o-rwx) from a file or directory of
// this user. True when the mode was changed; false when it was private already, is missing,
// belongs to someone else or cannot be changed. A symbolic link is not followed.
bool make_private(const std::filesystem::path& p);

bool is_regular_file(const std::filesystem::path& p);

// Reads a whole file; throws zemtally::Error naming the file.
std::string read_file(const std::filesystem::path& p);

// Replaces the file's content atomically with owner-only permissions: the text goes
// to a 0600 temporary file beside the destination, which is then renamed over it.
// A symbolic link at the destination is followed, so the link stays.
void write_private_file(const std::filesystem::path& dest, std::string_view content);

// The same, for a path given as UTF-8 text (on Windows a plain std::string would be taken in
// the ANSI code page).
void make_dirs(const std::string& dir);
void make_dirs(const char* dir);
void create_private_file(const std::string& p);
void write_new_private_file(const std::string& p, std::string_view content);
bool make_private(const std::string& p);
bool make_private(const char* p);
bool is_regular_file(const std::string& p);
bool is_regular_file(const char* p);
std::string read_file(const std::string& p);
std::string read_file(const char* p);
void write_private_file(const std::string& dest, std::string_view content);

}  // namespace zemtally::files
