#include "support/resident.h"

#if defined(__linux__)
#include <elf.h>
#include <link.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#endif

namespace zemtally::resident {

#if defined(__linux__)
namespace {

bool traced() {
  std::FILE* f = std::fopen("/proc/self/status", "re");
  if (!f) return true;  // cannot tell: leave the pages alone
  char line[256];
  bool yes = false;
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, "TracerPid:", 10) == 0) {
      yes = std::strtol(line + 10, nullptr, 10) != 0;
      break;
    }
  }
  std::fclose(f);
  return yes;
}

// Text relocations write into code pages: those private copies must never be dropped.
bool has_text_relocations(const dl_phdr_info* info) {
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_DYNAMIC) continue;
    const auto* d = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + ph.p_vaddr);
    for (; d->d_tag != DT_NULL; ++d) {
      if (d->d_tag == DT_TEXTREL) return true;
      if (d->d_tag == DT_FLAGS && (d->d_un.d_val & DF_TEXTREL)) return true;
    }
  }
  return false;
}

struct Walk {
  std::uintptr_t page;
  std::uintptr_t vdso;
  std::size_t advised = 0;
};

// Runs under the dynamic loader's lock: no object can be unloaded (and its range reused)
// between reading its segments and advising them.
int advise_object(dl_phdr_info* info, size_t, void* arg) {
  auto* w = static_cast<Walk*>(arg);
  if (has_text_relocations(info)) return 0;
  std::uintptr_t relro_lo = 0, relro_hi = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    // The kernel's own object (vDSO) is no file's mapping.
    const std::uintptr_t start = info->dlpi_addr + ph.p_vaddr;
    if (ph.p_type == PT_LOAD && w->vdso >= start && w->vdso < start + ph.p_memsz) return 0;
    if (ph.p_type == PT_GNU_RELRO) {
      relro_lo = info->dlpi_addr + ph.p_vaddr;
      relro_hi = relro_lo + ph.p_memsz;
    }
  }
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) || ph.p_filesz == 0) continue;
    // Whole pages inside the segment's file-backed part only.
    std::uintptr_t lo = info->dlpi_addr + ph.p_vaddr;
    std::uintptr_t hi = lo + ph.p_filesz;
    lo = (lo + w->page - 1) & ~(w->page - 1);
    hi &= ~(w->page - 1);
    if (hi <= lo) continue;
    if (relro_hi > relro_lo && lo < relro_hi && relro_lo < hi) continue;
    if (::madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_DONTNEED) == 0) w->advised += hi - lo;
  }
  return 0;
}

}  // namespace

std::size_t release_code_pages() {
  if (traced()) return 0;
  Walk w{static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE)), ::getauxval(AT_SYSINFO_EHDR)};
  ::dl_iterate_phdr(advise_object, &w);
  return w.advised;
}

#else

std::size_t release_code_pages() { return 0; }

#endif

}  // namespace zemtally::resident
