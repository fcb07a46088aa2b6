#include "agent/client.h"
