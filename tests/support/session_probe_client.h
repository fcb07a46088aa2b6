#pragma once
// The desktop sessions' tests ask the session probe (one Linux provider for the life of the
// process, as in the agent) a command a line, each answer closed by a numbered mark.
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testutil.h"

namespace testutil {

class SessionProbe {
 public:
  SessionProbe(std::vector<std::string> argv, const ProcOptions& o) : child_(std::move(argv), o) {}

  std::string ask(const std::string& cmd, std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    ++seq_;
    child_.write_stdin(cmd + "\nmark " + std::to_string(seq_) + "\n");
    std::string marker = "@" + std::to_string(seq_) + "\n";
    const std::string& out = child_.read_until(marker, timeout);
    size_t end = out.find(marker);
    if (end == std::string::npos) return "<no answer>";
    std::string answer = out.substr(begin_, end - begin_);
    begin_ = end + marker.size();
    while (!answer.empty() && answer.back() == '\n') answer.pop_back();
    return answer;
  }
  nlohmann::json window() { return nlohmann::json::parse(ask("window"), nullptr, false); }
  double idle() { return std::stod(ask("idle")); }
  int pid() const { return child_.pid(); }

 private:
  Child child_;
  int seq_ = 0;
  size_t begin_ = 0;
};

// A screenshot the probe wrote ("shot PATH"): a binary PPM. Width and height are 0 when the
// file is not one.
struct Ppm {
  int width = 0, height = 0;
  std::string pixels;
  std::uint32_t at(int x, int y) const {
    size_t i = (static_cast<size_t>(y) * width + x) * 3;
    auto b = [&](size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(pixels[i + k])); };
    return b(0) << 16 | b(1) << 8 | b(2);
  }
  // Whether two colours differ by at most 2 in each channel: a compositor's colour pipeline
  // may round a channel (GNOME 48 draws #cc2233 as #cc2232).
  static bool near(std::uint32_t a, std::uint32_t b) {
    for (int shift : {0, 8, 16}) {
      int d = static_cast<int>(a >> shift & 0xff) - static_cast<int>(b >> shift & 0xff);
      if (d < -2 || d > 2) return false;
    }
    return true;
  }
  // Share of the rectangle's pixels that have this colour.
  double share(std::uint32_t rgb, int x0, int y0, int w, int h) const {
    long hits = 0, all = 0;
    for (int y = y0; y < y0 + h && y < height; ++y)
      for (int x = x0; x < x0 + w && x < width; ++x, ++all) hits += near(at(x, y), rgb);
    return all ? static_cast<double>(hits) / all : 0.0;
  }
  double share(std::uint32_t rgb, const nlohmann::json& rect) const {
    return share(rgb, rect["x"], rect["y"], rect["width"], rect["height"]);
  }
  double share(std::uint32_t rgb) const { return share(rgb, 0, 0, width, height); }
};

inline Ppm read_ppm(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  Ppm p;
  std::string magic;
  int max = 0;
  in >> magic >> p.width >> p.height >> max;
  in.get();
  p.pixels.assign(std::istreambuf_iterator<char>(in), {});
  if (magic != "P6" || p.pixels.size() != static_cast<size_t>(p.width) * p.height * 3) p.width = p.height = 0;
  return p;
}

inline double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace testutil
