// The zero-copy back-end: one processing thread ("BR") that moves cluster
// buffers between a WAN and a LAN side in bursts of 8, hands each packet to
// the Bridge decision, and forwards and mirrors it by reference. The receive
// queues are the thread's own device queues, or the output queues of the
// software balancer.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "Bridge.h"
#include "ZorvikBridge.h"

extern "C" {
#include "zorvik_vq.h"
}

class ZorvikVQBridge : public Bridge {
 public:
  static constexpr uint32_t kBurst = 8;
  static constexpr uint32_t kMaxMirrors = ZorvikBridge::kMaxMirrors;
  static constexpr uint32_t kMirrorQueueLength = 1024;
  static constexpr int32_t kSideCounters = ZorvikBridge::kSideCounters;
  // Then one per side: sends the transmit queue refused.
  static constexpr int32_t kSendFailedWan = ZorvikBridge::kSendFailedWan;
  static constexpr int32_t kSendFailedLan = kSendFailedWan + 1;
  static constexpr int32_t kVQCounterCount = kSendFailedLan + 1;

  // Opens "device@queue" of both sides to receive and the transmit devices
  // to send. frameSize is the engine's buffer length. Every failure logs its
  // cause and throws the integer 1.
  ZorvikVQBridge(const Options &options, VQCluster *cluster, const ZorvikBridgeDevices &devices,
                 int32_t queueNumber, int32_t portNumber, uint32_t mirrorCount, TimeSource &timeSource,
                 uint32_t frameSize, uint32_t processingThreads = 1, const DynPlugin *plugins = nullptr,
                 HostStackOpener openStack = nullptr);
  // Receives from the balancer's queues of one thread and sends on
  // "interface@thread" of each side.
  ZorvikVQBridge(const Options &options, VQCluster *cluster, VQQueue *wanQueue, VQQueue *lanQueue,
                 const std::string &wanInterface, const std::string &lanInterface, int32_t threadNumber,
                 uint32_t mirrorCount, TimeSource &timeSource, uint32_t frameSize, uint32_t processingThreads = 1,
                 const DynPlugin *plugins = nullptr, HostStackOpener openStack = nullptr);
  ~ZorvikVQBridge() override;

  // StatsInterface.
  int32_t getGroupId() override { return 1; }
  const char *getName() override { return "vq-bridge"; }
  int32_t getNumCounters() override { return kVQCounterCount; }
  const char *getCounterName(int32_t index) override;
  int32_t getCounterKind(int32_t index) override;
  int32_t getCounters(uint64_t *values) override;

  // Bridge.
  uint8_t *getTxBuffer() override;
  uint32_t getTxBufferSize() override { return frameSize; }
  int send(uint32_t side, uint32_t length) override;
  int start() override;
  void stop() override;
  void setMirrorSampling(int mirror, uint32_t value) override;
  void setMirrorType(int mirror, uint32_t value) override;
  void setMirrorDirection(int mirror, uint32_t value) override;
  bool isRunning() const override { return running.load(std::memory_order_acquire); }

  // The thread's body; tests drive one round at a time through pollOnce.
  void run();
  // One pass: a pending request, then one burst (true), or the idle work
  // when neither side had packets (false).
  bool pollOnce();

  VQQueue *mirrorQueue(uint32_t mirror) const { return mirror < mirrorCount ? mirrorQueues[mirror] : nullptr; }

 private:
  void openTransmit(const std::string &wanTx, const std::string &lanTx, int32_t number);
  [[noreturn]] void fail();
  void handlePacket(uint32_t side, VQBufferHandle &handle);
  bool sendForward(uint32_t output, VQBufferHandle &handle, uint64_t mask);
  void refillHandles();
  void flushSide(uint32_t side);
  void flushAll();
  void idle();
  uint32_t mirrorMask(uint32_t type, uint32_t side);
  void stamp(VQBufferHandle handle);
  void fillSide(uint32_t side, uint64_t *values);

  VQCluster *cluster;
  VQQueue *rxQueue[2] = {nullptr, nullptr};
  VQQueue *txQueue[2] = {nullptr, nullptr};
  VQMultiQueue *mirrorMultiQueue = nullptr;
  VQBufferHandle rxHandles[kBurst] = {};
  VQBufferHandle txBuffer = nullptr;
  uint32_t handleCount = 0;  // leading rxHandles that hold a buffer
  int32_t pendingTx[2] = {0, 0};
  uint32_t mirrorCount;
  VQQueue *mirrorQueues[kMaxMirrors] = {};
  // Mirror settings: written by the control side, read per packet (relaxed
  // single words, as the bypass byte).
  std::atomic<uint32_t> mirrorSampling[kMaxMirrors] = {};
  std::atomic<uint32_t> mirrorType[kMaxMirrors] = {};
  std::atomic<uint32_t> mirrorDirection[kMaxMirrors] = {};
  uint32_t mirrorCounter[kMaxMirrors] = {};  // the thread's own
  std::atomic<uint64_t> sendFailed[2] = {};
  uint32_t frameSize;
  bool ownDevices;
  bool activeWait;
  uint32_t cursor = kWan;
  uint32_t burst = 0;
  std::atomic<bool> running{false};
  std::thread thread;
};
