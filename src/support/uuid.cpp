#include "support/uuid.h"

#ifdef _WIN32
#include <windows.h>
#include <bcrypt.h>
#else
#include <sys/random.h>
#endif

#include <array>
#include <cerrno>
#include <cstring>

#include "support/error.h"

namespace zemtally::uuid {

namespace {

std::array<unsigned char, 16> random_bytes() {
  std::array<unsigned char, 16> b{};
#ifdef _WIN32
  if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, b.data(), static_cast<ULONG>(b.size()),
                                      BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
    throw Error("no random source: BCryptGenRandom failed");
#else
  size_t got = 0;
  while (got < b.size()) {
    ssize_t n = ::getrandom(b.data() + got, b.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error(std::string("no random source: ") + std::strerror(errno));
    }
    got += static_cast<size_t>(n);
  }
#endif
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return b;
}

}  // namespace

std::string uuid4_hex() {
  static const char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (unsigned char c : random_bytes()) {
    out.push_back(HEX[c >> 4]);
    out.push_back(HEX[c & 0xF]);
  }
  return out;
}

std::string uuid4() {
  std::string h = uuid4_hex();
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20);
}

}  // namespace zemtally::uuid
