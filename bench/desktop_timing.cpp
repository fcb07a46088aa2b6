// What a tick asks of the desktop (the idle time, then the focused window), the screen grab
// and the whole capture (grab, scale to 1920 wide, JPEG quality 82, with and without the blur)
// on the desktop this process runs in, as medians of wall time. One file for both systems:
// bench/windows.sh builds it for Linux and for Windows and runs the two on the same display,
// one line of JSON each.
//
//   desktop_timing [REPS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/backend.h"
#include "platform/screenshot.h"

namespace platform = zemtally::platform;

namespace {

template <typename F>
double wall_ms(F&& f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  std::string backend = platform::backend_name();
  auto first = platform::grab_desktop();
  if (!first) {
    std::fprintf(stderr, "capture_timing: no screen to grab (%s)\n", backend.c_str());
    return 1;
  }
  std::vector<double> sample, grab, sharp, blurred;
  std::string title;
  for (int r = 0; r < 4 * reps; ++r)
    sample.push_back(wall_ms([&] {
      platform::get_idle_seconds();
      auto w = platform::get_active_window();
      if (w) title = w->title();
    }));
  for (int r = 0; r < reps; ++r) {
    grab.push_back(wall_ms([] {
      if (!platform::grab_desktop()) std::abort();
    }));
    sharp.push_back(wall_ms([] {
      if (!platform::capture_jpeg(1920, 82, false)) std::abort();
    }));
    blurred.push_back(wall_ms([] {
      if (!platform::capture_jpeg(1920, 82, true)) std::abort();
    }));
  }
  std::printf(
      "{\"backend\": \"%s\", \"width\": %d, \"height\": %d, \"reps\": %d, \"sample_ms\": %.3f, "
      "\"grab_ms\": %.2f, \"capture_ms\": %.2f, \"capture_blur_ms\": %.2f, \"focused\": %s}\n",
      backend.c_str(), first->width(), first->height(), reps, median(sample), median(grab),
      median(sharp), median(blurred), title.empty() ? "false" : "true");
  return 0;
}
