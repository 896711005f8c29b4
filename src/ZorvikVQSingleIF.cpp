#include "ZorvikVQSingleIF.h"

#include "Checksum.h"
#include "Options.h"
#include "PacketInfo.h"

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
    : VQBackend(options, cluster, queueNumber, portNumber, timeSource, frameSize, processingThreads, plugins,
                openStack, mirrorCount, 1, "IF"),
      ownDevice(true) {
  // One interface is routing only: the promiscuous capture stays off even
  // with force-promisc.
  uint32_t flags = options.routing ? kRxFlagsRouting : kRxFlags;
  rxQueue = openDeviceQueue(device, queueNumber, ZORVIK_VQ_DEVICE_RECV, flags, false);
  openTransmit(txDevice, queueNumber);
}

ZorvikVQSingleIF::ZorvikVQSingleIF(const Options &options, VQCluster *cluster, VQQueue *queue,
                                   const std::string &interface, int32_t threadNumber, uint32_t mirrorCount,
                                   TimeSource &timeSource, uint32_t frameSize, uint32_t processingThreads,
                                   const DynPlugin *plugins, HostStackOpener openStack)
    : VQBackend(options, cluster, threadNumber, 0, timeSource, frameSize, processingThreads, plugins, openStack,
                mirrorCount, 1, "IF"),
      rxQueue(queue),
      ownDevice(false) {
  openTransmit(interface, threadNumber);
}

// The transmit queue, the burst handles and the transmit buffer, then the
// mirror queues and the multi-queue that reaches them with the transmit
// queue.
void ZorvikVQSingleIF::openTransmit(const std::string &txDevice, int32_t number) {
  txQueue = openDeviceQueue(txDevice, number, ZORVIK_VQ_DEVICE_SEND, kTxFlags, false);
  takeBuffers(txQueue);
  createMirrors(&txQueue, 1, txDevice);
}

ZorvikVQSingleIF::~ZorvikVQSingleIF() { stop(); }

// ---------------------------------------------------------------------------
// Thread

void ZorvikVQSingleIF::wakeReceivers() {
  if (rxQueue) zorvik_vq_break_recv(rxQueue);
}

bool ZorvikVQSingleIF::pollOnce() {
  if (request.pending() != UI_REQ_NONE) runDatapathRequest();

  uint32_t n = receiveBurst(rxQueue);
  if (n == 0) {
    idle();
    return false;
  }
  for (uint32_t i = 0; i < n; i++) {
    handlePacket(rxHandles[i]);
    afterPacket(i);
  }
  countBurst();
  return true;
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
    mirrorOnly(handle, static_cast<uint64_t>(mirrorMask(kMirrorDiscarded, kWan)) << mirrorShift);
    pendingTx++;
  } else {
    uint64_t mask = static_cast<uint64_t>(mirrorMask(kMirrorForwarded, kWan)) << mirrorShift;
    if (sendByReference(txQueue, 0, handle, mask)) {
      countForwarded(length);
      countSent(kWan, length);
    } else {
      countSendFailed(kWan);
    }
    if (pendingTx > 0) pendingTx--;
  }
  if (pendingTx > kFlushPressure) flush();
}

void ZorvikVQSingleIF::flush() {
  zorvik_vq_sync_queue(txQueue, ZORVIK_VQ_SIDE_SEND);
  pendingTx = 0;
}

void ZorvikVQSingleIF::flushAll() {
  flush();
  syncMirrors();
}

void ZorvikVQSingleIF::idle() {
  flushAll();
  idleWork();
}

// ---------------------------------------------------------------------------
// Sending what the datapath builds

// The side is the one interface whatever the caller names; mirrors see it
// as sent on the WAN side.
int ZorvikVQSingleIF::send(uint32_t, uint32_t length) {
  if (!txBuffer || length > frameSize) return -1;
  txBuffer->length = static_cast<uint16_t>(length);
  fixChecksums(zorvik_vq_buffer_data(txBuffer, txQueue), static_cast<uint16_t>(length), true);
  countInjected(length);
  uint64_t mask = static_cast<uint64_t>(mirrorMask(kMirrorInjected, kWan)) << mirrorShift;
  bool sent = sendByReference(txQueue, 0, txBuffer, mask);
  if (sent)
    countSent(kWan, length);
  else
    countSendFailed(kWan);
  if (pendingTx > 0) pendingTx--;
  return sent ? static_cast<int>(length) : -1;
}

// ---------------------------------------------------------------------------
// Statistics

// A balancer queue is no device queue: it takes no text.
void ZorvikVQSingleIF::fillSides(uint64_t *values) {
  fillQueueSide(kWan, rxQueue, txQueue, ownDevice, values);
}
