// Asks the Linux provider, as the agent does, inside whatever session its environment names.
// One provider for the life of the process; one command a line on standard input, one answer
// a line on standard output:
//   session      the provider answering ("x11", "sway", "wlroots")
//   window       {"app": ..., "title": ..., "pid": ...} or null
//   idle         idle seconds
//   shot PATH    grabs the desktop into PATH (binary PPM); answers "W H" or "none"
//   mark N       answers "@N", so that a reader knows where an answer ends
#include <cstdio>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/backend.h"

int main() {
  auto provider = zemtally::platform::make_backend("Linux");
  zemtally::platform::Provider& backend = *provider;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "session") {
      std::cout << backend.session() << std::endl;
    } else if (line == "window") {
      auto w = backend.get_active_window();
      nlohmann::json out = nullptr;
      if (w) {
        out = {{"app", w->app()}, {"title", w->title()}, {"pid", nullptr}};
        if (w->pid()) out["pid"] = *w->pid();
      }
      std::cout << out.dump() << std::endl;
    } else if (line == "idle") {
      std::printf("%.3f\n", backend.get_idle_seconds());
      std::fflush(stdout);
    } else if (line.rfind("shot ", 0) == 0) {
      auto img = backend.capture();
      if (!img) {
        std::cout << "none" << std::endl;
        continue;
      }
      FILE* f = std::fopen(line.substr(5).c_str(), "wb");
      if (!f) {
        std::cout << "none" << std::endl;
        continue;
      }
      std::fprintf(f, "P6\n%d %d\n255\n", img->width(), img->height());
      for (int y = 0; y < img->height(); ++y)
        for (int x = 0; x < img->width(); ++x)
          for (int c = 0; c < 3; ++c) std::fputc(img->at(x, y, c), f);
      std::fclose(f);
      std::cout << img->width() << " " << img->height() << std::endl;
    } else if (line.rfind("mark ", 0) == 0) {
      std::cout << "@" << line.substr(5) << std::endl;
    } else if (line == "quit") {
      break;
    }
  }
  return 0;
}
