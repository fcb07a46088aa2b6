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

// Output to a console is read as UTF-8 (the program's text) for the life of the process; the
// console's own code page is put back at exit, for the programs that use it after this one.
void utf8_console_output();

// The command line's arguments (without the program) as UTF-8.
std::vector<std::string> utf8_arguments();

}  // namespace zemtally::cli
