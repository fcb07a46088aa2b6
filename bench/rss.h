#pragma once
// This process's resident memory, in kB (VmRSS of /proc/self/status), or -1.
#include <cstdio>
#include <cstdlib>
#include <cstring>

inline long rss_kb() {
  FILE* f = std::fopen("/proc/self/status", "r");
  char line[256];
  long kb = -1;
  while (f && std::fgets(line, sizeof line, f))
    if (std::strncmp(line, "VmRSS:", 6) == 0) kb = std::atol(line + 6);
  if (f) std::fclose(f);
  return kb;
}
