/* The 19-byte timestamp trailer that timestamping taps append: local-time
 * seconds at bytes 2-5 and nanoseconds at 6-9 of the last 19 bytes,
 * big-endian, with the signature 0xAF 0x12 at bytes 11-12. */
#include "vq/vq_internal.h"

#define TRAILER19_SIZE 19u

static uint32_t be32(const uint8_t *p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

uint32_t zorvik_vq_parse_trailer19(const uint8_t *packet, uint32_t len, uint32_t *sec, uint32_t *nsec) {
  *sec = 0;
  *nsec = 0;
  if (len < TRAILER19_SIZE)
    return 0;
  const uint8_t *t = packet + len - TRAILER19_SIZE;
  if (t[11] != 0xAF || t[12] != 0x12)
    return 0;
  *sec = be32(t + 2);
  *nsec = be32(t + 6);
  return TRAILER19_SIZE;
}
