#include "support/json_writer.h"

#include <cmath>

#include "support/error.h"
#include "support/numfmt.h"
#include "support/text.h"

namespace zemtally::json {

namespace {

const char HEX[] = "0123456789abcdef";

void put_u16(std::string& out, unsigned v) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(HEX[(v >> shift) & 0xF]);
}

void put_string(std::string& out, std::string_view utf8) {
  out.push_back('"');
  // Byte by byte: window titles are mostly ASCII; only the rest goes through the decoder.
  for (size_t i = 0; i < utf8.size();) {
    const auto byte = static_cast<unsigned char>(utf8[i]);
    // ASCII bytes advance i here; the loop relies on next_codepoint to move i past a multibyte
    // sequence, as nothing else advances it.
    const char32_t cp = byte < 0x80 ? (++i, byte) : text::next_codepoint(utf8, i);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (cp < 0x20 || cp == 0x7F) {  // DEL is a control character too
          put_u16(out, cp);
        } else if (cp < 0x80) {
          out.push_back(static_cast<char>(cp));
        } else if (cp < 0x10000) {
          put_u16(out, cp);
        } else {
          // Beyond U+FFFF a surrogate pair is needed: U+1F600 gives v=0xF600, so 0xD83D then
          // 0xDE00.
          char32_t v = cp - 0x10000;
          put_u16(out, 0xD800 + (v >> 10));
          put_u16(out, 0xDC00 + (v & 0x3FF));
        }
    }
  }
  out.push_back('"');
}

void put_double(std::string& out, double d) {
  // Non-finite values are written as the bare words NaN, Infinity and -Infinity.
  if (std::isnan(d)) out += "NaN";
  else if (std::isinf(d)) out += d < 0 ? "-Infinity" : "Infinity";
  else out += format_double(d);
}

template <class J>
void put(std::string& out, const J& v) {
  // Each value type is handled; only binary is refused, with an Error.
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "null";
      break;
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      break;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.template get<int64_t>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.template get<uint64_t>());
      break;
    case nlohmann::json::value_t::number_float:
      put_double(out, v.template get<double>());
      break;
    case nlohmann::json::value_t::string:
      put_string(out, v.template get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ", ";
        first = false;
        put(out, e);
      }
      out.push_back(']');
      break;
    }
    case nlohmann::json::value_t::object: {
      out.push_back('{');
      bool first = true;
      // Members come out in the container's own order: insertion order for Json, sorted keys for
      // nlohmann::json.
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        put_string(out, it.key());
        out += ": ";
        put(out, it.value());
      }
      out.push_back('}');
      break;
    }
    case nlohmann::json::value_t::binary:
      throw Error("binary values cannot be written as JSON");
  }
}

}  // namespace

std::string dump(const Json& value) {
  std::string out;
  put(out, value);
  return out;
}

std::string dump(const nlohmann::json& value) {
  std::string out;
  put(out, value);
  return out;
}

std::string quote(std::string_view utf8) {
  std::string out;
  put_string(out, utf8);
  return out;
}

void append_quoted(std::string& out, std::string_view utf8) { put_string(out, utf8); }

void append_number(std::string& out, double v) { put_double(out, v); }

}  // namespace zemtally::json
