#include "DNSCheck.h"

#include <cstring>

#include "Bridge.h"
#include "HeaderBuilders.h"
#include "IpAddress.h"
#include "PacketInfo.h"
#include "VirtualScrubber.h"

namespace {

constexpr int kEthernetHeader = 14;
constexpr int kVlanTag = 4;
constexpr int kIpv4Header = 20;
constexpr int kIpv6Header = 40;
constexpr int kUdpHeader = 8;

}  // namespace

// The reply carries the query's id and question count, flags 0x83 0x20, no
// answer, authority or additional records, and the query's bytes behind its
// header unchanged. Its payload is exactly as long as the query's payload as
// the headers state it and the capture holds it, never longer. The fields
// the headers need are copied first, so the buffer may be the frame itself.
uint32_t DNSCheck::buildReply(const PacketInfo &q, uint8_t *buffer, uint32_t capacity) {
  if (q.layer != 4 || q.protocol != kProtoUdp || !q.udpHeader || !buffer) return 0;
  const uint16_t payload = q.payloadLength();
  if (payload < kDnsHeader) return 0;
  const bool v4 = q.ipVersion == 4;
  const uint32_t headers = kEthernetHeader + (q.vlanId ? kVlanTag : 0) + (v4 ? kIpv4Header : kIpv6Header) + kUdpHeader;
  if (headers + payload > capacity) return 0;

  uint8_t srcMac[6], dstMac[6], srcAddress[16] = {}, dstAddress[16] = {};
  memcpy(srcMac, q.srcMac, 6);
  memcpy(dstMac, q.dstMac, 6);
  memcpy(srcAddress, q.srcAddr, v4 ? 4 : 16);
  memcpy(dstAddress, q.dstAddr, v4 ? 4 : 16);
  const uint16_t srcPort = q.srcPort, dstPort = q.dstPort, vlanId = q.vlanId;
  const uint8_t version = q.ipVersion;
  const uint8_t *query = q.frame + q.payloadOffset;
  uint8_t id[2] = {query[0], query[1]}, questions[2] = {query[4], query[5]};

  uint8_t *reply = buffer + headers;
  memmove(reply + kDnsHeader, query + kDnsHeader, payload - kDnsHeader);
  reply[0] = id[0];
  reply[1] = id[1];
  reply[2] = kReplyFlags0;
  reply[3] = kReplyFlags1;
  reply[4] = questions[0];
  reply[5] = questions[1];
  memset(reply + 6, 0, 6);

  // From the query's destination back to its source.
  uint32_t fromIpv4 = 0, toIpv4 = 0;
  memcpy(&fromIpv4, dstAddress, 4);
  memcpy(&toIpv4, srcAddress, 4);
  int written = buildUDPHeader(buffer, vlanId, version, dstMac, srcMac, fromIpv4, toIpv4, dstAddress, srcAddress,
                               dstPort, srcPort, payload);
  return static_cast<uint32_t>(written) + payload;
}

int32_t DNSCheck::check(Bridge *bridge, VirtualScrubber *v, Profile *, uint32_t side, PacketInfo *p) {
  if (p->protocol != kProtoUdp || !p->udpHeader || p->payloadLength() < kDnsHeader) return kContinue;
  if (p->frame[p->payloadOffset + 2] & kNotAQuery) return kContinue;

  // Without room for the reply the query is still discarded: UDP queries do
  // not reach the server while the check is on.
  uint32_t length = buildReply(*p, bridge->getTxBuffer(), bridge->getTxBufferSize());
  if (length == 0) return kDiscard;
  v->bumpCounter(VirtualScrubber::kDnsCheckReplies, 1);
  IpAddress client{};
  client.version = p->ipVersion;
  memcpy(client.address, p->srcAddr, p->ipVersion == 4 ? 4 : 16);
  bridge->transmit(v, side, length, client);
  return kDiscard;
}
