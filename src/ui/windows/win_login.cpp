/*
 * Shows a modal sign-in window built from an in-memory dialog template and returns whether the
 * employee signed in. login_dialog fills the template, then DialogBoxIndirectParamW passes the
 * Dialog to dialog_proc, which stores it at WM_INITDIALOG and forwards messages to it. Submitting
 * hands the credentials to a SubmitRunner thread, which posts WM_LOGIN_ANSWER so that answered
 * takes the result on the window's own thread. Escape and closing cancel a pending wait, and
 * WM_DESTROY drops the runner before the window goes.
 */
#include "ui/windows/win_login.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "capture/rgba.h"
#include "platform/windows/text_utf16.h"
#include "support/text.h"
#include "ui/login_ui.h"
#include "ui/logo.h"
#include "ui/windows/win_gdi.h"

namespace zemtally::ui::windows {

using platform::windows::to_utf16;
using platform::windows::to_utf8;

namespace {

// Control IDs run from 101 upward. The sign-in button uses the standard IDOK, which the dialog
// manager sends for Enter.
enum : WORD {
  ID_LOGO_IMAGE = 101,
  ID_LOGO_TEXT,
  ID_TITLE,
  ID_SUBTITLE,
  ID_USER_CAPTION,
  ID_USER,
  ID_PASS_CAPTION,
  ID_PASS,
  ID_ERROR,
  ID_FOOTNOTE,
};

// draw_button paints this constant with DT_NOPREFIX, so the single & shows as written. The
// template gives the control its own text as "&&".
constexpr const wchar_t* BUTTON_TEXT = L"Sign in & start tracking";
constexpr const wchar_t* BUSY_TEXT = L"Signing in\u2026";
constexpr const char* EMPTY_TEXT = "Enter your username and password.";
constexpr const char* FAILED_TEXT = "Sign-in failed \u2014 check credentials";
constexpr const char* CANCELLED_TEXT = "Sign-in cancelled.";

// Posted by the submit's thread once its answer is ready.
constexpr UINT WM_LOGIN_ANSWER = WM_APP + 1;

constexpr COLORREF WINDOW_BG = RGB(0xE8, 0xF3, 0xEC);
constexpr COLORREF CARD_BG = RGB(0xFF, 0xFF, 0xFF);
constexpr COLORREF CARD_BORDER = RGB(0xD5, 0xE5, 0xDB);
constexpr COLORREF BUTTON_BG = RGB(0x0B, 0x7A, 0x4B);
constexpr COLORREF BUTTON_PRESSED = RGB(0x09, 0x66, 0x3F);
constexpr COLORREF BUTTON_DISABLED = RGB(0x6A, 0xA8, 0x8C);

// Sizes at 96 dpi, as the Linux window has them.
constexpr int WINDOW_W = 400, CARD_W = 340, CARD_MIN_H = 400, MARGIN = 30, FORM_PAD = 28;
// The PNG is scaled to this size once, and px then scales that size again for the screen's dpi.
constexpr int LOGO = 64;

// An in-memory dialog template: the dialog, then its controls, each on a 4-byte boundary.
class Template {
 public:
  // The DLGTEMPLATE fields come in this order: style, extended style, control count, position and
  // size, menu, class and title. The point size and face that DS_SETFONT requires follow them.
  explicit Template(const wchar_t* title) {
    dword(WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | DS_MODALFRAME | DS_SETFONT);
    dword(WS_EX_APPWINDOW | WS_EX_CONTROLPARENT);
    count_at_ = words_.size();
    word(0);                    // controls, counted as they come
    for (int i = 0; i < 4; ++i) word(0);  // placed in pixels once shown
    word(0);                    // no menu
    word(0);                    // the standard dialog class
    text(title);
    word(9);
    text(L"MS Shell Dlg");
  }
  void control(WORD atom, WORD id, DWORD style, const wchar_t* title, DWORD ex_style = 0) {
    // Each control entry must start on a 4-byte boundary. The vector's storage starts aligned, so
    // one padding word after an odd count is enough.
    if (words_.size() % 2) word(0);
    dword(style | WS_CHILD | WS_VISIBLE);
    dword(ex_style);
    for (int i = 0; i < 4; ++i) word(0);
    word(id);
    // 0xFFFF followed by an atom names a predefined class by ordinal: BUTTON_CLASS, EDIT_CLASS or
    // STATIC_CLASS.
    word(0xFFFF);
    word(atom);
    text(title);
    word(0);  // no creation data
    // Raises the count word that the constructor wrote as zero.
    ++words_[count_at_];
  }
  // The pointer stays valid while this Template lives and gets no more controls.
  const DLGTEMPLATE* get() const { return reinterpret_cast<const DLGTEMPLATE*>(words_.data()); }

 private:
  void word(WORD w) { words_.push_back(w); }
  void dword(DWORD d) {
    word(LOWORD(d));
    word(HIWORD(d));
  }
  void text(const wchar_t* s) {
    for (; *s; ++s) word(static_cast<WORD>(*s));
    word(0);
  }
  std::vector<WORD> words_;
  size_t count_at_ = 0;
};

constexpr WORD BUTTON_CLASS = 0x0080, EDIT_CLASS = 0x0081, STATIC_CLASS = 0x0082;

struct Dialog {
  std::optional<std::filesystem::path> logo_path;
  // These point at login_dialog's arguments, which live through the whole modal loop.
  const SubmitFn* submit = nullptr;
  const MessageFn* on_message = nullptr;
  // The exchange runs on its thread: the dialog goes on answering while the server takes its
  // time. Gone with the window (WM_DESTROY), so no answer reaches a closed dialog.
  std::unique_ptr<SubmitRunner> runner;
  HWND hwnd = nullptr;
  int dpi = 96;
  // True from submit until an answer, a cancel or a refused start. It blocks a second submit and
  // tells answered whether anyone still waits.
  bool busy = false;
  // This is what login_dialog returns. It is set by an ok answer, or by a cancel that found the
  // sign-in already saved.
  bool signed_in = false;
  bool has_logo = false;
  HBITMAP logo = nullptr;
  HFONT logo_font = nullptr, title_font = nullptr, subtitle_font = nullptr, caption_font = nullptr,
        field_font = nullptr, error_font = nullptr, button_font = nullptr, foot_font = nullptr;
  HBRUSH window_brush = nullptr, card_brush = nullptr;
  RECT card{};

  // Runs after DialogBoxIndirectParamW returns, once no control still uses these fonts, the bitmap
  // or the brushes.
  ~Dialog() {
    for (HFONT f : {logo_font, title_font, subtitle_font, caption_font, field_font, error_font,
                    button_font, foot_font})
      if (f) DeleteObject(f);
    if (logo) DeleteObject(logo);
    if (window_brush) DeleteObject(window_brush);
    if (card_brush) DeleteObject(card_brush);
  }

  // Scales a 96-dpi size to the screen: 28 at 144 dpi is 42.
  int px(int v) const { return MulDiv(v, dpi, 96); }
  HWND item(int id) const { return GetDlgItem(hwnd, id); }

  std::wstring text_of(int id) const {
    HWND h = item(id);
    const int n = GetWindowTextLengthW(h);
    std::wstring s(static_cast<size_t>(n) + 1, L'\0');
    // The length is only an upper bound, so the string keeps just what was actually copied.
    s.resize(static_cast<size_t>(GetWindowTextW(h, s.data(), n + 1)));
    return s;
  }

  // The height `text` takes in `font` within `width` pixels, wrapped at word boundaries.
  int text_height(HFONT font, const std::wstring& text, int width) const {
    HDC dc = GetDC(hwnd);
    HGDIOBJ old = SelectObject(dc, font);
    RECT r{0, 0, width, 0};
    // An empty text is measured as one space, so an empty error label still keeps one line's
    // height.
    const std::wstring measured = text.empty() ? L" " : text;
    DrawTextW(dc, measured.c_str(), -1, &r, DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX | DT_EDITCONTROL);
    SelectObject(dc, old);
    ReleaseDC(hwnd, dc);
    return r.bottom - r.top;
  }

  void init(HWND dlg) {
    hwnd = dlg;
    // The runner is made before anything can submit. Its callback only posts to the window,
    // leaving all window work to this thread.
    runner = std::make_unique<SubmitRunner>(*submit, [dlg] { PostMessageW(dlg, WM_LOGIN_ANSWER, 0, 0); });
    dpi = screen_dpi();
    logo_font = message_font(18, true);
    title_font = message_font(20, true);
    subtitle_font = message_font(10, false);
    caption_font = message_font(8, true);
    field_font = message_font(11, false);
    error_font = message_font(9, false);
    button_font = message_font(11, true);
    foot_font = message_font(8, false);
    window_brush = CreateSolidBrush(WINDOW_BG);
    card_brush = CreateSolidBrush(CARD_BG);
    const std::pair<int, HFONT> fonts[] = {
        {ID_LOGO_TEXT, logo_font},     {ID_TITLE, title_font},   {ID_SUBTITLE, subtitle_font},
        {ID_USER_CAPTION, caption_font}, {ID_USER, field_font},  {ID_PASS_CAPTION, caption_font},
        {ID_PASS, field_font},         {ID_ERROR, error_font},   {IDOK, button_font},
        {ID_FOOTNOTE, foot_font}};
    for (const auto& [id, font] : fonts) SendMessageW(item(id), WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
    SendMessageW(item(ID_PASS), EM_SETPASSWORDCHAR, L'\u2022', 0);
    SendMessageW(item(ID_USER), EM_SETLIMITTEXT, 256, 0);
    SendMessageW(item(ID_PASS), EM_SETLIMITTEXT, 256, 0);

    if (logo_path) {
      try {
        const image::RgbaImage img = image::resize_bicubic(image::read_png(logo_path->string()), LOGO, LOGO);
        logo = make_bitmap(img, px(LOGO), px(LOGO), CARD_BG);
      } catch (const std::exception&) {
        logo = nullptr;  // the text "ZEM" stands in
      }
    }
    // A file that fails to read and a bitmap that GDI refuses both leave the text logo. Only one
    // of the two logo controls stays visible.
    has_logo = logo != nullptr;
    if (has_logo) SendMessageW(item(ID_LOGO_IMAGE), STM_SETIMAGE, IMAGE_BITMAP, reinterpret_cast<LPARAM>(logo));
    ShowWindow(item(has_logo ? ID_LOGO_TEXT : ID_LOGO_IMAGE), SW_HIDE);

    // Centres the window on the work area. The username field then takes the focus, which is why
    // WM_INITDIALOG returns FALSE.
    layout(true);
    SetForegroundWindow(hwnd);
    SetFocus(item(ID_USER));
  }

  // Places every control in pixels for the screen's dpi and the texts shown, and sizes the
  // window to hold them: a long error grows the card instead of being cut.
  void layout(bool centre) {
    const int card_x = px(MARGIN), card_w = px(CARD_W);
    const int form_x = card_x + px(FORM_PAD), form_w = card_w - 2 * px(FORM_PAD);
    int y = px(MARGIN);
    const int card_top = y;
    // place puts a control at the running y and moves y below it, so the order of the calls is the
    // order down the card.
    auto place = [&](int id, int x, int w, int h) {
      SetWindowPos(item(id), nullptr, x, y, w, h, SWP_NOZORDER | SWP_NOACTIVATE);
      y += h;
    };
    auto line = [&](int id, HFONT font, int x, int w) {
      place(id, x, w, text_height(font, text_of(id), w));
    };
    y += px(28);
    if (has_logo) {
      place(ID_LOGO_IMAGE, card_x + (card_w - px(LOGO)) / 2, px(LOGO), px(LOGO));
    } else {
      line(ID_LOGO_TEXT, logo_font, form_x, form_w);
    }
    y += px(8);
    line(ID_TITLE, title_font, form_x, form_w);
    y += px(4);
    line(ID_SUBTITLE, subtitle_font, form_x, form_w);
    y += px(16);
    line(ID_USER_CAPTION, caption_font, form_x, form_w);
    // One line of field text, plus 6 pixels of padding and the sunken edge on each side.
    const int field_h = text_height(field_font, L"Ag", form_w) + 2 * px(6) + 2 * GetSystemMetrics(SM_CYEDGE);
    y += px(2);
    place(ID_USER, form_x, form_w, field_h);
    y += px(10);
    line(ID_PASS_CAPTION, caption_font, form_x, form_w);
    y += px(2);
    place(ID_PASS, form_x, form_w, field_h);
    y += px(8);
    line(ID_ERROR, error_font, form_x, form_w);
    y += px(6) + px(4);
    place(IDOK, form_x, form_w, text_height(button_font, L"Ag", form_w) + 2 * px(10));
    y += px(8);
    // The footnote may use the card's width: it wraps only where the font is wide.
    line(ID_FOOTNOTE, foot_font, card_x + px(10), card_w - 2 * px(10));
    y += px(20);
    // The card is never shorter than CARD_MIN_H: at 96 dpi, the client area is at least 30 + 400 +
    // 30 = 460 pixels high.
    const int card_h = std::max(y - card_top, px(CARD_MIN_H));
    card = {card_x, card_top, card_x + card_w, card_top + card_h};

    RECT want{0, 0, px(WINDOW_W), card_top + card_h + px(MARGIN)};
    const DWORD style = static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_STYLE));
    const DWORD ex = static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_EXSTYLE));
    // Turns the wanted client size into a window size that includes the current caption and frame.
    AdjustWindowRectEx(&want, style, FALSE, ex);
    const int w = want.right - want.left, h = want.bottom - want.top;
    RECT now{};
    GetWindowRect(hwnd, &now);
    RECT work{};
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    int x = now.left, top = now.top;
    // Only the first layout centres the window. Later ones keep it where it stands.
    if (centre) {
      x = work.left + (work.right - work.left - w) / 2;
      top = work.top + (work.bottom - work.top - h) / 2;
    }
    // Kept on the screen when it grows.
    if (top + h > work.bottom) top = std::max<int>(work.top, work.bottom - h);
    SetWindowPos(hwnd, nullptr, x, top, w, h, SWP_NOZORDER | SWP_NOACTIVATE);
    InvalidateRect(hwnd, nullptr, TRUE);
  }

  void set_error(const std::string& message) {
    SetWindowTextW(item(ID_ERROR), to_utf16(message).c_str());
    layout(false);
    // Every message goes to on_message when one is set, including the empty one that clears the
    // label.
    if (on_message && *on_message) (*on_message)(message);
  }

  void set_busy(bool on) {
    busy = on;
    HWND button = item(IDOK);
    SetWindowTextW(button, on ? BUSY_TEXT : BUTTON_TEXT);
    EnableWindow(button, on ? FALSE : TRUE);
    // RDW_UPDATENOW repaints at once, children included, so the owner-drawn button shows its new
    // text and colour.
    RedrawWindow(hwnd, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
  }

  void submit_now() {
    if (busy) return;
    // Enter in the username field moves on to the password, as in the Linux window.
    if (GetFocus() == item(ID_USER)) {
      SendMessageW(hwnd, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(item(ID_PASS)), TRUE);
      return;
    }
    // The username is trimmed, while the password is taken exactly as typed.
    const std::string username = text::trim(to_utf8(text_of(ID_USER)));
    const std::string password = to_utf8(text_of(ID_PASS));
    set_error("");
    if (username.empty() || password.empty()) {
      set_error(EMPTY_TEXT);
      return;
    }
    set_busy(true);
    try {
      // True when the thread was started. The answer then arrives as WM_LOGIN_ANSWER.
      if (runner->start(username, password)) return;
      set_busy(false);  // the last answer was not taken yet: it comes next
    } catch (const std::exception& e) {
      // An exception from starting is shown as a server that could not be reached.
      set_busy(false);
      set_error("Could not reach server: " + text::printable(e.what()));
    }
  }

  // The submit's answer, once its thread said it is ready.
  void answered() {
    auto answer = runner ? runner->take() : std::nullopt;
    // An answer that arrives after give_up is dropped, as is a missing one.
    if (!answer || !busy) return;
    if (answer->status == LoginAnswer::Status::ok) {
      signed_in = true;
      // login_dialog reads signed_in, not this return value.
      EndDialog(hwnd, 1);
      return;
    }
    set_busy(false);
    // A raised status shows the exception text, and cancelled shows its fixed line. Any other
    // failure shows its own message, or FAILED_TEXT when that is empty.
    if (answer->status == LoginAnswer::Status::raised)
      set_error("Could not reach server: " + text::printable(answer->message));
    else if (answer->status == LoginAnswer::Status::cancelled)
      set_error(CANCELLED_TEXT);
    else
      set_error(answer->message.empty() ? FAILED_TEXT : answer->message);
  }

  // Escape, or the window closed, while the server holds its answer: the wait ends at once.
  // True when the sign-in had been saved all the same.
  bool give_up() {
    if (!busy || !runner) return false;
    // cancel returns the answer there was. An ok status means the server had already accepted the
    // sign-in.
    const bool saved = runner->cancel().status == LoginAnswer::Status::ok;
    set_busy(false);
    return saved;
  }

  void paint() {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(hwnd, &ps);
    RECT client{};
    GetClientRect(hwnd, &client);
    FillRect(dc, &client, window_brush);
    HBRUSH border = CreateSolidBrush(CARD_BORDER);
    FillRect(dc, &card, border);
    DeleteObject(border);
    // The border brush fills the whole card and the white fill is inset by one pixel, which leaves
    // a 1-pixel border.
    RECT inner{card.left + 1, card.top + 1, card.right - 1, card.bottom - 1};
    FillRect(dc, &inner, card_brush);
    EndPaint(hwnd, &ps);
  }

  void draw_button(const DRAWITEMSTRUCT& d) {
    const bool disabled = d.itemState & ODS_DISABLED;
    const COLORREF bg = disabled ? BUTTON_DISABLED : (d.itemState & ODS_SELECTED) ? BUTTON_PRESSED : BUTTON_BG;
    HBRUSH brush = CreateSolidBrush(bg);
    FillRect(d.hDC, &d.rcItem, brush);
    DeleteObject(brush);
    SetBkMode(d.hDC, TRANSPARENT);
    SetTextColor(d.hDC, RGB(255, 255, 255));
    HGDIOBJ old = SelectObject(d.hDC, button_font);
    RECT r = d.rcItem;
    // The text comes from busy, not from the button's window text.
    DrawTextW(d.hDC, busy ? BUSY_TEXT : BUTTON_TEXT, -1, &r,
              DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX | DT_END_ELLIPSIS);
    SelectObject(d.hDC, old);
    if ((d.itemState & ODS_FOCUS) && !disabled) {
      RECT f = d.rcItem;
      InflateRect(&f, -px(3), -px(3));
      DrawFocusRect(d.hDC, &f);
    }
  }

  // Text colours for the static labels, used by WM_CTLCOLORSTATIC. Everything else is black.
  static COLORREF colour_of(int id) {
    switch (id) {
      case ID_LOGO_TEXT: return RGB(0x0B, 0x7A, 0x4B);
      case ID_TITLE: return RGB(0x0F, 0x29, 0x1C);
      case ID_SUBTITLE: return RGB(0x5F, 0x7A, 0x6A);
      case ID_USER_CAPTION:
      case ID_PASS_CAPTION: return RGB(0x3D, 0x5A, 0x4C);
      case ID_ERROR: return RGB(0xC0, 0x39, 0x2B);
      case ID_FOOTNOTE: return RGB(0x8F, 0xA8, 0x9A);
      default: return RGB(0, 0, 0);
    }
  }
};

// The program's icon (its first icon resource) in the title bar and on the taskbar button.
void set_program_icon(HWND hwnd) {
  HINSTANCE self = GetModuleHandleW(nullptr);
  for (auto [which, metric] : {std::pair{ICON_SMALL, SM_CXSMICON}, std::pair{ICON_BIG, SM_CXICON}}) {
    const int size = GetSystemMetricsForDpi(metric, GetDpiForWindow(hwnd));
    // Loads icon resource 1 at the size the window's dpi asks for. LR_SHARED leaves the handle to
    // the system, so it is never destroyed here.
    if (HANDLE icon = LoadImageW(self, MAKEINTRESOURCEW(1), IMAGE_ICON, size, size, LR_SHARED))
      SendMessageW(hwnd, WM_SETICON, which, reinterpret_cast<LPARAM>(icon));
  }
}

INT_PTR CALLBACK dialog_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  // This is null until WM_INITDIALOG stores it. Messages sent earlier in creation reach the null
  // checks below.
  auto* d = reinterpret_cast<Dialog*>(GetWindowLongPtrW(hwnd, DWLP_USER));
  switch (msg) {
    case WM_INITDIALOG:
      // lp is the Dialog* passed to DialogBoxIndirectParamW.
      SetWindowLongPtrW(hwnd, DWLP_USER, lp);
      reinterpret_cast<Dialog*>(lp)->init(hwnd);
      // After the fields: set before them, Wine left the dialog without a focused field.
      set_program_icon(hwnd);
      return FALSE;  // the focus is set
    case WM_COMMAND:
      if (!d) return FALSE;
      if (LOWORD(wp) == IDOK) {
        d->submit_now();
        return TRUE;
      }
      // Escape ends a wait for the server; it does not close the dialog: like the Linux
      // windows, only the close button does.
      if (LOWORD(wp) == IDCANCEL) {
        // Only a pending wait is affected. Otherwise Escape is swallowed and the dialog stays
        // open.
        if (d->busy) {
          if (d->give_up()) {
            d->signed_in = true;
            EndDialog(hwnd, 1);
          } else {
            d->set_error(CANCELLED_TEXT);
          }
        }
        return TRUE;
      }
      return FALSE;
    case WM_LOGIN_ANSWER:
      if (d) d->answered();
      return TRUE;
    case WM_CLOSE:
      // Closing during a wait cancels it. A sign-in the server had already accepted still counts.
      if (d && d->give_up()) d->signed_in = true;
      EndDialog(hwnd, d && d->signed_in ? 1 : 0);
      return TRUE;
    case WM_DESTROY:
      if (d) d->runner.reset();  // cut and joined: nothing comes after the window
      return FALSE;
    case WM_PAINT:
      if (!d) return FALSE;
      d->paint();
      return TRUE;
    case WM_CTLCOLORDLG:
      return d ? reinterpret_cast<INT_PTR>(d->window_brush) : FALSE;
    case WM_CTLCOLORSTATIC: {
      if (!d) return FALSE;
      HDC dc = reinterpret_cast<HDC>(wp);
      SetTextColor(dc, Dialog::colour_of(GetDlgCtrlID(reinterpret_cast<HWND>(lp))));
      SetBkColor(dc, CARD_BG);
      // Labels draw on the card's white, not on the window's background.
      return reinterpret_cast<INT_PTR>(d->card_brush);
    }
    case WM_DRAWITEM: {
      auto* di = reinterpret_cast<const DRAWITEMSTRUCT*>(lp);
      // Only the sign-in button is owner-drawn.
      if (!d || di->CtlID != IDOK) return FALSE;
      d->draw_button(*di);
      return TRUE;
    }
    default:
      return FALSE;
  }
}

}  // namespace

std::optional<bool> login_dialog(const std::optional<std::filesystem::path>& logo,
                                 const SubmitFn& submit, const MessageFn& on_message) {
  Template t(L"zemtally \u2014 Sign in");
  const DWORD label = SS_LEFT | SS_NOPREFIX;
  // Controls are created in this order, which also sets the Tab order. Their positions come later
  // from layout.
  t.control(STATIC_CLASS, ID_LOGO_IMAGE, SS_BITMAP | SS_CENTERIMAGE, L"");
  t.control(STATIC_CLASS, ID_LOGO_TEXT, SS_CENTER | SS_NOPREFIX, L"ZEM");
  t.control(STATIC_CLASS, ID_TITLE, SS_CENTER | SS_NOPREFIX, L"zemtally");
  t.control(STATIC_CLASS, ID_SUBTITLE, SS_CENTER | SS_NOPREFIX, L"Sign in with your work account");
  t.control(STATIC_CLASS, ID_USER_CAPTION, label, L"USERNAME");
  t.control(EDIT_CLASS, ID_USER, WS_TABSTOP | WS_GROUP | ES_AUTOHSCROLL, L"", WS_EX_CLIENTEDGE);
  t.control(STATIC_CLASS, ID_PASS_CAPTION, label, L"PASSWORD");
  t.control(EDIT_CLASS, ID_PASS, WS_TABSTOP | ES_AUTOHSCROLL | ES_PASSWORD, L"", WS_EX_CLIENTEDGE);
  t.control(STATIC_CLASS, ID_ERROR, label | SS_EDITCONTROL, L"");
  t.control(BUTTON_CLASS, IDOK, WS_TABSTOP | BS_OWNERDRAW, L"Sign in && start tracking");
  t.control(STATIC_CLASS, ID_FOOTNOTE, SS_CENTER | SS_NOPREFIX, L"Same username and password as the web dashboard");

  Dialog d;
  d.logo_path = logo;
  d.submit = &submit;
  d.on_message = &on_message;
  const INT_PTR r = DialogBoxIndirectParamW(GetModuleHandleW(nullptr), t.get(), nullptr, &dialog_proc,
                                            reinterpret_cast<LPARAM>(&d));
  // -1 means the dialog could not be created. Any other result returns signed_in.
  if (r == -1) return std::nullopt;
  return d.signed_in;
}

std::optional<bool> dialog_login(settings::AgentConfig& cfg) {
  std::optional<std::filesystem::path> logo;
  if (auto p = logo_file()) logo = std::filesystem::path(*p);
  return login_dialog(logo, window_submit(cfg, login_server_url(cfg)));
}

}  // namespace zemtally::ui::windows
