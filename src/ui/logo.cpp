/*
 * Collects candidate logo paths in a fixed order and returns the first that names an existing
 * regular file: ZEMTALLY_ICON, the packaged resource copy, the hicolor theme sizes from 256 down,
 * the pixmaps copy, then the source tree's copy outside a packaged build.
 */
#include "ui/logo.h"

#include <cstdlib>
#include <vector>

#include "settings/install_layout.h"
#include "support/files.h"

namespace zemtally::ui {

std::optional<std::string> logo_file() {
  std::vector<std::string> candidates;
  // An unset or empty variable adds no candidate.
  if (const char* v = std::getenv("ZEMTALLY_ICON"); v && *v) candidates.emplace_back(v);
  if (auto res = settings::resource_dir())  // the packaged build only
    candidates.push_back((*res / "quorval/agent/assets/zem-mark.png").string());
  for (const char* size : {"256x256", "128x128", "64x64", "48x48"})
    candidates.push_back(std::string("/usr/share/icons/hicolor/") + size + "/apps/zemtally.png");
  candidates.emplace_back("/usr/share/pixmaps/zemtally.png");
#ifdef ZEMTALLY_UI_DIR
  // The package has its own copy, tried above.
  if (!settings::is_packaged_build())
    candidates.push_back(std::string(ZEMTALLY_UI_DIR) + "/assets/zem-mark.png");
#endif
  for (const auto& c : candidates)
    if (files::is_regular_file(c)) return c;
  return std::nullopt;
}

}  // namespace zemtally::ui
