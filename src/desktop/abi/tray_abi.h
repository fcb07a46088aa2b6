/* The boundary between the agent core and the tray backends in run-time modules.
 *
 * Plain C types only: nothing of the C++ standard library crosses this line, and no
 * exception does (both sides catch their own). A module exports zemtally_tray_ops(), a table
 * whose first member is the ZEMTALLY_TRAY_ABI_VERSION it was compiled with; the core refuses
 * a table of another version. Change the version whenever anything below changes.
 *
 * Threads: every call except wake() is made on the tray's thread, the one that created the
 * icon and runs its event loop; the module calls the menu's callbacks and the icon's wake
 * callback on that thread too.
 */
#ifndef ZEMTALLY_TRAY_ABI_H
#define ZEMTALLY_TRAY_ABI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZEMTALLY_TRAY_ABI_VERSION 1u

/* The module of the "xorg" backend; "gtk" and "appindicator" live in the GTK module
 * (ZEMTALLY_GTK_MODULE of desktop_abi.h). Both are found and loaded like the other desktop
 * modules, so they also export zemtally_desktop_abi(). */
#define ZEMTALLY_TRAY_XORG_MODULE "zemtally-tray-xorg.so"

#define ZEMTALLY_TRAY_TEXT_MAX 1024

/* Why something failed: a short kind ("BackendError", ...) and a message, both UTF-8. */
struct zemtally_tray_error {
  char kind[64];
  char message[ZEMTALLY_TRAY_TEXT_MAX];
};

/* Straight-alpha RGBA, rows top to bottom; the module copies what it keeps. */
struct zemtally_tray_image {
  int32_t width;
  int32_t height;
  const uint8_t* rgba;
};

struct zemtally_tray_item {
  const char* text;     /* UTF-8; NULL for a separator */
  int32_t has_check;    /* the row shows a check-mark state, asked through checked() */
  int32_t has_enabled;  /* the row may be disabled, asked through enabled(); else enabled */
  int32_t is_default;   /* where the backend has one, a plain click on the icon runs it */
};

/* A menu: rows and the core's callbacks. The module copies the rows; ctx stays valid until
 * the next set_menu() of the icon or its destruction. checked() and enabled() are asked
 * whenever the menu is shown. */
struct zemtally_tray_menu {
  uint32_t count;
  const struct zemtally_tray_item* items;
  void* ctx;
  void (*activate)(void* ctx, uint32_t index);
  int32_t (*checked)(void* ctx, uint32_t index);
  int32_t (*enabled)(void* ctx, uint32_t index);
};

struct zemtally_tray_ops {
  uint32_t abi_version; /* ZEMTALLY_TRAY_ABI_VERSION */

  /* Initialises the backend named (one of the module's) and makes sure it can show an icon;
   * NULL with *err filled when it cannot. */
  void* (*open)(const char* backend, struct zemtally_tray_error* err);
  void (*close)(void* backend);

  /* Creates and shows the icon. on_wake(wake_ctx) is what wake() schedules. */
  void* (*create_icon)(void* backend, const char* name, const struct zemtally_tray_image* image,
                       const char* title, const struct zemtally_tray_menu* menu,
                       void (*on_wake)(void* wake_ctx), void* wake_ctx,
                       struct zemtally_tray_error* err);
  /* 0 on success; otherwise *err says why and the icon keeps what it showed. */
  int32_t (*set_image)(void* icon, const struct zemtally_tray_image* image,
                       struct zemtally_tray_error* err);
  int32_t (*set_title)(void* icon, const char* title, struct zemtally_tray_error* err);
  int32_t (*set_menu)(void* icon, const struct zemtally_tray_menu* menu,
                      struct zemtally_tray_error* err);
  /* The event loop, until stop(); 0 when stopped, else *err says why it failed. */
  int32_t (*run)(void* icon, struct zemtally_tray_error* err);
  /* Ends run(); may be called from a menu callback. */
  void (*stop)(void* icon);
  /* Any thread: on_wake runs soon on the tray's thread (calls may merge). Ignored once the
   * event loop has ended. */
  void (*wake)(void* icon);
  void (*destroy_icon)(void* icon);
};

typedef const struct zemtally_tray_ops* (*zemtally_tray_ops_fn)(void);
#define ZEMTALLY_SYM_TRAY_OPS "zemtally_tray_ops"

#if defined(__GNUC__)
#define ZEMTALLY_TRAY_EXPORT __attribute__((visibility("default")))
#else
#define ZEMTALLY_TRAY_EXPORT
#endif

#ifdef __cplusplus
}
#endif

#endif
