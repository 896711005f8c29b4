// Frames shared by the benchmarks, built with the daemon's header builders.
#pragma once

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "HeaderBuilders.h"

namespace benchframes {

using Bytes = std::vector<uint8_t>;

inline const uint8_t kSrcMac[6] = {0x02, 0, 0, 0, 0, 0x01};
inline const uint8_t kDstMac[6] = {0x02, 0, 0, 0, 0, 0x02};
inline const uint8_t kSrc6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
inline const uint8_t kDst6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};

// IPv4 (or IPv6) TCP with payload bytes, optionally VLAN-tagged.
inline Bytes tcpFrame(uint8_t ipVersion, uint16_t vlan, uint8_t flags, uint16_t payload,
                      uint16_t srcPort = 40000) {
  Bytes b(82 + payload, 0x5A);
  int n = buildTCPHeader(b.data(), flags == 0x02, vlan, ipVersion, kSrcMac, kDstMac,
                         htonl(0xC6120001), htonl(0xC6130001), kSrc6, kDst6, htons(srcPort),
                         htons(80), htonl(1), htonl(2), flags, htons(65535), payload);
  b.resize(n + payload);
  return b;
}

inline Bytes udpFrame(uint8_t ipVersion, uint16_t vlan, uint16_t payload) {
  Bytes b(82 + payload, 0x00);
  int n = buildUDPHeader(b.data(), vlan, ipVersion, kSrcMac, kDstMac, htonl(0xC6120001),
                         htonl(0xC6130001), kSrc6, kDst6, htons(5353), htons(53), payload);
  b.resize(n + payload);
  return b;
}

// The IPv4 UDP frame (port 7777) of the receive benchmarks over rings, size
// bytes long.
inline Bytes ringFrame(size_t size) {
  Bytes f(size, 0);
  f[12] = 0x08;
  f[14] = 0x45;
  f[23] = 17;
  f[36] = 0x1e;
  f[37] = 0x61;
  return f;
}

// Appends n bytes (resize and copy: GCC 12 misjudges vector::insert at -O3).
inline void append(Bytes &b, const uint8_t *p, size_t n) {
  size_t at = b.size();
  b.resize(at + n);
  memcpy(b.data() + at, p, n);
}

// IPv6 with a hop-by-hop (16 bytes), a destination-options (8 bytes) and a
// fragment header before TCP.
inline Bytes ipv6ExtensionFrame() {
  Bytes t = tcpFrame(6, 0, 0x10, 64);
  const uint8_t ext[] = {60, 1, 1, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // hop-by-hop
                         44, 0, 1, 4, 0, 0, 0, 0,                           // destination options
                         6, 0, 0, 0, 0, 0, 0, 0};                           // fragment
  Bytes b;
  append(b, t.data(), 54);
  append(b, ext, sizeof ext);
  append(b, t.data() + 54, t.size() - 54);
  uint16_t payload = static_cast<uint16_t>(b.size() - 54);
  b[14 + 4] = static_cast<uint8_t>(payload >> 8);
  b[14 + 5] = static_cast<uint8_t>(payload);
  b[14 + 6] = 0;  // next header: hop-by-hop
  return b;
}

// Enhanced GRE (key and sequence) carrying PPP with an IPv4 UDP packet.
inline Bytes grePppFrame() {
  Bytes inner = udpFrame(4, 0, 32);
  size_t innerLength = inner.size() - 14;
  uint16_t pppLength = static_cast<uint16_t>(4 + innerLength);
  const uint8_t gre[] = {0x30, 0x01, 0x88, 0x0B, static_cast<uint8_t>(pppLength >> 8),
                         static_cast<uint8_t>(pppLength), 0x07, 0x77, 0, 0, 0, 1,
                         0xFF, 0x03, 0x00, 0x21};
  Bytes b(82, 0);
  int n = buildL3Header(b.data(), 0, 4, kSrcMac, kDstMac, htonl(0xC6120001), htonl(0xC6130001),
                        nullptr, nullptr, static_cast<uint16_t>(sizeof gre + innerLength), 47);
  b.resize(n);
  append(b, gre, sizeof gre);
  append(b, inner.data() + 14, innerLength);
  return b;
}

}  // namespace benchframes
