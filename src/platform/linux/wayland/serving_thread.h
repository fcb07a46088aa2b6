#pragma once
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <system_error>
#include <thread>
#include <utility>

namespace zemtally::platform::wayland {

// A thread that serves one lasting connection: started on demand, started again after it has
// ended (its connection was lost), and woken to end through an eventfd it polls beside the
// connection. `running` is set here and cleared by the thread as it ends.
class ServingThread {
 public:
  ServingThread() : stop_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~ServingThread() {
    if (thread_.joinable()) {
      std::uint64_t one = 1;
      // An eventfd write only fails when its counter is full, which leaves it readable.
      [[maybe_unused]] ssize_t n = ::write(stop_fd_, &one, sizeof one);
      thread_.join();
    }
    if (stop_fd_ >= 0) ::close(stop_fd_);
  }
  ServingThread(const ServingThread&) = delete;
  ServingThread& operator=(const ServingThread&) = delete;

  // Starts serve(stop_fd) unless it runs.
  template <class Serve>
  void ensure(std::atomic<bool>& running, Serve&& serve) {
    if (running.load() || stop_fd_ < 0) return;
    if (thread_.joinable()) thread_.join();
    running.store(true);
    try {
      thread_ = std::thread(std::forward<Serve>(serve), stop_fd_);
    } catch (const std::system_error&) {
      running.store(false);
    }
  }

 private:
  std::thread thread_;
  int stop_fd_ = -1;
};

}  // namespace zemtally::platform::wayland
