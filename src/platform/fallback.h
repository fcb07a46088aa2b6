#pragma once
#include "platform/backend.h"

namespace zemtally::platform {

// For systems without a backend of their own: records go on, without window details.
class FallbackBackend final : public Backend {
 public:
  static constexpr const char* BACKEND_NAME = "fallback";
  const char* name() const override { return BACKEND_NAME; }
  std::optional<ActiveWindow> get_active_window() override { return std::nullopt; }
  double get_idle_seconds() override { return 0.0; }
};

}  // namespace zemtally::platform
