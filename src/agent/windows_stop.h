#pragma once
// How Windows asks a running agent to end, turned into its stop: Ctrl-C and Ctrl-Break at the
// console, the console window closed, and (through a hidden top-level window) the end of the
// session at log-off or shutdown and a plain `taskkill`. Windows ends the process as soon as a
// console close, log-off or shutdown has been answered, so those answers wait for the final
// flush, within the time Windows gives; what it cuts short stays in the buffer.
#include <chrono>
#include <functional>
#include <thread>

namespace zemtally::agent {

class WindowsStopRequests {
 public:
  // `stop` asks the run loop to end; `wait_stopped` waits at most the given time for its
  // final flush to end. Both are called from threads of their own. One at a time per process.
  WindowsStopRequests(std::function<void()> stop,
                      std::function<void(std::chrono::milliseconds)> wait_stopped);
  ~WindowsStopRequests();
  WindowsStopRequests(const WindowsStopRequests&) = delete;
  WindowsStopRequests& operator=(const WindowsStopRequests&) = delete;

 private:
  void window_thread();
  std::thread thread_;
  void* window_ = nullptr;  // the hidden window (HWND), set by its thread
};

}  // namespace zemtally::agent
