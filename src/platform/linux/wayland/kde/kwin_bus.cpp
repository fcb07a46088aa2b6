#include "platform/linux/wayland/kde/kwin_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "platform/linux/wayland/sd_bus_util.h"

namespace fs = std::filesystem;

namespace zemtally::platform::wayland::kde::kwin {

namespace {

constexpr const char* KWIN_NAME = "org.kde.KWin";
constexpr std::uint64_t CALL_TIMEOUT_US = 1'000'000;
constexpr std::int64_t PING_EVERY_NS = 500'000'000;
// A report counts while KWin answered a ping this recently: an answer is due within the
// call time-out, and pings go out every half second.
constexpr std::int64_t ALIVE_FOR_NS = 1'500'000'000;
constexpr std::int64_t LOAD_RETRY_NS = 2'000'000'000;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

struct FocusWatch::State {
  std::atomic<bool> running{false};
  std::atomic<std::int64_t> alive_ns{0};
  std::mutex mu;
  std::optional<KwinWindow> window;
};

std::string find_script_template() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return "";
  fs::path dir = exe.parent_path();
  for (const fs::path& cand : {dir / "kwin" / SCRIPT_FILE,
                               dir.parent_path() / "share" / "zemtally" / "kwin" / SCRIPT_FILE})
    if (fs::is_regular_file(cand, ec)) return cand.lexically_normal().string();
  return "";
}

std::optional<std::string> script_for(const std::string& tmpl, const std::string& bus_name) {
  if (bus_name.empty() || bus_name.size() > 255) return std::nullopt;
  for (char ch : bus_name)
    if (!(std::isalnum(static_cast<unsigned char>(ch)) || ch == ':' || ch == '.' || ch == '_' || ch == '-'))
      return std::nullopt;
  size_t at = tmpl.find(SCRIPT_MARKER);
  if (at == std::string::npos) return std::nullopt;
  std::string out = tmpl;
  out.replace(at, std::strlen(SCRIPT_MARKER), bus_name);
  return out;
}

namespace {

std::string name_owner(sd_bus* b, const char* name) {
  bus::Message reply;
  bus::Error err;
  if (sd_bus_call_method(b, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "GetNameOwner", &err.e, &reply.m, "s", name) < 0)
    return "";
  const char* owner = nullptr;
  if (sd_bus_message_read(reply.m, "s", &owner) < 0 || !owner) return "";
  return owner;
}

// What the serving thread knows; lives on its stack, beside the connection.
struct Conn {
  FocusWatch::State* state = nullptr;
  sd_bus* bus = nullptr;
  std::string script_text;  // the script for this connection's bus name
  std::string script_path;
  std::string plugin;
  std::string owner;  // KWin's unique name, as last asked
  bool loaded = false;
  bool ping_pending = false;
  std::int64_t next_ping_ns = 0;
  std::int64_t next_load_ns = 0;

  void forget_window() {
    std::lock_guard lock(state->mu);
    state->window.reset();
  }

  // The script goes into a new file only this user can read, inside the runtime folder.
  bool write_script() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || runtime[0] != '/') return false;
    static std::atomic<unsigned> serial{0};
    script_path = std::string(runtime) + "/zemtally-kwin-" + std::to_string(::getpid()) + "-" +
                  std::to_string(serial++) + ".js";
    ::unlink(script_path.c_str());
    int fd = ::open(script_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const char* p = script_text.data();
    size_t left = script_text.size();
    while (left > 0) {
      ssize_t n = ::write(fd, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      p += n;
      left -= static_cast<size_t>(n);
    }
    ::close(fd);
    if (left == 0) return true;
    remove_script();
    return false;
  }

  void remove_script() {
    if (!script_path.empty()) ::unlink(script_path.c_str());
    script_path.clear();
  }

  bool load() {
    next_load_ns = now_ns() + LOAD_RETRY_NS;
    remove_script();
    owner = name_owner(bus, KWIN_NAME);
    if (owner.empty() || !write_script()) return false;
    std::int32_t id = load_script();
    if (id < 0) {
      // An earlier try whose answer came too late may have loaded it after all.
      unload_script();
      id = load_script();
    }
    if (id < 0) {
      remove_script();
      return false;
    }
    bus::Message started;
    bus::Error err2;
    if (sd_bus_call_method(bus, owner.c_str(), "/Scripting", "org.kde.kwin.Scripting", "start", &err2.e,
                           &started.m, "") < 0) {
      unload();
      return false;
    }
    loaded = true;
    state->alive_ns.store(now_ns());
    return true;
  }

  // The script's id in KWin, or -1.
  std::int32_t load_script() {
    bus::Message reply;
    bus::Error err;
    std::int32_t id = -1;
    if (sd_bus_call_method(bus, owner.c_str(), "/Scripting", "org.kde.kwin.Scripting", "loadScript", &err.e,
                           &reply.m, "ss", script_path.c_str(), plugin.c_str()) < 0 ||
        sd_bus_message_read(reply.m, "i", &id) < 0)
      return -1;
    return id;
  }

  void unload_script() {
    bus::Message reply;
    bus::Error err;
    sd_bus_call_method(bus, owner.c_str(), "/Scripting", "org.kde.kwin.Scripting", "unloadScript", &err.e,
                       &reply.m, "s", plugin.c_str());
  }

  void unload() {
    if (!owner.empty()) unload_script();
    loaded = false;
    remove_script();
  }

  // Whether a report comes from KWin's own connection. Asked again on a mismatch, as KWin
  // may have started anew.
  bool from_kwin(const char* sender) {
    if (!sender || !*sender) return false;
    if (owner != sender) owner = name_owner(bus, KWIN_NAME);
    return !owner.empty() && owner == sender;
  }
};

bool parse_pid(const char* text, std::int64_t& pid) {
  pid = 0;
  size_t n = std::strlen(text);
  if (n == 0 || n > 10) return false;
  for (size_t i = 0; i < n; ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  pid = std::strtoll(text, nullptr, 10);
  return true;
}

int on_focused(sd_bus_message* m, void* userdata, sd_bus_error* ret) {
  auto* c = static_cast<Conn*>(userdata);
  if (!c->from_kwin(sd_bus_message_get_sender(m)))
    return sd_bus_error_set(ret, SD_BUS_ERROR_ACCESS_DENIED, "only KWin reports here");
  const char *caption = nullptr, *pid = nullptr, *cls = nullptr, *desktop = nullptr;
  int r = sd_bus_message_read(m, "ssss", &caption, &pid, &cls, &desktop);
  if (r < 0) return r;
  KwinWindow w{caption, 0, cls, desktop};
  parse_pid(pid, w.pid);
  {
    std::lock_guard lock(c->state->mu);
    c->state->window = std::move(w);
  }
  c->state->alive_ns.store(now_ns());
  c->remove_script();  // KWin has read it once it runs
  return sd_bus_reply_method_return(m, "");
}

int on_unfocused(sd_bus_message* m, void* userdata, sd_bus_error* ret) {
  auto* c = static_cast<Conn*>(userdata);
  if (!c->from_kwin(sd_bus_message_get_sender(m)))
    return sd_bus_error_set(ret, SD_BUS_ERROR_ACCESS_DENIED, "only KWin reports here");
  c->forget_window();
  c->state->alive_ns.store(now_ns());
  c->remove_script();
  return sd_bus_reply_method_return(m, "");
}

int on_owner_changed(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* c = static_cast<Conn*>(userdata);
  const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
  if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0 || std::strcmp(name, KWIN_NAME) != 0)
    return 0;
  // A KWin that went away took the script with it; a new one gets it loaded again.
  c->forget_window();
  c->owner.clear();
  c->loaded = false;
  c->next_load_ns = 0;
  return 0;
}

int on_pong(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* c = static_cast<Conn*>(userdata);
  c->ping_pending = false;
  // Any answer but the time-out shows KWin serving its bus (an error answer included).
  if (!sd_bus_message_is_method_error(m, SD_BUS_ERROR_NO_REPLY) &&
      !sd_bus_message_is_method_error(m, SD_BUS_ERROR_NAME_HAS_NO_OWNER) &&
      !sd_bus_message_is_method_error(m, SD_BUS_ERROR_SERVICE_UNKNOWN))
    c->state->alive_ns.store(now_ns());
  return 0;
}

const sd_bus_vtable VTABLE[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Focused", "ssss", "", on_focused, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Unfocused", "", "", on_unfocused, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void serve(std::shared_ptr<FocusWatch::State> state, std::string template_path, int stop_fd) {
  Conn c;
  c.state = state.get();
  sd_bus* b = nullptr;
  std::string tmpl = template_path.empty() ? "" : read_text(template_path);
  if (!tmpl.empty() &&
      (b = bus::open_session_bus(std::chrono::steady_clock::now() + std::chrono::microseconds(CALL_TIMEOUT_US),
                                 stop_fd))) {
    c.bus = b;
    sd_bus_set_method_call_timeout(b, CALL_TIMEOUT_US);
    const char* unique = nullptr;
    std::optional<std::string> text;
    if (sd_bus_get_unique_name(b, &unique) >= 0 && unique) text = script_for(tmpl, unique);
    bool ready = text.has_value() &&
                 sd_bus_add_object_vtable(b, nullptr, AGENT_PATH, AGENT_INTERFACE, VTABLE, &c) >= 0 &&
                 sd_bus_add_match(b, nullptr,
                                  "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                                  "member='NameOwnerChanged',arg0='org.kde.KWin'",
                                  on_owner_changed, &c) >= 0;
    if (ready) {
      c.script_text = *text;
      c.plugin = "zemtally-agent-";
      for (char ch : std::string(unique)) c.plugin += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      const int fd = sd_bus_get_fd(b);
      for (;;) {
        int r;
        while ((r = sd_bus_process(b, nullptr)) > 0) {
        }
        if (r < 0) break;
        std::int64_t now = now_ns();
        if (!c.loaded && now >= c.next_load_ns) c.load();
        if (c.loaded && !c.ping_pending && now >= c.next_ping_ns) {
          c.next_ping_ns = now + PING_EVERY_NS;
          if (sd_bus_call_method_async(b, nullptr, c.owner.c_str(), "/", "org.freedesktop.DBus.Peer", "Ping",
                                       on_pong, &c, "") >= 0)
            c.ping_pending = true;
        }
        // Sleep until the bus speaks, its own next time-out, the next ping or reload, or stop.
        std::int64_t wake = c.loaded ? c.next_ping_ns : c.next_load_ns;
        std::uint64_t bus_deadline = 0;
        if (sd_bus_get_timeout(b, &bus_deadline) >= 0 && bus_deadline != UINT64_MAX)
          wake = std::min<std::int64_t>(wake, static_cast<std::int64_t>(bus_deadline) * 1000);
        std::int64_t wait_ms = std::max<std::int64_t>(0, (wake - now_ns()) / 1'000'000 + 1);
        int events = sd_bus_get_events(b);
        if (events < 0) break;
        pollfd p[2] = {{fd, static_cast<short>(events), 0}, {stop_fd, POLLIN, 0}};
        int n = ::poll(p, 2, static_cast<int>(std::min<std::int64_t>(wait_ms, 1000)));
        if (n < 0 && errno != EINTR) break;
        if (n > 0 && (p[1].revents & POLLIN)) break;
      }
      if (c.loaded) c.unload();
    }
    c.remove_script();
    sd_bus_flush_close_unref(b);
  }
  {
    std::lock_guard lock(state->mu);
    state->window.reset();
  }
  state->alive_ns.store(0);
  state->running.store(false);
}

}  // namespace

FocusWatch::FocusWatch(std::string script_template)
    : template_(std::move(script_template)), state_(std::make_shared<State>()) {}

void FocusWatch::ensure_running() {
  thread_.ensure(state_->running,
                 [state = state_, tmpl = template_](int stop_fd) { serve(state, tmpl, stop_fd); });
}

std::optional<KwinWindow> FocusWatch::focused() {
  ensure_running();
  if (now_ns() - state_->alive_ns.load() > ALIVE_FOR_NS) return std::nullopt;
  std::lock_guard lock(state_->mu);
  return state_->window;
}

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads exactly `size` bytes before `deadline_ns`; false on an early end, an error or the time.
bool read_all(int fd, std::uint8_t* out, size_t size, std::int64_t deadline_ns) {
  size_t got = 0;
  while (got < size) {
    std::int64_t left_ms = (deadline_ns - now_ns()) / 1'000'000;
    if (left_ms <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left_ms));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t n = ::read(fd, out + got, size - got);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// QImage formats KWin sends: 32-bit words 0xAARRGGBB, or bytes R, G, B, A.
std::optional<image::PixelLayout> layout_of(std::uint32_t format) {
  constexpr bool little = std::endian::native == std::endian::little;
  switch (format) {
    case 4:  // RGB32
    case 5:  // ARGB32
    case 6:  // ARGB32_Premultiplied
      return little ? image::PixelLayout{2, 1, 0} : image::PixelLayout{1, 2, 3};
    case 16:  // RGBX8888
    case 17:  // RGBA8888
    case 18:  // RGBA8888_Premultiplied
      return image::PixelLayout{0, 1, 2};
    default:
      return std::nullopt;
  }
}

}  // namespace

std::optional<image::RgbImage> capture_workspace(std::chrono::milliseconds call_timeout,
                                                 std::chrono::milliseconds limit) {
  const std::int64_t deadline = now_ns() + std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count();
  const std::uint64_t call_us = static_cast<std::uint64_t>(call_timeout.count()) * 1000;
  sd_bus* raw = nullptr;
  raw = bus::open_session_bus(std::chrono::steady_clock::now() + call_timeout);
  if (!raw) return std::nullopt;
  std::unique_ptr<sd_bus, decltype(&sd_bus_flush_close_unref)> b(raw, &sd_bus_flush_close_unref);
  sd_bus_set_method_call_timeout(raw, call_us);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  Fd rd{fds[0]};
  {
    Fd wr{fds[1]};  // KWin writes through its own copy; ours closes after the call
    // Only our end may be non-blocking: the flag belongs to the pipe end, not the descriptor.
    ::fcntl(rd.fd, F_SETFL, ::fcntl(rd.fd, F_GETFL) | O_NONBLOCK);
    bus::Message call, reply;
    bus::Error err;
    int r = sd_bus_message_new_method_call(raw, &call.m, KWIN_NAME, "/org/kde/KWin/ScreenShot2",
                                           "org.kde.KWin.ScreenShot2", "CaptureWorkspace");
    if (r >= 0)
      r = sd_bus_message_append(call.m, "a{sv}", 2, "include-cursor", "b", 0, "native-resolution", "b", 1);
    if (r >= 0) r = sd_bus_message_append(call.m, "h", wr.fd);
    if (r >= 0) r = sd_bus_call(raw, call.m, call_us, &err.e, &reply.m);
    if (r < 0) return std::nullopt;

    std::uint32_t width = 0, height = 0, stride = 0, format = 0;
    std::string type;
    if (sd_bus_message_enter_container(reply.m, 'a', "{sv}") < 0) return std::nullopt;
    while ((r = sd_bus_message_enter_container(reply.m, 'e', "sv")) > 0) {
      const char* key = nullptr;
      if (sd_bus_message_read(reply.m, "s", &key) < 0) return std::nullopt;
      std::string k = key;
      std::uint32_t* slot = k == "width" ? &width : k == "height" ? &height : k == "stride" ? &stride
                            : k == "format" ? &format : nullptr;
      if (slot) {
        if (sd_bus_message_read(reply.m, "v", "u", slot) < 0) return std::nullopt;
      } else if (k == "type") {
        const char* t = nullptr;
        if (sd_bus_message_read(reply.m, "v", "s", &t) < 0) return std::nullopt;
        type = t ? t : "";
      } else if (sd_bus_message_skip(reply.m, "v") < 0) {
        return std::nullopt;
      }
      if (sd_bus_message_exit_container(reply.m) < 0) return std::nullopt;
    }
    if (r < 0) return std::nullopt;
    if (!type.empty() && type != "raw") return std::nullopt;
    auto layout = layout_of(format);
    // Metadata from the peer decides an allocation: keep it to what a screen can be.
    constexpr std::uint32_t MAX_SIDE = 32768;
    if (!layout || width == 0 || height == 0 || width > MAX_SIDE || height > MAX_SIDE ||
        stride < static_cast<std::uint64_t>(width) * 4 || stride > static_cast<std::uint64_t>(width) * 4 + 4096)
      return std::nullopt;
    const size_t size = static_cast<size_t>(stride) * height;
    if (size > (size_t{1} << 31)) return std::nullopt;
    // Our write end, and the call's copy of it, must be closed before the read can see an
    // early end of KWin's data.
    ::close(wr.fd);
    wr.fd = -1;
    call.m = sd_bus_message_unref(call.m);
    std::vector<std::uint8_t> pixels(size);
    if (!read_all(rd.fd, pixels.data(), size, deadline)) return std::nullopt;
    return image::from_pixels32(pixels.data(), static_cast<int>(width), static_cast<int>(height), stride,
                                *layout);
  }
}

}  // namespace zemtally::platform::wayland::kde::kwin
