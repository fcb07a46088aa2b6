#include "cli/private_data.h"

#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "store/buffer.h"
#include "support/os.h"
#include "support/files.h"

namespace fs = std::filesystem;

namespace zemtally::cli {

using store::holds_agent_tables;
using store::set_aside_files;
using settings::AgentConfig;
using settings::LOCK_PATH;
using settings::is_default_buffer_path;

namespace {

bool is_shot_name(const std::string& name) {
  if (name.size() != 36 || name.compare(32, 4, ".jpg") != 0) return false;
  for (size_t i = 0; i < 32; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
  return true;
}

bool inside(const fs::path& p, const fs::path& dir) {
  std::error_code ec;
  fs::path a = fs::weakly_canonical(p, ec), d = fs::weakly_canonical(dir, ec);
  auto rel = a.lexically_relative(d);
  return !rel.empty() && *rel.begin() != "..";
}

}  // namespace

std::pair<int, int> make_existing_data_private(const AgentConfig& cfg) {
  int dirs = 0, files_changed = 0;
  // Folders only where they are the agent's own: a folder the user chose elsewhere may be shared
  // on purpose.
  const fs::path data_dir = os::utf8_path(LOCK_PATH()).parent_path();
  for (const fs::path& d : {data_dir, os::utf8_path(cfg.buffer_path).parent_path(), os::utf8_path(cfg.shots_dir)})
    if (!d.empty() && inside(d, data_dir) && files::make_private(d)) ++dirs;
  // Files the agent wrote, wherever they are; a buffer path the user chose only when the file
  // there is plainly a buffer (it may name anything).
  std::vector<fs::path> own = {os::utf8_path(LOCK_PATH())};
  if (is_default_buffer_path(cfg.buffer_path) || holds_agent_tables(cfg.buffer_path)) {
    own.insert(own.end(), {os::utf8_path(cfg.buffer_path), os::utf8_path(cfg.buffer_path + "-journal")});
    for (const auto& lock : store::lock_file_paths(cfg.buffer_path)) own.push_back(os::utf8_path(lock));
  }
  for (const auto& aside : set_aside_files(cfg.buffer_path)) {
    own.push_back(os::utf8_path(aside));
    own.push_back(os::utf8_path(aside + "-journal"));
  }
  std::error_code ec;
  for (fs::directory_iterator it(os::utf8_path(cfg.shots_dir), ec), end; !ec && it != end; it.increment(ec))
    if (is_shot_name(os::path_utf8(it->path().filename()))) own.push_back(it->path());
  for (const auto& f : own)
    if (files::make_private(f)) ++files_changed;
  return {dirs, files_changed};
}

}  // namespace zemtally::cli
