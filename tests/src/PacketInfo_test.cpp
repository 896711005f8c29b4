/*
 * Checks PacketInfo::parse() against frames built layer by layer, then the payload and DNS
 * question helpers that work on its results. parseFrame() runs the parser over a buffer and
 * returns a record whose header and address pointers lead into that buffer, so the frame has to
 * outlive the record. A table of edge cases holds most of the expected offsets and lengths, and
 * separate tests cover pointers, GRE/PPP, reuse of one record, payload lengths and DNS names.
 * Decapsulation is normally passed as an argument, but it is also a process-wide switch, which the
 * test that turns it on turns off again.
 */
#include "PacketInfo.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "FrameLayers.h"

using namespace testsupport;

namespace {

// Takes the frame by non-const reference, so a temporary cannot be passed and leave the returned
// record with dangling pointers. The record starts zeroed, which means stale fields have to be
// tested separately, as RecordReusedAcrossPackets does.
PacketInfo parseFrame(Bytes &f, bool gre = false) {
  PacketInfo pi;
  memset(&pi, 0, sizeof pi);
  pi.length = static_cast<uint16_t>(f.size());
  pi.frame = f.data();
  pi.parse(gre);
  return pi;
}

// Marks an expectation that a case leaves open. It is negative because 0 is itself an expected
// value in many cases, for instance for a missing payload offset.
constexpr int kAny = -1;

// transport: 0 neither header, 6 the TCP header, 17 the UDP header.
struct Case {
  const char *name;
  Bytes frame;
  bool gre;
  // The cases fill these fields by position, so their order is part of the table: inserting or
  // moving one silently shifts the numbers of every case. Trailing fields left out stay unchecked.
  int layer = kAny, ipVersion = kAny, protocol = kAny, l3Offset = kAny, l4Offset = kAny,
      l4Length = kAny, payloadOffset = kAny;
  int vlanId = kAny, srcPort = kAny, dstPort = kAny, tcpMss = kAny, transport = kAny,
      icmpType = kAny;
};

// Two no-operation bytes, a maximum segment size of 0x05B4 = 1460 and a window scale of 7. These
// are 9 bytes, which the TCP header has to pad to 12, giving a header of 32.
Bytes synOptions() { return {1, 1, 2, 4, 0x05, 0xB4, 3, 3, 7}; }

// An IPv4 header of 20 bytes, a UDP header of 8 and 10 bytes of data, so its transport length is
// 18 wherever it is nested.
Bytes udpPacket() { return ipv4(17, udp(1000, 53, filler(10))); }

std::vector<Case> cases() {
  std::vector<Case> c;
  TcpOptions syn;
  syn.options = synOptions();
  // The transport starts at 14 + 20 = 34, and the payload at 34 + 32 = 66, which is also the end
  // of the frame: the offset is set even though no data follows.
  c.push_back({"syn with mss and window scale",
               ethernet(0x0800, ipv4(6, tcp(40000, 80, 0x02, {}, syn))), false, 4, 4, 6, 14, 34,
               32, 66, 0, 40000, 80, 1460, 6});
  // The tag word 0x2064 carries priority bits above the 12-bit id, and 0x2064 & 0x0FFF = 100. The
  // outer id is the one reported, not the inner 200, and the two tags move the IP header to 14 + 8
  // = 22.
  c.push_back({"two 802.1Q tags",
               ethernet(0x8100, vlanTag(0x2064, 0x8100, vlanTag(200, 0x0800, udpPacket()))),
               false, 4, 4, 17, 22, 42, 18, 50, 100, 1000, 53, kAny, 17});
  // Only 0x8100 opens a tag here: with 0x88A8 outside, the walk stops at layer 2 with no VLAN id,
  // although a normal tag and an IP packet follow.
  c.push_back({"outer tag 0x88A8",
               ethernet(0x88A8, vlanTag(100, 0x8100, vlanTag(200, 0x0800, udpPacket()))), false,
               2, 0, kAny, 14, kAny, kAny, 0, 0});
  // The version is recorded before the header length is checked, so ipVersion is 6 while the layer
  // stays at 2. Code that needs the IP fields has to go by the layer.
  c.push_back({"ipv6 shorter than its header", ethernet(0x86DD, filler(39)), false, 2, 6, kAny,
               14, kAny, kAny, 0});
  // An extension length of 1 means (1 + 1) * 8 = 16 bytes, and the fragment header takes 8 more.
  // The UDP header is thus at 78 and its data at 86.
  c.push_back({"ipv6 hop-by-hop and fragment before udp",
               ethernet(0x86DD, ipv6(0, ipv6Extension(44, 1, ipv6Fragment(17, udp(1000, 53, filler(10)))))),
               false, 4, 6, 17, 14, 14 + 40 + 16 + 8, 18, 86, kAny, 1000, 53, kAny, 17});
  Ipv4Options later;
  // The low 13 bits count units of 8 bytes, so this fragment starts 185 * 8 = 1480 bytes into the
  // datagram. Its first bytes are data, and reading ports from them would give nonsense, hence the
  // zero ports and null headers below.
  later.fragmentWord = 185;
  c.push_back({"ipv4 non-first fragment", ethernet(0x0800, ipv4(6, filler(40), later)), false,
               4, 4, 6, 14, 34, 40, 0, kAny, 0, 0, kAny, 0});
  Ipv4Options first;
  // The more-fragments bit with offset 0: the transport header is in this fragment and is decoded
  // as usual.
  first.fragmentWord = 0x2000;
  c.push_back({"ipv4 first fragment",
               ethernet(0x0800, ipv4(6, tcp(40000, 80, 0x10, filler(100)), first)), false, 4, 4,
               6, 14, 34, 120, 54, kAny, 40000, 80, kAny, 6});
  // Protocol 58 becomes 1, so one test for ICMP covers both IP versions, but the type keeps its
  // ICMPv6 value of 128.
  c.push_back({"icmpv6 is stored as icmp", ethernet(0x86DD, ipv6(58, icmp(128, 0, filler(4)))),
               false, 4, 6, 1, 14, 54, 12, 0, kAny, 0, 0, kAny, 0, 128});
  c.push_back({"icmp", ethernet(0x0800, ipv4(1, icmp(8, 0, filler(4)))), false, 4, 4, 1, 14, 34,
               12, 0, kAny, 0, 0, kAny, 0, 8});
  // An unsupported protocol yields layer 3 and protocol 0, not 132, while the transport offset and
  // length are still filled in.
  c.push_back({"sctp is not decoded", ethernet(0x0800, ipv4(132, filler(12))), false, 3, 4, 0,
               14, 34, 12, 0, kAny, 0, 0});
  c.push_back({"esp", ethernet(0x0800, ipv4(50, filler(16))), false, 4, 4, 50, 14, 34, 16, 0,
               kAny, 0, 0});
  // Although AH can be followed by further headers, the walk ends at it and reports 51 as the
  // transport protocol.
  c.push_back({"ah over ipv6 ends the walk", ethernet(0x86DD, ipv6(51, filler(16))), false, 4,
               6, 51, 14, 54, 16, 0, kAny, 0, 0});
  // One byte short of the smallest TCP header, the packet is treated like an unsupported protocol:
  // layer 3, protocol 0. The UDP case after it does the same with 7 of 8 bytes.
  c.push_back({"tcp with 19 bytes of transport", ethernet(0x0800, ipv4(6, filler(19))), false,
               3, 4, 0, 14, 34, 19, 0, kAny, 0, 0});
  c.push_back({"udp with 7 bytes of transport", ethernet(0x0800, ipv4(17, filler(7))), false, 3,
               4, 0, 14, 34, 7, 0, kAny, 0, 0});

  // GRE: outer l4Offset 34; sequence present puts PPP at 34 + 12 and the
  // inner header at 34 + 16.
  Bytes pptpUdp = ethernet(0x0800, ipv4(47, grePpp(0x0021, udpPacket())));
  // The same frame is used twice to show the effect of the flag alone. Without decapsulation a GRE
  // packet stops at layer 3 but, unlike SCTP, keeps its protocol number.
  c.push_back({"gre with decapsulation off", pptpUdp, false, 3, 4, 47, 14, 34, kAny, 0, kAny, 0,
               0});
  c.push_back({"gre/ppp carrying ipv4 udp", pptpUdp, true, 4, 4, 17, 50, 70, 18, 78, kAny, 1000,
               53, kAny, 17});
  // With decapsulation on, GRE/PPP whose content cannot be used falls back to the outer header at
  // layer 4, protocol 47, instead of failing.
  c.push_back({"gre/ppp carrying protocol 0x0057",
               ethernet(0x0800, ipv4(47, grePpp(0x0057, filler(40)))), true, 4, 4, 47, 14, 34,
               kAny, 0, kAny, 0, 0, kAny, 0});
  GreOptions ack;
  ack.acknowledgement = true;
  // The acknowledgement field adds 4 bytes, so each inner offset is 4 higher than in the case
  // without it: 54, 74 and 82 instead of 50, 70 and 78.
  c.push_back({"gre/ppp with sequence and acknowledgement",
               ethernet(0x0800, ipv4(47, grePpp(0x0021, udpPacket(), ack))), true, 4, 4, 17,
               54, 74, 18, 82});
  GreOptions noLength;
  noLength.payloadLength = 0;
  c.push_back({"gre/ppp with a zero payload length",
               ethernet(0x0800, ipv4(47, grePpp(0x0021, udpPacket(), noLength))), true, 4, 4,
               47, 14, 34});
  // Only the PPP form is unwrapped. Plain GRE gives layer 3 even with the flag on, where GRE/PPP
  // with unusable content gives layer 4.
  c.push_back({"plain gre stays encapsulated",
               ethernet(0x0800, ipv4(47, grePlain(0x0800, udpPacket()))), true, 3, 4, 47, 14,
               34});
  // Unwrapping repeats: the first inner IP header is at 50, and 20 bytes of IP plus 16 of GRE and
  // PPP put the second at 86 and its UDP header at 106.
  c.push_back({"gre/ppp inside gre/ppp",
               ethernet(0x0800, ipv4(47, grePpp(0x0021, ipv4(47, grePpp(0x0021, udpPacket()))))),
               true, 4, 4, 17, 50 + 20 + 16, 50 + 20 + 16 + 20, 18});

  // Lengths from headers are not trusted.
  c.push_back({"runt frame", filler(13), false, 0, 0, kAny, kAny, kAny, kAny, 0});
  c.push_back({"802.1Q tag cut short", ethernet(0x8100, {0x00, 0x64}), false, 2, 0, kAny, 14,
               kAny, kAny, 0, 0});
  // The first tag is complete, so its id of 100 and the 4 bytes it adds to the offset are kept
  // although the second tag cannot be read.
  c.push_back({"second tag cut short", ethernet(0x8100, vlanTag(100, 0x8100, {0x00, 0x64})),
               false, 2, 0, kAny, 18, kAny, kAny, 0, 100});
  Ipv4Options ihl4;
  ihl4.ihl = 4;
  c.push_back({"ipv4 header length below 20",
               ethernet(0x0800, ipv4(6, tcp(1, 2, 0x02, {}), ihl4)), false, 2, 4, kAny, 14,
               kAny, kAny, 0});
  Ipv4Options ihl0;
  ihl0.ihl = 0;
  c.push_back({"ipv4 header length 0", ethernet(0x0800, ipv4(6, tcp(1, 2, 0x02, {}), ihl0)),
               false, 2, 4, kAny, 14, kAny, kAny, 0});
  Ipv4Options shortTotal;
  shortTotal.totalLength = 19;
  c.push_back({"ipv4 total length below the header",
               ethernet(0x0800, ipv4(6, tcp(1, 2, 0x02, {}), shortTotal)), false, 2, 4, kAny,
               14, kAny, kAny, 0});
  // 15 words claim a 60-byte header, more than the 40 bytes present after the Ethernet header.
  Ipv4Options ihl15;
  ihl15.ihl = 15;
  c.push_back({"ipv4 options beyond the captured bytes",
               ethernet(0x0800, ipv4(6, filler(20), ihl15)), false, 2, 4, kAny, 14, kAny, kAny,
               0});
  Ipv4Options bigTotal;
  bigTotal.totalLength = 1500;
  // The stated length is cut to what is there, not rejected: 20 bytes of TCP header and 6 of data
  // give a transport length of 26.
  c.push_back({"ipv4 total length beyond the captured bytes",
               ethernet(0x0800, ipv4(6, tcp(1, 2, 0x10, filler(6)), bigTotal)), false, 4, 4, 6,
               14, 34, 26, 54});
  // The other direction: the IP total length ends the transport after 8 + 4 = 12 bytes, and the 14
  // bytes behind it are ignored.
  c.push_back({"ethernet padding is not transport",
               concat(ethernet(0x0800, ipv4(17, udp(1, 53, filler(4)))), filler(14, 0)), false, 4,
               4, 17, 14, 34, 12, 42});
  // The payload length of 4 ends inside the 16-byte extension header. The transport offset still
  // moves on to 54 + 16 = 70, so the length has to be held at 0 instead of going negative.
  c.push_back({"ipv6 payload length below its extension headers",
               ethernet(0x86DD, ipv6(0, ipv6Extension(17, 1, udp(1, 2, filler(4))), 4)), false,
               3, 6, 0, 14, 70, 0, 0});
  c.push_back({"ipv6 extension header cut short", ethernet(0x86DD, ipv6(0, filler(1))), false,
               3, 6, 0, 14, kAny, kAny, 0});
  Bytes longExt = ipv6Extension(17, 1, udp(1, 2, filler(4)));
  longExt[1] = 255;  // claims 2048 bytes
  c.push_back({"ipv6 extension header beyond the frame", ethernet(0x86DD, ipv6(0, longExt)),
               false, 3, 6, 0, 14, kAny, kAny, 0});
  TcpOptions bigOffset;
  bigOffset.dataOffset = 15;
  // The header claims 15 * 4 = 60 bytes where 20 exist, so the payload offset is held at the end
  // of the transport, 34 + 20 = 54. The ports are still read.
  c.push_back({"tcp data offset beyond the transport",
               ethernet(0x0800, ipv4(6, tcp(1, 2, 0x02, {}, bigOffset))), false, 4, 4, 6, 14,
               34, 20, 54, kAny, 1, 2, 0, 6});
  TcpOptions smallOffset;
  smallOffset.dataOffset = 2;
  // A small data offset is used as it stands: 34 + 2 * 4 = 42, inside the fixed TCP header.
  c.push_back({"tcp data offset below 5",
               ethernet(0x0800, ipv4(6, tcp(1, 2, 0x10, filler(8), smallOffset))), false, 4, 4,
               6, 14, 34, 28, 42});
  TcpOptions zeroOffset;
  zeroOffset.dataOffset = 0;
  c.push_back({"tcp data offset 0, a syn",
               ethernet(0x0800, ipv4(6, tcp(1, 2, 0x02, filler(8), zeroOffset))), false, 4, 4,
               6, 14, 34, 28, 34, kAny, 1, 2, 0, 6});
  TcpOptions cutMss;
  // The header ends right after the MSS kind byte. The payload begins with the bytes that would
  // complete the option, so a parser reading past the header would report 1460 instead of 0.
  cutMss.options = {1, 1, 1, 2};
  c.push_back({"mss option running past the tcp header",
               ethernet(0x0800, ipv4(6, tcp(1, 2, 0x02, {4, 0x05, 0xB4, 0}, cutMss))), false, 4,
               4, 6, 14, 34, 28, 58, kAny, 1, 2, 0});
  c.push_back({"gre/ppp whose inner header is cut short",
               ethernet(0x0800, ipv4(47, grePpp(0x0021, filler(10)))), true, 4, 4, 47, 14, 34});
  c.push_back({"gre/ppp whose key is cut short",
               ethernet(0x0800, ipv4(47, Bytes{0x20, 0x01, 0x88, 0x0B, 0x00})), true, 4, 4, 47,
               14, 34, 5});
  return c;
}

// The expectation is non-fatal, so one run lists every wrong field of every case, each with the
// case name.
void check(const char *field, int expected, int actual, const char *name) {
  if (expected != kAny) {
    EXPECT_EQ(expected, actual) << name << ": " << field;
  }
}

}  // namespace

TEST(PacketInfoParse, EdgeCases) {
  // The temporary table lives for the whole loop, and its elements are taken as non-const because
  // parseFrame() needs a mutable frame.
  for (Case &c : cases()) {
    PacketInfo pi = parseFrame(c.frame, c.gre);
    check("layer", c.layer, pi.layer, c.name);
    check("ipVersion", c.ipVersion, pi.ipVersion, c.name);
    // Below layer 3 these fields are not compared at all, even where a case states a value for
    // them.
    if (c.layer >= 3) {
      check("protocol", c.protocol, pi.protocol, c.name);
      check("l4Offset", c.l4Offset, pi.l4Offset, c.name);
      check("l4Length", c.l4Length, pi.l4Length, c.name);
    }
    check("l3Offset", c.l3Offset, pi.l3Offset, c.name);
    check("payloadOffset", c.payloadOffset, pi.payloadOffset, c.name);
    check("vlanId", c.vlanId, pi.vlanId, c.name);
    if (c.srcPort != kAny) check("srcPort", c.srcPort, ntohs(pi.srcPort), c.name);
    if (c.dstPort != kAny) check("dstPort", c.dstPort, ntohs(pi.dstPort), c.name);
    check("tcpMss", c.tcpMss, pi.tcpMss, c.name);
    check("icmpType", c.icmpType, pi.icmpType, c.name);
    if (c.transport != kAny) {
      EXPECT_EQ(c.transport == 6, pi.tcpHeader != nullptr) << c.name << ": tcpHeader";
      EXPECT_EQ(c.transport == 17, pi.udpHeader != nullptr) << c.name << ": udpHeader";
    }
  }
}

TEST(PacketInfoParse, HeaderPointersAndValues) {
  Ipv4Options o;
  o.ttl = 33;
  o.fragmentWord = 0x4000;  // DF
  Bytes f = ethernet(0x0800, ipv4(6, tcp(443, 5555, 0x12, filler(5)), o));
  PacketInfo pi = parseFrame(f);
  // Pointers are compared, not contents, since the record must refer to the frame itself. The IPv4
  // addresses lie 12 and 16 bytes into the header, at 14 + 12 = 26 and 14 + 16 = 30.
  EXPECT_EQ(pi.dstMac, f.data());
  EXPECT_EQ(pi.srcMac, f.data() + 6);
  EXPECT_EQ(pi.ipv4Header, f.data() + 14);
  EXPECT_EQ(pi.srcAddr, f.data() + 26);
  EXPECT_EQ(pi.dstAddr, f.data() + 30);
  EXPECT_EQ(pi.tcpHeader, f.data() + 34);
  EXPECT_EQ(pi.ttl, 33);
  EXPECT_EQ(pi.etherType, 0x0800);
  // Wire order: port 443 is the bytes 0x01 0xBB.
  const uint8_t *port = reinterpret_cast<const uint8_t *>(&pi.srcPort);
  EXPECT_EQ(port[0], 0x01);
  EXPECT_EQ(port[1], 0xBB);
  // The fragment word is kept whole, flags included, and in wire order. The don't-fragment bit
  // alone does not make the packet a fragment, so the TCP header above is still found.
  EXPECT_EQ(ntohs(pi.fragmentWord), 0x4000);
  EXPECT_EQ(pi.payloadLength(), 5);
}

TEST(PacketInfoParse, GrePppReplacesTheOuterHeader) {
  Ipv4Options inner;
  inner.src = 0x0A000001;
  inner.dst = 0x0A000002;
  inner.ttl = 7;
  Bytes f = ethernet(0x0800, ipv4(47, grePpp(0x0021, ipv4(17, udp(1, 2, filler(3)), inner))));
  PacketInfo pi = parseFrame(f, true);
  EXPECT_EQ(pi.greHeader, f.data() + 34);
  EXPECT_EQ(pi.ipv4Header, f.data() + 50);
  // After unwrapping, the IP fields describe the inner packet, while the MAC addresses checked
  // below remain those of the outer Ethernet header.
  EXPECT_EQ(pi.etherType, 0x0800);
  EXPECT_EQ(pi.ttl, 7);
  const uint8_t src[] = {10, 0, 0, 1};
  const uint8_t dst[] = {10, 0, 0, 2};
  EXPECT_EQ(memcmp(pi.srcAddr, src, 4), 0);
  EXPECT_EQ(memcmp(pi.dstAddr, dst, 4), 0);
  EXPECT_EQ(pi.dstMac, f.data());
  EXPECT_EQ(pi.srcMac, f.data() + 6);

  // The process-wide switch is what parse() without an argument reads.
  setGreDecapsulation(true);
  pi.parse();
  EXPECT_EQ(pi.protocol, 17);
  // Restores the default for later tests in the process. The second parse then also shows that
  // greHeader from the first one is cleared.
  setGreDecapsulation(false);
  pi.parse();
  EXPECT_EQ(pi.protocol, 47);
  EXPECT_EQ(pi.greHeader, nullptr);
}

TEST(PacketInfoParse, RecordReusedAcrossPackets) {
  Bytes tcpFrame = ethernet(0x0800, ipv4(6, tcp(1, 2, 0x02, {})));
  Bytes udpFrame = ethernet(0x86DD, ipv6(17, udp(3, 4, filler(2))));
  Bytes arp = ethernet(0x0806, filler(28));
  PacketInfo pi = parseFrame(tcpFrame);
  // Moving the record to another packet means setting both length and frame before parse().
  // Nothing is zeroed in between, so whatever the next frame lacks must be reset by the parser.
  pi.length = static_cast<uint16_t>(udpFrame.size());
  pi.frame = udpFrame.data();
  pi.parse(false);
  EXPECT_EQ(pi.tcpHeader, nullptr);
  EXPECT_EQ(pi.udpHeader, udpFrame.data() + 54);
  EXPECT_EQ(pi.fragmentWord, 0);
  pi.length = static_cast<uint16_t>(arp.size());
  pi.frame = arp.data();
  pi.parse(false);
  EXPECT_EQ(pi.layer, 2);
  EXPECT_EQ(pi.ipVersion, 0);
  EXPECT_EQ(pi.udpHeader, nullptr);
  EXPECT_EQ(pi.payloadOffset, 0);
  EXPECT_EQ(pi.etherType, 0x0806);
}

TEST(PacketInfoPayload, UdpPayloadIsWhatTheUdpLengthStatesAndWasCaptured) {
  // Ethernet padding behind a short datagram.
  Bytes padded = concat(ethernet(0x0800, ipv4(17, udp(1, 53, filler(4)))), filler(14, 0));
  EXPECT_EQ(parseFrame(padded).payloadLength(), 4);
  // A UDP length below the IP length: the UDP length holds.
  Bytes shortUdp = ethernet(0x0800, ipv4(17, udp(1, 53, filler(20), 8 + 6)));
  // The IP packet carries 28 transport bytes, but the UDP header states 14, which leaves 6 after
  // its own 8.
  EXPECT_EQ(parseFrame(shortUdp).payloadLength(), 6);
  // A UDP length above what was captured.
  Bytes longUdp = ethernet(0x0800, ipv4(17, udp(1, 53, filler(20), 1000)));
  EXPECT_EQ(parseFrame(longUdp).payloadLength(), 20);
  // A UDP length below its own header.
  Bytes tiny = ethernet(0x0800, ipv4(17, udp(1, 53, filler(20), 3)));
  // A stated length of 3 would give 3 - 8 = -5, so the result is held at 0.
  EXPECT_EQ(parseFrame(tiny).payloadLength(), 0);
  // A first fragment: the UDP length states the whole datagram, the fragment
  // carries 20 bytes of it.
  Ipv4Options first;
  first.fragmentWord = 0x2000;
  Bytes fragment = ethernet(0x0800, ipv4(17, udp(1, 53, filler(20), 1480), first));
  EXPECT_EQ(parseFrame(fragment).payloadLength(), 20);
  // Not TCP or UDP.
  Bytes esp = ethernet(0x0800, ipv4(50, filler(20)));
  EXPECT_EQ(parseFrame(esp).payloadLength(), 0);
}

TEST(PacketInfoPayload, TcpPayloadExcludesPadding) {
  Bytes padded = concat(ethernet(0x0800, ipv4(6, tcp(1, 2, 0x10, filler(2)))), filler(4, 0));
  PacketInfo pi = parseFrame(padded);
  // TCP has no length field, so only the IP total length separates data from padding: 20 + 2 = 22
  // of the 26 bytes after the IP header.
  EXPECT_EQ(pi.l4Length, 22);
  EXPECT_EQ(pi.payloadLength(), 2);
}

namespace {

// A test can state a udpLength that disagrees with the payload, which stays in the frame at full
// size.
Bytes dnsFrame(const Bytes &payload, int udpLength = -1) {
  return ethernet(0x0800, ipv4(17, udp(40000, 53, payload, udpLength)));
}

}  // namespace

TEST(PacketInfoDns, IsDnsQuery) {
  Bytes query = dnsFrame(dnsQuery("example.com", 1));
  EXPECT_TRUE(parseFrame(query).isDnsQuery());

  Bytes inverse = dnsQuery("example.com", 1);
  inverse[2] = 0x20;  // opcode 4 (notify) is still a query here
  Bytes notify = dnsFrame(inverse);
  EXPECT_TRUE(parseFrame(notify).isDnsQuery());

  // The query itself is 12 + 13 + 4 = 29 bytes, and with 600 more it is no longer accepted, so the
  // check has an upper size bound as well.
  Bytes bigLength = dnsFrame(concat(dnsQuery("example.com", 1), filler(600)));
  EXPECT_FALSE(parseFrame(bigLength).isDnsQuery());

  Bytes answer = dnsQuery("example.com", 1);
  // The top bit of this flag byte marks a response, which is what separates 0x81 here from 0x20
  // above.
  answer[2] = 0x81;
  Bytes response = dnsFrame(answer);
  EXPECT_FALSE(parseFrame(response).isDnsQuery());

  // One byte less than the 12-byte DNS header.
  Bytes shortHeader = dnsFrame(filler(11, 0));
  EXPECT_FALSE(parseFrame(shortHeader).isDnsQuery());

  // The DNS header lies in Ethernet padding only.
  Bytes inPadding = concat(dnsFrame({}), filler(20, 0));
  EXPECT_FALSE(parseFrame(inPadding).isDnsQuery());

  Bytes overTcp = ethernet(0x0800, ipv4(6, tcp(40000, 53, 0x18, dnsQuery("example.com", 1))));
  EXPECT_FALSE(parseFrame(overTcp).isDnsQuery());
}

TEST(PacketInfoDns, NamesAreWalkedByLabel) {
  // Label lengths up to 63, the longest DNS allows. Four such labels with three dots make 255
  // characters, the longest name accepted below, and the empty name is the root.
  const std::string l32(32, 'q');
  const std::string l63(63, 'z');
  const std::string l40(40, 'x');
  struct NameCase {
    std::string wire;      // dotted name as sent
    std::string expected;  // dotted name as read
    uint16_t type;
  } names[] = {
      {"example.com", "example.com", 1},
      {"WWW.Example.COM", "www.example.com", 28},
      {"a.b.example.com", "a.b.example.com", 16},
      {l32 + ".example.com", l32 + ".example.com", 1},
      {l40 + "." + l63 + ".com", l40 + "." + l63 + ".com", 255},
      {l63 + "." + l63 + "." + l63 + "." + l63, l63 + "." + l63 + "." + l63 + "." + l63, 1},
      {"", "", 2},
  };
  for (const NameCase &n : names) {
    Bytes f = dnsFrame(dnsQuery(n.wire, n.type));
    PacketInfo pi = parseFrame(f);
    DnsQuestion q;
    // Filled with a non-zero byte so that a missing terminator shows up as extra characters in the
    // name.
    memset(&q, 0x55, sizeof q);
    ASSERT_EQ(pi.parseDnsQuestion(&q), 1) << n.wire;
    EXPECT_EQ(std::string(q.name), n.expected);
    EXPECT_EQ(q.nameLength, static_cast<int>(n.expected.size()));
    EXPECT_EQ(q.queryType, n.type) << n.wire;
  }
}

TEST(PacketInfoDns, UnreadableQuestionsLeaveTheRecordAlone) {
  std::vector<std::pair<const char *, Bytes>> bad;
  Bytes noQuestion = dnsQuery("example.com", 1);
  // The low byte of the question count. The name and type still follow, so only the count makes
  // this unreadable.
  noQuestion[5] = 0;
  bad.push_back({"question count 0", dnsFrame(noQuestion)});
  Bytes q = dnsQuery("example.com", 1);
  // 12 header bytes and 6 of the name: the length byte 7 and only five of its letters.
  bad.push_back({"name cut short", dnsFrame(Bytes(q.begin(), q.begin() + 18))});
  bad.push_back({"type cut short", dnsFrame(Bytes(q.begin(), q.end() - 3))});
  // The same cut as above, but made by the UDP length alone. The rest of the name is still in the
  // frame and must not be used.
  bad.push_back({"name cut by the udp length", concat(dnsFrame(q, 8 + 18), filler(0))});
  Bytes pointer = dnsQuery("", 1);
  // Turns the root name into a pointer to offset 12, which is the pointer itself. Following it
  // would never end, so compression is refused.
  pointer[12] = 0xC0;
  pointer.insert(pointer.begin() + 13, 0x0C);
  bad.push_back({"compression pointer", dnsFrame(pointer)});
  std::string l63(63, 'z');
  bad.push_back({"name over 255 characters",
                 dnsFrame(dnsQuery(l63 + "." + l63 + "." + l63 + "." + l63 + ".a", 1))});
  bad.push_back({"header only", dnsFrame(Bytes(q.begin(), q.begin() + 12))});
  for (auto &b : bad) {
    PacketInfo pi = parseFrame(b.second);
    DnsQuestion before;
    memset(&before, 0x55, sizeof before);
    // Both records start with the same filler, so the byte comparison below catches a name written
    // partway before the parse gave up.
    DnsQuestion after = before;
    EXPECT_EQ(pi.parseDnsQuestion(&after), 0) << b.first;
    EXPECT_EQ(memcmp(&before, &after, sizeof before), 0) << b.first;
  }
}

TEST(PacketInfoDns, QuestionCountIsReturned) {
  Bytes q = dnsQuery("example.com", 1);
  // The header claims three questions while the packet holds one. The returned value is that
  // claimed count, not the number that can be read.
  q[5] = 3;
  Bytes f = dnsFrame(q);
  DnsQuestion out;
  EXPECT_EQ(parseFrame(f).parseDnsQuestion(&out), 3);
}
