#include "platform/linux/process_name.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "support/text.h"

namespace zemtally::platform {

namespace {

// /proc files are small and read on every tick: plain reads, no stream machinery.
std::optional<std::string> read_whole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string data;
  char buf[4096];
  while (true) {
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got > 0) {
      data.append(buf, static_cast<size_t>(got));
    } else if (got == 0) {
      break;
    } else if (errno != EINTR) {
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  return data;
}

// The process table's name of a process: the kernel keeps only 15 bytes of it, so
// a name cut there is completed from the program path the process was started with.
std::optional<std::string> process_table_name(std::int64_t pid) {
  auto stat = read_whole("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  size_t open = stat->find('(');
  size_t close = stat->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  std::string name = stat->substr(open + 1, close - open - 1);
  if (name.size() >= 15) {
    if (auto cmdline = read_whole("/proc/" + std::to_string(pid) + "/cmdline")) {
      std::string arg0 = cmdline->substr(0, cmdline->find('\0'));
      std::string base =
          arg0.substr(arg0.rfind('/') == std::string::npos ? 0 : arg0.rfind('/') + 1);
      if (base.size() > name.size() && base.compare(0, name.size(), name) == 0) name = base;
    }
  }
  return text::sanitize_utf8(name);
}

}  // namespace

std::string process_name(std::optional<std::int64_t> pid) {
  if (!pid || *pid <= 0) return "unknown";
  if (auto name = process_table_name(*pid)) return *name;
  auto comm = read_whole("/proc/" + std::to_string(*pid) + "/comm");
  if (!comm) return "unknown";
  std::string name = text::trim(text::sanitize_utf8(*comm));
  return name.empty() ? "unknown" : name;
}

std::string app_from_report(std::int64_t pid, std::string_view desktop_id, std::string_view window_class) {
  std::string app = pid > 0 ? process_name(pid) : "unknown";
  if (app == "Xwayland") app = "unknown";
  if (app == "unknown" && !desktop_id.empty()) {
    constexpr std::string_view suffix = ".desktop";
    if (desktop_id.size() > suffix.size() && desktop_id.ends_with(suffix))
      desktop_id.remove_suffix(suffix.size());
    app = desktop_id;
  }
  if (app == "unknown" && !window_class.empty()) app = window_class;
  return app;
}

}  // namespace zemtally::platform
