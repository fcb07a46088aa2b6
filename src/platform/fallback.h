#pragma once
#include "platform/provider.h"

namespace zemtally::platform {

// For systems without a provider of their own: records go on, without window details.
class FallbackBackend final : public Provider {
 public:
  static constexpr const char* BACKEND_NAME = "fallback";
  const char* name() const override { return BACKEND_NAME; }
  std::optional<ActiveWindow> get_active_window() override { return std::nullopt; }
  double get_idle_seconds() override { return 0.0; }
  // The X11 grab where it is built (other Unix desktops), else nothing.
  std::optional<image::RgbImage> capture() override;
};

}  // namespace zemtally::platform
