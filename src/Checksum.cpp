/*
 * Computes Internet checksums and writes them into the IPv4, UDP and TCP headers of a raw frame.
 * The frame is parsed into a PacketInfo first, and the layer found there decides which headers are
 * touched. Each fixer zeroes its field, chains partial sums through the initial argument of
 * computeChecksum, and stores the complement. Without force a field that is not zero is kept.
 */
#include "Checksum.h"

#include "PacketInfo.h"
#include "WireBytes.h"

// Returns the folded sum without complementing it, so that it can seed the next call. An odd last
// byte counts as the high half of a word: 12 34 56 (hex) gives 0x1234 + 0x5600 = 0x6834.
uint32_t computeChecksum(const void *data, size_t length, uint32_t initial) {
  const uint8_t *p = static_cast<const uint8_t *>(data);
  uint64_t sum = initial;
  size_t i = 0;
  for (; i + 1 < length; i += 2) sum += static_cast<uint32_t>((p[i] << 8) | p[i + 1]);
  if (i < length) sum += static_cast<uint32_t>(p[i] << 8);
  // Folding once at the end gives the same value as folding after each word.
  while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint32_t>(sum);
}

namespace {

void storeComplement(uint8_t *field, uint32_t sum) {
  storeBe16(field, static_cast<uint16_t>(~sum));
}

void fixIpv4Header(uint8_t *ip, bool force) {
  if (!force && loadWire16(ip + 10) != 0) return;
  ip[10] = 0;
  ip[11] = 0;
  // The low nibble of the first byte counts 32-bit words: 5 means 20 bytes, and larger values take
  // in the options.
  storeComplement(ip + 10, computeChecksum(ip, 4u * (ip[0] & 0x0F), 0));
}

void fixUdp(PacketInfo &pi, bool force) {
  uint8_t *udp = pi.udpHeader;
  if (!force && loadWire16(udp + 6) != 0) return;
  udp[6] = 0;
  udp[7] = 0;
  if (pi.ipVersion != 6) return;  // optional over IPv4: left zero
  // The pseudo-header's length and protocol number go in as plain numbers; the addresses follow in
  // the next call.
  uint32_t sum = loadBe16(udp + 4) + 17u;
  // One read of 32 bytes covers both addresses, so the destination must lie directly behind the
  // source.
  sum = computeChecksum(pi.srcAddr, 32, sum);
  sum = computeChecksum(pi.frame + pi.payloadOffset, pi.payloadLength(), sum);
  sum = computeChecksum(udp, 8, sum);
  uint16_t value = static_cast<uint16_t>(~sum);
  // Zero in this field means "no checksum", so a computed zero is sent as 0xFFFF, its equal in
  // one's complement.
  storeBe16(udp + 6, value == 0 ? 0xFFFF : value);
}

void fixTcp(PacketInfo &pi, bool force) {
  uint8_t *tcp = pi.tcpHeader;
  if (!force && loadWire16(tcp + 16) != 0) return;
  tcp[16] = 0;
  tcp[17] = 0;
  uint32_t sum = pi.l4Length + 6u;
  sum = computeChecksum(pi.srcAddr, pi.ipVersion == 4 ? 8 : 32, sum);
  sum = computeChecksum(pi.frame + pi.payloadOffset, pi.payloadLength(), sum);
  // The distance from l4Offset to payloadOffset is the TCP header with its options.
  sum = computeChecksum(tcp, pi.payloadOffset - pi.l4Offset, sum);
  storeComplement(tcp + 16, sum);
}

}  // namespace

void fixChecksums(uint8_t *frame, uint16_t length, bool force) {
  PacketInfo pi{};
  pi.length = length;
  pi.frame = frame;
  pi.parse();
  if (pi.layer < 3) return;
  if (pi.ipVersion == 4) fixIpv4Header(pi.ipv4Header, force);
  if (pi.layer != 4) return;
  if (pi.protocol == 17 && pi.udpHeader != nullptr) {
    fixUdp(pi, force);
  } else if (pi.protocol == 6 && pi.tcpHeader != nullptr) {
    fixTcp(pi, force);
  }
}
