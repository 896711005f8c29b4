#include "SipHash.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

// Vectors of the SipHash-2-4 reference: key 00..0f, message 00..(n-1).
TEST(SipHash, ReferenceVectors) {
  SipKey key{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
  uint8_t message[64];
  for (int i = 0; i < 64; i++) message[i] = uint8_t(i);
  EXPECT_EQ(sipHash24(key, message, 0), 0x726fdb47dd0e0e31ULL);
  EXPECT_EQ(sipHash24(key, message, 1), 0x74f839c593dc67fdULL);
  EXPECT_EQ(sipHash24(key, message, 15), 0xa129ca6149be45e5ULL);
}

// The 1-3 variant shares the code with other round counts: it differs from
// 2-4 and depends on every input byte and the length.
TEST(SipHash, OneThreeVariantMixesEveryByte) {
  SipKey key{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
  uint8_t message[36] = {};
  EXPECT_NE(sipHash13(key, message, 12), sipHash24(key, message, 12));
  EXPECT_NE(sipHash13(key, message, 12), sipHash13(key, message, 13));
  uint64_t base = sipHash13(key, message, 36);
  for (int i = 0; i < 36; i++) {
    message[i] ^= 1;
    EXPECT_NE(sipHash13(key, message, 36), base) << i;
    message[i] ^= 1;
  }
  SipKey other{key.k0 + 1, key.k1};
  EXPECT_NE(sipHash13(other, message, 36), base);
}

TEST(SipHash, RandomKeysDiffer) {
  SipKey a = SipKey::random(), b = SipKey::random();
  EXPECT_FALSE(a.k0 == b.k0 && a.k1 == b.k1);
}

}  // namespace
