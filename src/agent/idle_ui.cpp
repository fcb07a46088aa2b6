#include "agent/idle_ui.h"
