#pragma once
#include <functional>

#include "cli/parser.h"
#include "settings/agent_settings.h"

namespace zemtally::cli {

using Handler = std::function<int(const Args&)>;

// The sign-in gate of `run`: true when tracking may start signed in.
bool ensure_signed_in(settings::AgentConfig& cfg, bool force_login);

// The commands' handlers: the exit status.
int cmd_run(const Args& a);
int cmd_ping(const Args& a);
int cmd_status(const Args& a);
int cmd_flush(const Args& a);
int cmd_logout(const Args& a);
int cmd_private(const Args& a);
int cmd_history(const Args& a);

}  // namespace zemtally::cli
