// The recorder-archive reader against archives from the recorder's
// stand-in: block codecs, compressed pcap access, index reading, digests,
// record match, the bitmap tests, and a table of damaged files.
#include <gtest/gtest.h>
#include <liblzf/lzf.h>
#include <snappy-c.h>

#include <arpa/inet.h>
#include <cerrno>
#include <random>

#include "ArchiveTestUtil.h"
#include "SyntheticFrames.h"
#include "TempDir.h"

using namespace archivetest;

namespace {

// The length n goes in as the capacity of out and comes back as the number of bytes written, so
// the buffer starts at snappy's worst case and is trimmed afterwards. The tests need the exact
// length, because trailing bytes would be part of the block.
Bytes snappyBlock(const Bytes &plain) {
  size_t n = snappy_max_compressed_length(plain.size());
  Bytes out(n);
  snappy_compress(reinterpret_cast<const char *>(plain.data()), plain.size(), reinterpret_cast<char *>(out.data()),
                  &n);
  out.resize(n);
  return out;
}

// lzf_compress returns the compressed length, or 0 when the output does not fit. The 64 spare
// bytes leave room for input that grows a little.
Bytes lzfBlock(const Bytes &plain) {
  Bytes out(plain.size() + 64);
  out.resize(lzf_compress(plain.data(), unsigned(plain.size()), out.data(), unsigned(out.size())));
  return out;
}

TEST(BrollaDecompress, CodecsAndDamage) {
  Bytes plain(5000);
  // Values run from 0 to 83 in steps held for three bytes and start again every 251 bytes: i = 250
  // gives 83, i = 251 gives 0. The repeats give both codecs something to compress.
  for (size_t i = 0; i < plain.size(); i++) plain[i] = uint8_t(i % 251 / 3);
  Bytes lzf = lzfBlock(plain), sn = snappyBlock(plain);
  // One buffer serves all cases, and only c.capacity tells the decoder how much of it may be used.
  // Its 0x104000 bytes are 1064960. The varint 0x81 0x80 0x41 in the table announces 1 + (65 <<
  // 14) = 1064961, one byte more, so that case sits just past the limit.
  Bytes dst(0x104000);
  struct Case {
    const char *name;
    uint32_t codec;
    Bytes src;
    size_t capacity;
    // Either the decoded length or a negative code. A stored or snappy block that is too large for
    // the buffer gives -6, while LZF gives -3 both for a short buffer and for cut input. An
    // unknown codec gives -5.
    long want;
  } cases[] = {
      {"stored", 0, plain, plain.size(), long(plain.size())},
      {"stored too small", 0, plain, plain.size() - 1, -6},
      {"lzf", 1, lzf, plain.size(), long(plain.size())},
      {"lzf too small", 1, lzf, plain.size() - 1, -3},
      {"lzf cut", 1, Bytes(lzf.begin(), lzf.begin() + 40), plain.size(), -3},
      {"snappy", 2, sn, plain.size(), long(plain.size())},
      {"snappy empty", 2, {}, 100, -3},
      {"snappy unterminated varint", 2, {0x80, 0x80}, 100, -3},
      {"snappy oversize varint", 2, {0xff, 0xff, 0xff, 0xff, 0xff, 0x01}, 100, -3},
      {"snappy length past 32 bits", 2, {0xff, 0xff, 0xff, 0xff, 0x1f}, 100, -3},
      {"snappy announces more than the buffer", 2, {0x81, 0x80, 0x41}, 0x104000, -6},
      {"snappy cut", 2, Bytes(sn.begin(), sn.begin() + 40), plain.size(), -3},
      {"codec 3", 3, plain, plain.size(), -5},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The capture is taken per case, so that a message can be tied to the case that printed it.
    testing::internal::CaptureStderr();
    long got = brolla_decompress(c.codec, c.src.data(), c.src.size(), dst.data(), c.capacity);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, c.want);
    if (c.want > 0) {
      EXPECT_TRUE(std::equal(plain.begin(), plain.end(), dst.begin()));
    }
    // Only the snappy size refusal prints this text. The stored block that does not fit returns
    // the same -6 without it.
    EXPECT_EQ(err.find("Buffer too small") != std::string::npos, c.codec == 2 && c.want == -6);
  }
  // Every flipped byte of a block decodes, or is refused, inside the buffer.
  for (uint32_t codec : {1u, 2u}) {
    const Bytes &good = codec == 1 ? lzf : sn;
    for (size_t i = 0; i < good.size(); i++) {
      Bytes bad = good;
      bad[i] ^= uint8_t(0x5a);
      // The buffer is exactly as long as the plain data, with no slack, so a memory checker can
      // see a write of even one byte too many.
      Bytes out(plain.size());
      testing::internal::CaptureStderr();
      long got = brolla_decompress(codec, bad.data(), bad.size(), out.data(), out.size());
      testing::internal::GetCapturedStderr();
      // Only the code and the length are checked. A flipped literal byte can still decode to the
      // full length with different contents, which is a valid outcome here.
      EXPECT_TRUE(got == -3 || got == -6 || (got >= 0 && size_t(got) <= out.size())) << codec << " " << i;
    }
  }
}

// A compressed pcap of hand-sized records: each record 16 + caplen bytes.
struct SmallArchive {
  // The directory must stay declared before the paths, since members are initialised in
  // declaration order and both paths are built from it.
  testsupport::TempDir dir{"cpcap"};
  std::string pcap = dir.file("in.pcap"), cpcap = dir.file("in.cpcap");
  // Position of each record header in the uncompressed pcap, which is the offset that
  // cpcap_read_at takes.
  std::vector<size_t> offsets;
  Bytes plain;
  void make(const std::vector<size_t> &caplens, size_t chunk, const std::string &codecs) {
    std::vector<testsupport::PcapRecord> records;
    for (size_t i = 0; i < caplens.size(); i++) {
      testsupport::PcapRecord r;
      r.data = Bytes(caplens[i], uint8_t(0x30 + i));
      r.seconds = 1700000000 + int64_t(i);
      records.push_back(r);
    }
    ASSERT_TRUE(testsupport::writePcap(pcap, 1, records));
    ASSERT_EQ(runWriter({"cpcap", pcap, cpcap, "--chunk", std::to_string(chunk), "--codecs", codecs}), "");
    plain = readBytes(pcap);
    offsets.clear();
    // Records begin after the 24-byte pcap file header, and each takes 16 bytes of record header
    // plus its data. Lengths 60, 50 and 40 give the offsets 24, 100 and 166.
    size_t at = 24;
    for (size_t c : caplens) {
      offsets.push_back(at);
      at += 16 + c;
    }
  }
};

// Holds a buffered reader for one scope and closes it in the destructor, so it is also released
// when an ASSERT returns from the test early. The second argument 0 asks for the buffered kind;
// the unbuffered case below passes 1.
struct Reader {
  BrollaCompressedPcapReader *r;
  explicit Reader(const std::string &path) : r(brolla_compressed_pcap_open(path.c_str(), 0)) {}
  ~Reader() { brolla_compressed_pcap_close(r); }
};

TEST(CompressedPcap, RecordsAtTheirOffsetsAcrossChunks) {
  SmallArchive a;
  // Chunk 86: the second record's header starts 10 bytes before the first
  // chunk ends; record 3 spans three chunks and is refused.
  a.make({60, 50, 40, 300, 30}, 86, "012");
  Reader rd(a.cpcap);
  ASSERT_NE(rd.r, nullptr);
  const uint8_t *rec = nullptr, *data = nullptr;
  ASSERT_EQ(cpcap_read_at(rd.r, 24, &rec, &data), 0);
  // The first record lies wholly in the first chunk, so the result points straight into the
  // decoded chunk and no copy is made.
  EXPECT_EQ(rec, rd.r->chunk_buffer);
  EXPECT_EQ(data, rd.r->chunk_buffer + 16);
  // The first record takes 16 + 60 = 76 bytes, so the second starts at 100. It crosses a chunk
  // border and therefore has to come back joined together in the side buffer.
  ASSERT_EQ(cpcap_read_at(rd.r, 24 + 76, &rec, &data), 0);
  EXPECT_EQ(rec, rd.r->side_buffer);
  // 66 is the 16-byte record header plus 50 captured bytes. Comparing the whole range checks the
  // bytes on both sides of the join.
  EXPECT_TRUE(std::equal(rec, rec + 66, a.plain.begin() + 100));
  ASSERT_EQ(cpcap_read_at(rd.r, a.offsets[2], &rec, &data), 0);
  EXPECT_TRUE(std::equal(rec, rec + 56, a.plain.begin() + long(a.offsets[2])));
  EXPECT_EQ(cpcap_read_at(rd.r, a.offsets[3], &rec, &data), BROLLA_CPCAP_NO_NEXT);
  // Offset 23 is still inside the pcap file header, where no record can start. The next call uses
  // the file length, the first offset after the last byte, and gets a different code.
  EXPECT_EQ(cpcap_read_at(rd.r, 23, &rec, &data), BROLLA_CPCAP_BAD_OFFSET);
  EXPECT_EQ(cpcap_read_at(rd.r, a.plain.size(), &rec, &data), BROLLA_CPCAP_PAST_END);
  // A record that ends exactly at the end of its chunk.
  SmallArchive b;
  // The first record is 16 + 70 = 86 bytes and fills its chunk exactly, so the second begins at
  // the start of the next chunk, at offset 110. The 1016-byte third record cannot fit in two
  // chunks of 86.
  b.make({70, 20, 1000, 5}, 86, "2");
  Reader rb(b.cpcap);
  for (size_t off : b.offsets) {
    int rc = cpcap_read_at(rb.r, off, &rec, &data);
    // The refusal must not spoil the reader: the loop goes on with the same one, and the small
    // record after the refused one must still be read.
    if (off == b.offsets[2]) {
      EXPECT_EQ(rc, BROLLA_CPCAP_NO_NEXT);
      continue;
    }
    ASSERT_EQ(rc, 0) << off;
    uint32_t caplen;
    // The captured length is the third 32-bit word of a pcap record header. It is copied out
    // because rec need not be aligned.
    std::memcpy(&caplen, rec + 8, 4);
    EXPECT_TRUE(std::equal(rec, rec + 16 + caplen, b.plain.begin() + long(off))) << off;
  }
}

TEST(CompressedPcap, EdgeFiles) {
  testsupport::TempDir dir("cpcapedge");
  // A file without chunks: -9 for every offset.
  Bytes empty(64, 0);
  uint32_t magic = 0xa1b2d15c, one = 1;
  // Apart from these two words the 64-byte header stays zero, which includes the chunk count at
  // byte 60.
  std::memcpy(&empty[0], &magic, 4);
  std::memcpy(&empty[4], &one, 4);
  writeBytes(dir.file("empty.cpcap"), empty);
  Reader e(dir.file("empty.cpcap"));
  ASSERT_NE(e.r, nullptr);
  const uint8_t *rec, *data;
  for (uint64_t off : {24ull, 100ull, 1ull << 40}) EXPECT_EQ(cpcap_read_at(e.r, off, &rec, &data), -9);

  SmallArchive a;
  // The three records take 76 + 77 + 78 = 231 bytes and so fit in one chunk. Codec 0 stores it
  // unchanged, which lets the next case edit a record header directly in the file.
  a.make({60, 61, 62}, 4096, "0");
  Bytes file = readBytes(a.cpcap);
  // Captured length 0x4001 in a stored chunk: -99 and the message.
  Bytes big = file;
  uint32_t caplen = 0x4001;
  // Byte 80 of the file: 64 bytes of header, 8 for the single chunk-table entry, then 8 into the
  // first record header. 0x4001 is one above the largest captured length the reader accepts.
  std::memcpy(&big[64 + 8 + 8], &caplen, 4);
  writeBytes(dir.file("big.cpcap"), big);
  {
    Reader r(dir.file("big.cpcap"));
    testing::internal::CaptureStderr();
    EXPECT_EQ(cpcap_read_at(r.r, 24, &rec, &data), -99);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Invalid caplen 16385 [offset: 0]\n");
  }
  // Codec 3 in the table: the chunk does not decode, -8.
  Bytes codec3 = file;
  // The low four bits of a table entry hold the codec. The upper four bits of this byte belong to
  // the length that follows and are kept.
  codec3[64] = uint8_t((codec3[64] & 0xf0) | 3);
  writeBytes(dir.file("codec3.cpcap"), codec3);
  {
    Reader r(dir.file("codec3.cpcap"));
    EXPECT_EQ(cpcap_read_at(r.r, 24, &rec, &data), -8);
  }
  // Unbuffered readers: chunks into the caller's buffer, read_at refused.
  BrollaCompressedPcapReader *u = brolla_compressed_pcap_open(a.cpcap.c_str(), 1);
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(cpcap_read_at(u, 24, &rec, &data), -8);
  Bytes buf(0x104000);
  // The whole capture is in one chunk, so the first call returns everything but the 24-byte file
  // header. The second call then finds the end and gives -10, and rewinding makes the chunk
  // readable again.
  EXPECT_EQ(brolla_compressed_pcap_next_chunk(u, buf.data(), buf.size()), long(a.plain.size() - 24));
  EXPECT_TRUE(std::equal(a.plain.begin() + 24, a.plain.end(), buf.begin()));
  EXPECT_EQ(brolla_compressed_pcap_next_chunk(u, buf.data(), buf.size()), -10);
  brolla_compressed_pcap_rewind(u);
  EXPECT_GT(brolla_compressed_pcap_next_chunk(u, buf.data(), buf.size()), 0);
  uint8_t global[24];
  // The pcap file header is not part of any chunk and is fetched on its own.
  brolla_compressed_pcap_header(u, global);
  EXPECT_TRUE(std::equal(global, global + 24, a.plain.begin()));
  brolla_compressed_pcap_close(u);
  // Sequential reading gives every record in order.
  Reader s(a.cpcap);
  size_t n = 0;
  while (brolla_compressed_pcap_next_record(s.r, &rec, &data) == 1) {
    // Checked before a.offsets is indexed, so surplus records fail the test instead of reading
    // past the vector. The count after the loop catches missing ones.
    ASSERT_LT(n, a.offsets.size());
    EXPECT_EQ(0, std::memcmp(rec, &a.plain[a.offsets[n]], 16));
    n++;
  }
  EXPECT_EQ(n, a.offsets.size());
}

TEST(CompressedPcap, ToPcapFileAndStandardOutput) {
  testsupport::TempDir dir("topcap");
  std::string pcap = dir.file("in.pcap");
  ASSERT_TRUE(writeSyntheticPcap(pcap, 3, 300));
  for (const char *codecs : {"0", "1", "2", "0,1,2"}) {
    std::string c = dir.file("x.cpcap"), out = dir.file("out.pcap");
    ASSERT_EQ(runWriter({"cpcap", pcap, c, "--chunk", "4096", "--codecs", codecs}), "");
    EXPECT_EQ(brolla_compressed_pcap_to_pcap(c.c_str(), out.c_str()), 0);
    EXPECT_EQ(readBytes(out), readBytes(pcap)) << codecs;
    int status = -1;
    // The name "-" sends the pcap to standard output. The comparison covers the whole output, so a
    // stray message printed there would fail it as well.
    std::string stdoutBytes = testsupport::commandOutput({readerPath(), "to-pcap", c, "-"}, &status);
    EXPECT_EQ(status, 0);
    Bytes want = readBytes(pcap);
    EXPECT_EQ(stdoutBytes, std::string(want.begin(), want.end())) << codecs;
  }
  EXPECT_EQ(brolla_compressed_pcap_to_pcap(dir.file("none.cpcap").c_str(), dir.file("o").c_str()), -1);
  // The file left by the last pass of the loop is a good archive, so the -4 below can only come
  // from the output path, whose parent directory does not exist.
  std::string c = dir.file("x.cpcap");
  EXPECT_EQ(brolla_compressed_pcap_to_pcap(c.c_str(), dir.file("no/such/dir").c_str()), -4);
}

// Reads every record the archive has at each offset; any outcome must be
// 0 with a record inside the decoded bytes, or a defined negative code.
void readAllRecords(const std::string &path, const std::vector<size_t> &offsets) {
  BrollaCompressedPcapReader *r = brolla_compressed_pcap_open(path.c_str(), 0);
  if (!r) {
    // When opening fails, the reader's own negative code is left in errno, not a system error
    // number.
    EXPECT_TRUE(errno == -2 || errno == -1 || errno == -3) << errno;
    return;
  }
  for (size_t off : offsets) {
    const uint8_t *rec = nullptr, *data = nullptr;
    int rc = cpcap_read_at(r, off, &rec, &data);
    if (rc != 0) {
      EXPECT_TRUE(rc == -1 || rc == -8 || rc == -9 || rc == -99) << rc;
      continue;
    }
    uint32_t caplen;
    std::memcpy(&caplen, rec + 8, 4);
    ASSERT_LE(caplen, 0x4000u);
    ASSERT_EQ(data, rec + 16);
    // A record joined from two chunks lies outside chunk_buffer, so the bounds below do not apply
    // to it.
    if (rec == r->side_buffer) continue;
    ASSERT_GE(rec, r->chunk_buffer);
    // The record must end within the bytes that were really decoded, not merely within the buffer,
    // which may hold older data behind them.
    ASSERT_LE(rec + 16 + caplen, r->chunk_buffer + r->decoded_len);
  }
  std::string out = path + ".plain";
  // The same file also goes through the converter, which walks the chunks in sequence. A failure
  // to create the output, -4, is not accepted, because the path lies beside the input.
  int rc = brolla_compressed_pcap_to_pcap(path.c_str(), out.c_str());
  EXPECT_TRUE(rc == 0 || rc == -1 || rc == -2 || rc == -3) << rc;
  brolla_compressed_pcap_close(r);
}

TEST(CompressedPcap, DamagedFilesGiveCodesAndStayInsideTheirBytes) {
  SmallArchive a;
  // The records add up to 2540 bytes, so chunks of 512 make several blocks and the three codecs
  // all get used. The 1216-byte record is longer than two chunks, which keeps the refusal path in
  // play too.
  a.make({60, 300, 45, 1200, 90, 33, 700}, 512, "1,2,0");
  Bytes good = readBytes(a.cpcap);
  std::string bad = a.dir.file("bad.cpcap");
  // One capture spans the whole test, since googletest allows only one stderr capture at a time.
  // readAllRecords must therefore not start its own.
  testing::internal::CaptureStderr();
  // Each header field.
  struct Field {
    size_t at, len;
  } fields[] = {{0, 4}, {4, 4}, {32, 8}, {60, 4}};
  for (const Field &f : fields)
    for (uint64_t value : {0ull, 1ull, 0xffffffffull, 0x7fffffffffffffffull}) {
      Bytes b = good;
      // Only f.len bytes are copied. On a little-endian machine a 4-byte field gets the low half,
      // so the largest value acts as 0xffffffff there and only the 8-byte field at 32 sees it in
      // full.
      std::memcpy(&b[f.at], &value, f.len);
      writeBytes(bad, b);
      readAllRecords(bad, a.offsets);
    }
  // Each chunk-table entry: codec, stored and decoded lengths.
  uint32_t count;
  // Taken from the undamaged file, as it bounds the table loop and marks where the chunk data
  // begins.
  std::memcpy(&count, &good[60], 4);
  for (uint32_t i = 0; i < count; i++)
    for (uint64_t mask : {0xfull, 0xffffff0ull, 0xfffffff000000000ull, 0x10ull, 0x1000000000ull}) {
      Bytes b = good;
      uint64_t entry;
      std::memcpy(&entry, &b[64 + 8 * i], 8);
      // The first three masks invert the codec and the two length fields entirely. The last two
      // flip just the lowest bit of each length, giving a value off by one: a stored length of 100
      // becomes 101.
      entry ^= mask;
      std::memcpy(&b[64 + 8 * i], &entry, 8);
      writeBytes(bad, b);
      readAllRecords(bad, a.offsets);
    }
  // Truncation at every offset.
  for (size_t len = 0; len < good.size(); len++) {
    writeBytes(bad, Bytes(good.begin(), good.begin() + long(len)));
    readAllRecords(bad, a.offsets);
  }
  // Flipped bytes in the LZF, snappy and stored chunks.
  for (size_t at = 64 + 8 * size_t(count); at < good.size(); at++) {
    Bytes b = good;
    b[at] ^= 0xa5;
    writeBytes(bad, b);
    readAllRecords(bad, a.offsets);
  }
  testing::internal::GetCapturedStderr();
}

// ---- Index files ----------------------------------------------------------

struct IndexFixture : ::testing::Test {
  // As in SmallArchive, the directory has to be initialised before the paths that are built from
  // it.
  testsupport::TempDir dir{"bidx"};
  std::string pcap = dir.file("dump.pcap"), idx = dir.file("dump.pcap.idx");
  int64_t size = 0;
  // Writes a new capture and builds its index, replacing those of an earlier call. The size must
  // be taken after the capture is written, because read passes it on and an index whose dump size
  // differs is refused.
  void make(const IndexVariant &v, unsigned seed = 1, size_t count = 200) {
    ASSERT_TRUE(writeSyntheticPcap(pcap, seed, count));
    size = int64_t(readBytes(pcap).size());
    ASSERT_EQ(runWriter(v.args(pcap, idx)), "");
  }
  // Loads whatever is at idx at the time of the call, so a test can overwrite that file with
  // damaged bytes and read again. make has to run first, or size is still 0.
  int read(LoadedIndex &li, const TeskarTree *tree = nullptr, const BrollaHashFilter *hash = nullptr) {
    return loadIndex(li, idx, pcap, size, tree, hash);
  }
};

TEST_F(IndexFixture, HeadersFromRecordsEqualTheBuildersInEveryVariant) {
  ASSERT_TRUE(writeSyntheticPcap(pcap, 5, 400));
  checkIndexVariants(dir.path(), pcap,
                     {"tcp", "udp", "icmp", "not tcp", "host 198.18.1.2", "src host 198.19.0.3",
                      "net 198.18.2.0/24", "port 53", "tcp dst port 81", "udp and src port 1025",
                      "ip6 host 2001::a", "ip6 and udp port 53", "host 198.18.0.1 or port 82"});
}

TEST_F(IndexFixture, SizesVersionsAndWindows) {
  make({7, 1, "us", true, 0, 0, 0});
  {
    LoadedIndex li;
    ASSERT_EQ(read(li), 0);
    EXPECT_EQ(li.index.record_size, 57u);
  }
  make({5, 0, "none", false, 0, 0, 0});
  LoadedIndex li;
  ASSERT_EQ(read(li), 0);
  EXPECT_EQ(li.index.record_size, 20u);
  Bytes file = readBytes(idx);
  uint32_t first, last;
  // The header keeps the first and last packet times as whole seconds at bytes 40 and 48, while
  // the windows below are in nanoseconds.
  std::memcpy(&first, &file[40], 4);
  std::memcpy(&last, &file[48], 4);
  BrollaDumpFile dump{};
  std::snprintf(dump.path, sizeof(dump.path), "%s", pcap.c_str());
  dump.size = size;
  struct Window {
    // Both ends are inclusive, and the last second counts in full because its fraction is not
    // known. With last = 100, a start of 101000000000 is still accepted and 101000000001 is
    // refused.
    uint64_t start, end;
    int ok, out;
  } windows[] = {
      {1, uint64_t(first) * 1000000000ull, 0, 0},
      {1, uint64_t(first) * 1000000000ull - 1, -1, 1},
      {(uint64_t(last) + 1) * 1000000000ull, ~0ull, 0, 0},
      {(uint64_t(last) + 1) * 1000000000ull + 1, ~0ull, -1, 1},
  };
  for (const Window &w : windows) {
    // A fresh index for each window, freed after a refusal as well as after a success. The out
    // flag tells a file outside the window from one that failed to read.
    BrollaIndex index{};
    std::snprintf(index.path, sizeof(index.path), "%s", idx.c_str());
    int out = 0;
    EXPECT_EQ(brolla_read_index(&index, &dump, w.start, w.end, &out, nullptr, nullptr), w.ok);
    EXPECT_EQ(out, w.out);
    brolla_index_free(&index);
  }
}

// Record bytes made by hand for the digest cases the writer does not make.
TEST(BrollaDigest, HandMadeRecords) {
  uint8_t r[64] = {};
  TeskarPacketHeader h;
  // Version 7, digest type 2.
  r[2] = 0xf2;  // high bits are not the type
  r[4] = 6;
  r[8] = 0x12, r[9] = 0x34, r[10] = 0x00, r[11] = 0x50;
  r[12] = 10, r[13] = 1, r[14] = 2, r[15] = 3;
  r[16] = 10, r[19] = 9;
  ASSERT_EQ(brolla_digest_to_header(&h, r, 0, 7, 0), 1);
  EXPECT_EQ(h.outer.eth_type, 0x0800);
  EXPECT_EQ(h.outer.ip_version, 4);
  EXPECT_EQ(h.outer.l4_protocol, 6);
  EXPECT_EQ(ntohs(h.outer.src_port), 0x1234);
  EXPECT_EQ(ntohs(h.outer.dst_port), 80);
  EXPECT_EQ(0, std::memcmp(h.outer.src, "\x0a\x01\x02\x03", 4));
  // Digest type 5: the record test leaves it to BPF.
  r[2] = 5;
  TeskarTree *tree = teskar_tree_from_text("tcp", nullptr);
  testing::internal::CaptureStderr();
  // The result 2 means that the record cannot decide and the packet itself must be filtered. An
  // unknown index type is an error, -1, and a null tree matches with 1.
  EXPECT_EQ(brolla_record_match(tree, r, 0, 7, 0), 2);
  EXPECT_EQ(brolla_record_match(tree, r, 2, 7, 0), -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Invalid packet digest type 5"), std::string::npos);
  EXPECT_NE(err.find("Invalid index type 2"), std::string::npos);
  EXPECT_EQ(brolla_record_match(nullptr, r, 0, 7, 0), 1);
  // Version 5, IPv6 with L4: each port from its own field.
  std::memset(r, 0, sizeof(r));
  r[2] = 4;
  r[3] = 17;
  // The bytes 04 00 are source port 1024 and 00 35 destination port 53. The two differ so that a
  // swap or a port read twice would show.
  r[8] = 0x04, r[9] = 0x00, r[10] = 0x00, r[11] = 0x35;
  ASSERT_EQ(brolla_digest_to_header(&h, r, 0, 5, 0), 1);
  EXPECT_EQ(h.outer.eth_type, 0x86DD);
  EXPECT_EQ(ntohs(h.outer.src_port), 1024);
  EXPECT_EQ(ntohs(h.outer.dst_port), 53);
  teskar_tree_release(tree);
}

// Tunnels matched under indexes of both types, interleaved: each record
// follows its own index's type, whatever was read last.
TEST_F(IndexFixture, InnerMatchingFollowsEachRecordsIndexType) {
  std::string idx0 = dir.file("t0.idx"), idx1 = dir.file("t1.idx");
  ASSERT_TRUE(writeSyntheticPcap(pcap, 9, 300));
  size = int64_t(readBytes(pcap).size());
  // The two variants differ only in the index type, so any difference in the match results comes
  // from that.
  IndexVariant v0{7, 0, "none", false, 0, 0, 0}, v1{7, 1, "none", false, 0, 0, 0};
  ASSERT_EQ(runWriter(v0.args(pcap, idx0)), "");
  ASSERT_EQ(runWriter(v1.args(pcap, idx1)), "");
  LoadedIndex l0, l1;
  ASSERT_EQ(loadIndex(l0, idx0, pcap, size), 0);
  ASSERT_EQ(loadIndex(l1, idx1, pcap, size), 0);
  TeskarTree *tree = teskar_tree_from_text("inner proto 17", nullptr);
  ASSERT_NE(tree, nullptr);
  std::vector<Frame> frames = pcapFrames(pcap);
  size_t tunnelled = 0, matched1 = 0;
  for (size_t i = 0; i < frames.size(); i++) {
    TeskarPacketHeader built;
    teskar_header_from_frame(frames[i].data.data(), frames[i].header.caplen, frames[i].header.len, &built);
    int inner = built.inner.l4_protocol == 17;
    // Record i belongs to frame i. The type 1 index must agree with the header built from the
    // frame, while the type 0 index answers 1 for each record, even where the inner protocol is
    // not 17.
    EXPECT_EQ(brolla_record_match(tree, l1.index.records + i * l1.index.record_size, 1, 7, 0), inner) << i;
    EXPECT_EQ(brolla_record_match(tree, l0.index.records + i * l0.index.record_size, 0, 7, 0), 1) << i;
    tunnelled += built.inner.eth_type != 0;
    matched1 += inner;
  }
  // Without tunnels or inner UDP in the synthetic capture the loop would prove nothing, so both
  // must occur.
  EXPECT_GT(tunnelled, 0u);
  EXPECT_GT(matched1, 0u);
  EXPECT_EQ(teskar_match_switches() & TESKAR_MATCH_INNER, unsigned(TESKAR_MATCH_INNER));
  teskar_tree_release(tree);
}

TEST(BrollaIndexClass, ClassOfTrees) {
  struct Case {
    const char *filter;
    int want;
  } cases[] = {
      {"host 1.2.3.4", 2},          {"net 1.2.3.0/24", 2},       {"net 1.2.0.0/16", 1},
      {"ether host 00:11:22:33:44:55", 1}, {"ip6 host 2001::1", 2}, {"ip6 net 2001::/64", 1},
      {"vlan 5", 1},                {"port 53", 2},              {"portrange 1-10", 1},
      {"tcp", 2},                   {"l7proto 7", 2},            {"device 1 and interface 2", 2},
      {"mpls 3", 0},                {"host 1.2.3.4 and mpls 3", 0}, {"not port 53", 2},
  };
  for (const Case &c : cases) {
    TeskarTree *tree = teskar_tree_from_text(c.filter, nullptr);
    ASSERT_NE(tree, nullptr) << c.filter;
    // The starting value 9 makes a class 2 filter fail unless the call really stores 0.
    uint32_t code = 9;
    EXPECT_EQ(brolla_tree_index_check(tree, &code), c.want) << c.filter;
    EXPECT_EQ(code == 0, c.want == 2) << c.filter;
    teskar_tree_release(tree);
  }
}

// Bitmaps set by hand: the cases where a careless test would rule out a
// file holding a match.
TEST(BrollaBitmaps, NeverRuleOutAPossibleMatch) {
  // Each size is the number of possible keys divided by 8: 65536 ports need 8192 bytes, 20-bit
  // host keys need 131072, and 256 by 256 device and interface pairs need 8192 again.
  Bytes mac(8192), port(8192), net24(8192), host(131072), l7(32), pair(8192);
  // Bit k sits in byte k / 8 at position k % 8, lowest bit first. Port 53 is bit 5 of byte 6, and
  // device 1 with interface 3 is key 259.
  auto set = [](Bytes &b, uint32_t k) { b[k / 8] |= uint8_t(1u << (k % 8)); };
  set(pair, 1 * 256 + 3);
  set(pair, 2 * 256 + 4);
  set(port, 53);
  set(host, 0x10203 & 0xfffff);
  set(net24, 0x0102);
  set(l7, 7);
  BrollaBitmaps b{mac.data(), port.data(), net24.data(), host.data(), l7.data(), pair.data()};
  struct Case {
    const char *filter;
    int want;
  } cases[] = {
      {"(device 2 or device 1) and interface 3", 1},
      {"(device 1 or device 2) and interface 3", 1},
      {"device 1 and interface 4", 0},
      {"device 2 and interface 4", 1},
      {"device 3", 0},
      {"interface 4", 1},
      {"inner host 9.9.9.9", 1},
      {"host 9.9.9.9", 0},
      {"host 0.1.2.3", 1},
      {"net 0.1.2.0/24", 1},
      {"net 9.9.9.0/24", 0},
      {"net 9.0.0.0/8", 1},
      {"portrange 50-60", 1},
      {"portrange 54-60", 0},
      {"port 53 and host 9.9.9.9", 0},
      {"port 54 or host 0.1.2.3", 1},
      {"not host 9.9.9.9", 1},
      {"l7proto 7", 1},
      {"l7proto 8", 0},
      {"vlan 4", 1},
  };
  for (const Case &c : cases) {
    TeskarTree *tree = teskar_tree_from_text(c.filter, nullptr);
    ASSERT_NE(tree, nullptr) << c.filter;
    EXPECT_EQ(brolla_bitmaps_match(tree, &b) != 0, c.want) << c.filter;
    teskar_tree_release(tree);
  }
  // Hash filters: hosts without a host bitmap may match.
  BrollaHashFilter *hf = brolla_hash_filter_new();
  brolla_hash_filter_add_host(hf, 0x09090909);
  // Only the port bitmap is present. A missing bitmap says nothing about the hosts, so the host
  // entry may still match.
  BrollaBitmaps noHost{nullptr, port.data(), nullptr, nullptr, nullptr, nullptr};
  EXPECT_NE(brolla_hash_filter_bitmaps_match(hf, &noHost), 0);
  EXPECT_EQ(brolla_hash_filter_bitmaps_match(hf, &b), 0);
  brolla_hash_filter_add_flow(hf, 0x00010203, 0x00010203, 53, 53, 17);
  EXPECT_NE(brolla_hash_filter_bitmaps_match(hf, &b), 0);
  brolla_hash_filter_free(hf);
  hf = brolla_hash_filter_new();
  brolla_hash_filter_add_flow(hf, 1, 2, 80, 81, 6);
  // Neither port 80 nor 81 is set, so the port bitmap alone is enough to refuse the flow.
  EXPECT_EQ(brolla_hash_filter_bitmaps_match(hf, &noHost), 0);
  brolla_hash_filter_free(hf);
}

TEST_F(IndexFixture, HashFilterRecordsAndBitmaps) {
  make({7, 0, "none", false, 0x00a, 0, 0});
  std::vector<Frame> frames = pcapFrames(pcap);
  BrollaHashFilter *hf = brolla_hash_filter_new();
  TeskarPacketHeader first{};
  for (const Frame &f : frames) {
    teskar_header_from_frame(f.data.data(), f.header.caplen, f.header.len, &first);
    if (first.outer.eth_type == 0x0800) break;
  }
  uint32_t src;
  std::memcpy(&src, first.outer.src, 4);
  // The parsed header keeps addresses in network order, while the filter takes them in host order.
  brolla_hash_filter_add_host(hf, ntohl(src));
  LoadedIndex li;
  ASSERT_EQ(read(li, nullptr, hf), 0);
  for (size_t i = 0; i < frames.size(); i++) {
    TeskarPacketHeader h;
    teskar_header_from_frame(frames[i].data.data(), frames[i].header.caplen, frames[i].header.len, &h);
    uint32_t s, d;
    std::memcpy(&s, h.outer.src, 4);
    std::memcpy(&d, h.outer.dst, 4);
    // Only IPv4 frames may match. For others the four bytes copied above are not an IPv4 address
    // and could equal src by chance.
    int want = h.outer.eth_type == 0x0800 && (s == src || d == src);
    EXPECT_EQ(brolla_hash_filter_match(hf, li.index.records + i * li.index.record_size, 0, 7, 0), want) << i;
  }
  EXPECT_EQ(brolla_hash_filter_match(hf, li.index.records, 2, 7, 0), -1);
  brolla_hash_filter_free(hf);
  // A flow in either direction; a host nowhere in the file rules it out.
  hf = brolla_hash_filter_new();
  brolla_hash_filter_add_host(hf, 0x0a0a0a0a);
  LoadedIndex none;
  // Set to a nonzero value to show that the read clears it. A result of -1 with errno 0 means the
  // file was ruled out, as opposed to an error.
  errno = 5;
  EXPECT_EQ(read(none, nullptr, hf), -1);
  EXPECT_EQ(errno, 0);
  EXPECT_TRUE(brolla_hash_filter_has_host(hf, 0x0a0a0a0a));
  brolla_hash_filter_add_flow(hf, 1, 2, 10, 20, 6);
  EXPECT_TRUE(brolla_hash_filter_has_flow(hf, 1, 2, 10, 20, 6));
  // The lookup finds a flow only the way round it was added.
  EXPECT_FALSE(brolla_hash_filter_has_flow(hf, 2, 1, 20, 10, 6));
  brolla_hash_filter_free(hf);
}

// Over random archives and filters of exact index class: when the bitmaps
// rule a file out, no record of it matches.
TEST_F(IndexFixture, BitmapRefusalMeansNoRecordMatches) {
  // The fixed seed repeats the same random sequence, so a failure can be reproduced.
  std::mt19937 rng(77);
  auto pick = [&](uint32_t n) { return uint32_t(rng() % n); };
  auto primitive = [&]() -> std::string {
    switch (pick(7)) {
      case 0: return "host 198.18." + std::to_string(pick(5)) + "." + std::to_string(pick(8));
      case 1: return "net 198.19." + std::to_string(pick(4)) + ".0/24";
      // Two draws in three give a port from 1024 to 1031, the rest one from 53 to 82.
      case 2: return "port " + std::to_string(pick(3) ? 1024 + pick(8) : 53 + pick(30));
      case 3: return "ip6 host 2001::" + std::to_string(pick(12));
      case 4: return "device " + std::to_string(pick(6));
      case 5: return "interface " + std::to_string(pick(5));
      default: return "l7proto " + std::to_string(pick(8));
    }
  };
  size_t ruledOut = 0, kept = 0;
  for (unsigned archive = 0; archive < 12; archive++) {
    // Index type and codecs rotate with the archive number: archive 4 has type 0, record codec 1
    // and bitmap codec 2. The 5 to 34 packets keep the bitmaps sparse, so that many filters can be
    // ruled out.
    make({7, int(archive % 2), "none", true, 0x14f, int(archive % 3), int((archive + 1) % 3)}, 100 + archive,
         5 + pick(30));
    // Read without a filter, so the records are at hand even when the filtered read below refuses
    // the file.
    LoadedIndex all;
    ASSERT_EQ(read(all), 0);
    for (int f = 0; f < 60; f++) {
      std::string text = primitive();
      for (int n = pick(3); n > 0; n--) text = "(" + text + (pick(2) ? ") and (" : ") or (") + primitive() + ")";
      if (pick(5) == 0) text = "not " + text;
      TeskarTree *tree = teskar_tree_from_text(text.c_str(), nullptr);
      ASSERT_NE(tree, nullptr) << text;
      // Only class 2 filters are fit for this test, since a record match of 0 must be a definite
      // answer.
      ASSERT_EQ(brolla_tree_index_check(tree, nullptr), 2) << text;
      tree->index_class = 2;
      LoadedIndex li;
      errno = 0;
      int rc = read(li, tree);
      if (rc != 0) {
        // Any other errno would be a real read error, which must not be counted as a refusal by
        // the bitmaps.
        ASSERT_EQ(errno, 0) << text;
        ruledOut++;
        const BrollaIndexHeader &h = all.index.header;
        for (size_t at = 0; at < all.index.records_len; at += all.index.record_size)
          ASSERT_EQ(brolla_record_match(tree, all.index.records + at, h.index_type, h.version, h.flags), 0) << text;
      } else {
        kept++;
      }
      teskar_tree_release(tree);
    }
  }
  // Of the 720 filters more than 50 must fall on each side. If nothing were ruled out, the record
  // check above would never run.
  EXPECT_GT(ruledOut, 50u);
  EXPECT_GT(kept, 50u);
}

// Damaged index files: each header field, truncation at every offset and
// flipped bytes in compressed blocks are refused with a message or read
// as whole records; none ends the process.
TEST_F(IndexFixture, DamagedIndexesAreRefusedWithTheirMessage) {
  make({7, 1, "us", true, 0x14f, 2, 1}, 4, 120);
  Bytes good = readBytes(idx);
  // The messages checked below depend on the log level, which is put back to 0 once the damage
  // cases are done.
  brolla_set_log_level(1);
  struct Field {
    const char *name;
    size_t at;
    // Each case replaces one 32-bit header field in a fresh copy of the good file, so damage does
    // not add up. The odd record size 57 * 3 + 1 = 172 is one byte more than three whole records.
    uint32_t value;
    const char *message;
  } fields[] = {
      {"magic", 0, 0x12345678, "Error: invalid index version"},
      {"version 6", 4, 6, "Error: invalid index version 6\n"},
      {"type 2", 8, 2, "Invalid index type 2"},
      {"record codec 3", 12, 3, "Error: decompression failure"},
      {"record codec stored", 12, 0, "Error: index"},
      {"dump size", 16, 12345, "Error: this index does not match the pcap file"},
      {"record stored size", 32, 0x7fffffff, "Error: index too short"},
      {"record stored size short", 32, 10, "Error: decompression failure"},
      {"record size", 36, 0x7ffffff0, "Error: index too short"},
      {"record size odd", 36, 57 * 3 + 1, "Error: decompression failure"},
      {"flags 0x200", 56, 0x3ff, "Error: this index contains an unsupported bitmaps set\n"},
      {"bitmap len for 0x00f", 56, 0x0df, "Error: unexpected index bitmap len\n"},
      {"bitmap codec 3", 60, 3, "Error: bitmap decompression failure"},
      {"bitmap stored size", 64, 0x7fffffff, "Error: failure reading bitmap from index file"},
      {"bitmap stored size short", 64, 100, "Error: bitmap decompression failure"},
      {"bitmap len", 68, 155648, "Error: unexpected index bitmap len\n"},
  };
  for (const Field &f : fields) {
    SCOPED_TRACE(f.name);
    Bytes b = good;
    std::memcpy(&b[f.at], &f.value, 4);
    writeBytes(idx, b);
    LoadedIndex li;
    testing::internal::CaptureStderr();
    EXPECT_EQ(read(li), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(f.message), std::string::npos) << err;
    // A refused index must not leave a record buffer behind.
    EXPECT_EQ(li.index.records, nullptr);
  }
  // Whole records only.
  {
    Bytes b = readBytes(idx);
    // Records are stored uncompressed here, because with a codec the wrong length would already
    // fail as a decompression error and never reach the test for whole records.
    IndexVariant stored{5, 0, "none", false, 0, 0, 0};
    ASSERT_EQ(runWriter(stored.args(pcap, idx)), "");
    b = readBytes(idx);
    uint32_t len;
    std::memcpy(&len, &b[36], 4);
    // With 20-byte records a length of 2400 becomes 2399, which leaves 19 bytes over after 119
    // records.
    len -= 1;
    std::memcpy(&b[36], &len, 4);
    writeBytes(idx, b);
    LoadedIndex li;
    testing::internal::CaptureStderr();
    EXPECT_EQ(read(li), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("partial record"), std::string::npos);
  }
  // Truncation at every offset, and flipped bytes in the snappy record block
  // and the LZF bitmap block.
  auto check = [&](const Bytes &b) {
    writeBytes(idx, b);
    LoadedIndex li;
    testing::internal::CaptureStderr();
    int rc = read(li);
    std::string err = testing::internal::GetCapturedStderr();
    if (rc == 0) {
      ASSERT_EQ(li.index.records_len % li.index.record_size, 0u);
    } else {
      ASSERT_FALSE(err.empty());
      ASSERT_EQ(li.index.records, nullptr);
    }
  };
  for (size_t len = 0; len < good.size(); len++) check(Bytes(good.begin(), good.begin() + long(len)));
  // The header ends at byte 72, after the bitmap length at 68. Its fields have their own cases
  // above.
  for (size_t at = 72; at < good.size(); at++) {
    Bytes b = good;
    b[at] ^= 0x3c;
    check(b);
  }
  brolla_set_log_level(0);
  // The bitmap failure refuses the index in a program too: it lives on.
  Bytes b = good;
  uint32_t codec = 3;
  std::memcpy(&b[60], &codec, 4);
  writeBytes(idx, b);
  int status = -1;
  // Runs the reader as a separate process. Exit status 1 together with the printed line shows that
  // it reported the refusal and ended normally, and window 0 that the time range was not the
  // reason.
  std::string out = testsupport::commandOutput({readerPath(), "index", idx, pcap}, &status);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out, "refused errno 22 window 0\n");
}

}  // namespace
