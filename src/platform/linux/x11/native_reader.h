#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "support/process.h"

namespace zemtally::platform::x11 {

// The focused window and the idle time read from the X server itself, over one xcb connection
// that is kept between calls: what xdotool, xprop and xprintidle would print, without starting
// them. It answers as the tools do, window by window: the xdotool path where the window
// manager announces _NET_ACTIVE_WINDOW, xprop's answer where it only sets it. Every round trip
// (the connection's set-up included) ends by a deadline, so a hung X server never holds the
// caller longer than the tools' time-out.
class NativeReader {
 public:
  explicit NativeReader(std::chrono::milliseconds timeout = process::DEFAULT_TIMEOUT);
  ~NativeReader();
  NativeReader(const NativeReader&) = delete;
  NativeReader& operator=(const NativeReader&) = delete;

  // Whether an answer came from the X server.
  enum class Reach {
    served,       // it did (the answer may still be "no window")
    lost,         // this display answered before and is gone or hung now: the neutral answer
    unavailable,  // nothing to ask on this display (no connection made yet, no extension)
  };

  // The focused window before its process name. On xdotool's path the title as it prints it
  // and the process id; on xprop's path the three lines `xprop -id ID _NET_WM_NAME _NET_WM_PID
  // WM_CLASS` prints, for the tools' own parser.
  struct Window {
    std::string title;
    std::optional<std::int64_t> pid;
    std::optional<std::string> xprop_output;
  };
  struct WindowAnswer {
    Reach reach = Reach::unavailable;
    std::optional<Window> window;
  };
  WindowAnswer active_window();

  struct IdleAnswer {
    Reach reach = Reach::unavailable;
    double seconds = 0.0;
  };
  // The idle time of the MIT-SCREEN-SAVER extension; unavailable without it.
  IdleAnswer idle_seconds();

  // The title as the tools print it from a title property's bytes: up to the first NUL, line
  // endings made "\n", invalid UTF-8 as U+FFFD, white space trimmed.
  static std::string title_as_printed(std::string_view bytes);
  // A text property's value as xprop prints it: each NUL-ended piece quoted and escaped, within
  // xprop's own limits; `utf8_string` for the type UTF8_STRING, whose valid text stays as it is
  // in a UTF-8 locale. Nothing where xprop fails (its buffer overrun).
  static std::optional<std::string> xprop_text(std::string_view bytes, bool utf8_string,
                                               bool utf8_locale);
  // Whether a program started with this process's environment runs in a UTF-8 locale.
  static bool utf8_locale_in_environment();

  struct Conn;
  struct Pending;

 private:
  // The connection for DISPLAY as it is now: reach and, when served, the connection.
  Reach connect(std::chrono::steady_clock::time_point deadline);
  void drop();

  const std::chrono::milliseconds timeout_;
  std::unique_ptr<Conn> conn_;
  std::shared_ptr<Pending> pending_;  // a set-up still under way on its own thread
  std::string display_;               // the DISPLAY of conn_ or of the set-up under way
  bool served_ = false;               // this display has answered before
};

}  // namespace zemtally::platform::x11
