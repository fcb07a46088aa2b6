#include "classify/classifier.h"

#include "classify/web_address.h"
#include "support/text.h"

namespace zemtally::classify {

namespace {

// A needle as matched: trimmed of white space and lower-cased. Needles are nearly always
// plain lower-case ASCII words, which need neither step, so those are used as they are.
std::string_view normalized(std::string_view needle, std::string& buf) {
  bool plain = !needle.empty();
  for (unsigned char c : needle) {
    if (c >= 0x80 || (c >= 'A' && c <= 'Z') || c <= ' ' || c == 0x7F) {
      plain = false;
      break;
    }
  }
  if (plain) return needle;
  buf = text::to_lower(text::trim(needle));
  return buf;
}

std::string_view without_leading_dots(std::string_view s) {
  while (!s.empty() && s.front() == '.') s.remove_prefix(1);
  return s;
}

}  // namespace

std::string activity_domain_(std::string_view app, std::string_view title,
                             std::optional<std::string_view> url) {
  std::string raw =
      text::trim(text::sanitize_utf8(text::utf8_prefix(url.value_or(""), CLASSIFIED_TEXT_MAX_BYTES)));
  if (raw.empty()) raw = extract_url(app, title);
  return extract_domain(raw);
}

bool domain_matches_(std::string_view domain, const RuleList& needles) {
  const std::string lowered = text::to_lower(domain);
  const std::string_view d = without_leading_dots(lowered);
  if (d.empty()) return false;
  std::string buf;
  for (const auto& needle : needles) {
    const std::string_view n = without_leading_dots(normalized(needle, buf));
    if (n.empty()) continue;
    // Equality and "ends with ." + needle are both contained in this test: a needle
    // matches its sub-domains and any longer name that holds it.
    if (d.find(n) != std::string_view::npos) return true;
  }
  return false;
}

std::string categorize(const RulesMap& r, std::string_view app, std::string_view title,
                       std::optional<std::string_view> url) {
  // A sample costs the same however long its texts grow.
  app = text::utf8_prefix(app, CLASSIFIED_TEXT_MAX_BYTES);
  title = text::utf8_prefix(title, CLASSIFIED_TEXT_MAX_BYTES);
  if (url) url = text::utf8_prefix(*url, CLASSIFIED_TEXT_MAX_BYTES);

  const std::string domain = activity_domain_(app, title, url);
  if (!domain.empty()) {
    if (domain_matches_(domain, r.get(SITES_UNPRODUCTIVE))) return UNPRODUCTIVE;
    if (domain_matches_(domain, r.get(SITES_PRODUCTIVE))) return PRODUCTIVE;
  }

  std::string haystack;
  haystack.reserve(app.size() + 1 + title.size());
  haystack.append(app).append(" ").append(title);
  haystack = text::to_lower(haystack);  // also replaces invalid bytes by U+FFFD

  std::string buf;
  for (const char* category : {UNPRODUCTIVE, PRODUCTIVE}) {
    for (const auto& needle : r.get(category)) {
      const std::string_view n = normalized(needle, buf);
      if (n.empty()) continue;
      if (haystack.find(n) != std::string::npos) return category;
    }
  }
  return NEUTRAL;
}

}  // namespace zemtally::classify
