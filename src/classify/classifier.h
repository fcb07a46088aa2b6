#pragma once
// Classification of one sample as "productive", "unproductive" or "neutral".
#include <optional>
#include <string>
#include <string_view>

#include "classify/rules.h"

namespace zemtally::classify {

// The category of one sample with the rules `r`. Domain rules before keywords, "unproductive"
// before "productive". Never throws; invalid UTF-8 in any text is read with U+FFFD in place of
// bad bytes. Only the first CLASSIFIED_TEXT_MAX_BYTES of each text count.
std::string categorize(const RulesMap& r, std::string_view app, std::string_view title = {},
                       std::optional<std::string_view> url = std::nullopt);

// Private steps of classification; declared here for the tests.
// The sample's domain: of `url` when it holds more than white space, else of the URL
// or host inferred from the title; "" when there is none.
std::string activity_domain_(std::string_view app, std::string_view title,
                             std::optional<std::string_view> url = std::nullopt);
// True when the domain contains one of the needles (each trimmed, lower-cased and
// without leading dots; empty needles match nothing).
bool domain_matches_(std::string_view domain, const RuleList& needles);

}  // namespace zemtally::classify
