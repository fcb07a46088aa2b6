#pragma once
#include <filesystem>
#include <optional>

#include "settings/agent_settings.h"
#include "ui/desktop_modules.h"

namespace zemtally::ui::windows {

// The sign-in dialog (the texts, logo and errors of the Linux windows): the signed-in flag once
// it has closed, no value when it cannot be shown. `submit` runs on a thread of its own while
// the dialog goes on (Escape or the close button give it up at once) and may throw (shown as
// "Could not reach server: ..."); `on_message` hears every error line shown.
std::optional<bool> login_dialog(const std::optional<std::filesystem::path>& logo,
                                 const SubmitFn& submit, const MessageFn& on_message = {});

// The sign-in's way on Windows: the dialog with the exchange and the save into `cfg`; no value
// when the dialog cannot be shown (the terminal prompts then follow).
std::optional<bool> dialog_login(settings::AgentConfig& cfg);

}  // namespace zemtally::ui::windows
