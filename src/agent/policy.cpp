#include "agent/policy.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "support/error.h"
#include "support/text.h"

namespace zemtally::agent {

bool json_is_set(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return false;
    case nlohmann::json::value_t::boolean: return v.get<bool>();
    case nlohmann::json::value_t::number_integer: return v.get<int64_t>() != 0;
    case nlohmann::json::value_t::number_unsigned: return v.get<uint64_t>() != 0;
    case nlohmann::json::value_t::number_float: return v.get<double>() != 0.0;
    case nlohmann::json::value_t::string: return !v.get_ref<const std::string&>().empty();
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object: return !v.empty();
    default: return true;
  }
}

bool json_is_set_member(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return false;
  auto it = obj.find(key);
  return it != obj.end() && json_is_set(*it);
}

std::string json_text(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

double json_number(const nlohmann::json& v, const char* field) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    std::string s = text::trim(v.get<std::string>());
    bool plain = !s.empty();
    for (char c : s)
      if (c == 'x' || c == 'X' || c == 'p' || c == 'P') plain = false;
    if (plain) {
      char* end = nullptr;
      double d = std::strtod(s.c_str(), &end);
      if (end == s.c_str() + s.size()) return d;
    }
  }
  throw Error(std::string("policy field '") + field + "' is not a number: " + json_text(v));
}

RuleAdditions rule_additions_from_json(const nlohmann::json& obj) {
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
  char buf[128];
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
