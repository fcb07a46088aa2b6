// The screen grab and the whole capture (grab, scale to 1920 wide, JPEG quality 82, with and
// without the blur) on the desktop this process runs in, as medians of wall time. One file
// for both systems: bench/windows_capture.sh builds it for Linux and for Windows and runs the
// two on the same display, one line of JSON each.
//
//   capture_timing [REPS]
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
  std::vector<double> grab, sharp, blurred;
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
      "{\"backend\": \"%s\", \"width\": %d, \"height\": %d, \"reps\": %d, \"grab_ms\": %.2f, "
      "\"capture_ms\": %.2f, \"capture_blur_ms\": %.2f}\n",
      backend.c_str(), first->width(), first->height(), reps, median(grab), median(sharp),
      median(blurred));
  return 0;
}
