#pragma once
// What the parts of the GTK module share.
typedef struct _GtkStatusIcon GtkStatusIcon;

namespace zemtally::desktop {

// Initialises GTK once per process, keeping the C locale the core relies on; answers whether
// GTK can be used (false without a display).
bool gtk_ready();

// Keeps a status icon dockable after the tray host that embedded it dies and destroys its
// window: the icon gets a new window and waits for the next host.
void redock_after_host_loss(GtkStatusIcon* icon);

}  // namespace zemtally::desktop
