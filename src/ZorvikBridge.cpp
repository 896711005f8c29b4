/*
 * Moves packets between a WAN and a LAN interface through ring handles, with optional copies to
 * mirror queues. pollOnce() takes one packet, alternating between the sides; handlePacket() gets a
 * verdict from the bridging or routing code, forwards or drops the packet, and mirrors it. When
 * both sides are empty, idle() flushes what is waiting and does the background work. Transmit
 * handles may be the receive handles themselves, which the closing code has to respect. Packets
 * built by the datapath leave through send(), using txBuffer.
 */
#include "ZorvikBridge.h"


#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Checksum.h"
#include "Options.h"
#include "PacketInfo.h"
#include "TimeSource.h"
#include "Trace.h"
#include "VirtualScrubber.h"

extern "C" {
#include "zorvik.h"
}

namespace {

// Open flags of the receive handles: bit 3 captures promiscuously.
constexpr uint32_t kRxFlags = 0x10008;
constexpr uint32_t kRxFlagsRouting = 0x10000;
constexpr uint32_t kRxBounceFlag = 0x40;
constexpr uint32_t kTxFlags = 0x4000;

}  // namespace

ZorvikBridge::ZorvikBridge(const Options &options, const ZorvikBridgeDevices &devices, int32_t queueNumber,
                           int32_t portNumber, uint32_t mirrorCount, TimeSource &timeSource, uint32_t frameSize,
                           uint32_t processingThreads, const DynPlugin *plugins, MirrorQueues *mirrors,
                           HostStackOpener openStack)
    : CaptureBackend(options, queueNumber, portNumber, timeSource, processingThreads, plugins, openStack,
                     mirrorCount, 2, "BR"),
      txBuffer(frameSize),
      mirrors(mirrors),
      txOffload(options.txOffload) {
  // One differing name is enough to give both sides their own transmit handles; otherwise a single
  // handle per side receives and sends.
  bool separateTx = devices.wan != devices.wanTx || devices.lan != devices.lanTx;
  int32_t rxMode = separateTx ? ZORVIK_SOCKET_RECV_ONLY : ZORVIK_SOCKET_SEND_AND_RECV;
  // The routing flags lack bit 3, so a router does not capture promiscuously unless forcePromisc
  // asks for it.
  uint32_t rxFlags = options.routing && !options.forcePromisc ? kRxFlagsRouting : kRxFlags;
  if (txOffload) rxFlags |= kRxBounceFlag;
  // openHandle() reads this member, so it must be set before the first handle is opened.
  rssRehash = options.rssRehash;

  const std::string *rxNames[2] = {&devices.wan, &devices.lan};
  const std::string *txNames[2] = {&devices.wanTx, &devices.lanTx};
  for (uint32_t side : {kWan, kLan}) {
    char device[128];
    snprintf(device, sizeof device, "%s@%d", rxNames[side]->c_str(), queueNumber);
    TRACE(Trace::kNormal, "Opening %s [RX%s]", device, separateTx ? "" : "+TX");
    rxHandle[side] = openHandle(device, rxMode, rxFlags);
    if (!rxHandle[side]) {
      TRACE(Trace::kError, "zorvik_vq_open_device error [%s] Please check that %s is up and not already used",
            strerror(errno), device);
      fail();
    }
  }
  for (uint32_t side : {kWan, kLan}) {
    if (!separateTx) {
      // Both arrays now hold the same pointer, so closeHandles() must not close it twice.
      txHandle[side] = rxHandle[side];
      continue;
    }
    char device[128];
    snprintf(device, sizeof device, "%s@%d", txNames[side]->c_str(), queueNumber);
    TRACE(Trace::kNormal, "Opening %s [TX]", device);
    txHandle[side] = openHandle(device, ZORVIK_SOCKET_SEND_ONLY, kTxFlags);
    if (!txHandle[side]) {
      TRACE(Trace::kError,
            "zorvik_vq_open_device error [%s] Please check that %s is up and not already used in TX",
            strerror(errno), device);
      fail();
    }
  }
  // Mirroring cannot work without the queue object, so construction stops here; the later code
  // relies on it whenever mirrorCount is above zero.
  if (this->mirrorCount > 0) {
    if (!mirrors) {
      TRACE(Trace::kError, "zorvik_vq_create_queue error [%s]", "mirror queues are not available yet");
      fail();
    }
    mirrorBuffer.resize(frameSize);
  }
}

ZorvikBridge::~ZorvikBridge() {
  // The handles are closed after stop(), because pollOnce() receives and sends through them.
  stop();
  closeHandles();
}

// Called from the constructor, where a throw means this class's destructor will not run; the
// handles opened so far must be closed here first.
void ZorvikBridge::fail() {
  closeHandles();
  throw 1;
}

// Opens, configures and enables a ring. Failing to open or enable it returns null, after closing
// the ring in the second case; the other failures are logged and the handle is still used.
ZorvikHandle *ZorvikBridge::openHandle(const std::string &device, int32_t socketMode, uint32_t flags) {
  ZorvikHandle *h = zorvik_open(device.c_str(), kCaptureLength, flags);
  if (!h) {
    TRACE(Trace::kError, "zorvik_open error [%s] (zorvik not loaded or interface %s is down ?)\n", strerror(errno),
          device.c_str());
    return nullptr;
  }
  zorvik_set_application_name(h, "tarvex");
  if (socketMode != ZORVIK_SOCKET_SEND_ONLY) {
    zorvik_set_poll_watermark(h, 1);
    int rc = zorvik_set_direction(h, ZORVIK_DIRECTION_RECV_ONLY);
    if (rc != 0) TRACE(Trace::kError, "zorvik_set_direction error [%d]", rc);
  }
  int rc = zorvik_set_socket_mode(h, socketMode);
  if (rc != 0) TRACE(Trace::kError, "zorvik_set_socket_mode returned [rc=%d]", rc);
  if (rssRehash) {
    rc = zorvik_enable_rss_rehash(h);
    if (rc != 0) TRACE(Trace::kError, "zorvik_enable_rss_rehash returned [rc=%d]", rc);
  }
  if (zorvik_enable(h) != 0) {
    TRACE(Trace::kError, "Unable to enable %s ring :-(\n", device.c_str());
    zorvik_close(h);
    return nullptr;
  }
  return h;
}

void ZorvikBridge::closeHandles() {
  for (uint32_t side : {kWan, kLan}) {
    // A shared handle is skipped here and closed once through rxHandle below. The pointers are
    // then cleared, so a second call finds nothing to close.
    if (txHandle[side] && txHandle[side] != rxHandle[side]) zorvik_close(txHandle[side]);
    if (rxHandle[side]) zorvik_close(rxHandle[side]);
    rxHandle[side] = txHandle[side] = nullptr;
  }
}

// ---------------------------------------------------------------------------
// Thread

void ZorvikBridge::wakeReceivers() {
  for (uint32_t side : {kWan, kLan})
    if (rxHandle[side]) zorvik_break_recv(rxHandle[side]);
}

void ZorvikBridge::threadStopping() {
  // Pushes out packets still waiting in the transmit rings and mirror queues before the thread
  // ends.
  for (uint32_t side : {kWan, kLan}) zorvik_flush_tx_packets(txHandle[side]);
  syncMirrors();
}

bool ZorvikBridge::pollOnce() {
  // Pending requests are handled between packets, on the thread that runs the datapath.
  if (request.pending() != UI_REQ_NONE) runDatapathRequest();

  uint8_t *frame = nullptr;
  ZorvikPacketHeader header;
  uint32_t side = cursor;
  int rc = zorvik_recv(rxHandle[side], &frame, 0, &header, 0);
  // The other side is tried when the preferred one has nothing, so a single busy side can still be
  // read on each call.
  if (rc <= 0) {
    side ^= 1;
    rc = zorvik_recv(rxHandle[side], &frame, 0, &header, 0);
  }
  if (rc <= 0) {
    idle();
    return false;
  }
  handlePacket(side, frame, header.caplen);
  countBurst();
  // The next call starts with the side not served now, so steady traffic on one side cannot starve
  // the other.
  cursor = side ^ 1;
  return true;
}

// The decision, then forward or drop, mirrors and the flush pressure.
void ZorvikBridge::handlePacket(uint32_t side, uint8_t *frame, uint32_t caplen) {
  countReceived(side, caplen);
  PacketInfo packet{};
  packet.frame = frame;
  packet.length = static_cast<uint16_t>(caplen);
  packet.flags = 0;

  // The opposite side is the default output; bridging keeps it, while routePacket() gets a pointer
  // and may change it.
  uint32_t output = side ^ 1;
  int32_t verdict = routing ? routePacket(&packet, side, &output) : bridgePacket(&packet, side);

  if (verdict != kForward) {
    countDiscarded(caplen);
    if (mirrorCount) mirrorReceived(kMirrorDiscarded, side, frame, caplen);
    // pendingTx does not count queued packets: it rises for a side when a handled packet was not
    // sent there. A drop raises both sides.
    pendingTx[kWan]++;
    pendingTx[kLan]++;
  } else {
    int sent = txOffload ? zorvik_bounce_packet(rxHandle[side], 0)
                         : zorvik_send(txHandle[output], frame, caplen, 0);
    if (sent < 0) {
      countSendFailed(output);
    } else {
      countForwarded(caplen);
      countSent(output, caplen);
    }
    if (mirrorCount) mirrorReceived(kMirrorForwarded, side, frame, caplen);
    // Sending to a side lowers its figure, not below zero, and raises the other's. Three packets
    // from WAN to LAN, starting from zero, leave LAN at 0 and WAN at 3, so the side that is seldom
    // sent to reaches kFlushPressure and is flushed.
    if (pendingTx[output] > 0) pendingTx[output]--;
    pendingTx[output ^ 1]++;
  }
  for (uint32_t s : {kWan, kLan})
    if (pendingTx[s] > kFlushPressure) flushSide(s);
}

void ZorvikBridge::flushSide(uint32_t side) {
  zorvik_flush_tx_packets(txHandle[side]);
  pendingTx[side] = 0;
}

void ZorvikBridge::idle() {
  flushSide(kWan);
  flushSide(kLan);
  syncMirrors();
  idleWork();
}

// Sends the first length bytes of txBuffer, which must already hold the packet. A length beyond
// the buffer returns -1 before anything is changed or counted.
int ZorvikBridge::send(uint32_t side, uint32_t length) {
  // Keeps the side a valid index into the two-entry arrays: 3 becomes 1.
  side &= 1;
  if (length > txBuffer.size()) return -1;
  fixChecksums(txBuffer.data(), static_cast<uint16_t>(length), true);
  countInjected(length);
  countSent(side, length);
  int rc = zorvik_send(txHandle[side], txBuffer.data(), length, 0);
  if (rc < 0) countSendFailed(side);
  if (mirrorCount) {
    uint32_t mask = mirrorMask(kMirrorInjected, side);
    if (mask) rc = mirrors->send(txBuffer.data(), length, clock().packed(), mask) ? static_cast<int>(length) : -1;
  }
  if (pendingTx[side] > 0) pendingTx[side]--;
  return rc;
}

// ---------------------------------------------------------------------------
// Mirrors

// A received packet is copied once, cut to the mirror buffer, and fanned out.
bool ZorvikBridge::mirrorReceived(uint32_t type, uint32_t side, const uint8_t *frame, uint32_t caplen) {
  // An empty mask means no mirror wants this type from this side, and the copy is saved.
  uint32_t mask = mirrorMask(type, side);
  if (!mask) return false;
  uint32_t length = caplen < mirrorBuffer.size() ? caplen : static_cast<uint32_t>(mirrorBuffer.size());
  memcpy(mirrorBuffer.data(), frame, length);
  return mirrors->send(mirrorBuffer.data(), length, clock().packed(), mask);
}

void ZorvikBridge::syncMirrors() {
  if (mirrorCount && mirrors) mirrors->sync();
}

// ---------------------------------------------------------------------------
// Statistics

// Ring figures from the receive handle of the side, loop figures from the
// counters; the side's text is published for the library's statistics file.
void ZorvikBridge::fillSide(uint32_t side, ZorvikHandle *handle, uint64_t *values) {
  ZorvikStats ring{};
  // On failure the caller's values are left as they were, not zeroed.
  if (!rxHandle[side] || zorvik_stats(rxHandle[side], &ring) != 0) return;
  // The total includes losses: 900 received and 100 dropped give 1000.
  values[kSideTotal] = ring.recv + ring.drop;
  values[kSideReceivedPackets] = ring.recv;
  values[kSideReceivedBytes] = receivedBytes(side);
  values[kSideLost] = ring.drop;
  values[kSideSentPackets] = sentPackets(side);
  values[kSideSentBytes] = sentBytes(side);
  char text[256];
  snprintf(text, sizeof text, "Packets: %lu\nDropped: %lu\nBytes:   %lu\nSentPackets: %lu\nSentBytes:   %lu\n",
           static_cast<unsigned long>(ring.recv), static_cast<unsigned long>(ring.drop),
           static_cast<unsigned long>(values[kSideReceivedBytes]),
           static_cast<unsigned long>(values[kSideSentPackets]),
           static_cast<unsigned long>(values[kSideSentBytes]));
  zorvik_set_application_stats(handle, text);
}

void ZorvikBridge::fillSides(uint64_t *values) {
  // The ring figures come from the receive handle on both sides, but the text is published on the
  // receive handle for WAN and on the transmit handle for LAN. The LAN values follow the WAN
  // block, kSideCounters entries further on.
  fillSide(kWan, rxHandle[kWan], values);
  fillSide(kLan, txHandle[kLan], values + kSideCounters);
}
