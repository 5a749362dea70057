#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace ps5x::platform {

std::string RandomHex(size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  size_t have = 0;
  while (have < bytes) {
    const ssize_t n = ::getrandom(raw.data() + have, bytes - have, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    have += size_t(n);
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes);
  for (unsigned char b : raw) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

}  // namespace ps5x::platform
