#pragma once
#include <optional>

namespace zemtally::cli {

// The per-user single-instance lock of `run`, held until the process ends; false when another
// process holds it.
bool acquire_single_instance();

// What the holder of the lock shows, noted in the lock file beside its process id for a second
// `run` to tell: a tray icon, or none (headless).
void note_instance_tray(bool shown);
// What the running agent noted: none before it has (or for a lock file of an older version).
std::optional<bool> running_instance_tray();

}  // namespace zemtally::cli
