// Printer of parsed packet headers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "FrameBuilder.h"
#include "zorvik.h"

using namespace testsupport;
using namespace testsupport::raw;

namespace {

// Checks the text made from a parsed packet header by comparing it with complete expected strings.
// Frames are assembled byte by byte, run through zorvik_parse_packet by printed(), and the filled
// header is then handed to the printer together with the same bytes. The later tests go through
// zorvik_print_packet, which does both steps in one call. The printer's return value is held to
// the length of the text in each test that uses it, including when a small buffer cuts the line.
constexpr uint32_t kSrc = 0x0A000001;
constexpr uint32_t kDst = 0x0A000002;

// Source comes first and destination second, the reverse of their order in the frame. The prefix
// is 41 characters long with its trailing space, which the buffer sizes 41 and 42 further down
// depend on.
const std::string kMacs = "[02:00:00:00:00:02 -> 02:00:00:00:00:01] ";

// Parses at level 6 without hash and prints into a roomy buffer.
std::string printed(const Bytes &frame, size_t caplen = 0) {
  ZorvikPacketHeader h;
  memset(&h, 0, sizeof(h));
  h.len = uint32_t(frame.size());
  // A caplen of 0 stands for the whole frame, so an empty capture cannot be asked for through this
  // helper.
  h.caplen = uint32_t(caplen ? caplen : frame.size());
  zorvik_parse_packet(frame.data(), &h, 6, 0, 0);
  char text[512];
  int n = zorvik_print_parsed_packet(text, sizeof(text), frame.data(), &h);
  EXPECT_EQ(size_t(n), strlen(text));
  return text;
}

// An ARP request of 28 bytes after the 14-byte Ethernet header, plus padding. arp(0) gives 42
// bytes and arp(2) gives 44, the two sides of the printer's 30-byte limit.
Bytes arp(size_t trailing) {
  Bytes b = eth(0x0806);
  put16(b, 1);
  put16(b, 0x0800);
  put8(b, 6);
  put8(b, 4);
  put16(b, 1);
  b.insert(b.end(), kMacB.begin(), kMacB.end());
  put32(b, kSrc);
  b.insert(b.end(), 6, 0xAB);
  put32(b, kDst);
  b.insert(b.end(), trailing, 0);
  return b;
}

TEST(ZorvikPrintPacket, Table) {
  struct Case {
    const char *name;
    Bytes frame;
    std::string text;
  } cases[] = {
      {"tcp ipv4", cat({eth(0x0800), ipv4(6, kSrc, kDst, 0, 0x10), tcp(1234, 80)}),
       kMacs + "[IPv4][10.0.0.1:1234 -> 10.0.0.2:80] [l3_proto=TCP][hash=0][tos=16][tcp_seq_num=1000]"
               " [caplen=54][len=54][eth_offset=0][l3_offset=14][l4_offset=34][payload_offset=54]"},
      {"udp ipv6 in two vlans", cat({eth(0x8100), vlanTag(10, 0x8100), vlanTag(20, 0x86DD), ipv6(17, v6(1), v6(2)), udp(53, 3000)}),
       kMacs + "[vlan 10] [QinQ-vlan 20] [IPv6][2001::1:53 -> 2001::2:3000] [l3_proto=UDP][hash=0]"
               " [caplen=70][len=70][eth_offset=0][l3_offset=22][l4_offset=62][payload_offset=70]"},
      {"one vlan, unknown protocol", cat({eth(0x8100), vlanTag(5, 0x0800), ipv4(200, kSrc, kDst)}),
       kMacs + "[vlan 5] [IPv4][10.0.0.1:0 -> 10.0.0.2:0] [l3_proto=200][hash=0]"
               " [caplen=38][len=38][eth_offset=0][l3_offset=18][l4_offset=38][payload_offset=38]"},
      {"gtp tunnel", cat({eth(0x0800), ipv4(17, kSrc, kDst), udp(2152, 2152), gtp(0x30, 0x11223344), ipv4(17, 0xC0A80001, 0xC0A80002), udp(5000, 53)}),
       kMacs + "[IPv4][10.0.0.1:2152 -> 10.0.0.2:2152] [l3_proto=UDP][TEID=0x11223344][tunneled_proto=UDP]"
               "[IPv4][192.168.0.1:5000 -> 192.168.0.2:53] [hash=0]"
               " [caplen=78][len=78][eth_offset=0][l3_offset=14][l4_offset=34][payload_offset=42]"},
      {"arp with both ends", arp(2),
       kMacs + "[ARP][Sender=02:00:00:00:00:02/10.0.0.1][Target=AB:AB:AB:AB:AB:AB/10.0.0.2]"
               " [caplen=44][len=44][eth_offset=0][l3_offset=14][l4_offset=0][payload_offset=0]"},
      {"arp shorter than 30 bytes", arp(0),
       kMacs + "[ARP] [caplen=42][len=42][eth_offset=0][l3_offset=14][l4_offset=0][payload_offset=0]"},
      {"stp", cat({eth(39), zeros(20)}),
       kMacs + "[STP] [caplen=34][len=34][eth_offset=0][l3_offset=14][l4_offset=0][payload_offset=0]"},
      {"other ethertype", cat({eth(0x88CC), zeros(10)}),
       kMacs + "[eth_type=0x88CC] [caplen=24][len=24][eth_offset=0][l3_offset=14][l4_offset=0][payload_offset=0]"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(printed(c.frame), c.text);
  }
}

TEST(ZorvikPrintPacket, ArpPartsNeedTheCapturedBytes) {
  // 43 captured bytes leave 29 after the Ethernet header, one too few, although the frame itself
  // holds 30.
  EXPECT_EQ(printed(arp(2), 43).find("[Sender="), std::string::npos);
}

// zorvik_print_packet parses with the hash at level 5.
TEST(ZorvikPrintPacket, PrintPacketParsesWithHash) {
  Bytes frame = cat({eth(0x0800), ipv4(6, kSrc, kDst), tcp(1234, 80)});
  char text[512];
  int n = zorvik_print_packet(text, sizeof(text), frame.data(), uint32_t(frame.size()), uint32_t(frame.size()));
  // The hash is a plain 32-bit sum: 0x0A000001 + 0x0A000002 + 6 + 1234 + 80 = 335545643.
  std::string hash = "[hash=" + std::to_string(kSrc + kDst + 6 + 1234 + 80) + "]";
  EXPECT_NE(std::string(text).find(hash), std::string::npos) << text;
  EXPECT_EQ(size_t(n), strlen(text));
}

TEST(ZorvikPrintPacket, StopsAtTheBufferSize) {
  Bytes frame = cat({eth(0x0800), ipv4(6, kSrc, kDst), tcp(1234, 80)});
  std::string full(512, '\0');
  int n = zorvik_print_packet(&full[0], full.size(), frame.data(), uint32_t(frame.size()), uint32_t(frame.size()));
  full.resize(size_t(n));
  // Size 1 has room for the terminator alone, 41 loses the last character of the MAC prefix and 42
  // just holds it. full.size() drops the final character of the line, and one more fits it whole.
  for (size_t size : {size_t(1), size_t(2), size_t(20), size_t(41), size_t(42), full.size(), full.size() + 1}) {
    // Eight extra '#' bytes follow the size the printer is told, so a write past the end shows up
    // at buf[size].
    std::string buf(size + 8, '#');
    int m = zorvik_print_packet(&buf[0], size, frame.data(), uint32_t(frame.size()), uint32_t(frame.size()));
    size_t expected = std::min(full.size(), size - 1);
    EXPECT_EQ(size_t(m), expected) << size;
    EXPECT_EQ(buf.substr(0, expected), full.substr(0, expected));
    EXPECT_EQ(buf[expected], '\0');
    EXPECT_EQ(buf[size], '#') << "wrote past the buffer";
  }
}

}  // namespace
