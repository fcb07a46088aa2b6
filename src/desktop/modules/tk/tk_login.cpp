// The Tk 8.6 sign-in window, as a run-time module.
//
// The layout is one constant Tcl script. Everything that comes from outside (the logo path,
// the typed username and password, the texts of the error line) travels only as Tcl values:
// linked variables and objects handed to commands, never spliced into a script.
#include <tcl.h>
#include <tk.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "capture/resample.h"
#include "desktop/abi/desktop_abi.h"
#include "support/text.h"

namespace {

const char* const DEFAULT_FAILURE = "Sign-in failed \xE2\x80\x94 check credentials";
const char* const EMPTY_FIELDS = "Enter your username and password.";
const char* const BUTTON_TEXT = "Sign in & start tracking";
const char* const BUSY_TEXT = "Signing in\xE2\x80\xA6";
const char* const CANCELLED = "Sign-in cancelled.";
const int LOGO_SIZE = 64;
// How often the window asks for the answer of the exchange under way, in milliseconds.
const int POLL_MS = 40;

// The window. ::zt(has_logo) says whether the image zt_logo exists; ::zt(username),
// ::zt(password) and ::zt(error) are linked to the fields and the error line.
const char* const LAYOUT = R"TCL(
wm title . "zemtally — Sign in"
wm resizable . 0 0
. configure -background #E8F3EC

# The card is 340x400 in a 400x460 window, unless its rows need more: a larger font scale, the
# logo, or a long error. Then card and window grow, with the same margins.
proc ::zt_fit {{place 0}} {
  update idletasks
  set border [expr {2 * ([.card cget -highlightthickness] + [.card cget -borderwidth])}]
  set w 0
  set h 0
  foreach s [pack slaves .card] {
    set i [pack info $s]
    set px [dict get $i -padx]
    set py [dict get $i -pady]
    set w [expr {max($w, [winfo reqwidth $s] + 2 * [dict get $i -ipadx] + [lindex $px 0] + [lindex $px end])}]
    incr h [expr {[winfo reqheight $s] + 2 * [dict get $i -ipady] + [lindex $py 0] + [lindex $py end]}]
  }
  set cw [expr {max(340, $w + $border)}]
  set ch [expr {max(400, $h + $border + 20)}]
  if {$cw != [.card cget -width] || $ch != [.card cget -height]} {
    .card configure -width $cw -height $ch
  }
  set ww [expr {$cw + 60}]
  set wh [expr {$ch + 60}]
  if {$place} {
    set x [expr {([winfo screenwidth .] - $ww) / 2}]
    set y [expr {([winfo screenheight .] - $wh) / 2}]
    wm geometry . "${ww}x${wh}+${x}+${y}"
  } elseif {$ww != [winfo width .] || $wh != [winfo height .]} {
    # Grows or shrinks in place: the window does not jump under the pointer.
    wm geometry . "${ww}x${wh}"
  }
}

frame .card -background #FFFFFF -highlightthickness 1 -highlightbackground #D5E5DB \
    -highlightcolor #D5E5DB -width 340 -height 400
place .card -relx 0.5 -rely 0.5 -anchor center
pack propagate .card 0

if {$::zt(has_logo)} {
  label .card.logo -image zt_logo -background #FFFFFF
} else {
  label .card.logo -text ZEM -font {Sans 18 bold} -foreground #0B7A4B -background #FFFFFF
}
pack .card.logo -side top -pady {28 8}
label .card.title -text zemtally -font {Sans 20 bold} -foreground #0F291C -background #FFFFFF
pack .card.title -side top
label .card.subtitle -text "Sign in with your work account" -font {Sans 10} \
    -foreground #5F7A6A -background #FFFFFF
pack .card.subtitle -side top -pady {4 16}

frame .card.form -background #FFFFFF
pack .card.form -side top -fill x -padx 28
label .card.form.userlabel -text USERNAME -font {Sans 8 bold} -foreground #3D5A4C -background #FFFFFF
pack .card.form.userlabel -side top -anchor w
ttk::entry .card.form.username -font {Sans 11} -textvariable ::zt(username)
pack .card.form.username -side top -fill x -ipady 6 -pady {2 10}
label .card.form.passlabel -text PASSWORD -font {Sans 8 bold} -foreground #3D5A4C -background #FFFFFF
pack .card.form.passlabel -side top -anchor w
ttk::entry .card.form.password -font {Sans 11} -show • -textvariable ::zt(password)
pack .card.form.password -side top -fill x -ipady 6 -pady {2 8}
label .card.form.error -textvariable ::zt(error) -wraplength 280 -font {Sans 9} \
    -foreground #C0392B -background #FFFFFF
pack .card.form.error -side top -anchor w -pady {0 6}
button .card.form.submit -text "Sign in & start tracking" -font {Sans 11 bold} \
    -background #0B7A4B -foreground #FFFFFF -activebackground #09663F -activeforeground #FFFFFF \
    -relief flat -cursor hand2 -pady 10 -command ::zt_submit
pack .card.form.submit -side top -fill x -pady {4 8}
label .card.form.note -text "Same username and password as the web dashboard" -font {Sans 8} \
    -foreground #8FA89A -background #FFFFFF
pack .card.form.note -side top

bind .card.form.username <Return> {focus .card.form.password}
bind .card.form.password <Return> {::zt_submit}
bind . <Escape> {::zt_cancel}
focus .card.form.username
::zt_fit 1
)TCL";

struct Window {
  const zemtally_login_params* params;
  Tcl_Interp* interp = nullptr;
  bool busy = false;  // an exchange under way on the core's thread
  Tcl_TimerToken poll_timer = nullptr;
  bool signed_in = false;
  bool loop_failed = false;
  std::string loop_error;
};

void copy_text(char* dst, size_t cap, const std::string& s) {
  std::snprintf(dst, cap, "%s", s.c_str());
}

// Runs one command given as separate words, none of them parsed as script.
int call(Tcl_Interp* interp, std::initializer_list<Tcl_Obj*> words) {
  std::vector<Tcl_Obj*> objv(words);
  for (Tcl_Obj* w : objv) Tcl_IncrRefCount(w);
  int rc = Tcl_EvalObjv(interp, static_cast<int>(objv.size()), objv.data(), TCL_EVAL_GLOBAL);
  for (Tcl_Obj* w : objv) Tcl_DecrRefCount(w);
  return rc;
}

Tcl_Obj* str(const char* s) { return Tcl_NewStringObj(s, -1); }

void set_error_line(Window& w, const std::string& text) {
  Tcl_SetVar2Ex(w.interp, "zt", "error", Tcl_NewStringObj(text.data(), static_cast<int>(text.size())),
                TCL_GLOBAL_ONLY);
  // A longer error takes more lines: make room for every row.
  call(w.interp, {str("::zt_fit")});
  if (w.params->on_message) w.params->on_message(w.params->ctx, text.c_str());
}

std::string get_var(Tcl_Interp* interp, const char* name) {
  const char* v = Tcl_GetVar2(interp, "zt", name, TCL_GLOBAL_ONLY);
  return v ? v : "";
}

void set_button(Window& w, const char* state, const char* text) {
  call(w.interp, {str(".card.form.submit"), str("configure"), str("-state"), str(state), str("-text"),
                  str(text)});
}

void show_answer(Window& w, int status, const std::string& text) {
  if (status == ZEMTALLY_SUBMIT_OK) {
    w.signed_in = true;
    if (Tk_GetNumMainWindows() > 0) call(w.interp, {str("destroy"), str(".")});
    return;
  }
  if (Tk_GetNumMainWindows() == 0) return;
  if (status == ZEMTALLY_SUBMIT_RAISED)
    set_error_line(w, "Could not reach server: " + text);
  else if (status == ZEMTALLY_SUBMIT_CANCELLED)
    set_error_line(w, CANCELLED);
  else
    set_error_line(w, text.empty() ? DEFAULT_FAILURE : text);
  set_button(w, "normal", BUTTON_TEXT);
}

void poll_answer(ClientData cd) {
  Window& w = *static_cast<Window*>(cd);
  w.poll_timer = nullptr;
  if (!w.busy) return;
  const char* message = nullptr;
  int status = w.params->poll(w.params->ctx, &message);
  if (status == ZEMTALLY_SUBMIT_PENDING) {
    w.poll_timer = Tcl_CreateTimerHandler(POLL_MS, poll_answer, &w);
    return;
  }
  w.busy = false;
  show_answer(w, status, message ? message : "");
}

// Gives up the exchange under way; ZEMTALLY_SUBMIT_OK when the sign-in had been saved all the
// same, else ZEMTALLY_SUBMIT_CANCELLED.
int give_up(Window& w) {
  if (w.poll_timer) Tcl_DeleteTimerHandler(w.poll_timer);
  w.poll_timer = nullptr;
  w.busy = false;
  return w.params->cancel(w.params->ctx);
}

int submit_cmd(ClientData cd, Tcl_Interp*, int, Tcl_Obj* const[]) {
  Window& w = *static_cast<Window*>(cd);
  if (w.busy) return TCL_OK;
  std::string username = zemtally::text::trim(get_var(w.interp, "username"));
  std::string password = get_var(w.interp, "password");
  set_error_line(w, "");
  if (username.empty() || password.empty()) {
    set_error_line(w, EMPTY_FIELDS);
    return TCL_OK;
  }
  // The exchange runs on the core's thread; this loop goes on drawing and hearing the keys.
  if (w.params->submit(w.params->ctx, username.c_str(), password.c_str()) != 0) return TCL_OK;
  w.busy = true;
  set_button(w, "disabled", BUSY_TEXT);
  w.poll_timer = Tcl_CreateTimerHandler(POLL_MS, poll_answer, &w);
  return TCL_OK;
}

// Escape ends a wait for the server (it does not close the window).
int cancel_cmd(ClientData cd, Tcl_Interp*, int, Tcl_Obj* const[]) {
  Window& w = *static_cast<Window*>(cd);
  if (!w.busy) return TCL_OK;
  show_answer(w, give_up(w), "");
  return TCL_OK;
}

// A script error raised while the event loop runs: the window is given up.
int bgerror_cmd(ClientData cd, Tcl_Interp*, int objc, Tcl_Obj* const objv[]) {
  Window& w = *static_cast<Window*>(cd);
  if (!w.loop_failed) {
    w.loop_failed = true;
    w.loop_error = objc > 1 ? Tcl_GetString(objv[1]) : "unknown error";
  }
  return TCL_OK;
}

// Loads the logo into the photo image zt_logo, scaled to exactly 64x64; false when the file
// is not an image Tk can read.
bool load_logo(Tcl_Interp* interp, const char* path) {
  if (!path || !*path) return false;
  if (call(interp, {str("image"), str("create"), str("photo"), str("zt_logo_src"), str("-file"),
                    str(path)}) != TCL_OK)
    return false;
  bool ok = false;
  Tk_PhotoHandle src = Tk_FindPhoto(interp, "zt_logo_src");
  Tk_PhotoImageBlock block;
  if (src && Tk_PhotoGetImage(src, &block) && block.width > 0 && block.height > 0) {
    // Straight RGBA whatever the block's layout.
    std::vector<uint8_t> rgba(static_cast<size_t>(block.width) * block.height * 4);
    for (int y = 0; y < block.height; ++y)
      for (int x = 0; x < block.width; ++x) {
        const unsigned char* p = block.pixelPtr + y * block.pitch + x * block.pixelSize;
        uint8_t* q = &rgba[(static_cast<size_t>(y) * block.width + x) * 4];
        q[0] = p[block.offset[0]];
        q[1] = p[block.offset[1]];
        q[2] = p[block.offset[2]];
        q[3] = block.offset[3] < block.pixelSize ? p[block.offset[3]] : 255;
      }
    auto scaled = zemtally::image::resize_rgba(rgba.data(), block.width, block.height,
                                               static_cast<std::size_t>(block.width) * 4, LOGO_SIZE, LOGO_SIZE);
    if (call(interp, {str("image"), str("create"), str("photo"), str("zt_logo"), str("-width"),
                      Tcl_NewIntObj(LOGO_SIZE), str("-height"), Tcl_NewIntObj(LOGO_SIZE)}) == TCL_OK) {
      Tk_PhotoHandle dst = Tk_FindPhoto(interp, "zt_logo");
      Tk_PhotoImageBlock out;
      out.pixelPtr = scaled.data();
      out.width = LOGO_SIZE;
      out.height = LOGO_SIZE;
      out.pitch = LOGO_SIZE * 4;
      out.pixelSize = 4;
      out.offset[0] = 0;
      out.offset[1] = 1;
      out.offset[2] = 2;
      out.offset[3] = 3;
      ok = dst && Tk_PhotoPutBlock(interp, dst, &out, 0, 0, LOGO_SIZE, LOGO_SIZE,
                                   TK_PHOTO_COMPOSITE_SET) == TCL_OK;
    }
  }
  call(interp, {str("image"), str("delete"), str("zt_logo_src")});
  Tcl_ResetResult(interp);
  return ok;
}

void run(const zemtally_login_params* params, zemtally_login_result* result) {
  static std::once_flag tcl_once;
  std::call_once(tcl_once, [] { Tcl_FindExecutable(nullptr); });

  Window w;
  w.params = params;
  Tcl_Interp* interp = Tcl_CreateInterp();
  w.interp = interp;
  Tcl_Preserve(interp);

  // The main window: no display (or no Tk library scripts) ends here.
  if (Tcl_Init(interp) != TCL_OK || Tk_Init(interp) != TCL_OK) {
    result->outcome = ZEMTALLY_LOGIN_CANNOT_START;
    copy_text(result->kind, sizeof result->kind, "TclError");
    copy_text(result->message, sizeof result->message, Tcl_GetStringResult(interp));
    Tcl_DeleteInterp(interp);
    Tcl_Release(interp);
    return;
  }

  Tcl_CreateObjCommand(interp, "::zt_submit", submit_cmd, &w, nullptr);
  Tcl_CreateObjCommand(interp, "::zt_cancel", cancel_cmd, &w, nullptr);
  Tcl_CreateObjCommand(interp, "::zt_bgerror", bgerror_cmd, &w, nullptr);
  call(interp, {str("interp"), str("bgerror"), str(""), str("::zt_bgerror")});
  Tcl_SetVar2Ex(interp, "zt", "username", str(""), TCL_GLOBAL_ONLY);
  Tcl_SetVar2Ex(interp, "zt", "password", str(""), TCL_GLOBAL_ONLY);
  Tcl_SetVar2Ex(interp, "zt", "error", str(""), TCL_GLOBAL_ONLY);
  bool has_logo = load_logo(interp, params->logo_path);
  Tcl_SetVar2Ex(interp, "zt", "has_logo", Tcl_NewBooleanObj(has_logo), TCL_GLOBAL_ONLY);

  if (Tcl_EvalEx(interp, LAYOUT, -1, TCL_EVAL_GLOBAL) != TCL_OK) {
    w.loop_failed = true;
    w.loop_error = Tcl_GetStringResult(interp);
  }
  // Runs until the main window is destroyed: closed by the user or after a sign-in.
  while (!w.loop_failed && Tk_GetNumMainWindows() > 0) Tcl_DoOneEvent(TCL_ALL_EVENTS);
  // Closed while the server holds its answer: the wait ends with the window.
  if (w.busy && give_up(w) == ZEMTALLY_SUBMIT_OK) w.signed_in = true;
  if (w.poll_timer) Tcl_DeleteTimerHandler(w.poll_timer);
  w.poll_timer = nullptr;

  if (w.loop_failed) {
    result->outcome = ZEMTALLY_LOGIN_FAILED;
    copy_text(result->message, sizeof result->message, w.loop_error);
    if (Tk_GetNumMainWindows() > 0) Tcl_EvalEx(interp, "destroy .", -1, TCL_EVAL_GLOBAL);
  } else {
    result->outcome = ZEMTALLY_LOGIN_CLOSED;
  }
  result->signed_in = w.signed_in ? 1 : 0;
  Tcl_DeleteInterp(interp);
  Tcl_Release(interp);
}

}  // namespace

extern "C" {

ZEMTALLY_DESKTOP_EXPORT uint32_t zemtally_desktop_abi(void) { return ZEMTALLY_DESKTOP_ABI_VERSION; }

ZEMTALLY_DESKTOP_EXPORT void zemtally_tk_login(const zemtally_login_params* params,
                                               zemtally_login_result* result) {
  std::memset(result, 0, sizeof *result);
  if (!params || params->abi_version != ZEMTALLY_DESKTOP_ABI_VERSION || !params->submit ||
      !params->poll || !params->cancel) {
    result->outcome = ZEMTALLY_LOGIN_CANNOT_START;
    copy_text(result->kind, sizeof result->kind, "AbiError");
    copy_text(result->message, sizeof result->message, "interface version mismatch");
    return;
  }
  run(params, result);
}

}  // extern "C"
