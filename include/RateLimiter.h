// Sliding one-second window of 100 slots of 10 ms that admits amounts (packets
// or bytes) against a limit per second. A plain record owned by one thread.
#pragma once

#include <cstdint>

struct RateLimiter {
  static constexpr uint32_t kSlots = 100;
  static constexpr uint64_t kSlotWidthMicros = 10000;

  uint64_t slots[kSlots];
  uint64_t limit;
  uint64_t sum;
  uint64_t slotWidthMicros;
  uint64_t windowStart;
  uint32_t currentSlot;
  uint32_t nextSlot;

  // Empties the window; a limit of 0 becomes 1.
  void reset(uint64_t newLimit);

  // True when the amount fits the last second and is counted; a refused amount
  // is counted nowhere.
  bool admit(uint64_t nowMicros, uint32_t amount) {
    uint64_t elapsed = nowMicros - windowStart;  // unsigned: a clock going back clears all
    if (elapsed >= slotWidthMicros) advance(elapsed);
    // sum never exceeds limit, so this cannot overflow.
    if (amount > limit - sum) return false;
    slots[currentSlot] += amount;
    sum += amount;
    return true;
  }

 private:
  void advance(uint64_t elapsed);
};
