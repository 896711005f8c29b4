#include "RateLimiter.h"

void RateLimiter::reset(uint64_t newLimit) {
  for (uint64_t &slot : slots) slot = 0;
  limit = newLimit == 0 ? 1 : newLimit;
  sum = 0;
  slotWidthMicros = kSlotWidthMicros;
  windowStart = 0;
  currentSlot = kSlots - 1;
  nextSlot = 0;
}

// Moves the window on by whole slots, freeing the oldest ones.
void RateLimiter::advance(uint64_t elapsed) {
  uint64_t k = elapsed / slotWidthMicros;
  windowStart += k * slotWidthMicros;
  if (k >= kSlots) {
    // The whole window has passed: every slot goes at once.
    for (uint64_t &slot : slots) slot = 0;
    sum = 0;
    currentSlot = nextSlot == 0 ? kSlots - 1 : nextSlot - 1;
    return;
  }
  for (uint64_t i = 0; i < k; i++) {
    sum -= slots[nextSlot];
    slots[nextSlot] = 0;
    currentSlot = nextSlot;
    nextSlot = nextSlot + 1 == kSlots ? 0 : nextSlot + 1;
  }
}
