// The capture pipeline (grabbed pixels -> RGB -> scale to 1920 -> blur -> JPEG) side
// by side with Pillow doing the same steps on the same desktop-like frame, and the
// screen grab itself (shared memory against plain GetImage) on an Xvfb screen.
//
//   bench_capture [REPS]
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "platform/linux/x11/grab.h"
#include "platform/screenshot.h"
#include "capture/image.h"
#include "testutil.h"
#include "xserver.h"

namespace img = zemtally::image;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int MAX_WIDTH = 1920;
constexpr int QUALITY = 82;
constexpr double BLUR = 12;

// ---------------------------------------------------------------------------
// A desktop: wallpaper gradient, windows with title bars and lines of small
// text, buttons, icons and a task bar. Pixels are blue, green, red, unused.

struct Frame {
  int w, h;
  std::vector<std::uint8_t> px;
  void fill(int x0, int y0, int rw, int rh, std::uint32_t rgb) {
    for (int y = std::max(0, y0); y < std::min(h, y0 + rh); ++y)
      for (int x = std::max(0, x0); x < std::min(w, x0 + rw); ++x) put(x, y, rgb);
  }
  void put(int x, int y, std::uint32_t rgb) {
    std::uint8_t* p = &px[(static_cast<size_t>(y) * w + x) * 4];
    p[0] = rgb & 0xff, p[1] = (rgb >> 8) & 0xff, p[2] = (rgb >> 16) & 0xff, p[3] = 0;
  }
};

Frame make_desktop(int w, int h) {
  Frame f{w, h, std::vector<std::uint8_t>(static_cast<size_t>(w) * h * 4)};
  std::mt19937 rng(1234);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      int r = 30 + 40 * x / w, g = 60 + 80 * y / h, b = 120 + 60 * (x + y) / (w + h);
      f.put(x, y, static_cast<std::uint32_t>(r << 16 | g << 8 | b));
    }
  // 96 glyphs of 5x8 dots, a stand-in for a small UI font.
  std::vector<std::uint64_t> glyphs(96);
  for (auto& g : glyphs)
    g = (static_cast<std::uint64_t>(rng()) << 32 | rng()) & 0x3e3e3e3e3e3e3e3eull;
  auto text = [&](int x, int y, int chars, std::uint32_t ink) {
    for (int c = 0; c < chars; ++c) {
      if (rng() % 6 == 0) continue;  // a space between words
      std::uint64_t g = glyphs[rng() % glyphs.size()];
      for (int gy = 0; gy < 8; ++gy)
        for (int gx = 0; gx < 5; ++gx)
          if (g >> (gy * 8 + gx + 1) & 1) {
            int px = x + c * 7 + gx, py = y + gy;
            if (px < w && py < h) f.put(px, py, ink);
          }
    }
  };
  int windows = 4 + (w * h) / (1920 * 1080) * 3;
  for (int i = 0; i < windows; ++i) {
    int ww = w / 4 + static_cast<int>(rng() % static_cast<unsigned>(w / 3));
    int wh = h / 4 + static_cast<int>(rng() % static_cast<unsigned>(h / 3));
    int x0 = static_cast<int>(rng() % static_cast<unsigned>(w - ww / 2));
    int y0 = static_cast<int>(rng() % static_cast<unsigned>(h - wh / 2));
    bool dark = rng() % 3 == 0;
    std::uint32_t bg = dark ? 0x1e1e24 : 0xfafafa, ink = dark ? 0xd0d0d0 : 0x202428;
    f.fill(x0 - 1, y0 - 1, ww + 2, wh + 2, 0x505050);
    f.fill(x0, y0, ww, wh, bg);
    f.fill(x0, y0, ww, 30, dark ? 0x2d2d34 : 0xe4e6ea);
    text(x0 + 12, y0 + 11, std::min(40, ww / 14), ink);
    for (int b = 0; b < 3; ++b)
      f.fill(x0 + ww - 24 - b * 22, y0 + 9, 12, 12, b == 0 ? 0xe0443c : 0x9098a0);
    // Side bar with icons, then paragraphs of text.
    f.fill(x0, y0 + 30, 160, wh - 30, dark ? 0x25252b : 0xeef0f3);
    for (int y = y0 + 44; y < y0 + wh - 20; y += 28) {
      f.fill(x0 + 12, y, 16, 16, static_cast<std::uint32_t>(rng() & 0xffffff));
      text(x0 + 36, y + 4, 14, ink);
    }
    int line = 0;
    for (int y = y0 + 46; y < y0 + wh - 14; y += 15, ++line) {
      if (line % 9 == 8) continue;
      int len = static_cast<int>((ww - 200) / 7 - rng() % 20);
      text(x0 + 176, y, std::max(0, len), line % 9 == 0 ? 0x1a5fb4 : ink);
    }
    f.fill(x0 + ww - 120, y0 + wh - 40, 100, 28, 0x3584e4);
    text(x0 + ww - 100, y0 + wh - 30, 8, 0xffffff);
  }
  f.fill(0, h - 40, w, 40, 0x202020);
  for (int x = 8; x < w / 3; x += 48)
    f.fill(x, h - 32, 32, 24, static_cast<std::uint32_t>(rng() & 0xffffff));
  text(w - 120, h - 24, 12, 0xffffff);
  return f;
}

// ---------------------------------------------------------------------------

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// CPU time of this thread: steadier than wall time on a machine shared with other work.
double cpu_now() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double cpu_of(const std::function<void()>& fn) {
  double t0 = cpu_now();
  fn();
  return cpu_now() - t0;
}

double wall_of(const std::function<void()>& fn) {
  auto t0 = Clock::now();
  fn();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

using Samples = std::map<std::string, std::vector<double>>;

struct Sizes {
  size_t blurred = 0, sharp = 0;
};

void run_ours(const Frame& f, int reps, Samples& t, Sizes& sizes) {
  auto [sw, sh] = img::scaled_size(f.w, f.h, MAX_WIDTH);
  for (int r = 0; r < reps; ++r) {
    img::RgbImage rgb, scaled, work;
    std::vector<std::uint8_t> jb, js;
    t["convert"].push_back(
        cpu_of([&] { rgb = img::from_pixels32(f.px.data(), f.w, f.h, f.w * 4); }));
    t["scale"].push_back(cpu_of([&] {
      scaled = (sw == f.w && sh == f.h) ? std::move(rgb) : img::resize_bicubic(rgb, sw, sh);
    }));
    work = img::RgbImage(sw, sh);
    std::memcpy(work.data(), scaled.data(), work.stride() * sh);
    t["blur"].push_back(cpu_of([&] { img::gaussian_blur(work, BLUR); }));
    t["encode_blurred"].push_back(cpu_of([&] { jb = img::encode_jpeg(work, QUALITY); }));
    t["encode_sharp"].push_back(cpu_of([&] { js = img::encode_jpeg(scaled, QUALITY); }));
    // The whole chain as capture_jpeg runs it after the grab.
    auto chain = [&](bool blur) {
      img::RgbImage a = img::from_pixels32(f.px.data(), f.w, f.h, f.w * 4);
      if (sw != f.w) a = img::resize_bicubic(a, sw, sh);
      if (blur) img::gaussian_blur(a, BLUR);
      (blur ? jb : js) = img::encode_jpeg(a, QUALITY);
    };
    t["pipeline_blur"].push_back(cpu_of([&] { chain(true); }));
    t["pipeline_sharp"].push_back(cpu_of([&] { chain(false); }));
    t["wall_pipeline_blur"].push_back(wall_of([&] { chain(true); }));
    sizes.blurred = jb.size();
    sizes.sharp = js.size();
  }
}

void run_pillow(const std::string& raw, const Frame& f, int reps, Samples& t, Sizes& sizes) {
  testutil::ProcOptions opt;
  opt.timeout = std::chrono::minutes(10);
  auto r = testutil::run({"/usr/bin/python3", PILLOW_SCRIPT, raw, std::to_string(f.w),
                          std::to_string(f.h), std::to_string(MAX_WIDTH), std::to_string(reps)},
                         opt);
  if (r.status != 0) {
    std::fprintf(stderr, "Pillow reference failed:\n%s\n", r.err.c_str());
    std::exit(1);
  }
  auto j = nlohmann::json::parse(r.out);
  for (auto& [k, v] : j.items()) {
    if (k.rfind("size_", 0) == 0) continue;
    for (double x : v) t[k].push_back(x);
  }
  sizes.blurred = j["size_blurred"].get<size_t>();
  sizes.sharp = j["size_sharp"].get<size_t>();
}

// The process's peak resident memory in bytes (VmHWM: the whole-process maximum
// would still hold the parent's figure from before exec).
long peak_resident() {
  std::string status = testutil::read_file("/proc/self/status");
  auto at = status.find("VmHWM:");
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6) * 1024;
}

// Peak memory of one capture_jpeg with blur on a real screen, in a fresh process.
int peak_child(int argc, char** argv) {
  if (argc < 3) return 2;
  ::setenv("DISPLAY", argv[2], 1);
  long before = peak_resident();
  auto shot = zemtally::platform::capture_jpeg(MAX_WIDTH, QUALITY, true, BLUR);
  long after = peak_resident();
  if (!shot || before < 0) return 1;
  std::printf("%ld\n", after - before);
  return 0;
}

void report_pipeline(const Frame& f, int reps) {
  // Rounds taking turns, so that a busy spell of the machine hits both sides alike.
  constexpr int ROUNDS = 3;
  testutil::TempDir dir;
  std::string raw = (dir / "frame.bgrx").string();
  testutil::write_file(raw, std::string(reinterpret_cast<const char*>(f.px.data()), f.px.size()));
  Samples ours, theirs;
  Sizes our_sizes, their_sizes;
  for (int round = 0; round < ROUNDS; ++round) {
    int n = std::max(1, reps / ROUNDS);
    run_ours(f, n, ours, our_sizes);
    run_pillow(raw, f, n, theirs, their_sizes);
  }
  auto [sw, sh] = img::scaled_size(f.w, f.h, MAX_WIDTH);
  std::printf("\n%dx%d -> %dx%d (medians of %zu runs; CPU time unless marked wall)\n", f.w, f.h, sw,
              sh, ours["convert"].size());
  std::printf("  %-20s %10s %10s %8s\n", "step", "ours ms", "Pillow ms", "ratio");
  for (const char* k : {"convert", "scale", "blur", "encode_blurred", "encode_sharp",
                        "pipeline_blur", "pipeline_sharp", "wall_pipeline_blur"}) {
    double a = median(ours[k]) * 1000, b = median(theirs[k]) * 1000;
    std::printf("  %-20s %10.2f %10.2f %8.3f\n", k, a, b, b > 0 ? a / b : 0.0);
  }
  auto size_line = [&](const char* what, size_t a, size_t b) {
    std::printf("  JPEG bytes, %-8s %10zu %10zu %8.3f\n", what, a, b,
                static_cast<double>(a) / static_cast<double>(b));
  };
  size_line("blurred", our_sizes.blurred, their_sizes.blurred);
  size_line("sharp", our_sizes.sharp, their_sizes.sharp);
}

void report_grab(const Frame& f, int reps, const char* self) {
  testutil::XServer::Options opt;
  opt.width = f.w;
  opt.height = f.h;
  opt.window_manager = false;
  testutil::XServer x(opt);
  x.put_pixels(f.px.data(), f.w, f.h);
  x.sync();
  x.use_in_this_process();
  std::vector<double> shm, plain;
  for (int r = 0; r < reps; ++r) {
    shm.push_back(wall_of([] {
      if (!zemtally::platform::x11::grab_screen(zemtally::platform::x11::GrabMethod::shared)) std::abort();
    }));
    plain.push_back(wall_of([] {
      if (!zemtally::platform::x11::grab_screen(zemtally::platform::x11::GrabMethod::get_image)) std::abort();
    }));
  }
  double a = median(shm) * 1000, b = median(plain) * 1000;
  std::printf("\ngrab %dx%d on Xvfb (median of %d, wall time)\n", f.w, f.h, reps);
  std::printf("  MIT-SHM %.2f ms, GetImage %.2f ms, ratio %.3f\n", a, b, a / b);

  auto r = testutil::run({self, "--peak-child", x.display()});
  if (r.status == 0) {
    double frame = static_cast<double>(f.w) * f.h * 4;
    double peak = std::atof(r.out.c_str());
    std::printf("  peak memory of capture_jpeg(blur): %.1f MB = %.2f frames of %.1f MB\n",
                peak / 1e6, peak / frame, frame / 1e6);
  } else {
    std::printf("  peak memory: measurement failed\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--peak-child") return peak_child(argc, argv);
  int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  std::printf("capture pipeline: quality %d, Gaussian blur %g, Pillow %s as reference\n", QUALITY,
              BLUR, "(python3-pil)");
  std::printf(
      "ratio = ours / Pillow; targets: pipeline_blur <= 0.35, pipeline_sharp <= 1.0, "
      "JPEG size within 10%%, peak memory <= 3 frames\n");
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  self[n > 0 ? n : 0] = 0;
  for (auto [w, h] : {std::pair{1920, 1080}, std::pair{3840, 1080}, std::pair{3840, 2160}}) {
    Frame f = make_desktop(w, h);
    report_pipeline(f, reps);
    report_grab(f, reps, self);
  }
  return 0;
}
