// Helpers of the flow-table tests: where the stand-in detection libraries
// are built, and packet keys for find-or-create.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>

#include "flowtable/kj_internal.h"

namespace kjtest {

// A stand-in build: "" the full library, or a variant's suffix.
inline std::string standinPath(const std::string &variant = "") {
  return std::string(TARVEX_BINARY_DIR) + "/tests/fakes/xandri/libxandri" +
         (variant.empty() ? "" : "_" + variant) + ".so";
}

inline void useStandin(const std::string &variant = "") {
  setenv("XANDRI_LIB_PATH", standinPath(variant).c_str(), 1);
}

// An IPv4 packet of a flow at a second.
inline KjPacketKey v4(uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport, uint8_t proto,
                      uint64_t sec, uint32_t length = 100) {
  KjPacketKey p{};
  p.key.ip_version = 4;
  p.key.l4_proto = proto;
  p.key.src.v4 = src;
  p.key.dst.v4 = dst;
  p.key.src_port = sport;
  p.key.dst_port = dport;
  p.sec = sec;
  p.counted_length = length;
  return p;
}

inline KjPacketKey v6(uint8_t srcLast, uint16_t sport, uint8_t dstLast, uint16_t dport,
                      uint8_t proto, uint64_t sec) {
  KjPacketKey p{};
  p.key.ip_version = 6;
  p.key.l4_proto = proto;
  p.key.src.v6[0] = p.key.dst.v6[0] = 0x20;
  p.key.src.v6[1] = p.key.dst.v6[1] = 0x01;
  p.key.src.v6[15] = srcLast;
  p.key.dst.v6[15] = dstLast;
  p.key.src_port = sport;
  p.key.dst_port = dport;
  p.sec = sec;
  p.counted_length = 100;
  return p;
}

// The same packet in the other direction, at a second.
inline KjPacketKey reply(KjPacketKey p, uint64_t sec) {
  std::swap(p.key.src, p.key.dst);
  std::swap(p.key.src_port, p.key.dst_port);
  for (int i = 0; i < 6; i++) std::swap(p.key.src_mac[i], p.key.dst_mac[i]);
  p.sec = sec;
  return p;
}

inline KjPacketKey at(KjPacketKey p, uint64_t sec) {
  p.sec = sec;
  return p;
}

// Find-or-create; the flow or nullptr.
inline KjFlow *account(KjTable *t, const KjPacketKey &p, unsigned *direction = nullptr,
                       int *created = nullptr) {
  unsigned d = 0;
  int c = 0;
  KjFlow *f = kj_account_packet(t, &p, &d, &c);
  if (direction != nullptr) *direction = d;
  if (created != nullptr) *created = c;
  return f;
}

}  // namespace kjtest
