#pragma once
#include <string>

namespace zemtally {

// Prints one line on standard output and flushes it at once, so that lines from several
// threads never interleave and a reader on a pipe sees them as they happen.
void log_line(const std::string& line);

}  // namespace zemtally
