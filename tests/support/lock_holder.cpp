// Takes the agent's single-instance lock, says whether it got it, and holds it until
// its standard input closes.
#include <cstdio>
#include <unistd.h>

#include "cli/cli.h"

int main() {
  bool got = zemtally::cli::acquire_single_instance();
  std::printf("%s\n", got ? "locked" : "busy");
  std::fflush(stdout);
  if (!got) return 3;
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}
