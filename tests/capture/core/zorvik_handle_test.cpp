// The capture handle without a network: the receive over a ring in memory,
// the wrappers' answers for empty slots, and opens that must fail.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

#include "MemRing.h"

extern "C" {
#include "zorvik.h"
}

using testsupport::MemRing;

namespace {

// Byte i is seed + 13 * i modulo 256, so seed 1 gives 1, 14, 27 and so on. Frames with different
// seeds differ from the first byte, which shows up a packet read from the wrong slot.
std::vector<uint8_t> frameOf(size_t n, uint8_t seed = 1) {
  std::vector<uint8_t> f(n);
  for (size_t i = 0; i < n; i++) f[i] = static_cast<uint8_t>(seed + i * 13);
  return f;
}

// IPv4 UDP frame to the port, checksums 0.
std::vector<uint8_t> udpTo(uint16_t dport, size_t payload = 64) {
  // Ethernet, IPv4 and UDP headers take 42 bytes, so the frame is 42 + payload long. Tests rely on
  // that sum for the capture lengths they expect.
  std::vector<uint8_t> f(14 + 20 + 8 + payload, 0);
  f[12] = 0x08;
  f[14] = 0x45;
  // The IPv4 total length counts its own 20 bytes, the 8 of UDP and the payload, high byte first:
  // payload 1000 gives 1028, stored as 4 and 4.
  f[16] = static_cast<uint8_t>((28 + payload) >> 8);
  f[17] = static_cast<uint8_t>(28 + payload);
  f[22] = 64;
  f[23] = 17;
  // The destination port sits at 14 + 20 + 2 = 36, high byte first: 7777 is stored as 0x1E, 0x61.
  // A filter on the port needs at least 38 captured bytes.
  f[36] = static_cast<uint8_t>(dport >> 8);
  f[37] = static_cast<uint8_t>(dport);
  return f;
}

TEST(ZorvikRingRecv, CopiesPacketsInOrderAndAdvancesByStrideAndWrap) {
  // Header 40, caplen 60: the next slot starts (60 + 40 + 9) & ~7 = 104 on.
  MemRing ring(40, 1600, 1700, 2048);
  ZorvikHandle* h = ring.handle();
  // Set directly, without going through zorvik_enable; a receive on a handle that is not enabled
  // returns -12.
  h->enabled = 1;
  std::vector<std::vector<uint8_t>> sent = {frameOf(60, 1), frameOf(300, 2), frameOf(500, 3)};
  EXPECT_EQ(ring.push(sent[0]), 0u);
  // push returns the offset its slot was written at, so the second result shows the stride of the
  // first slot: 60 + 40 + 9 = 109, rounded down to a multiple of 8, is 104.
  EXPECT_EQ(ring.push(sent[1]), 104u);
  // 104 + 344 = 448, and 448 + the largest slot passes the 2048-byte area.
  EXPECT_EQ(ring.writeOffset(), 0u) << "the third slot wraps";

  uint8_t buf[2048];
  uint8_t* p = buf;
  ZorvikPacketHeader hdr;
  for (size_t i = 0; i < 2; i++) {
    ASSERT_EQ(zorvik_recv(h, &p, sizeof(buf), &hdr, 0), 1);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + hdr.caplen), sent[i]);
    EXPECT_EQ(hdr.len, sent[i].size());
  }
  EXPECT_EQ(ring.hdr()->read_offset, 0u) << "reader follows the wrap rule";
  // Read and write offsets are both 0 again after the wrap, as they were at the start; the receive
  // must still see that nothing is unread.
  EXPECT_EQ(zorvik_recv(h, &p, sizeof(buf), &hdr, 0), 0) << "empty ring, no wait";
  EXPECT_EQ(ring.push(sent[2]), 0u);
  ASSERT_EQ(zorvik_recv(h, &p, sizeof(buf), &hdr, 0), 1);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + hdr.caplen), sent[2]);
  // The count goes on across the wrap, unlike the offset: three packets taken in all.
  EXPECT_EQ(ring.hdr()->read_count, 3u);
}

TEST(ZorvikRingRecv, ReportedCaplenNeverExceedsBufferHandleOrSlot) {
  struct Case {
    // The expected length is the smallest of slotCaplen, handleCaplen and bufferLen, where a
    // bufferLen of 0 asks for zero-copy and sets no limit. For 60000, 1600 and 2048 that is 1600.
    uint32_t frame, slotCaplen, handleCaplen, bufferLen, expect;
  };
  const Case cases[] = {
      {200, 200, 1600, 2048, 200},   // whole frame
      {200, 200, 1600, 100, 100},    // the caller's buffer is shorter
      {200, 200, 128, 2048, 128},    // the handle's capture length
      {200, 60000, 1600, 2048, 1600}, // a slot that claims more than it holds
      {200, 200, 1600, 0, 200},      // zero-copy
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.slotCaplen) + "/" + std::to_string(c.handleCaplen) + "/" +
                 std::to_string(c.bufferLen));
    MemRing ring(ZORVIK_SLOT_HEADER_SHORT, c.handleCaplen, 1700);
    ring.handle()->enabled = 1;
    // The last argument is the capture length written in the slot, which may differ from the size
    // of the frame pushed.
    ring.push(frameOf(c.frame), 3, c.slotCaplen);
    // The 16 extra bytes keep a marker behind the length the receive is told about, so a copy that
    // runs over changes memory the test owns.
    std::vector<uint8_t> buf(c.bufferLen + 16, 0xEE);
    uint8_t* p = buf.data();
    ZorvikPacketHeader hdr;
    ASSERT_EQ(zorvik_recv(ring.handle(), &p, c.bufferLen, &hdr, 0), 1);
    EXPECT_EQ(hdr.caplen, c.expect);
    if (c.bufferLen > 0) {
      EXPECT_EQ(buf[c.bufferLen], 0xEE) << "nothing written past the buffer";
      EXPECT_EQ(p, buf.data());
    } else {
      // With length 0 the receive redirects p into the ring, just behind the slot header, and
      // copies no packet bytes. With a real buffer p stays as the caller set it.
      EXPECT_EQ(p, ring.slotAt(0) + ZORVIK_SLOT_HEADER_SHORT);
    }
  }
}

TEST(ZorvikRingRecv, CopiesOnlyTheHeaderRecordOfTheSlotHeader) {
  // Long enough to cover the longest slot header tried here, 256 bytes, so header bytes that the
  // push does not write itself hold 0xAB.
  std::vector<uint8_t> fill(300, 0xAB);
  for (uint16_t slotHeader : {uint16_t(ZORVIK_SLOT_HEADER_SHORT), uint16_t(ZORVIK_SLOT_HEADER_LONG), uint16_t(256)}) {
    SCOPED_TRACE(slotHeader);
    MemRing ring(slotHeader, 1600, 2000);
    ring.handle()->enabled = 1;
    auto frame = frameOf(100);
    ring.push(frame, 5, UINT32_MAX, fill);
    // A guard after the record catches a copy of the whole slot header.
    struct {
      ZorvikPacketHeader hdr;
      uint8_t guard[64];
    } out;
    // The preset differs from both 0 and 0xAB, so each byte of the result tells whether it was
    // copied, zeroed or left alone.
    std::memset(&out, 0x5A, sizeof(out));
    uint8_t buf[256];
    uint8_t* p = buf;
    ASSERT_EQ(zorvik_recv(ring.handle(), &p, sizeof(buf), &out.hdr, 0), 1);
    for (uint8_t g : out.guard) ASSERT_EQ(g, 0x5A);
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(&out.hdr);
    // A slot header shorter than the record fills only its front, and the receive must zero the
    // rest. One that is longer is cut at the record's size, and the loop below then has nothing to
    // check.
    size_t copied = std::min<size_t>(slotHeader, sizeof(ZorvikPacketHeader));
    for (size_t i = copied; i < sizeof(ZorvikPacketHeader); i++) ASSERT_EQ(raw[i], 0) << "byte " << i;
    EXPECT_EQ(raw[60], 0xAB);  // a byte of the slot header outside the written fields
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + out.hdr.caplen), frame);
  }
}

TEST(ZorvikRingRecv, UserSpaceBpfDropsRejectedPacketsWithinTheCopiedBytes) {
  MemRing ring(ZORVIK_SLOT_HEADER_SHORT, 1600, 1700);
  ZorvikHandle* h = ring.handle();
  h->enabled = 1;
  // Has the filter run by the library on receive and not handed to the module.
  h->bpf_in_user_space = 1;
  ASSERT_EQ(zorvik_set_bpf_filter(h, "udp dst port 7777"), 0);
  EXPECT_EQ(h->bpf_active, 1);
  ring.push(udpTo(8888));
  ring.push(udpTo(7777, 1000));
  ring.push(udpTo(8888));
  // A 30-byte buffer holds no UDP port: the filter sees only those bytes.
  std::vector<uint8_t> small(30);
  uint8_t* p = small.data();
  ZorvikPacketHeader hdr;
  EXPECT_EQ(zorvik_recv(h, &p, 30, &hdr, 0), 0) << "port unreadable in 30 bytes: rejected";
  // A rejected packet is consumed: one call went past all three slots before it answered 0.
  EXPECT_EQ(ring.hdr()->read_count, 3u);
  // Makes the slots already read readable again, so the same three packets can be received under
  // other conditions.
  ring.rewind();
  std::vector<uint8_t> buf(2048);
  p = buf.data();
  ASSERT_EQ(zorvik_recv(h, &p, 2048, &hdr, 0), 1);
  EXPECT_EQ(hdr.caplen, 14u + 28u + 1000u);
  // The trailing packet to port 8888 is rejected as well, so the call runs out of packets and
  // gives 0.
  EXPECT_EQ(zorvik_recv(h, &p, 2048, &hdr, 0), 0);
  // A refused expression leaves the program before it filtering.
  EXPECT_EQ(zorvik_set_bpf_filter(h, "not a filter ((("), -2);
  EXPECT_EQ(h->bpf_active, 1);
  ring.rewind();
  ASSERT_EQ(zorvik_recv(h, &p, 2048, &hdr, 0), 1);
  EXPECT_EQ(hdr.caplen, 14u + 28u + 1000u);
  EXPECT_EQ(zorvik_recv(h, &p, 2048, &hdr, 0), 0);
  EXPECT_EQ(zorvik_remove_bpf_filter(h), 0);
  EXPECT_EQ(zorvik_remove_bpf_filter(h), -7) << "nothing installed";
  // The same refusal with nothing installed must not leave the handle marked as filtering.
  EXPECT_EQ(zorvik_set_bpf_filter(h, "not a filter ((("), -2);
  EXPECT_EQ(h->bpf_active, 0);
}

// A module that cannot take the filter leaves it to user space; removing the
// filter through the module then removes that program too.
TEST(ZorvikRingRecv, FilterThatFellBackToUserSpaceIsRemovedToo) {
  MemRing ring(ZORVIK_SLOT_HEADER_SHORT, 1600, 1700);
  ZorvikHandle* h = ring.handle();
  h->enabled = 1;
  // The lambdas capture nothing, so they convert to the plain function pointers in the ops table.
  // This one refuses each filter; the one below reports a successful removal.
  h->ops.set_bpf_filter = [](ZorvikHandle*, const char*) { return -1; };
  h->ops.remove_bpf_filter = [](ZorvikHandle*) { return 0; };
  ASSERT_EQ(zorvik_set_bpf_filter(h, "udp dst port 7777"), 0);
  EXPECT_EQ(h->bpf_active, 1);
  ring.push(udpTo(8888));
  uint8_t buf[2048];
  uint8_t* p = buf;
  ZorvikPacketHeader hdr;
  // The program compiled in user space rejects port 8888, although bpf_in_user_space was not set
  // here.
  EXPECT_EQ(zorvik_recv(h, &p, sizeof(buf), &hdr, 0), 0);
  EXPECT_EQ(zorvik_remove_bpf_filter(h), 0);
  EXPECT_EQ(h->bpf_active, 0);
  ring.push(udpTo(8888));
  // The same kind of packet that was rejected above now gets through, so the program is gone in
  // effect and not just in the flag.
  EXPECT_EQ(zorvik_recv(h, &p, sizeof(buf), &hdr, 0), 1);
}

// A module that refuses a filter keeps its own until user space has taken
// the new one: the module's filter is removed after a good expression and
// kept after a bad one.
TEST(ZorvikRingRecv, ModuleFilterGoesOnlyOnceUserSpaceTookTheNewOne) {
  MemRing ring(ZORVIK_SLOT_HEADER_SHORT, 1600, 1700);
  ZorvikHandle* h = ring.handle();
  h->enabled = 1;
  // Static, because a lambda without captures can still reach it. It is reset on its own line
  // since the initial value would not come back if the test ran again in the same process.
  static int removals;
  removals = 0;
  h->ops.set_bpf_filter = [](ZorvikHandle*, const char*) { return -1; };
  h->ops.remove_bpf_filter = [](ZorvikHandle* self) {
    // Order matters: with the module's filter removed first, there would be a moment with no
    // filter at all, and a bad expression would have cost the caller the old one.
    EXPECT_EQ(self->bpf_active, 1) << "removed before the user-space program was in place";
    removals++;
    return 0;
  };
  EXPECT_EQ(zorvik_set_bpf_filter(h, "not a filter ((("), -2);
  EXPECT_EQ(removals, 0);
  EXPECT_EQ(h->bpf_active, 0);
  ASSERT_EQ(zorvik_set_bpf_filter(h, "udp dst port 7777"), 0);
  EXPECT_EQ(removals, 1);
  // Port 99999 does not fit in 16 bits, so the expression fails to compile. The removal count
  // stays at 1 and the program for 7777 stays installed.
  EXPECT_EQ(zorvik_set_bpf_filter(h, "udp dst port 99999"), -2);
  EXPECT_EQ(removals, 1);
  ring.push(udpTo(8888));
  ring.push(udpTo(7777));
  uint8_t buf[2048];
  uint8_t* p = buf;
  ZorvikPacketHeader hdr;
  // The receive skips the packet to 8888 and returns the second one, which only the program for
  // 7777 can have caused, as the module here is a stub.
  ASSERT_EQ(zorvik_recv(h, &p, sizeof(buf), &hdr, 0), 1) << "the user-space program went with the refusal";
  EXPECT_EQ(buf[36] << 8 | buf[37], 7777);
}

// A later filter that the module takes replaces one that had fallen back to
// user space: only the new one filters.
TEST(ZorvikRingRecv, FilterTakenByTheModuleReplacesAUserSpaceOne) {
  MemRing ring(ZORVIK_SLOT_HEADER_SHORT, 1600, 1700);
  ZorvikHandle* h = ring.handle();
  h->enabled = 1;
  // Takes exactly "udp" and refuses everything else, so the two calls below go first to user space
  // and then to the module.
  h->ops.set_bpf_filter = [](ZorvikHandle*, const char* e) { return std::strcmp(e, "udp") == 0 ? 0 : -1; };
  ASSERT_EQ(zorvik_set_bpf_filter(h, "udp dst port 7777"), 0);
  EXPECT_EQ(h->bpf_active, 1) << "refused by the module: user space";
  ASSERT_EQ(zorvik_set_bpf_filter(h, "udp"), 0);
  EXPECT_EQ(h->bpf_active, 0);
  // The flag alone is not enough: the compiled program must be released and its pointer cleared
  // too.
  EXPECT_EQ(h->bpf_program.bf_insns, nullptr);
  // Port 8888 matches "udp" but not the replaced expression, so its arrival tells the two filters
  // apart.
  ring.push(udpTo(8888));
  uint8_t buf[2048];
  uint8_t* p = buf;
  ZorvikPacketHeader hdr;
  EXPECT_EQ(zorvik_recv(h, &p, sizeof(buf), &hdr, 0), 1) << "the old program still filtered";
}

// Receives with BPF on a reentrant handle while another thread keeps
// replacing the filter: the sanitizers catch a program freed under a match.
TEST(ZorvikRingRecv, ReentrantFilterChangesDoNotRaceReceives) {
  MemRing ring(ZORVIK_SLOT_HEADER_SHORT, 1600, 1700);
  ring.makeReentrant();
  ZorvikHandle* h = ring.handle();
  h->enabled = 1;
  h->bpf_in_user_space = 1;
  // Installed before the thread starts, so the receives run with a filter from the first round on
  // and each later change is a replacement.
  ASSERT_EQ(zorvik_set_bpf_filter(h, "udp"), 0);
  // Ports 7000 to 7063. One of the alternating filters passes all 64 packets and the other only
  // the one to 7001.
  for (int i = 0; i < 64; i++) ring.push(udpTo(static_cast<uint16_t>(7000 + i)));
  std::atomic<bool> stop{false};
  std::thread changer([&] {
    int i = 0;
    while (!stop.load()) {
      const char* f = (i++ % 2) ? "udp dst port 7001" : "udp or tcp or icmp";
      // Each change must succeed even while a receive is matching against the program it replaces.
      EXPECT_EQ(zorvik_set_bpf_filter(h, f), 0);
    }
  });
  uint8_t buf[2048];
  uint8_t* p = buf;
  ZorvikPacketHeader hdr;
  long got = 0;
  for (int round = 0; round < 300; round++) {
    while (zorvik_recv(h, &p, sizeof(buf), &hdr, 0) == 1) got++;
    // Done by the receiving thread alone, between its own receives, so only the filter is
    // contended.
    ring.rewind();
  }
  // The thread uses h and stop by reference, so it has to be joined before either goes out of
  // scope.
  stop = true;
  changer.join();
  // How many packets pass depends on how the threads interleave, so no exact number can be
  // expected.
  EXPECT_GT(got, 0);
  uint8_t* zc = nullptr;
  EXPECT_EQ(zorvik_recv(h, &zc, 0, &hdr, 0), -2) << "zero-copy refused on a reentrant handle";
}

// What the callback works on. It reaches the callback as the loop's untyped user pointer, and must
// outlive the loop call.
struct LoopSeen {
  ZorvikHandle* h;
  std::vector<uint32_t> caplens;
};

void onPacket(const ZorvikPacketHeader* hdr, const uint8_t*, const uint8_t* user) {
  auto* seen = reinterpret_cast<LoopSeen*>(const_cast<uint8_t*>(user));
  seen->caplens.push_back(hdr->caplen);
  // Breaks from inside the callback at the second packet, so a third that also matches stays in
  // the ring for the receive after the loop.
  if (seen->caplens.size() == 2) zorvik_break_recv(seen->h);
}

// The receive loop hands packets that pass the filter to the callback until
// a break; receive-and-parse returns the level the parser reached.
TEST(ZorvikRingRecv, LoopAndParseOverTheRing) {
  MemRing ring(ZORVIK_SLOT_HEADER_SHORT, 1600, 1700);
  ZorvikHandle* h = ring.handle();
  h->enabled = 1;
  h->bpf_in_user_space = 1;
  ASSERT_EQ(zorvik_set_bpf_filter(h, "udp dst port 7777"), 0);
  ring.push(udpTo(7777, 10));
  ring.push(udpTo(8888, 20));
  ring.push(udpTo(7777, 30));
  ring.push(udpTo(7777, 40));
  LoopSeen seen{h, {}};
  EXPECT_EQ(zorvik_recv_loop(h, onPacket, reinterpret_cast<const uint8_t*>(&seen), 0), 0);
  // 42 header bytes plus payloads of 10 and 30. The packet with payload 20, to port 8888, was
  // filtered out between them.
  EXPECT_EQ(seen.caplens, (std::vector<uint32_t>{52, 72}));
  ASSERT_EQ(zorvik_remove_bpf_filter(h), 0);
  uint8_t buf[256];
  uint8_t* p = buf;
  ZorvikPacketHeader hdr;
  // Takes the one packet the break left behind, with payload 40. The result 4 says that parsing
  // got to the transport layer, which the port below needs.
  EXPECT_EQ(zorvik_recv_and_parse(h, &p, sizeof(buf), &hdr, 0, 4, 0, 1), 4);
  EXPECT_EQ(hdr.l4_dst_port, 7777);
  EXPECT_NE(hdr.hash, 0u);
  EXPECT_EQ(zorvik_recv_and_parse(h, &p, sizeof(buf), &hdr, 0, 4, 0, 1), 0) << "empty";
  h->socket_mode = ZORVIK_SOCKET_SEND_ONLY;
  // The mode check comes before any packet is handed over; the callback would not cope with the
  // null user pointer passed here.
  EXPECT_EQ(zorvik_recv_loop(h, onPacket, nullptr, 0), -1);
}

TEST(ZorvikRingRecv, StateChecksComeFirst) {
  MemRing ring(ZORVIK_SLOT_HEADER_SHORT, 1600, 1700);
  ZorvikHandle* h = ring.handle();
  // A packet is waiting from the start, so the refusals below come from the handle's state and not
  // from an empty ring.
  ring.push(frameOf(64));
  uint8_t buf[128];
  uint8_t* p = buf;
  ZorvikPacketHeader hdr;
  EXPECT_EQ(zorvik_recv(nullptr, &p, sizeof(buf), &hdr, 0), -7);
  EXPECT_EQ(zorvik_recv(h, &p, sizeof(buf), &hdr, 0), -12);
  // Nonzero values, so that zeroing by the call can be seen.
  ZorvikStats st{1, 2, 3};
  EXPECT_EQ(zorvik_stats(h, &st), 0);
  EXPECT_EQ(st.recv + st.drop + st.unused, 0u) << "not enabled: zero counters";
  ASSERT_EQ(zorvik_enable(h), 0);
  h->socket_mode = ZORVIK_SOCKET_SEND_ONLY;
  EXPECT_EQ(zorvik_recv(h, &p, sizeof(buf), &hdr, 0), -7);
  h->socket_mode = ZORVIK_SOCKET_SEND_AND_RECV;
  // The same packet is still there: the refused calls before did not consume it.
  ASSERT_EQ(zorvik_recv(h, &p, sizeof(buf), &hdr, 0), 1);
  // The drop counter is read from the ring header's lost field, here set by hand in place of the
  // module.
  ring.hdr()->lost = 5;
  ASSERT_EQ(zorvik_stats(h, &st), 0);
  EXPECT_EQ(st.recv, 1u);
  EXPECT_EQ(st.drop, 5u);
  zorvik_shutdown(h);
  // The ring is empty and the call asks to wait, so the shutdown must end it with -1 and not leave
  // it blocked.
  EXPECT_EQ(zorvik_recv(h, &p, sizeof(buf), &hdr, 1), -1) << "shut down";
}

// The ring mapping over a descriptor whose memory holds a ring header (a
// memory file stands in for the module's socket here).
TEST(ZorvikRingSetup, MapsRingsOfVersion21Only) {
  for (uint16_t version : {uint16_t(21), uint16_t(20)}) {
    SCOPED_TRACE(version);
    int fd = memfd_create("ring", MFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The header area takes the first 8192 bytes and the slots the 65536 after it. The mapping
    // learns this size from the ring header, which is why it is written into the file below.
    const uint64_t total = 8192 + 65536;
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(total)), 0);
    // Only the version and the total size are written; the rest of the file reads as zeros after
    // ftruncate.
    ASSERT_EQ(pwrite(fd, &version, 2, ZORVIK_RING_VERSION_OFF), 2);
    ASSERT_EQ(pwrite(fd, &total, 8, ZORVIK_RING_TOTAL_SIZE_OFF), 8);
    ZorvikHandle h{};
    // The handle takes over the descriptor, so the test does not close it on either path.
    h.socket_fd = fd;
    // Ended right after the call and before the assertions, so that their own output is not
    // swallowed.
    testing::internal::CaptureStderr();
    errno = 0;
    int rc = zorvik_mod_map_ring(&h);
    std::string err = testing::internal::GetCapturedStderr();
    if (version == 21) {
      ASSERT_EQ(rc, 0);
      EXPECT_EQ(h.ring_size, total);
      EXPECT_EQ(h.ring_slots, h.ring_memory + 8192);
      EXPECT_EQ(reinterpret_cast<uint8_t*>(h.ring_header), h.ring_memory);
      EXPECT_EQ(h.ring_header->total_size, total);
      zorvik_mod_close(&h);
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(errno, EINVAL);
      EXPECT_NE(err.find("[Zorvik] Wrong RING version: kernel is 20, libzorvik was compiled with 21"), std::string::npos)
          << err;
      EXPECT_EQ(h.ring_memory, nullptr);
    }
    EXPECT_EQ(h.socket_fd, -1) << "closed with the ring, or on the failure";
  }
}

// A handle whose module filled no slot gets each wrapper's own answer.
TEST(ZorvikHandleApi, EmptySlotsGiveTheirDefinedValues) {
  MemRing ring(ZORVIK_SLOT_HEADER_SHORT, 1600, 1700);
  ZorvikHandle* h = ring.handle();
  // Clears each function pointer in the table. Most wrappers then answer -7, but some have a
  // default of their own: one receive channel, no queued packets, no poll descriptor.
  std::memset(&h->ops, 0, sizeof(h->ops));
  uint8_t mac[6];
  int32_t idx;
  char buf[64];
  uint32_t len = sizeof(buf);
  EXPECT_EQ(zorvik_set_poll_watermark(h, 1), -7);
  EXPECT_EQ(zorvik_set_channel_id(h, 1), -7);
  EXPECT_EQ(zorvik_set_vlan_id(h, 1), -7);
  EXPECT_EQ(zorvik_bind(h, "eth0"), -7);
  EXPECT_EQ(zorvik_get_stats_file_name(h, buf, len), nullptr);
  EXPECT_EQ(zorvik_get_rx_channel_count(h), 1);
  EXPECT_EQ(zorvik_get_poll_fd(h), -1);
  EXPECT_EQ(zorvik_get_queued_packets(h), 0u);
  EXPECT_EQ(zorvik_get_device_mac(h, mac), -7);
  EXPECT_EQ(zorvik_get_device_ifindex(h, &idx), -7);
  EXPECT_EQ(zorvik_get_filtering_rule_stats(h, 1, buf, &len), -7);
  EXPECT_EQ(zorvik_enable(h), -7);
  EXPECT_EQ(zorvik_disable(h), -7);
  EXPECT_EQ(zorvik_stats(h, nullptr), -7);
  EXPECT_EQ(zorvik_flush_tx_packets(h), -7);
  EXPECT_EQ(zorvik_set_direction(h, 1), -7);
  EXPECT_EQ(zorvik_set_socket_mode(h, 1), -7);
  // Needs no slot: the rate is kept in the handle. The filtering mode below works the same way.
  EXPECT_EQ(zorvik_set_sampling_rate(h, 10), 0);
  EXPECT_EQ(h->sampling_rate, 10u);
  EXPECT_EQ(zorvik_set_sampling_rate(nullptr, 10), -7);
  uint32_t v = 0;
  EXPECT_EQ(zorvik_get_version(h, &v), 0);
  EXPECT_EQ(v, 0x090500u);
  ZorvikDeviceSettings ds{};
  EXPECT_EQ(zorvik_get_device_settings(h, &ds), 0);
  EXPECT_EQ(ds.max_packet_size, 1518u);
  EXPECT_EQ(zorvik_set_bpf_filter(nullptr, "udp"), -1);
  EXPECT_EQ(zorvik_remove_bpf_filter(nullptr), -1);
  EXPECT_EQ(zorvik_set_filtering_mode(nullptr, 1), -1);
  EXPECT_EQ(zorvik_set_filtering_mode(h, 1), 0);
  EXPECT_EQ(h->filtering_mode, 1);
  EXPECT_EQ(zorvik_get_link_speed(nullptr), 0u);
  h->enabled = 1;
  EXPECT_EQ(zorvik_recv_burst(h, nullptr, 8, 0), -7);
  EXPECT_EQ(zorvik_recv_flow(h, nullptr, 0), -7);
  h->enabled = 0;
  // Not enabled is found before the missing slot: the same call gave -12 here and -7 while
  // enabled.
  EXPECT_EQ(zorvik_recv_burst(h, nullptr, 8, 0), -12);
  uint8_t frame[64] = {};
  EXPECT_EQ(zorvik_send(h, frame, sizeof(frame), 0), -12);
  errno = 0;
  // The size rule comes even before the enabled check, which gave -12 just above. The array has
  // only 64 bytes, so the length must be refused before the frame is read.
  EXPECT_EQ(zorvik_send(h, frame, 1519, 0), -2);
  EXPECT_EQ(errno, EMSGSIZE);
  zorvik_shutdown(h);  // no slot: only the flags
  EXPECT_EQ(h->shutting_down, 1);
  EXPECT_EQ(h->break_recv, 1);
  // These return nothing, so the check is simply that null does not crash them.
  zorvik_shutdown(nullptr);
  zorvik_sync_indexes(nullptr);
  zorvik_break_recv(nullptr);
}

// What reaches the module's slots, and what the wrappers keep.
uint64_t gLastMask;
uint16_t gLastVlan;
// The answer the direction stub gives next. It is a global, like the two above, because the stubs
// can't capture local variables.
int gDirectionResult;

TEST(ZorvikHandleApi, WrappersShapeArgumentsAndKeepAcceptedValues) {
  MemRing ring(ZORVIK_SLOT_HEADER_SHORT, 1600, 1700);
  ZorvikHandle* h = ring.handle();
  // The library's own function in this slot, with a stub behind it: it turns the channel id into a
  // mask and passes that to set_channel_mask.
  h->ops.set_channel_id = zorvik_mod_set_channel_id;
  h->ops.set_channel_mask = [](ZorvikHandle*, uint64_t m) {
    gLastMask = m;
    return 0;
  };
  h->ops.set_vlan_id = [](ZorvikHandle*, uint16_t v) {
    gLastVlan = v;
    return 0;
  };
  h->ops.set_direction = [](ZorvikHandle*, int32_t) { return gDirectionResult; };
  // The bit is the id modulo 64: 65 gives bit 1, mask 2, while 3 below gives mask 8.
  EXPECT_EQ(zorvik_set_channel_id(h, 65), 0);
  EXPECT_EQ(gLastMask, 2u) << "channel 65 is bit 1";
  EXPECT_EQ(zorvik_set_channel_id(h, 3), 0);
  EXPECT_EQ(gLastMask, 8u);
  // 0xF123 & 0xFFF is 0x123; the bits above the VLAN id are cut off before the module sees the
  // value.
  EXPECT_EQ(zorvik_set_vlan_id(h, 0xF123), 0);
  EXPECT_EQ(gLastVlan, 0x123) << "only the low 12 bits";
  gDirectionResult = -1;
  EXPECT_EQ(zorvik_set_direction(h, ZORVIK_DIRECTION_RECV_ONLY), -1);
  // The wrapper stores the direction only after the module has accepted it, so the field shows
  // what is in force.
  EXPECT_EQ(h->direction, 0) << "refused: unchanged";
  gDirectionResult = 0;
  EXPECT_EQ(zorvik_set_direction(h, ZORVIK_DIRECTION_RECV_ONLY), 0);
  EXPECT_EQ(h->direction, 1);
}

TEST(ZorvikHandleApi, ModuleTableAndVersion) {
  for (const char* m : {"default", "stack", "pcap", "fbcard", "nt", "mlx", "vq", "timeline"})
    EXPECT_EQ(zorvik_is_module_prefix(m), 1) << m;
  // The match is on the whole name without the colon: "vq:" and "defaults" both fail. The list
  // type is spelled out because nullptr and string literals together would not deduce one.
  for (const char* m : std::initializer_list<const char*>{"", "eth0", "vq:", "defaults", nullptr}) EXPECT_EQ(zorvik_is_module_prefix(m), 0);
  uint32_t v = 0;
  zorvik_version(&v);
  EXPECT_EQ(v, 0x090500u);
}

TEST(ZorvikHandleApi, OpenFailuresReportErrno) {
  struct Case {
    const char* name;
    uint32_t flags;
    int err;
  } cases[] = {
      {nullptr, 0, EINVAL},
      {"stack:tvxnosuch0", 0, ENODEV},
      {"pcap:/nonexistent/x.pcap", 0, ENODEV},
      {"fbcard:0", 0, ENODEV},
      {"vq:0", 0, ENODEV},
      {"none", ZORVIK_OPEN_FLOW_TABLE, ENOMEM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name ? c.name : "(null)");
    // Cleared in each round, so an error number left by the row before can't satisfy the check.
    errno = 0;
    EXPECT_EQ(zorvik_open(c.name, 1536, c.flags), nullptr);
    EXPECT_EQ(errno, c.err);
  }
}

// "none" opens a ring without binding a device: through the stand-in no
// privilege is needed.
TEST(ZorvikHandleApi, UnboundRingOpensWithClampedCaplen) {
  setenv("ZORVIK_KMOD", "user", 1);
  for (const char* name : {"none", "default:none"}) {
    SCOPED_TRACE(name);
    // 70000 is above the largest capture length and is lowered to 65600, not refused.
    ZorvikHandle* h = zorvik_open(name, 70000, ZORVIK_OPEN_REENTRANT);
    ASSERT_NE(h, nullptr) << strerror(errno);
    // Not cleared by the test beforehand, so a successful open is expected to leave it at 0.
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(zorvik_get_caplen(h), 65600u);
    // The module prefix is stripped: "default:none" leaves "none" as well.
    EXPECT_STREQ(h->device_name, "none");
    EXPECT_GE(h->socket_fd, 0);
    EXPECT_EQ(h->filtering_policy, 1);
    EXPECT_EQ(h->poll_duration_ms, 500);
    EXPECT_EQ(h->slot_header_len, ZORVIK_SLOT_HEADER_SHORT);
    EXPECT_EQ(h->mtu, 9000) << "no MTU answer for \"none\"";
    ZorvikDeviceSettings ds{};
    EXPECT_EQ(zorvik_get_device_settings(h, &ds), 0);
    // The largest packet is the MTU plus 18 bytes, here 9000 + 18.
    EXPECT_EQ(ds.max_packet_size, 9018u);
    ZorvikStats st{};
    EXPECT_EQ(zorvik_stats(h, &st), 0);
    EXPECT_EQ(zorvik_set_socket_mode(h, ZORVIK_SOCKET_RECV_ONLY), 0);
    ASSERT_EQ(zorvik_enable(h), 0);
    EXPECT_EQ(zorvik_enable(h), 0) << "already enabled";
    // The socket mode can be set before enabling, as above, but not after. The refused value must
    // not reach the handle either.
    EXPECT_EQ(zorvik_set_socket_mode(h, ZORVIK_SOCKET_SEND_AND_RECV), -1);
    EXPECT_EQ(h->socket_mode, ZORVIK_SOCKET_RECV_ONLY);
    EXPECT_EQ(zorvik_packet_available(h), 0);
    EXPECT_EQ(zorvik_poll(h, 0), 0);
    EXPECT_EQ(zorvik_set_poll_duration(h, 20), 0);
    uint8_t buf[64];
    uint8_t* p = buf;
    ZorvikPacketHeader hdr;
    EXPECT_EQ(zorvik_recv(h, &p, sizeof(buf), &hdr, 0), 0) << "nothing there";
    EXPECT_EQ(zorvik_add_filtering_rule(h, nullptr), -1);
    ZorvikHwRule hw{};
    EXPECT_EQ(zorvik_add_hw_rule(h, &hw), 0) << "device type 0: nothing to do";
    EXPECT_EQ(zorvik_remove_hw_rule(h, 3), 0);
    EXPECT_EQ(zorvik_disable(h), 0);
    zorvik_close(h);
  }
}

// Options the stand-in cannot honour make the calls that need them fail
// cleanly: the open with nothing left behind, a setting with -1.
TEST(ZorvikHandleApi, RefusedKernelOptionsFailCleanly) {
  setenv("ZORVIK_KMOD", "user", 1);
  for (uint32_t flags : {ZORVIK_OPEN_OPTION115, ZORVIK_OPEN_RX_BOUNCE}) {
    SCOPED_TRACE(flags);
    errno = 0;
    EXPECT_EQ(zorvik_open("none", 1536, flags), nullptr);
    // The error number of the refused socket option has to survive the cleanup that the failed
    // open does.
    EXPECT_EQ(errno, ENOPROTOOPT);
  }
  ZorvikHandle* h = zorvik_open("none", 1536, 0);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(zorvik_set_poll_watermark(h, 1), 0);
  EXPECT_EQ(zorvik_set_poll_watermark(h, 64), -1) << "watermarks above 1 are not honoured";
  EXPECT_EQ(zorvik_set_filtering_policy(h, 2), -1);
  // As with the direction, the handle keeps the old value unless the module accepts the new one.
  EXPECT_EQ(h->filtering_policy, 1) << "kept when the module refuses";
  EXPECT_EQ(zorvik_purge_idle_rules(h, 10), -1);
  EXPECT_EQ(errno, ENOPROTOOPT);
  EXPECT_EQ(zorvik_bounce_packet(h, 1), -5) << "no bounce without its open flag";
  zorvik_close(h);
}

}  // namespace
