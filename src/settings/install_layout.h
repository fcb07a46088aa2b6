#pragma once
#include <filesystem>
#include <optional>

namespace zemtally::settings {

// True in the packaged build (the Debian package), false in every development run.
bool is_packaged_build();

// The running executable (/proc/self/exe; the module's file name on Windows); empty when it
// cannot be read.
std::filesystem::path executable_path();

// The packaged build's resource directory, <prefix>/share/zemtally, found from the
// executable in <prefix>/bin; no value in a development run.
std::optional<std::filesystem::path> resource_dir();

}  // namespace zemtally::settings
