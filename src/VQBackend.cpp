#include "VQBackend.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "TimeSource.h"
#include "Trace.h"

VQBackend::VQBackend(const Options &options, VQCluster *cluster, int32_t queueNumber, int32_t portNumber,
                     TimeSource &timeSource, uint32_t frameSize, uint32_t processingThreads,
                     const DynPlugin *plugins, HostStackOpener openStack, uint32_t mirrorCount, uint32_t sides,
                     const char *threadName)
    : CaptureBackend(options, queueNumber, portNumber, timeSource, processingThreads, plugins, openStack,
                     mirrorCount, sides, threadName),
      cluster(cluster),
      frameSize(frameSize),
      mirrorShift(sides) {}

VQBackend::~VQBackend() {
  for (uint32_t i = 0; i < handleCount; i++) zorvik_vq_release_packet_handle(cluster, rxHandles[i]);
  if (txBuffer) zorvik_vq_release_packet_handle(cluster, txBuffer);
}

// The destructor, which also runs when a derived constructor throws, gives
// the buffers back.
void VQBackend::fail() { throw 1; }

VQQueue *VQBackend::openDeviceQueue(const std::string &device, int32_t number, int type, uint32_t flags,
                                    bool logOpening) {
  const char *use = type == ZORVIK_VQ_DEVICE_RECV ? "RX" : "TX";
  char name[160];
  snprintf(name, sizeof name, "%s@%d", device.c_str(), number);
  if (logOpening) TRACE(Trace::kNormal, "Opening %s [%s]", name, use);
  VQQueue *queue = zorvik_vq_open_device(cluster, name, type, flags);
  if (!queue) {
    TRACE(Trace::kError, "zorvik_vq_open_device error [%s] Please check that %s is up and not already used in %s",
          strerror(errno), name, use);
    fail();
  }
  return queue;
}

void VQBackend::takeBuffers(VQQueue *queue) {
  dataQueue = queue;
  for (uint32_t i = 0; i <= kBurst; i++) {
    VQBufferHandle handle = zorvik_vq_get_packet_handle(cluster);
    if (!handle) {
      TRACE(Trace::kError, "zorvik_vq_get_packet_handle error");
      fail();
    }
    if (i < kBurst)
      rxHandles[handleCount++] = handle;
    else
      txBuffer = handle;
  }
}

void VQBackend::createMirrors(VQQueue *const *transmit, uint32_t transmitCount, const std::string &interfaces) {
  if (mirrorCount == 0) return;
  VQQueue *members[2 + kMaxMirrors] = {};
  for (uint32_t i = 0; i < transmitCount; i++) members[i] = transmit[i];
  for (uint32_t m = 0; m < mirrorCount; m++) {
    VQBufferPool *pool = nullptr;
    // The pool of the same id lets a reader in another process send back.
    if (zorvik_vq_create_queue_and_pool(cluster, kMirrorQueueLength, 1, &mirrorQueues[m], &pool) != 0) {
      TRACE(Trace::kError, "zorvik_vq_create_queue error [%s]", strerror(errno));
      fail();
    }
    members[transmitCount + m] = mirrorQueues[m];
    TRACE(Trace::kNormal, "Created auxiliary queue %u@%u for mirror %u on interface %s",
          zorvik_vq_get_cluster_id(cluster), zorvik_vq_get_queue_id(mirrorQueues[m]), m, interfaces.c_str());
  }
  mirrorMultiQueue = zorvik_vq_create_multi_queue(members, transmitCount + mirrorCount);
  if (!mirrorMultiQueue) {
    TRACE(Trace::kError, "zorvik_vq_create_multi_queue error [%s]", strerror(errno));
    fail();
  }
}

// ---------------------------------------------------------------------------
// Receiving and sending

// A multi-queue send may leave a burst slot without a buffer when none was
// free; it is filled again before the next receive, else the burst shrinks.
void VQBackend::refillHandles() {
  uint32_t kept = 0;
  for (uint32_t i = 0; i < kBurst; i++) {
    if (!rxHandles[i]) rxHandles[i] = zorvik_vq_get_packet_handle(cluster);
    if (rxHandles[i]) rxHandles[kept++] = rxHandles[i];
  }
  for (uint32_t i = kept; i < kBurst; i++) rxHandles[i] = nullptr;
  handleCount = kept;
}

uint32_t VQBackend::receiveBurst(VQQueue *queue) {
  if (handleCount < kBurst) refillHandles();
  int got = zorvik_vq_recv_burst(queue, rxHandles, handleCount, 0);
  if (got <= 0) return 0;
  auto n = static_cast<uint32_t>(got);
  for (uint32_t i = 0; i < n; i++) __builtin_prefetch(zorvik_vq_buffer_data(rxHandles[i], queue));
  return n;
}

void VQBackend::stamp(VQBufferHandle handle) {
  uint64_t now = clock().packed();
  handle->ts_sec = static_cast<uint32_t>(now >> 32);
  handle->ts_nsec = static_cast<uint32_t>(now);
}

bool VQBackend::sendByReference(VQQueue *transmit, uint32_t transmitBit, VQBufferHandle &handle,
                                uint64_t mirrorBits) {
  if (!mirrorMultiQueue) return zorvik_vq_send_pkt(transmit, &handle, 0) > 0;
  // The send says how many queues took the packet, not which. Mirrors
  // without room are left out (they would refuse; only this thread fills
  // them, so one with room takes it): the transmit queue took the packet
  // when more queues took it than mirrors were asked. A copying device queue
  // refuses only when its send fails, a keeping one also when full; either
  // way the mirrors still get their copy, but the packet does not count as
  // sent.
  uint64_t mirrors = 0;
  for (uint64_t bits = mirrorBits; bits; bits &= bits - 1) {
    auto bit = static_cast<uint32_t>(__builtin_ctzll(bits));
    if (zorvik_vq_queue_is_full(mirrorQueues[bit - mirrorShift]) == 0) mirrors |= 1ull << bit;
  }
  bool txAsked = handle->length <= frameSize;
  uint64_t mask = txAsked ? mirrors | 1ull << transmitBit : mirrors;
  if (!mask) return false;
  stamp(handle);
  int taken = zorvik_vq_send_pkt_multi(mirrorMultiQueue, &handle, mask, 0);
  return txAsked && taken > __builtin_popcountll(mirrors);
}

void VQBackend::mirrorOnly(VQBufferHandle &handle, uint64_t mirrorBits) {
  if (!mirrorMultiQueue || !mirrorBits) return;
  stamp(handle);
  zorvik_vq_send_pkt_multi(mirrorMultiQueue, &handle, mirrorBits, 0);
}

void VQBackend::syncMirrors() {
  for (uint32_t m = 0; m < mirrorCount; m++) zorvik_vq_sync_queue(mirrorQueues[m], ZORVIK_VQ_SIDE_SEND);
}

// The buffer may have come back from a queue with another data offset: it
// is put back at the headroom so that a frame of frameSize bytes fits.
uint8_t *VQBackend::getTxBuffer() {
  if (!txBuffer) txBuffer = zorvik_vq_get_packet_handle(cluster);
  if (!txBuffer) return nullptr;
  VQQueue *queue = dataQueue;
  // The offset is at most 16 bits: find it by pushes that fail beyond it.
  uint32_t offset = 0;
  for (uint32_t bit = 1u << 15; bit; bit >>= 1) {
    uint32_t probe = offset | bit;
    if (zorvik_vq_buffer_push(txBuffer, queue, probe)) {
      zorvik_vq_buffer_pull(txBuffer, queue, probe);
      offset = probe;
    }
  }
  txBuffer->length = static_cast<uint16_t>(ZORVIK_VQ_HEADROOM);
  if (offset > ZORVIK_VQ_HEADROOM)
    zorvik_vq_buffer_push(txBuffer, queue, offset - ZORVIK_VQ_HEADROOM);
  else if (offset < ZORVIK_VQ_HEADROOM)
    zorvik_vq_buffer_pull(txBuffer, queue, ZORVIK_VQ_HEADROOM - offset);
  txBuffer->length = static_cast<uint16_t>(frameSize);
  return zorvik_vq_buffer_data(txBuffer, queue);
}

// ---------------------------------------------------------------------------
// Statistics

// Queue figures from the receive and transmit queues, byte figures from the
// counters; each text is published on its device queue.
void VQBackend::fillQueueSide(uint32_t side, VQQueue *rx, VQQueue *tx, bool rxIsDevice, uint64_t *values) {
  VQStats rxStats{};
  if (rx && zorvik_vq_stats(rx, &rxStats) == 0) {
    values[kSideTotal] = rxStats.received + rxStats.dropped;
    values[kSideReceivedPackets] = rxStats.received;
    values[kSideReceivedBytes] = receivedBytes(side);
    values[kSideLost] = rxStats.dropped;
    char text[128];
    snprintf(text, sizeof text, "Packets: %lu\nDropped: %lu\nBytes:   %lu\n",
             static_cast<unsigned long>(rxStats.received), static_cast<unsigned long>(rxStats.dropped),
             static_cast<unsigned long>(values[kSideReceivedBytes]));
    if (rxIsDevice) zorvik_vq_set_device_app_stats(rx, text);
  }
  VQStats txStats{};
  if (tx && zorvik_vq_stats(tx, &txStats) == 0) {
    values[kSideSentPackets] = txStats.sent;
    values[kSideSentBytes] = sentBytes(side);
    char text[128];
    snprintf(text, sizeof text, "SentPackets: %lu\nSentBytes:   %lu\n", static_cast<unsigned long>(txStats.sent),
             static_cast<unsigned long>(values[kSideSentBytes]));
    zorvik_vq_set_device_app_stats(tx, text);
  }
}
