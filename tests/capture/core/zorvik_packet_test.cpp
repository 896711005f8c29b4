// Packet header parser: one table of frames with what each level reaches,
// header reuse, the flow hash, and random or truncated frames.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>

#include "FrameBuilder.h"
#include "zorvik.h"

using namespace testsupport;
using namespace testsupport::raw;

namespace {

// Packed fields cannot bind to the references gtest takes: copy them.
template <class T>
T v(T value) {
  return value;
}

constexpr uint32_t kSrc = 0x0A000001;  // 10.0.0.1
constexpr uint32_t kDst = 0x0A000002;  // 10.0.0.2
constexpr uint32_t kInnerSrc = 0xC0A80001;
constexpr uint32_t kInnerDst = 0xC0A80002;

// Zeroing matters beyond tidiness: a non-zero l3_offset or l4_offset makes the parser resume from
// there, and a non-zero hash or ts_sec is kept instead of being computed.
ZorvikPacketHeader headerFor(size_t caplen, size_t len) {
  ZorvikPacketHeader h;
  memset(&h, 0, sizeof(h));
  h.caplen = uint32_t(caplen);
  h.len = uint32_t(len);
  return h;
}

// Parses a copy of the first min(caplen, len) bytes in a buffer of exactly
// that size, so that AddressSanitizer sees any read past the bound.
int parse(const Bytes &frame, ZorvikPacketHeader &h, uint8_t level, uint8_t hash = 0) {
  // caplen and len may both exceed the frame, as in the random test, so the frame's own size takes
  // part in the minimum.
  size_t n = std::min<size_t>({frame.size(), h.caplen, h.len});
  Bytes exact(frame.begin(), frame.begin() + n);
  // An empty copy is passed as an explicit null pointer, because data() of an empty vector may or
  // may not be null. The 0 before the hash argument asks for no timestamp.
  return zorvik_parse_packet(exact.empty() ? nullptr : exact.data(), &h, level, 0, hash);
}

// One row of the parser table: the input frame, the level asked for, the level that must be
// reached and the header fields to look at afterwards.
struct ParseCase {
  const char *name;
  Bytes frame;
  uint8_t level;
  // The return value names the deepest layer reached: 2 link, 3 network, 4 transport, 5 inner
  // network, 6 inner transport. It can be lower than the level asked for.
  int expected;
  std::function<void(const ZorvikPacketHeader &)> check;
  size_t caplen = 0;  // 0: the whole frame
  size_t len = 0;     // 0: the whole frame
};

// 58 bytes: Ethernet 0 to 13, IPv4 14 to 33, TCP 34 to 53, then 4 bytes of payload. The cut
// lengths 13, 33 and 40 in the bounds rows each fall inside one of these headers.
Bytes tcpV4() { return cat({eth(0x0800), ipv4(6, kSrc, kDst, 0, 0x10), tcp(1234, 80, 1000, 2000, 0xFF), zeros(4)}); }

// Builds the rows afresh on each call. The table test checks their fields, and the truncation test
// reuses their frames as raw material, so a new row extends both.
std::vector<ParseCase> parseCases() {
  std::vector<ParseCase> c;
  c.push_back({"tcp over ipv4", tcpV4(), 6, 4, [](const ZorvikPacketHeader &h) {
                 EXPECT_EQ(0, memcmp(h.dmac, kMacA.data(), 6));
                 EXPECT_EQ(0, memcmp(h.smac, kMacB.data(), 6));
                 EXPECT_EQ(v(h.eth_type), 0x0800);
                 EXPECT_EQ(v(h.ip_version), 4);
                 EXPECT_EQ(v(h.l3_proto), 6);
                 EXPECT_EQ(v(h.tos), 0x10);
                 EXPECT_EQ(v(h.ip_src.v4), kSrc);
                 EXPECT_EQ(v(h.ip_dst.v4), kDst);
                 EXPECT_EQ(v(h.l4_src_port), 1234);
                 EXPECT_EQ(v(h.l4_dst_port), 80);
                 EXPECT_EQ(v(h.tcp_seq_num), 1000u);
                 EXPECT_EQ(v(h.tcp_ack_num), 2000u);
                 EXPECT_EQ(v(h.tcp_flags), 0x3F);  // two high bits cleared
                 EXPECT_EQ(v(h.eth_offset), 0);
                 EXPECT_EQ(v(h.vlan_offset), 0);
                 EXPECT_EQ(v(h.l3_offset), 14);
                 EXPECT_EQ(v(h.l4_offset), 34);
                 EXPECT_EQ(v(h.payload_offset), 54);
                 EXPECT_EQ(v(h.tunnel_id), ZORVIK_NO_TUNNEL_ID);
               }});
  // The last argument is the TCP data offset in 32-bit words: 8 * 4 = 32 bytes of header, so the
  // payload starts at 34 + 32 = 66.
  c.push_back({"tcp with options", cat({eth(0x0800), ipv4(6, kSrc, kDst), tcp(1, 2, 0, 0, 0x02, 8)}), 6, 4,
               [](const ZorvikPacketHeader &h) { EXPECT_EQ(v(h.payload_offset), 34 + 32); }});
  c.push_back({"level 2 stops at the link layer", tcpV4(), 2, 2, [](const ZorvikPacketHeader &h) {
                 EXPECT_EQ(v(h.l3_offset), 14);
                 EXPECT_EQ(v(h.eth_type), 0x0800);
                 EXPECT_EQ(v(h.ip_version), 0);
               }});
  // l4_offset is already known here because it follows from the IP header length, but nothing at
  // that offset has been read.
  c.push_back({"level 3 stops at the network layer", tcpV4(), 3, 3, [](const ZorvikPacketHeader &h) {
                 EXPECT_EQ(v(h.l3_proto), 6);
                 EXPECT_EQ(v(h.l4_offset), 34);
                 EXPECT_EQ(v(h.l4_src_port), 0);
               }});
  // A header length of 7 words is 28 bytes, which puts UDP at 42 and the payload at 50. Assuming a
  // fixed 20 bytes would read the ports out of the options.
  c.push_back({"ipv4 options move the transport header", cat({eth(0x0800), ipv4(17, kSrc, kDst, 0, 0, 7), udp(53, 5353)}), 4, 4,
               [](const ZorvikPacketHeader &h) {
                 EXPECT_EQ(v(h.l4_offset), 14 + 28);
                 EXPECT_EQ(v(h.payload_offset), 14 + 28 + 8);
                 EXPECT_EQ(v(h.l4_dst_port), 5353);
               }});
  // A length field of 0 would place the transport header on top of the IP header. The network
  // layer then does not count as reached, and l4_offset stays 0.
  c.push_back({"ipv4 header length 0", cat({eth(0x0800), ipv4(6, kSrc, kDst, 0, 0, 0), tcp(1, 2)}), 6, 2,
               [](const ZorvikPacketHeader &h) { EXPECT_EQ(v(h.l4_offset), 0); }});
  // Fragment offset 185 counts units of 8 bytes, so this piece starts 1480 bytes into the
  // datagram. Its first bytes are payload, and reading them as ports would give false values, so
  // both ports stay 0.
  c.push_back({"later ipv4 fragment keeps the ports", cat({eth(0x0800), ipv4(17, kSrc, kDst, 185), udp(53, 53)}), 6, 3,
               [](const ZorvikPacketHeader &h) {
                 EXPECT_EQ(v(h.l3_proto), 17);
                 EXPECT_EQ(v(h.l4_src_port), 0);
                 EXPECT_EQ(v(h.l4_dst_port), 0);
               }});
  // 0x2000 is the more-fragments bit with offset 0. The first piece still carries the transport
  // header, so the ports are valid.
  c.push_back({"first ipv4 fragment is parsed", cat({eth(0x0800), ipv4(17, kSrc, kDst, 0x2000), udp(53, 54)}), 6, 4,
               [](const ZorvikPacketHeader &h) { EXPECT_EQ(v(h.l4_dst_port), 54); }});
  // For SCTP the ports are read and level 4 is reached, but payload_offset stays at the start of
  // the SCTP header, 14 + 20 = 34.
  c.push_back({"sctp", cat({eth(0x0800), ipv4(132, kSrc, kDst), sctp(3868, 3869)}), 6, 4, [](const ZorvikPacketHeader &h) {
                 EXPECT_EQ(v(h.l4_src_port), 3868);
                 EXPECT_EQ(v(h.payload_offset), 34);
               }});
  // Without ports the result is 3, yet payload_offset is set to the byte after the IP header.
  c.push_back({"icmp has no ports", cat({eth(0x0800), ipv4(1, kSrc, kDst), zeros(8)}), 6, 3, [](const ZorvikPacketHeader &h) {
                 EXPECT_EQ(v(h.payload_offset), 34);
                 EXPECT_EQ(v(h.l4_src_port), 0);
               }});
  // The tag holds 0x2064: a priority bit above the 12-bit VLAN number. Masking leaves 0x064 = 100.
  c.push_back({"one vlan tag", cat({eth(0x8100), vlanTag(0x2000 | 100, 0x0800), ipv4(6, kSrc, kDst), tcp(1, 2)}), 6, 4,
               [](const ZorvikPacketHeader &h) {
                 EXPECT_EQ(v(h.vlan_id), 100);
                 EXPECT_EQ(v(h.qinq_vlan_id), 0);
                 EXPECT_EQ(v(h.vlan_offset), 14);
                 EXPECT_EQ(v(h.l3_offset), 18);
                 EXPECT_EQ(v(h.eth_type), 0x0800);
               }});
  // The outer tag goes to vlan_id and the second to qinq_vlan_id. vlan_offset points at the last
  // tag, 14 + 4 = 18, and the network layer follows at 22.
  c.push_back({"two vlan tags", cat({eth(0x8100), vlanTag(10, 0x8100), vlanTag(20, 0x86DD), ipv6(6, v6(1), v6(2)), tcp(1, 2)}), 6, 4,
               [](const ZorvikPacketHeader &h) {
                 EXPECT_EQ(v(h.vlan_id), 10);
                 EXPECT_EQ(v(h.qinq_vlan_id), 20);
                 EXPECT_EQ(v(h.vlan_offset), 18);
                 EXPECT_EQ(v(h.l3_offset), 22);
               }});
  // A third tag is stepped over but its number, 30, is not stored. The offsets still count it:
  // vlan_offset 14 + 8 = 22, l3_offset 14 + 12 = 26.
  c.push_back({"three vlan tags", cat({eth(0x8100), vlanTag(10, 0x8100), vlanTag(20, 0x8100), vlanTag(30, 0x0800), ipv4(6, kSrc, kDst), tcp(1, 2)}), 6, 4,
               [](const ZorvikPacketHeader &h) {
                 EXPECT_EQ(v(h.vlan_id), 10);
                 EXPECT_EQ(v(h.qinq_vlan_id), 20);
                 EXPECT_EQ(v(h.vlan_offset), 22);
                 EXPECT_EQ(v(h.l3_offset), 26);
                 EXPECT_EQ(v(h.l4_offset), 46);
               }});
  // 14 bytes sit between the Ethernet header and IP, and the last two hold the real ethertype.
  // That one replaces 0xD28B in eth_type, and l3_offset becomes 14 + 14 = 28.
  c.push_back({"arista timestamp header", cat({eth(0xD28B), zeros(12), Bytes{0x08, 0x00}, ipv4(17, kSrc, kDst), udp(1, 2)}), 6, 4,
               [](const ZorvikPacketHeader &h) {
                 EXPECT_EQ(v(h.l3_offset), 28);
                 EXPECT_EQ(v(h.eth_type), 0x0800);
                 EXPECT_EQ(v(h.l4_offset), 48);
               }});
  c.push_back({"tcp over ipv6", cat({eth(0x86DD), ipv6(6, v6(1), v6(2), 0x0B), tcp(443, 50000)}), 6, 4, [](const ZorvikPacketHeader &h) {
                 EXPECT_EQ(v(h.ip_version), 6);
                 EXPECT_EQ(v(h.tos), 0x0B);
                 EXPECT_EQ(0, memcmp(h.ip_src.v6, v6(1).data(), 16));
                 EXPECT_EQ(0, memcmp(h.ip_dst.v6, v6(2).data(), 16));
                 EXPECT_EQ(v(h.l4_offset), 54);
                 EXPECT_EQ(v(h.l4_src_port), 443);
               }});
  // The fixed IPv6 header is 40 bytes and the fragment header 8. l3_proto must hold the protocol
  // found at the end of the chain, 17, and not the 44 that announces the fragment header.
  c.push_back({"ipv6 fragment header then udp", cat({eth(0x86DD), ipv6(44, v6(1), v6(2)), ipv6Fragment(17), udp(7, 9)}), 6, 4,
               [](const ZorvikPacketHeader &h) {
                 EXPECT_EQ(v(h.l3_proto), 17);
                 EXPECT_EQ(v(h.l4_offset), 14 + 48);
                 EXPECT_EQ(v(h.l4_dst_port), 9);
               }});
  // An extension header's length field counts 8-byte units beyond the first: 1 means 16 bytes and
  // 0 means 8. TCP therefore starts at 14 + 40 + 16 + 8 = 78.
  c.push_back({"ipv6 hop-by-hop and destination options", cat({eth(0x86DD), ipv6(0, v6(1), v6(2)), ipv6Ext(60, 1), ipv6Ext(6, 0), tcp(1, 2)}), 6, 4,
               [](const ZorvikPacketHeader &h) {
                 EXPECT_EQ(v(h.l3_proto), 6);
                 EXPECT_EQ(v(h.l4_offset), 14 + 40 + 16 + 8);
               }});
  // Next header 59 says that nothing follows, so l3_proto is 0 even though 8 more bytes are
  // present.
  c.push_back({"ipv6 no next header", cat({eth(0x86DD), ipv6(59, v6(1), v6(2)), zeros(8)}), 6, 3,
               [](const ZorvikPacketHeader &h) { EXPECT_EQ(v(h.l3_proto), 0); }});
  // The next header field promises an extension header, but 4 bytes remain where at least 8 are
  // needed. The chain has no known end, so the result falls back to 2.
  c.push_back({"ipv6 extension header cut short", cat({eth(0x86DD), ipv6(0, v6(1), v6(2)), zeros(4)}), 6, 2,
               [](const ZorvikPacketHeader &h) { EXPECT_EQ(v(h.l4_offset), 0); }});
  c.push_back({"arp stops at the link layer", cat({eth(0x0806), zeros(28)}), 6, 2, [](const ZorvikPacketHeader &h) {
                 EXPECT_EQ(v(h.eth_type), 0x0806);
                 EXPECT_EQ(v(h.l3_proto), 0);
               }});
  // GRE has 4 fixed bytes, and the key flag 0x2000 adds 4 more, so payload_offset is 42, where the
  // inner IPv4 header begins. The key becomes tunnel_id.
  c.push_back({"gre key, ipv4 in ipv4 with tcp",
               cat({eth(0x0800), ipv4(47, kSrc, kDst), gre(0x2000, 0x0800, 0xCAFE), ipv4(6, kInnerSrc, kInnerDst), tcp(4000, 22)}), 6, 6,
               [](const ZorvikPacketHeader &h) {
                 EXPECT_EQ(v(h.tunnel_id), 0xCAFEu);
                 EXPECT_EQ(v(h.payload_offset), 34 + 8);
                 EXPECT_EQ(v(h.tunneled_ip_version), 4);
                 EXPECT_EQ(v(h.tunneled_proto), 6);
                 EXPECT_EQ(v(h.tunneled_ip_src.v4), kInnerSrc);
                 EXPECT_EQ(v(h.tunneled_ip_dst.v4), kInnerDst);
                 EXPECT_EQ(v(h.tunneled_l4_src_port), 4000);
                 EXPECT_EQ(v(h.tunneled_l4_dst_port), 22);
               }});
  // The GRE header belongs to level 4, so its key is reported, while the tunneled fields need a
  // higher level.
  c.push_back({"gre at level 4 reads no inner packet",
               cat({eth(0x0800), ipv4(47, kSrc, kDst), gre(0x2000, 0x0800, 7), ipv4(6, kInnerSrc, kInnerDst), tcp(1, 2)}), 4, 4,
               [](const ZorvikPacketHeader &h) {
                 EXPECT_EQ(v(h.tunnel_id), 7u);
                 EXPECT_EQ(v(h.tunneled_ip_version), 0);
               }});
  c.push_back({"gre with version bits", cat({eth(0x0800), ipv4(47, kSrc, kDst), gre(0x0001 << 8, 0x880B), zeros(8)}), 6, 3,
               [](const ZorvikPacketHeader &h) { EXPECT_EQ(v(h.payload_offset), 34); }});
  // 0xB000 is 0x8000 + 0x2000 + 0x1000: checksum, key and sequence number, 4 bytes each. With the
  // fixed part that makes 16 bytes, and the key must be taken from behind the checksum.
  c.push_back({"gre checksum, key and sequence, ipv6 inside",
               cat({eth(0x0800), ipv4(47, kSrc, kDst), gre(0xB000, 0x86DD, 9), ipv6(17, v6(7), v6(8)), udp(1, 2)}), 6, 6,
               [](const ZorvikPacketHeader &h) {
                 EXPECT_EQ(v(h.tunnel_id), 9u);
                 EXPECT_EQ(v(h.payload_offset), 34 + 16);
                 EXPECT_EQ(v(h.tunneled_ip_version), 6);
                 EXPECT_EQ(0, memcmp(h.tunneled_ip_dst.v6, v6(8).data(), 16));
                 EXPECT_EQ(v(h.tunneled_l4_dst_port), 2);
               }});
  // 0x6558 announces an inner Ethernet frame, which is not followed: the result stays 4 even at
  // level 6, with the payload right after the 4-byte GRE header.
  c.push_back({"gre carrying ethernet", cat({eth(0x0800), ipv4(47, kSrc, kDst), gre(0, 0x6558), eth(0x0800)}), 6, 4,
               [](const ZorvikPacketHeader &h) { EXPECT_EQ(v(h.payload_offset), 38); }});
  // Inside a tunnel the more-fragments bit alone is enough to leave the ports unread, unlike the
  // outer header, where a first fragment is parsed.
  c.push_back({"gre inner fragment", cat({eth(0x0800), ipv4(47, kSrc, kDst), gre(0, 0x0800), ipv4(17, kInnerSrc, kInnerDst, 0x2000), udp(1, 2)}), 6, 5,
               [](const ZorvikPacketHeader &h) { EXPECT_EQ(v(h.tunneled_l4_src_port), 0); }});
  // 10 bytes cannot hold a 20-byte TCP header. The inner protocol is still recorded, because it
  // comes from the complete inner IP header.
  c.push_back({"gre inner tcp cut short", cat({eth(0x0800), ipv4(47, kSrc, kDst), gre(0, 0x0800), ipv4(6, kInnerSrc, kInnerDst), zeros(10)}), 6, 5,
               [](const ZorvikPacketHeader &h) { EXPECT_EQ(v(h.tunneled_proto), 6); }});
  // An inner protocol without ports still counts as level 6, whereas the same protocol in the
  // outer header ends at 3.
  c.push_back({"gre inner icmp", cat({eth(0x0800), ipv4(47, kSrc, kDst), gre(0, 0x0800), ipv4(1, kInnerSrc, kInnerDst), zeros(8)}), 6, 6,
               [](const ZorvikPacketHeader &h) { EXPECT_EQ(v(h.tunneled_l4_src_port), 0); }});
  // payload_offset stays just behind the outer UDP header, 34 + 8 = 42, so it points at the GTP
  // header and not at the inner packet.
  c.push_back({"gtp-u ipv4 udp", cat({eth(0x0800), ipv4(17, kSrc, kDst), udp(2152, 2152), gtp(0x30, 0x11223344), ipv4(17, kInnerSrc, kInnerDst), udp(5000, 53)}), 6, 6,
               [](const ZorvikPacketHeader &h) {
                 EXPECT_EQ(v(h.tunnel_id), 0x11223344u);
                 EXPECT_EQ(v(h.payload_offset), 42);
                 EXPECT_EQ(v(h.tunneled_ip_src.v4), kInnerSrc);
                 EXPECT_EQ(v(h.tunneled_l4_src_port), 5000);
               }});
  // The source port is 40000, so a match on the destination port is enough. The sequence flag 0x02
  // brings 4 optional bytes that must be skipped before the inner IPv6 header.
  c.push_back({"gtp-u with sequence flag, ipv6 tcp", cat({eth(0x0800), ipv4(17, kSrc, kDst), udp(40000, 2152), gtp(0x32, 5), ipv6(6, v6(3), v6(4)), tcp(80, 81)}), 6, 6,
               [](const ZorvikPacketHeader &h) {
                 EXPECT_EQ(v(h.tunneled_ip_version), 6);
                 EXPECT_EQ(v(h.tunneled_l4_dst_port), 81);
               }});
  // Flag 0x04 announces extension headers, whose length counts 4-byte units. The walk has to pass
  // this one unit to find the inner IPv4 header.
  c.push_back({"gtp-u with an extension header", cat({eth(0x0800), ipv4(17, kSrc, kDst), udp(2152, 2152), gtp(0x34, 6, 0x85), gtpExt(1, 0), ipv4(6, kInnerSrc, kInnerDst), tcp(9, 10)}), 6, 6,
               [](const ZorvikPacketHeader &h) { EXPECT_EQ(v(h.tunneled_l4_src_port), 9); }});
  // A length of 0 would never move the walk forward. It ends there with level 4, and the tunnel id
  // read earlier is kept.
  c.push_back({"gtp-u extension of length 0", cat({eth(0x0800), ipv4(17, kSrc, kDst), udp(2152, 2152), gtp(0x34, 6, 0x85), gtpExt(0, 0), ipv4(6, kInnerSrc, kInnerDst)}), 6, 4,
               [](const ZorvikPacketHeader &h) { EXPECT_EQ(v(h.tunnel_id), 6u); }});
  // Port 2123 carries signalling and not user packets. The bytes after the header look like IPv4
  // here, and they must still not be taken for an inner packet.
  c.push_back({"gtp-c sets the teid only", cat({eth(0x0800), ipv4(17, kSrc, kDst), udp(3000, 2123), gtp(0x32, 0xABCDEF01), ipv4(6, kInnerSrc, kInnerDst), tcp(1, 2)}), 6, 4,
               [](const ZorvikPacketHeader &h) {
                 EXPECT_EQ(v(h.tunnel_id), 0xABCDEF01u);
                 EXPECT_EQ(v(h.tunneled_ip_version), 0);
               }});
  c.push_back({"gtp at level 4 is not read", cat({eth(0x0800), ipv4(17, kSrc, kDst), udp(2152, 2152), gtp(0x30, 1), ipv4(6, kInnerSrc, kInnerDst), tcp(1, 2)}), 4, 4,
               [](const ZorvikPacketHeader &h) { EXPECT_EQ(v(h.tunnel_id), ZORVIK_NO_TUNNEL_ID); }});
  // The top three bits of 0x48 give version 2. The header is not treated as a tunnel, so not even
  // the tunnel id is filled.
  c.push_back({"gtp version 2", cat({eth(0x0800), ipv4(17, kSrc, kDst), udp(2152, 2152), gtp(0x48, 1), ipv4(6, kInnerSrc, kInnerDst), tcp(1, 2)}), 6, 4,
               [](const ZorvikPacketHeader &h) { EXPECT_EQ(v(h.tunnel_id), ZORVIK_NO_TUNNEL_ID); }});
  // Bounds: the smaller of captured and wire length limits every read.
  c.push_back({"tcp header cut short", tcpV4(), 6, 3, [](const ZorvikPacketHeader &h) { EXPECT_EQ(v(h.l4_src_port), 0); }, 40, 0});
  // Here the capture holds all 58 bytes and the wire length says 40. The bytes beyond the wire
  // length must not be used, which leaves 6 of the 20 TCP bytes.
  c.push_back({"wire length shorter than captured", tcpV4(), 6, 3, [](const ZorvikPacketHeader &h) { EXPECT_EQ(v(h.l4_src_port), 0); }, 0, 40});
  // 33 bytes end one short of the full IPv4 header. ip_version is set all the same, so a caller
  // cannot take it as a sign that the addresses are filled; the result 2 tells that.
  c.push_back({"ipv4 header cut short", tcpV4(), 6, 2, [](const ZorvikPacketHeader &h) {
                 EXPECT_EQ(v(h.ip_version), 4);
                 EXPECT_EQ(v(h.ip_src.v4), 0u);
               }, 33, 0});
  // 17 bytes leave 3 of the 4 tag bytes. The tag is not consumed: eth_type keeps 0x8100 and
  // l3_offset stays at 14, where the tag begins.
  c.push_back({"first vlan tag cut short", cat({eth(0x8100), vlanTag(100, 0x0800), ipv4(6, kSrc, kDst)}), 6, 2,
               [](const ZorvikPacketHeader &h) {
                 EXPECT_EQ(v(h.vlan_id), 0);
                 EXPECT_EQ(v(h.vlan_offset), 0);
                 EXPECT_EQ(v(h.eth_type), 0x8100);
                 EXPECT_EQ(v(h.l3_offset), 14);
               }, 17, 0});
  // 21 bytes are 14 + 4 + 3. The complete first tag is kept, and eth_type shows the 0x8100 it
  // announced for the tag that is missing a byte.
  c.push_back({"second vlan tag cut short", cat({eth(0x8100), vlanTag(100, 0x8100), vlanTag(200, 0x0800), ipv4(6, kSrc, kDst)}), 6, 2,
               [](const ZorvikPacketHeader &h) {
                 EXPECT_EQ(v(h.vlan_id), 100);
                 EXPECT_EQ(v(h.qinq_vlan_id), 0);
                 EXPECT_EQ(v(h.vlan_offset), 14);
                 EXPECT_EQ(v(h.eth_type), 0x8100);
                 EXPECT_EQ(v(h.l3_offset), 18);
               }, 0, 21});
  // 27 bytes leave 13 of the 14 needed, so the inner ethertype is incomplete and 0xD28B stays.
  c.push_back({"arista header cut short", cat({eth(0xD28B), zeros(12), Bytes{0x08, 0x00}}), 6, 2,
               [](const ZorvikPacketHeader &h) {
                 EXPECT_EQ(v(h.eth_type), 0xD28B);
                 EXPECT_EQ(v(h.l3_offset), 14);
               }, 27, 0});
  // The result is 2 even when no link layer could be read, so 2 is the lowest answer and proves
  // nothing by itself. An l3_offset of 0 is what marks this case.
  c.push_back({"shorter than an ethernet header", tcpV4(), 6, 2, [](const ZorvikPacketHeader &h) {
                 EXPECT_EQ(v(h.l3_offset), 0);
                 EXPECT_EQ(v(h.eth_type), 0);
               }, 13, 0});
  // The capture ends 6 bytes into GRE: the fixed part is there, but half of the key is missing.
  // The whole header is then given up, and the result stays 3.
  c.push_back({"gre key cut short", cat({eth(0x0800), ipv4(47, kSrc, kDst), gre(0x2000, 0x0800, 5)}), 6, 3,
               [](const ZorvikPacketHeader &h) { EXPECT_EQ(v(h.tunnel_id), ZORVIK_NO_TUNNEL_ID); }, 34 + 6, 0});
  return c;
}

TEST(ZorvikParsePacket, Table) {
  for (const ParseCase &pc : parseCases()) {
    SCOPED_TRACE(pc.name);
    ZorvikPacketHeader h = headerFor(pc.caplen ? pc.caplen : pc.frame.size(), pc.len ? pc.len : pc.frame.size());
    EXPECT_EQ(parse(pc.frame, h, pc.level), pc.expected);
    pc.check(h);
  }
}

// A header whose parsed block the kernel module already filled is not parsed
// again at layer 2; one with l4_offset set goes straight to the transport.
TEST(ZorvikParsePacket, ResumesFromFilledOffsets) {
  Bytes frame = tcpV4();
  ZorvikPacketHeader h = headerFor(frame.size(), frame.size());
  // l3_offset together with eth_type is what the network layer needs, so these two stand in for a
  // parsed link layer. A MAC address still at 0 afterwards shows that the step was skipped.
  h.l3_offset = 14;
  h.eth_type = 0x0800;
  EXPECT_EQ(parse(frame, h, 4), 4);
  EXPECT_EQ(h.dmac[0], 0) << "link layer parsed again";
  EXPECT_EQ(v(h.l4_src_port), 1234);

  Bytes garbledIp = frame;
  // Overwrites the IPv4 header, so that any attempt to parse it again would change the outcome.
  memset(garbledIp.data() + 14, 0xEE, 20);
  h = headerFor(frame.size(), frame.size());
  h.l3_offset = 14;
  h.l4_offset = 34;
  // The frame carries TCP but the header claims UDP. Both protocols begin with the two ports, so
  // 1234 is found either way; the payload offset, 34 + 8 = 42 against 54 for TCP, tells which one
  // was believed.
  h.l3_proto = 17;
  EXPECT_EQ(parse(garbledIp, h, 4), 4);
  EXPECT_EQ(v(h.l4_src_port), 1234);
  EXPECT_EQ(v(h.payload_offset), 42);  // read as UDP, as the header says
  EXPECT_EQ(v(h.ip_src.v4), 0u);
}

// Parsing a new packet into a reused header leaves nothing of the old one.
TEST(ZorvikParsePacket, ReusedHeaderStartsClean) {
  Bytes qinq = cat({eth(0x8100), vlanTag(10, 0x8100), vlanTag(20, 0x0800), ipv4(47, kSrc, kDst), gre(0x2000, 0x0800, 3),
                    ipv4(6, kInnerSrc, kInnerDst), tcp(1, 2)});
  ZorvikPacketHeader h = headerFor(qinq.size(), qinq.size());
  // Level 6 is required here because it fills the VLAN, QinQ and tunnel fields that the second
  // parse has to clear.
  ASSERT_EQ(parse(qinq, h, 6), 6);
  Bytes plain = cat({eth(0x8100), vlanTag(30, 0x0800), ipv4(17, kSrc, kDst), udp(1, 2)});
  h.caplen = h.len = uint32_t(plain.size());
  // Clearing both offsets is the caller's part of reusing a header. The first frame left l4_offset
  // at 42, while the second has its UDP header at 38, so a stale value would resume the parse in
  // the wrong place.
  h.l3_offset = 0;
  h.l4_offset = 0;
  ASSERT_EQ(parse(plain, h, 6), 4);
  EXPECT_EQ(v(h.vlan_id), 30);
  EXPECT_EQ(v(h.qinq_vlan_id), 0);
  EXPECT_EQ(v(h.tunnel_id), ZORVIK_NO_TUNNEL_ID);
  EXPECT_EQ(v(h.tunneled_ip_version), 0);
  EXPECT_EQ(v(h.tunneled_l4_src_port), 0);
}

// Parses at level 6 with hashing on. The header starts with hash 0, so the value returned is
// computed from this frame.
uint32_t hashOf(const Bytes &frame) {
  ZorvikPacketHeader h = headerFor(frame.size(), frame.size());
  parse(frame, h, 6, 1);
  return h.hash;
}

// Adding fields gives the same sum when source and destination trade places, which keeps both
// directions of a flow together. The TCP reply also has other sequence numbers and flags, which
// must not enter the hash.
TEST(ZorvikParsePacket, HashIsTheSameInBothDirections) {
  Mac m1 = kMacA, m2 = kMacB;
  struct Pair {
    const char *name;
    Bytes there, back;
  } pairs[] = {
      {"tcp ipv4", cat({eth(0x0800, m1, m2), ipv4(6, kSrc, kDst), tcp(1234, 80)}),
       cat({eth(0x0800, m2, m1), ipv4(6, kDst, kSrc), tcp(80, 1234, 5, 6, 0x12)})},
      {"udp ipv6 with vlan", cat({eth(0x8100), vlanTag(7, 0x86DD), ipv6(17, v6(1), v6(2)), udp(53, 3000)}),
       cat({eth(0x8100), vlanTag(7, 0x86DD), ipv6(17, v6(2), v6(1)), udp(3000, 53)})},
      {"gre tunnel with a key", cat({eth(0x0800), ipv4(47, kSrc, kDst), gre(0x2000, 0x0800, 4), ipv4(6, kInnerSrc, kInnerDst), tcp(1, 2)}),
       cat({eth(0x0800), ipv4(47, kDst, kSrc), gre(0x2000, 0x0800, 4), ipv4(6, kInnerDst, kInnerSrc), tcp(2, 1)})},
  };
  for (const Pair &p : pairs) {
    SCOPED_TRACE(p.name);
    // Equality alone would also hold if no hash were written at all, since both sides would be 0.
    EXPECT_NE(hashOf(p.there), 0u);
    EXPECT_EQ(hashOf(p.there), hashOf(p.back));
  }
  // The sum over the outer fields, and over the inner ones in a tunnel.
  EXPECT_EQ(hashOf(cat({eth(0x0800), ipv4(6, kSrc, kDst), tcp(1234, 80)})), kSrc + kDst + 6 + 1234 + 80);
  // The inner addresses overflow 32 bits and wrap: 0xC0A80001 + 0xC0A80002 gives 0x81500003, and
  // adding 6 + 1 + 2 makes 0x8150000C. Neither the outer addresses nor the key 4 take part.
  EXPECT_EQ(hashOf(pairs[2].there), kInnerSrc + kInnerDst + 6 + 1 + 2);
  // Adds the address as four 32-bit words in the machine's own byte order, wrapping on overflow,
  // as the expected hash does.
  auto words = [](const Ipv6Addr &a) {
    uint32_t w[4];
    memcpy(w, a.data(), 16);
    return w[0] + w[1] + w[2] + w[3];
  };
  EXPECT_EQ(hashOf(pairs[1].there), words(v6(1)) + words(v6(2)) + 17 + 53 + 3000 + 7)
      << "vlan and every IPv6 word count";
}

TEST(ZorvikParsePacket, KeepsAHashOrTimestampAlreadySet) {
  Bytes frame = tcpV4();
  ZorvikPacketHeader h = headerFor(frame.size(), frame.size());
  // Both values are set beforehand and both are requested in the call, so a parser that overwrites
  // them fails here. The call bypasses parse(), which never asks for a timestamp.
  h.hash = 77;
  h.ts_sec = 5;
  zorvik_parse_packet(frame.data(), &h, 4, 1, 1);
  EXPECT_EQ(v(h.hash), 77u);
  EXPECT_EQ(v(h.ts_sec), 5);

  h = headerFor(frame.size(), frame.size());
  zorvik_parse_packet(frame.data(), &h, 4, 1, 0);
  // The lower bound tells a real clock reading from a leftover 0, so the test needs a machine
  // whose clock is set. The bound below keeps ts_usec in microseconds.
  EXPECT_GT(v(h.ts_sec), 1700000000);
  EXPECT_LT(v(h.ts_usec), 1000000);
  EXPECT_EQ(v(h.hash), 0u);
}

// Every frame of the table cut at every length, and random mutations of
// them, parse within their bounds (AddressSanitizer watches the reads) and
// print within the buffer.
TEST(ZorvikParsePacket, TruncatedAndRandomFramesStayInBounds) {
  std::vector<Bytes> frames;
  for (const ParseCase &pc : parseCases()) frames.push_back(pc.frame);

  // Runs one frame through parser and printer. Both lengths are free, so a frame can be captured
  // short, be short on the wire, or claim more than it holds.
  auto check = [](const Bytes &frame, size_t caplen, size_t len) {
    ZorvikPacketHeader h = headerFor(caplen, len);
    int rc = parse(frame, h, 6, 1);
    // Even an empty frame answers 2, so the lower limit holds for each cut.
    EXPECT_GE(rc, 2);
    EXPECT_LE(rc, 6);
    size_t n = std::min({frame.size(), caplen, len});
    // The printer gets its own copy of exactly the readable size, since it reads frame bytes too
    // and must respect the same bound.
    Bytes exact(frame.begin(), frame.begin() + n);
    // 96 bytes are fewer than a full TCP line needs, so the printer's cut-off is exercised along
    // with the parser.
    char text[96];
    int written = zorvik_print_parsed_packet(text, sizeof(text), exact.empty() ? nullptr : exact.data(), &h);
    EXPECT_LT(written, int(sizeof(text)));
    EXPECT_EQ(size_t(written), strlen(text));
  };

  // Each length from 0 up to the full frame is used first as the captured and then as the wire
  // length. The 58-byte TCP frame alone gives 59 * 2 = 118 runs.
  for (const Bytes &f : frames)
    for (size_t n = 0; n <= f.size(); n++) {
      check(f, n, f.size());
      check(f, f.size(), n);
    }

  // A fixed seed lets a failing run be repeated with the same frames.
  std::mt19937 rng(20261218);
  for (int i = 0; i < 20000; i++) {
    Bytes f = frames[rng() % frames.size()];
    int flips = 1 + int(rng() % 6);
    // Bytes are changed before the frame is shortened: the resize can leave 0 bytes, and the
    // modulo by f.size() would then divide by zero.
    for (int k = 0; k < flips; k++) f[rng() % f.size()] = uint8_t(rng());
    f.resize(rng() % (f.size() + 1));
    // The wire length is up to 2 bytes above what is held, as with a packet that was captured
    // short.
    check(f, f.size(), f.size() + rng() % 3);
  }
  // Pure noise of 0 to 159 bytes. Unlike the mutated frames it seldom starts with a known
  // ethertype, so it mostly tests how unknown input is handled.
  for (int i = 0; i < 5000; i++) {
    Bytes f(rng() % 160);
    for (uint8_t &b : f) b = uint8_t(rng());
    check(f, f.size(), f.size());
  }
}

}  // namespace
