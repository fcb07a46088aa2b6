// Prints the resident memory (kB) of a process that links the agent's libraries and sets each
// one up as the agent does at start (libcurl, SQLite, the PCRE2 patterns of title inference and
// classification), then does nothing: the floor those libraries set, beside the running agent.
#include <curl/curl.h>

#include "store/buffer.h"
#include "classify/core_settings.h"
#include "classify/web_address.h"
#include "rss.h"

int main() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* h = curl_easy_init();  // what every request does first
  zemtally::store::AgentBuffer buffer(":memory:");
  buffer.add_activity("firefox", "Example - Mozilla Firefox", "neutral", false, 1.0, 2e9);
  zemtally::classify::Config config;
  std::string url = zemtally::classify::extract_url("firefox", "github.com - Mozilla Firefox");
  config.categorize("firefox", "github.com - Mozilla Firefox", url);
  long kb = rss_kb();
  curl_easy_cleanup(h);
  curl_global_cleanup();
  std::printf("%ld\n", kb);
  return kb > 0 ? 0 : 1;
}
