/*
 * Reads the system's real-time clock through one shared instance, built on first use.
 */
#include "Clock.h"

struct timespec RealClock::now() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts;
}

RealClock &RealClock::instance() {
  static RealClock clock;
  return clock;
}
