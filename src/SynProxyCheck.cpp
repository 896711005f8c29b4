#include "SynProxyCheck.h"

#include <arpa/inet.h>

#include <cstring>

#include "Bridge.h"
#include "Checksum.h"
#include "FlowsHash.h"
#include "HeaderBuilders.h"
#include "IpAddress.h"
#include "IpProtocol.h"
#include "PacketInfo.h"
#include "Profile.h"
#include "TimeSource.h"
#include "VirtualScrubber.h"

using VS = VirtualScrubber;

namespace {

constexpr int kSeqOffset = 4;
constexpr int kAckOffset = 8;
constexpr int kWindowOffset = 14;
constexpr uint32_t kHashMask = 0xFFFFFF;
constexpr uint16_t kServerSynWindow = 0xFFFF;
const uint8_t kServerAckWindow[2] = {0x08, 0x04};

constexpr int kSynAcksSent = VS::kSynProxyFirst;
constexpr int kValidAcks = VS::kSynProxyFirst + 1;
constexpr int kServerSyns = VS::kSynProxyFirst + 2;
constexpr int kServerSynAcks = VS::kSynProxyFirst + 3;
constexpr int kLanTranslated = VS::kSynProxyFirst + 4;
constexpr int kWanTranslated = VS::kSynProxyFirst + 5;

uint32_t load32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, sizeof v);
  return ntohl(v);
}

void store32(uint8_t *p, uint32_t hostValue) {
  uint32_t v = htonl(hostValue);
  memcpy(p, &v, sizeof v);
}

uint8_t flagsOf(const PacketInfo &p) { return p.tcpHeader[kTcpFlagsOffset]; }
bool pureSyn(uint8_t flags) { return (flags & (kTcpFlagSyn | kTcpFlagAck)) == kTcpFlagSyn; }
bool synAck(uint8_t flags) { return (flags & (kTcpFlagSyn | kTcpFlagAck)) == (kTcpFlagSyn | kTcpFlagAck); }
bool plainAck(uint8_t flags) { return (flags & (kTcpFlagSyn | kTcpFlagAck)) == kTcpFlagAck; }

int32_t defaultVerdict(const Profile &profile) { return static_cast<int32_t>(profile.defaultVerdict); }

size_t addressBytes(const PacketInfo &p) { return p.ipVersion == 4 ? 4 : 16; }

IpAddress addressOf(const PacketInfo &p, const uint8_t *address) {
  IpAddress a{};
  a.version = p.ipVersion;
  memcpy(a.address, address, addressBytes(p));
  return a;
}

// The endpoints of a packet, copied before the transmit buffer is written
// (the buffer may hold the frame itself).
struct Endpoints {
  uint8_t srcMac[6], dstMac[6];
  uint8_t srcAddr[16] = {}, dstAddr[16] = {};
  uint32_t srcIpv4 = 0, dstIpv4 = 0;
  uint16_t srcPort, dstPort, vlanId;
  uint8_t ipVersion;

  explicit Endpoints(const PacketInfo &p)
      : srcPort(p.srcPort), dstPort(p.dstPort), vlanId(p.vlanId), ipVersion(p.ipVersion) {
    memcpy(srcMac, p.srcMac, 6);
    memcpy(dstMac, p.dstMac, 6);
    memcpy(srcAddr, p.srcAddr, addressBytes(p));
    memcpy(dstAddr, p.dstAddr, addressBytes(p));
    memcpy(&srcIpv4, srcAddr, 4);
    memcpy(&dstIpv4, dstAddr, 4);
  }
};

// A TCP packet without payload into the transmit buffer; its length, or 0
// when the bridge has no buffer big enough. reversed: from the packet's
// destination back to its source. Numbers in host order.
uint32_t buildReply(Bridge *bridge, const Endpoints &e, bool reversed, bool windowScale, uint32_t sequence,
                    uint32_t acknowledgement, uint8_t flags, uint16_t wireWindow) {
  uint8_t *buffer = bridge->getTxBuffer();
  if (!buffer || bridge->getTxBufferSize() < 82) return 0;
  int n = reversed ? buildTCPHeader(buffer, windowScale, e.vlanId, e.ipVersion, e.dstMac, e.srcMac, e.dstIpv4,
                                    e.srcIpv4, e.dstAddr, e.srcAddr, e.dstPort, e.srcPort, htonl(sequence),
                                    htonl(acknowledgement), flags, wireWindow, 0)
                   : buildTCPHeader(buffer, windowScale, e.vlanId, e.ipVersion, e.srcMac, e.dstMac, e.srcIpv4,
                                    e.dstIpv4, e.srcAddr, e.dstAddr, e.srcPort, e.dstPort, htonl(sequence),
                                    htonl(acknowledgement), flags, wireWindow, 0);
  return static_cast<uint32_t>(n);
}

}  // namespace

SynProxyCheck::SynProxyCheck() : cookieSecret(SipKey::random()) {
  timeMask = static_cast<uint8_t>(cookieSecret.k1 >> 56);
}

uint32_t SynProxyCheck::sinceStart(const TimeSource &time) {
  return (time.seconds() - time.startTime()) & 0xFF;
}

// SipHash-2-4 over both addresses, both ports, the client's sequence number
// and the time byte, in a fixed 40-byte block.
uint32_t SynProxyCheck::hash24(const PacketInfo &p, uint32_t clientSequence, uint8_t timeByte) const {
  uint8_t block[40] = {};
  memcpy(block, p.srcAddr, addressBytes(p));
  memcpy(block + 16, p.dstAddr, addressBytes(p));
  memcpy(block + 32, &p.srcPort, 2);
  memcpy(block + 34, &p.dstPort, 2);
  memcpy(block + 36, &clientSequence, 4);
  block[15] ^= static_cast<uint8_t>(p.ipVersion);  // v4 and v6 never share a block
  block[31] ^= timeByte;
  return static_cast<uint32_t>(sipHash24(cookieSecret, block, sizeof block)) & kHashMask;
}

uint32_t SynProxyCheck::cookie(const PacketInfo &syn, uint32_t clientSequence, uint32_t secondsSinceStart) const {
  const uint8_t timeByte = static_cast<uint8_t>(secondsSinceStart);
  return static_cast<uint32_t>(timeByte ^ timeMask) << 24 | hash24(syn, clientSequence, timeByte);
}

bool SynProxyCheck::validCookie(const PacketInfo &ack, uint32_t secondsSinceStart) const {
  const uint32_t c = load32(ack.tcpHeader + kAckOffset) - 1;
  const uint32_t clientSequence = load32(ack.tcpHeader + kSeqOffset) - 1;
  const uint8_t timeByte = static_cast<uint8_t>((c >> 24) ^ timeMask);
  const uint8_t now = static_cast<uint8_t>(secondsSinceStart);
  if (timeByte != now && timeByte != static_cast<uint8_t>(now - 1)) return false;
  return (c & kHashMask) == hash24(ack, clientSequence, timeByte);
}

int32_t SynProxyCheck::check(Bridge *bridge, VirtualScrubber *v, Profile *profile, uint32_t side, PacketInfo *p) {
  if (p->layer != 4 || p->protocol != kProtoTcp || !p->tcpHeader) return kDiscard;
  if (profile->synWlSessionOnlyActive) {
    FlowRecord *flow = bridge->flowTable().getFlow(*p, false);
    if (flow && flow->state == FlowRecord::kStateOpen) {
      flow->packets++;
      flow->lastSeen = bridge->clock().micros();
      return kContinue;
    }
  }
  return bridge->asymmetric ? checkStateless(bridge, v, profile, side, p)
                            : checkStateful(bridge, v, profile, side, p);
}

// The SYN+ACK with the cookie, back on the side the SYN came from.
void SynProxyCheck::answerSyn(Bridge *bridge, VirtualScrubber *v, uint32_t side, const PacketInfo &p) {
  v->bumpCounter(kSynAcksSent, 1);
  const uint32_t clientSequence = load32(p.tcpHeader + kSeqOffset);
  const uint32_t sequence = cookie(p, clientSequence, sinceStart(bridge->clock()));
  uint16_t window;
  memcpy(&window, p.tcpHeader + kWindowOffset, 2);
  const Endpoints e(p);
  uint32_t length = buildReply(bridge, e, true, true, sequence, clientSequence + 1, kTcpFlagSyn | kTcpFlagAck, window);
  if (length) bridge->transmit(v, side, length, addressOf(p, e.srcAddr));
}

// The WAN-side steps both modes share: a SYN+ACK is discarded, a SYN
// answered with the cookie, anything but a plain ACK left to the default
// verdict. kJudgeAck for a plain ACK, which the mode judges.
int32_t SynProxyCheck::wanOpening(Bridge *bridge, VirtualScrubber *v, Profile *profile, uint32_t side,
                                  const PacketInfo &p) {
  const uint8_t flags = flagsOf(p);
  if (synAck(flags)) return kDiscard;
  if (pureSyn(flags)) {
    answerSyn(bridge, v, side, p);
    return kDiscard;
  }
  if (!plainAck(flags)) return defaultVerdict(*profile);
  return kJudgeAck;
}

int32_t SynProxyCheck::checkStateless(Bridge *bridge, VirtualScrubber *v, Profile *profile, uint32_t side,
                                      PacketInfo *p) {
  if (side == Bridge::kLan) return kContinue;
  const int32_t opening = wanOpening(bridge, v, profile, side, *p);
  if (opening != kJudgeAck) return opening;
  const uint8_t flags = flagsOf(*p);
  if (!validCookie(*p, sinceStart(bridge->clock()))) return defaultVerdict(*profile);

  v->bumpCounter(kValidAcks, 1);
  if (flags & kTcpFlagRst) return kDiscard;
  bridge->whitelistSource(v, p);
  // A reset ends the handshake the client believes open; it connects again as WHITE.
  const Endpoints e(*p);
  uint32_t length = buildReply(bridge, e, true, false, load32(p->tcpHeader + kAckOffset), 0, kTcpFlagRst, 0);
  if (length) bridge->transmit(v, side, length, addressOf(*p, e.srcAddr));
  return kDiscard;
}

// The SYN in the client's name that opens the server side.
void SynProxyCheck::sendServerSyn(Bridge *bridge, VirtualScrubber *v, const PacketInfo &p, uint32_t sequence) {
  v->bumpCounter(kServerSyns, 1);
  const Endpoints e(p);
  uint32_t length = buildReply(bridge, e, false, true, sequence, 0, kTcpFlagSyn, htons(kServerSynWindow));
  if (length) bridge->transmit(v, Bridge::kLan, length, addressOf(p, e.dstAddr));
}

// One sequence or acknowledgement number of an established flow shifted by
// delta, the checksums made right again.
int32_t SynProxyCheck::translate(VirtualScrubber *v, PacketInfo *p, FlowRecord *flow, int offset, uint32_t delta,
                                 int counter, uint64_t nowUs) {
  store32(p->tcpHeader + offset, load32(p->tcpHeader + offset) + delta);
  fixChecksums(p->frame, p->length, true);
  v->bumpCounter(counter, 1);
  flow->packets++;
  flow->lastSeen = nowUs;
  return kContinue;
}

int32_t SynProxyCheck::checkStateful(Bridge *bridge, VirtualScrubber *v, Profile *profile, uint32_t side,
                                     PacketInfo *p) {
  const uint64_t nowUs = bridge->clock().micros();
  if (side == Bridge::kLan) return serverSide(bridge, v, p, nowUs);

  const int32_t opening = wanOpening(bridge, v, profile, side, *p);
  if (opening != kJudgeAck) return opening;
  const uint8_t flags = flagsOf(*p);

  FlowsHash &flows = bridge->flowTable();
  if (!validCookie(*p, sinceStart(bridge->clock()))) {
    FlowRecord *flow = flows.getFlow(*p, false);
    if (flow && flow->checkState == kEstablished)
      return translate(v, p, flow, kAckOffset, 0u - flow->seqDelta, kWanTranslated, nowUs);
    return kDiscard;
  }

  v->bumpCounter(kValidAcks, 1);
  if (flags & kTcpFlagRst) return kDiscard;
  FlowRecord *flow = flows.getFlow(*p, true);
  if (!flow) return defaultVerdict(*profile);
  if (flow->checkState == kServerSynSent) return kDiscard;
  if (flow->checkState == kEstablished)
    return translate(v, p, flow, kAckOffset, 0u - flow->seqDelta, kWanTranslated, nowUs);

  // A new flow: open the server side with the client's initial sequence number.
  if (!profile->synWlSessionOnlyActive) bridge->whitelistSource(v, p);
  flow->idleTimeout = kNewFlowIdleMicros;
  flow->state = FlowRecord::kStateProxied;
  flow->proxySeq = load32(p->tcpHeader + kAckOffset) - 1;
  flow->synSeq = load32(p->tcpHeader + kSeqOffset) - 1;
  sendServerSyn(bridge, v, *p, flow->synSeq);
  flow->packets++;
  flow->checkState = kServerSynSent;
  flow->lastSeen = nowUs;
  return kDiscard;
}

// The server's packets: its SYN+ACK completes the handshake (the client
// already holds the scrubber's), every later packet is shifted to the
// client's view.
int32_t SynProxyCheck::serverSide(Bridge *bridge, VirtualScrubber *v, PacketInfo *p, uint64_t nowUs) {
  FlowRecord *flow = bridge->flowTable().getFlow(*p, false);
  if (synAck(flagsOf(*p))) {
    if (!flow || flow->checkState != kServerSynSent) return kContinue;
    const uint32_t serverSequence = load32(p->tcpHeader + kSeqOffset);
    flow->seqDelta = flow->proxySeq - serverSequence;
    v->bumpCounter(kServerSynAcks, 1);
    // The ACK in the client's name: p runs server to client, so reversed.
    const Endpoints e(*p);
    uint16_t window;
    memcpy(&window, kServerAckWindow, 2);
    uint32_t length = buildReply(bridge, e, true, false, flow->synSeq + 1, serverSequence + 1, kTcpFlagAck, window);
    if (length) bridge->transmit(v, Bridge::kLan, length, addressOf(*p, e.srcAddr));
    flow->checkState = kEstablished;
    flow->idleTimeout = kEstablishedIdleMicros;
    flow->lastSeen = nowUs;
    return kDiscard;
  }
  if (!flow || flow->checkState != kEstablished) return kContinue;
  return translate(v, p, flow, kSeqOffset, flow->seqDelta, kLanTranslated, nowUs);
}
