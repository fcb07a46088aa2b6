#pragma once
#include <cstddef>

namespace zemtally::resident {

// Unmaps the resident pages of the program's and its libraries' read-only segments (code and
// constants), so that pages only start-up or a rare job touched stop counting against this
// process. They stay in the page cache, shared and reclaimable; whatever is used again maps
// back in on first touch. Writable segments, relocated data and objects with text relocations
// are never touched, and nothing is done while a debugger is attached (its breakpoints live in
// private copies of code pages). Returns the bytes of address space advised; 0 where this is
// not supported.
std::size_t release_code_pages();

}  // namespace zemtally::resident
