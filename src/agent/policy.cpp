#include "agent/policy.h"

#include "sync/client.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "support/error.h"
#include "support/text.h"

namespace zemtally::agent {

double json_number(const json::Json& v, const char* field) {
  // Only finite values are numbers of seconds; "nan", "inf" and 1e400 are not.
  if (v.is_number() && std::isfinite(v.get<double>())) return v.get<double>();
  if (v.is_string()) {
    std::string s = text::trim(v.get<std::string>());
    bool plain = !s.empty();
    for (char c : s)
      if (c == 'x' || c == 'X' || c == 'p' || c == 'P') plain = false;
    if (plain) {
      char* end = nullptr;
      double d = std::strtod(s.c_str(), &end);
      if (end == s.c_str() + s.size() && std::isfinite(d)) return d;
    }
  }
  throw Error(std::string("policy field '") + field + "' is not a number: " +
              policy_value_preview(v));
}

std::optional<bool> policy_bool(const json::Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_null()) return false;
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    if (s == "true") return true;
    if (s == "false") return false;
  }
  return std::nullopt;
}

std::string policy_value_preview(const json::Json& v) {
  // Containers by their type only: their text may be as long as the answer itself.
  if (v.is_structured()) return std::string("(") + v.type_name() + ")";
  if (v.is_string()) return "\"" + text::printable(v.get_ref<const std::string&>(), 60) + "\"";
  return text::printable(json::dump(v), 60);
}

classify::RuleAdditions rule_additions_from_json(const json::Json& obj, std::string* cut) {
  classify::RuleAdditions out;
  size_t beyond_count = 0, too_long = 0;
  auto keep = [&](classify::RuleList& needles, std::string needle) {
    if (needle.size() > SERVER_NEEDLE_MAX_BYTES) {
      ++too_long;
    } else if (needles.size() >= SERVER_NEEDLES_PER_KEY) {
      ++beyond_count;
    } else {
      needles.push_back(std::move(needle));
    }
  };
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    classify::RuleAddition a{it.key(), std::nullopt, it->type_name()};
    if (!classify::is_valid_rule_key(it.key())) {
      // Skipped by the merge whatever it holds.
    } else if (it->is_array()) {
      classify::RuleList needles;
      for (const auto& el : *it) keep(needles, sync::json_text(el));
      a.needles = std::move(needles);
    } else if (it->is_string()) {
      classify::RuleList needles;  // a lone text is one needle
      keep(needles, it->get<std::string>());
      a.needles = std::move(needles);
    }
    out.push_back(std::move(a));
  }
  if (cut) {
    cut->clear();
    if (beyond_count || too_long)
      *cut = "[zemtally] server rules cut: " + std::to_string(beyond_count + too_long) +
             " needles left out (at most " + std::to_string(SERVER_NEEDLES_PER_KEY) +
             " per key, of at most " + std::to_string(SERVER_NEEDLE_MAX_BYTES) + " bytes each)";
  }
  return out;
}

std::optional<std::string> clock_skew_line(double skew) {
  char buf[400];  // room for every digit of the largest double
  if (!std::isfinite(skew)) return std::nullopt;  // a server time beyond any clock
  if (std::fabs(skew) >= 120.0) {
    std::snprintf(buf, sizeof buf, "%+.0f", skew);
    return "[zemtally] WARNING: clock skew " + std::string(buf) +
           "s vs server. Fix system time (NTP) for accurate tracking.";
  }
  if (std::fabs(skew) >= 30.0) {
    std::snprintf(buf, sizeof buf, "%+.1f", skew);
    return "[zemtally] clock offset " + std::string(buf) + "s vs server";
  }
  return std::nullopt;
}

}  // namespace zemtally::agent
