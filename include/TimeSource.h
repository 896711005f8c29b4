// The clock thread "T": refreshes a shared current time every 50 us so that the
// processing threads read the time with one load instead of a system call.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "Clock.h"

class TimeSource {
 public:
  static constexpr unsigned kTickMicros = 50;

  // The clock is read once here; without one, the real-time clock is used.
  explicit TimeSource(Clock *clock = nullptr);
  ~TimeSource();
  TimeSource(const TimeSource &) = delete;
  TimeSource &operator=(const TimeSource &) = delete;

  void start();
  void stop();  // joins the thread; nothing when it does not run

  // Reads the clock once and publishes the three values; the thread's loop body.
  // Tests with their own clock call it instead of starting the thread.
  void tick();

  // Readers. Each word is read on its own (relaxed): the values may come from
  // two neighbouring ticks, which every reader accepts.
  uint32_t seconds() const { return nowSeconds.load(std::memory_order_relaxed); }
  uint64_t micros() const { return nowMicros.load(std::memory_order_relaxed); }
  uint64_t packed() const { return nowPacked.load(std::memory_order_relaxed); }
  uint32_t startTime() const { return startSeconds.load(std::memory_order_relaxed); }
  bool isStopped() const { return stopped.load(std::memory_order_relaxed); }

  // Core for the thread, -1 for none; set before start.
  int32_t core = -1;

  std::atomic<uint32_t> startSeconds{0};
  std::atomic<uint32_t> nowSeconds{0};
  std::atomic<uint64_t> nowMicros{0};    // seconds * 1,000,000 + nanoseconds / 1000
  std::atomic<uint64_t> nowPacked{0};    // seconds << 32 | nanoseconds

 private:
  void run();

  Clock &clock;
  std::atomic<bool> stopped{true};
  std::thread thread;
};
