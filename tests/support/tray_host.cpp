// A small system-tray host for tests: owns _NET_SYSTEM_TRAY_S<screen>, announces itself with
// a MANAGER message and docks icons into a panel at the top left of the screen (XEmbed).
// Prints "ready PANEL", then "docked WINDOW X Y" for each icon (root coordinates of its top
// left corner) and "gone WINDOW" when one leaves. Options: --size N (icon size, 32),
// --argb (offer a 32-bit visual for icons with alpha).
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The connection and screen are shared by atom() and by main's event loop.
xcb_connection_t* c;
xcb_screen_t* screen;

// only_if_exists is 0, so the atom is created when missing; a failed request yields atom 0.
xcb_atom_t atom(const char* name) {
  auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name),
                                  nullptr);
  xcb_atom_t a = r ? r->atom : 0;
  std::free(r);
  return a;
}

// Flushed after every line, because stdout to a pipe is fully buffered and the test reads these
// lines while the host keeps running.
void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

// Unknown arguments are ignored, and a --size without a number keeps 32; atoi gives 0 for text
// that is not a number.
int main(int argc, char** argv) {
  int size = 32;
  bool argb = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--size" && i + 1 < argc) size = std::atoi(argv[++i]);
    else if (a == "--argb") argb = true;
  }
  int screen_num = 0;
  // screen_num comes from DISPLAY and picks both the screen used below and the selection's name.
  c = xcb_connect(nullptr, &screen_num);
  if (xcb_connection_has_error(c)) {
    std::fprintf(stderr, "tray_host: cannot connect\n");
    return 1;
  }
  auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screen_num; ++i) xcb_screen_next(&it);
  screen = it.data;

  const int pad = 4;
  xcb_window_t panel = xcb_generate_id(c);
  // XCB wants these values in the order of the mask bits: background pixel, override-redirect,
  // event mask; override-redirect keeps a window manager from moving the panel off the top left
  // corner.
  uint32_t values[] = {0x202020, 1, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
  // The panel is 400 pixels wide and one icon plus the padding tall, e.g. 40 pixels for the
  // default size 32.
  xcb_create_window(c, XCB_COPY_FROM_PARENT, panel, screen->root, 0, 0, 400,
                    static_cast<uint16_t>(size + 2 * pad), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK,
                    values);
  xcb_map_window(c, panel);

  std::string sel_name = "_NET_SYSTEM_TRAY_S" + std::to_string(screen_num);
  xcb_atom_t sel = atom(sel_name.c_str());
  xcb_atom_t opcode = atom("_NET_SYSTEM_TRAY_OPCODE");
  xcb_atom_t manager = atom("MANAGER");
  xcb_atom_t xembed = atom("_XEMBED");
  // Orientation 0 is horizontal in the system tray protocol, matching the row in which icons are
  // placed.
  uint32_t orientation = 0;
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, panel, atom("_NET_SYSTEM_TRAY_ORIENTATION"),
                      XCB_ATOM_CARDINAL, 32, 1, &orientation);
  // Only the first 32-bit TrueColor visual is published; without one the host exits with status 1.
  if (argb) {
    for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem; xcb_depth_next(&d)) {
      if (d.data->depth != 32) continue;
      for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v))
        if (v.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR) {
          xcb_visualid_t id = v.data->visual_id;
          xcb_change_property(c, XCB_PROP_MODE_REPLACE, panel, atom("_NET_SYSTEM_TRAY_VISUAL"),
                              XCB_ATOM_VISUALID, 32, 1, &id);
          goto found;
        }
    }
    std::fprintf(stderr, "tray_host: no 32-bit visual\n");
    return 1;
  found:;
  }
  // Ownership is read back, because another tray host on the display may keep the selection.
  xcb_set_selection_owner(c, panel, sel, XCB_CURRENT_TIME);
  auto* owner = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, sel), nullptr);
  if (!owner || owner->owner != panel) {
    std::fprintf(stderr, "tray_host: cannot own %s\n", sel_name.c_str());
    return 1;
  }
  std::free(owner);
  // The MANAGER announcement carries the time, the selection atom and the owner window, and goes
  // to the root with StructureNotify so waiting icons learn of the new tray.
  xcb_client_message_event_t m{};
  m.response_type = XCB_CLIENT_MESSAGE;
  m.format = 32;
  m.window = screen->root;
  m.type = manager;
  m.data.data32[0] = XCB_CURRENT_TIME;
  m.data.data32[1] = sel;
  m.data.data32[2] = panel;
  xcb_send_event(c, 0, screen->root, XCB_EVENT_MASK_STRUCTURE_NOTIFY, reinterpret_cast<const char*>(&m));
  xcb_flush(c);
  say("ready " + std::to_string(panel));

  std::vector<xcb_window_t> icons;
  while (xcb_generic_event_t* ev = xcb_wait_for_event(c)) {
    // Masking with 0x7F drops the bit that marks events sent by other clients, which is how dock
    // requests arrive.
    switch (ev->response_type & 0x7F) {
      case XCB_CLIENT_MESSAGE: {
        auto* e = reinterpret_cast<xcb_client_message_event_t*>(ev);
        // Tray opcode 0 is the dock request; its third value is the icon window.
        if (e->type == opcode && e->data.data32[1] == 0) {
          xcb_window_t icon = e->data.data32[2];
          // Slots are never reused, because gone icons stay in the vector as 0; example with size
          // 32: the third icon goes to x = 4 + 2 * 36 = 76.
          int x = pad + static_cast<int>(icons.size()) * (size + pad);
          icons.push_back(icon);
          // The save set makes the server hand a docked icon back to the root if the host dies,
          // instead of destroying it.
          xcb_change_save_set(c, XCB_SET_MODE_INSERT, icon);
          xcb_reparent_window(c, icon, panel, static_cast<int16_t>(x), pad);
          uint32_t geo[] = {static_cast<uint32_t>(size), static_cast<uint32_t>(size)};
          xcb_configure_window(c, icon, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, geo);
          xcb_map_window(c, icon);
          xcb_client_message_event_t n{};
          n.response_type = XCB_CLIENT_MESSAGE;
          n.format = 32;
          n.window = icon;
          n.type = xembed;
          n.data.data32[0] = XCB_CURRENT_TIME;
          n.data.data32[1] = 0;  // XEMBED_EMBEDDED_NOTIFY
          // The fourth value of the XEmbed embedded-notify message names the embedder, the panel.
          n.data.data32[3] = panel;
          xcb_send_event(c, 0, icon, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&n));
          xcb_flush(c);
          // The panel sits at 0,0 of the root, so these panel coordinates are also root
          // coordinates.
          say("docked " + std::to_string(icon) + " " + std::to_string(x) + " " + std::to_string(pad));
        }
        break;
      }
      case XCB_DESTROY_NOTIFY: {
        // SubstructureNotify on the panel delivers destroy events of icons reparented into it.
        auto* e = reinterpret_cast<xcb_destroy_notify_event_t*>(ev);
        for (auto& w : icons)
          if (w == e->window) {
            say("gone " + std::to_string(w));
            // Zeroed rather than erased so the x of later icons keeps counting this slot.
            w = 0;
          }
        break;
      }
      default:
        break;
    }
    std::free(ev);
  }
  return 0;
}
