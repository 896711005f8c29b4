// The zero-copy back-end of routing on one interface: one processing thread
// ("IF") that receives cluster buffers from the interface in bursts of 8,
// hands each packet to the routing decision as a WAN packet, and sends what
// is forwarded back out of that same interface, by reference, with its
// mirror copies. The receive queue is the thread's own device queue, or an
// output queue of the software balancer.
#pragma once

#include <cstdint>
#include <string>

#include "VQBackend.h"

class ZorvikVQSingleIF : public VQBackend {
 public:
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
  const char *getName() override { return "vq-interface"; }

  // Bridge.
  int send(uint32_t side, uint32_t length) override;

  // One pass: a pending request, then one burst (true), or the idle work
  // when the interface had no packet (false).
  bool pollOnce() override;

 private:
  void threadStarting() override { pendingTx = 0; }
  void threadStopping() override { flushAll(); }
  void wakeReceivers() override;
  void fillSides(uint64_t *values) override;

  void openTransmit(const std::string &txDevice, int32_t number);
  void handlePacket(VQBufferHandle &handle);
  void flush();
  void flushAll();
  void idle();

  VQQueue *rxQueue = nullptr;
  VQQueue *txQueue = nullptr;  // bit 0 of the multi-queue, mirrors from bit 1
  // Packets handled and not sent since the last flush, less those sent.
  int32_t pendingTx = 0;
  bool ownDevice;
};
