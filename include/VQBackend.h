// What the zero-copy back-ends share: the cluster buffers they hold (the
// eight of the receive burst and the transmit buffer), the mirror queues
// with the multi-queue that reaches them together with the transmit queues,
// the send by reference, and the statistics of a side's queues.
#pragma once

#include <cstdint>
#include <string>

#include "CaptureBackend.h"

extern "C" {
#include "zorvik_vq.h"
}

class VQBackend : public CaptureBackend {
 public:
  static constexpr uint32_t kBurst = 8;
  static constexpr uint32_t kMirrorQueueLength = 1024;

  // Bridge.
  uint8_t *getTxBuffer() override;
  uint32_t getTxBufferSize() override { return frameSize; }

  VQQueue *mirrorQueue(uint32_t mirror) const { return mirror < mirrorCount ? mirrorQueues[mirror] : nullptr; }

 protected:
  VQBackend(const Options &options, VQCluster *cluster, int32_t queueNumber, int32_t portNumber,
            TimeSource &timeSource, uint32_t frameSize, uint32_t processingThreads, const DynPlugin *plugins,
            HostStackOpener openStack, uint32_t mirrorCount, uint32_t sides, const char *threadName);
  // Gives the buffers back to the cluster; the queues are the cluster's.
  ~VQBackend() override;

  // Throws the integer 1 (the destructor gives the buffers back).
  [[noreturn]] void fail();
  // "device@number" of the cluster, to receive or to send; logged as
  // "Opening" first when asked. Fails, after logging why, when it cannot.
  VQQueue *openDeviceQueue(const std::string &device, int32_t number, int type, uint32_t flags, bool logOpening);
  // The burst handles and the transmit buffer; the transmit buffer's data
  // is seen through dataQueue. Fails when the cluster has too few.
  void takeBuffers(VQQueue *dataQueue);
  // The mirror queues, then the multi-queue over the transmit queues given
  // (bits from 0) followed by the mirror queues. interfaces names the
  // thread's transmit devices in the log. Fails when the cluster cannot.
  void createMirrors(VQQueue *const *transmit, uint32_t transmitCount, const std::string &interfaces);

  // At most a burst from the queue, its data prefetched: how many came.
  uint32_t receiveBurst(VQQueue *queue);
  // After a packet of the burst: a slot the multi-queue left empty is
  // refilled before the next receive.
  void afterPacket(uint32_t i) {
    if (!rxHandles[i]) handleCount = 0;
  }
  // The transmit queue (its bit in the multi-queue) and the mirrors of the
  // mask in one send, by reference; true when the transmit queue took it.
  bool sendByReference(VQQueue *transmit, uint32_t transmitBit, VQBufferHandle &handle, uint64_t mirrorBits);
  // The mirrors of the mask only (a discarded packet); nothing when empty.
  void mirrorOnly(VQBufferHandle &handle, uint64_t mirrorBits);
  void syncMirrors();
  // A side's figures from its receive and transmit queues' statistics, with
  // the texts published on them (the receive one only on a device queue).
  void fillQueueSide(uint32_t side, VQQueue *rx, VQQueue *tx, bool rxIsDevice, uint64_t *values);

  VQCluster *const cluster;
  VQBufferHandle rxHandles[kBurst] = {};
  VQBufferHandle txBuffer = nullptr;
  const uint32_t frameSize;
  const uint32_t mirrorShift;  // bit of the first mirror in the multi-queue

 private:
  void refillHandles();
  void stamp(VQBufferHandle handle);

  VQQueue *dataQueue = nullptr;
  VQMultiQueue *mirrorMultiQueue = nullptr;
  VQQueue *mirrorQueues[kMaxMirrors] = {};
  uint32_t handleCount = 0;  // leading rxHandles that hold a buffer
};
