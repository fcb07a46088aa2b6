#include "support/log.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/os.h"

namespace zemtally {

namespace {

// Lines waiting for the disk, at most this much: beyond it they are dropped, not kept in memory.
constexpr std::size_t QUEUE_MAX_BYTES = 256 * 1024;

std::mutex g_secrets_mutex;
std::vector<std::string>& secrets() {
  static auto* v = new std::vector<std::string>();  // never destroyed: used up to the last line
  return *v;
}

// An open log file, on the log's own thread only. Plain system handles: a thread left blocked
// on a stalled disk holds no lock of the C runtime that the process's exit would need.
class LogFile {
 public:
  LogFile(std::string path, std::size_t max_bytes) : path_(std::move(path)), max_(max_bytes) {}
  ~LogFile() { close(); }

  bool write(const std::string& text) {
    if (!open()) return false;
    if (size_ > 0 && size_ + text.size() > max_) {
      rotate();
      if (!open()) return false;
    }
    if (!write_all(text)) {
      close();  // tried afresh with the next lines
      return false;
    }
    size_ += text.size();
    return true;
  }

 private:
  bool open() {
    if (is_open()) return true;
    try {
      files::make_dirs(os::utf8_path(path_).parent_path());
      files::create_private_file(path_);
    } catch (const std::exception&) {
      return false;
    }
#ifdef _WIN32
    h_ = CreateFileW(os::to_wide(path_).c_str(), FILE_APPEND_DATA,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h_ == INVALID_HANDLE_VALUE) return false;
    LARGE_INTEGER n{};
    size_ = GetFileSizeEx(h_, &n) ? static_cast<std::size_t>(n.QuadPart) : 0;
#else
    fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd_ < 0) return false;
    struct stat st{};
    size_ = ::fstat(fd_, &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
#endif
    return true;
  }

  bool is_open() const {
#ifdef _WIN32
    return h_ != INVALID_HANDLE_VALUE;
#else
    return fd_ >= 0;
#endif
  }

  void close() {
#ifdef _WIN32
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
#else
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
#endif
  }

  bool write_all(const std::string& text) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
#ifdef _WIN32
      DWORD n = 0;
      if (!WriteFile(h_, p, static_cast<DWORD>(std::min<std::size_t>(left, 1 << 20)), &n, nullptr) || n == 0)
        return false;
#else
      ssize_t n = ::write(fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
#endif
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    return true;
  }

  // The full file becomes agent.log.1 (replacing the one before); a new one takes the lines.
  // Where it cannot be renamed (another program holds it open), it is emptied instead: the
  // bound holds either way.
  void rotate() {
    close();
    std::error_code ec;
    std::filesystem::rename(os::utf8_path(path_), os::utf8_path(path_ + ".1"), ec);
    if (ec) std::filesystem::resize_file(os::utf8_path(path_), 0, ec);
  }

  std::string path_;
  std::size_t max_;
  std::size_t size_ = 0;
#ifdef _WIN32
  HANDLE h_ = INVALID_HANDLE_VALUE;
#else
  int fd_ = -1;
#endif
};

// What the callers and the log's thread share. Never destroyed: a thread left behind on a
// stalled disk may still use it while the process ends.
struct Writer {
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::string> queue;
  std::size_t queued = 0;
  std::size_t dropped = 0;
  bool stop = false;
  bool finished = false;
};

std::mutex g_file_mutex;  // guards g_writer and g_thread
Writer* g_writer = nullptr;
std::thread* g_thread = nullptr;

void write_loop(Writer* w, std::string path, std::size_t max_bytes) {
  LogFile file(std::move(path), max_bytes);
  std::unique_lock lk(w->m);
  while (true) {
    w->cv.wait(lk, [&] { return w->stop || !w->queue.empty() || w->dropped > 0; });
    std::deque<std::string> batch;
    batch.swap(w->queue);
    w->queued = 0;
    const std::size_t dropped = w->dropped;
    w->dropped = 0;
    const bool stopping = w->stop;
    lk.unlock();
    for (const auto& text : batch) file.write(text);
    if (dropped > 0)
      file.write("[zemtally] log: " + std::to_string(dropped) +
                 " lines were not written (the disk did not keep up)\n");
    lk.lock();
    if (stopping && w->queue.empty()) break;
  }
  w->finished = true;
  w->cv.notify_all();
}

// "2026-12-17T23:40:01+01:00 ": the local time with its offset from UTC.
std::string time_prefix() {
  const std::time_t t = std::time(nullptr);
  std::tm local{}, utc{};
  if (!os::local_time(t, local)) return "";
#ifdef _WIN32
  if (gmtime_s(&utc, &t) != 0) return "";
#else
  if (!gmtime_r(&t, &utc)) return "";
#endif
  int days = local.tm_yday - utc.tm_yday;
  if (local.tm_year != utc.tm_year) days = local.tm_year > utc.tm_year ? 1 : -1;
  const int minutes = days * 1440 + (local.tm_hour - utc.tm_hour) * 60 + (local.tm_min - utc.tm_min);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d%c%02d:%02d ", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                minutes < 0 ? '-' : '+', std::abs(minutes) / 60, std::abs(minutes) % 60);
  return buf;
}

}  // namespace

std::string log_masked(const std::string& line) {
  std::string s = line;
  {
    std::lock_guard g(g_secrets_mutex);
    for (const auto& secret : secrets())
      for (std::size_t at = s.find(secret); at != std::string::npos; at = s.find(secret, at + 3))
        s.replace(at, secret.size(), "***");
  }
  // user:password@ in a web address.
  for (std::size_t at = s.find("://"); at != std::string::npos; at = s.find("://", at + 3)) {
    const std::size_t start = at + 3;
    const std::size_t end = s.find_first_of("/?# \t\"'<>", start);
    const std::size_t stop = end == std::string::npos ? s.size() : end;
    const std::size_t amp = s.rfind('@', stop - 1);
    if (amp != std::string::npos && amp >= start && stop > start)
      s.replace(start, amp - start, "***");
  }
  return s;
}

void add_log_secret(const std::string& secret) {
  if (secret.size() < 4) return;  // masking a word of everyday text would garble every line
  std::lock_guard g(g_secrets_mutex);
  for (const auto& s : secrets())
    if (s == secret) return;
  secrets().push_back(secret);
}

std::string default_log_path() {
#ifdef _WIN32
  return files::local_app_data_dir() + "\\zemtally\\logs\\agent.log";
#else
  // Only an absolute path counts (the XDG rule); else the default under the home folder.
  const char* state = std::getenv("XDG_STATE_HOME");
  std::string base = state && *state == '/' ? std::string(state) : files::home_dir() + "/.local/state";
  return base + "/zemtally/agent.log";
#endif
}

namespace {

void queue_for_file(const std::string& shown) {
  std::lock_guard g(g_file_mutex);
  if (!g_writer) return;
  std::string text = time_prefix() + shown + "\n";
  {
    std::lock_guard q(g_writer->m);
    if (g_writer->queued + text.size() > QUEUE_MAX_BYTES) {
      ++g_writer->dropped;
    } else {
      g_writer->queued += text.size();
      g_writer->queue.push_back(std::move(text));
    }
  }
  g_writer->cv.notify_one();
}

}  // namespace

void log_line(const std::string& line) {
  static std::mutex m;
  const std::string shown = log_masked(line);
  {
    std::lock_guard g(m);
    std::fwrite(shown.data(), 1, shown.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
  queue_for_file(shown);
}

void log_file_line(const std::string& line) { queue_for_file(log_masked(line)); }

void start_log_file(const std::string& path, std::size_t max_bytes) {
  std::lock_guard g(g_file_mutex);
  if (g_writer) return;
  auto* w = new Writer();
  try {
    g_thread = new std::thread(write_loop, w, path, max_bytes);
  } catch (const std::exception&) {
    delete w;  // no thread, no file: the console still has every line
    return;
  }
  g_writer = w;
}

void stop_log_file(std::chrono::milliseconds wait) {
  Writer* w = nullptr;
  std::thread* t = nullptr;
  {
    std::lock_guard g(g_file_mutex);
    std::swap(w, g_writer);
    std::swap(t, g_thread);
  }
  if (!w) return;
  bool finished;
  {
    std::unique_lock lk(w->m);
    w->stop = true;
    w->cv.notify_all();
    finished = w->cv.wait_for(lk, wait, [&] { return w->finished; });
  }
  if (finished) {
    t->join();
    delete t;
    delete w;
  } else {
    t->detach();  // blocked on the disk: it and what it uses stay behind
    delete t;
  }
}

}  // namespace zemtally
