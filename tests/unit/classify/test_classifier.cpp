// Classification: domain rules before keywords, "unproductive" before "productive".
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "settings/agent_settings.h"
#include "classify/classifier.h"
#include "classify/core_settings.h"
#include "classify/web_address.h"

using namespace zemtally;
using namespace zemtally::classify;

namespace {

Config with_rules(RulesMap m) {
  Config c;
  c.rules = std::make_shared<const RulesMap>(std::move(m));
  return c;
}

Config builtin() { return with_rules(merge_rules()); }

}  // namespace

TEST(Classify, BuiltInKeywords) {
  struct Case {
    const char* app;
    const char* title;
    const char* want;
  };
  const Case cases[] = {
      {"code", "youtube tutorial", "unproductive"},  // unproductive tried first
      {"keepass", "password manager", "productive"},  // "word"
      {"gucharmap", "unicode table", "productive"},   // "code"
      {"Steam", "Library", "unproductive"},           // app name counts, any case
      {"gnome-calculator", "Calculator", "neutral"},
      {"firefox", "New Tab", "neutral"},
      {"firefox", "YouTube Music", "unproductive"},   // no dot: keywords only
      {"notes", "ideas for fox.comedy", "unproductive"},  // " x.com" trimmed, inside a longer name
  };
  const Config cfg = builtin();
  for (const auto& c : cases)
    EXPECT_EQ(cfg.categorize(c.app, c.title), c.want) << c.app << " / " << c.title;
}

TEST(Classify, DomainStageDecidesBeforeKeywords) {
  const Config cfg = with_rules(RulesMap{{{"productive", {"report"}},
                                          {"unproductive", {"game"}},
                                          {"sites_productive", {"work.example", "a.b"}},
                                          {"sites_unproductive", {"b"}}}});
  struct Case {
    const char* title;
    const char* url;
    const char* want;
  };
  const Case cases[] = {
      {"game night - work.example", "", "productive"},     // domain beats keyword
      {"game night - docs.work.example", "", "productive"},  // sub-domain
      {"report - a.b", "", "unproductive"},                // both site lists: unproductive first
      {"game - c.d", "", "unproductive"},                  // no site match: keywords
      {"report - c.d", "", "productive"},
      {"report", "https://x.b/", "unproductive"},          // the caller's URL is used
      {"game - work.example", " \u00a0\t", "productive"},  // blank URL: inferred from the title
      {"game", "work.example", "productive"},              // a bare host as URL
      {"game", "not a url", "unproductive"},               // its "domain" matches nothing
  };
  for (const auto& c : cases)
    EXPECT_EQ(cfg.categorize("app", c.title, std::string_view(c.url)), c.want)
        << c.title << " / [" << c.url << "]";
}

TEST(Classify, NeedlesAreTrimmedAndLowerCased) {
  const Config cfg = with_rules(RulesMap{{{"productive", {"  YouTube ", "\u00c4RGER"}},
                                          {"sites_productive", {"..Example.ORG"}},
                                          {"sites_unproductive", {"\u00a0Fun.Example\u2003"}}}});
  EXPECT_EQ(cfg.categorize("app", "youtube"), "productive");
  EXPECT_EQ(cfg.categorize("app", "viel \u00e4rger"), "productive");  // Unicode lower-casing
  EXPECT_EQ(cfg.categorize("app", "x - www.example.org"), "productive");
  EXPECT_EQ(cfg.categorize("app", "x - example.org"), "productive");
  EXPECT_EQ(cfg.categorize("app", "x - fun.example"), "unproductive");
  EXPECT_EQ(cfg.categorize("app", "x", "https://WWW.Fun.Example/a"), "unproductive");
}

TEST(Classify, EmptyAndBlankNeedlesMatchNothing) {
  const Config cfg = with_rules(RulesMap{{{"unproductive", {"", " ", "\u00a0\u3000"}},
                                          {"productive", {"\t"}},
                                          {"sites_unproductive", {"", "  ", "...", " . "}},
                                          {"sites_productive", {""}}}});
  for (const char* title : {"anything at all", "x - a.b", "", "   "})
    EXPECT_EQ(cfg.categorize("app", title), "neutral") << title;
}

TEST(Classify, NeutralKeyAndMissingRules) {
  EXPECT_EQ(Config().categorize("steam", "youtube - www.youtube.com"), "neutral");
  EXPECT_EQ(with_rules(RulesMap{}).categorize("code", "github.com"), "neutral");
  // A "neutral" list is kept but never consulted.
  const Config cfg = with_rules(merge_rules({{"neutral", RuleList{"youtube"}, "array"}}));
  EXPECT_EQ(cfg.categorize("app", "youtube"), "unproductive");
  EXPECT_EQ(cfg.categorize("app", "calendar"), "neutral");
}

TEST(Classify, DomainMatches) {
  const RuleList needles = {"", " .Example.com ", "gov"};
  struct Case {
    const char* domain;
    bool want;
  };
  const Case cases[] = {
      {"example.com", true},
      {"docs.example.com", true},
      {"myexample.com", true},  // containment: longer names match too
      {"EXAMPLE.COM", true},
      {"...example.com", true},
      {"example.org", false},
      {"", false},
      {"...", false},
      {"data.gov.uk", true},
  };
  for (const auto& c : cases) EXPECT_EQ(domain_matches_(c.domain, needles), c.want) << c.domain;
  EXPECT_FALSE(domain_matches_("example.com", {}));
}

TEST(Classify, ActivityDomain) {
  EXPECT_EQ(activity_domain_("firefox", "Docs - WWW.A.B"), "a.b");
  EXPECT_EQ(activity_domain_("firefox", "Docs - a.b", "https://user@www.C.D:8080/x"), "c.d");
  EXPECT_EQ(activity_domain_("firefox", "Docs - a.b", "  \u00a0"), "a.b");
  EXPECT_EQ(activity_domain_("firefox", "New Tab"), "");
  EXPECT_EQ(activity_domain_("firefox", "New Tab", "http://[::1"), "");
}

TEST(Classify, AgentConfigUsesItsCurrentRules) {
  settings::AgentConfig cfg;
  EXPECT_EQ(cfg.categorize("firefox", "clips - youtube.com"), "unproductive");
  EXPECT_EQ(cfg.categorize("code"), "productive");
  cfg.rules = std::make_shared<const RulesMap>(
      merge_rules({{"sites_productive", RuleList{"intranet.example"}, "array"}}));
  EXPECT_EQ(cfg.categorize("firefox", "Wiki - intranet.example"), "productive");
  EXPECT_EQ(cfg.categorize("firefox", "Wiki", "http://intranet.example/x"), "productive");
  cfg.rules = nullptr;
  EXPECT_EQ(cfg.categorize("steam", "youtube"), "neutral");
}

TEST(Classify, OnlyTheBeginningOfALongTitleIsLookedAt) {
  // What a sample costs does not grow with its title: past the bound, nothing counts.
  const size_t bound = CLASSIFIED_TEXT_MAX_BYTES;
  const Config c = builtin();
  struct Case { std::string title; const char* want; };
  const Case cases[] = {
      {std::string(bound - 7, ' ') + "netflix", UNPRODUCTIVE},  // ends right at the bound
      {std::string(bound - 6, ' ') + "netflix", NEUTRAL},       // cut inside the needle
      {std::string(bound, ' ') + "netflix", NEUTRAL},
      {"vim " + std::string(100000, 'z'), PRODUCTIVE},
  };
  for (const auto& k : cases) EXPECT_EQ(c.categorize("editor", k.title), k.want) << k.title.size();
  // Title inference: the host at the end of a very long title is not looked for.
  EXPECT_EQ(extract_url("firefox", "News - reddit.com"), "reddit.com");
  EXPECT_EQ(extract_url("firefox", std::string(5000, 'n') + " - reddit.com"), "");
  EXPECT_EQ(c.categorize("firefox", std::string(5000, 'n') + " - reddit.com"), NEUTRAL);
}
