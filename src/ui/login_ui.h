#pragma once
#include <optional>
#include <string>

#include "settings/agent_settings.h"
#include "ui/desktop_modules.h"
#include "support/json_writer.h"

namespace zemtally::sync {
class ServerClient;
}

namespace zemtally::ui {

using settings::AgentConfig;

// Signs the employee in (window or terminal); true once the token is saved.
bool show_login(AgentConfig& cfg);

// The sign-in window alone (no terminal prompt), for an agent that runs: the GTK window in a
// development run, else the Tk window (the dialog on Windows). True once the token is saved.
bool show_login_window(AgentConfig& cfg);

// The individual ways.
bool try_gtk_login(AgentConfig& cfg);
bool tk_login(AgentConfig& cfg);
bool cli_login(AgentConfig& cfg);

// The settings' server address (or the default one) without trailing slashes.
std::string login_server_url(const AgentConfig& cfg);
// Stores a successful exchange's server and token in the settings file.
void save_login(AgentConfig& cfg, const std::string& server, const json::Json& answer);

// Outcome of one exchange of username and password for a token.
struct LoginOutcome {
  bool ok = false;
  json::Json answer = json::Json::object();
  std::string message;  // failure text, empty when the way's default applies
};
LoginOutcome exchange_login(const std::string& server, const std::string& username,
                            const std::string& password);
// The same with a client of the caller's (which may cut the request from another thread).
LoginOutcome exchange_login(sync::ServerClient& client, const std::string& username,
                            const std::string& password);

// What a sign-in window calls on submit: the exchange, then the save into `cfg` (which must
// outlive the window); given up, it cuts the request and saves nothing.
SubmitFn window_submit(AgentConfig& cfg, const std::string& server);

}  // namespace zemtally::ui
