// A set of 16-bit ports: 65,536 bits with a summary bit per 64-bit word, so
// that a test of a port whose word is empty reads only the 128-byte summary
// and not the 8 KiB of bits (sets hold a handful of ports). Most sets are
// empty: a flag answers for them with one byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

class PortSet {
 public:
  static constexpr size_t kBits = 65536;

  PortSet() { reset(); }

  [[gnu::always_inline]] bool test(uint16_t port) const {
    if (!filled) return false;
    const uint32_t word = port >> 6;
    if (!((summary[word >> 6] >> (word & 63)) & 1)) return false;
    return (words[word] >> (port & 63)) & 1;
  }
  [[gnu::always_inline]] bool operator[](uint16_t port) const { return test(port); }

  PortSet &set(uint16_t port) {
    const uint32_t word = port >> 6;
    words[word] |= uint64_t(1) << (port & 63);
    summary[word >> 6] |= uint64_t(1) << (word & 63);
    filled = true;
    return *this;
  }
  PortSet &reset() {
    filled = false;
    memset(summary, 0, sizeof summary);
    memset(words, 0, sizeof words);
    return *this;
  }

  size_t count() const {
    size_t n = 0;
    for (uint64_t w : words) n += static_cast<size_t>(__builtin_popcountll(w));
    return n;
  }
  bool any() const { return filled; }
  bool none() const { return !any(); }

 private:
  bool filled;  // some port is set
  uint64_t summary[kBits / 64 / 64];
  uint64_t words[kBits / 64];
};
