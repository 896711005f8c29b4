// Numbered frames for the vendor modules' veth tests: a local experimental
// EtherType, the sequence number after it and a body that depends on it.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace seqframes {

constexpr uint16_t kTestType = 0x88B5;
inline const uint8_t kDst[6] = {0x02, 0, 0, 0, 0, 0xAA}, kSrc[6] = {0x02, 0, 0, 0, 0, 0xBB};

inline std::vector<uint8_t> seqFrame(uint32_t seq, size_t size, const uint8_t dst[6] = kDst,
                                     const uint8_t src[6] = kSrc) {
  std::vector<uint8_t> f(size);
  std::memcpy(f.data(), dst, 6);
  std::memcpy(f.data() + 6, src, 6);
  f[12] = kTestType >> 8;
  f[13] = kTestType & 0xFF;
  for (int i = 0; i < 4; i++) f[14 + i] = uint8_t(seq >> (24 - 8 * i));
  for (size_t i = 18; i < size; i++) f[i] = uint8_t(seq * 7 + i);
  return f;
}

// The frame's number, or -1 when it is not one of these.
inline int64_t seqOf(const uint8_t *f, size_t len) {
  if (len < 18 || (f[12] << 8 | f[13]) != kTestType) return -1;
  return int64_t(uint32_t(f[14]) << 24 | f[15] << 16 | f[16] << 8 | f[17]);
}

}  // namespace seqframes
