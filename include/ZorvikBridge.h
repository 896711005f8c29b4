// The standard capture back-end: one processing thread ("BR") that moves the
// packets of one queue between a WAN and a LAN device through capture-library
// handles, hands each to the Bridge decision, and forwards, drops or mirrors
// it. One instance per queue of every WAN/LAN port pair.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Bridge.h"

struct ZorvikHandle;

// Where mirrored packets go: a set of queues picked by a bit mask. The
// zero-copy framework supplies the real one; tests record.
class MirrorQueues {
 public:
  virtual ~MirrorQueues() = default;
  // Queues the frame on every queue whose bit is set; false when none took it.
  virtual bool send(const uint8_t *frame, uint32_t length, uint64_t packedTime, uint32_t mask) = 0;
  // Makes what was queued visible to the readers.
  virtual void sync() = 0;
};

// The four device names of one queue's port pair; a transmit name equal to
// the receive name means one handle per side receives and sends.
struct ZorvikBridgeDevices {
  std::string wan, lan, wanTx, lanTx;
};

class ZorvikBridge : public Bridge {
 public:
  static constexpr uint32_t kCaptureLength = 1536;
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

  // Counters after Bridge's, per side (WAN first, then LAN).
  static constexpr int32_t kSideTotal = 0;
  static constexpr int32_t kSideReceivedPackets = 1;
  static constexpr int32_t kSideReceivedBytes = 2;
  static constexpr int32_t kSideLost = 3;
  static constexpr int32_t kSideSentPackets = 4;
  static constexpr int32_t kSideSentBytes = 5;
  static constexpr int32_t kSideCounters = 6;
  // Then one per side: sends the library refused.
  static constexpr int32_t kSendFailedWan = kCounterCount + 2 * kSideCounters;
  static constexpr int32_t kSendFailedLan = kSendFailedWan + 1;
  static constexpr int32_t kZorvikCounterCount = kSendFailedLan + 1;

  // Opens the handles of both sides for this queue. frameSize is the engine's
  // buffer length (the largest frame of the devices). mirrors takes the
  // mirror copies; with mirrorCount above 0 and no mirrors the construction
  // fails. Every failure logs its cause, closes what was open and throws the
  // integer 1.
  ZorvikBridge(const Options &options, const ZorvikBridgeDevices &devices, int32_t queueNumber,
               int32_t portNumber, uint32_t mirrorCount, TimeSource &timeSource, uint32_t frameSize,
               uint32_t processingThreads = 1, const DynPlugin *plugins = nullptr,
               MirrorQueues *mirrors = nullptr, HostStackOpener openStack = nullptr);
  ~ZorvikBridge() override;

  // StatsInterface.
  int32_t getGroupId() override { return 1; }
  const char *getName() override { return "vq-bridge"; }
  int32_t getNumCounters() override { return kZorvikCounterCount; }
  const char *getCounterName(int32_t index) override;
  int32_t getCounterKind(int32_t index) override;
  int32_t getCounters(uint64_t *values) override;

  // Bridge.
  uint8_t *getTxBuffer() override { return txBuffer.data(); }
  uint32_t getTxBufferSize() override { return static_cast<uint32_t>(txBuffer.size()); }
  int send(uint32_t side, uint32_t length) override;
  int start() override;
  void stop() override;
  void setMirrorSampling(int mirror, uint32_t value) override;
  void setMirrorType(int mirror, uint32_t value) override;
  void setMirrorDirection(int mirror, uint32_t value) override;

  bool isRunning() const override { return running.load(std::memory_order_acquire); }

  // Names and kinds of the counters after Bridge's (the zero-copy back-end
  // has the same ones).
  static const char *sideCounterName(int32_t index);
  static int32_t sideCounterKind(int32_t index);

  // Bits of the mirrors that take a packet of that type from that side,
  // advancing the sampling counters (one per mirror, the thread's own).
  static uint32_t selectMirrors(uint32_t count, const std::atomic<uint32_t> *sampling,
                                const std::atomic<uint32_t> *type, const std::atomic<uint32_t> *direction,
                                uint32_t *counter, uint32_t packetType, uint32_t side);

  // The thread's body; tests drive one round at a time through pollOnce.
  void run();
  // One pass of the loop: a pending request, then one packet (true), or the
  // idle work when neither side had one (false).
  bool pollOnce();

 private:
  ZorvikHandle *openHandle(const std::string &device, int32_t socketMode, uint32_t flags);
  void closeHandles();
  [[noreturn]] void fail();
  void handlePacket(uint32_t side, uint8_t *frame, uint32_t caplen);
  void flushSide(uint32_t side);
  void idle();
  // Mirror bits of the packet, advancing the sampling counters.
  uint32_t mirrorMask(uint32_t type, uint32_t side);
  bool mirrorReceived(uint32_t type, uint32_t side, const uint8_t *frame, uint32_t caplen);
  void syncMirrors();
  void fillSide(uint32_t side, ZorvikHandle *handle, uint64_t *values);

  ZorvikHandle *rxHandle[2] = {nullptr, nullptr};
  ZorvikHandle *txHandle[2] = {nullptr, nullptr};
  std::vector<uint8_t> txBuffer;
  std::vector<uint8_t> mirrorBuffer;
  int32_t pendingTx[2] = {0, 0};
  uint32_t mirrorCount;
  MirrorQueues *mirrors;
  // Mirror settings: written by the control side, read per packet (relaxed
  // single words, as the bypass byte).
  std::atomic<uint32_t> mirrorSampling[kMaxMirrors] = {};
  std::atomic<uint32_t> mirrorType[kMaxMirrors] = {};
  std::atomic<uint32_t> mirrorDirection[kMaxMirrors] = {};
  uint32_t mirrorCounter[kMaxMirrors] = {};  // the thread's own
  std::atomic<uint64_t> sendFailed[2] = {};
  bool txOffload;
  bool rssRehash = false;
  bool activeWait;
  // Loop state kept across pollOnce calls.
  uint32_t cursor = kWan;
  uint32_t burst = 0;
  std::atomic<bool> running{false};
  std::thread thread;
};
