// Prints the resident memory (kB) of a process that only links and initialises libcurl.
#include <curl/curl.h>

#include "rss.h"

int main() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* h = curl_easy_init();  // what every request does first
  long kb = rss_kb();
  curl_easy_cleanup(h);
  curl_global_cleanup();
  std::printf("%ld\n", kb);
  return kb > 0 ? 0 : 1;
}
