/*
 * Bridges or routes packets between a WAN and a LAN side over cluster queues, passing on the
 * received buffer handle instead of copying the frame. The receive queues are either opened here
 * or handed in by the caller, and both constructors then share openTransmit(). pollOnce() takes a
 * burst from one side and runs handlePacket() on its packets, falling back to the other side and
 * then to idle(). Mirrors are addressed by mask bits in the same send call, shifted past the lower
 * positions. Packets built by the datapath go out through send().
 */
#include "ZorvikVQBridge.h"

#include "Checksum.h"
#include "Options.h"
#include "PacketInfo.h"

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
    : VQBackend(options, cluster, queueNumber, portNumber, timeSource, frameSize, processingThreads, plugins,
                openStack, mirrorCount, 2, "BR"),
      ownDevices(true) {
  // Forcing promiscuous capture makes a router use the bridge's flags.
  uint32_t flags = options.routing && !options.forcePromisc ? kRxFlagsRouting : kRxFlags;
  rxQueue[kWan] = openDeviceQueue(devices.wan, queueNumber, ZORVIK_VQ_DEVICE_RECV, flags, true);
  rxQueue[kLan] = openDeviceQueue(devices.lan, queueNumber, ZORVIK_VQ_DEVICE_RECV, flags, true);
  openTransmit(devices.wanTx, devices.lanTx, queueNumber);
}

// Used when the receive queues already exist: they are stored as given, and just the transmit side
// is opened. The thread number picks the transmit queue on both interfaces.
ZorvikVQBridge::ZorvikVQBridge(const Options &options, VQCluster *cluster, VQQueue *wanQueue, VQQueue *lanQueue,
                               const std::string &wanInterface, const std::string &lanInterface,
                               int32_t threadNumber, uint32_t mirrorCount, TimeSource &timeSource,
                               uint32_t frameSize, uint32_t processingThreads, const DynPlugin *plugins,
                               HostStackOpener openStack)
    : VQBackend(options, cluster, threadNumber, 0, timeSource, frameSize, processingThreads, plugins, openStack,
                mirrorCount, 2, "BR"),
      ownDevices(false) {
  // ownDevices is false here, which later tells fillSides() that these are not device queues.
  rxQueue[kWan] = wanQueue;
  rxQueue[kLan] = lanQueue;
  openTransmit(wanInterface, lanInterface, threadNumber);
}

// Transmit queues, the burst handles and the transmit buffer, then the
// mirror queues and the multi-queue that reaches them with the transmit
// queues.
void ZorvikVQBridge::openTransmit(const std::string &wanTx, const std::string &lanTx, int32_t number) {
  txQueue[kWan] = openDeviceQueue(wanTx, number, ZORVIK_VQ_DEVICE_SEND, kTxFlags, true);
  txQueue[kLan] = openDeviceQueue(lanTx, number, ZORVIK_VQ_DEVICE_SEND, kTxFlags, true);
  // Uses the WAN transmit queue; send() resolves txBuffer's data through that same queue.
  takeBuffers(txQueue[kWan]);
  createMirrors(txQueue, 2, wanTx + "/" + lanTx);
}

// Stopping here, not in a base destructor, matters because virtual calls no longer reach this
// class's methods once this body has finished.
ZorvikVQBridge::~ZorvikVQBridge() { stop(); }

// ---------------------------------------------------------------------------
// Thread

void ZorvikVQBridge::wakeReceivers() {
  for (uint32_t side : {kWan, kLan})
    if (rxQueue[side]) zorvik_vq_break_recv(rxQueue[side]);
}

bool ZorvikVQBridge::pollOnce() {
  if (request.pending() != UI_REQ_NONE) runDatapathRequest();

  uint32_t side = cursor;
  uint32_t n = receiveBurst(rxQueue[side]);
  if (n == 0) {
    // The second side is asked only after the first gave nothing, so a burst holds packets of one
    // side and the loop below can use a single side value.
    side ^= 1;
    n = receiveBurst(rxQueue[side]);
  }
  if (n == 0) {
    idle();
    return false;
  }
  for (uint32_t i = 0; i < n; i++) {
    handlePacket(side, rxHandles[i]);
    // Runs after handlePacket() for the same index, once the packet has been sent or dropped.
    afterPacket(i);
  }
  countBurst();
  cursor = side ^ 1;
  return true;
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
  // A route may have written another value through the pointer; the low bit keeps it a valid index
  // for txQueue and pendingTx.
  output &= 1;

  if (verdict != kForward) {
    countDiscarded(length);
    // Mirror bits start at 0 and are moved to their places in the multi-queue. Widening to 64 bits
    // first keeps high bits from being lost; with a shift of 2, mask 0x3 becomes 0xC.
    mirrorOnly(handle, static_cast<uint64_t>(mirrorMask(kMirrorDiscarded, side)) << mirrorShift);
    pendingTx[kWan]++;
    pendingTx[kLan]++;
  } else {
    uint64_t mask = static_cast<uint64_t>(mirrorMask(kMirrorForwarded, side)) << mirrorShift;
    // Output queue and mirrors are served by one call on the same handle. The length was read
    // earlier, so the counting below does not depend on the handle afterwards.
    if (sendByReference(txQueue[output], output, handle, mask)) {
      countForwarded(length);
      countSent(output, length);
    } else {
      countSendFailed(output);
    }
    // The side just sent to loses pressure and the other gains it, so a side that gets little
    // traffic is still flushed once it passes kFlushPressure.
    if (pendingTx[output] > 0) pendingTx[output]--;
    pendingTx[output ^ 1]++;
  }
  for (uint32_t s : {kWan, kLan})
    if (pendingTx[s] > kFlushPressure) flushSide(s);
}

void ZorvikVQBridge::flushSide(uint32_t side) {
  zorvik_vq_sync_queue(txQueue[side], ZORVIK_VQ_SIDE_SEND);
  pendingTx[side] = 0;
}

void ZorvikVQBridge::flushAll() {
  flushSide(kWan);
  flushSide(kLan);
  syncMirrors();
}

// Reached when both sides were empty: waiting packets are pushed out before idleWork(), so they
// are not delayed by it.
void ZorvikVQBridge::idle() {
  flushAll();
  idleWork();
}

// ---------------------------------------------------------------------------
// Sending what the datapath builds

int ZorvikVQBridge::send(uint32_t side, uint32_t length) {
  side &= 1;
  // Without a transmit buffer, or with a length above the frame size, nothing is sent or counted.
  if (!txBuffer || length > frameSize) return -1;
  txBuffer->length = static_cast<uint16_t>(length);
  // The checksums are completed before the send, so the output and the mirrors get the same
  // finished packet.
  fixChecksums(zorvik_vq_buffer_data(txBuffer, txQueue[kWan]), static_cast<uint16_t>(length), true);
  countInjected(length);
  uint64_t mask = static_cast<uint64_t>(mirrorMask(kMirrorInjected, side)) << mirrorShift;
  bool sent = sendByReference(txQueue[side], side, txBuffer, mask);
  if (sent)
    countSent(side, length);
  else
    countSendFailed(side);
  if (pendingTx[side] > 0) pendingTx[side]--;
  return sent ? static_cast<int>(length) : -1;
}

// ---------------------------------------------------------------------------
// Statistics

// A balancer queue is no device queue: it takes no text.
void ZorvikVQBridge::fillSides(uint64_t *values) {
  fillQueueSide(kWan, rxQueue[kWan], txQueue[kWan], ownDevices, values);
  // The LAN figures start kSideCounters entries after the WAN ones.
  fillQueueSide(kLan, rxQueue[kLan], txQueue[kLan], ownDevices, values + kSideCounters);
}
