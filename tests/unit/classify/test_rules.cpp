#include <gtest/gtest.h>

#include <toml++/toml.h>

#include "classify/rules.h"
#include "support/error.h"

using namespace zemtally;
using namespace zemtally::classify;

namespace {
RuleAdditions adds(std::vector<std::pair<std::string, RuleList>> v) {
  RuleAdditions out;
  for (auto& [k, l] : v) out.push_back({k, l, "array"});
  return out;
}
std::vector<std::string> keys(const RulesMap& m) {
  std::vector<std::string> k;
  for (const auto& e : m.entries) k.push_back(e.first);
  return k;
}
}  // namespace

TEST(MergeRules, BuiltinsInKeyOrder) {
  RulesMap m = merge_rules();
  EXPECT_EQ(keys(m), (std::vector<std::string>{"productive", "unproductive", "sites_productive",
                                               "sites_unproductive"}));
  EXPECT_EQ(m.get(PRODUCTIVE).size(), 30u);
  EXPECT_EQ(m.get(UNPRODUCTIVE).size(), 16u);
  EXPECT_EQ(m.get(SITES_PRODUCTIVE).size(), 15u);
  EXPECT_EQ(m.get(SITES_UNPRODUCTIVE).size(), 11u);
  EXPECT_EQ(m.get(UNPRODUCTIVE)[10][0], ' ');
  for (const auto& d : m.get(SITES_PRODUCTIVE)) EXPECT_EQ(d.rfind("www.", 0), std::string::npos);
  EXPECT_TRUE(m.get(NEUTRAL).empty());
}

TEST(MergeRules, AdditionsExtendAndNeverLeakBetweenCalls) {
  RulesMap a = merge_rules(adds({{"productive", {"figma", "code"}}, {"Productive", {"x"}},
                                 {"bogus", {"y"}}, {"neutral", {"z"}}}));
  ASSERT_EQ(a.get(PRODUCTIVE).size(), 32u);
  EXPECT_EQ(a.get(PRODUCTIVE)[30], "figma");
  EXPECT_EQ(a.get(PRODUCTIVE)[31], "code");  // duplicates stay
  EXPECT_EQ(keys(a).back(), "neutral");
  EXPECT_EQ(a.get(NEUTRAL), RuleList{"z"});

  RulesMap b = merge_rules(adds({{"sites_unproductive", {"news.example"}}}));
  EXPECT_EQ(b.get(PRODUCTIVE).size(), 30u);
  EXPECT_EQ(b.get(SITES_UNPRODUCTIVE).back(), "news.example");
  EXPECT_EQ(merge_rules(adds({{"other", {"q"}}})), merge_rules());
}

TEST(MergeRules, NonListValueUnderValidKeyIsAnError) {
  RuleAdditions bad = {{"productive", std::nullopt, "integer"}};
  EXPECT_THROW(merge_rules(bad), Error);
  RuleAdditions ignored = {{"unknown", std::nullopt, "integer"}};
  EXPECT_NO_THROW(merge_rules(ignored));
}

TEST(MergeRules, TomlNeedlesBecomeText) {
  auto doc = toml::parse("[rules]\nproductive = [\"a\", 5, 2.5, true]\nunproductive = \"solo\"\n");
  RulesMap m = merge_rules(rule_additions_from_toml(*doc["rules"].as_table()));
  const auto& p = m.get(PRODUCTIVE);
  EXPECT_EQ(RuleList(p.end() - 4, p.end()), (RuleList{"a", "5", "2.5", "true"}));
  EXPECT_EQ(m.get(UNPRODUCTIVE).back(), "solo");
}
