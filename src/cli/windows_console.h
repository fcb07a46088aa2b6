#pragma once
// Windows has two programs: zemtally-agent.exe, built for the desktop (no console window of its
// own when started from the Start Menu or at login; typed in a console, it prints there), and
// zemtally-agent.com, the same program built for the console.
#include <string>
#include <vector>

namespace zemtally::cli {

// The desktop program: standard streams that the starter did not hand over (no redirection)
// go to the console of the parent process, when it has one; handed-over ones (a file, a pipe)
// stay. Output to that console is UTF-8, as below.
void attach_parent_console();

// The program's text (UTF-8) shows in a console as written, whatever the console's code page,
// which stays as it was: standard output and error, where they are a console, go to it through
// WriteConsoleW, in the order they were written, until the process ends.
void utf8_console_output();

// The command line's arguments (without the program) as UTF-8.
std::vector<std::string> utf8_arguments();

}  // namespace zemtally::cli
