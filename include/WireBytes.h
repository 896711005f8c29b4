// Unaligned loads and stores of header fields inside a frame.
#pragma once

#include <cstdint>
#include <cstring>

// 16-bit big-endian field as a host value.
inline uint16_t loadBe16(const uint8_t *p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

// 16-bit field kept in wire order.
inline uint16_t loadWire16(const uint8_t *p) {
  uint16_t v;
  memcpy(&v, p, sizeof v);
  return v;
}

inline void storeBe16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
