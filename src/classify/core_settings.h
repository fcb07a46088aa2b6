#pragma once
// The core settings record and the reader of its file, config.toml.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "classify/rules.h"

namespace zemtally::classify {

// The core settings record.
struct Config {
  std::string db_path;
  double poll_interval = 5.0;
  double idle_threshold = 180.0;
  RulesPtr rules;  // null: empty map, everything neutral
  std::string host = "127.0.0.1";
  int64_t port = 8000;

  Config();
  // `categorize` of classifier.h with this record's rules; "neutral" without rules.
  std::string categorize(std::string_view app, std::string_view title = {},
                         std::optional<std::string_view> url = std::nullopt) const;
};

std::string default_db_path();
std::vector<std::string> default_config_paths();
Config load_config(const std::optional<std::string>& path = std::nullopt);

}  // namespace zemtally::classify
