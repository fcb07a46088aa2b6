// The C table of a tray module, over the module's C++ backends. No exception leaves here.
#include <cstdio>
#include <cstring>

#include "desktop/abi/tray_abi.h"
#include "desktop/modules/common/tray_module.h"

namespace zemtally::desktop {
namespace {

// A null err is skipped; snprintf cuts each text to its field's size and ends it with a NUL.
void fill(zemtally_tray_error* err, const std::string& kind, const std::string& message) {
  if (!err) return;
  std::snprintf(err->kind, sizeof err->kind, "%s", kind.c_str());
  std::snprintf(err->message, sizeof err->message, "%s", message.c_str());
}

// Runs f; an exception becomes *err and the answer `failed`.
template <class F, class R>
R guard(zemtally_tray_error* err, R failed, F&& f) {
  // TrayError is caught first so its own kind reaches the caller; any other exception is reported
  // as BackendError.
  try {
    return f();
  } catch (const TrayError& e) {
    fill(err, e.kind(), e.what());
  } catch (const std::exception& e) {
    fill(err, "BackendError", e.what());
  } catch (...) {
    fill(err, "BackendError", "unknown error");
  }
  return failed;
}

// A missing pixel pointer or a non-positive side gives an empty image. Otherwise width*height*4
// bytes are copied, computed in size_t: a 16x16 icon copies 1024 bytes.
TrayImage to_image(const zemtally_tray_image* img) {
  TrayImage out;
  if (!img || !img->rgba || img->width <= 0 || img->height <= 0) return out;
  out.width = img->width;
  out.height = img->height;
  out.rgba.assign(img->rgba, img->rgba + static_cast<size_t>(img->width) * img->height * 4);
  return out;
}

// A row whose text is null becomes a separator. Each other row's callbacks capture the table's
// function pointers, its ctx and the row index i, so the core learns which row was used by its
// position.
TrayMenu to_menu(const zemtally_tray_menu* m) {
  TrayMenu out;
  if (!m) return out;
  for (uint32_t i = 0; i < m->count; ++i) {
    const zemtally_tray_item& c = m->items[i];
    if (!c.text) {
      out.push_back(TrayMenuItem::make_separator());
      continue;
    }
    TrayMenuItem it;
    it.text = c.text;
    auto activate = m->activate;
    auto checked = m->checked;
    auto enabled = m->enabled;
    void* ctx = m->ctx;
    it.action = [activate, ctx, i] {
      if (activate) activate(ctx, i);
    };
    // The check and enabled state are asked for only when the row asks for them and the table
    // supplies the callback.
    if (c.has_check && checked) it.checked = [checked, ctx, i] { return checked(ctx, i) != 0; };
    if (c.has_enabled && enabled) it.enabled = [enabled, ctx, i] { return enabled(ctx, i) != 0; };
    it.is_default = c.is_default != 0;
    out.push_back(std::move(it));
  }
  return out;
}

// An icon with the core's wake callback.
struct Holder {
  // Every icon handle given to the core is a Holder, so icon_of, op_wake and op_destroy_icon cast
  // it back.
  std::unique_ptr<TrayIcon> icon;
  void (*on_wake)(void*);
  void* wake_ctx;
};

// A null name is passed on as an empty string. release() hands ownership to the core, which gives
// it back through op_close.
void* op_open(const char* backend, zemtally_tray_error* err) {
  return guard(err, static_cast<void*>(nullptr),
               [&]() -> void* { return open_module_backend(backend ? backend : "").release(); });
}

void op_close(void* backend) { delete static_cast<TrayBackend*>(backend); }

void* op_create_icon(void* backend, const char* name, const zemtally_tray_image* image, const char* title,
                     const zemtally_tray_menu* menu, void (*on_wake)(void*), void* wake_ctx,
                     zemtally_tray_error* err) {
  return guard(err, static_cast<void*>(nullptr), [&]() -> void* {
    auto icon = static_cast<TrayBackend*>(backend)->create_icon(name ? name : "", to_image(image),
                                                                  title ? title : "", to_menu(menu));
    return new Holder{std::move(icon), on_wake, wake_ctx};
  });
}

TrayIcon& icon_of(void* h) { return *static_cast<Holder*>(h)->icon; }

// Like the other setters: 0 on success, 1 with *err filled when the backend threw.
int32_t op_set_image(void* icon, const zemtally_tray_image* image, zemtally_tray_error* err) {
  return guard(err, int32_t{1}, [&] {
    icon_of(icon).set_image(to_image(image));
    return int32_t{0};
  });
}

int32_t op_set_title(void* icon, const char* title, zemtally_tray_error* err) {
  return guard(err, int32_t{1}, [&] {
    icon_of(icon).set_title(title ? title : "");
    return int32_t{0};
  });
}

int32_t op_set_menu(void* icon, const zemtally_tray_menu* menu, zemtally_tray_error* err) {
  return guard(err, int32_t{1}, [&] {
    icon_of(icon).set_menu(to_menu(menu));
    return int32_t{0};
  });
}

int32_t op_run(void* icon, zemtally_tray_error* err) {
  return guard(err, int32_t{1}, [&] {
    icon_of(icon).run();
    return int32_t{0};
  });
}

// Any exception is dropped because this entry has no error out-parameter.
void op_stop(void* icon) {
  try {
    icon_of(icon).stop();
  } catch (...) {
  }
}

void op_wake(void* icon) {
  auto* h = static_cast<Holder*>(icon);
  try {
    auto cb = h->on_wake;
    void* ctx = h->wake_ctx;
    // The posted job carries copies of the callback and its context rather than a pointer to the
    // Holder.
    h->icon->post([cb, ctx] {
      if (cb) cb(ctx);
    });
  } catch (...) {
  }
}

// Deleting the Holder also destroys its icon through the unique_ptr.
void op_destroy_icon(void* icon) { delete static_cast<Holder*>(icon); }

// Positional initialisation: the order must match the fields of zemtally_tray_ops, version first.
const zemtally_tray_ops OPS = {
    ZEMTALLY_TRAY_ABI_VERSION, op_open,     op_close, op_create_icon, op_set_image, op_set_title,
    op_set_menu,               op_run,      op_stop,  op_wake,        op_destroy_icon,
};

}  // namespace
}  // namespace zemtally::desktop

extern "C" ZEMTALLY_TRAY_EXPORT const zemtally_tray_ops* zemtally_tray_ops() {
  return &zemtally::desktop::OPS;
}
