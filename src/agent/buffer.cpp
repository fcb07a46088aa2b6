#include "agent/buffer.h"
