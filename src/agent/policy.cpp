#include "agent/policy.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "support/error.h"
#include "support/text.h"

namespace zemtally::agent {

std::string json_text(const json::Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return json::dump(v);
}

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
  throw Error(std::string("policy field '") + field + "' is not a number: " + json_text(v));
}

RuleAdditions rule_additions_from_json(const json::Json& obj) {
  RuleAdditions out;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    RuleAddition a{it.key(), std::nullopt, it->type_name()};
    if (it->is_array()) {
      RuleList needles;
      for (const auto& el : *it) needles.push_back(json_text(el));
      a.needles = std::move(needles);
    } else if (it->is_string()) {
      a.needles = RuleList{it->get<std::string>()};  // a lone text is one needle
    }
    out.push_back(std::move(a));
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
