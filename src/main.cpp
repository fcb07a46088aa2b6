#include "agent/cli.h"

int main(int argc, char** argv) {
  return zemtally::agent::main_entry(argc, argv);
}
