/* Big-endian reads of packet bytes, alignment-free. */
#ifndef ZORVIK_WIRE_H
#define ZORVIK_WIRE_H

#include <stdint.h>

static inline uint16_t zorvik_rd16(const uint8_t *p) {
  return (uint16_t)((uint16_t)p[0] << 8 | p[1]);
}

static inline uint32_t zorvik_rd32(const uint8_t *p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

#endif /* ZORVIK_WIRE_H */
