// The JSON wire writer: any value reads back as itself; any bytes make a pure-ASCII literal.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstring>
#include <string>

#include "fuzz_check.h"
#include "support/json_writer.h"
#include "support/numfmt.h"
#include "support/text.h"

using zemtally::json::Json;

namespace {

bool ascii(const std::string& s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

bool finite(const Json& v) {
  if (v.is_number_float()) return std::isfinite(v.get<double>());
  if (v.is_structured())
    for (const auto& e : v)
      if (!finite(e)) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  ++data;
  --size;
  if (mode % 3 == 0) {
    // A value as the agent receives it, written and read back.
    Json v = Json::parse(data, data + size, nullptr, false);
    if (v.is_discarded() || !finite(v)) return 0;
    const std::string out = zemtally::json::dump(v);
    FUZZ_CHECK(ascii(out));
    Json back = Json::parse(out, nullptr, false);
    FUZZ_CHECK(!back.is_discarded());
    FUZZ_CHECK(back == v);
    FUZZ_CHECK(zemtally::json::dump(back) == out);
  } else if (mode % 3 == 1) {
    // Any bytes (a window title) as a string member.
    const std::string raw(reinterpret_cast<const char*>(data), size);
    Json obj = Json::object();
    obj["title"] = zemtally::text::sanitize_utf8(raw);
    const std::string out = zemtally::json::dump(obj);
    FUZZ_CHECK(ascii(out));
    const std::string lit = zemtally::json::quote(raw);
    FUZZ_CHECK(ascii(lit));
    Json back = Json::parse(lit, nullptr, false);
    FUZZ_CHECK(back.is_string());
    FUZZ_CHECK(back.get<std::string>() == zemtally::text::sanitize_utf8(raw));
    FUZZ_CHECK(Json::parse(out, nullptr, false) == obj);
  } else {
    // Any finite double in its shortest form reads back as the same double.
    FuzzedDataProvider in(data, size);
    double d;
    uint64_t bits = in.ConsumeIntegral<uint64_t>();
    std::memcpy(&d, &bits, sizeof d);
    if (!std::isfinite(d)) return 0;
    Json v = d;
    const std::string out = zemtally::json::dump(v);
    FUZZ_CHECK(out == zemtally::format_double(d));
    FUZZ_CHECK(out.find('.') != std::string::npos || out.find('e') != std::string::npos);
    Json back = Json::parse(out, nullptr, false);
    FUZZ_CHECK(back.is_number_float());
    const double r = back.get<double>();
    FUZZ_CHECK(std::memcmp(&r, &d, sizeof d) == 0);
  }
  return 0;
}
