// Title inference and classification of any app name and title, with built-in and fuzzed rules.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "classify/core_settings.h"
#include "classify/web_address.h"
#include "fuzz_check.h"
#include "support/error.h"
#include "support/text.h"

using namespace zemtally;
using namespace zemtally::classify;

namespace {
bool is_category(const std::string& c) {
  return c == PRODUCTIVE || c == UNPRODUCTIVE || c == NEUTRAL;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string app = in.ConsumeRandomLengthString(80);
  const std::string needle = in.ConsumeRandomLengthString(40);
  const int key = in.ConsumeIntegralInRange<int>(0, 5);
  const std::string title = in.ConsumeRemainingBytesAsString();

  (void)is_browser(app);
  const std::string url = extract_url(app, title);
  FUZZ_CHECK(text::is_valid_utf8(url));
  const std::string domain = extract_domain(url);
  FUZZ_CHECK(text::is_valid_utf8(domain));
  (void)extract_domain(title);
  (void)looks_like_host_(title);

  Config builtin;
  FUZZ_CHECK(is_category(builtin.categorize(app, title)));
  FUZZ_CHECK(is_category(builtin.categorize(app, title, url)));
  FUZZ_CHECK(is_category(builtin.categorize(app, title, title)));

  static const char* KEYS[] = {"productive", "unproductive", "neutral",
                               "sites_productive", "sites_unproductive", "other"};
  try {
    Config custom;
    custom.rules = std::make_shared<const RulesMap>(
        merge_rules({RuleAddition{KEYS[key], RuleList{needle}, "array"}}));
    const std::string c = custom.categorize(app, title, url);
    FUZZ_CHECK(is_category(c));
  } catch (const Error&) {
  }
  return 0;
}
