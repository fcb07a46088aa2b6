// The sign-in's exchange and save, shared by every way of signing in (the terminal, the
// Linux windows, the Win32 dialog).
#include "ui/login_ui.h"

#include <chrono>
#include <mutex>

#include "sync/client.h"
#include "support/text.h"

namespace zemtally::ui {

using settings::AgentConfig;
using sync::ServerClient;
using sync::is_set;
using sync::json_text;

std::string login_server_url(const AgentConfig& cfg) {
  std::string s = cfg.server_url.empty() ? settings::DEFAULT_SERVER_URL() : cfg.server_url;
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

void save_login(AgentConfig& cfg, const std::string& server, const json::Json& answer) {
  cfg.server_url = server;
  cfg.api_token = json_text(answer.at("api_token"));
  settings::save_agent_config(cfg);
}

LoginOutcome exchange_login(const std::string& server, const std::string& username,
                            const std::string& password) {
  ServerClient client(server, "");
  return exchange_login(client, username, password);
}

LoginOutcome exchange_login(sync::ServerClient& client, const std::string& username,
                            const std::string& password) {
  LoginOutcome out;
  json::Json answer = client.login(username, password);
  if (!answer.is_object()) answer = json::Json::object();
  out.answer = answer;
  out.ok = is_set(answer, "api_token");
  // The server's words are shown at a terminal as in a window: one line, no control codes.
  if (!out.ok && is_set(answer, "error")) out.message = text::printable(json_text(answer["error"]));
  return out;
}

// What a sign-in window calls on submit: the exchange, then the save, unless the window gave
// up on it meanwhile.
SubmitFn window_submit(AgentConfig& cfg, const std::string& server) {
  return [&cfg, server](const std::string& username, const std::string& password,
                        std::stop_token stop) {
    ServerClient client(server, "");
    // Given up: the request under way is cut (the client's deadline), and the save below is
    // not begun. A save under way ends first, so whoever gave up learns it was saved.
    std::mutex m;
    bool stopped = false;
    std::stop_callback on_stop(stop, [&] {
      std::lock_guard g(m);
      stopped = true;
      client.set_deadline(std::chrono::steady_clock::now());
    });
    LoginOutcome r = exchange_login(client, username, password);  // a raise shows in the window
    std::lock_guard g(m);
    if (stopped) return LoginAnswer::cancelled();
    if (!r.ok) return LoginAnswer::failed(r.message);
    try {
      save_login(cfg, server, r.answer);
    } catch (const std::exception& e) {
      // Signed in, but the token could not be kept: say so and let the user try again.
      return LoginAnswer::failed(std::string("Could not save settings: ") + e.what());
    }
    return LoginAnswer::ok();
  };
}

}  // namespace zemtally::ui
