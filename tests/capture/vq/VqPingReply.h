// Answers for an address that only a test holds: ARP and echo requests
// turned into their replies in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vqtest {

inline uint16_t sum16(const uint8_t *p, size_t n) {
  uint32_t s = 0;
  for (size_t i = 0; i + 1 < n; i += 2) s += (uint32_t)p[i] << 8 | p[i + 1];
  if (n & 1) s += (uint32_t)p[n - 1] << 8;
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  return static_cast<uint16_t>(~s);
}

// Turns an ARP request for ip or an echo request to ip into its reply in
// place; false for anything else.
inline bool makeReply(uint8_t *f, uint32_t len, uint32_t ip, const uint8_t mac[6]) {
  if (len < 42) return false;
  uint8_t ipb[4];
  memcpy(ipb, &ip, 4);
  if (f[12] == 0x08 && f[13] == 0x06 && f[21] == 1 && memcmp(f + 38, ipb, 4) == 0) {
    memcpy(f, f + 6, 6);
    memcpy(f + 6, mac, 6);
    f[21] = 2;
    uint8_t senderMac[6], senderIp[4];
    memcpy(senderMac, f + 22, 6);
    memcpy(senderIp, f + 28, 4);
    memcpy(f + 22, mac, 6);
    memcpy(f + 28, ipb, 4);
    memcpy(f + 32, senderMac, 6);
    memcpy(f + 38, senderIp, 4);
    return true;
  }
  if (f[12] != 0x08 || f[13] != 0x00 || f[23] != 1 || memcmp(f + 30, ipb, 4) != 0) return false;
  size_t ihl = (f[14] & 15u) * 4;
  uint8_t *icmp = f + 14 + ihl;
  size_t icmpLen = ((size_t)f[16] << 8 | f[17]) - ihl;
  if (icmp[0] != 8 || 14 + ihl + icmpLen > len) return false;
  memcpy(f, f + 6, 6);
  memcpy(f + 6, mac, 6);
  uint8_t src[4];
  memcpy(src, f + 26, 4);
  memcpy(f + 26, f + 30, 4);
  memcpy(f + 30, src, 4);
  icmp[0] = 0;
  icmp[2] = icmp[3] = 0;
  uint16_t c = sum16(icmp, icmpLen);
  icmp[2] = c >> 8, icmp[3] = c & 0xFF;
  return true;
}

}  // namespace vqtest
