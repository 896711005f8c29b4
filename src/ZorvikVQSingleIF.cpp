#include "ZorvikVQSingleIF.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Checksum.h"
#include "Options.h"
#include "PacketInfo.h"
#include "TimeSource.h"
#include "Trace.h"
#include "Utils.h"

namespace {

// Open flags of the device queues: the receive queue with RSS, in routing
// mode (always, here) also without the promiscuous capture; the transmit
// queue.
constexpr uint32_t kRxFlags = 256;
constexpr uint32_t kRxFlagsRouting = 768;
constexpr uint32_t kTxFlags = 64;

}  // namespace

ZorvikVQSingleIF::ZorvikVQSingleIF(const Options &options, VQCluster *cluster, const std::string &device,
                                   const std::string &txDevice, int32_t queueNumber, int32_t portNumber,
                                   uint32_t mirrorCount, TimeSource &timeSource, uint32_t frameSize,
                                   uint32_t processingThreads, const DynPlugin *plugins, HostStackOpener openStack)
    : Bridge(options, queueNumber, portNumber, timeSource, processingThreads, plugins, openStack),
      cluster(cluster),
      mirrorCount(mirrorCount < kMaxMirrors ? mirrorCount : kMaxMirrors),
      frameSize(frameSize),
      ownDevice(true),
      activeWait(options.activeWait) {
  // One interface is routing only: the promiscuous capture stays off even
  // with force-promisc.
  uint32_t flags = options.routing ? kRxFlagsRouting : kRxFlags;
  char name[160];
  snprintf(name, sizeof name, "%s@%d", device.c_str(), queueNumber);
  rxQueue = zorvik_vq_open_device(cluster, name, ZORVIK_VQ_DEVICE_RECV, flags);
  if (!rxQueue) {
    TRACE(Trace::kError, "zorvik_vq_open_device error [%s] Please check that %s is up and not already used in RX",
          strerror(errno), name);
    fail();
  }
  openTransmit(txDevice, queueNumber);
}

ZorvikVQSingleIF::ZorvikVQSingleIF(const Options &options, VQCluster *cluster, VQQueue *queue,
                                   const std::string &interface, int32_t threadNumber, uint32_t mirrorCount,
                                   TimeSource &timeSource, uint32_t frameSize, uint32_t processingThreads,
                                   const DynPlugin *plugins, HostStackOpener openStack)
    : Bridge(options, threadNumber, 0, timeSource, processingThreads, plugins, openStack),
      cluster(cluster),
      rxQueue(queue),
      mirrorCount(mirrorCount < kMaxMirrors ? mirrorCount : kMaxMirrors),
      frameSize(frameSize),
      ownDevice(false),
      activeWait(options.activeWait) {
  openTransmit(interface, threadNumber);
}

// The transmit queue, the burst handles and the transmit buffer, then the
// mirror queues and the multi-queue that reaches them with the transmit
// queue.
void ZorvikVQSingleIF::openTransmit(const std::string &txDevice, int32_t number) {
  char name[160];
  snprintf(name, sizeof name, "%s@%d", txDevice.c_str(), number);
  txQueue = zorvik_vq_open_device(cluster, name, ZORVIK_VQ_DEVICE_SEND, kTxFlags);
  if (!txQueue) {
    TRACE(Trace::kError, "zorvik_vq_open_device error [%s] Please check that %s is up and not already used in TX",
          strerror(errno), name);
    fail();
  }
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
  if (mirrorCount == 0) return;
  VQQueue *members[1 + kMaxMirrors] = {txQueue};
  for (uint32_t m = 0; m < mirrorCount; m++) {
    VQBufferPool *pool = nullptr;
    // The pool of the same id lets a reader in another process send back.
    if (zorvik_vq_create_queue_and_pool(cluster, kMirrorQueueLength, 1, &mirrorQueues[m], &pool) != 0) {
      TRACE(Trace::kError, "zorvik_vq_create_queue error [%s]", strerror(errno));
      fail();
    }
    members[1 + m] = mirrorQueues[m];
    TRACE(Trace::kNormal, "Created auxiliary queue %u@%u for mirror %u on interface %s",
          zorvik_vq_get_cluster_id(cluster), zorvik_vq_get_queue_id(mirrorQueues[m]), m, txDevice.c_str());
  }
  mirrorMultiQueue = zorvik_vq_create_multi_queue(members, 1 + mirrorCount);
  if (!mirrorMultiQueue) {
    TRACE(Trace::kError, "zorvik_vq_create_multi_queue error [%s]", strerror(errno));
    fail();
  }
}

// The queues and the multi-queue belong to the cluster; the buffers this
// back-end holds go back to it.
void ZorvikVQSingleIF::fail() {
  for (uint32_t i = 0; i < handleCount; i++) zorvik_vq_release_packet_handle(cluster, rxHandles[i]);
  if (txBuffer) zorvik_vq_release_packet_handle(cluster, txBuffer);
  handleCount = 0;
  txBuffer = nullptr;
  throw 1;
}

ZorvikVQSingleIF::~ZorvikVQSingleIF() {
  stop();
  for (uint32_t i = 0; i < handleCount; i++) zorvik_vq_release_packet_handle(cluster, rxHandles[i]);
  if (txBuffer) zorvik_vq_release_packet_handle(cluster, txBuffer);
}

// ---------------------------------------------------------------------------
// Thread

int ZorvikVQSingleIF::start() {
  if (isRunning()) return 0;
  stopRequested.store(0, std::memory_order_relaxed);
  // Release pairs with the acquire in isRunning().
  running.store(true, std::memory_order_release);
  thread = std::thread([this] { run(); });
  pthread_setname_np(thread.native_handle(), "IF");
  return 0;
}

void ZorvikVQSingleIF::stop() {
  if (!thread.joinable()) return;
  // Relaxed: a flag on its own, read at the top of every round.
  stopRequested.store(1, std::memory_order_relaxed);
  if (rxQueue) zorvik_vq_break_recv(rxQueue);
  thread.join();
  running.store(false, std::memory_order_release);
}

void ZorvikVQSingleIF::run() {
  if (core >= 0) Utils::bindToCore(static_cast<unsigned>(core));
  pendingTx = 0;
  TRACE(Trace::kInfo, "Processing Thread #%d started on core %d", queueNumber, core);
  // Relaxed: see stop().
  while (!stopRequested.load(std::memory_order_relaxed)) pollOnce();
  flushAll();
}

// A multi-queue send may leave a burst slot without a buffer when none was
// free; it is filled again before the next receive, else the burst shrinks.
void ZorvikVQSingleIF::refillHandles() {
  uint32_t kept = 0;
  for (uint32_t i = 0; i < kBurst; i++) {
    if (!rxHandles[i]) rxHandles[i] = zorvik_vq_get_packet_handle(cluster);
    if (rxHandles[i]) rxHandles[kept++] = rxHandles[i];
  }
  for (uint32_t i = kept; i < kBurst; i++) rxHandles[i] = nullptr;
  handleCount = kept;
}

bool ZorvikVQSingleIF::pollOnce() {
  if (request.pending() != UI_REQ_NONE) runDatapathRequest();
  if (handleCount < kBurst) refillHandles();

  int got = zorvik_vq_recv_burst(rxQueue, rxHandles, handleCount, 0);
  if (got <= 0) {
    idle();
    return false;
  }
  auto n = static_cast<uint32_t>(got);
  for (uint32_t i = 0; i < n; i++) __builtin_prefetch(zorvik_vq_buffer_data(rxHandles[i], rxQueue));
  for (uint32_t i = 0; i < n; i++) {
    handlePacket(rxHandles[i]);
    if (!rxHandles[i]) handleCount = 0;  // refilled before the next receive
  }
  if (burst > ZorvikBridge::kDrainEvery) {
    drainHostStack();
    burst = 1;
  } else {
    burst++;
  }
  return true;
}

void ZorvikVQSingleIF::stamp(VQBufferHandle handle) {
  uint64_t now = clock().packed();
  handle->ts_sec = static_cast<uint32_t>(now >> 32);
  handle->ts_nsec = static_cast<uint32_t>(now);
}

// The transmit queue and the mirrors of the mask (bits from 1) in one send;
// true when the transmit queue took the packet.
bool ZorvikVQSingleIF::sendOut(VQBufferHandle &handle, uint64_t mask) {
  if (!mirrorMultiQueue) return zorvik_vq_send_pkt(txQueue, &handle, 0) > 0;
  // A full transmit queue refuses: the mirrors still get their copy, but
  // the packet does not count as sent.
  bool txTakes = !zorvik_vq_queue_is_full(txQueue) && handle->length <= frameSize;
  if (txTakes) mask |= 1;
  stamp(handle);
  int taken = mask ? zorvik_vq_send_pkt_multi(mirrorMultiQueue, &handle, mask, 0) : 0;
  return txTakes && taken > 0;
}

// Every packet arrives on the one interface, the WAN side of the decision,
// and whatever leaves goes back out of it: the output side the routing
// reports is not used.
void ZorvikVQSingleIF::handlePacket(VQBufferHandle &handle) {
  uint8_t *frame = zorvik_vq_buffer_data(handle, rxQueue);
  uint32_t length = handle->length;
  countReceived(kWan, length);
  if (txBuffer) txBuffer->length = static_cast<uint16_t>(frameSize);
  PacketInfo packet{};
  packet.frame = frame;
  packet.length = static_cast<uint16_t>(length);
  packet.flags = handle->flags;

  uint32_t output = kLan;
  int32_t verdict = routePacket(&packet, kWan, &output);

  if (verdict != kForward) {
    countDiscarded(length);
    if (mirrorMultiQueue) {
      uint64_t mask = static_cast<uint64_t>(mirrorMask(ZorvikBridge::kMirrorDiscarded)) << 1;
      if (mask) {
        stamp(handle);
        zorvik_vq_send_pkt_multi(mirrorMultiQueue, &handle, mask, 0);
      }
    }
    pendingTx++;
  } else {
    uint64_t mask =
        mirrorMultiQueue ? static_cast<uint64_t>(mirrorMask(ZorvikBridge::kMirrorForwarded)) << 1 : 0;
    if (sendOut(handle, mask)) {
      countForwarded(length);
      countSent(kWan, length);
    } else {
      bump(sendFailed, 1);
    }
    if (pendingTx > 0) pendingTx--;
  }
  if (pendingTx > ZorvikBridge::kFlushPressure) flush();
}

void ZorvikVQSingleIF::flush() {
  zorvik_vq_sync_queue(txQueue, ZORVIK_VQ_SIDE_SEND);
  pendingTx = 0;
}

void ZorvikVQSingleIF::flushAll() {
  flush();
  for (uint32_t m = 0; m < mirrorCount; m++) zorvik_vq_sync_queue(mirrorQueues[m], ZORVIK_VQ_SIDE_SEND);
}

void ZorvikVQSingleIF::idle() {
  flushAll();
  drainHostStack();
  int maySleep = purgeIdleFlows();
  if (!activeWait && maySleep) usleep(1);
  burst = 0;
}

// ---------------------------------------------------------------------------
// Sending what the datapath builds

// The buffer may have come back from a queue with another data offset: it
// is put back at the headroom so that a frame of frameSize bytes fits.
uint8_t *ZorvikVQSingleIF::getTxBuffer() {
  if (!txBuffer) txBuffer = zorvik_vq_get_packet_handle(cluster);
  if (!txBuffer) return nullptr;
  // The offset is at most 16 bits: find it by pushes that fail beyond it.
  uint32_t offset = 0;
  for (uint32_t bit = 1u << 15; bit; bit >>= 1) {
    uint32_t probe = offset | bit;
    if (zorvik_vq_buffer_push(txBuffer, txQueue, probe)) {
      zorvik_vq_buffer_pull(txBuffer, txQueue, probe);
      offset = probe;
    }
  }
  txBuffer->length = static_cast<uint16_t>(ZORVIK_VQ_HEADROOM);
  if (offset > ZORVIK_VQ_HEADROOM)
    zorvik_vq_buffer_push(txBuffer, txQueue, offset - ZORVIK_VQ_HEADROOM);
  else if (offset < ZORVIK_VQ_HEADROOM)
    zorvik_vq_buffer_pull(txBuffer, txQueue, ZORVIK_VQ_HEADROOM - offset);
  txBuffer->length = static_cast<uint16_t>(frameSize);
  return zorvik_vq_buffer_data(txBuffer, txQueue);
}

// The side is the one interface whatever the caller names.
int ZorvikVQSingleIF::send(uint32_t, uint32_t length) {
  if (!txBuffer || length > frameSize) return -1;
  txBuffer->length = static_cast<uint16_t>(length);
  fixChecksums(zorvik_vq_buffer_data(txBuffer, txQueue), static_cast<uint16_t>(length), true);
  countInjected(length);
  uint64_t mask =
      mirrorMultiQueue ? static_cast<uint64_t>(mirrorMask(ZorvikBridge::kMirrorInjected)) << 1 : 0;
  bool sent = sendOut(txBuffer, mask);
  if (sent)
    countSent(kWan, length);
  else
    bump(sendFailed, 1);
  if (pendingTx > 0) pendingTx--;
  return sent ? static_cast<int>(length) : -1;
}

// ---------------------------------------------------------------------------
// Mirrors

void ZorvikVQSingleIF::setMirrorSampling(int mirror, uint32_t value) {
  if (mirror < 0 || static_cast<uint32_t>(mirror) >= mirrorCount) return;
  // Relaxed: a single word that the thread may see one packet late.
  mirrorSampling[mirror].store(value, std::memory_order_relaxed);
}

void ZorvikVQSingleIF::setMirrorType(int mirror, uint32_t value) {
  if (mirror < 0 || static_cast<uint32_t>(mirror) >= mirrorCount) return;
  mirrorType[mirror].store(value, std::memory_order_relaxed);
}

void ZorvikVQSingleIF::setMirrorDirection(int mirror, uint32_t value) {
  if (mirror < 0 || static_cast<uint32_t>(mirror) >= mirrorCount) return;
  mirrorDirection[mirror].store(value, std::memory_order_relaxed);
}

// Everything is on the WAN side: mirrors of the LAN direction get nothing.
uint32_t ZorvikVQSingleIF::mirrorMask(uint32_t type) {
  return ZorvikBridge::selectMirrors(mirrorCount, mirrorSampling, mirrorType, mirrorDirection, mirrorCounter, type,
                                     kWan);
}

// ---------------------------------------------------------------------------
// Statistics

const char *ZorvikVQSingleIF::getCounterName(int32_t index) {
  if (index < kCounterCount) return Bridge::getCounterName(index);
  if (index < kCounterCount + kSideCounters) return ZorvikBridge::sideCounterName(index);
  if (index == kSendFailed) return "wan_send_failed";
  return "unknown";
}

int32_t ZorvikVQSingleIF::getCounterKind(int32_t index) {
  if (index < kCounterCount) return Bridge::getCounterKind(index);
  if (index < kCounterCount + kSideCounters) return ZorvikBridge::sideCounterKind(index);
  if (index == kSendFailed) return kPackets;
  return 0;
}

// Queue figures from the receive and transmit queues, byte figures from the
// counters; each text is published on its device queue (a balancer queue
// takes none).
int32_t ZorvikVQSingleIF::getCounters(uint64_t *values) {
  using ZB = ZorvikBridge;
  uint64_t *side = values + kCounterCount;
  VQStats rx{};
  if (rxQueue && zorvik_vq_stats(rxQueue, &rx) == 0) {
    side[ZB::kSideTotal] = rx.received + rx.dropped;
    side[ZB::kSideReceivedPackets] = rx.received;
    side[ZB::kSideReceivedBytes] = receivedBytes(kWan);
    side[ZB::kSideLost] = rx.dropped;
    char text[128];
    snprintf(text, sizeof text, "Packets: %lu\nDropped: %lu\nBytes:   %lu\n", static_cast<unsigned long>(rx.received),
             static_cast<unsigned long>(rx.dropped), static_cast<unsigned long>(side[ZB::kSideReceivedBytes]));
    if (ownDevice) zorvik_vq_set_device_app_stats(rxQueue, text);
  }
  VQStats tx{};
  if (txQueue && zorvik_vq_stats(txQueue, &tx) == 0) {
    side[ZB::kSideSentPackets] = tx.sent;
    side[ZB::kSideSentBytes] = sentBytes(kWan);
    char text[128];
    snprintf(text, sizeof text, "SentPackets: %lu\nSentBytes:   %lu\n", static_cast<unsigned long>(tx.sent),
             static_cast<unsigned long>(side[ZB::kSideSentBytes]));
    zorvik_vq_set_device_app_stats(txQueue, text);
  }
  values[kSendFailed] = sendFailed.load(std::memory_order_relaxed);
  return Bridge::getCounters(values);
}
