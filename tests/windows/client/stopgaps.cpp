// What the client takes from support and settings whose sources do not build for Windows yet
// (they read the home folder and the random device the POSIX way): the same values, the
// Windows way.
#include <windows.h>
#include <bcrypt.h>

#include <string>

#include "settings/agent_settings.h"
#include "support/error.h"
#include "support/uuid.h"

namespace zemtally::settings {
const std::string& DEFAULT_SERVER_URL() {
  static const std::string s = "https://tracking.zemtally.invalid";
  return s;
}
}  // namespace zemtally::settings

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
