// A clock that stands still until the test moves it.
#pragma once

#include <atomic>
#include <cstdint>

#include "Clock.h"

namespace testsupport {

class FakeClock : public Clock {
 public:
  explicit FakeClock(int64_t sec = 1700000000, long nsec = 0) { set(sec, nsec); }
  void set(int64_t sec, long nsec) {
    seconds.store(sec);
    nanos.store(nsec);
  }
  struct timespec now() override {
    struct timespec ts;
    ts.tv_sec = seconds.load();
    ts.tv_nsec = nanos.load();
    return ts;
  }

 private:
  std::atomic<int64_t> seconds{0};
  std::atomic<long> nanos{0};
};

}  // namespace testsupport
