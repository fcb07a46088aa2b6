#pragma once
// The system-tray icon facility: one small interface over three backends, "appindicator"
// (StatusNotifierItem over D-Bus), "gtk" (a GTK status icon) and "xorg" (the freedesktop
// system-tray protocol over XEmbed, with a popup menu of our own drawing). Each backend lives
// in a run-time module, so the core never links a toolkit. The core and each module see the
// C++ interface below on their own side; between them only the C table of tray_abi.h passes.
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace zemtally::desktop {

// The environment variable naming the backend; read when the facility initialises.
inline constexpr const char* TRAY_BACKEND_VARIABLE = "ZEMTALLY_TRAY_BACKEND";

// Straight-alpha RGBA, rows top to bottom.
struct TrayImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

struct TrayMenuItem {
  bool separator = false;
  std::string text;
  std::function<void()> action;
  // Evaluated whenever the menu is shown. Without `checked` the row has no check mark;
  // without `enabled` it is always enabled.
  std::function<bool()> checked;
  std::function<bool()> enabled;
  // On backends that have one, a plain click on the icon runs the default row's action.
  bool is_default = false;

  static TrayMenuItem make_separator() {
    TrayMenuItem s;
    s.separator = true;
    return s;
  }
};
using TrayMenu = std::vector<TrayMenuItem>;

// A failure of the facility: a short kind ("LoadError", "BackendError", ...) and a message.
class TrayError : public std::runtime_error {
 public:
  TrayError(std::string kind, const std::string& message)
      : std::runtime_error(message), kind_(std::move(kind)) {}
  const std::string& kind() const { return kind_; }

 private:
  std::string kind_;
};

// A live icon. It belongs to the thread that created it (the tray's thread): every method
// except post() is called there only.
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual void set_image(const TrayImage& image) = 0;
  virtual void set_title(const std::string& title) = 0;
  // Replaces the menu; the new one takes effect at once (also in a menu that is open).
  virtual void set_menu(TrayMenu menu) = 0;
  // The event loop, on the calling thread, until stop().
  virtual void run() = 0;
  // Ends run(); may be called from a menu action.
  virtual void stop() = 0;
  // Any thread: `fn` runs on the tray's thread from the event loop. Calls after the loop
  // has ended are dropped.
  virtual void post(std::function<void()> fn) = 0;
};

// An initialised facility with one backend.
class TrayBackend {
 public:
  virtual ~TrayBackend() = default;
  virtual std::string name() const = 0;
  virtual std::unique_ptr<TrayIcon> create_icon(const std::string& name, const TrayImage& image,
                                                const std::string& title, TrayMenu menu) = 0;
};

// Initialises the facility with the backend that TRAY_BACKEND_VARIABLE names (read now) and
// makes sure that it can show an icon; throws TrayError when it cannot.
std::unique_ptr<TrayBackend> open_tray_backend();

// The names of the backends the facility knows.
const std::vector<std::string>& tray_backend_names();

}  // namespace zemtally::desktop
