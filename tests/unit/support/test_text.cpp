#include <gtest/gtest.h>

#include "support/text.h"

using namespace zemtally;

TEST(Text, LowerCasesBeyondAscii) {
  struct Case { const char* in; const char* out; };
  const Case cases[] = {
      {"GitHub - Code", "github - code"},
      {"ÄÖÜ ÉCOLE", "äöü école"},
      {"ΣΟΦΙΑ", "σοφια"},
      {"ЮТУБ", "ютуб"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(text::to_lower(c.in), c.out) << c.in;
}

TEST(Text, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(text::trim("  x.com\t"), "x.com");
  EXPECT_EQ(text::trim("\u00a0word\u3000"), "word");  // no-break and ideographic space
  EXPECT_EQ(text::trim("\u2003 \n"), "");
  EXPECT_EQ(text::trim("a b"), "a b");
}

TEST(Text, InvalidUtf8BecomesReplacementCharacters) {
  std::string bad = "ok\xff\xfe end\xc3";
  std::string s = text::sanitize_utf8(bad);
  EXPECT_TRUE(text::is_valid_utf8(s));
  EXPECT_EQ(s, "ok\uFFFD\uFFFD end\uFFFD");
  EXPECT_EQ(text::to_lower("A\xff"), "a\uFFFD");
  EXPECT_EQ(text::codepoint_count("h\u00e9\U0001F600"), 3u);
  EXPECT_EQ(text::first_codepoints("h\u00e9\U0001F600!", 3), "h\u00e9\U0001F600");
}

TEST(Text, PrefixesNeverEndInsideACharacter) {
  struct Case { std::string in; size_t max; std::string out; };
  const Case cases[] = {
      {"abc", 5, "abc"},
      {"abc", 2, "ab"},
      {"a\u00e9b", 2, "a"},           // é is two bytes: not split
      {"a\u00e9b", 3, "a\u00e9"},
      {"\u20ac\u20ac", 4, "\u20ac"},  // € is three bytes
      {"\U0001F600x", 3, ""},         // four bytes: nothing of it
      {"ab\x80\x80\x80\x80z", 5, "ab\x80\x80\x80"},  // stray continuation bytes are bytes
  };
  for (const auto& c : cases) EXPECT_EQ(text::utf8_prefix(c.in, c.max), c.out) << c.in << " " << c.max;
}

TEST(Text, PrintableTextIsOneBoundedLineWithoutControls) {
  struct Case { std::string in; std::string out; };
  const Case cases[] = {
      {"Alice \u00c9", "Alice \u00c9"},
      {"x\x1b[2J\n[quorval-agent] forged", "x\\x1B[2J\\x0A[quorval-agent] forged"},
      {"a\rb\tc\x7f", "a\\x0Db\\x09c\\x7F"},
      {"c1\u0085\u009b", "c1\\x85\\x9B"},
      {"\u202eevil\u2066\u2028", "\\u202Eevil\\u2066\\u2028"},
      {"bad\xff", "bad\ufffd"},
      {std::string("nul\0x", 5), "nul\\x00x"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::printable(c.in), c.out) << c.in;
  EXPECT_EQ(text::printable(std::string(500, 'a')), std::string(200, 'a') + "\u2026");
  EXPECT_EQ(text::printable(std::string(200, 'a')), std::string(200, 'a'));
  EXPECT_EQ(text::printable("\u00e9\u00e9\u00e9", 2), "\u00e9\u00e9\u2026");
}
