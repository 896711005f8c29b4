/*
 * Checks computeChecksum, a running 16-bit ones' complement sum, and fixChecksums, which fills in
 * the checksums of a whole Ethernet frame in place. Sums are compared with values worked out by
 * hand. Frames are built, given stale or wrong bytes where a case needs them, passed through fix,
 * then judged by the validity helpers or by reading a field back. An untagged IPv4 header starts
 * at byte 14, so its checksum is at 24 and, without options, the transport header at 34.
 */
#include "Checksum.h"

#include <gtest/gtest.h>

#include "FrameBuilder.h"

using namespace testsupport;

namespace {

uint16_t field(const Bytes &f, size_t at) { return static_cast<uint16_t>(f[at] << 8 | f[at + 1]); }

void fix(Bytes &f, bool force) { fixChecksums(f.data(), static_cast<uint16_t>(f.size()), force); }

}  // namespace

TEST(ComputeChecksum, SumsBigEndianWordsAndChains) {
  // The odd last byte counts as the high half of a word: 0x0102 + 0x0300 = 0x0402.
  const uint8_t three[] = {0x01, 0x02, 0x03};
  EXPECT_EQ(computeChecksum(three, 3, 0), 0x0402u);
  // 0xFFFF + 0x0001 = 0x10000, and the carry is added back in, leaving 0x0001.
  const uint8_t carry[] = {0xFF, 0xFF, 0x00, 0x01};
  EXPECT_EQ(computeChecksum(carry, 4, 0), 0x0001u);
  EXPECT_EQ(computeChecksum(nullptr, 0, 0x1234), 0x1234u);
  // An initial value above 16 bits is folded like any carry.
  EXPECT_EQ(computeChecksum(nullptr, 0, 0x10005), 0x0006u);

  // The split at 40 is even on purpose: after an odd one the second part would pair its bytes
  // differently.
  Bytes data = filler(101, 0);
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 37 + 11);
  uint32_t whole = computeChecksum(data.data(), data.size(), 0x55);
  uint32_t first = computeChecksum(data.data(), 40, 0x55);
  EXPECT_EQ(computeChecksum(data.data() + 40, data.size() - 40, first), whole);
}

TEST(FixChecksums, OnlyZeroFieldsWithoutForce) {
  Bytes f = ethernet(0x0800, ipv4(6, tcp(1, 2, 0x10, filler(9))));
  f[24] = 0x12;  // IPv4 header checksum, wrong on purpose
  f[25] = 0x34;
  fix(f, false);
  EXPECT_EQ(field(f, 24), 0x1234);
  EXPECT_TRUE(transportChecksumValid(f));  // the TCP field was zero

  uint16_t tcpSum = field(f, 34 + 16);
  // The payload covers bytes 54 to 62, so 60 lies inside it.
  f[60] ^= 0xFF;  // payload changed, checksum field non-zero
  fix(f, false);
  EXPECT_EQ(field(f, 34 + 16), tcpSum);
  fix(f, true);
  EXPECT_TRUE(ipv4HeaderChecksumValid(f));
  EXPECT_TRUE(transportChecksumValid(f));
}

TEST(FixChecksums, Ipv4HeaderWithOptionsIsSummedWhole) {
  Ipv4Options o;
  o.options = {0x94, 0x04, 0, 0};  // router alert
  Bytes f = ethernet(0x0800, ipv4(17, udp(1, 2, filler(4)), o));
  f[24] = 0xDE;
  f[25] = 0xAD;
  fix(f, true);
  EXPECT_TRUE(ipv4HeaderChecksumValid(f));
}

TEST(FixChecksums, UdpOverIpv4IsLeftZero) {
  Bytes f = ethernet(0x0800, ipv4(17, udp(1, 2, filler(4))));
  // Even forced, a stale UDP checksum becomes zero, which over IPv4 means "not computed".
  f[34 + 6] = 0x77;
  f[34 + 7] = 0x77;
  fix(f, true);
  EXPECT_EQ(field(f, 34 + 6), 0);
}

TEST(FixChecksums, UdpAndTcpOverIpv6) {
  Bytes u = ethernet(0x86DD, ipv6(17, udp(1, 53, filler(13, 0x42))));
  fix(u, false);
  EXPECT_NE(field(u, 54 + 6), 0);
  EXPECT_TRUE(transportChecksumValid(u));

  Bytes t = ethernet(0x8100, vlanTag(5, 0x86DD, ipv6(6, tcp(1, 443, 0x18, filler(7, 0x99)))));
  fix(t, true);
  EXPECT_TRUE(transportChecksumValid(t));
}

TEST(FixChecksums, PaddingIsNotSummed) {
  // 57 bytes of headers and payload plus 3 of padding make 60; the summed length must come from
  // the IP header, not the frame size.
  Bytes f = concat(ethernet(0x0800, ipv4(6, tcp(1, 2, 0x10, filler(3)))), filler(3, 0xEE));
  fix(f, true);
  EXPECT_TRUE(ipv4HeaderChecksumValid(f));
  EXPECT_TRUE(transportChecksumValid(f));
}

TEST(FixChecksums, FramesWithoutIpAreUntouched) {
  Bytes arp = ethernet(0x0806, filler(28, 0));
  Bytes copy = arp;
  fix(arp, true);
  EXPECT_EQ(arp, copy);
  Bytes runt = filler(5);
  fixChecksums(runt.data(), 5, true);
  EXPECT_EQ(runt, filler(5));
}
