#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace zemtally::platform {

// The focused window at one moment. Its fields cannot be changed once made; a
// variable holding one can only be given a whole new value.
class ActiveWindow {
 public:
  ActiveWindow(std::string app, std::string title, std::optional<std::int64_t> pid = std::nullopt)
      : app_(std::move(app)), title_(std::move(title)), pid_(pid) {}

  // Name of the owning process, or "unknown".
  const std::string& app() const { return app_; }
  // May be empty.
  const std::string& title() const { return title_; }
  // Absent when the backend read none.
  std::optional<std::int64_t> pid() const { return pid_; }

  bool operator==(const ActiveWindow&) const = default;

 private:
  std::string app_;
  std::string title_;
  std::optional<std::int64_t> pid_;
};

}  // namespace zemtally::platform
