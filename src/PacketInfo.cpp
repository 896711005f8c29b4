#include "PacketInfo.h"

#include <arpa/inet.h>

#include <algorithm>

#include "WireBytes.h"

namespace {

constexpr uint16_t kEtherTypeIpv4 = 0x0800;
constexpr uint16_t kEtherTypeIpv6 = 0x86DD;
constexpr uint16_t kEtherTypeVlan = 0x8100;
constexpr uint16_t kGreProtocolPpp = 0x880B;
constexpr uint16_t kPppProtocolIpv4 = 0x0021;

constexpr uint8_t kProtoHopByHop = 0;
constexpr uint8_t kProtoRouting = 43;
constexpr uint8_t kProtoFragment = 44;
constexpr uint8_t kProtoIcmpv6 = 58;
constexpr uint8_t kProtoDestOptions = 60;

constexpr int kEthernetLength = 14;
constexpr int kVlanTagLength = 4;
constexpr int kIpv4MinHeader = 20;
constexpr int kIpv6Header = 40;
constexpr int kTcpMinHeader = 20;
constexpr int kDnsHeader = 12;
constexpr int kDnsMaxLabel = 63;
constexpr int kDnsMaxName = 255;

}  // namespace

// Offsets and lengths are carried in locals and written to the record once,
// so that no step reads back what the step before it has just stored; the
// header steps are inlined, so that the fast path keeps them in registers.
void PacketInfo::parse(bool greDecap) {
  uint8_t *const f = frame;
  const int captured = length;
  payloadOffset = 0;
  tcpHeader = nullptr;
  udpHeader = nullptr;
  greHeader = nullptr;
  dstMac = f;
  srcMac = f + 6;

  // A runt frame has no Ethernet header to decode.
  if (captured < kEthernetLength) {
    leaveAtLayer2(0, kEthernetLength, 0);
    layer = 0;
    return;
  }
  int l3 = kEthernetLength;
  uint16_t vlan = 0;
  uint16_t type = loadBe16(f + 12);
  if (type == kEtherTypeVlan) {
    if (captured < kEthernetLength + kVlanTagLength) {
      leaveAtLayer2(0, kEthernetLength, type);
      return;
    }
    vlan = loadBe16(f + 14) & 0x0FFF;
    l3 = kEthernetLength + kVlanTagLength;
    type = loadBe16(f + 16);
    if (type == kEtherTypeVlan) {
      if (captured < kEthernetLength + 2 * kVlanTagLength) {
        leaveAtLayer2(vlan, l3, type);
        return;
      }
      l3 = kEthernetLength + 2 * kVlanTagLength;
      type = loadBe16(f + 20);
    }
  }
  vlanId = vlan;
  etherType = type;
  l3Offset = static_cast<uint16_t>(l3);

  Transport t;
  if (type == kEtherTypeIpv6) {
    fragmentWord = 0;
    if (!parseIpv6(l3, t)) return;
  } else if (type == kEtherTypeIpv4) {
    if (!parseIpv4(l3, captured, false, t)) return;
  } else {
    leaveAtLayer2(vlan, l3, type);
    return;
  }

  // A GRE/PPP tunnel hands back the offset of its inner IPv4 header; an
  // inner header that cannot be decoded leaves the outer GRE result.
  for (;;) {
    int inner = parseTransport(t, greDecap);
    if (inner == 0) return;
    if (!parseIpv4(inner, t.offset + t.length, true, t)) return;
  }
}

// A frame whose network header is not reached: no IP fields.
[[gnu::always_inline]] inline void PacketInfo::leaveAtLayer2(uint16_t vlan, int l3, uint16_t type) {
  vlanId = vlan;
  ipVersion = 0;
  fragmentWord = 0;
  layer = 2;
  l3Offset = static_cast<uint16_t>(l3);
  etherType = type;
}

// Decodes the IPv4 header at offset; limit is the end of the valid bytes.
// Returns true, with the transport in t, when the transport header is to be
// decoded next. A header that is short, malformed or not captured whole
// leaves layer 2, or, for the inner header of a tunnel, leaves the record
// and t untouched.
[[gnu::always_inline]] inline bool PacketInfo::parseIpv4(int offset, int limit, bool inner,
                                                        Transport &t) {
  uint8_t *h = frame + offset;
  int headerLength = 0;
  int totalLength = 0;
  bool valid = limit - offset >= kIpv4MinHeader;
  if (valid) {
    headerLength = 4 * (h[0] & 0x0F);
    totalLength = loadBe16(h + 2);
    valid = headerLength >= kIpv4MinHeader && offset + headerLength <= limit &&
            totalLength >= headerLength;
  }
  if (!valid) {
    if (!inner) {
      ipVersion = 4;
      layer = 2;
      fragmentWord = 0;
    }
    return false;
  }

  const int l4 = offset + headerLength;
  const int l4Bytes = std::min(totalLength - headerLength, limit - l4);
  const uint8_t proto = h[9];
  ipVersion = 4;
  layer = 3;
  etherType = kEtherTypeIpv4;
  l3Offset = static_cast<uint16_t>(offset);
  ipv4Header = h;
  srcAddr = h + 12;
  dstAddr = h + 16;
  protocol = proto;
  ttl = h[8];
  const uint16_t fragment = loadWire16(h + 6);
  fragmentWord = fragment;
  l4Offset = static_cast<uint16_t>(l4);
  l4Length = static_cast<uint16_t>(l4Bytes);

  // A non-first fragment keeps its protocol but carries no transport header.
  if ((ntohs(fragment) & 0x1FFF) != 0) {
    srcPort = 0;
    dstPort = 0;
    layer = 4;
    return false;
  }
  t = {l4, l4Bytes, proto};
  return true;
}

// Decodes the IPv6 header at offset and walks its extension headers.
// Returns true, with the transport in t, when the transport header is to be
// decoded next.
[[gnu::always_inline]] inline bool PacketInfo::parseIpv6(int offset, Transport &t) {
  uint8_t *h = frame + offset;
  const int captured = length;
  ipVersion = 6;
  layer = 3;
  ipv6Header = h;
  if (captured - offset < kIpv6Header) {
    layer = 2;
    return false;
  }
  srcAddr = h + 8;
  dstAddr = h + 24;

  uint8_t next = h[6];
  int extLength = kIpv6Header;
  bool truncated = false;
  for (;;) {
    int pos = offset + extLength;
    if (next == kProtoHopByHop || next == kProtoRouting || next == kProtoDestOptions) {
      if (pos + 2 > captured) {
        truncated = true;
        break;
      }
      next = frame[pos];
      extLength += 8 * (frame[pos + 1] + 1);
    } else if (next == kProtoFragment) {
      if (pos + 1 > captured) {
        truncated = true;
        break;
      }
      next = frame[pos];
      extLength += 8;
    } else {
      break;
    }
  }

  const int l4 = offset + extLength;
  if (truncated || l4 > captured) {
    l4Offset = static_cast<uint16_t>(std::min(l4, captured));
    l4Length = 0;
    protocol = 0;
    srcPort = 0;
    dstPort = 0;
    return false;
  }
  const int stated = loadBe16(h + 4) - (extLength - kIpv6Header);
  const int l4Bytes = std::clamp(stated, 0, captured - l4);
  protocol = next;
  l4Offset = static_cast<uint16_t>(l4);
  l4Length = static_cast<uint16_t>(l4Bytes);
  t = {l4, l4Bytes, next};
  return true;
}

// Decodes the transport header of t (t.length bytes, all valid).
// Returns the offset of an inner IPv4 header to decode next, else 0.
[[gnu::always_inline]] inline int PacketInfo::parseTransport(const Transport &t, bool greDecap) {
  uint8_t *h = frame + t.offset;
  switch (t.protocol) {
    case kProtoGre: {
      srcPort = 0;
      dstPort = 0;
      if (!greDecap || t.length < 4) return 0;
      greHeader = h;
      if (loadBe16(h + 2) != kGreProtocolPpp) return 0;
      layer = 4;
      // Enhanced GRE: key present, payload-length half of the key non-zero.
      if ((h[0] & 0x20) == 0 || t.length < 6 || loadBe16(h + 4) == 0) return 0;
      int ppp = 8;
      if (h[0] & 0x10) ppp += 4;  // sequence number
      if (h[1] & 0x80) ppp += 4;  // acknowledgement number
      if (ppp + 4 > t.length) return 0;
      if (loadBe16(h + ppp + 2) != kPppProtocolIpv4) return 0;
      return t.offset + ppp + 4;
    }
    case kProtoTcp: {
      if (t.length < kTcpMinHeader) break;
      tcpHeader = h;
      srcPort = loadWire16(h);
      dstPort = loadWire16(h + 2);
      layer = 4;
      tcpMss = 0;
      // A data offset below 5 is kept, so that the decision sees the short
      // header; one beyond the transport stops at its end.
      const int headerLength = std::min(4 * (h[12] >> 4), t.length);
      const int payload = t.offset + headerLength;
      payloadOffset = static_cast<uint16_t>(payload);
      if (h[13] & 0x02) parseTcpOptions(t.offset + kTcpMinHeader, payload);
      return 0;
    }
    case kProtoUdp:
      if (t.length < kUdpHeaderLength) break;
      udpHeader = h;
      srcPort = loadWire16(h);
      dstPort = loadWire16(h + 2);
      payloadOffset = static_cast<uint16_t>(t.offset + kUdpHeaderLength);
      layer = 4;
      return 0;
    case kProtoIcmp:
    case kProtoIcmpv6:
      if (t.length < 4) break;
      protocol = kProtoIcmp;
      srcPort = 0;
      dstPort = 0;
      icmpType = h[0];
      layer = 4;
      return 0;
    case kProtoEsp:
    case kProtoAh:
      srcPort = 0;
      dstPort = 0;
      layer = 4;
      return 0;
    default:
      break;
  }
  // Unknown protocol, or a transport header shorter than its minimum.
  protocol = 0;
  srcPort = 0;
  dstPort = 0;
  layer = 3;
  return 0;
}

// Walks the options of a SYN between pos and end (the payload), keeping
// only the MSS.
void PacketInfo::parseTcpOptions(int pos, int end) {
  while (pos < end) {
    uint8_t kind = frame[pos];
    if (kind == 0) break;
    int advance;
    if (kind == 1) {
      advance = 1;
    } else if (kind == 2) {
      if (pos + 4 > end) break;
      tcpMss = loadBe16(frame + pos + 2);
      advance = 4;
    } else if (kind == 3) {
      advance = 3;
    } else if (kind == 4) {
      advance = 2;
    } else {
      if (pos + 2 > end) break;
      advance = frame[pos + 1] == 0 ? 1 : frame[pos + 1];
    }
    if (pos + advance > end) break;
    pos += advance;
  }
}

bool PacketInfo::isDnsQuery() const {
  if (layer != 4 || protocol != kProtoUdp || udpHeader == nullptr) return false;
  if (payloadLength() < kDnsHeader) return false;
  if (loadBe16(udpHeader + 4) > 512) return false;
  return (frame[payloadOffset + 2] & 0xD8) == 0;
}

int PacketInfo::parseDnsQuestion(DnsQuestion *out) const {
  if (layer != 4 || protocol != kProtoUdp || udpHeader == nullptr) return 0;
  const int size = payloadLength();
  if (size < kDnsHeader) return 0;
  const uint8_t *dns = frame + payloadOffset;
  int questions = loadBe16(dns + 4);
  if (questions == 0) return 0;

  // First pass: the name's labels and the type must lie inside the payload.
  int pos = kDnsHeader;
  int characters = 0;
  for (;;) {
    if (pos >= size) return 0;
    int label = dns[pos];
    if (label == 0) break;
    if (label > kDnsMaxLabel || pos + 1 + label > size) return 0;
    characters += (characters > 0 ? 1 : 0) + label;
    if (characters > kDnsMaxName) return 0;
    pos += 1 + label;
  }
  const int typePos = pos + 1;
  if (typePos + 2 > size) return 0;

  // Second pass: copy the labels, lower-cased, joined by dots.
  char *name = out->name;
  pos = kDnsHeader;
  while (dns[pos] != 0) {
    int label = dns[pos];
    if (name != out->name) *name++ = '.';
    for (int i = 1; i <= label; i++) {
      uint8_t c = dns[pos + i];
      *name++ = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    }
    pos += 1 + label;
  }
  *name = '\0';
  out->nameLength = static_cast<int32_t>(name - out->name);
  out->queryType = loadBe16(dns + typePos);
  return questions;
}
