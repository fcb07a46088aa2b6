#include "agent/tray.h"

namespace zemtally::agent {

// No tray backend is built yet: tracking runs headless.
bool tray_available() { return false; }

}  // namespace zemtally::agent
