#include <cstdlib>  // defines __GLIBC__ where it is glibc
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "cli/cli.h"
#ifdef _WIN32
#include "cli/windows_console.h"
#include "platform/windows/win32.h"
#endif

int main(int argc, char** argv) {
#ifdef __GLIBC__
  // A screenshot's frames are megabytes each. Left to itself, the allocator raises its mmap
  // threshold past the first freed frame and serves the next ones from the heap, whose pages
  // it then keeps for the life of the process; a fixed threshold keeps every frame in its own
  // mapping, returned to the system when freed.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
#endif
#ifdef _WIN32
  // The arguments as typed (argv is in the ANSI code page, which may not hold them).
  (void)argc;
  (void)argv;
#ifdef ZEMTALLY_CONSOLE_PROGRAM
  // zemtally-agent.com: the console is its own (or the one it was started in).
  zemtally::cli::utf8_console_output();
#else
  zemtally::cli::attach_parent_console();
#endif
  // Before any window: the sign-in dialog drawn at the monitor's scale, and screenshots with
  // the monitors' real pixels.
  zemtally::platform::windows::make_process_dpi_aware();
  return zemtally::cli::run_main(zemtally::cli::utf8_arguments());
#else
  return zemtally::cli::main_entry(argc, argv);
#endif
}
