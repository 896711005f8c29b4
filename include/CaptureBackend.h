// What the capture back-ends share: the processing thread, which runs the
// back-end's loop one pass at a time until stopped; the mirror settings and
// their sampling; the constants of the loop; and the counters after
// Bridge's, six per side and one of refused sends per side.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "Bridge.h"

class CaptureBackend : public Bridge {
 public:
  static constexpr uint32_t kMaxMirrors = 30;
  static constexpr int32_t kFlushPressure = 128;  // a side's pendingTx above this flushes it
  static constexpr uint32_t kDrainEvery = 128;    // bursts between host-stack drains

  // Mirror types and directions.
  static constexpr uint32_t kMirrorAll = 0;
  static constexpr uint32_t kMirrorForwarded = 1;
  static constexpr uint32_t kMirrorDiscarded = 2;
  static constexpr uint32_t kMirrorInjected = 3;
  static constexpr uint32_t kMirrorBothSides = 0;
  static constexpr uint32_t kMirrorWanSide = 1;
  static constexpr uint32_t kMirrorLanSide = 2;

  // Counters after Bridge's, per side (WAN first, then LAN), then one per
  // side: sends the device refused.
  static constexpr int32_t kSideTotal = 0;
  static constexpr int32_t kSideReceivedPackets = 1;
  static constexpr int32_t kSideReceivedBytes = 2;
  static constexpr int32_t kSideLost = 3;
  static constexpr int32_t kSideSentPackets = 4;
  static constexpr int32_t kSideSentBytes = 5;
  static constexpr int32_t kSideCounters = 6;

  // StatsInterface.
  int32_t getGroupId() override { return 1; }
  int32_t getNumCounters() override { return kCounterCount + static_cast<int32_t>(sides) * (kSideCounters + 1); }
  const char *getCounterName(int32_t index) override;
  int32_t getCounterKind(int32_t index) override;
  // The side figures (fillSides), the refused sends, then Bridge's values.
  int32_t getCounters(uint64_t *values) override;

  // Bridge.
  int start() override;
  void stop() override;
  bool isRunning() const override { return running.load(std::memory_order_acquire); }
  void setMirrorSampling(int mirror, uint32_t value) override;
  void setMirrorType(int mirror, uint32_t value) override;
  void setMirrorDirection(int mirror, uint32_t value) override;

  // The thread's body; tests drive one round at a time through pollOnce.
  void run();
  // One pass of the loop: a pending request, then packets (true), or the
  // idle work when none came (false).
  virtual bool pollOnce() = 0;

 protected:
  // sides: 2 for a WAN and a LAN side, 1 for the WAN side alone. The thread
  // gets threadName. Every derived destructor stops the thread first.
  CaptureBackend(const Options &options, int32_t queueNumber, int32_t portNumber, TimeSource &timeSource,
                 uint32_t processingThreads, const DynPlugin *plugins, HostStackOpener openStack,
                 uint32_t mirrorCount, uint32_t sides, const char *threadName);

  // The thread's first step after binding to its core, and its last.
  virtual void threadStarting() {}
  virtual void threadStopping() = 0;
  // Wakes a receive that might wait, so that the thread sees the stop.
  virtual void wakeReceivers() = 0;
  // The side figures of getCounters, kSideCounters per side from values.
  virtual void fillSides(uint64_t *values) = 0;

  // Bits of the mirrors that take a packet of that type from that side,
  // advancing their sampling counters.
  uint32_t mirrorMask(uint32_t type, uint32_t side);
  // After each burst: the host-stack drain every kDrainEvery + 1 bursts.
  void countBurst();
  // The idle pass after the flushes: host-stack drain, flow purge, a short
  // sleep unless active-wait or the purge has more to do.
  void idleWork();
  void countSendFailed(uint32_t side) { bump(sendFailed[side & 1], 1); }

  const uint32_t mirrorCount;
  const bool activeWait;

 private:
  const uint32_t sides;
  const char *const threadName;
  // Mirror settings: written by the control side, read per packet (relaxed
  // single words, as the bypass byte).
  std::atomic<uint32_t> mirrorSampling[kMaxMirrors] = {};
  std::atomic<uint32_t> mirrorType[kMaxMirrors] = {};
  std::atomic<uint32_t> mirrorDirection[kMaxMirrors] = {};
  uint32_t mirrorCounter[kMaxMirrors] = {};  // the thread's own
  std::atomic<uint64_t> sendFailed[2] = {};
  uint32_t burst = 0;
  std::atomic<bool> running{false};
  std::thread thread;
};
