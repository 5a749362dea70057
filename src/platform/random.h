// Secrets from the system's random source (getrandom(2), the kernel's
// cryptographic generator), for what must not be guessed: the local server's
// per-run key and the page token. Never a seeded library generator: one
// seeded with 32 bits can be found by trying every seed.
//
// Threading: any thread.
#pragma once

#include <cstddef>
#include <string>

namespace ps5x::platform {

// `bytes` random bytes written as 2 * bytes lower-case hexadecimal digits.
// Waits only while the kernel's generator is still being seeded early at
// boot; throws std::system_error if the source fails.
std::string RandomHex(size_t bytes);

}  // namespace ps5x::platform
