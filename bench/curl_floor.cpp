// Prints the resident memory (kB) of a process that only links and initialises libcurl.
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* h = curl_easy_init();  // what every request does first
  FILE* f = std::fopen("/proc/self/status", "r");
  char line[256];
  long kb = -1;
  while (f && std::fgets(line, sizeof line, f))
    if (std::strncmp(line, "VmRSS:", 6) == 0) kb = std::atol(line + 6);
  if (f) std::fclose(f);
  curl_easy_cleanup(h);
  curl_global_cleanup();
  std::printf("%ld\n", kb);
  return kb > 0 ? 0 : 1;
}
