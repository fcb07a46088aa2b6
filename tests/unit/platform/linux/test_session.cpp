// Session detection, sway's tree, and sway's IPC framing against a stand-in socket
// (a peer that answers, one that stalls, one that speaks garbage).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <thread>

#include "platform/backend.h"
#include "platform/linux/process_name.h"
#include "platform/linux/session.h"
#include "platform/linux/wayland/kde/kde.h"
#include "platform/linux/wayland/kde/kwin_bus.h"
#include "platform/linux/wayland/wlroots/sway_ipc.h"
#include "platform/linux/wayland/wlroots/wlroots.h"
#include "testutil.h"

using namespace zemtally::platform;
using namespace zemtally::platform::wayland::kde;
using namespace zemtally::platform::wayland::wlroots;
using namespace std::chrono_literals;

namespace {

SessionKind detect(const std::map<std::string, std::string>& env) {
  return detect_session([&](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  });
}

}  // namespace

TEST(SessionDetection, WaylandOnlyByTypeOrDisplayAndFamilyByDesktop) {
  struct Case {
    std::map<std::string, std::string> env;
    SessionKind want;
  };
  const Case cases[] = {
      {{}, SessionKind::x11},
      {{{"DISPLAY", ":0"}, {"XDG_SESSION_TYPE", "x11"}}, SessionKind::x11},
      {{{"XDG_SESSION_TYPE", "tty"}, {"SWAYSOCK", "/run/sock"}}, SessionKind::x11},
      {{{"WAYLAND_DISPLAY", ""}, {"XDG_CURRENT_DESKTOP", "GNOME"}}, SessionKind::x11},
      {{{"WAYLAND_DISPLAY", "wayland-1"}, {"SWAYSOCK", "/run/sock"}}, SessionKind::sway},
      {{{"XDG_SESSION_TYPE", "wayland"}, {"XDG_CURRENT_DESKTOP", "sway"}}, SessionKind::sway},
      {{{"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_CURRENT_DESKTOP", "ubuntu:GNOME"}}, SessionKind::gnome},
      {{{"XDG_SESSION_TYPE", "wayland"}, {"XDG_CURRENT_DESKTOP", "KDE"}}, SessionKind::kde},
      {{{"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_CURRENT_DESKTOP", "Hyprland"}}, SessionKind::wlroots},
      {{{"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_CURRENT_DESKTOP", "GNOME-Flashback"}}, SessionKind::wlroots},
      {{{"WAYLAND_DISPLAY", "wayland-0"}}, SessionKind::wlroots},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& [k, v] : c.env) shown += k + "=" + v + " ";
    EXPECT_EQ(session_name(detect(c.env)), std::string(session_name(c.want))) << shown;
  }
}

// One selection answers every session; X11 sessions keep the tools.
TEST(ProviderSelection, OneProviderPerSessionAllNamedLinux) {
  auto provider = [](SessionKind kind) { return make_provider("Linux", kind); };
  EXPECT_STREQ(provider(SessionKind::x11)->session(), "x11");
  EXPECT_STREQ(provider(SessionKind::gnome)->session(), "gnome");
  EXPECT_STREQ(provider(SessionKind::kde)->session(), "kde");
  ::setenv("SWAYSOCK", "/run/user/1000/sway-ipc.sock", 1);
  EXPECT_STREQ(provider(SessionKind::sway)->session(), "sway");
  EXPECT_STREQ(provider(SessionKind::wlroots)->session(), "wlroots");
  // sway started without its socket variable (from a user service): the wlroots way.
  ::unsetenv("SWAYSOCK");
  EXPECT_STREQ(provider(SessionKind::sway)->session(), "wlroots");
  EXPECT_STREQ(provider(SessionKind::x11)->name(), "linux");
  EXPECT_STREQ(provider(SessionKind::sway)->name(), "linux");
  // The session does not matter off Linux.
  EXPECT_STREQ(make_provider("Windows", SessionKind::gnome)->name(), "windows");
  EXPECT_STREQ(make_provider("FreeBSD", SessionKind::kde)->name(), "fallback");
}

namespace {

std::string tree_with(const std::string& focused_node) {
  return R"({"type": "root", "name": "root", "focused": false, "nodes": [
    {"type": "output", "name": "HEADLESS-1", "focused": false, "nodes": [
      {"type": "workspace", "name": "1", "focused": false, "nodes": [
        {"type": "con", "name": "other", "focused": false, "pid": 7, "app_id": "other", "shell": "xdg_shell", "nodes": []}
      ], "floating_nodes": [)" +
         focused_node + "]}]}]}";
}

}  // namespace

TEST(SwayTree, FocusedWindowOfTheTree) {
  struct Case {
    const char* what;
    std::string json;
    bool window;
    std::string title = "", app_id = "", x11_class = "";
    std::optional<std::int64_t> pid = std::nullopt;
    bool xwayland = false;
  };
  const Case cases[] = {
      {"native window", tree_with(R"({"type": "floating_con", "name": "Inbox", "focused": true,
         "pid": 42, "app_id": "org.mail", "shell": "xdg_shell", "nodes": []})"),
       true, "Inbox", "org.mail", "", 42},
      {"XWayland window", tree_with(R"({"type": "floating_con", "name": "xterm", "focused": true,
         "pid": 43, "app_id": null, "shell": "xwayland",
         "window_properties": {"class": "XTerm", "instance": "xterm"}, "nodes": []})"),
       true, "xterm", "", "XTerm", 43, true},
      {"no title, no pid", tree_with(R"({"type": "floating_con", "name": null, "focused": true,
         "pid": 0, "app_id": "app", "shell": "xdg_shell", "nodes": []})"),
       true, "", "app", "", std::nullopt},
      {"title that is not UTF-8", tree_with("{\"type\": \"floating_con\", \"name\": \"a\xff\xfe b\", "
                                            "\"focused\": true, \"pid\": 5, \"shell\": \"xdg_shell\"}"),
       true, "a\xEF\xBF\xBD\xEF\xBF\xBD b", "", "", 5},
      {"empty workspace", R"({"type": "root", "focused": false, "nodes": [
         {"type": "workspace", "name": "2", "focused": true, "nodes": []}]})",
       false},
      {"parent container", tree_with(R"({"type": "con", "name": null, "focused": true, "nodes": [
         {"type": "con", "name": "x", "focused": false, "pid": 9, "shell": "xdg_shell"}]})"),
       false},
      {"nothing focused", tree_with(""), false},
      {"not JSON", "<html>", false},
      {"empty", "", false},
      {"JSON but no tree", "[1, 2, 3]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto w = sway::focused_window(c.json);
    ASSERT_EQ(w.has_value(), c.window);
    if (!w) continue;
    EXPECT_EQ(w->title, c.title);
    EXPECT_EQ(w->app_id, c.app_id);
    EXPECT_EQ(w->x11_class, c.x11_class);
    EXPECT_EQ(w->pid, c.pid);
    EXPECT_EQ(w->xwayland, c.xwayland);
  }
}

namespace {

// A stand-in for sway's IPC socket: serves each connection with `serve` on its own thread.
class StandinSocket {
 public:
  using Serve = std::function<void(int fd)>;
  explicit StandinSocket(Serve serve) : serve_(std::move(serve)) {
    path_ = (dir_.path() / "ipc.sock").string();
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0)
      throw std::runtime_error("cannot listen on " + path_);
    thread_ = std::thread([this] {
      while (true) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0 || stop_) {
          if (c >= 0) ::close(c);
          return;
        }
        serve_(c);
        ::close(c);
      }
    });
  }
  ~StandinSocket() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  const std::string& path() const { return path_; }

 private:
  testutil::TempDir dir_;
  std::string path_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  Serve serve_;
  std::thread thread_;
};

std::string frame(std::uint32_t type, const std::string& payload, const char* magic = "i3-ipc") {
  std::string out(magic, 6);
  std::uint32_t head[2] = {static_cast<std::uint32_t>(payload.size()), type};
  out.append(reinterpret_cast<const char*>(head), sizeof head);
  return out + payload;
}

// Reads one request and answers `reply`.
StandinSocket::Serve answering(std::string reply, std::string* seen = nullptr) {
  return [reply, seen](int fd) {
    char buf[14];
    size_t got = 0;
    while (got < sizeof buf) {
      ssize_t n = ::read(fd, buf + got, sizeof buf - got);
      if (n <= 0) return;
      got += static_cast<size_t>(n);
    }
    if (seen) seen->assign(buf, sizeof buf);
    [[maybe_unused]] ssize_t n = ::write(fd, reply.data(), reply.size());
  };
}

double seconds(std::function<void()> f) {
  auto t = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

TEST(SwayIpc, ExchangesOneFramedMessage) {
  std::string seen;
  StandinSocket sock(answering(frame(sway::GET_TREE, "{\"ok\": true}"), &seen));
  auto r = sway::request(sock.path(), sway::GET_TREE, "", 1000ms);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "{\"ok\": true}");
  EXPECT_EQ(seen, frame(sway::GET_TREE, ""));
}

TEST(SwayIpc, MisbehavingPeersGiveNothingWithinTheTimeout) {
  struct Case {
    const char* what;
    StandinSocket::Serve serve;
  };
  const Case cases[] = {
      {"never answers", [](int) { std::this_thread::sleep_for(1500ms); }},
      {"closes at once", [](int) {}},
      {"wrong magic", answering(frame(sway::GET_TREE, "{}", "i4-ipc"))},
      {"answer to another type", answering(frame(1, "{}"))},
      {"cut short", answering(frame(sway::GET_TREE, "{\"nodes\": []}").substr(0, 20))},
      {"huge length", answering(frame(sway::GET_TREE, "").replace(6, 4, "\xff\xff\xff\x7f", 4))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StandinSocket sock(c.serve);
    std::optional<std::string> r;
    double took = seconds([&] { r = sway::request(sock.path(), sway::GET_TREE, "", 500ms); });
    EXPECT_FALSE(r);
    EXPECT_LT(took, 1.0);
  }
  EXPECT_FALSE(sway::request("/nonexistent/sway.sock", sway::GET_TREE, "", 500ms));
  EXPECT_FALSE(sway::request(std::string(200, 'x'), sway::GET_TREE, "", 500ms));
}

TEST(WlrootsProvider, SwayWindowsAppIsTheProcessNameElseTheAppId) {
  struct Case {
    const char* what;
    std::string node;
    std::string app;
  };
  const std::string me = process_name(::getpid());
  const Case cases[] = {
      {"known process", R"({"type": "con", "name": "T", "focused": true, "pid": )" +
                            std::to_string(::getpid()) + R"(, "app_id": "org.x", "shell": "xdg_shell"})",
       me},
      {"process gone", R"({"type": "con", "name": "T", "focused": true, "pid": 999999999, "app_id": "org.x", "shell": "xdg_shell"})",
       "org.x"},
      {"no pid", R"({"type": "con", "name": "T", "focused": true, "app_id": "org.x", "shell": "xdg_shell"})",
       "org.x"},
      {"XWayland without a pid", R"({"type": "con", "name": "T", "focused": true, "shell": "xwayland",
         "window_properties": {"class": "Gimp"}})",
       "Gimp"},
      {"nothing to go by", R"({"type": "con", "name": "T", "focused": true, "shell": "xdg_shell"})",
       "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StandinSocket sock(answering(frame(sway::GET_TREE, tree_with(c.node))));
    ::setenv("SWAYSOCK", sock.path().c_str(), 1);
    WlrootsProvider provider(true);
    auto w = provider.get_active_window();
    ASSERT_TRUE(w);
    EXPECT_EQ(w->app(), c.app);
    EXPECT_EQ(w->title(), "T");
  }
  ::setenv("SWAYSOCK", "/nonexistent/sway-ipc.sock", 1);
  EXPECT_FALSE(WlrootsProvider(true).get_active_window());
  ::unsetenv("SWAYSOCK");
}

TEST(KwinScript, OnlyABusNameGoesIntoTheScript) {
  const std::string tmpl = testutil::read_file(std::string(ZEMTALLY_SOURCE_DIR) + "/packaging/kwin/zemtally-focus.js");
  ASSERT_EQ(tmpl.find(kwin::SCRIPT_MARKER), tmpl.rfind(kwin::SCRIPT_MARKER));
  auto ok = kwin::script_for(tmpl, ":1.42");
  ASSERT_TRUE(ok);
  EXPECT_NE(ok->find("var agent = \":1.42\";"), std::string::npos);
  EXPECT_EQ(ok->find(kwin::SCRIPT_MARKER), std::string::npos);
  for (const char* bad : {"", "\"; callDBus(\"x\"); \"", ":1.2\n", "a b", "name\\"})
    EXPECT_FALSE(kwin::script_for(tmpl, bad)) << bad;
  EXPECT_FALSE(kwin::script_for("no marker here", ":1.42"));
}

TEST(KdeProvider, WithoutASessionBusEveryAnswerIsNeutralAndQuick) {
  testutil::TempDir dir;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + dir.str() + "/no-bus").c_str(), 1);
  ::setenv("WAYLAND_DISPLAY", (dir.str() + "/no-wayland").c_str(), 1);
  auto t = std::chrono::steady_clock::now();
  {
    KdeProvider p;
    EXPECT_FALSE(p.get_active_window());
    EXPECT_EQ(p.get_idle_seconds(), 0.0);
    EXPECT_FALSE(p.capture());
    EXPECT_FALSE(grab_kwin_screen());
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t, 2s);
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::unsetenv("WAYLAND_DISPLAY");
}
