#include "support/image.h"
