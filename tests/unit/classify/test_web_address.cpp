// Title inference: URLs and host names from window titles, domains from either.
#include <gtest/gtest.h>

#include <cctype>
#include <random>
#include <string>

#include "classify/core_settings.h"
#include "classify/web_address.h"
#include "support/text.h"

using namespace zemtally;
using namespace zemtally::classify;

namespace {

struct TitleCase {
  const char* app;
  std::string title;
  std::string url;       // extract_url
  std::string domain;    // extract_domain of that
  const char* category;  // with the built-in rules
  const char* why;
};

const std::string A63(63, 'a');

// One row per rule of the inference; the category column shows what the built-in rules
// make of the result.
const TitleCase TITLE_CASES[] = {
    {"firefox", "", "", "", "neutral", "empty title"},
    {"firefox", " \t\u00a0\u2003 ", "", "", "neutral", "Unicode white space only"},
    // The URL search comes first and keeps the URL's letter case.
    {"app", "See HTTPS://WWW.Example.COM/Path).", "HTTPS://WWW.Example.COM/Path", "example.com",
     "neutral", "upper-case URL, trailing ')' and '.' removed"},
    {"app", "go to http://x.y/z]);.,,;", "http://x.y/z", "x.y", "neutral", "run of trailing marks"},
    {"app", "Read https://a.example/x?q=1 - c.d", "https://a.example/x?q=1", "a.example", "neutral",
     "URL wins over a trailing host"},
    {"app", "first http://a.b/1 then http://c.d/2", "http://a.b/1", "a.b", "neutral", "leftmost URL"},
    {"app", "quoted 'http://a.b/x' <http://c.d>", "http://a.b/x", "a.b", "neutral",
     "URL ends at a quote"},
    {"app", "url http://a.b/x\u00a0more", "http://a.b/x", "a.b", "neutral",
     "URL ends at a no-break space"},
    {"app", "ftp://a.b/x", "", "", "neutral", "only http and https are URLs; '/' is no context"},
    // Title separators, the last occurrence of each, tried in order.
    {"app", "Report - a.b.c", "a.b.c", "a.b.c", "neutral", "hyphen separator"},
    {"app", "Report - A.B", "a.b", "a.b", "neutral", "candidate lower-cased"},
    {"app", "Docs \u2014 x.y", "x.y", "x.y", "neutral", "EM DASH separator"},
    {"app", "Docs | x.y", "x.y", "x.y", "neutral", "bar separator"},
    {"app", "Docs \u00b7 x.y", "x.y", "x.y", "neutral", "MIDDLE DOT separator"},
    {"app", "Docs \u2022 x.y", "x.y", "x.y", "neutral", "BULLET separator"},
    {"app", "a - b - Docs - x.y", "x.y", "x.y", "neutral", "last occurrence"},
    {"app", "Page - Site | a.b", "a.b", "a.b", "neutral",
     "' - ' candidate has blanks, ' | ' gives the host"},
    {"app", "c - d.e \u2022 a.b", "a.b", "a.b", "neutral", "failing candidate moves on"},
    {"app", "\u00a0Report - a.b\u2003", "a.b", "a.b", "neutral", "Unicode white space trimmed"},
    {"app", "Report -  a.b ", "a.b", "a.b", "neutral", "candidate trimmed"},
    {"app", "Docs - a.b\u3000", "a.b", "a.b", "neutral", "ideographic space trimmed"},
    {"app", "x.y \u00fc", "x.y", "x.y", "neutral", "multi-byte character at the end"},
    {"app", "\u00fc x.y", "x.y", "x.y", "neutral", "multi-byte character at the start"},
    // The domain pattern, after the separators have failed.
    {"firefox", "Inbox - a.b - Browser", "a.b", "a.b", "neutral", "last segment fails the host test"},
    {"app", "a.b | Home - Site", "a.b", "a.b", "neutral", "both candidates fail"},
    {"app", "a-b.c", "a-b.c", "a-b.c", "neutral", "hyphen without blanks is no separator"},
    {"app", "Docs \u2013 a.b", "a.b", "a.b", "neutral", "EN DASH is no separator"},
    {"app", "x\u2013a.b\u2013y", "a.b", "a.b", "neutral", "EN DASH context"},
    {"app", "x\u2014a.b\u2022y", "a.b", "a.b", "neutral", "EM DASH and BULLET context"},
    {"app", "x\u00b7a.b\u00b7y", "a.b", "a.b", "neutral", "MIDDLE DOT context"},
    {"app", "x|a.b|y", "a.b", "a.b", "neutral", "bar context"},
    {"app", "x-a.b-y", "x-a.b-y", "x-a.b-y", "neutral", "hyphen belongs to the label first"},
    {"app", "open a.b/path", "a.b", "a.b", "neutral", "slash ends a domain"},
    {"app", "host a.b:8080 up", "a.b", "a.b", "neutral", "colon ends a domain"},
    {"app", "x/a.b", "", "", "neutral", "slash does not begin a domain"},
    {"app", "x_a.b", "", "", "neutral", "underscore is no context"},
    {"app", "a.b_x", "", "", "neutral", "underscore does not end a domain"},
    {"app", "write to me@a.b", "", "", "neutral", "e-mail address"},
    {"app", "Notes 1.2 final", "1.2", "1.2", "neutral", "version number counts"},
    {"app", "Visit www.Example.com today", "www.example.com", "example.com", "neutral",
     "www. kept in the URL, removed from the domain"},
    {"app", "a..b c.d", "c.d", "c.d", "neutral", "empty label"},
    {"app", "x -a.b", "a.b", "a.b", "neutral", "leading hyphen is context"},
    {"app", A63 + "a.b", "", "", "neutral", "label longer than 63"},
    {"app", A63 + ".b", A63 + ".b", A63 + ".b", "neutral", "label of 63"},
    // Browsers and titles without a dot.
    {"firefox", "New Tab", "", "", "neutral", "browser, no dot"},
    {"code", "main.cpp - project - Visual Studio Code", "main.cpp", "main.cpp", "productive",
     "file names look like domains; keywords still decide"},
    {"code", "youtube tutorial", "", "", "unproductive", "unproductive keywords first"},
    // Built-in site rules.
    {"firefox", "youtube fan club - github.com", "github.com", "github.com", "productive",
     "productive site beats an unproductive keyword"},
    {"firefox", "Funny clips - www.youtube.com", "www.youtube.com", "youtube.com", "unproductive",
     "unproductive site"},
    {"firefox", "News Feed | m.facebook.com", "m.facebook.com", "m.facebook.com", "unproductive",
     "sub-domain of a site"},
    {"firefox", "github tips - example.org", "example.org", "example.org", "productive",
     "unmatched domain: keywords decide"},
    {"chromium", "Watch https://WWW.YouTube.com/watch?v=1", "https://WWW.YouTube.com/watch?v=1",
     "youtube.com", "unproductive", "site from a URL"},
};

}  // namespace

TEST(TitleInference, TableOfTitles) {
  const Config cfg = [] {
    Config c;
    c.rules = std::make_shared<const RulesMap>(merge_rules());
    return c;
  }();
  for (const auto& c : TITLE_CASES) {
    SCOPED_TRACE(std::string(c.why) + ": [" + c.title + "]");
    const std::string url = extract_url(c.app, c.title);
    EXPECT_EQ(url, c.url);
    EXPECT_EQ(extract_domain(url), c.domain);
    EXPECT_EQ(cfg.categorize(c.app, c.title, url), c.category);
    // The same without the caller's URL: the title is read again.
    EXPECT_EQ(cfg.categorize(c.app, c.title), c.category);
  }
}

TEST(TitleInference, DomainOfUrlOrHost) {
  struct Case {
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {"", ""},
      {" \u00a0 ", ""},
      {"www.a.b", "a.b"},
      {"web.a.b", "web.a.b"},
      {"www.www.a.b", "www.a.b"},
      {"WWW.A.B", "a.b"},
      {"\u00a0www.A.B\u2003", "a.b"},
      {"a.b/path:80", "a.b/path:80"},  // no URL: taken whole
      {"HTTPS://user:pw@WWW.Example.COM:8443/x?y#z", "example.com"},
      {"http://a@b@c.d/", "c.d"},  // the last "@" ends the user information
      {"http://a.b?x=http://c.d", "a.b"},
      {"http://a.b#frag", "a.b"},
      {"http://a.b:80", "a.b"},
      {"ftp://files.example.org", "files.example.org"},
      {"git+ssh://Host.example/x", "host.example"},
      {"http://\u00c4\u00d6.de/", "\u00e4\u00f6.de"},
      {"http://[::1]:8080/", "::1"},
      {"http://[2001:DB8::1]/", "2001:db8::1"},
      {"http://u@[fe80::1]:1/", "fe80::1"},
      {"http://[::1/", ""},  // "[" without "]"
      {"http://::1]/", ""},  // "]" without "["
      {"http://[[::1]]/", ""},
      {"http://[]/", ""},
      {"http://?q", ""},
      {"http://user@:80/", ""},
      {"1http://a.b", ""},       // scheme must begin with a letter
      {"://a.b", ""},            // no scheme
      {"see http://a.b", ""},    // a blank is no scheme character
      {"http:x://a.b", ""},      // no "//" right after the first ":"
      {"mailto:x@y.z://", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_domain(c.in), c.want) << "[" << c.in << "]";
}

TEST(TitleInference, HostTest) {
  struct Case {
    std::string in;
    bool want;
  };
  const Case cases[] = {
      {"...", true},
      {"a.b", true},
      {"A.B", true},
      {" a.b\u00a0", true},
      {"a-b.c-d", true},
      {"ab", false},
      {"abc", false},
      {"a b.c", false},
      {"a_b.c", false},
      {"a.b/c", false},
      {"\u00e9.com", false},
      {"a." + std::string(118, 'b'), true},   // 120 characters
      {"a." + std::string(119, 'b'), false},  // 121 characters
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(looks_like_host_(c.in), c.want) << "[" << c.in << "]";
}

TEST(TitleInference, Browsers) {
  for (const char* app : {"Firefox", "firefox-esr", "google-chrome", "Chromium-Browser",
                          "microsoft-edge", "brave", "opera", "vivaldi-stable", "Safari", "zen",
                          "research"})
    EXPECT_TRUE(is_browser(app)) << app;
  for (const char* app : {"", "gnome-terminal", "code", "unknown"})
    EXPECT_FALSE(is_browser(app)) << app;
}

// The patterns' white space and the trimming steps agree on every character.
TEST(TitleInference, WhiteSpaceAgreesWithTextHelpers) {
  for (char32_t cp = 1; cp < 0x3100; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    std::string ch;
    text::append_utf8(ch, cp);
    const bool space = text::is_space(cp);
    const bool url_stop = space || cp == '<' || cp == '>' || cp == '"' || cp == '\'';
    EXPECT_EQ(extract_url("app", "http://a.b/" + ch + "z"),
              url_stop ? "http://a.b/" : "http://a.b/" + ch + "z")
        << std::hex << static_cast<uint32_t>(cp);

    const bool label = (cp < 0x80 && std::isalnum(static_cast<int>(cp))) || cp == '-' ||
                       cp == '.' || cp == 0x212A /* KELVIN SIGN folds to k */ ||
                       cp == 0x017F /* long s folds to s */;
    if (label) continue;
    const bool context = space || cp == '|' || cp == 0x2013 || cp == 0x2014 || cp == 0x2022 ||
                         cp == 0x00B7;
    EXPECT_EQ(extract_url("app", "x" + ch + "a.b"), context ? "a.b" : "")
        << std::hex << static_cast<uint32_t>(cp);
  }
}

// A window title can hold any bytes. Each byte that is not part of valid UTF-8 is read
// as U+FFFD: nothing throws, and every answer is valid UTF-8.
TEST(TitleInference, InvalidUtf8IsReadAsReplacementCharacters) {
  const std::string R = "\uFFFD";
  EXPECT_EQ(extract_url("fire\xff", "Docs \xc3 - a.b"), "a.b");
  EXPECT_EQ(extract_url("x", "http://a.b/\xff\xfe"), "http://a.b/" + R + R);
  EXPECT_EQ(extract_url("x", "Docs \xe2\x80 a.b"), "a.b");  // cut-off EM DASH
  EXPECT_EQ(extract_url("x", "Docs \xe2\x80 \xe2\x80\x94 a.b"), "a.b");
  EXPECT_EQ(extract_url("x", std::string("a\0b - c.d", 9)), "c.d");
  EXPECT_EQ(extract_domain("http://\xff" "a.b/"), R + "a.b");
  EXPECT_EQ(extract_domain("\xc0\xaf"), R + R);  // overlong "/"
  EXPECT_EQ(extract_domain("www.\xed\xa0\x80.b"), R + R + R + ".b");  // encoded surrogate
  EXPECT_TRUE(is_browser("\xfe" "firefox"));
  EXPECT_FALSE(looks_like_host_("a\xff.b"));

  Config cfg;
  cfg.rules = std::make_shared<const RulesMap>(merge_rules(
      {{"productive", RuleList{"\xff\xfe", "ok\x80"}, "array"}}));
  EXPECT_EQ(cfg.categorize("x", "youtube\xff"), "unproductive");
  EXPECT_EQ(cfg.categorize("x", "you\xfftube"), "neutral");
  EXPECT_EQ(cfg.categorize("x", "A\xfe\xff!"), "productive");  // bad needle bytes match bad title bytes
  EXPECT_EQ(cfg.categorize("\xff", "\xfe", "\xff\xff://"), "neutral");

  std::mt19937 rng(42);
  std::uniform_int_distribution<int> len(0, 80), byte(0, 255), pick(0, 9);
  const std::string alphabet[] = {".", " - ", "http://", "\xe2\x80\x94", "www.", "a", "[", "@", ":", "/"};
  for (int i = 0; i < 20000; ++i) {
    std::string s;
    for (int n = len(rng); n > 0; --n) {
      if (pick(rng) < 4)
        s += alphabet[pick(rng)];
      else
        s.push_back(static_cast<char>(byte(rng)));
    }
    std::string url, domain, cat;
    ASSERT_NO_THROW({
      url = extract_url(s, s);
      domain = extract_domain(s);
      cat = cfg.categorize(s, s, s);
    });
    ASSERT_TRUE(text::is_valid_utf8(url));
    ASSERT_TRUE(text::is_valid_utf8(domain));
    ASSERT_TRUE(text::is_valid_utf8(extract_domain(url)));
    ASSERT_TRUE(is_valid_category(cat));
  }
}

// A long chain of dotted labels outgrows the regex JIT's stack; the answer is still the
// one the pattern defines: the longest chain that ends before a context character. Of a title
// beyond the bound, only its beginning is looked at.
TEST(TitleInference, LongTitleKeepsItsAnswer) {
  std::string title;
  for (size_t i = 0; i < CLASSIFIED_TEXT_MAX_BYTES / 4 - 1; ++i) title += "a-a.";
  title += "!";
  EXPECT_EQ(extract_url("app", title), title.substr(0, title.size() - 4));  // without "-a.!"
  std::string longer;
  for (int i = 0; i < 20000; ++i) longer += "a-a.";
  longer += "!";
  EXPECT_EQ(extract_url("app", longer), longer.substr(0, CLASSIFIED_TEXT_MAX_BYTES - 3));
}
