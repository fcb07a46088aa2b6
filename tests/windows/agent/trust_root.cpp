// trust_root PEM-FILE: adds the certificate authority to this user's Root store (status 1 and
// the cause on standard error when it cannot).
#include <cstdio>

#include "../trust_root.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: trust_root PEM-FILE\n", stderr);
    return 2;
  }
  const std::string error = zemtally::windows_checks::trust_root(argv[1]);
  if (!error.empty()) std::fprintf(stderr, "trust_root: %s\n", error.c_str());
  return error.empty() ? 0 : 1;
}
