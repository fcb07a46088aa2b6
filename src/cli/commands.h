#pragma once
#include <functional>
#include <string>

#include "cli/parser.h"
#include "settings/agent_settings.h"

namespace zemtally::cli {

using Handler = std::function<int(const Args&)>;

// How long the sign-in gate waits for the server to take the saved token.
inline constexpr double SIGN_IN_CHECK_TIMEOUT = 5.0;

// The sign-in gate of `run`: true when tracking may start signed in. Only a server that refuses
// the saved token (401, 403) asks for a new sign-in; without an answer tracking starts offline
// with the token, and `offline_cause` (when given) says why the server could not be asked.
bool ensure_signed_in(settings::AgentConfig& cfg, bool force_login,
                      std::string* offline_cause = nullptr);

// The commands' handlers: the exit status.
int cmd_run(const Args& a);
int cmd_ping(const Args& a);
int cmd_status(const Args& a);
int cmd_flush(const Args& a);
int cmd_logout(const Args& a);
int cmd_private(const Args& a);
int cmd_history(const Args& a);

}  // namespace zemtally::cli
