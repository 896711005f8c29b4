// The header records the filter tests build from frames: every field where
// the matcher expects it, in the byte order it expects.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "FrameLayers.h"
#include "TeskarHeaders.h"

using namespace testsupport;

namespace {

// Builds frames layer by layer, turns them into header records and checks every field that comes
// out. A table test sends each frame through build, which reports how deep the parse got, and
// compares the outer and inner parts as one line of text each, so a mismatch shows the whole part
// at once. A second test cuts frames short and checks that headers not fully captured leave zeros
// behind.
std::string hex(const uint8_t *bytes, size_t n) {
  std::string out;
  char two[3];
  for (size_t i = 0; i < n; i++) {
    std::snprintf(two, sizeof(two), "%02x", bytes[i]);
    out += two;
  }
  return out;
}

// An ip_version other than 4 or 6 gives an empty string, so an unfilled part reads "0000 0/0 .0 >
// .0" in the tables.
std::string address(const TeskarHeaderPart &p, bool src) {
  char text[INET6_ADDRSTRLEN] = "";
  if (p.ip_version == 4 || p.ip_version == 6)
    inet_ntop(p.ip_version == 6 ? AF_INET6 : AF_INET, src ? p.src : p.dst, text, sizeof(text));
  return text;
}

// One part as "type version/protocol src.port > dst.port".
std::string describe(const TeskarHeaderPart &p) {
  // The type is printed as it stands, in host order, while the ports go through ntohs: a record
  // that swapped either would fail the text comparison.
  char head[32];
  std::snprintf(head, sizeof(head), "%04x %u/%u ", p.eth_type, p.ip_version, p.l4_protocol);
  return head + address(p, true) + "." + std::to_string(ntohs(p.src_port)) + " > " + address(p, false) + "." +
         std::to_string(ntohs(p.dst_port));
}

// Passes the frame size as both captured and wire length, so these frames count as complete; a cut
// frame needs a direct call.
TeskarPacketHeader build(const Bytes &frame, int *level = nullptr) {
  TeskarPacketHeader h;
  int reached = teskar_header_from_frame(frame.data(), static_cast<uint32_t>(frame.size()),
                                         static_cast<uint32_t>(frame.size()), &h);
  if (level)
    *level = reached;
  return h;
}

Ipv6Addresses addresses6(const char *src, const char *dst) {
  Ipv6Addresses a;
  inet_pton(AF_INET6, src, a.src);
  inet_pton(AF_INET6, dst, a.dst);
  return a;
}

TEST(TeskarHeaders, FramesGiveEveryField) {
  const Bytes gtpInner = ipv6(6, tcp(4000, 443, 0x02, {}), -1, addresses6("2001:db8:a::1", "2001:db8:b::2"));
  // Bytes 2 and 3 are the GTP-U length, high byte first. The inner packet is 40 + 20 = 60 bytes,
  // so byte 3 is enough; an inner packet above 255 bytes would need byte 2 as well.
  Bytes gtpHeader = {0x30, 0xFF, 0, 0, 0, 0, 0, 7};
  gtpHeader[3] = static_cast<uint8_t>(gtpInner.size());
  Ipv4Options tunnelEnds;
  tunnelEnds.src = 0x0A000001;
  tunnelEnds.dst = 0x0A000002;
  struct Row {
    const char *what;
    Bytes frame;
    int level;
    const char *outer;
    const char *inner;
    uint16_t vlan, qinq;
  } rows[] = {
      {"IPv4 TCP", ethernet(0x0800, ipv4(6, tcp(40000, 80, 0x02, {}))), 4,
       "0800 4/6 198.18.0.1.40000 > 198.19.0.1.80", "0000 0/0 .0 > .0", 0, 0},
      {"two tags, IPv6 UDP",
       ethernet(0x8100, vlanTag(0x2064, 0x8100, vlanTag(200, 0x86DD,
                                                          ipv6(17, udp(53, 5353, {1, 2}), -1,
                                                               addresses6("2001:db8::1:2:3:4", "fe80::99"))))),
       4, "86dd 6/17 2001:db8::1:2:3:4.53 > fe80::99.5353", "0000 0/0 .0 > .0", 100, 200},
      {"IPv4 UDP in GRE", ethernet(0x0800, ipv4(47, grePlain(0x0800, ipv4(17, udp(1000, 2000, {}))))), 6,
       "0800 4/47 198.18.0.1.0 > 198.19.0.1.0", "0800 4/17 198.18.0.1.1000 > 198.19.0.1.2000", 0, 0},
      {"IPv6 TCP in GTP-U",
       ethernet(0x0800, ipv4(17, udp(2152, 2152, concat(gtpHeader, gtpInner)), tunnelEnds)),
       6, "0800 4/17 10.0.0.1.2152 > 10.0.0.2.2152", "86dd 6/6 2001:db8:a::1.4000 > 2001:db8:b::2.443", 0, 0},
      {"ARP", ethernet(0x0806, filler(28)), 2, "0806 0/0 .0 > .0", "0000 0/0 .0 > .0", 0, 0},
  };
  // The level is 2 when only Ethernet was read, 4 with the outer transport and 6 with the inner
  // one. In the tagged row 0x2064 carries priority bits above the id: the low 12 bits are 0x064,
  // which is the expected 100.
  for (const Row &r : rows) {
    int level = 0;
    TeskarPacketHeader h = build(r.frame, &level);
    EXPECT_EQ(level, r.level) << r.what;
    EXPECT_EQ(describe(h.outer), r.outer) << r.what;
    EXPECT_EQ(describe(h.inner), r.inner) << r.what;
    EXPECT_EQ(h.outer_vlan_id, r.vlan) << r.what;
    EXPECT_EQ(h.inner_vlan_id, r.qinq) << r.what;
    EXPECT_EQ(hex(h.dst_mac, 6), "020000000002") << r.what;
    EXPECT_EQ(hex(h.src_mac, 6), "020000000001") << r.what;
    EXPECT_EQ(h.input_device + h.output_device + h.l7_master_protocol + h.l7_app_protocol, 0) << r.what;
  }
}

// The runt is 13 bytes, one short of an Ethernet header. Comparing raw memory covers the fields
// that describe leaves out.
TEST(TeskarHeaders, ShortFramesStopAtWhatWasCaptured) {
  TeskarPacketHeader zero{};
  Bytes runt = filler(13);
  int level = -1;
  TeskarPacketHeader h = build(runt, &level);
  EXPECT_EQ(level, 0);
  EXPECT_EQ(std::memcmp(&h, &zero, sizeof(h)), 0);

  // The captured length bounds the parse, not the wire length.
  Bytes frame = ethernet(0x0800, ipv4(6, tcp(40000, 80, 0x02, {})));
  TeskarPacketHeader cut;
  // 30 bytes hold the 14 of Ethernet and 16 of the 20 of IPv4. The protocol at offset 23 and the
  // source at 26 to 29 were captured, yet both must stay zero because the IPv4 header is not
  // whole.
  EXPECT_EQ(teskar_header_from_frame(frame.data(), 30, static_cast<uint32_t>(frame.size()), &cut), 2);
  EXPECT_EQ(cut.outer.eth_type, 0x0800);
  EXPECT_EQ(cut.outer.l4_protocol, 0);
  EXPECT_EQ(hex(cut.outer.src, 4), "00000000");
}

}  // namespace
