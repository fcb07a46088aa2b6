#include "support/uuid.h"
