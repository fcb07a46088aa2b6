#pragma once
#include <string>

namespace zemtally::uuid {

// A random (version 4) UUID from the kernel's random source, as 32 lower-case hexadecimal
// digits without hyphens (screenshot file names, multipart boundaries).
std::string uuid4_hex();

// The same in the hyphenated 8-4-4-4-12 form.
std::string uuid4();

}  // namespace zemtally::uuid
