#pragma once

namespace zemtally::cli {

// The per-user single-instance lock of `run`, held until the process ends; false when another
// process holds it.
bool acquire_single_instance();

}  // namespace zemtally::cli
