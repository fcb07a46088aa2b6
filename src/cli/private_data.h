#pragma once
#include <utility>

#include "settings/agent_settings.h"

namespace zemtally::cli {

// Takes other users' access away from the agent's own folders (the data folder and what lies
// in it) and from the files it wrote (lock, buffer, its journal, screenshots), as older
// installations left them readable. Returns (folders, files) changed.
std::pair<int, int> make_existing_data_private(const settings::AgentConfig& cfg);

}  // namespace zemtally::cli
