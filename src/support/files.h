#pragma once
#include <filesystem>
#include <string>
#include <string_view>

namespace zemtally::files {

// $HOME, else the account's home directory.
std::string home_dir();

// Creates the directory and its missing parents; throws zemtally::Error when it cannot.
void make_dirs(const std::filesystem::path& dir);

bool is_regular_file(const std::filesystem::path& p);

// Reads a whole file; throws zemtally::Error naming the file.
std::string read_file(const std::filesystem::path& p);

// Replaces the file's content atomically with owner-only permissions: the text goes
// to a 0600 temporary file beside the destination, which is then renamed over it.
// A symbolic link at the destination is followed, so the link stays.
void write_private_file(const std::filesystem::path& dest, std::string_view content);

}  // namespace zemtally::files
