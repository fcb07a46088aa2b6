// The Linux backend against a real X display: Xvfb, a window manager, xterm
// windows, and the real xdotool, xprop and xprintidle (or scripts standing in
// for them, first on PATH). The tools' tests ask through the tools; the X server's own answers
// are held against the tools' in the same session.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "platform/backend.h"
#include "platform/linux/x11/x11.h"
#include "testutil.h"
#include "xserver.h"

using namespace zemtally::platform;
using zemtally::platform::x11::X11Provider;
using zemtally::platform::x11::X11Query;
using namespace std::chrono_literals;
using testutil::ToolDir;
using testutil::XServer;

namespace zemtally::platform {
void PrintTo(const ActiveWindow& w, std::ostream* os) {
  // A long title is shown by its start and its size.
  std::string title = w.title().size() > 300 ? w.title().substr(0, 300) + "... (" +
                                                   std::to_string(w.title().size()) + " bytes)"
                                             : w.title();
  *os << "ActiveWindow(" << w.app() << ", \"" << title << "\", "
      << (w.pid() ? std::to_string(*w.pid()) : "no pid") << ")";
}
}  // namespace zemtally::platform

namespace {

class LinuxBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    real_path_ = std::getenv("PATH");
    x_ = std::make_unique<XServer>();
    x_->use_in_this_process();
  }
  void TearDown() override { ::setenv("PATH", real_path_.c_str(), 1); }

  // Only the fake tools, then only the named real ones.
  void path_with(const std::vector<std::string>& real_tools) {
    for (const auto& t : real_tools) only_.link(t);
    ::setenv("PATH", (fakes_.str() + ":" + only_.str()).c_str(), 1);
  }
  // The fake tools first, then everything else.
  void fakes_first() { ::setenv("PATH", (fakes_.str() + ":" + real_path_).c_str(), 1); }
  void xprop_set(const std::string& id, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"xprop", "-id", id};
    argv.insert(argv.end(), args.begin(), args.end());
    ASSERT_EQ(testutil::run(argv, x_->env()).status, 0);
  }

  std::string real_path_;
  std::unique_ptr<XServer> x_;
  ToolDir fakes_, only_;
  X11Provider backend_{X11Query::tools};
};

}  // namespace

TEST_F(LinuxBackendTest, XdotoolAnswersTheFocusedWindow) {
  auto first = x_->open_xterm("zt-first-window");
  auto w = get_active_window();
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(*w, ActiveWindow("xterm", "zt-first-window", first.process->pid()));
  EXPECT_EQ(backend_name(), "linux");

  auto second = x_->open_xterm("zt-second");
  // Titles are UTF-8 text; bytes that are not (here Latin-1) become U+FFFD.
  ASSERT_EQ(testutil::run({"xdotool", "set_window", "--name", "Caf\xC3\xA9 \xE9 tab", second.id}, x_->env()).status, 0);
  w = backend_.get_active_window();
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(*w, ActiveWindow("xterm", "Caf\xC3\xA9 \xEF\xBF\xBD tab", second.process->pid()));
  EXPECT_EQ(X11Provider::active_via_xdotool_(), w);
}

TEST_F(LinuxBackendTest, XdotoolWindowWithoutProcessIdIsUnknownWithItsTitle) {
  auto win = x_->open_xterm("zt-no-pid");
  xprop_set(win.id, {"-remove", "_NET_WM_PID"});
  EXPECT_EQ(backend_.get_active_window(), ActiveWindow("unknown", "zt-no-pid"));
}

TEST_F(LinuxBackendTest, XpropAnswersWhenXdotoolIsMissing) {
  auto win = x_->open_xterm("zt-xprop");
  path_with({"xprop", "xprintidle"});
  // xterm names itself through WM_NAME only: no title on this path.
  EXPECT_EQ(backend_.get_active_window(), ActiveWindow("xterm", "", win.process->pid()));

  xprop_set(win.id, {"-f", "_NET_WM_NAME", "8u", "-set", "_NET_WM_NAME", "say \"hi\" = ok"});
  // The quotes around the value go; escapes inside it stay as the tool prints them.
  EXPECT_EQ(backend_.get_active_window(), ActiveWindow("xterm", "say \\\"hi\\\" = ok", win.process->pid()));

  // Without a process id the class name is the application.
  xprop_set(win.id, {"-remove", "_NET_WM_PID"});
  EXPECT_EQ(backend_.get_active_window(), ActiveWindow("XTerm", "say \\\"hi\\\" = ok"));
}

TEST_F(LinuxBackendTest, FailingXdotoolFallsBackToXprop) {
  auto win = x_->open_xterm("zt-fallback");
  fakes_.script("xdotool", "echo 'XGetWindowProperty failed' >&2; exit 1");
  fakes_first();
  EXPECT_EQ(backend_.get_active_window(), ActiveWindow("xterm", "", win.process->pid()));
}

TEST_F(LinuxBackendTest, NoToolsOrNoDisplayAnswerNothing) {
  auto win = x_->open_xterm("zt-none");
  path_with({});
  EXPECT_FALSE(backend_.get_active_window().has_value());
  EXPECT_EQ(backend_.get_idle_seconds(), 0.0);

  ::setenv("PATH", real_path_.c_str(), 1);
  ASSERT_TRUE(backend_.get_active_window().has_value());
  ::unsetenv("DISPLAY");
  EXPECT_FALSE(backend_.get_active_window().has_value());
  EXPECT_EQ(backend_.get_idle_seconds(), 0.0);
  ::setenv("DISPLAY", ":59999", 1);
  EXPECT_FALSE(backend_.get_active_window().has_value());
  EXPECT_EQ(backend_.get_idle_seconds(), 0.0);
}

TEST_F(LinuxBackendTest, HangingToolsAreCutOffAfterOneSecond) {
  auto win = x_->open_xterm("zt-hang");
  fakes_.script("xdotool", "sleep 30");
  fakes_.script("xprintidle", "sleep 30");
  fakes_first();
  auto start = std::chrono::steady_clock::now();
  auto w = backend_.get_active_window();
  auto took = std::chrono::steady_clock::now() - start;
  // getactivewindow hangs and is killed; the xprop path then answers.
  EXPECT_EQ(w, ActiveWindow("xterm", "", win.process->pid()));
  EXPECT_GE(took, 950ms);
  EXPECT_LT(took, 4s);

  start = std::chrono::steady_clock::now();
  EXPECT_EQ(backend_.get_idle_seconds(), 0.0);
  took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 950ms);
  EXPECT_LT(took, 4s);
}

TEST_F(LinuxBackendTest, IdleTimeGrowsAndDropsOnInput) {
  auto win = x_->open_xterm("zt-idle");
  ASSERT_EQ(testutil::run({"xdotool", "mousemove", "5", "5"}, x_->env()).status, 0);
  std::this_thread::sleep_for(1500ms);
  double idle = get_idle_seconds();
  EXPECT_GE(idle, 1.4);
  EXPECT_LT(idle, 30.0);
  ASSERT_EQ(testutil::run({"xdotool", "mousemove", "50", "60"}, x_->env()).status, 0);
  EXPECT_LT(get_idle_seconds(), 0.5);
}

TEST_F(LinuxBackendTest, IdleOutputMustBeWholeMilliseconds) {
  struct Case {
    const char* script;
    double seconds;
  } cases[] = {
      {"echo 1500", 1.5},         {"printf ' 2000\\n\\n'", 2.0}, {"echo 0", 0.0},
      {"echo -5", 0.0},           {"echo 1.5", 0.0},             {"true", 0.0},
      {"echo abc", 0.0},          {"echo 1500; exit 1", 0.0},    {"echo '1 500'", 0.0},
  };
  fakes_first();
  for (const auto& c : cases) {
    fakes_.script("xprintidle", c.script);
    EXPECT_EQ(backend_.get_idle_seconds(), c.seconds) << c.script;
  }
}

TEST_F(LinuxBackendTest, ProcessIdsWithoutAProcessGiveUnknown) {
  // The tools name a process that does not exist: the class name is not used.
  fakes_.script("xdotool", R"(case "$1" in
  getactivewindow) echo 123 ;;
  getwindowname) echo '  Some title  ' ;;
  getwindowpid) echo 2147480000 ;;
esac)");
  fakes_.script("xprop", R"(case "$1" in
  -root) echo '_NET_ACTIVE_WINDOW(WINDOW): window id # 0x7b' ;;
  -id) [ "$2" = 0x7b ] || exit 1
       echo '_NET_WM_NAME(UTF8_STRING) = "From xprop"'
       echo '_NET_WM_PID(CARDINAL) = 2147480000'
       echo 'WM_CLASS(STRING) = "inst", "Klass"' ;;
esac)");
  fakes_first();
  EXPECT_EQ(backend_.get_active_window(), ActiveWindow("unknown", "Some title", 2147480000));
  EXPECT_EQ(X11Provider::active_via_xprop_(), ActiveWindow("unknown", "From xprop", 2147480000));

  // "getactivewindow" with empty output: no window on that path.
  fakes_.script("xdotool", "exit 0");
  EXPECT_FALSE(X11Provider::active_via_xdotool_().has_value());
  EXPECT_EQ(backend_.get_active_window(), ActiveWindow("unknown", "From xprop", 2147480000));
}

namespace {

// Properties and windows made straight over xcb, big ones included (xcb turns to BIG-REQUESTS
// by itself), as a client of the display would make them.
class Props {
 public:
  explicit Props(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
    if (xcb_connection_has_error(c_)) throw std::runtime_error("no connection to " + display);
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
  }
  ~Props() { xcb_disconnect(c_); }
  std::uint32_t root() const { return root_; }
  xcb_atom_t atom(const std::string& name) {
    auto* r = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr);
    xcb_atom_t a = r ? r->atom : 0;
    free(r);
    return a;
  }
  void text(std::uint32_t w, const std::string& prop, const std::string& type, const std::string& bytes) {
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, atom(prop), atom(type), 8,
                        static_cast<std::uint32_t>(bytes.size()), bytes.data());
    sync();
  }
  void cards(std::uint32_t w, const std::string& prop, const std::string& type,
             const std::vector<std::uint32_t>& v) {
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, atom(prop), atom(type), 32,
                        static_cast<std::uint32_t>(v.size()), v.data());
    sync();
  }
  void remove(std::uint32_t w, const std::string& prop) {
    xcb_delete_property(c_, w, atom(prop));
    sync();
  }
  std::uint32_t window() {
    std::uint32_t w = xcb_generate_id(c_);
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, root_, 10, 10, 200, 100, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
    sync();
    return w;
  }
  void destroy(std::uint32_t w) {
    xcb_destroy_window(c_, w);
    sync();
  }
  void sync() { free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

 private:
  xcb_connection_t* c_;
  std::uint32_t root_ = 0;
};

std::string repeat(const std::string& s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Locale variables set for this process and the tools it starts, put back at the end.
class LocaleFor {
 public:
  explicit LocaleFor(const char* lc_all) {
    if (const char* v = std::getenv("LC_ALL")) old_ = v;
    ::setenv("LC_ALL", lc_all, 1);
  }
  ~LocaleFor() {
    if (old_) {
      ::setenv("LC_ALL", old_->c_str(), 1);
    } else {
      ::unsetenv("LC_ALL");
    }
  }

 private:
  std::optional<std::string> old_;
};

class NativeAgainstToolsTest : public ::testing::Test {
 protected:
  // The same question both ways, at the same moment; the cases' expected answers guard against
  // both being wrong the same way where the answer is plain.
  std::optional<ActiveWindow> same_answer(const std::string& what) {
    // As a tick asks: the idle time first, which sends the window's requests along with its own.
    native_.get_idle_seconds();
    auto n = native_.get_active_window();
    auto t = tools_.get_active_window();
    EXPECT_EQ(n, t) << what;
    return n;
  }
  X11Provider native_{X11Query::native};
  X11Provider tools_{X11Query::tools};
};

}  // namespace

TEST_F(NativeAgainstToolsTest, WindowsUnderAWindowManager) {
  XServer x;
  x.use_in_this_process();
  LocaleFor locale("C.UTF-8");
  auto term = x.open_xterm("zt-table");
  const auto id = static_cast<std::uint32_t>(std::stoul(term.id));
  const std::int64_t pid = term.process->pid();
  Props p(x.display());

  EXPECT_EQ(same_answer("xterm's own WM_NAME"), ActiveWindow("xterm", "zt-table", pid));

  struct Case {
    const char* what;
    std::function<void()> change;
    std::optional<std::string> title;  // what both must say, where it is plain
  } cases[] = {
      {"non-ASCII _NET_WM_NAME",
       [&] { p.text(id, "_NET_WM_NAME", "UTF8_STRING", "Caf\xC3\xA9 \xE2\x80\x93 \xE6\x97\xA5\xE6\x9C\xAC \"q\" \\ x"); },
       "Caf\xC3\xA9 \xE2\x80\x93 \xE6\x97\xA5\xE6\x9C\xAC \"q\" \\ x"},
      {"_NET_WM_NAME of type STRING in Latin-1", [&] { p.text(id, "_NET_WM_NAME", "STRING", "Caf\xE9 bar"); },
       "Caf\xEF\xBF\xBD bar"},
      {"a title with NUL, CR LF and white space around it",
       [&] { p.text(id, "_NET_WM_NAME", "UTF8_STRING", std::string("  one\r\ntwo\rthree \0after", 25)); },
       "one\ntwo\nthree"},
      {"a title of white space", [&] { p.text(id, "_NET_WM_NAME", "UTF8_STRING", " \t "); }, ""},
      {"only a Latin-1 WM_NAME",
       [&] {
         p.remove(id, "_NET_WM_NAME");
         p.text(id, "WM_NAME", "STRING", "Caf\xE9 \xBD");
       },
       "Caf\xEF\xBF\xBD \xEF\xBF\xBD"},
      {"only a compound-text WM_NAME",
       [&] { p.text(id, "WM_NAME", "COMPOUND_TEXT", "Caf\xE9 \x1B$(BF|K\\\x1B(B \x1B-F\xD9\xEC"); }, std::nullopt},
      {"an empty _NET_WM_NAME beside WM_NAME",
       [&] {
         p.text(id, "WM_NAME", "STRING", "from WM_NAME");
         p.text(id, "_NET_WM_NAME", "UTF8_STRING", "");
       },
       "from WM_NAME"},
      {"no _NET_WM_PID",
       [&] {
         p.text(id, "_NET_WM_NAME", "UTF8_STRING", "no pid");
         p.remove(id, "_NET_WM_PID");
       },
       "no pid"},
      {"_NET_WM_PID 0", [&] { p.cards(id, "_NET_WM_PID", "CARDINAL", {0}); }, "no pid"},
      {"_NET_WM_PID beyond a C int", [&] { p.cards(id, "_NET_WM_PID", "CARDINAL", {0xfffffff0u}); }, "no pid"},
      {"a 1 MB title",
       [&] {
         p.cards(id, "_NET_WM_PID", "CARDINAL", {static_cast<std::uint32_t>(pid)});
         p.text(id, "_NET_WM_NAME", "UTF8_STRING", repeat("\xC3\xA4 tab ", 1 << 17));
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    c.change();
    auto w = same_answer(c.what);
    ASSERT_TRUE(w.has_value()) << c.what;
    if (c.title) {
      EXPECT_EQ(w->title(), *c.title) << c.what;
    }
  }
  EXPECT_EQ(same_answer("1 MB")->title().size(), (1u << 17) * 7 - 1);

  // The active window named on the root is gone (closed between two questions), then none.
  std::uint32_t gone = p.window();
  p.destroy(gone);
  p.cards(p.root(), "_NET_ACTIVE_WINDOW", "WINDOW", {gone});
  EXPECT_EQ(same_answer("a closed active window"), ActiveWindow("unknown", ""));
  p.cards(p.root(), "_NET_ACTIVE_WINDOW", "WINDOW", {0});
  EXPECT_EQ(same_answer("no active window"), std::nullopt);

  // The window manager's own answer once the terminal has closed.
  auto second = x.open_xterm("zt-second");
  EXPECT_EQ(same_answer("the second terminal"), ActiveWindow("xterm", "zt-second", second.process->pid()));
  second.process->kill(SIGKILL);
  second.process->wait(5s);
  for (int i = 0; i < 100 && x.active_window() == second.id; ++i) std::this_thread::sleep_for(50ms);
  same_answer("after the active terminal closed");
}

TEST_F(NativeAgainstToolsTest, WindowManagerThatDoesNotAnnounceTheActiveWindow) {
  // No window manager: the root's properties are set here. Without _NET_SUPPORTED xdotool
  // refuses, and xprop's path answers from what the root names.
  XServer x(XServer::Options{.window_manager = false});
  x.use_in_this_process();
  Props p(x.display());
  EXPECT_EQ(same_answer("no _NET_ACTIVE_WINDOW at all"), std::nullopt);

  const std::uint32_t w = p.window();
  p.cards(p.root(), "_NET_ACTIVE_WINDOW", "WINDOW", {w});
  const auto self = static_cast<std::uint32_t>(::getpid());
  struct Case {
    const char* what;
    std::function<void()> change;
  } cases[] = {
      {"nothing but the window", [] {}},
      {"only WM_NAME", [&] { p.text(w, "WM_NAME", "STRING", "ignored here"); }},
      {"class without a process id", [&] { p.text(w, "WM_CLASS", "STRING", std::string("inst\0Klass\0", 11)); }},
      {"a class of one name", [&] { p.text(w, "WM_CLASS", "STRING", std::string("solo\0", 5)); }},
      {"a class with a comma and quotes", [&] { p.text(w, "WM_CLASS", "STRING", std::string("a\0b, \"c\"\0", 9)); }},
      {"an empty class name", [&] { p.text(w, "WM_CLASS", "STRING", std::string("a\0\0", 3)); }},
      {"a non-ASCII title with escapes",
       [&] { p.text(w, "_NET_WM_NAME", "UTF8_STRING", "Caf\xC3\xA9 \"q\" \\ tab\there\nnew\x01 \x7F \xC2\x85"); }},
      {"a title that is not UTF-8", [&] { p.text(w, "_NET_WM_NAME", "UTF8_STRING", "a\xC3" "b \xFF"); }},
      {"a title with a tail too long", [&] { p.text(w, "_NET_WM_NAME", "UTF8_STRING", "a\x80"); }},
      {"an overlong encoding", [&] { p.text(w, "_NET_WM_NAME", "UTF8_STRING", "a\xC0\x80"); }},
      {"a Latin-1 title of type STRING", [&] { p.text(w, "_NET_WM_NAME", "STRING", "Caf\xE9 \"x\""); }},
      {"a title cut at NUL", [&] { p.text(w, "_NET_WM_NAME", "UTF8_STRING", std::string("before\0after", 12)); }},
      {"the test's own process id", [&] { p.cards(w, "_NET_WM_PID", "CARDINAL", {self}); }},
      {"process id 0", [&] { p.cards(w, "_NET_WM_PID", "CARDINAL", {0}); }},
      {"pieces between NULs", [&] { p.text(w, "_NET_WM_NAME", "UTF8_STRING", std::string("a\0\0b\xC3\0c\0", 8)); }},
      {"a title beyond xprop's 500000 bytes",
       [&] { p.text(w, "_NET_WM_NAME", "UTF8_STRING", repeat("a\"\\", 200000)); }},
      {"a long non-ASCII title within xprop's buffer",
       [&] { p.text(w, "_NET_WM_NAME", "STRING", repeat("\xE9", 120000)); }},
  };
  for (const char* locale : {"C.UTF-8", "C"}) {
    LocaleFor l(locale);
    p.remove(w, "_NET_WM_NAME");
    p.remove(w, "_NET_WM_PID");
    p.remove(w, "WM_CLASS");
    for (const auto& c : cases) {
      c.change();
      EXPECT_TRUE(same_answer(std::string(c.what) + " in " + locale).has_value()) << c.what;
    }
  }
  p.remove(w, "_NET_WM_PID");
  p.text(w, "WM_CLASS", "STRING", std::string("inst\0Klass\0", 11));
  p.text(w, "_NET_WM_NAME", "UTF8_STRING", "say \"hi\"");
  EXPECT_EQ(same_answer("the plain case"), ActiveWindow("Klass", "say \\\"hi\\"));

  p.cards(p.root(), "_NET_ACTIVE_WINDOW", "WINDOW", {0});
  EXPECT_EQ(same_answer("active window 0"), std::nullopt);
  p.cards(p.root(), "_NET_ACTIVE_WINDOW", "CARDINAL", {w});
  EXPECT_EQ(same_answer("an active window of another type"), std::nullopt);
  std::uint32_t gone = p.window();
  p.destroy(gone);
  p.cards(p.root(), "_NET_ACTIVE_WINDOW", "WINDOW", {gone});
  EXPECT_EQ(same_answer("a closed active window"), std::nullopt);

  // Announced in _NET_SUPPORTED: xdotool's path, which takes WM_NAME too.
  p.cards(p.root(), "_NET_SUPPORTED", "ATOM", {p.atom("_NET_WM_NAME"), p.atom("_NET_ACTIVE_WINDOW")});
  p.cards(p.root(), "_NET_ACTIVE_WINDOW", "WINDOW", {w});
  p.remove(w, "_NET_WM_NAME");
  EXPECT_EQ(same_answer("announced"), ActiveWindow("unknown", "ignored here"));
}

TEST_F(NativeAgainstToolsTest, IdleTimeAsXprintidleTellsIt) {
  XServer x;
  x.use_in_this_process();
  ASSERT_TRUE(x.xdotool({"mousemove", "5", "5"}));
  std::this_thread::sleep_for(1200ms);
  double n = native_.get_idle_seconds();
  double t = tools_.get_idle_seconds();
  EXPECT_GE(n, 1.1);
  EXPECT_NEAR(n, t, 0.3);
  ASSERT_TRUE(x.xdotool({"mousemove", "50", "60"}));
  n = native_.get_idle_seconds();
  t = tools_.get_idle_seconds();
  EXPECT_LT(n, 0.5);
  EXPECT_NEAR(n, t, 0.3);
}

namespace {

// An Xvfb of this test's own on a display number it chooses, so the same display can be
// started again after it went away.
class OwnXvfb {
 public:
  OwnXvfb(int number, std::vector<std::string> extra) {
    std::vector<std::string> argv = {"Xvfb", ":" + std::to_string(number), "-nolisten", "tcp",
                                     "-screen", "0", "640x480x24"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    child_ = std::make_unique<testutil::Child>(argv);
    const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
    for (int i = 0; i < 200; ++i) {
      if (xcb_connection_t* c = xcb_connect((":" + std::to_string(number)).c_str(), nullptr)) {
        bool ok = !xcb_connection_has_error(c);
        xcb_disconnect(c);
        if (ok) return;
      }
      std::this_thread::sleep_for(25ms);
    }
    throw std::runtime_error("Xvfb did not start on :" + std::to_string(number));
  }
  ~OwnXvfb() { stop(); }
  void stop() {
    if (!child_) return;
    child_->kill(SIGTERM);
    child_->wait(5s);
    child_.reset();
  }
  int pid() const { return child_->pid(); }

  static int free_number() {
    for (int n = 300 + ::getpid() % 400;; ++n) {
      struct stat st {};
      if (::stat(("/tmp/.X" + std::to_string(n) + "-lock").c_str(), &st) != 0 &&
          ::stat(("/tmp/.X11-unix/X" + std::to_string(n)).c_str(), &st) != 0)
        return n;
    }
  }

 private:
  std::unique_ptr<testutil::Child> child_;
};

}  // namespace

TEST(NativeX11, ServerGoneHungAndBackAndNoScreenSaver) {
  const int n = OwnXvfb::free_number();
  const std::string display = ":" + std::to_string(n);
  ::setenv("DISPLAY", display.c_str(), 1);
  ToolDir fakes;
  fakes.script("xprintidle", "echo 4242");
  const std::string real_path = std::getenv("PATH");
  ::setenv("PATH", (fakes.str() + ":" + real_path).c_str(), 1);
  X11Provider native(X11Query::native);
  {
    // Without MIT-SCREEN-SAVER the idle time is the tool's; the window is still the server's.
    OwnXvfb x(n, {"-extension", "MIT-SCREEN-SAVER"});
    EXPECT_EQ(native.get_idle_seconds(), 4.242);
  }
  {
    OwnXvfb x(n, {});
    EXPECT_LT(native.get_idle_seconds(), 30.0);
    EXPECT_NE(native.get_idle_seconds(), 4.242);

    // A server that stops answering costs at most the time-out, and nothing is asked of the
    // tools meanwhile: the display answered before.
    ::kill(x.pid(), SIGSTOP);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(native.get_active_window().has_value());
    EXPECT_EQ(native.get_idle_seconds(), 0.0);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, 3500ms);
    ::kill(x.pid(), SIGCONT);
    std::this_thread::sleep_for(100ms);
    EXPECT_NE(native.get_idle_seconds(), 4.242);
    EXPECT_NE(native.get_idle_seconds(), 0.0);

    // Gone: the neutral answer, quickly.
    x.stop();
    start = std::chrono::steady_clock::now();
    EXPECT_FALSE(native.get_active_window().has_value());
    EXPECT_EQ(native.get_idle_seconds(), 0.0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  }
  {
    // Back on the same display: asked again (a new server counts its idle time from its start).
    OwnXvfb x(n, {});
    std::this_thread::sleep_for(200ms);
    EXPECT_NE(native.get_idle_seconds(), 0.0);
    EXPECT_NE(native.get_idle_seconds(), 4.242);
  }
  ::setenv("PATH", real_path.c_str(), 1);
}
