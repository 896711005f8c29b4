// Random, mutated and truncated frames through the parser, the payload and
// DNS helpers and the checksum fix-up. Each frame sits in a heap block of
// exactly its length, so that AddressSanitizer reports any read beyond it.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "Checksum.h"
#include "FrameBuilder.h"
#include "PacketInfo.h"

using namespace testsupport;

namespace {

std::vector<Bytes> templates() {
  TcpOptions syn;
  syn.options = {1, 1, 2, 4, 0x05, 0xB4, 3, 3, 7, 4, 2, 8, 10, 0, 0, 0, 0, 0, 0, 0, 0};
  Ipv4Options withOptions;
  withOptions.options = {0x94, 0x04, 0, 0};
  Ipv4Options fragment;
  fragment.fragmentWord = 0x2000;
  GreOptions both;
  both.acknowledgement = true;
  return {
      ethernet(0x0800, ipv4(6, tcp(40000, 80, 0x02, {}, syn))),
      ethernet(0x0800, ipv4(6, tcp(40000, 80, 0x18, filler(64)), withOptions)),
      ethernet(0x0800, ipv4(17, udp(5353, 53, dnsQuery("www.example.com", 1)))),
      ethernet(0x8100, vlanTag(100, 0x8100, vlanTag(200, 0x0800, ipv4(17, udp(1, 53, dnsQuery("a.b", 28)))))),
      ethernet(0x86DD, ipv6(0, ipv6Extension(43, 1, ipv6Extension(60, 0, ipv6Fragment(6, tcp(1, 2, 0x02, {}, syn)))))),
      ethernet(0x86DD, ipv6(17, udp(1, 53, dnsQuery(std::string(40, 'x') + ".example.org", 255)))),
      ethernet(0x86DD, ipv6(58, icmp(128, 0, filler(8)))),
      ethernet(0x0800, ipv4(47, grePpp(0x0021, ipv4(17, udp(1, 53, dnsQuery("gre.example", 1)))))),
      ethernet(0x0800, ipv4(47, grePpp(0x0021, ipv4(6, tcp(1, 2, 0x02, {}, syn), fragment), both))),
      ethernet(0x0800, ipv4(47, grePpp(0x0021, ipv4(47, grePpp(0x0021, ipv4(1, icmp(8, 0, {}))))))),
      ethernet(0x0800, ipv4(50, filler(30))),
  };
}

// Parses, reads every helper, and checks that what the record says lies
// inside the frame. Returns false on a broken invariant.
bool exercise(const uint8_t *data, size_t n, bool gre, bool force) {
  std::unique_ptr<uint8_t[]> block(new uint8_t[n]);
  if (n) memcpy(block.get(), data, n);
  uint8_t *frame = block.get();
  const int size = static_cast<int>(n);

  PacketInfo pi;
  memset(&pi, 0xA5, sizeof pi);  // stale values from an earlier packet
  pi.length = static_cast<uint16_t>(n);
  pi.flags = 0;
  pi.frame = frame;
  pi.parse(gre);

  bool ok = pi.layer <= 4;
  if (pi.layer >= 3) {
    ok = ok && pi.l3Offset + (pi.ipVersion == 4 ? 20 : 40) <= size;
    ok = ok && pi.l4Offset + pi.l4Length <= size;
  }
  if (pi.layer == 4 && (pi.tcpHeader != nullptr || pi.udpHeader != nullptr)) {
    ok = ok && pi.payloadOffset >= pi.l4Offset && pi.payloadOffset + pi.payloadLength() <= size;
  }
  if (pi.isDnsQuery()) ok = ok && pi.payloadOffset + 12 <= size;
  DnsQuestion q;
  if (pi.parseDnsQuestion(&q) > 0) {
    ok = ok && q.nameLength >= 0 && q.nameLength <= 255 &&
         strnlen(q.name, sizeof q.name) <= static_cast<size_t>(q.nameLength);
  }
  setGreDecapsulation(gre);
  fixChecksums(frame, static_cast<uint16_t>(n), force);
  return ok;
}

}  // namespace

TEST(PacketInfoFuzz, EveryTruncationOfEveryTemplate) {
  int broken = 0;
  for (const Bytes &t : templates()) {
    for (size_t n = 0; n <= t.size(); n++) {
      for (int mode = 0; mode < 4; mode++) {
        if (!exercise(t.data(), n, mode & 1, mode & 2)) broken++;
      }
    }
  }
  EXPECT_EQ(broken, 0);
  setGreDecapsulation(false);
}

TEST(PacketInfoFuzz, MutatedAndRandomFrames) {
  std::mt19937 rng(20240613);
  std::vector<Bytes> base = templates();
  int broken = 0;
  const int rounds = 1000000;
  for (int i = 0; i < rounds; i++) {
    Bytes f;
    if (i % 5 == 0) {
      // Pure noise of any length, now and then with an IP EtherType.
      f.resize(rng() % 200);
      for (uint8_t &b : f) b = static_cast<uint8_t>(rng());
      if (f.size() >= 14 && (rng() & 1)) {
        f[12] = (rng() & 1) ? 0x08 : 0x86;
        f[13] = f[12] == 0x08 ? 0x00 : 0xDD;
      }
    } else {
      f = base[rng() % base.size()];
      int flips = 1 + rng() % 6;
      for (int k = 0; k < flips; k++) {
        // Mostly header bytes, where lengths and types live.
        size_t at = (rng() % 4 != 0) ? rng() % std::min<size_t>(f.size(), 90) : rng() % f.size();
        f[at] = (rng() % 3 == 0) ? static_cast<uint8_t>(f[at] ^ (1u << (rng() % 8)))
                                 : static_cast<uint8_t>(rng());
      }
      if (rng() & 1) f.resize(rng() % (f.size() + 1));
      else if (rng() % 4 == 0) f.resize(f.size() + rng() % 40, 0);
    }
    if (!exercise(f.data(), f.size(), rng() & 1, rng() & 1)) broken++;
  }
  EXPECT_EQ(broken, 0);
  setGreDecapsulation(false);
}
