// What the settings take from support/files, whose source does not build for Windows yet (it
// reads the home folder and writes files the POSIX way): the same operations through the
// standard library, enough for the sign-in's save.
#include <windows.h>
#include <bcrypt.h>

#include <fstream>
#include <sstream>

#include "support/error.h"
#include "support/files.h"
#include "support/uuid.h"

namespace fs = std::filesystem;

namespace zemtally::files {

std::string home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const char* p = std::getenv("USERPROFILE"); p && *p) return p;
  throw Error("no home folder (USERPROFILE is not set)");
}

void make_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw Error("cannot create " + dir.string() + ": " + ec.message());
}

bool is_regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw Error("cannot read " + p.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_private_file(const fs::path& dest, std::string_view content) {
  const fs::path tmp = dest.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw Error("cannot write " + tmp.string());
  }
  if (!MoveFileExW(tmp.wstring().c_str(), dest.wstring().c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    throw Error("cannot replace " + dest.string());
}

}  // namespace zemtally::files

namespace zemtally::uuid {
std::string uuid4_hex() {
  unsigned char b[16];
  if (BCryptGenRandom(nullptr, b, sizeof b, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0)
    throw Error("no random source");
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static const char* HEX = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out.push_back(HEX[c >> 4]);
    out.push_back(HEX[c & 15]);
  }
  return out;
}
}  // namespace zemtally::uuid
