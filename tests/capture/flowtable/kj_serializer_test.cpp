// The stand-in library's serializer through the binding's calls: the same
// records, blocks and keys read back from JSON and from TLV, documents
// handed out mid-record, and the digest.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KjExportMessages.h"
#include "KjTestUtil.h"

namespace {

using namespace testsupport;

class KjSerializer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    kjtest::useStandin();
    ASSERT_EQ(kj_xandri_load_library(), 0);
  }
};

// Ends its library object in the destructor, so it must not be copied. The constructor uses EXPECT
// because ASSERT returns from the function, which a constructor does not allow.
struct Serializer {
  XandriSerializer *s = nullptr;
  explicit Serializer(int format) { EXPECT_EQ(kj_xandri_init_serializer(&s, format), 0); }
  ~Serializer() { kj_xandri_term_serializer(s); }
};

// Can be called at any point, even with blocks or a record open, and the serializer can be written
// to afterwards. Any format other than JSON is read as TLV. A decoding error fails the test but
// still returns the records read so far.
std::vector<KjRecord> decode(XandriSerializer *s, int format) {
  uint32_t n = 0;
  const char *b = kj_xandri_serializer_get_buffer(s, &n);
  std::vector<KjRecord> out;
  std::string error;
  bool ok = format == XANDRI_SERIALIZATION_JSON
                ? decodeKjJson(b, n, &out, &error)
                : decodeKjTlv(reinterpret_cast<const uint8_t *>(b), n, &out, &error);
  EXPECT_TRUE(ok) << error;
  return out;
}

TEST_F(KjSerializer, RecordsBlocksAndKeysInBothFormats) {
  // Everything is compared as text: numeric keys and values in decimal, and a key inside blocks
  // with the block names in front, as in "iface.inner.deep". The dot in "47219.118" is part of the
  // key itself and comes from no block.
  const std::vector<KjRecord> want = {
      {{"8", "198.18.0.1"}, {"2", "18446744073709551615"}, {"4294967295", "4294967295"},
       {"name", "quote \" back \\ tab \t end"}, {"iface.speed", "10000"},
       {"iface.inner.deep", "1"}, {"after", "x"}},
      {{"47219.118", "7.0"}, {"empty", ""}},
  };
  for (int format : {XANDRI_SERIALIZATION_JSON, XANDRI_SERIALIZATION_TLV}) {
    SCOPED_TRACE(format == XANDRI_SERIALIZATION_JSON ? "json" : "tlv");
    Serializer z(format);
    XandriSerializer *s = z.s;
    EXPECT_EQ(kj_xandri_serialize_uint32_string(s, 8, "198.18.0.1"), 0);
    EXPECT_EQ(kj_xandri_serialize_uint32_uint64(s, 2, UINT64_MAX), 0);
    EXPECT_EQ(kj_xandri_serialize_uint32_uint32(s, UINT32_MAX, UINT32_MAX), 0);
    EXPECT_EQ(kj_xandri_serialize_string_string(s, "name", "quote \" back \\ tab \t end"), 0);
    EXPECT_EQ(kj_xandri_serialize_start_of_block(s, "iface"), 0);
    EXPECT_EQ(kj_xandri_serialize_string_uint32(s, "speed", 10000), 0);
    EXPECT_EQ(kj_xandri_serialize_start_of_block(s, "inner"), 0);
    EXPECT_EQ(kj_xandri_serialize_string_uint64(s, "deep", 1), 0);
    // Handed out with two blocks open: a whole document all the same.
    EXPECT_EQ(decode(s, format).size(), 1u);
    EXPECT_EQ(kj_xandri_serialize_end_of_block(s), 0);
    EXPECT_EQ(kj_xandri_serialize_end_of_block(s), 0);
    // The refused call must leave the document as it was, since the keys written next still have
    // to land in the first record.
    EXPECT_EQ(kj_xandri_serialize_end_of_block(s), -1) << "no block open";
    EXPECT_EQ(kj_xandri_serialize_string_string(s, "after", "x"), 0);
    EXPECT_EQ(kj_xandri_serialize_end_of_record(s), 0);
    // The second record is never ended, yet the hand-out below must include it.
    EXPECT_EQ(kj_xandri_serialize_string_string(s, "47219.118", "7.0"), 0);
    EXPECT_EQ(kj_xandri_serialize_string_string(s, "empty", ""), 0);
    EXPECT_EQ(decode(s, format), want);
    // Handing out twice changes nothing; a reset empties the document.
    EXPECT_EQ(decode(s, format), want);
    EXPECT_EQ(kj_xandri_reset_serializer(s), 0);
    EXPECT_TRUE(decode(s, format).empty());
    // After the reset the serializer is used again without a new init, and nothing of the earlier
    // records may show up.
    EXPECT_EQ(kj_xandri_serialize_uint32_uint32(s, 5, 0), 0);
    EXPECT_EQ(decode(s, format), (std::vector<KjRecord>{{{"5", "0"}}}));
  }
}

// Pins the layout itself, which a decoder with a matching mistake would not notice. Block and
// record are left open on purpose, so the closing brackets in the JSON and the last bytes of the
// TLV come from the hand-out. In the TLV the numbers 8 and 5 take four bytes, highest first, and
// each string follows a two-byte length, as in 0, 1, 'b'.
TEST_F(KjSerializer, ExactBytes) {
  Serializer j(XANDRI_SERIALIZATION_JSON), t(XANDRI_SERIALIZATION_TLV);
  for (XandriSerializer *s : {j.s, t.s}) {
    kj_xandri_serialize_uint32_uint32(s, 8, 5);
    kj_xandri_serialize_start_of_block(s, "b");
    kj_xandri_serialize_string_string(s, "k", "v");
  }
  uint32_t n = 0;
  const char *b = kj_xandri_serializer_get_buffer(j.s, &n);
  EXPECT_EQ(std::string(b, n), "[{\"8\":5,\"b\":{\"k\":\"v\"}}]");
  // b and n are reused, so the JSON has to be compared before this call.
  b = kj_xandri_serializer_get_buffer(t.s, &n);
  const std::vector<uint8_t> tlv = {'X', 1, 0x11, 0, 0, 0, 8, 0, 0, 0, 5, 0x24, 0, 1, 'b',
                                    0x23, 0, 1, 'k', 0, 1, 'v', 0xE0, 0xF0};
  EXPECT_EQ(std::vector<uint8_t>(b, b + n), tlv);
}

TEST_F(KjSerializer, Sha256) {
  struct {
    std::string text;
    const char *hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (const auto &c : cases) {
    uint8_t d[32];
    ASSERT_EQ(kj_xandri_sha256(reinterpret_cast<const uint8_t *>(c.text.data()), c.text.size(), d), 0);
    // 64 digits and a terminator. Each snprintf writes two digits and a zero byte that the next
    // one overwrites; the last zero lands at index 64.
    char hex[65];
    for (int i = 0; i < 32; i++) snprintf(hex + 2 * i, 3, "%02x", d[i]);
    EXPECT_STREQ(hex, c.hex) << c.text;
  }
}

}  // namespace
