#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/resident.h"

namespace {

long status_kb(const char* field) {
  std::FILE* f = std::fopen("/proc/self/status", "re");
  char line[256];
  long kb = -1;
  while (f && std::fgets(line, sizeof line, f))
    if (std::strncmp(line, field, std::strlen(field)) == 0) kb = std::atol(line + std::strlen(field) + 1);
  if (f) std::fclose(f);
  return kb;
}

struct Shape {
  virtual ~Shape() = default;
  virtual int sides() const = 0;
};
struct Square : Shape {
  int sides() const override { return 4; }
};
struct Triangle : Shape {
  int sides() const override { return 3; }
};

// Relocated constants: these live in the read-only-after-relocation part of the program.
const char* const NAMES[] = {"productive", "unproductive", "neutral"};
int twice(int x) { return 2 * x; }
int (*const OPS[])(int) = {twice, [](int x) { return x + 1; }};

}  // namespace

// The pages handed back are the program's and libraries' code and constants: they leave the
// process's resident set, and everything that uses them keeps working.
TEST(Resident, CodeAndConstantsLeaveTheResidentSetAndKeepWorking) {
  std::unique_ptr<Shape> shapes[] = {std::make_unique<Square>(), std::make_unique<Triangle>()};
  std::function<std::string(int)> f = [](int n) { return std::to_string(n); };
  const long before = status_kb("RssFile:");
  const size_t advised = zemtally::resident::release_code_pages();
  const long after = status_kb("RssFile:");
  EXPECT_GT(advised, 1024u * 1024u);
  EXPECT_LT(after, before) << "file-backed resident set before " << before << " kB";

  EXPECT_EQ(shapes[0]->sides() + shapes[1]->sides(), 7);
  EXPECT_EQ(f(42), "42");
  EXPECT_STREQ(NAMES[2], "neutral");
  EXPECT_EQ(OPS[0](OPS[1](20)), 42);
  // Twice in a row is as safe as once.
  zemtally::resident::release_code_pages();
  EXPECT_EQ(f(7) + NAMES[0], "7productive");
}

#if defined(__x86_64__)
// A library with text relocations keeps its private code pages: dropping them would bring back
// the file's unrelocated bytes.
TEST(Resident, ALibraryWithTextRelocationsKeepsItsRelocatedCode) {
  void* lib = ::dlopen(TEXTREL_FIXTURE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << ::dlerror();
  auto* slot = static_cast<void* const*>(::dlsym(lib, "textrel_slot"));
  void* target = ::dlsym(lib, "textrel_target");
  ASSERT_NE(slot, nullptr);
  ASSERT_EQ(*slot, target);
  zemtally::resident::release_code_pages();
  EXPECT_EQ(*slot, target);
  ::dlclose(lib);
}
#endif
