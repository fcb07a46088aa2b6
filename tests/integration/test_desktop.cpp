// The desktop modules for real: the Tk and GTK sign-in windows and the countdown overlay on a
// private Xvfb display, driven with xdotool, looked at with xwininfo and screen grabs, and
// loaded through the core's loader by desktop_harness.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "testutil.h"
#include "xserver.h"

namespace fs = std::filesystem;
using namespace testutil;
using namespace std::chrono_literals;

namespace {

const std::string TITLE = "zemtally \xE2\x80\x94 Sign in";
const std::string EMPTY_FIELDS = "Enter your username and password.";

const Rgb BRAND_GREEN = rgb_hex(0x0B7A4B);
const Rgb TK_BACKGROUND = rgb_hex(0xE8F3EC);
const Rgb CARD_WHITE = rgb_hex(0xFFFFFF);
const Rgb CARD_BORDER = rgb_hex(0xD5E5DB);
const Rgb MAGENTA = rgb_hex(0xFF00FF);

fs::path mark_png() { return fs::path(ZEMTALLY_SOURCE_DIR) / "src/ui/assets/zem-mark.png"; }

void save_shot(const Screenshot& s, const std::string& name) {
  s.save_png(fs::path(ZEMTALLY_BUILD_DIR) / "test-screenshots" / (name + ".png"));
}

// A harness process and a cursor over its output lines.
class Harness {
 public:
  Harness(std::vector<std::string> args, const ProcOptions& opt, bool packaged = false)
      : child_(with_bin(std::move(args), packaged), opt) {}

  // Waits for `needle` in the output after what earlier calls consumed.
  bool expect(const std::string& needle, std::chrono::milliseconds timeout = 15s) {
    const std::string& out = child_.output();
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      size_t at = out.find(needle, pos_);
      if (at != std::string::npos) {
        pos_ = at + needle.size();
        return true;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "no \"" << needle << "\" in:\n" << out.substr(pos_);
        return false;
      }
      child_.read_until("\x01never\x01", 100ms);
    }
  }
  // Output not yet consumed, after letting the window settle.
  std::string rest(std::chrono::milliseconds settle = 300ms) {
    child_.read_until("\x01", settle);
    return child_.output().substr(pos_);
  }
  int wait() { return child_.wait(15s); }

 private:
  static std::vector<std::string> with_bin(std::vector<std::string> args, bool packaged) {
    args.insert(args.begin(), packaged ? DESKTOP_HARNESS_PACKAGED : DESKTOP_HARNESS);
    return args;
  }
  Child child_;
  size_t pos_ = 0;
};

class Desktop : public ::testing::Test {
 protected:
  // The sign-in windows keep their own size and place under matchbox. It recognises them by
  // a WM_NAME in Latin-1 or UTF-8 bytes only, which GTK does not write; the GTK window gets a
  // display without a window manager, where GTK places it itself.
  static void SetUpTestSuite() {
    wm_ = new XServer(XServer::Options{.height = 1024, .dialog_titles = {TITLE}});
    bare_ = new XServer(XServer::Options{.height = 1024, .window_manager = false});
    x_ = wm_;
  }
  static void TearDownTestSuite() {
    delete wm_;
    delete bare_;
    wm_ = bare_ = x_ = nullptr;
  }
  void SetUp() override { x_ = wm_; }
  static ProcOptions on_display() {
    ProcOptions o;
    o.env = x_->env().env;
    return o;
  }
  static bool type(const std::string& text) { return x_->xdotool({"type", "--delay", "40", text}); }
  static bool key(const std::string& k) { return x_->xdotool({"key", k}); }
  // Waits until the window is mapped and has settled; returns its id.
  static uint32_t window() {
    auto id = x_->find_window(TITLE);
    EXPECT_TRUE(id.has_value()) << "no window titled " << TITLE;
    std::this_thread::sleep_for(700ms);
    // Without a window manager nobody hands out the keyboard focus.
    if (id && x_ == bare_) x_->xdotool({"windowfocus", "--sync", std::to_string(*id)});
    return id.value_or(0);
  }
  static XServer* x_;
  static XServer* wm_;
  static XServer* bare_;
};
XServer* Desktop::x_ = nullptr;
XServer* Desktop::wm_ = nullptr;
XServer* Desktop::bare_ = nullptr;

// A solid magenta image twice as wide as high, to see how a window scales its logo.
fs::path wide_png(const TempDir& dir) {
  Screenshot img;
  img.width = 200;
  img.height = 100;
  img.pixels.assign(200 * 100, MAGENTA);
  fs::path p = dir / "wide.png";
  img.save_png(p);
  return p;
}

struct Rect {
  int x, y, w, h;
};

// The button: the box around the brand green below the fields.
Rect green_box(const Screenshot& s, const XServer::Rect& g) {
  int x0 = g.x + g.width, y0 = g.y + g.height, x1 = -1, y1 = -1;
  for (int y = g.y + 250; y < g.y + g.height; ++y)
    for (int x = g.x; x < g.x + g.width; ++x)
      if (s.at(x, y) == BRAND_GREEN) x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
  return {x0, y0, std::max(0, x1 - x0 + 1), std::max(0, y1 - y0 + 1)};
}

// Pixels of the error line's red, anti-aliased text included.
int reddish(const Screenshot& s, const XServer::Rect& g) {
  int n = 0;
  for (int y = g.y; y < g.y + g.height; ++y)
    for (int x = g.x; x < g.x + g.width; ++x) {
      Rgb c = s.at(x, y);
      if (c.r > 150 && c.g < 140 && c.b < 130 && c.r - c.g > 60) ++n;
    }
  return n;
}

}  // namespace

TEST(DesktopCore, CoreExecutableLinksNoToolkit) {
  auto r = run({"ldd", agent_bin()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(std::regex_search(r.out, std::regex(R"(lib(gtk|gdk|tk|tcl)[-0-9.])")))
      << "the agent links a toolkit:\n" << r.out;
}

TEST(DesktopCore, LoaderFindsModulesNextToBinaryAndInInstalledTree) {
  // Build tree: the harness sits next to the agent, and so do the modules.
  auto r = run({DESKTOP_HARNESS, "probe"});
  fs::path here = fs::path(DESKTOP_HARNESS).parent_path();
  EXPECT_NE(r.out.find("PACKAGED 0\nRESOURCES -\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("MODULE zemtally-gtk.so OK " + (here / "zemtally-gtk.so").string()), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("MODULE zemtally-tk.so OK " + (here / "zemtally-tk.so").string()), std::string::npos) << r.out;

  // Installed tree: <prefix>/bin next to <prefix>/lib/zemtally.
  TempDir root;
  auto inst = run({CMAKE_COMMAND, "--install", ZEMTALLY_BUILD_DIR, "--component", "desktop", "--prefix", root.str()});
  ASSERT_EQ(inst.status, 0) << inst.out << inst.err;
  fs::create_directories(root / "bin");
  fs::copy_file(DESKTOP_HARNESS, root / "bin/desktop_harness");
  auto p = run({(root / "bin/desktop_harness").string(), "probe"});
  fs::path lib = root / "lib/zemtally";
  EXPECT_NE(p.out.find("MODULE zemtally-gtk.so OK " + (lib / "zemtally-gtk.so").string()), std::string::npos) << p.out;
  EXPECT_NE(p.out.find("MODULE zemtally-tk.so OK " + (lib / "zemtally-tk.so").string()), std::string::npos) << p.out;
}

TEST_F(Desktop, WaysCannotStartWithoutModulesOrDisplay) {
  TempDir empty, broken;
  // A file that dlopen refuses stands for a module whose toolkit is missing.
  write_file(broken / "zemtally-tk.so", "not a shared object");
  write_file(broken / "zemtally-gtk.so", "not a shared object");
  struct Case {
    std::string name;
    std::map<std::string, std::optional<std::string>> env;
    std::string tk_kind;
    std::string tk_message;
  } cases[] = {
      {"empty module folder", {{"ZEMTALLY_MODULE_DIR", empty.str()}}, "LoadError", "zemtally-tk.so not found"},
      {"unloadable modules", {{"ZEMTALLY_MODULE_DIR", broken.str()}}, "LoadError", "zemtally-tk.so"},
      {"no display", {{"DISPLAY", std::nullopt}}, "TclError", "no display name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcOptions opt = on_display();
    for (const auto& [k, v] : c.env) opt.env[k] = v;
    auto tk = run({DESKTOP_HARNESS, "tk"}, opt);
    EXPECT_NE(tk.out.find("RESULT cannot_start kind=" + c.tk_kind + " message="), std::string::npos) << tk.out;
    EXPECT_NE(tk.out.find(c.tk_message), std::string::npos) << tk.out;
    auto gtk = run({DESKTOP_HARNESS, "gtk"}, opt);
    EXPECT_EQ(gtk.out, "RESULT cannot_start\n") << gtk.err;
    auto ov = run({DESKTOP_HARNESS, "overlay", "3"}, opt);
    EXPECT_EQ(ov.out.rfind("RESULT shown=0", 0), 0u) << ov.out;
  }
}

TEST_F(Desktop, PackagedBuildFindsItsFilesAndSignsInThroughTkOnly) {
  // The core's loader compiled as in the packaged build, laid out as the package installs it.
  TempDir root;
  auto inst = run({CMAKE_COMMAND, "--install", ZEMTALLY_BUILD_DIR, "--component", "desktop", "--prefix", root.str()});
  ASSERT_EQ(inst.status, 0) << inst.out << inst.err;
  fs::create_directories(root / "bin");
  fs::copy_file(DESKTOP_HARNESS_PACKAGED, root / "bin/desktop_harness");
  const std::string bin = (root / "bin/desktop_harness").string();
  ProcOptions opt = on_display();
  opt.env["ZEMTALLY_MODULE_DIR"] = std::nullopt;

  // The resource directory and the modules, both found from the executable.
  auto q = run({bin, "probe"}, opt);
  EXPECT_NE(q.out.find("PACKAGED 1\nRESOURCES " + (root / "share/zemtally").string() + "\n"), std::string::npos)
      << q.out;
  EXPECT_NE(q.out.find("MODULE zemtally-tk.so OK " + (root / "lib/zemtally/zemtally-tk.so").string()),
            std::string::npos) << q.out;
  // Never the GTK window or the overlay, display and modules present.
  auto gtk = run({bin, "gtk"}, opt);
  EXPECT_EQ(gtk.out, "RESULT cannot_start\n");
  auto ov = run({bin, "overlay", "3"}, opt);
  EXPECT_EQ(ov.out.rfind("RESULT shown=0", 0), 0u) << ov.out;
  // The Tk window it does use: without a display the installed module is loaded and Tk itself
  // answers, not the loader.
  opt.env["DISPLAY"] = std::nullopt;
  auto tk = run({bin, "tk"}, opt);
  EXPECT_NE(tk.out.find("RESULT cannot_start kind=TclError message="), std::string::npos) << tk.out;
}

// ---- Every row whole: the logo, a long error, a larger font scale ----------------------------

namespace {

// A connection error that wraps to three lines or more at 280 pixels.
const std::string LONG_ERROR =
    "Failed to connect to tracking.example.com port 443 after 30002 ms: Connection timed out "
    "while the proxy kept the request";

struct Box {
  int x = 0, y = 0, w = 0, h = 0;
  bool mapped = false;
  int bottom() const { return y + h; }
  int right() const { return x + w; }
};

Box box_of(XServer& x, const XServer::ChildWindow& c) {
  XServer::Rect r = x.geometry(c.id);
  return {r.x, r.y, r.width, r.height, c.mapped};
}

bool inside(const Box& in, const Box& out, int margin = 0) {
  return in.x >= out.x + margin && in.y >= out.y + margin && in.right() <= out.right() - margin &&
         in.bottom() <= out.bottom() - margin;
}

// The Tk window's card and rows, found in the X window tree (each Tk widget has a window of its
// own): the card holds logo, title, subtitle and the form, the form seven rows.
struct TkRows {
  Box window, card;
  std::vector<Box> rows;  // logo, title, subtitle, then the form's seven
  Box form;
};

std::optional<TkRows> tk_rows(XServer& x, uint32_t top) {
  std::vector<uint32_t> todo = {top};
  while (!todo.empty()) {
    uint32_t w = todo.back();
    todo.pop_back();
    auto kids = x.children(w);
    if (kids.size() == 4) {
      auto form = x.children(kids[3].id);
      if (form.size() == 7) {
        TkRows r;
        XServer::Rect g = x.geometry(top);
        r.window = {g.x, g.y, g.width, g.height, true};
        XServer::Rect c = x.geometry(w);
        r.card = {c.x, c.y, c.width, c.height, true};
        for (int i = 0; i < 3; ++i) r.rows.push_back(box_of(x, kids[i]));
        r.form = box_of(x, kids[3]);
        for (const auto& f : form) r.rows.push_back(box_of(x, f));
        return r;
      }
    }
    for (const auto& k : kids) todo.push_back(k.id);
  }
  return std::nullopt;
}

// What Tk itself asks for these rows on this display: wish lays out the same widgets.
struct TkNeeds {
  int note_h = 0, button_h = 0, error_h = 0, note_w = 0;
};

TkNeeds tk_needs(XServer& x, const std::string& error) {
  TempDir dir;
  write_file(dir / "needs.tcl",
             "wm withdraw .\n"
             "label .note -text {Same username and password as the web dashboard} -font {Sans 8}\n"
             "button .b -text {Sign in & start tracking} -font {Sans 11 bold} -relief flat -pady 10\n"
             "label .e -text [lindex $argv 0] -wraplength 280 -font {Sans 9}\n"
             "puts \"[winfo reqheight .note] [winfo reqheight .b] [winfo reqheight .e] [winfo reqwidth .note]\"\n"
             "exit\n");
  ProcOptions o;
  o.env = x.env().env;
  auto r = run({"wish", (dir / "needs.tcl").string(), error}, o);
  TkNeeds n;
  std::istringstream in(r.out);
  in >> n.note_h >> n.button_h >> n.error_h >> n.note_w;
  EXPECT_GT(n.note_h, 0) << r.out << r.err;
  return n;
}

void expect_rows_whole(const TkRows& r, const TkNeeds& need, bool with_error) {
  EXPECT_TRUE(inside(r.card, r.window, 1));
  for (size_t i = 0; i < r.rows.size(); ++i) {
    SCOPED_TRACE("row " + std::to_string(i));
    const Box& b = r.rows[i];
    EXPECT_TRUE(b.mapped);
    EXPECT_GT(b.h, 0);
    EXPECT_TRUE(inside(b, r.card, 1)) << b.x << "," << b.y << " " << b.w << "x" << b.h << " in card " << r.card.x
                                      << "," << r.card.y << " " << r.card.w << "x" << r.card.h;
    if (i > 0) {
      EXPECT_GE(b.y, r.rows[i - 1].bottom());  // one below the other
    }
  }
  EXPECT_TRUE(inside(r.form, r.card, 1));
  // The rows that were squeezed or cut: the error line, the button, the footnote.
  EXPECT_EQ(r.rows[8].h, need.button_h);
  EXPECT_EQ(r.rows[9].h, need.note_h);
  EXPECT_GE(r.rows[9].w, need.note_w);
  if (with_error) {
    EXPECT_EQ(r.rows[7].h, need.error_h);
  }
}

}  // namespace

TEST_F(Desktop, TkWindowLayoutAndSignIn) {
  Harness h({"tk", "--logo", mark_png().string(), "--answer", "fail", "--answer", "fail:Account locked",
             "--answer", "raise:connection refused", "--answer", "slow", "--answer", "ok"},
            on_display());
  uint32_t id = window();
  ASSERT_NE(id, 0u);
  XServer::Rect g = x_->geometry(id);
  // 400x460 around a 340x400 card, grown as the rows need (the logo, the screen's resolution).
  auto rows = tk_rows(*x_, id);
  ASSERT_TRUE(rows.has_value());
  const Box& card = rows->card;
  EXPECT_GE(g.width, 400);
  EXPECT_GE(g.height, 460);
  EXPECT_EQ(g.width, card.w + 60);
  EXPECT_EQ(g.height, card.h + 60);
  EXPECT_EQ(g.x, (x_->width() - g.width) / 2);
  EXPECT_EQ(g.y, (x_->height() - g.height) / 2);

  Screenshot s = x_->screenshot();
  save_shot(s, "tk-window");
  EXPECT_EQ(s.at(g.x + 5, g.y + 5), TK_BACKGROUND);
  EXPECT_EQ(s.at(g.x + g.width - 5, g.y + g.height - 5), TK_BACKGROUND);
  // The card, centred, with its one-pixel border.
  EXPECT_NEAR(card.x - g.x, 30, 1);
  EXPECT_NEAR(card.y - g.y, 30, 1);
  EXPECT_EQ(s.at(card.x, card.y + 200), CARD_BORDER);
  EXPECT_EQ(s.at(card.right() - 1, card.y + 200), CARD_BORDER);
  EXPECT_EQ(s.at(card.x + 200, card.y), CARD_BORDER);
  EXPECT_EQ(s.at(card.x + 200, card.bottom() - 1), CARD_BORDER);
  EXPECT_EQ(s.at(card.x - 1, card.y + 200), TK_BACKGROUND);
  EXPECT_EQ(s.at(card.x + 10, card.y + 10), CARD_WHITE);
  // The logo (the brand mark is a green disc) at the top, the green button below the fields.
  EXPECT_GT(s.count(BRAND_GREEN, g.x + 150, g.y + 40, 100, 100), 900);
  EXPECT_GT(s.count(BRAND_GREEN, g.x + 50, g.y + 250, 300, 170), 250 * 25);
  EXPECT_EQ(reddish(s, g), 0);

  // Return in the empty username moves to the password; Return there refuses empty fields.
  ASSERT_TRUE(key("Return"));
  ASSERT_TRUE(key("Return"));
  h.expect("MSG []\nMSG [" + EMPTY_FIELDS + "]\n");
  // A username of spaces is empty too.
  ASSERT_TRUE(key("shift+Tab"));
  ASSERT_TRUE(type("   "));
  ASSERT_TRUE(key("Return"));
  ASSERT_TRUE(type("secret"));
  ASSERT_TRUE(key("Return"));
  h.expect("MSG []\nMSG [" + EMPTY_FIELDS + "]\n");
  s = x_->screenshot();
  EXPECT_GT(reddish(s, g), 100);
  EXPECT_EQ(h.rest().find("SUBMIT"), std::string::npos);

  // The username is trimmed, the password sent as typed, and nothing in it runs as script.
  ASSERT_TRUE(key("shift+Tab"));
  ASSERT_TRUE(type("alice  "));
  ASSERT_TRUE(key("Return"));
  ASSERT_TRUE(type(" $[exit 3]{x}\"; "));
  ASSERT_TRUE(key("Return"));
  const std::string sent = "SUBMIT [alice] [secret $[exit 3]{x}\"; ]\n";
  h.expect(sent + "MSG [Sign-in failed \xE2\x80\x94 check credentials]\n");
  s = x_->screenshot();
  save_shot(s, "tk-window-refused");
  EXPECT_GT(reddish(s, g), 100);
  EXPECT_GT(s.count(BRAND_GREEN, g.x + 50, g.y + 250, 300, 170), 250 * 25);  // button back

  ASSERT_TRUE(key("Return"));
  h.expect("MSG []\n" + sent + "MSG [Account locked]\n");
  ASSERT_TRUE(key("Return"));
  h.expect("MSG []\n" + sent + "MSG [Could not reach server: connection refused]\n");
  // While the exchange runs the button is disabled: its white text turns grey.
  Rect button = green_box(s, g);
  EXPECT_GT(s.count(CARD_WHITE, button.x, button.y, button.w, button.h), 100);
  ASSERT_TRUE(key("Return"));
  h.expect(sent);
  std::this_thread::sleep_for(500ms);
  s = x_->screenshot();
  save_shot(s, "tk-window-busy");
  EXPECT_EQ(s.count(CARD_WHITE, button.x, button.y, button.w, button.h), 0);
  EXPECT_GT(s.count(BRAND_GREEN, button.x, button.y, button.w, button.h), button.w * button.h / 2);
  h.expect("MSG [Sign-in failed \xE2\x80\x94 check credentials]\n");
  std::this_thread::sleep_for(300ms);
  s = x_->screenshot();
  EXPECT_GT(s.count(CARD_WHITE, button.x, button.y, button.w, button.h), 100);
  ASSERT_TRUE(key("Return"));
  h.expect("MSG []\n" + sent + "RESULT closed signed_in=1\n");
  EXPECT_EQ(h.wait(), 0);
}

TEST_F(Desktop, TkWindowLogoOrZemAndClosing) {
  TempDir dir;
  fs::path wide = wide_png(dir);
  fs::path junk = dir / "junk.png";
  write_file(junk, "this is not an image");
  struct Case {
    std::string name;
    std::optional<fs::path> logo;
    int magenta;  // exactly 64x64 when the logo is shown
    bool zem;
  } cases[] = {
      {"wide image stretched to 64x64", wide, 64 * 64, false},
      {"unreadable image", junk, 0, true},
      {"no logo", std::nullopt, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"tk"};
    if (c.logo) args.insert(args.end(), {"--logo", c.logo->string()});
    Harness h(args, on_display());
    uint32_t id = window();
    ASSERT_NE(id, 0u);
    XServer::Rect g = x_->geometry(id);
    Screenshot s = x_->screenshot();
    save_shot(s, "tk-logo-" + std::to_string(&c - cases));
    EXPECT_EQ(s.count(MAGENTA, g.x, g.y, 400, 460), c.magenta);
    // "ZEM" in the brand green, where the logo would be.
    int green = s.count(BRAND_GREEN, g.x + 100, g.y + 40, 200, 100);
    if (c.zem) {
      EXPECT_GT(green, 30);
      EXPECT_LT(green, 1500);
    } else {
      EXPECT_EQ(green, 0);
    }
    x_->request_close(id);
    h.expect("RESULT closed signed_in=0\n");
    EXPECT_EQ(h.wait(), 0);
  }
}

TEST_F(Desktop, GtkWindowLayoutAndSignIn) {
  x_ = bare_;
  TempDir dir;
  Harness h({"gtk", "--logo", wide_png(dir).string(), "--answer", "fail", "--answer", "fail:Nope", "--answer",
             "raise:boom", "--answer", "ok"},
            on_display());
  uint32_t id = window();
  ASSERT_NE(id, 0u);
  XServer::Rect g = x_->geometry(id);
  EXPECT_EQ(g.width, 400);
  EXPECT_EQ(g.height, 480);
  EXPECT_EQ(g.x, (x_->width() - 400) / 2);
  EXPECT_EQ(g.y, (x_->height() - 480) / 2);
  Screenshot s = x_->screenshot();
  save_shot(s, "gtk-window");
  // The logo keeps its proportions: 64x32.
  EXPECT_EQ(s.count(MAGENTA, g.x, g.y, 400, 480), 64 * 32);

  // Enter in the username does nothing: what follows still goes to the username.
  ASSERT_TRUE(type("  bob"));
  ASSERT_TRUE(key("Return"));
  ASSERT_TRUE(type("  "));
  ASSERT_TRUE(key("Tab"));
  ASSERT_TRUE(key("Return"));
  h.expect("MSG [" + EMPTY_FIELDS + "]\n");
  EXPECT_EQ(h.rest().find("SUBMIT"), std::string::npos);
  ASSERT_TRUE(type("pa ss$[x] "));
  ASSERT_TRUE(key("Return"));
  const std::string sent = "SUBMIT [bob] [pa ss$[x] ]\n";
  h.expect(sent + "MSG [Sign-in failed]\n");
  ASSERT_TRUE(key("Return"));
  h.expect(sent + "MSG [Nope]\n");
  ASSERT_TRUE(key("Return"));
  h.expect(sent + "MSG [boom]\n");
  ASSERT_TRUE(key("Return"));
  h.expect(sent + "RESULT closed signed_in=1\n");
  EXPECT_EQ(h.wait(), 0);
}

TEST_F(Desktop, ClosingGtkWindowThenTkWindowInOneProcess) {
  // The order the sign-in tries them in; an unreadable logo leaves the GTK window without one.
  x_ = bare_;
  TempDir dir;
  fs::path junk = dir / "junk.png";
  write_file(junk, "this is not an image");
  Harness h({"gtk+tk", "--logo", junk.string(), "--answer", "ok"}, on_display());
  uint32_t id = window();
  ASSERT_NE(id, 0u);
  EXPECT_EQ(x_->geometry(id).height, 480);
  x_->request_close(id);
  h.expect("RESULT closed signed_in=0\n");
  // Then the Tk window, signed in from.
  for (int i = 0; i < 50 && x_->geometry(id).height == 480; ++i) std::this_thread::sleep_for(100ms);
  id = window();
  ASSERT_NE(id, 0u);
  EXPECT_EQ(x_->geometry(id).height, 460);
  ASSERT_TRUE(type("carol"));
  ASSERT_TRUE(key("Return"));
  ASSERT_TRUE(type("pw"));
  ASSERT_TRUE(key("Return"));
  h.expect("SUBMIT [carol] [pw]\nRESULT closed signed_in=1\n");
  EXPECT_EQ(h.wait(), 0);
}

// The exchange runs apart from the window: while the server holds its answer the window still
// draws and hears its keys, Escape ends the wait at once (the request given up, the form back),
// and closing the window ends it too, with nothing signed in and no answer after it.
TEST_F(Desktop, WindowsAnswerWhileTheServerHoldsItsAnswer) {
  for (const std::string which : {"tk", "gtk"}) {
    SCOPED_TRACE(which);
    x_ = which == "gtk" ? bare_ : wm_;
    Harness h({which, "--logo", mark_png().string(), "--answer", "hold", "--answer", "hold"},
              on_display());
    uint32_t id = window();
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(type("alice"));
    ASSERT_TRUE(key("Tab"));
    ASSERT_TRUE(type("secret"));
    ASSERT_TRUE(key("Return"));
    h.expect("SUBMIT [alice] [secret]\n");
    std::this_thread::sleep_for(1500ms);
    save_shot(x_->screenshot(), which + "-window-waiting");
    EXPECT_EQ(h.rest(100ms).find("STOPPED"), std::string::npos);

    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(key("Escape"));
    h.expect("STOPPED\n", 3s);
    h.expect("MSG [Sign-in cancelled.]\n", 3s);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    // The form is back: a new attempt goes out, and the window's close ends that wait too.
    ASSERT_TRUE(key("Return"));
    h.expect("SUBMIT [alice] [secret]\n");
    std::this_thread::sleep_for(500ms);
    t0 = std::chrono::steady_clock::now();
    x_->request_close(id);
    h.expect("STOPPED\n", 3s);
    h.expect("RESULT closed signed_in=0\n", 3s);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_EQ(h.wait(), 0);
    EXPECT_EQ(h.rest(100ms).find("MSG"), std::string::npos);
  }
}

// The same wait at 120 dpi: the busy window is looked at, not measured.
TEST_F(Desktop, WindowsWaitingAt120Dpi) {
  // The GTK window on a display without a window manager, as above.
  XServer hi(XServer::Options{.height = 1024, .dialog_titles = {TITLE}, .dpi = 120});
  XServer hi_bare(XServer::Options{.height = 1024, .window_manager = false, .dpi = 120});
  XServer* before = x_;
  for (const std::string which : {"tk", "gtk"}) {
    SCOPED_TRACE(which);
    x_ = which == "gtk" ? &hi_bare : &hi;
    ProcOptions o = on_display();
    o.env["GDK_DPI_SCALE"] = "1.25";  // GTK takes its scale from its settings, not the screen's
    Harness h({which, "--logo", mark_png().string(), "--answer", "hold"}, o);
    uint32_t id = window();
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(type("a.very.long.username@example.com"));
    ASSERT_TRUE(key("Tab"));
    ASSERT_TRUE(type("secret"));
    ASSERT_TRUE(key("Return"));
    h.expect("SUBMIT [a.very.long.username@example.com] [secret]\n");
    std::this_thread::sleep_for(1000ms);
    save_shot(x_->screenshot(), which + "-window-waiting-120dpi");
    x_->request_close(id);
    h.expect("STOPPED\n", 3s);
    EXPECT_EQ(h.wait(), 0);
  }
  x_ = before;
}

TEST_F(Desktop, OverlayLooksRightMidCount) {
  Harness h({"overlay", "5"}, on_display());
  ASSERT_TRUE(h.expect("TICK 5 "));
  ASSERT_TRUE(h.expect("TICK 4 "));
  std::this_thread::sleep_for(300ms);
  Screenshot s = x_->screenshot();
  save_shot(s, "overlay");
  int w = x_->width(), hgt = x_->height();
  // The translucent dark green over the (black) desktop, everywhere outside the content.
  for (auto [px, py] : {std::pair{5, 5}, {w - 5, hgt - 5}, {w / 2, 20}}) {
    Rgb c = s.at(px, py);
    EXPECT_NEAR(c.r, 5, 3);
    EXPECT_NEAR(c.g, 31, 3);
    EXPECT_NEAR(c.b, 22, 3);
  }
  // The disc: at least 240 pixels across, centred horizontally.
  int disc = s.count(BRAND_GREEN, 0, 0, w, hgt);
  EXPECT_GT(disc, static_cast<int>(0.9 * M_PI * 120 * 120));
  int minx = w, maxx = 0;
  for (int y = 0; y < hgt; ++y)
    for (int x = 0; x < w; ++x)
      if (s.at(x, y) == BRAND_GREEN) minx = std::min(minx, x), maxx = std::max(maxx, x);
  EXPECT_GE(maxx - minx + 1, 238);
  EXPECT_NEAR((minx + maxx) / 2.0, w / 2.0, 2.0);

  EXPECT_TRUE(h.expect("RESULT shown=1 "));
  EXPECT_EQ(h.wait(), 0);
}

TEST_F(Desktop, OverlayTicksAndCloses) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
  } cases[] = {
      {"own loop, a tick that throws", {"overlay", "5", "--tick-throws", "3"}},
      {"handed to a loop on another thread", {"overlay", "2", "--under-loop"}},
      {"one second", {"overlay", "1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run([&] {
      std::vector<std::string> a = {DESKTOP_HARNESS};
      a.insert(a.end(), c.args.begin(), c.args.end());
      return a;
    }(), on_display());
    int seconds = std::stoi(c.args[1]);
    std::regex tick(R"(TICK (\d+) ms=(\d+) thread=(\w+)\n)");
    std::vector<std::pair<int, long>> ticks;
    for (std::sregex_iterator it(r.out.begin(), r.out.end(), tick), end; it != end; ++it) {
      ticks.emplace_back(std::stoi((*it)[1]), std::stol((*it)[2]));
      EXPECT_EQ((*it)[3], "countdown");
    }
    ASSERT_EQ(ticks.size(), static_cast<size_t>(seconds)) << r.out;
    for (int i = 0; i < seconds; ++i) {
      EXPECT_EQ(ticks[i].first, seconds - i);
      if (i > 0) {
        long gap = ticks[i].second - ticks[i - 1].second;
        EXPECT_GE(gap, 950);
        EXPECT_LE(gap, 1600);
      }
    }
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex(R"(RESULT shown=1 ms=(\d+))"))) << r.out;
    long closed_after_last = std::stol(m[1]) - ticks.back().second;
    EXPECT_GE(closed_after_last, 750);
    EXPECT_LE(closed_after_last, 1500);
  }
}


TEST(DesktopLayout, TkCardShowsEveryRowAtEachDpi) {
  for (int dpi : {96, 120}) {
    SCOPED_TRACE("dpi " + std::to_string(dpi));
    XServer x(XServer::Options{.height = 1024, .dialog_titles = {TITLE}, .dpi = dpi});
    ProcOptions opt;
    opt.env = x.env().env;
    TkNeeds need = tk_needs(x, "Could not reach server: " + LONG_ERROR);
    Harness h({"tk", "--logo", mark_png().string(), "--answer", "raise:" + LONG_ERROR}, opt);
    auto id = x.find_window(TITLE);
    ASSERT_TRUE(id.has_value());
    std::this_thread::sleep_for(700ms);
    auto rows = tk_rows(x, *id);
    ASSERT_TRUE(rows.has_value());
    expect_rows_whole(*rows, need, false);
    // Never smaller than designed; centred in the window, with the same margin around it.
    EXPECT_GE(rows->card.w, 340);
    EXPECT_GE(rows->card.h, 400);
    EXPECT_EQ(rows->window.w, rows->card.w + 60) << rows->card.x - rows->window.x;
    EXPECT_EQ(rows->window.h, rows->card.h + 60) << rows->card.y - rows->window.y;
    EXPECT_NEAR(rows->card.x - rows->window.x, 30, 1);
    EXPECT_NEAR(rows->card.y - rows->window.y, 30, 1);
    EXPECT_EQ(rows->window.x, (x.width() - rows->window.w) / 2);
    EXPECT_EQ(rows->window.y, (x.height() - rows->window.h) / 2);
    x.screenshot().save_png(fs::path(ZEMTALLY_BUILD_DIR) / "test-screenshots" /
                            ("tk-logo-" + std::to_string(dpi) + "dpi.png"));

    ASSERT_TRUE(x.xdotool({"type", "--delay", "40", "alice"}));
    ASSERT_TRUE(x.xdotool({"key", "Return"}));
    ASSERT_TRUE(x.xdotool({"type", "--delay", "40", "pw"}));
    ASSERT_TRUE(x.xdotool({"key", "Return"}));
    ASSERT_TRUE(h.expect("MSG [Could not reach server: " + LONG_ERROR + "]\n"));
    std::this_thread::sleep_for(700ms);
    auto after = tk_rows(x, *id);
    ASSERT_TRUE(after.has_value());
    EXPECT_GE(need.error_h, 3 * need.note_h);  // three lines or more
    expect_rows_whole(*after, need, true);
    EXPECT_EQ(after->window.y, rows->window.y);  // grown in place
    EXPECT_EQ(after->window.h, after->card.h + 60);
    EXPECT_NEAR(after->card.y - after->window.y, 30, 1);
    x.screenshot().save_png(fs::path(ZEMTALLY_BUILD_DIR) / "test-screenshots" /
                            ("tk-error-" + std::to_string(dpi) + "dpi.png"));
    x.request_close(*id);
    ASSERT_TRUE(h.expect("RESULT closed signed_in=0\n"));
    EXPECT_EQ(h.wait(), 0);
  }
}

TEST_F(Desktop, OverlappingCountdownsEachEndOnTimeUnderOneOverlay) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
  } cases[] = {
      {"each on its own thread", {"overlays", "5", "2000"}},
      {"a second episode 1 s after the first", {"overlays", "5", "1000"}},
      {"handed to a loop on another thread", {"overlays", "5", "1500", "--under-loop"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(c.args, on_display());
    // Sample the screen while both count: never more than one overlay window.
    size_t most = 0;
    bool seen = false;
    auto t0 = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - t0 < 9s) {
      size_t n = x_->windows_of_class("desktop_harness").size();
      most = std::max(most, n);
      seen = seen || n > 0;
      if (h.rest(100ms).find("DONE B") != std::string::npos) break;
    }
    EXPECT_EQ(h.wait(), 0);
    std::string out = h.rest(0ms);
    EXPECT_TRUE(seen);
    EXPECT_EQ(most, 1u);
    EXPECT_TRUE(x_->windows_of_class("desktop_harness").empty()) << "an overlay stays on screen";
    // Each counts 5 to 1 a second apart from its own start, closes 800 ms after its 1 and
    // only then ends.
    for (std::string id : {"A", "B"}) {
      SCOPED_TRACE("countdown " + id);
      std::vector<std::pair<int, long>> ticks;
      std::regex tick("TICK " + id + R"( (\d+) ms=(\d+)\n)");
      for (std::sregex_iterator it(out.begin(), out.end(), tick), end; it != end; ++it)
        ticks.emplace_back(std::stoi((*it)[1]), std::stol((*it)[2]));
      ASSERT_EQ(ticks.size(), 5u) << out;
      for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(ticks[i].first, 5 - i);
        EXPECT_NEAR(ticks[i].second, 1000 * i, 600) << out;
      }
      std::smatch m;
      ASSERT_TRUE(std::regex_search(out, m, std::regex("DONE " + id + R"( shown=1 ms=(\d+))"))) << out;
      long done = std::stol(m[1]);
      EXPECT_GE(done - ticks.back().second, 750) << out;
      EXPECT_GE(done, 4700) << out;
      EXPECT_LE(done, 6000) << out;
    }
  }
}

TEST(DesktopLayout, GtkWindowShowsEveryRowAtEachScale) {
  // GTK takes its font resolution from the desktop's settings, not from the X screen: the
  // scale stands for a 120 dpi desktop.
  for (auto [dpi, scale] : {std::pair{96, "1"}, std::pair{120, "1.25"}}) {
    SCOPED_TRACE("dpi " + std::to_string(dpi));
    XServer x(XServer::Options{.height = 1024, .window_manager = false, .dpi = dpi});
    ProcOptions opt;
    opt.env = x.env().env;
    opt.env["GDK_DPI_SCALE"] = scale;
    Harness h({"gtk", "--logo", mark_png().string(), "--answer", "fail:" + LONG_ERROR}, opt);
    auto id = x.find_window(TITLE);
    ASSERT_TRUE(id.has_value());
    std::this_thread::sleep_for(700ms);
    x.xdotool({"windowfocus", "--sync", std::to_string(*id)});
    auto check = [&](const std::string& name) {
      XServer::Rect g = x.geometry(*id);
      EXPECT_GE(g.width, 400);
      EXPECT_GE(g.height, 480);
      Screenshot s = x.screenshot();
      s.save_png(fs::path(ZEMTALLY_BUILD_DIR) / "test-screenshots" / (name + "-" + std::to_string(dpi) + "dpi.png"));
      // Every row inside the window: its 28-pixel margins hold nothing but the background.
      Rgb bg = s.at(g.x + 2, g.y + 2);
      int top = g.height, bottom = -1;
      for (int yy = 0; yy < g.height; ++yy)
        for (int xx = 0; xx < g.width; ++xx)
          if (!(s.at(g.x + xx, g.y + yy) == bg)) {
            top = std::min(top, yy);
            bottom = std::max(bottom, yy);
            EXPECT_TRUE(xx >= 24 && xx < g.width - 24) << name << ": content at " << xx << "," << yy;
          }
      EXPECT_GE(top, 24) << name;
      EXPECT_LT(bottom, g.height - 24) << name;
      return g;
    };
    XServer::Rect before = check("gtk-logo");
    ASSERT_TRUE(x.xdotool({"type", "--delay", "40", "alice"}));
    ASSERT_TRUE(x.xdotool({"key", "Tab"}));
    ASSERT_TRUE(x.xdotool({"type", "--delay", "40", "pw"}));
    ASSERT_TRUE(x.xdotool({"key", "Return"}));
    ASSERT_TRUE(h.expect("MSG [" + LONG_ERROR + "]\n"));
    std::this_thread::sleep_for(700ms);
    XServer::Rect after = check("gtk-error");
    EXPECT_EQ(after.width, before.width);
    x.request_close(*id);
    ASSERT_TRUE(h.expect("RESULT closed signed_in=0\n"));
    EXPECT_EQ(h.wait(), 0);
  }
}
