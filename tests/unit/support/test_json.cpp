#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "support/json_writer.h"
#include "support/uuid.h"

using zemtally::json::dump;
using zemtally::json::Json;
using zemtally::json::quote;

TEST(JsonWriter, StringsArePureAsciiWithLowerCaseEscapes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain text", R"("plain text")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f", 2) + std::string(1, '\0'), R"("\u0001\u001f\u0000")"},
      {"\x7f", R"("\u007f")"},                                // DEL is a control character
      {"caf\xc3\xa9", R"("caf\u00e9")"},                     // U+00E9
      {"\xe2\x80\x94\xef\xbc\xa1", R"("\u2014\uff21")"},     // BMP, lower-case hex digits
      {"\xf0\x9f\x98\x80", R"("\ud83d\ude00")"},             // U+1F600 as a surrogate pair
      {"\xf4\x8f\xbf\xbf", R"("\udbff\udfff")"},             // U+10FFFF
      {"a\xff" "b", R"("a\ufffdb")"},                        // invalid byte
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote(c.in), c.out) << c.out;
    EXPECT_EQ(dump(Json(c.in)), c.out) << c.out;
  }
}

TEST(JsonWriter, NumbersAndLiterals) {
  EXPECT_EQ(dump(Json(5.0)), "5.0");
  EXPECT_EQ(dump(Json(0.1)), "0.1");
  EXPECT_EQ(dump(Json(1700000000.123456)), "1700000000.123456");
  EXPECT_EQ(dump(Json(1e16)), "1e+16");
  EXPECT_EQ(dump(Json(-0.0)), "-0.0");
  EXPECT_EQ(dump(Json(5)), "5");
  EXPECT_EQ(dump(Json(-42)), "-42");
  EXPECT_EQ(dump(Json(18446744073709551615ull)), "18446744073709551615");
  EXPECT_EQ(dump(Json(true)), "true");
  EXPECT_EQ(dump(Json(false)), "false");
  EXPECT_EQ(dump(Json(nullptr)), "null");
  EXPECT_EQ(dump(Json(std::numeric_limits<double>::infinity())), "Infinity");
  EXPECT_EQ(dump(Json(std::nan(""))), "NaN");
}

TEST(JsonWriter, MembersKeepCallerOrderAndSeparatorsHaveOneBlank) {
  Json o = Json::object();
  o["zeta"] = 1;
  o["alpha"] = Json::array({1.5, "x", Json::object(), Json::array()});
  o["mid"] = Json::object({{"b", true}, {"a", nullptr}});
  EXPECT_EQ(dump(o), R"({"zeta": 1, "alpha": [1.5, "x", {}, []], "mid": {"b": true, "a": null}})");
  // Plain (sorted) JSON values are written too.
  EXPECT_EQ(dump(nlohmann::json{{"k", "\xc3\xa9"}}), R"({"k": "\u00e9"})");
  Json key_escape = Json::object();
  key_escape["k\xc3\xa9y"] = 1;
  EXPECT_EQ(dump(key_escape), R"({"k\u00e9y": 1})");
}

TEST(Uuid, VersionFourHexDigitsAllDifferent) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string h = zemtally::uuid::uuid4_hex();
    ASSERT_EQ(h.size(), 32u);
    for (char c : h) ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << h;
    EXPECT_EQ(h[12], '4') << h;
    EXPECT_NE(std::string("89ab").find(h[16]), std::string::npos) << h;
    seen.insert(h);
  }
  EXPECT_EQ(seen.size(), 200u);
  std::string u = zemtally::uuid::uuid4();
  ASSERT_EQ(u.size(), 36u);
  EXPECT_EQ(u[8], '-');
  EXPECT_EQ(u[14], '4');
}
