// The receive path of default-module handles over the kernel-module stand-in,
// both ways the stand-in feeds a handle: frames taken in the receive call
// itself (ZORVIK_KMOD=user) and through its feeder thread and ring
// (ZORVIK_KMOD=user-thread).
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../kmod_user/KmodUserTestUtil.h"
#include "../kmod_user/PeerLinkTest.h"
#include "ZorvikNetnsUtil.h"

using namespace kmodtest;
using namespace zorviktest;

namespace {

const uint8_t kBroadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
const uint8_t kPeerSrc[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0b};

const char* const kModes[] = {"user", "user-thread"};

std::vector<Packet> testFrames(const std::vector<Packet>& in) {
  std::vector<Packet> out;
  for (const auto& p : in)
    if (testSeq(p.data) >= 0) out.push_back(p);
  return out;
}

class ZorvikRecvNetns : public PeerLinkTest {
 protected:
  ZorvikRecvNetns() : PeerLinkTest("zrv") {}

  // A handle fed the given way (the stand-in reads the variable at open).
  Handle open(const char* mode, uint32_t caplen = 1536, uint32_t flags = 0) {
    setenv("ZORVIK_KMOD", mode, 1);
    Handle h(zorvik_open(link_->nameA.c_str(), caplen, flags));
    setenv("ZORVIK_KMOD", "user", 1);
    EXPECT_NE(h, nullptr) << strerror(errno);
    return h;
  }

  std::vector<std::vector<uint8_t>> numbered(uint32_t first, uint32_t count, size_t size) {
    std::vector<std::vector<uint8_t>> f;
    for (uint32_t i = 0; i < count; i++) f.push_back(testFrame(kBroadcast, kPeerSrc, first + i, size));
    return f;
  }
};

// VLAN tags the kernel took out come back in place, whole or cut by the
// capture length, copied or handed out in place, with long headers or short.
TEST_F(ZorvikRecvNetns, TaggedFramesComeBackWhole) {
  struct Case {
    size_t size;
    std::vector<uint16_t> vlans;
    uint16_t outerTpid = 0x8100;
  };
  const Case cases[] = {
      {60, {}},
      {200, {0x6064}},               // priority 3, VLAN 100
      {1518, {0x0064}},              // full-size tagged
      {300, {0x2064, 0x00c8}},       // QinQ
      {120, {0x0065, 0x00c9}, 0x88A8},  // 802.1ad outer tag
  };
  for (const char* mode : kModes) {
    for (bool zeroCopy : {false, true}) {
      for (uint32_t caplen : {1536u, 40u}) {
        SCOPED_TRACE(std::string(mode) + (zeroCopy ? " zero-copy" : " copy") + " caplen " + std::to_string(caplen));
        Handle h = open(mode, caplen, caplen == 40 ? ZORVIK_OPEN_LONG_HEADER : 0);
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(zorvik_enable(h.get()), 0);
        std::vector<std::vector<uint8_t>> sent;
        uint32_t seq = 0;
        for (const auto& c : cases) sent.push_back(testFrame(kBroadcast, kPeerSrc, seq++, c.size, c.vlans, c.outerTpid));
        peerSend(sent);
        auto got = testFrames(drain(h.get(), 300, zeroCopy));
        ASSERT_EQ(got.size(), sent.size());
        for (size_t i = 0; i < sent.size(); i++) {
          SCOPED_TRACE("frame " + std::to_string(i));
          size_t want = std::min<size_t>(sent[i].size(), caplen);
          EXPECT_EQ(got[i].data, std::vector<uint8_t>(sent[i].begin(), sent[i].begin() + static_cast<long>(want)));
          EXPECT_EQ(got[i].hdr.caplen, want);
          EXPECT_EQ(got[i].hdr.len, sent[i].size());
          if (caplen == 40) {
            const auto& c = cases[i];
            bool tagged = !c.vlans.empty() && c.outerTpid == 0x8100;
            EXPECT_EQ(got[i].hdr.l3_offset, tagged ? 14 + 4 * c.vlans.size() : 14);
          }
        }
      }
    }
  }
}

// Nobody reads: the packet rings fill and the socket drops the rest, which
// the handle counts; a frame handed out in place stays intact meanwhile, and
// what was kept comes out whole and in order.
TEST_F(ZorvikRecvNetns, HeldFrameSurvivesAFullRingAndDropsAreCounted) {
  for (const char* mode : kModes) {
    SCOPED_TRACE(mode);
    Handle h = open(mode);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(zorvik_enable(h.get()), 0);
    auto first = numbered(0, 1, 1400);
    peerSend(first);
    uint8_t* held = nullptr;
    ZorvikPacketHeader hdr;
    for (int i = 0; i < 100 && held == nullptr; i++) {
      if (zorvik_recv(h.get(), &held, 0, &hdr, 0) != 1) {
        held = nullptr;
        zorvik_poll(h.get(), 20);
      }
    }
    ASSERT_NE(held, nullptr);
    ASSERT_EQ(std::vector<uint8_t>(held, held + hdr.caplen), first[0]);

    const uint32_t flood = 12000;  // far more than the rings hold at this size
    auto more = numbered(1, flood, 1400);
    peerSend(more);
    usleep(300000);
    EXPECT_EQ(std::vector<uint8_t>(held, held + hdr.caplen), first[0]) << "overwritten while held";

    auto all = drain(h.get(), 300, true);
    auto got = testFrames(all);
    ZorvikStats st{};
    ASSERT_EQ(zorvik_stats(h.get(), &st), 0);
    EXPECT_GT(st.drop, 0u);
    EXPECT_LT(got.size(), flood);
    EXPECT_EQ(st.recv, all.size() + 1);
    EXPECT_EQ(st.drop + got.size(), static_cast<uint64_t>(flood)) << "each frame received or counted dropped";
    int64_t last = 0;
    for (const auto& p : got) {
      int64_t seq = testSeq(p.data);
      ASSERT_GT(seq, last);
      ASSERT_EQ(p.data, more[static_cast<size_t>(seq - 1)]);
      last = seq;
    }
  }
}

// packet_available answers whether the next receive has a frame: 1 until the
// last one waiting is out, then 0 (the forwarding loop flushes its sends on
// it).
TEST_F(ZorvikRecvNetns, PacketAvailableUntilTheLastFrame) {
  for (const char* mode : kModes) {
    for (bool zeroCopy : {false, true}) {
      SCOPED_TRACE(std::string(mode) + (zeroCopy ? " zero-copy" : " copy"));
      Handle h = open(mode);
      ASSERT_NE(h, nullptr);
      ASSERT_EQ(zorvik_enable(h.get()), 0);
      EXPECT_EQ(zorvik_packet_available(h.get()), 0);
      // One burst that spans blocks of the packet ring; sent without pauses,
      // which would close a block each and fill the ring with small blocks.
      const uint32_t count = 600;
      for (const auto& f : numbered(0, count, 700)) ASSERT_TRUE(sendFrame(peer_, f));
      usleep(100000);
      uint8_t buf[2048];
      ZorvikPacketHeader hdr;
      uint32_t ours = 0, total = 0;
      for (;;) {
        uint8_t* p = buf;
        int rc = zorvik_recv(h.get(), &p, zeroCopy ? 0 : sizeof(buf), &hdr, 0);
        if (rc != 1) break;
        total++;
        if (testSeq(std::vector<uint8_t>(p, p + hdr.caplen)) >= 0) ours++;
        int avail = zorvik_packet_available(h.get());
        if (ours < count) {
          ASSERT_EQ(avail, 1) << "after frame " << total;
        }
      }
      EXPECT_EQ(ours, count);
      EXPECT_EQ(zorvik_packet_available(h.get()), 0);
    }
  }
}

// Frames that came while the ring was disabled (or before it was first
// enabled) are not delivered.
TEST_F(ZorvikRecvNetns, FramesOfADisabledRingAreNotDelivered) {
  for (const char* mode : kModes) {
    SCOPED_TRACE(mode);
    Handle h = open(mode);
    ASSERT_NE(h, nullptr);
    peerSend(numbered(0, 10, 100));
    usleep(50000);
    ASSERT_EQ(zorvik_enable(h.get()), 0);
    peerSend(numbered(10, 10, 100));
    auto got = testFrames(drain(h.get(), 200));
    ASSERT_EQ(got.size(), 10u);
    EXPECT_EQ(testSeq(got.front().data), 10);

    ASSERT_EQ(zorvik_disable(h.get()), 0);
    peerSend(numbered(20, 10, 100));
    usleep(50000);
    ASSERT_EQ(zorvik_enable(h.get()), 0);
    peerSend(numbered(30, 10, 100));
    got = testFrames(drain(h.get(), 200));
    ASSERT_EQ(got.size(), 10u);
    EXPECT_EQ(testSeq(got.front().data), 30);
  }
}

// Every byte of the caller's header record is written, whatever it held
// before: the slot header from the frame, the rest of the short slot header
// and the parsed block zero (or, with long headers, the parsed packet).
TEST_F(ZorvikRecvNetns, HeaderRecordIsWrittenWhole) {
  for (const char* mode : kModes) {
    for (bool longHeader : {false, true}) {
      for (bool zeroCopy : {false, true}) {
        SCOPED_TRACE(std::string(mode) + (longHeader ? " long" : " short") + (zeroCopy ? " zero-copy" : " copy"));
        Handle h = open(mode, 1536, longHeader ? ZORVIK_OPEN_LONG_HEADER : 0);
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(zorvik_enable(h.get()), 0);
        peerSend(numbered(0, 3, 100));
        static uint8_t buf[2048];
        int got = 0;
        for (int tries = 0; tries < 300 && got < 3; tries++) {
          ZorvikPacketHeader hdr;
          memset(&hdr, 0xA5, sizeof(hdr));
          uint8_t* p = buf;
          int rc = zorvik_recv(h.get(), &p, zeroCopy ? 0 : sizeof(buf), &hdr, 0);
          ASSERT_GE(rc, 0);
          if (rc == 0) {
            usleep(1000);
            continue;
          }
          if (testSeq(std::vector<uint8_t>(p, p + hdr.caplen)) < 0) continue;
          got++;
          EXPECT_EQ(hdr.caplen, 100u);
          EXPECT_EQ(hdr.len, 100u);
          EXPECT_EQ(hdr.rx_direction, 1);
          EXPECT_EQ(hdr.if_index, link_->ifindexA);
          EXPECT_EQ(static_cast<uint64_t>(hdr.ts_sec), hdr.timestamp_ns / 1000000000u);
          EXPECT_EQ(static_cast<uint64_t>(hdr.ts_usec), hdr.timestamp_ns % 1000000000u / 1000);
          EXPECT_EQ(hdr.flow_offload_state, 0u);
          EXPECT_EQ(hdr.port_id, 0);
          EXPECT_EQ(hdr.device_id, 0);
          EXPECT_EQ(hdr.bounce_value, 0u);
          const uint8_t* raw = reinterpret_cast<const uint8_t*>(&hdr);
          EXPECT_EQ(std::vector<uint8_t>(raw + 52, raw + 68), std::vector<uint8_t>(16, 0));
          if (longHeader) {
            EXPECT_EQ(hdr.l3_offset, 14);
            EXPECT_EQ(hdr.eth_type, kTestType);
            EXPECT_EQ(std::vector<uint8_t>(hdr.dmac, hdr.dmac + 6), std::vector<uint8_t>(kBroadcast, kBroadcast + 6));
            EXPECT_EQ(hdr.vlan_id, 0);
            EXPECT_EQ(hdr.l4_offset, 0);
          } else {
            EXPECT_EQ(hdr.hash, 0u);
            EXPECT_EQ(std::vector<uint8_t>(raw + 68, raw + sizeof(hdr)), std::vector<uint8_t>(sizeof(hdr) - 68, 0));
          }
        }
        EXPECT_EQ(got, 3);
      }
    }
  }
}

}  // namespace

// A wait with nothing to read lasts its timeout; a receive that waits wakes
// for a frame sent meanwhile, well before the handle's poll duration ends.
TEST_F(ZorvikRecvNetns, WaitsEndOnTimeoutOrOnAFrame) {
  using Clock = std::chrono::steady_clock;
  for (const char* mode : kModes) {
    SCOPED_TRACE(mode);
    Handle h = open(mode);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(zorvik_set_direction(h.get(), ZORVIK_DIRECTION_RECV_ONLY), 0);
    ASSERT_EQ(zorvik_set_poll_duration(h.get(), 5000), 0);
    ASSERT_EQ(zorvik_enable(h.get()), 0);
    usleep(50000);
    uint8_t buf[2048];
    ZorvikPacketHeader hdr;
    for (;;) {  // whatever the link sent on its own
      uint8_t* p = buf;
      if (zorvik_recv(h.get(), &p, sizeof(buf), &hdr, 0) != 1) break;
    }
    auto t0 = Clock::now();
    EXPECT_EQ(zorvik_poll(h.get(), 150), 0);
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(100));

    const std::vector<uint8_t> frame = testFrame(kBroadcast, kPeerSrc, 7, 200);
    std::thread sender([&] {
      usleep(100000);
      sendFrame(peer_, frame);
    });
    t0 = Clock::now();
    int got = -1;
    for (int tries = 0; tries < 8 && got != 7; tries++) {
      uint8_t* p = buf;
      ASSERT_EQ(zorvik_recv(h.get(), &p, sizeof(buf), &hdr, 1), 1);
      got = testSeq(std::vector<uint8_t>(buf, buf + hdr.caplen));
    }
    sender.join();
    EXPECT_EQ(got, 7);
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(2500));
  }
}
