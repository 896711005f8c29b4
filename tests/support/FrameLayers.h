// Builds test frames layer by layer, from the inside out: each function takes
// the bytes it carries and returns them behind its own header, with lengths
// and (for IPv4) the header checksum filled in. Written apart from the
// daemon's header builders so that a misreading cannot pass on both sides.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

using Bytes = std::vector<uint8_t>;

Bytes concat(const Bytes &a, const Bytes &b);

// Ethernet header (destination 02:00:00:00:00:02, source 02:00:00:00:00:01).
Bytes ethernet(uint16_t etherType, const Bytes &inner);
// One 4-byte tag behind a tag type given to the enclosing header: TCI, then
// the EtherType of what follows.
Bytes vlanTag(uint16_t tci, uint16_t etherType, const Bytes &inner);

struct Ipv4Options {
  uint32_t src = 0xC6120001;  // 198.18.0.1
  uint32_t dst = 0xC6130001;  // 198.19.0.1
  uint16_t fragmentWord = 0;  // flags and offset, host order
  uint8_t ttl = 64;
  Bytes options;              // padded to 4 bytes
  int totalLength = -1;       // override of the stated total length
  int ihl = -1;               // override of the header-length nibble
};
Bytes ipv4(uint8_t protocol, const Bytes &inner, const Ipv4Options &o = {});

struct Ipv6Addresses {
  uint8_t src[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  uint8_t dst[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
};
// payloadLength -1: the length of inner.
Bytes ipv6(uint8_t nextHeader, const Bytes &inner, int payloadLength = -1,
           const Ipv6Addresses &a = {});
// Hop-by-hop, routing or destination options: 8 * (units + 1) bytes.
Bytes ipv6Extension(uint8_t nextHeader, uint8_t units, const Bytes &inner);
Bytes ipv6Fragment(uint8_t nextHeader, const Bytes &inner);

struct TcpOptions {
  uint32_t seq = 1000;
  uint32_t ack = 0;
  uint16_t window = 65535;
  Bytes options;      // padded with EOL to 4 bytes
  int dataOffset = -1;  // override of the data-offset nibble
};
Bytes tcp(uint16_t srcPort, uint16_t dstPort, uint8_t flags, const Bytes &payload,
          const TcpOptions &o = {});
// udpLength -1: 8 + the payload's length.
Bytes udp(uint16_t srcPort, uint16_t dstPort, const Bytes &payload, int udpLength = -1);
Bytes icmp(uint8_t type, uint8_t code, const Bytes &payload);

// Enhanced GRE (key present, payload length and call id) carrying PPP with
// address 0xFF, control 0x03 and pppProtocol.
struct GreOptions {
  bool sequence = true;
  bool acknowledgement = false;
  int payloadLength = -1;  // the key's payload-length half; -1: PPP frame length
};
Bytes grePpp(uint16_t pppProtocol, const Bytes &inner, const GreOptions &o = {});
// Plain GRE (4 bytes) with a protocol type.
Bytes grePlain(uint16_t protocolType, const Bytes &inner);

// A DNS query with one question for name (dotted) and type.
Bytes dnsQuery(const std::string &name, uint16_t type, uint16_t id = 0x1234);

Bytes filler(size_t n, uint8_t value = 0xAB);

// Independent checks of the checksums of an Ethernet frame (untagged or one
// 802.1Q tag). True when the field sums to the right value.
bool ipv4HeaderChecksumValid(const Bytes &frame);
bool transportChecksumValid(const Bytes &frame);

}  // namespace testsupport
