#include <gtest/gtest.h>

#include <filesystem>

#include "classify/core_settings.h"
#include "support/error.h"
#include "testutil.h"

using namespace zemtally;
using namespace zemtally::classify;

TEST(LoadConfig, DefaultsAndFileValues) {
  testutil::TempDir dir;
  Config none = load_config((dir / "missing.toml").string());
  EXPECT_EQ(none.poll_interval, 5.0);
  EXPECT_EQ(none.idle_threshold, 180.0);
  EXPECT_EQ(none.host, "127.0.0.1");
  EXPECT_EQ(none.port, 8000);
  EXPECT_EQ(*none.rules, merge_rules());

  testutil::write_file(dir / "port.toml", "port = 9001.7\n");
  Config p = load_config((dir / "port.toml").string());
  EXPECT_EQ(p.port, 9001);
  EXPECT_EQ(p.poll_interval, 5.0);

  testutil::write_file(dir / "full.toml",
                       "db_path = \"~/x.db\"\npoll_interval = \"2.5\"\n[rules]\nproductive = [\"blender\"]\n");
  Config f = load_config((dir / "full.toml").string());
  EXPECT_EQ(f.db_path, "~/x.db");
  EXPECT_EQ(f.poll_interval, 2.5);
  EXPECT_EQ(f.rules->get(PRODUCTIVE).back(), "blender");
}

TEST(LoadConfig, BadFilesAreErrors) {
  testutil::TempDir dir;
  const std::pair<const char*, const char*> cases[] = {
      {"broken.toml", "port = [\n"},
      {"word.toml", "port = \"eighty\"\n"},
      {"rules.toml", "rules = 5\n"},
  };
  for (const auto& [name, body] : cases) {
    testutil::write_file(dir / name, body);
    try {
      load_config((dir / name).string());
      ADD_FAILURE() << name << " loaded";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
    }
  }
}
