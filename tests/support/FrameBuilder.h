// Builders of raw Ethernet frames for tests and benchmarks.
//
// The inline builders in testsupport::raw (header-only, so benchmarks can use
// them too) append one header each and leave checksums 0.
//
// The layered builders (FrameBuilder.cpp) work from the inside out: each
// function takes the bytes it carries and returns them behind its own header,
// with lengths and (for IPv4) the header checksum filled in. Written apart
// from the daemon's header builders so that a misreading cannot pass on both
// sides.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace testsupport {

using Bytes = std::vector<uint8_t>;

namespace raw {

using Mac = std::array<uint8_t, 6>;
using Ipv6Addr = std::array<uint8_t, 16>;

inline const Mac kMacA = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
inline const Mac kMacB = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};

inline void put8(Bytes &b, uint8_t v) { b.push_back(v); }
inline void put16(Bytes &b, uint16_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
inline void put32(Bytes &b, uint32_t v) {
  put16(b, uint16_t(v >> 16));
  put16(b, uint16_t(v));
}

// Concatenation of parts.
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes zeros(size_t n) { return Bytes(n, 0); }

// Destination, source, EtherType.
inline Bytes eth(uint16_t type, const Mac &dst = kMacA, const Mac &src = kMacB) {
  Bytes b(dst.begin(), dst.end());
  b.insert(b.end(), src.begin(), src.end());
  put16(b, type);
  return b;
}

// The four bytes after a 0x8100 EtherType: tag control, next EtherType.
inline Bytes vlanTag(uint16_t tci, uint16_t nextType) {
  Bytes b;
  put16(b, tci);
  put16(b, nextType);
  return b;
}

// IPv4 header; `frag` is the flags and fragment-offset word; `ihlWords`
// above 5 appends zero option bytes.
inline Bytes ipv4(uint8_t proto, uint32_t src, uint32_t dst, uint16_t frag = 0, uint8_t tos = 0,
                  uint8_t ihlWords = 5) {
  Bytes b;
  put8(b, uint8_t(0x40 | (ihlWords & 15)));
  put8(b, tos);
  put16(b, 0);  // total length: not read by the parser
  put16(b, 0x1234);
  put16(b, frag);
  put8(b, 64);
  put8(b, proto);
  put16(b, 0);
  put32(b, src);
  put32(b, dst);
  for (int i = 5; i < ihlWords; i++) put32(b, 0);
  return b;
}

inline Ipv6Addr v6(uint8_t last, uint8_t first = 0x20) {
  Ipv6Addr a{};
  a[0] = first;
  a[1] = 0x01;
  a[15] = last;
  return a;
}

inline Bytes ipv6(uint8_t nextHeader, const Ipv6Addr &src, const Ipv6Addr &dst,
                  uint8_t firstByteLow = 0) {
  Bytes b;
  put8(b, uint8_t(0x60 | (firstByteLow & 15)));
  put8(b, 0);
  put16(b, 0);
  put16(b, 0);  // payload length: not read by the parser
  put8(b, nextHeader);
  put8(b, 64);
  b.insert(b.end(), src.begin(), src.end());
  b.insert(b.end(), dst.begin(), dst.end());
  return b;
}

// Hop-by-hop, routing or destination options: 8 + 8 * lenUnits bytes.
inline Bytes ipv6Ext(uint8_t next, uint8_t lenUnits) {
  Bytes b(8 + 8 * size_t(lenUnits), 0);
  b[0] = next;
  b[1] = lenUnits;
  return b;
}

inline Bytes ipv6Fragment(uint8_t next, uint16_t offsetFlags = 0) {
  Bytes b;
  put8(b, next);
  put8(b, 0);
  put16(b, offsetFlags);
  put32(b, 0xABCD);
  return b;
}

inline Bytes tcp(uint16_t sport, uint16_t dport, uint32_t seq = 1000, uint32_t ack = 2000,
                 uint8_t flags = 0x18, uint8_t dataOffsetWords = 5) {
  Bytes b;
  put16(b, sport);
  put16(b, dport);
  put32(b, seq);
  put32(b, ack);
  put8(b, uint8_t(dataOffsetWords << 4));
  put8(b, flags);
  put16(b, 0xFFFF);
  put16(b, 0);
  put16(b, 0);
  for (int i = 5; i < dataOffsetWords; i++) put32(b, 0x01010101);
  return b;
}

inline Bytes udp(uint16_t sport, uint16_t dport) {
  Bytes b;
  put16(b, sport);
  put16(b, dport);
  put16(b, 0);
  put16(b, 0);
  return b;
}

inline Bytes sctp(uint16_t sport, uint16_t dport) {
  Bytes b;
  put16(b, sport);
  put16(b, dport);
  put32(b, 0x11223344);
  put32(b, 0);
  return b;
}

// GRE header with the optional words its flags ask for (checksum/routing,
// key, sequence).
inline Bytes gre(uint16_t flags, uint16_t proto, uint32_t key = 0) {
  Bytes b;
  put16(b, flags);
  put16(b, proto);
  if (flags & 0xC000) put32(b, 0);
  if (flags & 0x2000) put32(b, key);
  if (flags & 0x1000) put32(b, 7);
  return b;
}

// GTP header: flags byte (version in the top three bits), type, length,
// TEID; with any of the three low flags set, the 4 optional bytes follow,
// the last being the next extension type.
inline Bytes gtp(uint8_t flags, uint32_t teid, uint8_t nextExt = 0) {
  Bytes b;
  put8(b, flags);
  put8(b, 0xFF);
  put16(b, 0);
  put32(b, teid);
  if (flags & 7) {
    put16(b, 0);
    put8(b, 0);
    put8(b, nextExt);
  }
  return b;
}

// One GTP extension header of `units` * 4 bytes (4 when `units` is 0)
// ending with `next`.
inline Bytes gtpExt(uint8_t units, uint8_t next) {
  Bytes b(units ? 4 * size_t(units) : 4, 0);
  b[0] = units;
  b.back() = next;
  return b;
}
}  // namespace raw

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
