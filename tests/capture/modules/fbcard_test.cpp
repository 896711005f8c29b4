// The "fbcard" module over the stand-in Fiberblaze library: device names,
// ring records and chunks, the transmit areas, filters, statistics, link
// speed, clock, listing, the release at close and the library loading.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "FbcardTestUtil.h"
#include "ForkedChild.h"
#include "TempDir.h"

namespace {

using fbcardtest::FbcardTest;
using fbcardtest::ipFrame;
using fbcardtest::priv;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// fcntl with F_GETFD fails on a number that is not open, so this counts without opening anything
// itself, as a listing of /proc would. Numbers from 1024 up are not looked at.
int openDescriptors() {
  int n = 0;
  for (int fd = 0; fd < 1024; fd++)
    if (fcntl(fd, F_GETFD) != -1) n++;
  return n;
}

// The module's open on a bare handle, as the core calls it.
int moduleOpen(const char *device, std::string *err) {
  ZorvikHandle h;
  // The handle is built by hand with only the fields the open is given here; socket_fd starts at
  // -1, meaning none, and has to be -1 again at the end whether the open succeeded or not.
  std::memset(&h, 0, sizeof(h));
  h.socket_fd = -1;
  h.caplen = 1536;
  h.device_name = const_cast<char *>(device);
  CaptureStderr();
  int rc = zorvik_fbcard_open(&h);
  *err = GetCapturedStderr();
  // Only a successful open is closed. The two checks below hold for both outcomes: a refused open
  // must leave nothing behind for the caller to release.
  if (rc == 0) h.ops.close(&h);
  EXPECT_EQ(h.socket_fd, -1) << device;
  EXPECT_EQ(h.module_private, nullptr) << device;
  return rc;
}

TEST_F(FbcardTest, DeviceNamesGiveRingIndexAndPort) {
  // A word of a letter and digits gives the ring index from the digits and leaves the port at 0; a
  // word of digits alone gives both, so 17 is ring 17 and port 17.
  struct Case {
    const char *word;
    int ring, port;
  } cases[] = {{"a00", 0, 0}, {"b12", 12, 0}, {"3", 3, 3}, {"a01", 1, 0}, {"17", 17, 17}};
  for (const Case &c : cases) {
    ZorvikHandle *h = open(std::string("fbcard:0:") + c.word, 0, ZORVIK_SOCKET_SEND_AND_RECV, false);
    ASSERT_NE(h, nullptr) << c.word;
    EXPECT_EQ(priv(h)->ring_index, c.ring) << c.word;
    EXPECT_EQ(priv(h)->port, c.port) << c.word;
    EXPECT_STREQ(priv(h)->ring_name, c.word);
    EXPECT_EQ(priv(h)->card_number, 0);
  }
}

TEST_F(FbcardTest, BadNamesAndMissingCardsAreRefusedWithoutLeaks) {
  const std::string usage1 = "[FB] Invalid card name format.: ";
  const std::string usage2 = "[FB] RX Use fbcard:<card_id>:<group name and prb/ring id>. Example: fbcard:0:a00: ";
  const std::string usage3 = "[FB] TX Use fbcard:<card_id>:<port id>. Example:  fbcard:0:0: ";
  // 96 characters are one too many for the word after the card number; the 95 of longest still
  // open.
  const std::string longWord(96, 'a');
  const std::string longest = "0:" + std::string(95, 'a');
  int before = openDescriptors();
  struct Case {
    std::string device;
    int rc;
    bool usage;
  } cases[] = {{"x:a00", -1, true}, {"0", -1, true}, {"0:", -1, true}, {"0:" + longWord, -1, true},
               {"3:a00", -1, false}, {longest, 0, false}};
  for (const Case &c : cases) {
    std::string err;
    EXPECT_EQ(moduleOpen(c.device.c_str(), &err), c.rc) << c.device;
    if (c.usage) {
      size_t a = err.find(usage1), b = err.find(usage2), d = err.find(usage3);
      EXPECT_EQ(a, 0u) << err;
      EXPECT_NE(b, std::string::npos) << err;
      EXPECT_NE(d, std::string::npos) << err;
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 3) << err;
    }
  }
  std::string err;
  EXPECT_EQ(moduleOpen("3:a00", &err), -1);
  EXPECT_NE(err.find("[FB] Unable to open card fbcard3\n"), std::string::npos) << err;
  // The second argument is the card whose open is to fail. Card 0 exists, so this takes another
  // path than the unknown card 3 above and prints an error number.
  fbfake_fail(FBFAKE_FAIL_OPEN, 0);
  EXPECT_EQ(moduleOpen("0:a00", &err), -1);
  EXPECT_NE(err.find("[FB] Error -19: card cannot be opened\n"), std::string::npos) << err;
  EXPECT_EQ(openDescriptors(), before);
  EXPECT_EQ(fbfake_open_cards(), 0);
}

TEST_F(FbcardTest, ErrorHandlerNamesSeverities) {
  ASSERT_NE(open("fbcard:0:0", 0, ZORVIK_SOCKET_SEND_AND_RECV, false), nullptr);
  // Severities 0 to 4 have names and the rest print as Unknown. -1 and 1000 lie on either side of
  // the named range, where a plain table lookup would read out of bounds.
  struct Case {
    int severity;
    const char *line;
  } cases[] = {{0, "[FB] No error 1: t\n"},      {1, "[FB] Informational 1: t\n"}, {2, "[FB] Warning 1: t\n"},
               {3, "[FB] Error 1: t\n"},         {4, "[FB] Fatal error 1: t\n"},   {5, "[FB] Unknown 1: t\n"},
               {-1, "[FB] Unknown 1: t\n"},      {1000, "[FB] Unknown 1: t\n"}};
  for (const Case &c : cases) {
    CaptureStderr();
    EXPECT_EQ(fbfake_raise(c.severity, 1, "t"), 0);
    EXPECT_EQ(GetCapturedStderr(), c.line);
  }
}

TEST_F(FbcardTest, PacketRecordsCopyAndZeroCopy) {
  int ring = fbfake_add_ring(0, "a00");
  ZorvikHandle *h = open("fbcard:0:a00");
  ASSERT_NE(h, nullptr);
  // Without ZORVIK_OPEN_VENDOR_MODE the ring is opened in packet format 0, one record per packet;
  // the chunk test expects format 5.
  FbFakeRingState st = fbfake_ring_state(0, ring);
  EXPECT_EQ(st.packet_format, 0);
  EXPECT_EQ(st.timestamp_format, 1);
  EXPECT_EQ(st.started, 1);

  testsupport::Bytes f = ipFrame(17, 4000, 100);
  fbfake_inject_packet(0, ring, f.data(), uint16_t(f.size()), 1700000000, 123456789);
  fbfake_inject_packet(0, ring, f.data(), uint16_t(f.size()), 5, 999);

  uint8_t buf[2048];
  uint8_t *p = buf;
  ZorvikPacketHeader hdr;
  // Filled with 0xEE so that a field the receive leaves unwritten, such as hash, cannot pass as
  // zero.
  std::memset(&hdr, 0xEE, sizeof(hdr));
  ASSERT_EQ(zorvik_recv(h, &p, 60, &hdr, 0), 1);
  EXPECT_EQ(hdr.len, 100u);
  EXPECT_EQ(hdr.caplen, 60u);
  EXPECT_EQ(std::memcmp(buf, f.data(), 60), 0);
  EXPECT_EQ(hdr.ts_sec, 1700000000);
  EXPECT_EQ(hdr.ts_usec, 123456);
  EXPECT_EQ(hdr.timestamp_ns, 1700000000ull * 1000000000ull + 123456789ull);
  EXPECT_EQ(hdr.rx_direction, 1);
  EXPECT_EQ(hdr.if_index, 0);
  EXPECT_EQ(hdr.hash, 0u);
  EXPECT_EQ(hdr.l3_offset, 14);  // the copy is parsed
  EXPECT_EQ(hdr.l3_proto, 17);
  EXPECT_EQ(hdr.l4_src_port, 4000);
  EXPECT_EQ(fbfake_outstanding(0, ring), 1);  // held until the next receive

  // A null pointer asks for the packet in place. It then points into the ring record, past its 14
  // header bytes, so it is good only until the next receive gives the record back.
  p = nullptr;
  ASSERT_EQ(zorvik_recv(h, &p, 0, &hdr, 0), 1);
  EXPECT_EQ(p, fbfake_last_record(0, ring) + 14);
  EXPECT_EQ(hdr.caplen, 100u);
  EXPECT_EQ(hdr.ts_usec, 0);
  EXPECT_EQ(hdr.timestamp_ns, 5000000999ull);
  EXPECT_EQ(fbfake_outstanding(0, ring), 1);
  // Even a receive that finds nothing first returns the record held from the call before.
  EXPECT_EQ(zorvik_recv(h, &p, 0, &hdr, 0), 0);
  EXPECT_EQ(fbfake_outstanding(0, ring), 0);

  // The handle's capture length bounds what is handed out.
  ZorvikHandle *small = zorvik_open("fbcard:0:a00", 60, 0);
  ASSERT_NE(small, nullptr);
  handles_.push_back(small);
  fbfake_inject_packet(0, ring, f.data(), uint16_t(f.size()), 0, 0);
  ASSERT_EQ(zorvik_enable(small), 0);
  ASSERT_EQ(zorvik_recv(small, &p, 0, &hdr, 0), 1);
  EXPECT_EQ(hdr.caplen, 60u);
  EXPECT_EQ(hdr.len, 100u);
}

TEST_F(FbcardTest, MetaAndDropRecords) {
  int r0 = fbfake_add_ring(0, "a00");
  int r1 = fbfake_add_ring(0, "a01");
  ZorvikHandle *h0 = open("fbcard:0:a00");
  ZorvikHandle *h1 = open("fbcard:0:a01");
  ASSERT_NE(h0, nullptr);
  ASSERT_NE(h1, nullptr);
  testsupport::Bytes f = ipFrame(17, 1);
  struct Case {
    // Bit 0x8000 makes the count a number of lost packets, and the other bits tried here do not
    // change that. The totals run on from case to case: 7, still 7 after 0x2000, 12 with 5 more,
    // 13 with 1 more.
    uint16_t flags;
    uint32_t count;
    uint64_t drops0;  // drops ring 0 counts after the record
  } cases[] = {{0x8000, 7, 7}, {0x2000, 100, 7}, {0xA000, 5, 12}, {0x8004, 1, 13}};
  for (const Case &c : cases) {
    // Both rings get the same records, but only the handle on ring 0 adds them up; ring 1 reads
    // its own and stays at 0.
    for (int r : {r0, r1}) fbfake_inject_meta(0, r, c.flags, c.count);
    for (ZorvikHandle *h : {h0, h1}) {
      uint8_t *p = nullptr;
      ZorvikPacketHeader hdr;
      EXPECT_EQ(zorvik_recv(h, &p, 0, &hdr, 0), 0) << c.flags;  // a meta record without wait
    }
    EXPECT_EQ(priv(h0)->drops, c.drops0) << c.flags;
    EXPECT_EQ(priv(h1)->drops, 0u) << c.flags;
  }
  // With the wait flag the receive steps over meta records to the packet.
  fbfake_inject_meta(0, r0, 0x8000, 2);
  fbfake_inject_packet(0, r0, f.data(), uint16_t(f.size()), 0, 0);
  uint8_t *p = nullptr;
  ZorvikPacketHeader hdr;
  EXPECT_EQ(zorvik_recv(h0, &p, 0, &hdr, 1), 1);
  EXPECT_EQ(priv(h0)->drops, 15u);

  // The ring's own drop counter is added to the 13 + 2 seen in meta records: 1000 + 15 = 1015.
  fbfake_set_card_drops(0, r0, 1000);
  ZorvikStats s;
  ASSERT_EQ(zorvik_stats(h0, &s), 0);
  EXPECT_EQ(s.recv, 1u);
  EXPECT_EQ(s.drop, 1015u);
}

TEST_F(FbcardTest, BreakFlagEndsAWaitingReceiveWithEintr) {
  fbfake_add_ring(0, "a00");
  for (uint32_t flags : {0u, ZORVIK_OPEN_VENDOR_MODE}) {
    ZorvikHandle *h = open("fbcard:0:a00", flags);
    ASSERT_NE(h, nullptr);
    std::thread breaker([h] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      zorvik_break_recv(h);
    });
    uint8_t *p = nullptr;
    ZorvikPacketHeader hdr;
    errno = 0;
    auto start = std::chrono::steady_clock::now();
    // Calls the module's receive directly, so that its own return of 0 with errno EINTR is seen,
    // not what zorvik_recv makes of it.
    int rc = h->ops.recv(h, &p, 0, &hdr, 1);
    breaker.join();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(errno, EINTR);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // The receive clears the flag it acted on; left set, it would end the next waiting receive at
    // once.
    EXPECT_EQ(h->break_recv, 0);
    close(h);
  }
}

// Entries packed as a chunk carries them.
testsupport::Bytes packEntries(const std::vector<testsupport::Bytes> &packets, uint32_t sec = 9) {
  testsupport::Bytes out;
  for (size_t i = 0; i < packets.size(); i++) {
    // The second field is in nanoseconds and tells the entries apart: 1000, 2000 and so on. The
    // header is copied as raw bytes, so it has the layout the module reads on this host.
    FbChunkEntry e = {sec, uint32_t(1000 * (i + 1)), uint32_t(packets[i].size()), 0};
    const uint8_t *eb = reinterpret_cast<const uint8_t *>(&e);
    out.insert(out.end(), eb, eb + sizeof(e));
    out.insert(out.end(), packets[i].begin(), packets[i].end());
  }
  return out;
}

TEST_F(FbcardTest, ChunkDataOffsets) {
  int ring = fbfake_add_ring(0, "a00");
  ZorvikHandle *h = open("fbcard:0:a00", ZORVIK_OPEN_VENDOR_MODE);
  ASSERT_NE(h, nullptr);
  FbFakeRingState st = fbfake_ring_state(0, ring);
  EXPECT_EQ(st.packet_format, 5);
  EXPECT_EQ(st.timestamp_format, 1);
  const int bulk[5] = {1, 6, 0, 0, 3};
  EXPECT_EQ(std::memcmp(st.bulk, bulk, sizeof(bulk)), 0);

  // With bit 0x0004 clear, the three bits of 0x0070 choose the offset. With it set they are
  // ignored and byte1 decides: 0x20 gives 24, and 0x00, 0x40 and 0xE0 give 12. Bit 0x1000 has no
  // effect, as 0x1060 gives the same 30 as 0x0060.
  struct Case {
    uint16_t flags;
    uint8_t byte1;
    uint32_t offset;
  } cases[] = {
      {0x0000, 0, 14}, {0x0010, 0, 6},    {0x0020, 0, 18},    {0x0030, 0, 18},   {0x0040, 0, 22},
      {0x0050, 0, 26}, {0x0060, 0, 30},   {0x0070, 0, 0},     {0x0004, 0x20, 24}, {0x0004, 0x00, 12},
      {0x0004, 0x40, 12}, {0x0074, 0x20, 24}, {0x0064, 0xE0, 12}, {0x1060, 0, 30},
  };
  testsupport::Bytes data = packEntries({ipFrame(17, 1)});
  uint64_t packets = 0;
  for (const Case &c : cases) {
    EXPECT_EQ(zorvik_fbcard_chunk_data_offset(c.flags, c.byte1), c.offset) << c.flags;
    // The chunk is announced as 3 packets though the data holds one entry, so the packet count has
    // to come from the record and not from a walk over the data.
    fbfake_inject_chunk(0, ring, c.flags, c.byte1, c.offset, data.data(), uint32_t(data.size()), 3);
    void *chunk = nullptr;
    ZorvikFbcardChunkInfo info = {0, 0};
    ASSERT_EQ(zorvik_recv_chunk(h, &chunk, &info, 0), 1) << c.flags;
    EXPECT_EQ(static_cast<const uint8_t *>(chunk) - fbfake_last_record(0, ring), ptrdiff_t(c.offset)) << c.flags;
    EXPECT_EQ(info.length, data.size());
    EXPECT_EQ(info.kind, 1u);
    packets += 3;
    EXPECT_EQ(priv(h)->packets, packets);
  }
  void *chunk = nullptr;
  ZorvikFbcardChunkInfo info;
  EXPECT_EQ(zorvik_recv_chunk(h, &chunk, &info, 0), 0);
  EXPECT_EQ(fbfake_outstanding(0, ring), 0);
}

TEST_F(FbcardTest, ChunkWalkHandsOutEntriesAndStopsAtTheEnd) {
  int ring = fbfake_add_ring(0, "a00");
  ZorvikHandle *h = open("fbcard:0:a00", ZORVIK_OPEN_VENDOR_MODE);
  ASSERT_NE(h, nullptr);
  std::vector<testsupport::Bytes> first = {ipFrame(17, 1, 60), ipFrame(6, 2, 61), ipFrame(17, 3, 99)};
  testsupport::Bytes a = packEntries(first);
  // A chunk whose last entry claims more bytes than the chunk holds, one
  // whose last header is cut, and an empty one.
  testsupport::Bytes cutData = packEntries({ipFrame(17, 4, 70), ipFrame(17, 5, 70)});
  cutData.resize(cutData.size() - 10);
  testsupport::Bytes cutHeader = packEntries({ipFrame(17, 6, 70)});
  cutHeader.insert(cutHeader.end(), 8, 0x55);
  testsupport::Bytes last = packEntries({ipFrame(17, 7, 64)});
  const uint32_t off = 18;  // flags 0x0020
  fbfake_inject_chunk(0, ring, 0x0020, 0, off, a.data(), uint32_t(a.size()), 3);
  fbfake_inject_chunk(0, ring, 0x0020, 0, off, cutData.data(), uint32_t(cutData.size()), 2);
  fbfake_inject_chunk(0, ring, 0x0020, 0, off, nullptr, 0, 0);
  fbfake_inject_meta(0, ring, 0x8000, 4);
  fbfake_inject_chunk(0, ring, 0x0020, 0, off, cutHeader.data(), uint32_t(cutHeader.size()), 1);
  fbfake_inject_chunk(0, ring, 0x0020, 0, off, last.data(), uint32_t(last.size()), 1);

  std::vector<uint16_t> seen;
  uint8_t buf[2048];
  for (int i = 0; i < 6; i++) {
    // Even turns take the packet in place, odd ones copy at most 50 bytes, so both ways run over
    // the same chunks.
    uint8_t *p = (i % 2) ? buf : nullptr;
    ZorvikPacketHeader hdr;
    std::memset(&hdr, 0, sizeof(hdr));
    int rc = zorvik_recv(h, &p, (i % 2) ? 50 : 0, &hdr, 1);
    ASSERT_EQ(rc, 1) << i;
    // The source port sits at 34, after 14 bytes of Ethernet and 20 of IPv4, and is the number
    // given to ipFrame; the 50-byte copies still include it.
    seen.push_back(uint16_t(p[34] << 8 | p[35]));
    EXPECT_EQ(hdr.caplen, (i % 2) ? std::min<uint32_t>(50, hdr.len) : hdr.len);
    EXPECT_EQ(hdr.ts_sec, 9);
    EXPECT_EQ(hdr.rx_direction, 1);
    // hdr was zeroed and stays so here, even for copies: in chunk mode the packet is not parsed,
    // unlike in packet mode.
    EXPECT_EQ(hdr.l3_offset, 0);
    if (i == 0) {
      EXPECT_EQ(hdr.len, 60u);
      EXPECT_EQ(hdr.ts_usec, 1);
      EXPECT_EQ(std::memcmp(p, first[0].data(), 60), 0);
    }
  }
  // Port 5 is missing because its data is cut. After a cut entry the walk goes on with the next
  // chunk, over the empty one and the meta record, whose 4 drops are counted.
  EXPECT_EQ(seen, (std::vector<uint16_t>{1, 2, 3, 4, 6, 7}));
  EXPECT_EQ(priv(h)->drops, 4u);
  uint8_t *p = nullptr;
  ZorvikPacketHeader hdr;
  EXPECT_EQ(zorvik_recv(h, &p, 0, &hdr, 0), 0);
}

TEST_F(FbcardTest, AreasRotateAndFlushEvery8192) {
  ZorvikHandle *h = open("fbcard:0:3", 0, ZORVIK_SOCKET_SEND_ONLY);
  ASSERT_NE(h, nullptr);
  testsupport::Bytes f = ipFrame(17, 0, 64);
  for (int i = 1; i <= 8191; i++) ASSERT_EQ(zorvik_send(h, f.data(), uint32_t(f.size()), 0), 64);
  EXPECT_EQ(fbfake_flush_count(0), 0u);
  EXPECT_EQ(fbfake_queued(0), 8191u);
  ASSERT_EQ(zorvik_send(h, f.data(), uint32_t(f.size()), 0), 64);
  EXPECT_EQ(fbfake_flush_count(0), 1u);
  EXPECT_EQ(fbfake_queued(0), 0u);
  EXPECT_EQ(priv(h)->sent_since_flush, 0u);
  for (int i = 1; i <= 8191; i++) ASSERT_EQ(zorvik_send(h, f.data(), uint32_t(f.size()), 0), 64);
  EXPECT_EQ(fbfake_flush_count(0), 1u);
  // This is again the 8192nd send and also asks for a flush, and it must cause one flush, not two.
  ASSERT_EQ(zorvik_send(h, f.data(), uint32_t(f.size()), 1), 64);
  EXPECT_EQ(fbfake_flush_count(0), 2u);
  int port = -1;
  ASSERT_NE(fbfake_sent_frame(0, 0, &port, nullptr, nullptr), nullptr);
  EXPECT_EQ(port, 3);
}

TEST_F(FbcardTest, TwoAreasFillBeforeTheCardMustReportASequence) {
  ZorvikHandle *h = open("fbcard:0:0", 0, ZORVIK_SOCKET_SEND_ONLY);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(priv(h)->completion_index, 3u);
  const uint32_t perArea = FB_TX_AREA_SIZE / 1500;
  // The card stops reporting finished sequences, so no area that was filled can be taken again.
  fbfake_fail(FBFAKE_FAIL_SEQUENCE, 1);
  std::vector<testsupport::Bytes> frames;
  for (uint16_t i = 0; i < 2 * perArea + 1; i++) frames.push_back(ipFrame(17, i, 1500));
  // Two areas' worth is accepted and nothing is flushed yet; the following frame has nowhere to
  // go.
  for (uint32_t i = 0; i < 2 * perArea; i++) ASSERT_EQ(zorvik_send(h, frames[i].data(), 1500, 0), 1500) << i;
  EXPECT_EQ(fbfake_flush_count(0), 0u);
  // No free area: what is queued leaves before the refusal.
  EXPECT_EQ(zorvik_send(h, frames.back().data(), 1500, 0), -1);
  EXPECT_EQ(fbfake_flush_count(0), 1u);
  EXPECT_EQ(fbfake_queued(0), 0u);
  EXPECT_EQ(fbfake_sent_count(0), uint64_t(2 * perArea));
  EXPECT_EQ(zorvik_send(h, frames.back().data(), 1500, 0), -1);  // the card still reports nothing
  // Once the card reports, the retry finds the first area free again.
  fbfake_fail(FBFAKE_FAIL_SEQUENCE, 0);
  ASSERT_EQ(zorvik_flush_tx_packets(h), 0);
  EXPECT_EQ(zorvik_send(h, frames.back().data(), 1500, 1), 1500);
  for (uint64_t i = 0; i < fbfake_sent_count(0); i++) {
    uint32_t len = 0;
    const uint8_t *bytes = fbfake_sent_frame(0, i, nullptr, nullptr, &len);
    // The frame refused twice is sent once: after the first 2 * perArea frames the next one on the
    // card is the last of the list.
    const auto &want = frames[i < 2 * perArea ? i : frames.size() - 1];
    ASSERT_EQ(len, 1500u);
    ASSERT_EQ(std::memcmp(bytes, want.data(), 1500), 0) << i;
  }
}

TEST_F(FbcardTest, LongRunWithoutFlushFlagDeliversEveryFrameInOrder) {
  ZorvikHandle *h = open("fbcard:0:1", 0, ZORVIK_SOCKET_SEND_ONLY);
  ASSERT_NE(h, nullptr);
  // i is written as the source port, so n has to stay below 65536 for the frames to be told apart.
  // 7000 frames of 1500 bytes are 10.5 million bytes, enough to need areas again.
  const uint16_t n = 7000;
  // -1 means that no area is free yet and the frame was not taken, so the same frame is offered
  // again; the bound of 100 keeps a stuck card from looping forever.
  int refusals = 0;
  for (uint16_t i = 0; i < n; i++) {
    testsupport::Bytes f = ipFrame(17, i, 1500);
    int rc;
    while ((rc = zorvik_send(h, f.data(), 1500, 0)) == -1) ASSERT_LT(++refusals, 100);
    ASSERT_EQ(rc, 1500);
  }
  ASSERT_EQ(zorvik_flush_tx_packets(h), 0);
  ASSERT_EQ(fbfake_sent_count(0), n);
  for (uint16_t i = 0; i < n; i++) {
    const uint8_t *b = fbfake_sent_frame(0, i, nullptr, nullptr, nullptr);
    ASSERT_EQ(uint16_t(b[34] << 8 | b[35]), i);
  }
  // At least one refusal must have happened, or the run never reached the point where it has to
  // wait for an area.
  EXPECT_GT(refusals, 0);
}

TEST_F(FbcardTest, TransmitSetupFailures) {
  struct Case {
    FbFakeFailure what;
    // For FBFAKE_FAIL_AREA the value is the allocation that fails, counted from 1, so 3 leaves two
    // areas made; setting 0 later switches the failure off.
    int value;
    int rc;
    const char *message;
  } cases[] = {{FBFAKE_FAIL_CONTEXT, 1, -2, ""},
               {FBFAKE_FAIL_CHANNEL, 1, -3, ""},
               {FBFAKE_FAIL_AREA, 1, -2, "TX buffers allocation failure (0 allocated successfully)\n"},
               {FBFAKE_FAIL_AREA, 3, -2, "TX buffers allocation failure (2 allocated successfully)\n"},
               {FBFAKE_FAIL_AREA, 4, -2, "TX buffers allocation failure (3 allocated successfully)\n"}};
  for (const Case &c : cases) {
    fbfake_fail(c.what, c.value);
    ZorvikHandle *h = open("fbcard:0:0", 0, ZORVIK_SOCKET_SEND_ONLY, false);
    ASSERT_NE(h, nullptr);
    CaptureStderr();
    EXPECT_EQ(zorvik_enable(h), c.rc);
    EXPECT_EQ(GetCapturedStderr(), c.message);
    fbfake_fail(c.what, 0);
    // A second enable completes what the first began, taking nothing twice.
    EXPECT_EQ(zorvik_enable(h), 0);
    // The context and the channel, plus the areas. A retry that took anything a second time would
    // show here as a higher count.
    EXPECT_EQ(fbfake_live_tx_objects(), 2 + ZORVIK_FBCARD_TX_AREAS);
    testsupport::Bytes f = ipFrame(17, 1);
    EXPECT_EQ(zorvik_send(h, f.data(), uint32_t(f.size()), 1), int(f.size()));
    close(h);
    EXPECT_EQ(fbfake_live_tx_objects(), 0);
  }
  fbfake_fail(FBFAKE_FAIL_AREA, 0);
}

TEST_F(FbcardTest, ReceiveSetupFailures) {
  fbfake_add_ring(0, "a00");
  // The open alone does not touch the ring, so a name without a ring is refused only at enable.
  ZorvikHandle *h = open("fbcard:0:b07", 0, ZORVIK_SOCKET_SEND_AND_RECV, false);
  ASSERT_NE(h, nullptr);
  CaptureStderr();
  EXPECT_EQ(zorvik_enable(h), -1);
  EXPECT_EQ(GetCapturedStderr(), "[FB] Unable to open packet ring buffer b07 [0:b07]\n");
  fbfake_fail(FBFAKE_FAIL_BULK, 5);
  ZorvikHandle *bulk = open("fbcard:0:a00", ZORVIK_OPEN_VENDOR_MODE, ZORVIK_SOCKET_SEND_AND_RECV, false);
  ASSERT_NE(bulk, nullptr);
  EXPECT_EQ(zorvik_enable(bulk), -3);
  fbfake_fail(FBFAKE_FAIL_BULK, 0);
  ZorvikHandle *f = open("fbcard:0:a00", 0, ZORVIK_SOCKET_SEND_AND_RECV, false);
  ASSERT_NE(f, nullptr);
  // Before enable the filter is only made and kept; connecting it to the ring is part of enable,
  // and its failure shows there as -4.
  EXPECT_EQ(zorvik_set_bpf_filter(f, "fbcard:port 9"), 0);
  fbfake_fail(FBFAKE_FAIL_CONNECT_FILTER, 1);
  EXPECT_EQ(zorvik_enable(f), -4);
  fbfake_fail(FBFAKE_FAIL_CONNECT_FILTER, 0);
  close(h);
  close(bulk);
  close(f);
  EXPECT_EQ(fbfake_live_filters(), 0);
  EXPECT_EQ(fbfake_open_cards(), 0);
}

TEST_F(FbcardTest, CardFiltersAndTheSoftwareFallback) {
  int ring = fbfake_add_ring(0, "a00");
  ZorvikHandle *h = open("fbcard:0:a00", 0, ZORVIK_SOCKET_SEND_AND_RECV, false);
  ASSERT_NE(h, nullptr);
  // Before enable: kept, and connected at enable.
  EXPECT_EQ(zorvik_set_bpf_filter(h, "fbcard:port 1"), 0);
  EXPECT_STREQ(fbfake_last_filter_text(), "port 1");
  EXPECT_EQ(fbfake_ring_filter(0, ring), nullptr);
  ASSERT_EQ(zorvik_enable(h), 0);
  EXPECT_STREQ(fbfake_ring_filter(0, ring), "port 1");
  // On an enabled handle: connected at once, the one replaced deleted.
  EXPECT_EQ(zorvik_set_bpf_filter(h, "host 1.2.3.4"), 0);
  const char *text = "((ip.src = 1.2.3.4/32) or (ip.dst = 1.2.3.4/32))";
  EXPECT_STREQ(fbfake_last_filter_text(), text);
  EXPECT_STREQ(fbfake_ring_filter(0, ring), text);
  EXPECT_EQ(fbfake_live_filters(), 1);
  EXPECT_FALSE(h->bpf_active);

  // Refused by the translator: no card filter is left, and the core's
  // software filter sees every packet.
  EXPECT_EQ(zorvik_set_bpf_filter(h, "not tcp"), 0);
  EXPECT_STREQ(fbfake_last_filter_text(), text);  // nothing went to the card
  // The earlier filter is taken off the ring before the fallback. If it stayed, packets it rejects
  // would never reach the software filter.
  EXPECT_EQ(fbfake_ring_filter(0, ring), nullptr);
  EXPECT_EQ(fbfake_live_filters(), 0);
  EXPECT_TRUE(h->bpf_active);
  for (uint16_t i = 0; i < 8; i++) {
    // Odd ports are protocol 17 and even ones 6, so "not tcp" leaves 1, 3, 5 and 7, while the
    // module has counted all 8 it handed over.
    testsupport::Bytes f = ipFrame(i % 2 ? 17 : 6, i);
    fbfake_inject_packet(0, ring, f.data(), uint16_t(f.size()), 0, 0);
  }
  std::vector<uint16_t> seen;
  uint8_t *p = nullptr;
  ZorvikPacketHeader hdr;
  while (zorvik_recv(h, &p, 0, &hdr, 0) == 1) seen.push_back(uint16_t(p[34] << 8 | p[35]));
  EXPECT_EQ(seen, (std::vector<uint16_t>{1, 3, 5, 7}));
  EXPECT_EQ(priv(h)->packets, 8u);
}

TEST_F(FbcardTest, FilterCodesLeaveNoCardFilterOnRefusal) {
  int ring = fbfake_add_ring(0, "a00");
  ZorvikHandle *h = open("fbcard:0:a00");
  ASSERT_NE(h, nullptr);
  // FBFAKE_FAILURES stands for no failure to inject. The codes are those of the module itself,
  // read through h->ops; zorvik_set_bpf_filter answered 0 to the same "not tcp" above by falling
  // back to software.
  struct Case {
    const char *expression;
    FbFakeFailure failure;
    int rc;
  } cases[] = {
      {"fbcard:port 1", FBFAKE_FAILURES, 0},
      {"fbcard:port 1", FBFAKE_FAIL_CREATE_FILTER, -2},
      {"tcp and (", FBFAKE_FAILURES, -1},                  // does not parse
      {"(tcp or udp) and dst port 80", FBFAKE_FAILURES, -1}, // more than one level
      {"not tcp", FBFAKE_FAILURES, -1},                    // no card text
      {"ether src 00:11:22:33:44:55", FBFAKE_FAILURES, -1},
      {"udp", FBFAKE_FAIL_CREATE_FILTER, -4},              // the card refuses the text
      {"udp", FBFAKE_FAIL_CONNECT_FILTER, -1},
      {"udp", FBFAKE_FAILURES, 0},
  };
  for (const Case &c : cases) {
    // Each case begins with a filter in place, so a refusal is seen to remove the old one and not
    // merely to add none.
    ASSERT_EQ(h->ops.set_bpf_filter(h, "fbcard:before"), 0);
    ASSERT_STREQ(fbfake_ring_filter(0, ring), "before");
    if (c.failure != FBFAKE_FAILURES) fbfake_fail(c.failure, 1);
    EXPECT_EQ(h->ops.set_bpf_filter(h, c.expression), c.rc) << c.expression;
    if (c.failure != FBFAKE_FAILURES) fbfake_fail(c.failure, 0);
    EXPECT_EQ(fbfake_live_filters(), c.rc == 0 ? 1 : 0) << c.expression;
    EXPECT_EQ(fbfake_ring_filter(0, ring) != nullptr, c.rc == 0) << c.expression;
  }
  ZorvikHandle *tx = open("fbcard:0:0", 0, ZORVIK_SOCKET_SEND_ONLY);
  ASSERT_NE(tx, nullptr);
  EXPECT_EQ(tx->ops.set_bpf_filter(tx, "fbcard:port 1"), -1);
}

TEST_F(FbcardTest, StatisticsLinkSpeedClockAndPanic) {
  fbfake_add_ring(0, "a00");
  ZorvikHandle *h = open("fbcard:0:a00");
  ASSERT_NE(h, nullptr);
  // Indexed by link code. Codes 1 to 7 have speeds of their own, and 0, 8 and 9 come out as
  // 100000, the same as code 5.
  const uint32_t speeds[] = {100000, 1000, 10000, 25000, 40000, 100000, 10, 100, 100000, 100000};
  for (uint32_t code = 0; code < 10; code++) {
    fbfake_set_link_code(0, code);
    EXPECT_EQ(zorvik_get_link_speed(h), speeds[code]) << code;
  }
  // 4000000000 is above the largest signed 32-bit number, so a seconds value kept as int on the
  // way would come out negative.
  fbfake_set_clock(0, 4000000000u, 999999999u);
  timespec ts{};
  ASSERT_EQ(zorvik_get_device_clock(h, &ts), 0);
  EXPECT_EQ(uint64_t(ts.tv_sec), 4000000000ull);
  EXPECT_EQ(ts.tv_nsec, 999999999);
  fbfake_fail(FBFAKE_FAIL_CLOCK, 1);
  EXPECT_EQ(zorvik_get_device_clock(h, &ts), -1);

  ZorvikStats s;
  // Only a value above 0 is a panic; 0 and the negative -3 print nothing, and the statistics
  // succeed in each case.
  for (int panic : {0, -3, 7}) {
    fbfake_set_panic(0, panic);
    CaptureStderr();
    ASSERT_EQ(zorvik_stats(h, &s), 0);
    EXPECT_EQ(GetCapturedStderr(), panic > 0 ? "[FB] FPGA panic detected! (7)\n" : "") << panic;
  }
  // Starts at 5 to prove that the call writes: the card has no interface index and gives -1. The
  // MAC call below also returns 0 but leaves mac[0] as it was.
  int32_t ifindex = 5;
  EXPECT_EQ(zorvik_get_device_ifindex(h, &ifindex), 0);
  EXPECT_EQ(ifindex, -1);
  uint8_t mac[6] = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(zorvik_get_device_mac(h, mac), 0);
  EXPECT_EQ(mac[0], 1);
  EXPECT_EQ(zorvik_poll(h, 10), 1);
  EXPECT_EQ(zorvik_set_direction(h, 2), -1);
  EXPECT_EQ(zorvik_set_direction(h, 1), 0);
  EXPECT_EQ(zorvik_set_cluster(h, 1, 0), ZORVIK_ERR_NOT_SUPPORTED);
  EXPECT_EQ(zorvik_recv_chunk(h, nullptr, nullptr, 0), ZORVIK_ERR_NOT_SUPPORTED);  // not in chunk mode
}

TEST_F(FbcardTest, ListingConfiguresAnUnconfiguredCardAndSkipsOnesItCannotOpen) {
  fbfake_add_ring(0, "a00");
  fbfake_add_ring(0, "b01");
  // Card 1 has no ring, so the listing has to configure it before there is an a00 to report. Its
  // address uses a dash for one colon and hexadecimal digits, and must still give bus 0x8a and
  // device 0x1f.
  fbfake_add_card(1, "0001:8a-1f.3");
  fbfake_add_card(2, "0000:01:00.0");
  fbfake_add_ring(2, "a00");
  fbfake_fail(FBFAKE_FAIL_OPEN, 2);
  ZorvikDevice *list = zorvik_fbcard_list_devices();
  struct Want {
    const char *name;
    unsigned domain, bus, device, function;
  } want[] = {{"fbcard:0:a00", 0, 0x3b, 0, 0}, {"fbcard:0:b01", 0, 0x3b, 0, 0}, {"fbcard:1:a00", 1, 0x8a, 0x1f, 3}};
  ZorvikDevice *d = list;
  for (const Want &w : want) {
    ASSERT_NE(d, nullptr) << w.name;
    EXPECT_STREQ(d->name, w.name);
    EXPECT_STREQ(d->module, "fiberblaze");
    EXPECT_EQ(d->pci_domain, w.domain);
    EXPECT_EQ(d->pci_bus, w.bus);
    EXPECT_EQ(d->pci_device, w.device);
    EXPECT_EQ(d->pci_function, w.function);
    d = d->next;
  }
  // Card 2 has a ring too, but its open fails, so nothing follows card 1, while the cards before
  // it are still listed.
  EXPECT_EQ(d, nullptr);
  zorvik_free_device_list(list);
  EXPECT_STREQ(fbfake_config_text(1), "Hej mor");
  EXPECT_EQ(fbfake_config_text(0), nullptr);
  EXPECT_EQ(fbfake_open_cards(), 0);

  fbfake_reset();
  EXPECT_EQ(zorvik_fbcard_list_devices(), nullptr);  // no cards
}

TEST_F(FbcardTest, CloseTouchesOnlyWhatExists) {
  fbfake_add_ring(0, "a00");
  // Never enabled, and send-only: no ring call at all.
  ZorvikHandle *idle = open("fbcard:0:a00", 0, ZORVIK_SOCKET_SEND_AND_RECV, false);
  ZorvikHandle *tx = open("fbcard:0:0", 0, ZORVIK_SOCKET_SEND_ONLY);
  ASSERT_NE(idle, nullptr);
  ASSERT_NE(tx, nullptr);
  ZorvikStats s;
  EXPECT_EQ(tx->ops.stats(tx, &s), 0);
  EXPECT_EQ(idle->ops.stats(idle, &s), 0);
  close(idle);
  close(tx);
  EXPECT_EQ(fbfake_ring_calls(), 0u);
  EXPECT_EQ(fbfake_live_tx_objects(), 0);

  // Receive-only: the held record goes back, capture stops, no transmit side.
  ZorvikHandle *rx = open("fbcard:0:a00", 0, ZORVIK_SOCKET_RECV_ONLY);
  ASSERT_NE(rx, nullptr);
  EXPECT_EQ(fbfake_live_tx_objects(), 0);
  testsupport::Bytes f = ipFrame(17, 1);
  fbfake_inject_packet(0, 0, f.data(), uint16_t(f.size()), 0, 0);
  uint8_t *p = nullptr;
  ZorvikPacketHeader hdr;
  ASSERT_EQ(zorvik_recv(rx, &p, 0, &hdr, 0), 1);
  EXPECT_EQ(fbfake_outstanding(0, 0), 1);
  close(rx);
  FbFakeRingState st = fbfake_ring_state(0, 0);
  EXPECT_EQ(fbfake_outstanding(0, 0), 0);
  EXPECT_EQ(st.stopped, 1);
  EXPECT_EQ(st.released, 1);

  // A last sequence the card never reports holds the close about a second.
  ZorvikHandle *stuck = open("fbcard:0:0", 0, ZORVIK_SOCKET_SEND_ONLY);
  ASSERT_NE(stuck, nullptr);
  fbfake_fail(FBFAKE_FAIL_SEQUENCE, 1);
  // Queued without the flush flag, so the close has to flush it and then wait for a report that
  // does not come.
  ASSERT_EQ(zorvik_send(stuck, f.data(), uint32_t(f.size()), 0), int(f.size()));
  auto start = std::chrono::steady_clock::now();
  close(stuck);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(3));
  EXPECT_EQ(fbfake_sent_count(0), 1u);  // flushed at close
  EXPECT_EQ(fbfake_live_tx_objects(), 0);
  EXPECT_EQ(fbfake_open_cards(), 0);
}

// ---- Loading the library, each case in a process of its own ------------

TEST(FbcardLoading, MissingSymbolOrLibraryGivesMinus99AndNoListing) {
  testsupport::TempDir dir("fbcard-load");
  const std::string missing = dir.file("libfbcapture_lib.so");
  const std::string cases[] = {fbcardtest::standin("libfbcard_fake_no_macs.so"), missing};
  for (const std::string &path : cases) {
    // The outcome of a load is kept for the life of the process, so each path is tried in a child
    // of its own; an empty string means success.
    std::string result = testsupport::runForked([&]() -> std::string {
      setenv("ZORVIK_KMOD", "user", 1);
      zorvik_fbcard_use_library(path.c_str());
      int before = zorvik_fbcard_load_count();
      fbfake_reset();
      fbfake_add_card(0, "0000:01:00.0");
      fbfake_add_ring(0, "a00");
      errno = 0;
      if (zorvik_open("fbcard:0:a00", 1536, 0) != nullptr) return "open succeeded";
      ZorvikHandle h;
      std::memset(&h, 0, sizeof(h));
      h.socket_fd = -1;
      h.device_name = const_cast<char *>("0:a00");
      if (zorvik_fbcard_open(&h) != ZORVIK_ERR_MISSING_LIBRARY) return "open did not give -99";
      if (h.socket_fd != -1) return "a socket was opened";
      if (zorvik_fbcard_list_devices() != nullptr) return "listed devices";
      // A library that appears later is not looked at: a failed load stays.
      if (path == missing) {
        std::ifstream in(fbcardtest::standin(), std::ios::binary);
        std::ofstream out(missing, std::ios::binary);
        out << in.rdbuf();
        out.close();
        if (zorvik_fbcard_open(&h) != ZORVIK_ERR_MISSING_LIBRARY) return "retried the load";
      }
      // The opens, the listing and the late retry together made one attempt, and a failed attempt
      // counts as one.
      int loads = zorvik_fbcard_load_count() - before;
      if (loads != 1) return "loaded " + std::to_string(loads) + " times";
      return "";
    });
    EXPECT_EQ(result, "") << path;
  }
}

TEST(FbcardLoading, TwoThreadsOpeningAtOnceLoadOnce) {
  std::string result = testsupport::runForked([]() -> std::string {
    setenv("ZORVIK_KMOD", "user", 1);
    zorvik_fbcard_use_library(fbcardtest::standin().c_str());
    int before = zorvik_fbcard_load_count();
    fbfake_reset();
    fbfake_add_card(0, "0000:01:00.0");
    // Each thread announces itself and spins until both are there, so that the two opens start as
    // close together as possible. Without the wait one could finish the load before the other
    // begins.
    std::atomic<int> ready{0};
    ZorvikHandle *got[2] = {nullptr, nullptr};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; i++)
      threads.emplace_back([&, i] {
        ready.fetch_add(1);
        while (ready.load() < 2) {
        }
        got[i] = zorvik_open("fbcard:0:0", 1536, 0);
      });
    for (auto &t : threads) t.join();
    std::string why;
    if (got[0] == nullptr || got[1] == nullptr) why = "an open failed";
    if (zorvik_fbcard_load_count() != before + 1) why = "loaded more than once";
    zorvik_close(got[0]);
    zorvik_close(got[1]);
    fbfake_reset();
    return why;
  });
  EXPECT_EQ(result, "");
}

}  // namespace
