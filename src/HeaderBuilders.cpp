/*
 * Writes Ethernet, IPv4 or IPv6, and UDP or TCP headers into a caller's buffer and returns the
 * number of bytes written, which is where the payload starts. Each layer calls the one below first
 * and continues at the offset it returns, so lengths are worked out from the payload outwards.
 * Checksum fields are written as zero. Addresses, ports, TCP numbers and window are copied as they
 * stand, so callers pass them in network byte order.
 */
#include "HeaderBuilders.h"

#include <cstring>

#include "WireBytes.h"

namespace {

// Returns 14, or 18 when a nonzero vlanId inserts an 802.1Q tag before the EtherType.
int buildEthernet(uint8_t *b, uint16_t vlanId, uint8_t ipVersion, const uint8_t *srcMac,
                  const uint8_t *dstMac) {
  memcpy(b, dstMac, 6);
  memcpy(b + 6, srcMac, 6);
  uint16_t etherType = ipVersion == 4 ? 0x0800 : 0x86DD;
  if (vlanId == 0) {
    storeBe16(b + 12, etherType);
    return 14;
  }
  storeBe16(b + 12, 0x8100);
  storeBe16(b + 14, vlanId);
  storeBe16(b + 16, etherType);
  return 18;
}

}  // namespace

int buildL3Header(uint8_t *buffer, uint16_t vlanId, uint8_t ipVersion, const uint8_t *srcMac,
                  const uint8_t *dstMac, uint32_t srcIpv4, uint32_t dstIpv4,
                  const uint8_t *srcIpv6, const uint8_t *dstIpv6, uint16_t transportLength,
                  uint8_t protocol) {
  int n = buildEthernet(buffer, vlanId, ipVersion, srcMac, dstMac);
  uint8_t *ip = buffer + n;
  if (ipVersion == 4) {
    ip[0] = 0x45;
    ip[1] = 0;
    // The IPv4 total length includes its own 20 bytes, while the IPv6 field below counts only what
    // follows the fixed header.
    storeBe16(ip + 2, static_cast<uint16_t>(transportLength + 20));
    memset(ip + 4, 0, 4);
    ip[8] = 64;
    ip[9] = protocol;
    ip[10] = 0;
    ip[11] = 0;
    memcpy(ip + 12, &srcIpv4, 4);
    memcpy(ip + 16, &dstIpv4, 4);
    return n + 20;
  }
  ip[0] = 0x60;
  ip[1] = 0;
  ip[2] = 0;
  ip[3] = 0;
  storeBe16(ip + 4, transportLength);
  ip[6] = protocol;
  ip[7] = 64;
  memcpy(ip + 8, srcIpv6, 16);
  memcpy(ip + 24, dstIpv6, 16);
  return n + 40;
}

int buildUDPHeader(uint8_t *buffer, uint16_t vlanId, uint8_t ipVersion, const uint8_t *srcMac,
                   const uint8_t *dstMac, uint32_t srcIpv4, uint32_t dstIpv4,
                   const uint8_t *srcIpv6, const uint8_t *dstIpv6, uint16_t srcPort,
                   uint16_t dstPort, uint16_t payloadLength) {
  // The UDP length covers its 8-byte header: a payload of 100 gives 108 here and 128 in the IPv4
  // total length.
  uint16_t udpLength = static_cast<uint16_t>(payloadLength + 8);
  int n = buildL3Header(buffer, vlanId, ipVersion, srcMac, dstMac, srcIpv4, dstIpv4, srcIpv6,
                        dstIpv6, udpLength, 17);
  uint8_t *udp = buffer + n;
  memcpy(udp, &srcPort, 2);
  memcpy(udp + 2, &dstPort, 2);
  storeBe16(udp + 4, udpLength);
  udp[6] = 0;
  udp[7] = 0;
  return n + 8;
}

int buildTCPHeader(uint8_t *buffer, bool withWindowScale, uint16_t vlanId, uint8_t ipVersion,
                   const uint8_t *srcMac, const uint8_t *dstMac, uint32_t srcIpv4,
                   uint32_t dstIpv4, const uint8_t *srcIpv6, const uint8_t *dstIpv6,
                   uint16_t srcPort, uint16_t dstPort, uint32_t sequence, uint32_t acknowledgement,
                   uint8_t tcpFlags, uint16_t window, uint16_t payloadLength) {
  int tcpLength = withWindowScale ? 24 : 20;
  int n = buildL3Header(buffer, vlanId, ipVersion, srcMac, dstMac, srcIpv4, dstIpv4, srcIpv6,
                        dstIpv6, static_cast<uint16_t>(payloadLength + tcpLength), 6);
  uint8_t *tcp = buffer + n;
  memcpy(tcp, &srcPort, 2);
  memcpy(tcp + 2, &dstPort, 2);
  memcpy(tcp + 4, &sequence, 4);
  memcpy(tcp + 8, &acknowledgement, 4);
  // The upper four bits hold the header length in 32-bit words: 20 bytes give 0x50, 24 give 0x60.
  tcp[12] = static_cast<uint8_t>((tcpLength / 4) << 4);
  tcp[13] = tcpFlags;
  memcpy(tcp + 14, &window, 2);
  memset(tcp + 16, 0, 4);
  if (withWindowScale) {
    tcp[20] = 0x01;  // NOP
    tcp[21] = 0x03;  // window scale, length 3, shift 5
    tcp[22] = 0x03;
    tcp[23] = 0x05;
  }
  return n + tcpLength;
}
