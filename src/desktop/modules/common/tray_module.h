#pragma once
// Inside a tray module: its backends behind the facility's C++ interface. tray_module.cpp
// turns them into the C table that the core loads (tray_abi.h).
#include <memory>
#include <string>

#include "desktop/abi/tray_facility.h"

namespace zemtally::desktop {

// Defined by each module: initialises the backend of that name; throws TrayError.
std::unique_ptr<TrayBackend> open_module_backend(const std::string& name);

}  // namespace zemtally::desktop
