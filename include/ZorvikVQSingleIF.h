// The zero-copy back-end of routing on one interface: one processing thread
// ("IF") that receives cluster buffers from the interface in bursts of 8,
// hands each packet to the routing decision as a WAN packet, and sends what
// is forwarded back out of that same interface, by reference, with its
// mirror copies. The receive queue is the thread's own device queue, or an
// output queue of the software balancer.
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

class ZorvikVQSingleIF : public Bridge {
 public:
  static constexpr uint32_t kBurst = 8;
  static constexpr uint32_t kMaxMirrors = ZorvikBridge::kMaxMirrors;
  static constexpr uint32_t kMirrorQueueLength = 1024;
  static constexpr int32_t kSideCounters = ZorvikBridge::kSideCounters;
  // After the six of the interface: sends its transmit queue refused.
  static constexpr int32_t kSendFailed = kCounterCount + kSideCounters;
  static constexpr int32_t kSingleCounterCount = kSendFailed + 1;

  // Opens "device@queue" to receive and "txDevice@queue" to send. frameSize
  // is the engine's buffer length. Every failure logs its cause and throws
  // the integer 1.
  ZorvikVQSingleIF(const Options &options, VQCluster *cluster, const std::string &device,
                   const std::string &txDevice, int32_t queueNumber, int32_t portNumber, uint32_t mirrorCount,
                   TimeSource &timeSource, uint32_t frameSize, uint32_t processingThreads = 1,
                   const DynPlugin *plugins = nullptr, HostStackOpener openStack = nullptr);
  // Receives from the balancer's queue of one thread and sends on
  // "interface@thread".
  ZorvikVQSingleIF(const Options &options, VQCluster *cluster, VQQueue *queue, const std::string &interface,
                   int32_t threadNumber, uint32_t mirrorCount, TimeSource &timeSource, uint32_t frameSize,
                   uint32_t processingThreads = 1, const DynPlugin *plugins = nullptr,
                   HostStackOpener openStack = nullptr);
  ~ZorvikVQSingleIF() override;

  // StatsInterface.
  int32_t getGroupId() override { return 1; }
  const char *getName() override { return "vq-interface"; }
  int32_t getNumCounters() override { return kSingleCounterCount; }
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
  // when the interface had no packet (false).
  bool pollOnce();

  VQQueue *mirrorQueue(uint32_t mirror) const { return mirror < mirrorCount ? mirrorQueues[mirror] : nullptr; }

 private:
  void openTransmit(const std::string &txDevice, int32_t number);
  [[noreturn]] void fail();
  void handlePacket(VQBufferHandle &handle);
  bool sendOut(VQBufferHandle &handle, uint64_t mask);
  void refillHandles();
  void flush();
  void flushAll();
  void idle();
  uint32_t mirrorMask(uint32_t type);
  void stamp(VQBufferHandle handle);

  VQCluster *cluster;
  VQQueue *rxQueue = nullptr;
  VQQueue *txQueue = nullptr;
  VQMultiQueue *mirrorMultiQueue = nullptr;  // bit 0 the transmit queue, mirrors from bit 1
  VQBufferHandle rxHandles[kBurst] = {};
  VQBufferHandle txBuffer = nullptr;
  uint32_t handleCount = 0;  // leading rxHandles that hold a buffer
  // Packets handled and not sent since the last flush, less those sent.
  int32_t pendingTx = 0;
  uint32_t mirrorCount;
  VQQueue *mirrorQueues[kMaxMirrors] = {};
  // Mirror settings: written by the control side, read per packet (relaxed
  // single words, as the bypass byte).
  std::atomic<uint32_t> mirrorSampling[kMaxMirrors] = {};
  std::atomic<uint32_t> mirrorType[kMaxMirrors] = {};
  std::atomic<uint32_t> mirrorDirection[kMaxMirrors] = {};
  uint32_t mirrorCounter[kMaxMirrors] = {};  // the thread's own
  std::atomic<uint64_t> sendFailed{0};
  uint32_t frameSize;
  bool ownDevice;
  bool activeWait;
  uint32_t burst = 0;
  std::atomic<bool> running{false};
  std::thread thread;
};
