#include "ZorvikVQBridge.h"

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

// Open flags of the device queues: receive queues with RSS, in routing mode
// also without the promiscuous capture; transmit queues.
constexpr uint32_t kRxFlags = 256;
constexpr uint32_t kRxFlagsRouting = 768;
constexpr uint32_t kTxFlags = 64;

}  // namespace

ZorvikVQBridge::ZorvikVQBridge(const Options &options, VQCluster *cluster, const ZorvikBridgeDevices &devices,
                               int32_t queueNumber, int32_t portNumber, uint32_t mirrorCount,
                               TimeSource &timeSource, uint32_t frameSize, uint32_t processingThreads,
                               const DynPlugin *plugins, HostStackOpener openStack)
    : Bridge(options, queueNumber, portNumber, timeSource, processingThreads, plugins, openStack),
      cluster(cluster),
      mirrorCount(mirrorCount < kMaxMirrors ? mirrorCount : kMaxMirrors),
      frameSize(frameSize),
      ownDevices(true),
      activeWait(options.activeWait) {
  uint32_t flags = options.routing && !options.forcePromisc ? kRxFlagsRouting : kRxFlags;
  const std::string *names[2] = {&devices.wan, &devices.lan};
  for (uint32_t side : {kWan, kLan}) {
    char device[160];
    snprintf(device, sizeof device, "%s@%d", names[side]->c_str(), queueNumber);
    TRACE(Trace::kNormal, "Opening %s [RX]", device);
    rxQueue[side] = zorvik_vq_open_device(cluster, device, ZORVIK_VQ_DEVICE_RECV, flags);
    if (!rxQueue[side]) {
      TRACE(Trace::kError, "zorvik_vq_open_device error [%s] Please check that %s is up and not already used in RX",
            strerror(errno), device);
      fail();
    }
  }
  openTransmit(devices.wanTx, devices.lanTx, queueNumber);
}

ZorvikVQBridge::ZorvikVQBridge(const Options &options, VQCluster *cluster, VQQueue *wanQueue, VQQueue *lanQueue,
                               const std::string &wanInterface, const std::string &lanInterface,
                               int32_t threadNumber, uint32_t mirrorCount, TimeSource &timeSource,
                               uint32_t frameSize, uint32_t processingThreads, const DynPlugin *plugins,
                               HostStackOpener openStack)
    : Bridge(options, threadNumber, 0, timeSource, processingThreads, plugins, openStack),
      cluster(cluster),
      mirrorCount(mirrorCount < kMaxMirrors ? mirrorCount : kMaxMirrors),
      frameSize(frameSize),
      ownDevices(false),
      activeWait(options.activeWait) {
  rxQueue[kWan] = wanQueue;
  rxQueue[kLan] = lanQueue;
  openTransmit(wanInterface, lanInterface, threadNumber);
}

// Transmit queues, the burst handles and the transmit buffer, then the
// mirror queues and the multi-queue that reaches them with the transmit
// queues.
void ZorvikVQBridge::openTransmit(const std::string &wanTx, const std::string &lanTx, int32_t number) {
  const std::string *names[2] = {&wanTx, &lanTx};
  for (uint32_t side : {kWan, kLan}) {
    char device[160];
    snprintf(device, sizeof device, "%s@%d", names[side]->c_str(), number);
    TRACE(Trace::kNormal, "Opening %s [TX]", device);
    txQueue[side] = zorvik_vq_open_device(cluster, device, ZORVIK_VQ_DEVICE_SEND, kTxFlags);
    if (!txQueue[side]) {
      TRACE(Trace::kError, "zorvik_vq_open_device error [%s] Please check that %s is up and not already used in TX",
            strerror(errno), device);
      fail();
    }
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
  VQQueue *members[2 + kMaxMirrors] = {txQueue[kWan], txQueue[kLan]};
  for (uint32_t m = 0; m < mirrorCount; m++) {
    VQBufferPool *pool = nullptr;
    // The pool of the same id lets a reader in another process send back.
    if (zorvik_vq_create_queue_and_pool(cluster, kMirrorQueueLength, 1, &mirrorQueues[m], &pool) != 0) {
      TRACE(Trace::kError, "zorvik_vq_create_queue error [%s]", strerror(errno));
      fail();
    }
    members[2 + m] = mirrorQueues[m];
    TRACE(Trace::kNormal, "Created auxiliary queue %u@%u for mirror %u on interface %s/%s",
          zorvik_vq_get_cluster_id(cluster), zorvik_vq_get_queue_id(mirrorQueues[m]), m, wanTx.c_str(),
          lanTx.c_str());
  }
  mirrorMultiQueue = zorvik_vq_create_multi_queue(members, 2 + mirrorCount);
  if (!mirrorMultiQueue) {
    TRACE(Trace::kError, "zorvik_vq_create_multi_queue error [%s]", strerror(errno));
    fail();
  }
}

// The queues and the multi-queue belong to the cluster; the buffers this
// back-end holds go back to it.
void ZorvikVQBridge::fail() {
  for (uint32_t i = 0; i < handleCount; i++) zorvik_vq_release_packet_handle(cluster, rxHandles[i]);
  if (txBuffer) zorvik_vq_release_packet_handle(cluster, txBuffer);
  handleCount = 0;
  txBuffer = nullptr;
  throw 1;
}

ZorvikVQBridge::~ZorvikVQBridge() {
  stop();
  for (uint32_t i = 0; i < handleCount; i++) zorvik_vq_release_packet_handle(cluster, rxHandles[i]);
  if (txBuffer) zorvik_vq_release_packet_handle(cluster, txBuffer);
}

// ---------------------------------------------------------------------------
// Thread

int ZorvikVQBridge::start() {
  if (isRunning()) return 0;
  stopRequested.store(0, std::memory_order_relaxed);
  // Release pairs with the acquire in isRunning().
  running.store(true, std::memory_order_release);
  thread = std::thread([this] { run(); });
  pthread_setname_np(thread.native_handle(), "BR");
  return 0;
}

void ZorvikVQBridge::stop() {
  if (!thread.joinable()) return;
  // Relaxed: a flag on its own, read at the top of every round.
  stopRequested.store(1, std::memory_order_relaxed);
  for (uint32_t side : {kWan, kLan})
    if (rxQueue[side]) zorvik_vq_break_recv(rxQueue[side]);
  thread.join();
  running.store(false, std::memory_order_release);
}

void ZorvikVQBridge::run() {
  if (core >= 0) Utils::bindToCore(static_cast<unsigned>(core));
  pendingTx[kWan] = pendingTx[kLan] = 0;
  TRACE(Trace::kInfo, "Processing Thread #%d started on core %d", queueNumber, core);
  // Relaxed: see stop().
  while (!stopRequested.load(std::memory_order_relaxed)) pollOnce();
  flushAll();
}

// A multi-queue send may leave a burst slot without a buffer when none was
// free; it is filled again before the next receive, else the burst shrinks.
void ZorvikVQBridge::refillHandles() {
  uint32_t kept = 0;
  for (uint32_t i = 0; i < kBurst; i++) {
    if (!rxHandles[i]) rxHandles[i] = zorvik_vq_get_packet_handle(cluster);
    if (rxHandles[i]) rxHandles[kept++] = rxHandles[i];
  }
  for (uint32_t i = kept; i < kBurst; i++) rxHandles[i] = nullptr;
  handleCount = kept;
}

bool ZorvikVQBridge::pollOnce() {
  if (request.pending() != UI_REQ_NONE) runDatapathRequest();
  if (handleCount < kBurst) refillHandles();

  uint32_t side = cursor;
  int got = zorvik_vq_recv_burst(rxQueue[side], rxHandles, handleCount, 0);
  if (got <= 0) {
    side ^= 1;
    got = zorvik_vq_recv_burst(rxQueue[side], rxHandles, handleCount, 0);
  }
  if (got <= 0) {
    idle();
    return false;
  }
  auto n = static_cast<uint32_t>(got);
  for (uint32_t i = 0; i < n; i++) __builtin_prefetch(zorvik_vq_buffer_data(rxHandles[i], rxQueue[side]));
  for (uint32_t i = 0; i < n; i++) {
    handlePacket(side, rxHandles[i]);
    if (!rxHandles[i]) handleCount = 0;  // refilled before the next receive
  }
  if (burst > ZorvikBridge::kDrainEvery) {
    drainHostStack();
    burst = 1;
  } else {
    burst++;
  }
  cursor = side ^ 1;
  return true;
}

void ZorvikVQBridge::stamp(VQBufferHandle handle) {
  uint64_t now = clock().packed();
  handle->ts_sec = static_cast<uint32_t>(now >> 32);
  handle->ts_nsec = static_cast<uint32_t>(now);
}

// The transmit queue of the output side, and the mirrors of the mask (bits
// from 2) in the same send; true when the transmit queue took the packet.
bool ZorvikVQBridge::sendForward(uint32_t output, VQBufferHandle &handle, uint64_t mask) {
  if (!mirrorMultiQueue) return zorvik_vq_send_pkt(txQueue[output], &handle, 0) > 0;
  // A full transmit queue refuses: the mirrors still get their copy, but
  // the packet does not count as sent.
  bool txTakes = !zorvik_vq_queue_is_full(txQueue[output]) && handle->length <= frameSize;
  if (txTakes) mask |= 1ull << output;
  stamp(handle);
  int taken = mask ? zorvik_vq_send_pkt_multi(mirrorMultiQueue, &handle, mask, 0) : 0;
  return txTakes && taken > 0;
}

void ZorvikVQBridge::handlePacket(uint32_t side, VQBufferHandle &handle) {
  uint8_t *frame = zorvik_vq_buffer_data(handle, rxQueue[side]);
  uint32_t length = handle->length;
  countReceived(side, length);
  PacketInfo packet{};
  packet.frame = frame;
  packet.length = static_cast<uint16_t>(length);
  packet.flags = handle->flags;

  uint32_t output = side ^ 1;
  int32_t verdict = routing ? routePacket(&packet, side, &output) : bridgePacket(&packet, side);
  output &= 1;

  if (verdict != kForward) {
    countDiscarded(length);
    if (mirrorMultiQueue) {
      uint64_t mask = static_cast<uint64_t>(mirrorMask(ZorvikBridge::kMirrorDiscarded, side)) << 2;
      if (mask) {
        stamp(handle);
        zorvik_vq_send_pkt_multi(mirrorMultiQueue, &handle, mask, 0);
      }
    }
    pendingTx[kWan]++;
    pendingTx[kLan]++;
  } else {
    uint64_t mask =
        mirrorMultiQueue ? static_cast<uint64_t>(mirrorMask(ZorvikBridge::kMirrorForwarded, side)) << 2 : 0;
    if (sendForward(output, handle, mask)) {
      countForwarded(length);
      countSent(output, length);
    } else {
      bump(sendFailed[output], 1);
    }
    if (pendingTx[output] > 0) pendingTx[output]--;
    pendingTx[output ^ 1]++;
  }
  for (uint32_t s : {kWan, kLan})
    if (pendingTx[s] > ZorvikBridge::kFlushPressure) flushSide(s);
}

void ZorvikVQBridge::flushSide(uint32_t side) {
  zorvik_vq_sync_queue(txQueue[side], ZORVIK_VQ_SIDE_SEND);
  pendingTx[side] = 0;
}

void ZorvikVQBridge::flushAll() {
  flushSide(kWan);
  flushSide(kLan);
  for (uint32_t m = 0; m < mirrorCount; m++) zorvik_vq_sync_queue(mirrorQueues[m], ZORVIK_VQ_SIDE_SEND);
}

void ZorvikVQBridge::idle() {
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
uint8_t *ZorvikVQBridge::getTxBuffer() {
  if (!txBuffer) txBuffer = zorvik_vq_get_packet_handle(cluster);
  if (!txBuffer) return nullptr;
  VQQueue *queue = txQueue[kWan];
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

int ZorvikVQBridge::send(uint32_t side, uint32_t length) {
  side &= 1;
  if (!txBuffer || length > frameSize) return -1;
  txBuffer->length = static_cast<uint16_t>(length);
  fixChecksums(zorvik_vq_buffer_data(txBuffer, txQueue[kWan]), static_cast<uint16_t>(length), true);
  countInjected(length);
  bool sent;
  if (!mirrorMultiQueue) {
    sent = zorvik_vq_send_pkt(txQueue[side], &txBuffer, 0) > 0;
  } else {
    uint64_t mask = static_cast<uint64_t>(mirrorMask(ZorvikBridge::kMirrorInjected, side)) << 2;
    sent = sendForward(side, txBuffer, mask);
  }
  if (sent)
    countSent(side, length);
  else
    bump(sendFailed[side], 1);
  if (pendingTx[side] > 0) pendingTx[side]--;
  return sent ? static_cast<int>(length) : -1;
}

// ---------------------------------------------------------------------------
// Mirrors

void ZorvikVQBridge::setMirrorSampling(int mirror, uint32_t value) {
  if (mirror < 0 || static_cast<uint32_t>(mirror) >= mirrorCount) return;
  // Relaxed: a single word that the thread may see one packet late.
  mirrorSampling[mirror].store(value, std::memory_order_relaxed);
}

void ZorvikVQBridge::setMirrorType(int mirror, uint32_t value) {
  if (mirror < 0 || static_cast<uint32_t>(mirror) >= mirrorCount) return;
  mirrorType[mirror].store(value, std::memory_order_relaxed);
}

void ZorvikVQBridge::setMirrorDirection(int mirror, uint32_t value) {
  if (mirror < 0 || static_cast<uint32_t>(mirror) >= mirrorCount) return;
  mirrorDirection[mirror].store(value, std::memory_order_relaxed);
}

uint32_t ZorvikVQBridge::mirrorMask(uint32_t type, uint32_t side) {
  return ZorvikBridge::selectMirrors(mirrorCount, mirrorSampling, mirrorType, mirrorDirection, mirrorCounter, type,
                                     side);
}

// ---------------------------------------------------------------------------
// Statistics

const char *ZorvikVQBridge::getCounterName(int32_t index) {
  return index < kCounterCount ? Bridge::getCounterName(index) : ZorvikBridge::sideCounterName(index);
}

int32_t ZorvikVQBridge::getCounterKind(int32_t index) {
  return index < kCounterCount ? Bridge::getCounterKind(index) : ZorvikBridge::sideCounterKind(index);
}

// Queue figures from the receive and transmit queues of the side, byte
// figures from the counters; each text is published on its device queue (a
// balancer queue takes none).
void ZorvikVQBridge::fillSide(uint32_t side, uint64_t *values) {
  using ZB = ZorvikBridge;
  VQStats rx{};
  if (rxQueue[side] && zorvik_vq_stats(rxQueue[side], &rx) == 0) {
    values[ZB::kSideTotal] = rx.received + rx.dropped;
    values[ZB::kSideReceivedPackets] = rx.received;
    values[ZB::kSideReceivedBytes] = receivedBytes(side);
    values[ZB::kSideLost] = rx.dropped;
    char text[128];
    snprintf(text, sizeof text, "Packets: %lu\nDropped: %lu\nBytes:   %lu\n", static_cast<unsigned long>(rx.received),
             static_cast<unsigned long>(rx.dropped), static_cast<unsigned long>(values[ZB::kSideReceivedBytes]));
    if (ownDevices) zorvik_vq_set_device_app_stats(rxQueue[side], text);
  }
  VQStats tx{};
  if (txQueue[side] && zorvik_vq_stats(txQueue[side], &tx) == 0) {
    values[ZB::kSideSentPackets] = tx.sent;
    values[ZB::kSideSentBytes] = sentBytes(side);
    char text[128];
    snprintf(text, sizeof text, "SentPackets: %lu\nSentBytes:   %lu\n", static_cast<unsigned long>(tx.sent),
             static_cast<unsigned long>(values[ZB::kSideSentBytes]));
    zorvik_vq_set_device_app_stats(txQueue[side], text);
  }
}

int32_t ZorvikVQBridge::getCounters(uint64_t *values) {
  fillSide(kWan, values + kCounterCount);
  fillSide(kLan, values + kCounterCount + kSideCounters);
  values[kSendFailedWan] = sendFailed[kWan].load(std::memory_order_relaxed);
  values[kSendFailedLan] = sendFailed[kLan].load(std::memory_order_relaxed);
  return Bridge::getCounters(values);
}
