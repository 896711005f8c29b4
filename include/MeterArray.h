// Rate meters of one profile rule: N RateLimiters indexed by address, all
// allocated together while the rule's limit is on and absent while it is off.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#include "RateLimiter.h"

template <size_t N>
class MeterArray {
 public:
  static constexpr size_t kSize = N;

  // Fresh meters of this limit; false (and no meters) when memory runs out.
  bool fill(uint64_t limit) {
    meters.reset(new (std::nothrow) RateLimiter[N]);
    if (!meters) return false;
    for (size_t i = 0; i < N; i++) meters[i].reset(limit);
    return true;
  }
  void clear() { meters.reset(); }
  bool empty() const { return !meters; }
  // The meter of a slot, null while the rule is off.
  RateLimiter *at(size_t index) const { return meters ? &meters[index] : nullptr; }

 private:
  std::unique_ptr<RateLimiter[]> meters;
};

// Meter indexes of an address's first four bytes b0 b1 b2 b3: per source
// b0 + b1 + b2 (0 to 765, of 1024 slots), per destination that sum modulo 256.
inline uint32_t sourceMeterIndex(const uint8_t *address) {
  return static_cast<uint32_t>(address[0]) + address[1] + address[2];
}
inline uint32_t destinationMeterIndex(const uint8_t *address) {
  return sourceMeterIndex(address) & 0xFF;
}
