#pragma once
// What the parts of the GTK module share.
namespace zemtally::desktop {

// Initialises GTK once per process, keeping the C locale the core relies on; answers whether
// GTK can be used (false without a display).
bool gtk_ready();

}  // namespace zemtally::desktop
