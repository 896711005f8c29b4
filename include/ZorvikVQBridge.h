// The zero-copy back-end: one processing thread ("BR") that moves cluster
// buffers between a WAN and a LAN side in bursts of 8, hands each packet to
// the Bridge decision, and forwards and mirrors it by reference. The receive
// queues are the thread's own device queues, or the output queues of the
// software balancer.
#pragma once

#include <cstdint>
#include <string>

#include "VQBackend.h"
#include "ZorvikBridge.h"

class ZorvikVQBridge : public VQBackend {
 public:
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
  const char *getName() override { return "vq-bridge"; }

  // Bridge.
  int send(uint32_t side, uint32_t length) override;

  // One pass: a pending request, then one burst (true), or the idle work
  // when neither side had packets (false).
  bool pollOnce() override;

 private:
  void threadStarting() override { pendingTx[kWan] = pendingTx[kLan] = 0; }
  void threadStopping() override { flushAll(); }
  void wakeReceivers() override;
  void fillSides(uint64_t *values) override;

  void openTransmit(const std::string &wanTx, const std::string &lanTx, int32_t number);
  void handlePacket(uint32_t side, VQBufferHandle &handle);
  void flushSide(uint32_t side);
  void flushAll();
  void idle();

  VQQueue *rxQueue[2] = {nullptr, nullptr};
  VQQueue *txQueue[2] = {nullptr, nullptr};
  int32_t pendingTx[2] = {0, 0};
  bool ownDevices;
  uint32_t cursor = kWan;
};
