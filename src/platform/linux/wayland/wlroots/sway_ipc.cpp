#include "platform/linux/wayland/wlroots/sway_ipc.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>

#include "support/text.h"

namespace zemtally::platform::wayland::wlroots::sway {

namespace {

constexpr char MAGIC[] = {'i', '3', '-', 'i', 'p', 'c'};
constexpr size_t HEADER = sizeof MAGIC + 8;
// A tree of thousands of windows stays far below this; more is taken as garbage.
constexpr std::uint32_t MAX_PAYLOAD = 64u << 20;

using Clock = std::chrono::steady_clock;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

int ms_left(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

bool wait_for(int fd, short events, Clock::time_point deadline) {
  while (true) {
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, ms_left(deadline));
    if (r > 0) return (p.revents & (events | POLLHUP)) != 0 && !(p.revents & POLLERR);
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

bool write_all(int fd, const char* data, size_t size, Clock::time_point deadline) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n > 0) {
      data += n;
      size -= static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!wait_for(fd, POLLOUT, deadline)) return false;
    } else {
      return false;
    }
  }
  return true;
}

bool read_all(int fd, char* data, size_t size, Clock::time_point deadline) {
  while (size > 0) {
    ssize_t n = ::recv(fd, data, size, 0);
    if (n > 0) {
      data += n;
      size -= static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!wait_for(fd, POLLIN, deadline)) return false;
    } else {
      return false;  // closed early, or an error
    }
  }
  return true;
}

std::string text_of(const nlohmann::json& node, const char* key) {
  auto it = node.find(key);
  return it != node.end() && it->is_string() ? it->get<std::string>() : std::string();
}

const nlohmann::json* find_focused(const nlohmann::json& node, int depth) {
  if (!node.is_object() || depth > 64) return nullptr;
  auto f = node.find("focused");
  if (f != node.end() && f->is_boolean() && f->get<bool>()) return &node;
  for (const char* key : {"nodes", "floating_nodes"}) {
    auto kids = node.find(key);
    if (kids == node.end() || !kids->is_array()) continue;
    for (const auto& kid : *kids)
      if (auto* hit = find_focused(kid, depth + 1)) return hit;
  }
  return nullptr;
}

}  // namespace

std::optional<std::string> request(const std::string& socket_path, std::uint32_t type,
                                   std::string_view payload, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  sockaddr_un addr{};
  if (socket_path.empty() || socket_path.size() >= sizeof addr.sun_path) return std::nullopt;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());

  Fd s{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
  if (s.fd < 0) return std::nullopt;
  if (::connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) return std::nullopt;
    if (!wait_for(s.fd, POLLOUT, deadline)) return std::nullopt;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return std::nullopt;
  }

  std::string msg(MAGIC, sizeof MAGIC);
  std::uint32_t head[2] = {static_cast<std::uint32_t>(payload.size()), type};
  msg.append(reinterpret_cast<const char*>(head), sizeof head);
  msg.append(payload);
  if (!write_all(s.fd, msg.data(), msg.size(), deadline)) return std::nullopt;

  char reply_head[HEADER];
  if (!read_all(s.fd, reply_head, HEADER, deadline)) return std::nullopt;
  if (std::memcmp(reply_head, MAGIC, sizeof MAGIC) != 0) return std::nullopt;
  std::uint32_t got[2];
  std::memcpy(got, reply_head + sizeof MAGIC, sizeof got);
  if (got[1] != type || got[0] > MAX_PAYLOAD) return std::nullopt;
  std::string body(got[0], '\0');
  if (!read_all(s.fd, body.data(), body.size(), deadline)) return std::nullopt;
  return body;
}

std::optional<FocusedWindow> focused_window(std::string_view tree_json) {
  // Titles reach the tree as the clients set them: bytes that are not UTF-8 are
  // replaced, so that one odd title does not cost the whole answer.
  nlohmann::json tree = nlohmann::json::parse(text::sanitize_utf8(tree_json), nullptr, false);
  if (tree.is_discarded()) return std::nullopt;
  const nlohmann::json* node = find_focused(tree, 0);
  if (!node) return std::nullopt;
  std::string kind = text_of(*node, "type");
  if (kind != "con" && kind != "floating_con") return std::nullopt;

  FocusedWindow w;
  w.title = text_of(*node, "name");
  w.app_id = text_of(*node, "app_id");
  w.xwayland = text_of(*node, "shell") == "xwayland";
  if (auto props = node->find("window_properties"); props != node->end() && props->is_object())
    w.x11_class = text_of(*props, "class");
  if (auto pid = node->find("pid"); pid != node->end() && pid->is_number_integer()) {
    std::int64_t v = pid->get<std::int64_t>();
    if (v > 0) w.pid = v;
  }
  // A split container that holds the focus itself is no window of its own.
  bool has_shell = node->contains("shell") && (*node)["shell"].is_string();
  if (!has_shell && !w.pid && w.app_id.empty() && w.x11_class.empty()) return std::nullopt;
  return w;
}

}  // namespace zemtally::platform::wayland::wlroots::sway
