// POSIX mutex that logs failed lock and unlock calls and keeps a held flag.
#pragma once

#include <atomic>
#include <pthread.h>

class Mutex {
 public:
  Mutex();
  ~Mutex();
  Mutex(const Mutex &) = delete;
  Mutex &operator=(const Mutex &) = delete;

  // The caller's location is accepted for the call sites' sake; it is never printed.
  void lock(const char *sourceFile = __builtin_FILE(), int sourceLine = __builtin_LINE());
  bool trylock(const char *sourceFile = __builtin_FILE(), int sourceLine = __builtin_LINE());
  void unlock(const char *sourceFile = __builtin_FILE(), int sourceLine = __builtin_LINE());

  bool isHeld() const { return held.load(std::memory_order_relaxed); }

 private:
  pthread_mutex_t mutex;
  std::atomic<bool> held{false};
};
