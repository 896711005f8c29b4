/*
 * Makes a SipHash key from 16 bytes of the system's random source; if getrandom does not deliver
 * all 16, the key is mixed from the clock, the process id and a stack address.
 */
#include "SipHash.h"

#include <chrono>
#include <sys/random.h>
#include <unistd.h>

SipKey SipKey::random() {
  SipKey key{0, 0};
  uint8_t bytes[16];
  if (getrandom(bytes, sizeof bytes, 0) == static_cast<ssize_t>(sizeof bytes)) {
    key.k0 = siphash_detail::load64le(bytes);
    key.k1 = siphash_detail::load64le(bytes + 8);
    return key;
  }
  // No random source: still differs per process and start.
  uint64_t t = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  key.k0 = t ^ 0x736f6d6570736575ULL;
  key.k1 = (static_cast<uint64_t>(getpid()) << 32) ^ reinterpret_cast<uintptr_t>(&key) ^
           siphash_detail::rotl(t, 29);
  return key;
}
