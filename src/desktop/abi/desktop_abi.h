/* The boundary between the agent core and its run-time desktop modules.
 *
 * Each module is a shared library linked against one toolkit and loaded with dlopen only
 * when the core needs it, so the core itself never links a toolkit. Plain C types only:
 * nothing of the C++ standard library crosses this line, and no exception may cross it
 * (the core's callbacks catch their own).
 *
 * Every module exports zemtally_desktop_abi(), answering ZEMTALLY_DESKTOP_ABI_VERSION as it
 * was compiled; the core refuses a module whose answer differs. Every parameter block starts
 * with the version the caller was compiled with, and a module refuses a block of another
 * version. Change the version whenever anything below changes.
 */
#ifndef ZEMTALLY_DESKTOP_ABI_H
#define ZEMTALLY_DESKTOP_ABI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZEMTALLY_DESKTOP_ABI_VERSION 2u

/* File names of the modules, looked up in the module directories. */
#define ZEMTALLY_GTK_MODULE "zemtally-gtk.so"
#define ZEMTALLY_TK_MODULE "zemtally-tk.so"

#if defined(__GNUC__)
#define ZEMTALLY_DESKTOP_EXPORT __attribute__((visibility("default")))
#else
#define ZEMTALLY_DESKTOP_EXPORT
#endif

/* ---- Sign-in windows ---------------------------------------------------------------- */

/* What the core's submit callbacks answer. */
enum zemtally_submit_status {
  /* The exchange succeeded and the settings were saved: the window closes, signed in. */
  ZEMTALLY_SUBMIT_OK = 0,
  /* The exchange failed: message is the text to show, or empty for the window's default. */
  ZEMTALLY_SUBMIT_FAILED = 1,
  /* The exchange raised an error instead of answering: message is the error's text. */
  ZEMTALLY_SUBMIT_RAISED = 2,
  /* poll: the exchange is still under way. */
  ZEMTALLY_SUBMIT_PENDING = 3,
  /* cancel: the exchange was given up; nothing was saved. */
  ZEMTALLY_SUBMIT_CANCELLED = 4
};

/* Starts the exchange (and the saving) for the trimmed username and the password as typed,
 * both UTF-8, on a thread of the core's own, and returns at once: the window keeps running its
 * events and asks poll for the answer (a timer of a few tens of milliseconds). Answers 0 when
 * started, -1 while an exchange is still under way. */
typedef int (*zemtally_submit_fn)(void* ctx, const char* username, const char* password);

/* ZEMTALLY_SUBMIT_PENDING while the exchange runs; then its answer, once. *message receives a
 * UTF-8 text owned by the core, valid until the next call of submit, poll or cancel or the end
 * of the window call; it may be left NULL for an empty text. */
typedef int (*zemtally_poll_fn)(void* ctx, const char** message);

/* Gives up the exchange under way (Escape, or the window closed while it waits): its request is
 * cut, nothing is saved after this returns, and it returns within a fraction of a second.
 * Answers ZEMTALLY_SUBMIT_OK when the sign-in had been saved already, else
 * ZEMTALLY_SUBMIT_CANCELLED. */
typedef int (*zemtally_cancel_fn)(void* ctx);

/* Told each text the window puts into its error line (empty when it clears it): for a log,
 * and for tests, which cannot read a window's text otherwise. */
typedef void (*zemtally_message_fn)(void* ctx, const char* text);

struct zemtally_login_params {
  uint32_t abi_version;   /* ZEMTALLY_DESKTOP_ABI_VERSION */
  const char* logo_path;  /* the logo image, or NULL for none */
  zemtally_submit_fn submit;
  zemtally_poll_fn poll;
  zemtally_cancel_fn cancel;
  zemtally_message_fn on_message; /* may be NULL */
  void* ctx;              /* handed back to submit, poll, cancel and on_message */
};

enum zemtally_login_outcome {
  /* The window was shown and has closed; signed_in tells whether a submit succeeded. */
  ZEMTALLY_LOGIN_CLOSED = 0,
  /* The window could not be created (no display, toolkit failure): kind and message say why. */
  ZEMTALLY_LOGIN_CANNOT_START = 1,
  /* The window's event loop failed: message holds the error. */
  ZEMTALLY_LOGIN_FAILED = 2
};

#define ZEMTALLY_DESKTOP_TEXT_MAX 1024

struct zemtally_login_result {
  int outcome;    /* zemtally_login_outcome */
  int signed_in;  /* 0 or 1 */
  char kind[64];  /* short name of the kind of error, for CANNOT_START */
  char message[ZEMTALLY_DESKTOP_TEXT_MAX];
};

/* Tk module: the Tk 8.6 sign-in window. Runs on the calling thread until the window closes. */
typedef void (*zemtally_tk_login_fn)(const struct zemtally_login_params* params,
                                     struct zemtally_login_result* result);

/* GTK module: the GTK 3 sign-in window. Runs on the calling thread until the window closes.
 * Answers CANNOT_START when GTK cannot be initialised (no display). */
typedef void (*zemtally_gtk_login_fn)(const struct zemtally_login_params* params,
                                      struct zemtally_login_result* result);

/* ---- Countdown overlay (GTK module) --------------------------------------------------- */

/* Called with each number as it is shown, on the thread that runs the countdown. */
typedef void (*zemtally_tick_fn)(void* ctx, int n);

struct zemtally_countdown_params {
  uint32_t abi_version;      /* ZEMTALLY_DESKTOP_ABI_VERSION */
  int seconds;               /* the first number shown */
  zemtally_tick_fn on_tick;  /* may be NULL */
  void* ctx;                 /* handed back to on_tick */
};

/* Shows the full-screen countdown; returns 1 when it was shown and has closed, 0 when it
 * could not be used (nothing was shown). */
typedef int (*zemtally_gtk_countdown_fn)(const struct zemtally_countdown_params* params);

/* ---- Exported names ------------------------------------------------------------------- */

typedef uint32_t (*zemtally_desktop_abi_fn)(void);

#define ZEMTALLY_SYM_ABI "zemtally_desktop_abi"
#define ZEMTALLY_SYM_TK_LOGIN "zemtally_tk_login"
#define ZEMTALLY_SYM_GTK_LOGIN "zemtally_gtk_login"
#define ZEMTALLY_SYM_GTK_COUNTDOWN "zemtally_gtk_countdown"

#ifdef __cplusplus
}
#endif

#endif
