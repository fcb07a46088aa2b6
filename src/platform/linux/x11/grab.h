#pragma once
#include <optional>

#include "capture/image.h"

namespace zemtally::platform::x11 {

enum class GrabMethod {
  any,        // shared memory when the display offers it, else a plain image request
  shared,     // shared memory only
  get_image,  // plain image request only
};

// The whole virtual desktop of the default display as RGB; nothing when there is no
// display or the grab fails.
std::optional<image::RgbImage> grab_screen(GrabMethod method = GrabMethod::any);

}  // namespace zemtally::platform::x11
