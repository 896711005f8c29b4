// Builders of raw Ethernet frames for parser tests and benchmarks
// (header-only, so benchmarks can use it too). Checksums are left 0.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace testsupport {

using Bytes = std::vector<uint8_t>;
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
// Written into a header of its final size: growing the vector by inserts
// makes GCC 12 at -O3 warn of a bounds error that cannot happen.
inline Bytes eth(uint16_t type, const Mac &dst = kMacA, const Mac &src = kMacB) {
  Bytes b(14);
  std::copy(dst.begin(), dst.end(), b.begin());
  std::copy(src.begin(), src.end(), b.begin() + 6);
  b[12] = uint8_t(type >> 8);
  b[13] = uint8_t(type);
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

}  // namespace testsupport
