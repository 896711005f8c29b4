// Thread "RRD": every 5 s collects the statistics and updates the RRD files
// (the work the engine gives it), the first time as soon as it starts.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

class RRDThread {
 public:
  static constexpr unsigned kPeriodSeconds = 5;

  explicit RRDThread(std::function<void()> work);
  ~RRDThread();
  RRDThread(const RRDThread &) = delete;
  RRDThread &operator=(const RRDThread &) = delete;

  void start();
  // Ends the wait at the next second and joins; nothing when it does not run.
  void stop();
  bool isStopped() const { return stopped.load(std::memory_order_relaxed); }

  // Core for the thread, -1 for none; set before start.
  int32_t core = -1;

 private:
  void run();

  // Relaxed everywhere: a flag on its own, publishing nothing.
  std::atomic<bool> stopped{true};
  std::function<void()> work;
  std::thread thread;
};
