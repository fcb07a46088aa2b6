#pragma once
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/instance_lock.h"
#include "cli/parser.h"
#include "cli/private_data.h"

namespace zemtally::cli {

// main: parse, dispatch, turn uncaught errors into status 1.
int main_entry(int argc, char** argv);
int run_main(const std::vector<std::string>& args);

}  // namespace zemtally::cli
