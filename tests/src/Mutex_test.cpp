/*
 * Checks that the held flag follows locking, that trylock fails on a busy lock, and that threads
 * exclude each other.
 */
#include "Mutex.h"

#include <gtest/gtest.h>

#include <thread>

TEST(Mutex, HeldFlagFollowsLockAndUnlock) {
  Mutex m;
  EXPECT_FALSE(m.isHeld());
  m.lock();
  EXPECT_TRUE(m.isHeld());
  m.unlock();
  EXPECT_FALSE(m.isHeld());
  EXPECT_TRUE(m.trylock(__FILE__, __LINE__));
  EXPECT_TRUE(m.isHeld());
  m.unlock(__FILE__, __LINE__);
  EXPECT_FALSE(m.isHeld());
}

TEST(Mutex, TrylockOfABusyLockFails) {
  Mutex m;
  m.lock();
  // Starts true so that the false below must come from trylock.
  bool taken = true;
  std::thread other([&] { taken = m.trylock(); });
  other.join();
  EXPECT_FALSE(taken);
  m.unlock();
  std::thread again([&] {
    taken = m.trylock();
    if (taken) m.unlock();
  });
  again.join();
  EXPECT_TRUE(taken);
}

TEST(Mutex, ExcludesOtherThreads) {
  Mutex m;
  long counter = 0;
  std::thread threads[4];
  for (std::thread &t : threads)
    t = std::thread([&] {
      for (int i = 0; i < 100000; i++) {
        m.lock();
        // A plain long: without exclusion, increments could be lost and 4 x 100000 would not reach
        // 400000.
        counter++;
        m.unlock();
      }
    });
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(counter, 400000);
}
