// SipHash: a keyed 64-bit hash for tables whose keys come from the network,
// so that nobody without the key can choose colliding keys. SipHash-2-4 is
// the reference variant; hash tables use SipHash-1-3, the common choice
// against hash flooding at half the rounds. Inline: the flow table calls it
// per packet with fixed lengths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

struct SipKey {
  uint64_t k0;
  uint64_t k1;

  // A key from the kernel's random source.
  static SipKey random();
};

namespace siphash_detail {

inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

inline uint64_t load64le(const uint8_t *p) {
  uint64_t v;
  memcpy(&v, p, sizeof v);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap64(v);
#endif
  return v;
}

struct State {
  uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }

  template <int kRounds>
  void absorb(uint64_t m) {
    v3 ^= m;
    for (int i = 0; i < kRounds; i++) round();
    v0 ^= m;
  }
};

}  // namespace siphash_detail

// SipHash with kCompression rounds per block and kFinal closing rounds.
template <int kCompression, int kFinal>
inline uint64_t sipHash(const SipKey &key, const void *data, size_t length) {
  using namespace siphash_detail;
  const uint8_t *p = static_cast<const uint8_t *>(data);
  State s{key.k0 ^ 0x736f6d6570736575ULL, key.k1 ^ 0x646f72616e646f6dULL,
          key.k0 ^ 0x6c7967656e657261ULL, key.k1 ^ 0x7465646279746573ULL};
  size_t whole = length & ~static_cast<size_t>(7);
  for (size_t i = 0; i < whole; i += 8) s.absorb<kCompression>(load64le(p + i));

  // Last block: the remaining bytes and the length in the top byte.
  uint64_t last = static_cast<uint64_t>(length) << 56;
  for (size_t i = 0; i < (length & 7); i++) last |= static_cast<uint64_t>(p[whole + i]) << (8 * i);
  s.absorb<kCompression>(last);

  s.v2 ^= 0xff;
  for (int i = 0; i < kFinal; i++) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

inline uint64_t sipHash24(const SipKey &key, const void *data, size_t length) {
  return sipHash<2, 4>(key, data, length);
}

inline uint64_t sipHash13(const SipKey &key, const void *data, size_t length) {
  return sipHash<1, 3>(key, data, length);
}
