// Sliding one-second window of 100 slots of 10 ms that admits amounts (packets
// or bytes) against a limit per second. A plain record owned by one thread.
#pragma once

#include <cstdint>

// The words that every admit reads come first, on one cache line of their own
// with the first slots, so that an admit touches at most two lines.
struct alignas(64) RateLimiter {
  static constexpr uint32_t kSlots = 100;
  static constexpr uint64_t kSlotWidthMicros = 10000;

  uint64_t limit;
  uint64_t sum;
  uint64_t slotWidthMicros;
  uint64_t windowStart;
  uint32_t currentSlot;
  uint32_t nextSlot;
  uint64_t slots[kSlots];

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

  // Asks for the line of the words admit reads first.
  [[gnu::always_inline]] void prefetch() const { __builtin_prefetch(this, 1); }
  // Asks for the line of the slot admit adds to; its index is read from the
  // first line, so this is worth asking once that line has come.
  [[gnu::always_inline]] void prefetchSlot() const { __builtin_prefetch(&slots[currentSlot], 1); }

 private:
  void advance(uint64_t elapsed);
};
