#pragma once
// The Windows program is built for the desktop (no console window of its own when started
// from the Start Menu or at login); typed in a console, it prints there.
#include <string>
#include <vector>

namespace zemtally::cli {

// Standard streams that the starter did not hand over (no redirection) go to the console of
// the parent process, when it has one; handed-over ones (a file, a pipe) stay.
void attach_parent_console();

// The command line's arguments (without the program) as UTF-8.
std::vector<std::string> utf8_arguments();

}  // namespace zemtally::cli
