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
