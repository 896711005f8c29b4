/*
 * Pins down a sliding one-second limiter that counts admitted amounts in 100 slots of 10000
 * microseconds. Each test calls reset with a limit and then admit with made-up times, so no real
 * clock is involved. The fields are read directly to check that sum equals the total of the slots
 * and that nextSlot follows currentSlot around the ring.
 */
#include "RateLimiter.h"

#include <gtest/gtest.h>

namespace {

// Lies 3456 microseconds into a slot, so that alignment has something to round off. The ull suffix
// keeps the product in 64 bits.
constexpr uint64_t kStart = 1700000000ull * 1000000 + 3456;  // not on a slot boundary

// Adds up the slots independently, to compare with the running total in sum.
uint64_t slotSum(const RateLimiter &r) {
  uint64_t s = 0;
  for (uint64_t v : r.slots) s += v;
  return s;
}

}  // namespace

TEST(RateLimiter, ResetClearsTheWindow) {
  RateLimiter r;
  r.reset(0);
  // A limit of 0 is raised to 1.
  EXPECT_EQ(r.limit, 1u);
  EXPECT_EQ(r.sum, 0u);
  EXPECT_EQ(r.slotWidthMicros, 10000u);
  EXPECT_EQ(r.windowStart, 0u);
  EXPECT_EQ(r.currentSlot, 99u);
  EXPECT_EQ(r.nextSlot, 0u);
  EXPECT_EQ(slotSum(r), 0u);
}

TEST(RateLimiter, FirstCallAlignsToASlotBoundary) {
  RateLimiter r;
  r.reset(1000);
  EXPECT_TRUE(r.admit(kStart, 10));
  EXPECT_EQ(r.windowStart, kStart - kStart % 10000);
  EXPECT_EQ(r.nextSlot, (r.currentSlot + 1) % 100);
  EXPECT_EQ(r.sum, 10u);
}

TEST(RateLimiter, OneSecondWindow) {
  RateLimiter r;
  r.reset(1000);
  EXPECT_TRUE(r.admit(kStart, 1000));
  EXPECT_FALSE(r.admit(kStart, 1));
  EXPECT_FALSE(r.admit(kStart + 990000, 1));   // still inside the same second
  EXPECT_TRUE(r.admit(kStart + 1000000, 1000));  // a second later all is back
  EXPECT_EQ(r.sum, 1000u);
  EXPECT_EQ(slotSum(r), r.sum);
}

TEST(RateLimiter, OldestSlotIsFreedSlotBySlot) {
  RateLimiter r;
  r.reset(1000);
  uint64_t t = kStart - kStart % 10000;  // slot boundary
  ASSERT_TRUE(r.admit(t, 300));          // slot A
  ASSERT_TRUE(r.admit(t + 10000, 700));  // slot A+1
  ASSERT_FALSE(r.admit(t + 20000, 1));
  // Slot A leaves the window when 100 slots have passed since it began.
  EXPECT_FALSE(r.admit(t + 990000 + 9999, 1));
  // Slot A's 300 are free again while the next slot's 700 still count, so exactly 300 fit and one
  // more is refused.
  EXPECT_TRUE(r.admit(t + 1000000, 300));
  EXPECT_FALSE(r.admit(t + 1000000, 1));
  EXPECT_TRUE(r.admit(t + 1010000, 700));
  EXPECT_EQ(slotSum(r), r.sum);
  EXPECT_EQ(r.nextSlot, (r.currentSlot + 1) % 100);
}

TEST(RateLimiter, RefusedAmountsAreNotCounted) {
  RateLimiter r;
  r.reset(100);
  EXPECT_FALSE(r.admit(kStart, 101));  // larger than the limit: always refused
  EXPECT_EQ(r.sum, 0u);
  EXPECT_TRUE(r.admit(kStart, 60));
  // 60 + 41 is over 100 and leaves no trace, so 40 still fits; reaching the limit exactly is
  // allowed.
  EXPECT_FALSE(r.admit(kStart, 41));
  EXPECT_TRUE(r.admit(kStart, 40));
  EXPECT_EQ(r.sum, 100u);
}

TEST(RateLimiter, HugeLimitDoesNotOverflow) {
  RateLimiter r;
  r.reset(UINT64_MAX);
  for (int i = 0; i < 10; i++) EXPECT_TRUE(r.admit(kStart, UINT32_MAX));
  // The total no longer fits in 32 bits, hence the 10ull.
  EXPECT_EQ(r.sum, 10ull * UINT32_MAX);
}

TEST(RateLimiter, ClockGoingBackwardsClearsTheWindow) {
  RateLimiter r;
  r.reset(1000);
  ASSERT_TRUE(r.admit(kStart, 1000));
  uint64_t earlier = kStart - 5 * 1000000 + 777;
  EXPECT_TRUE(r.admit(earlier, 1000));
  // Checked before the subtraction below, which is unsigned and would wrap if windowStart were
  // later.
  EXPECT_LE(r.windowStart, earlier);
  EXPECT_LT(earlier - r.windowStart, 10000u);
  EXPECT_EQ(r.sum, 1000u);
  EXPECT_EQ(slotSum(r), 1000u);
}

TEST(RateLimiter, SilenceOfASecondKeepsTheCurrentSlot) {
  RateLimiter r;
  r.reset(10);
  ASSERT_TRUE(r.admit(kStart, 5));
  uint32_t slot = r.currentSlot;
  ASSERT_TRUE(r.admit(kStart + 3000000, 10));
  // After a gap longer than the window the contents are dropped but the position in the ring
  // stays; the full 10 fit although 5 were used before.
  EXPECT_EQ(r.currentSlot, slot);
  EXPECT_EQ(r.sum, 10u);
}
