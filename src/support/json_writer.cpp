#include "support/json_writer.h"
