#include "support/toml_values.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <sstream>

#include "support/error.h"
#include "support/numfmt.h"
#include "support/text.h"

namespace zemtally::tomlv {

std::string type_name(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "float";
    case toml::node_type::boolean: return "boolean";
    case toml::node_type::date: return "date";
    case toml::node_type::time: return "time";
    case toml::node_type::date_time: return "date-time";
    case toml::node_type::array: return "array";
    case toml::node_type::table: return "table";
    default: return "value";
  }
}

std::string to_text(const toml::node& n) {
  if (auto s = n.as_string()) return s->get();
  if (auto i = n.as_integer()) return std::to_string(i->get());
  if (auto f = n.as_floating_point()) return format_double(f->get());
  if (auto b = n.as_boolean()) return b->get() ? "true" : "false";
  std::ostringstream os;
  n.visit([&](auto&& v) { os << v; });
  return os.str();
}

namespace {

std::string quoted(const std::string& s) { return "'" + s + "'"; }

bool parse_decimal_number(const std::string& raw, double& out) {
  std::string s = text::trim(raw);
  if (s.empty()) return false;
  for (char c : s)
    if (c == 'x' || c == 'X' || c == 'p' || c == 'P' || c == '(') return false;
  const char* b = s.c_str();
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(b, &end);
  if (end != b + s.size()) return false;
  out = v;  // overflow gives inf, as a decimal reading would
  return true;
}

bool parse_decimal_integer(const std::string& raw, int64_t& out) {
  std::string s = text::trim(raw);
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i == s.size()) return false;
  for (size_t k = i; k < s.size(); ++k)
    if (s[k] < '0' || s[k] > '9') return false;
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 10);
  if (errno == ERANGE) return false;
  out = v;
  return true;
}

}  // namespace

double to_number(const toml::node& n) {
  if (auto i = n.as_integer()) return static_cast<double>(i->get());
  if (auto f = n.as_floating_point()) return f->get();
  if (auto b = n.as_boolean()) return b->get() ? 1.0 : 0.0;
  if (auto s = n.as_string()) {
    double v;
    if (parse_decimal_number(s->get(), v)) return v;
    throw Error("could not convert string to a number: " + quoted(s->get()));
  }
  throw Error("expected a number, got " + type_name(n));
}

int64_t to_integer(const toml::node& n) {
  if (auto i = n.as_integer()) return i->get();
  if (auto f = n.as_floating_point()) {
    double v = f->get();
    if (!std::isfinite(v)) throw Error("cannot convert float " + format_double(v) + " to an integer");
    double t = std::trunc(v);
    if (t >= 9.2233720368547758e18 || t < -9.2233720368547758e18)
      throw Error("float " + format_double(v) + " is too large for an integer");
    return static_cast<int64_t>(t);
  }
  if (auto b = n.as_boolean()) return b->get() ? 1 : 0;
  if (auto s = n.as_string()) {
    int64_t v;
    if (parse_decimal_integer(s->get(), v)) return v;
    throw Error("invalid literal for an integer: " + quoted(s->get()));
  }
  throw Error("expected an integer, got " + type_name(n));
}

bool to_truth(const toml::node& n) {
  if (auto b = n.as_boolean()) return b->get();
  if (auto i = n.as_integer()) return i->get() != 0;
  if (auto f = n.as_floating_point()) return f->get() != 0.0;
  if (auto s = n.as_string()) return !s->get().empty();
  if (auto a = n.as_array()) return !a->empty();
  if (auto t = n.as_table()) return !t->empty();
  return true;  // dates and times
}

bool is_empty_value(const toml::node& n) { return !to_truth(n); }

}  // namespace zemtally::tomlv
