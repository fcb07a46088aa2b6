#include <malloc.h>

#include "cli/cli.h"

int main(int argc, char** argv) {
  // A screenshot's frames are megabytes each. Left to itself, the allocator raises its mmap
  // threshold past the first freed frame and serves the next ones from the heap, whose pages
  // it then keeps for the life of the process; a fixed threshold keeps every frame in its own
  // mapping, returned to the system when freed.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  return zemtally::cli::main_entry(argc, argv);
}
