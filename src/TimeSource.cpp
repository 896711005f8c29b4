/*
 * Keeps a cached copy of the clock in atomics, so readers need no clock call of their own. The
 * constructor fills the cache once, which makes the values usable before start(); after that a
 * background thread refreshes them until stop() sets the flag and joins it.
 */
#include "TimeSource.h"

#include <pthread.h>
#include <unistd.h>

#include "Utils.h"

TimeSource::TimeSource(Clock *source) : clock(source ? *source : RealClock::instance()) {
  tick();
  startSeconds.store(nowSeconds.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

TimeSource::~TimeSource() { stop(); }

void TimeSource::start() {
  if (thread.joinable()) return;
  stopped.store(false, std::memory_order_relaxed);
  thread = std::thread(&TimeSource::run, this);
  pthread_setname_np(thread.native_handle(), "T");
}

void TimeSource::stop() {
  if (stopped.load(std::memory_order_relaxed)) return;
  stopped.store(true, std::memory_order_relaxed);
  if (thread.joinable()) thread.join();
}

void TimeSource::tick() {
  struct timespec ts = clock.now();
  uint64_t sec = static_cast<uint64_t>(ts.tv_sec);
  uint64_t nsec = static_cast<uint64_t>(ts.tv_nsec);
  nowSeconds.store(static_cast<uint32_t>(sec), std::memory_order_relaxed);
  // Seconds fill the high 32 bits and nanoseconds, below 2^32, the low ones: 1 s and 5 ns give
  // 4294967301.
  nowPacked.store(sec << 32 | nsec, std::memory_order_relaxed);
  nowMicros.store(sec * 1000000 + nsec / 1000, std::memory_order_relaxed);
}

void TimeSource::run() {
  if (core >= 0) Utils::bindToCore(static_cast<unsigned>(core));
  while (!stopped.load(std::memory_order_relaxed)) {
    tick();
    usleep(kTickMicros);
  }
}
