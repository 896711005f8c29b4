// Source of wall-clock time for the clock thread; tests replace it.
#pragma once

#include <ctime>

class Clock {
 public:
  virtual ~Clock() = default;
  virtual struct timespec now() = 0;
};

// CLOCK_REALTIME.
class RealClock : public Clock {
 public:
  struct timespec now() override;
  static RealClock &instance();
};
