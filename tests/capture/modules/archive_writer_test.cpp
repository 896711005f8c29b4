// The recorder's stand-in byte by byte: its files are checked against the
// byte tables by hand here, without the reader.
#include <gtest/gtest.h>
#include <snappy-c.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "CommandOutput.h"
#include "FrameBuilder.h"
#include "PcapFile.h"
#include "TempDir.h"

namespace {

using testsupport::Bytes;

Bytes slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Reads n bytes, at most 8, as a little-endian number, which keeps the checks independent of the
// host's byte order.
uint64_t le(const Bytes &b, size_t at, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; i++) v |= uint64_t(b[at + i]) << (8 * i);
  return v;
}

std::string writer() { return std::string(TARVEX_BINARY_DIR) + "/tests/archive/tarvex-archive-writer"; }

struct WriterFiles : ::testing::Test {
  testsupport::TempDir dir{"awriter"};
  std::string pcap = dir.file("in.pcap");
  Bytes plain;
  void SetUp() override {
    using namespace testsupport;
    // A QinQ-tagged TCP frame and a GRE tunnel carrying IPv6 UDP.
    std::vector<PcapRecord> records(2);
    records[0].data = cat({eth(0x8100), vlanTag(0xABC, 0x8100), vlanTag(0x123, 0x0800),
                           testsupport::ipv4(6, 0x0A000001, 0x0A000002), testsupport::tcp(1234, 80)});
    records[0].seconds = 1000;
    records[0].micros = 5;
    records[1].data = cat({eth(0x0800), testsupport::ipv4(47, 0x0B000001, 0x0B000002), gre(0, 0x86DD),
                           testsupport::ipv6(17, v6(7), v6(8)), testsupport::udp(53, 5353)});
    records[1].seconds = 1003;
    records[1].micros = 9;
    ASSERT_TRUE(writePcap(pcap, 1, records));
    plain = slurp(pcap);
  }
  // Returns the file the writer made. After the program name is put in front, args[3] is the
  // output path, so callers must give command, input and output in that order before the options.
  Bytes run(std::vector<std::string> args) {
    args.insert(args.begin(), writer());
    int status = -1;
    testsupport::commandOutput(args, &status);
    EXPECT_EQ(status, 0);
    return slurp(args[3]);
  }
};

TEST_F(WriterFiles, CompressedPcapLayout) {
  Bytes c = run({"cpcap", pcap, dir.file("o.cpcap"), "--chunk", "50", "--codecs", "0,2"});
  EXPECT_EQ(le(c, 0, 4), 0xa1b2d15cu);
  EXPECT_EQ(le(c, 4, 4), 1u);
  EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + 24, c.begin() + 8));
  EXPECT_EQ(le(c, 32, 8), plain.size());
  // Chunks needed, rounded up: a stream of 120 bytes would give (120 + 49) / 50 = 3, the last of
  // them 20 bytes long. The 24-byte pcap header is stored apart and is not part of the stream.
  size_t stream = plain.size() - 24, count = (stream + 49) / 50;
  ASSERT_EQ(le(c, 60, 4), count);
  size_t at = 64 + 8 * count;
  for (size_t i = 0; i < count; i++) {
    uint64_t e = le(c, 64 + 8 * i, 8);
    // Each 8-byte entry packs the codec into bits 0 to 3, the stored size into bits 4 to 31 and
    // the unpacked length into the bits from 36 up. No offset is read: at finds each chunk by
    // adding up the stored sizes.
    uint32_t codec = e & 0xf, stored = uint32_t(e >> 4) & 0xfffffff, len = uint32_t(e >> 36);
    EXPECT_EQ(codec, i % 2 ? 2u : 0u);
    EXPECT_EQ(len, std::min<size_t>(50, stream - 50 * i));
    Bytes chunk(len);
    if (codec == 0) {
      ASSERT_EQ(stored, len);
      std::memcpy(chunk.data(), &c[at], len);
    } else {
      size_t n = len;
      ASSERT_EQ(snappy_uncompress(reinterpret_cast<const char *>(&c[at]), stored,
                                  reinterpret_cast<char *>(chunk.data()), &n),
                SNAPPY_OK);
      ASSERT_EQ(n, len);
    }
    EXPECT_TRUE(std::equal(chunk.begin(), chunk.end(), plain.begin() + long(24 + 50 * i)));
    at += stored;
  }
  // The last chunk must end exactly at the end of the file.
  EXPECT_EQ(at, c.size());
}

TEST_F(WriterFiles, IndexVersion7Extended) {
  Bytes x = run({"index", pcap, dir.file("o.idx"), "--version", "7", "--type", "1", "--ts", "ns", "--devices",
                 "--bitmaps", "0x14f"});
  EXPECT_EQ(le(x, 0, 4), 0x4372d15cu);
  EXPECT_EQ(le(x, 4, 4), 7u);
  EXPECT_EQ(le(x, 8, 4), 1u);
  EXPECT_EQ(le(x, 12, 4), 0u);
  EXPECT_EQ(le(x, 16, 8), plain.size());
  EXPECT_EQ(le(x, 36, 4), 2u * 57);
  EXPECT_EQ(le(x, 40, 4), 1000u);
  EXPECT_EQ(le(x, 48, 4), 1003u);
  EXPECT_EQ(le(x, 56, 4), 0x1ffu);
  // Three bitmaps of 8192 bytes, one of 131072, one of 32 and a last one of 8192, which the bit
  // checks at the end find by the same sums; the records follow them.
  EXPECT_EQ(le(x, 68, 4), 8192u * 3 + 131072 + 32 + 8192);
  ASSERT_EQ(x.size(), 72 + le(x, 68, 4) + 2 * 57);
  const uint8_t *r = &x[72 + le(x, 68, 4)];
  // Record 0: QinQ TCP.
  EXPECT_EQ(le(x, size_t(r - x.data()), 2), le(plain, 24 + 8, 4));  // captured length
  EXPECT_EQ(r[2] & 0xf, 2);
  EXPECT_EQ(r[4], 6);
  // 0xABC and 0x123 share three bytes: BC, then 3A with the outer tag's top digit in the low half
  // and the inner tag's last digit in the high half, then 12.
  EXPECT_EQ(r[5], 0xBC);                       // outer VLAN low byte
  EXPECT_EQ(r[6], 0x0A | (0x3 << 4));          // outer bits 8-11, inner bits 0-3
  EXPECT_EQ(r[7], 0x12);                       // inner bits 4-11
  EXPECT_EQ(0, std::memcmp(r + 8, "\x04\xd2\x00\x50", 4));
  EXPECT_EQ(0, std::memcmp(r + 12, "\x0a\x00\x00\x01\x0a\x00\x00\x02", 8));
  EXPECT_EQ(le(x, size_t(r - x.data()) + 20, 2), 1u);    // L7 master
  EXPECT_EQ(le(x, size_t(r - x.data()) + 22, 2), 100u);  // L7 application
  EXPECT_EQ(r[24] & 0xf, 0);                             // no tunnel
  EXPECT_EQ(le(x, size_t(r - x.data()) + 46, 4), 1000u);
  EXPECT_EQ(le(x, size_t(r - x.data()) + 50, 4), 5000u);  // microseconds as nanoseconds
  EXPECT_EQ(le(x, size_t(r - x.data()) + 54, 2), 1u);
  EXPECT_EQ(r[56], 1);
  // Record 1: GRE outer IPv4 with L4 47, inner IPv6 UDP.
  const uint8_t *s = r + 57;
  EXPECT_EQ(s[2] & 0xf, 2);
  EXPECT_EQ(s[4], 47);
  EXPECT_EQ(s[24] & 0xf, 4);
  EXPECT_EQ(s[26], 17);
  EXPECT_EQ(0, std::memcmp(s + 30, "\x00\x35\x14\xe9", 4));
  EXPECT_EQ(0, std::memcmp(s + 34, "\x00\x00\x00\x07\x00\x00\x00\x08", 8));
  EXPECT_EQ(le(x, size_t(s - x.data()) + 54, 2), 2u);
  EXPECT_EQ(s[56], 2);
  // Bitmaps: MAC, port, /24, host, L7, device pair in that order.
  const uint8_t *b = &x[72];
  // Bit k is bit k % 8 of byte k / 8, lowest first; port 1234 is bit 2 of byte 154.
  auto bit = [](const uint8_t *m, uint32_t k) { return (m[k / 8] >> (k % 8)) & 1; };
  EXPECT_TRUE(bit(b, 0x0001) && bit(b, 0x0002));
  EXPECT_TRUE(bit(b + 8192, 1234) && bit(b + 8192, 80) && !bit(b + 8192, 53));
  EXPECT_TRUE(bit(b + 16384, 0x0000) && !bit(b + 16384, 0x0001));
  EXPECT_TRUE(bit(b + 24576, 0x00001) && bit(b + 24576, 0x00002));
  EXPECT_TRUE(bit(b + 24576 + 131072, 1) && bit(b + 24576 + 131072, 100) && bit(b + 24576 + 131072, 101));
  EXPECT_TRUE(bit(b + 24576 + 131072 + 32, 1 * 256 + 1) && bit(b + 24576 + 131072 + 32, 2 * 256 + 2));
}

TEST_F(WriterFiles, IndexVersion5Basic) {
  Bytes x = run({"index", pcap, dir.file("o.idx"), "--version", "5", "--type", "0", "--ts", "us"});
  EXPECT_EQ(le(x, 4, 4), 5u);
  EXPECT_EQ(le(x, 56, 4), 0x010u);
  ASSERT_EQ(x.size(), 72u + 2 * 28);
  const uint8_t *r = &x[72];
  EXPECT_EQ(r[2], 2);
  EXPECT_EQ(r[3], 6);
  // Here each tag has a 16-bit field to itself, unlike the packing in version 7.
  EXPECT_EQ(le(x, 72 + 4, 2), 0xABCu);
  EXPECT_EQ(le(x, 72 + 6, 2), 0x123u);
  EXPECT_EQ(le(x, 72 + 20, 4), 1000u);
  // With --ts us the fraction stays at 5, where the nanosecond index holds 5000.
  EXPECT_EQ(le(x, 72 + 24, 4), 5u);
  // LZF and snappy record blocks: stored size in the header, block after it.
  for (const char *codec : {"1", "2"}) {
    Bytes y = run({"index", pcap, dir.file("c.idx"), "--version", "5", "--record-codec", codec});
    EXPECT_EQ(le(y, 12, 4), uint64_t(codec[0] - '0'));
    // Only the stored block follows the 72-byte header, and the size before packing, 40, is two
    // records of 20 bytes: without --ts the 8 bytes of timestamp are absent from the 28.
    EXPECT_EQ(y.size(), 72 + le(y, 32, 4));
    EXPECT_EQ(le(y, 36, 4), 40u);
  }
}

}  // namespace
