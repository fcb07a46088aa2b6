#include "support/toml_values.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <sstream>

#include "support/error.h"
#include "support/files.h"
#include "support/numfmt.h"
#include "support/text.h"
#include "support/os.h"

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

namespace {

[[noreturn]] void too_deep(const std::string& file, size_t line) {
  throw Error(file + ": nests deeper than " + std::to_string(MAX_DEPTH) +
              " levels (dotted keys, tables or arrays) at line " + std::to_string(line) +
              "; not read");
}

}  // namespace

void check_shape(std::string_view text, const std::string& file) {
  if (text.size() > MAX_TEXT_BYTES)
    throw Error(file + ": too large (" + std::to_string(text.size()) + " bytes, at most " +
                std::to_string(MAX_TEXT_BYTES) + "); not read");
  // A scan that follows TOML only as far as nesting goes: strings and comments are skipped,
  // brackets and braces counted, and the dots of a key (or a table header) add to the depth.
  std::string open;  // the brackets and braces open now
  bool in_key = true;
  int key_dots = 0;
  size_t line = 1;
  const size_t n = text.size();
  auto check = [&] {
    if (static_cast<int>(open.size()) + key_dots > MAX_DEPTH) too_deep(file, line);
  };
  for (size_t i = 0; i < n; ++i) {
    const char c = text[i];
    switch (c) {
      case '#':
        while (i + 1 < n && text[i + 1] != '\n') ++i;
        break;
      case '"':
      case '\'': {
        const bool triple = i + 2 < n && text[i + 1] == c && text[i + 2] == c;
        i += triple ? 3 : 1;
        for (; i < n; ++i) {
          if (text[i] == '\n') ++line;
          if (c == '"' && text[i] == '\\') {
            ++i;
            if (i < n && text[i] == '\n') ++line;
            continue;
          }
          if (text[i] != c) continue;
          if (!triple) break;
          if (i + 2 < n && text[i + 1] == c && text[i + 2] == c) {
            // A closing triple may be followed by up to two more quotes of the content.
            i += 2;
            while (i + 1 < n && text[i + 1] == c) ++i;
            break;
          }
        }
        break;
      }
      case '\n':
        ++line;
        if (open.empty()) {
          in_key = true;
          key_dots = 0;
        }
        break;
      case '=':
        in_key = false;
        key_dots = 0;
        break;
      case '.':
        if (in_key) {
          ++key_dots;
          check();
        }
        break;
      case '[':
        // At the start of a line, a table header: its dots count like a key's.
        if (in_key && open.empty()) break;
        open += '[';
        check();
        break;
      case ']':
        if (!open.empty() && open.back() == '[') open.pop_back();
        break;
      case '{':
        open += '{';
        in_key = true;
        key_dots = 0;
        check();
        break;
      case '}':
        if (!open.empty() && open.back() == '{') open.pop_back();
        in_key = false;
        key_dots = 0;
        break;
      case ',':
        if (!open.empty() && open.back() == '{') {
          in_key = true;
          key_dots = 0;
        }
        break;
      default:
        break;
    }
  }
}

std::string read_checked(const std::string& file) {
  std::error_code ec;
  auto size = std::filesystem::file_size(os::utf8_path(file), ec);
  if (!ec && size > MAX_TEXT_BYTES)
    throw Error(file + ": too large (" + std::to_string(size) + " bytes, at most " +
                std::to_string(MAX_TEXT_BYTES) + "); not read");
  std::string text = files::read_file(file);
  check_shape(text, file);
  return text;
}

}  // namespace zemtally::tomlv
