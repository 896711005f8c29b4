/*
 * Builds Ethernet, IP, TCP and UDP headers into zeroed buffers and compares the returned lengths
 * and raw bytes with worked values. Some buffers then go through PacketInfo, so builder and parser
 * have to agree on offsets and lengths. Ports, sequence numbers and IPv4 addresses are passed in
 * network byte order, VLAN ids and payload lengths as plain integers. The builders leave checksums
 * zero; fixChecksums runs as a second step.
 */
#include "HeaderBuilders.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>

#include "Checksum.h"
#include "FrameBuilder.h"
#include "PacketInfo.h"

using namespace testsupport;

namespace {

const uint8_t kSrcMac[6] = {0x02, 0, 0, 0, 0, 0x01};
const uint8_t kDstMac[6] = {0x02, 0, 0, 0, 0, 0x02};
const uint8_t kSrc6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const uint8_t kDst6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
const uint32_t kSrc4 = htonl(0xC6120001);
const uint32_t kDst4 = htonl(0xC6130001);

// The result points into b, so the buffer must outlive it.
PacketInfo parseBuffer(uint8_t *b, int n) {
  PacketInfo pi;
  memset(&pi, 0, sizeof pi);
  pi.length = static_cast<uint16_t>(n);
  pi.frame = b;
  pi.parse(false);
  return pi;
}

}  // namespace

TEST(BuildTCPHeader, WindowScaleBlockOverIpv4) {
  uint8_t b[128] = {};
  int n = buildTCPHeader(b, true, 0, 4, kSrcMac, kDstMac, kSrc4, kDst4, nullptr, nullptr,
                         htons(80), htons(40000), htonl(1000), htonl(2000), 0x12, htons(8192), 0);
  EXPECT_EQ(n, 14 + 20 + 24);
  EXPECT_EQ(b[16] << 8 | b[17], 44);  // IPv4 total length
  EXPECT_EQ(memcmp(b, kDstMac, 6), 0);
  EXPECT_EQ(memcmp(b + 6, kSrcMac, 6), 0);
  const uint8_t ip[] = {0x45, 0, 0, 44, 0, 0, 0, 0, 64, 6, 0, 0, 198, 18, 0, 1, 198, 19, 0, 1};
  EXPECT_EQ(memcmp(b + 14, ip, sizeof ip), 0);
  // Data offset 6 words (0x60) covers 20 fixed bytes and 4 of options: a no-op, then window scale
  // with shift 5.
  const uint8_t tcp[] = {0, 80, 0x9C, 0x40, 0, 0, 0x03, 0xE8, 0, 0, 0x07, 0xD0, 0x60, 0x12,
                         0x20, 0x00, 0, 0, 0, 0, 0x01, 0x03, 0x03, 0x05};
  EXPECT_EQ(memcmp(b + 34, tcp, sizeof tcp), 0);

  PacketInfo pi = parseBuffer(b, n);
  EXPECT_EQ(pi.layer, 4);
  EXPECT_EQ(pi.protocol, 6);
  EXPECT_EQ(pi.payloadOffset, n);
}

TEST(BuildTCPHeader, PlainHeaderOverTaggedIpv6) {
  uint8_t b[256] = {};
  int n = buildTCPHeader(b, false, 300, 6, kSrcMac, kDstMac, 0, 0, kSrc6, kDst6, htons(1),
                         htons(2), htonl(7), 0, 0x02, htons(1024), 10);
  // The VLAN tag lengthens the Ethernet header from 14 to 18 bytes. The 10 payload bytes count in
  // the IPv6 length (20 + 10 = 30) but not in the returned size; the caller writes them.
  EXPECT_EQ(n, 18 + 40 + 20);
  memset(b + n, 0x61, 10);
  EXPECT_EQ(b[12] << 8 | b[13], 0x8100);
  EXPECT_EQ(b[14] << 8 | b[15], 300);
  EXPECT_EQ(b[16] << 8 | b[17], 0x86DD);
  const uint8_t ip6[] = {0x60, 0, 0, 0, 0, 30, 6, 64};
  EXPECT_EQ(memcmp(b + 18, ip6, sizeof ip6), 0);
  EXPECT_EQ(memcmp(b + 26, kSrc6, 16), 0);
  EXPECT_EQ(memcmp(b + 42, kDst6, 16), 0);
  EXPECT_EQ(b[18 + 40 + 12], 0x50);
  EXPECT_EQ(b[18 + 40 + 16], 0);  // checksum left zero
  EXPECT_EQ(b[18 + 40 + 17], 0);

  // The TCP checksum covers the payload, so this must follow the memset.
  fixChecksums(b, static_cast<uint16_t>(n + 10), true);
  EXPECT_TRUE(transportChecksumValid(Bytes(b, b + n + 10)));
  PacketInfo pi = parseBuffer(b, n + 10);
  EXPECT_EQ(pi.vlanId, 300);
  EXPECT_EQ(pi.l4Length, 30);
  EXPECT_EQ(pi.payloadLength(), 10);
}

TEST(BuildUDPHeader, Ipv4AndIpv6) {
  uint8_t b[256] = {};
  int n = buildUDPHeader(b, 0, 4, kSrcMac, kDstMac, kSrc4, kDst4, nullptr, nullptr, htons(53),
                         htons(40000), 12);
  EXPECT_EQ(n, 14 + 20 + 8);
  EXPECT_EQ(b[16] << 8 | b[17], 20 + 8 + 12);
  EXPECT_EQ(b[23], 17);
  const uint8_t udp[] = {0, 53, 0x9C, 0x40, 0, 20, 0, 0};
  EXPECT_EQ(memcmp(b + 34, udp, sizeof udp), 0);
  fixChecksums(b, static_cast<uint16_t>(n + 12), true);
  EXPECT_TRUE(ipv4HeaderChecksumValid(Bytes(b, b + n + 12)));

  uint8_t c[256] = {};
  // The IPv6 length leaves out its own 40-byte header: 8 + 3 = 11.
  int m = buildUDPHeader(c, 9, 6, kSrcMac, kDstMac, 0, 0, kSrc6, kDst6, htons(53), htons(5), 3);
  EXPECT_EQ(m, 18 + 40 + 8);
  EXPECT_EQ(c[22] << 8 | c[23], 11);  // IPv6 payload length
  EXPECT_EQ(c[24], 17);
  EXPECT_EQ(c[25], 64);
  PacketInfo pi = parseBuffer(c, m + 3);
  EXPECT_EQ(pi.protocol, 17);
  EXPECT_EQ(ntohs(pi.srcPort), 53);
  EXPECT_EQ(pi.payloadLength(), 3);
}

TEST(BuildL3Header, EthernetAndIpOnly) {
  uint8_t b[128] = {};
  EXPECT_EQ(buildL3Header(b, 0, 4, kSrcMac, kDstMac, kSrc4, kDst4, nullptr, nullptr, 8, 1), 34);
  EXPECT_EQ(b[12] << 8 | b[13], 0x0800);
  EXPECT_EQ(b[16] << 8 | b[17], 28);
  EXPECT_EQ(b[23], 1);
  // The two 58s are unrelated: the argument is the ICMPv6 protocol number, the result is 18 + 40.
  EXPECT_EQ(buildL3Header(b, 1, 6, kSrcMac, kDstMac, 0, 0, kSrc6, kDst6, 8, 58), 58);
}
