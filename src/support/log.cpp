#include "support/log.h"

#include <cstdio>
#include <mutex>

namespace zemtally {

void log_line(const std::string& line) {
  static std::mutex m;
  std::lock_guard g(m);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace zemtally
