// Unaligned loads and stores of header fields inside a frame.
#pragma once

#include <cstdint>
#include <cstring>

// 16-bit big-endian field as a host value.
inline uint16_t loadBe16(const uint8_t *p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

// A host value in the order of a 16-bit field kept in wire order (htons, as a
// constant).
constexpr uint16_t wireOrder16(uint16_t v) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  return v;
#else
  return static_cast<uint16_t>((v >> 8) | (v << 8));
#endif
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
