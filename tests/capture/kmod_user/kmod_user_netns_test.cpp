// The kernel-module stand-in on real veth pairs in namespaces of the test's
// own, driven through the seam as the capture library drives it.
#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "KmodUserTestUtil.h"
#include "kmod_user/kmu_kfilter.h"
#include "zorvik.h"
#include "PeerLinkTest.h"
#include "NetNs.h"
#include "TestSupport.h"

using namespace kmodtest;
using testsupport::NetNs;
using testsupport::VethPair;

namespace {

const uint8_t kBroadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
const uint8_t kPeerSrc[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0b};
const uint8_t kForeign[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

std::vector<int64_t> seqs(const std::vector<Slot>& slots) {
  std::vector<int64_t> out;
  for (const auto& s : slots)
    if (testSeq(s.frame) >= 0) out.push_back(testSeq(s.frame));
  return out;
}

std::vector<int64_t> range(int64_t from, int64_t to) {
  std::vector<int64_t> v;
  for (int64_t i = from; i < to; i++) v.push_back(i);
  return v;
}

class KmodUserNetns : public PeerLinkTest {
 protected:
  KmodUserNetns() : PeerLinkTest("kmu") {}
};

// A frame from the peer reaches the ring as it was sent, VLAN tags included
// (the kernel strips the outer one; the stand-in puts it back), with both
// slot header lengths.
TEST_F(KmodUserNetns, PeerFramesArriveByteIdentical) {
  struct Case {
    size_t size;
    std::vector<uint16_t> vlans;
    const uint8_t* dst;
    uint16_t outerTpid = 0x8100;
  };
  const Case cases[] = {
      {60, {}, kBroadcast},
      {1514, {}, nullptr},  // to the interface's own MAC
      {200, {0x6064}, kBroadcast},  // priority 3, VLAN 100
      {1518, {0x0064}, nullptr},
      {300, {0x2064, 0x00c8}, kBroadcast},  // QinQ: 100 outside, 200 inside
      {120, {0x0065, 0x00c9}, kBroadcast, 0x88A8},  // 802.1ad outer tag
  };
  for (bool longHeaders : {true, false}) {
    SCOPED_TRACE(longHeaders ? "long headers" : "short headers");
    Ring ring({link_->ifindexA}, {.caplen = 1600, .longHeaders = longHeaders});
    ASSERT_TRUE(ring.ok()) << strerror(errno);
    EXPECT_EQ(ring.headerLen(), longHeaders ? ZORVIK_SLOT_HEADER_LONG : ZORVIK_SLOT_HEADER_SHORT);
    ASSERT_EQ(ring.enable(), 0);
    std::vector<std::vector<uint8_t>> sent;
    uint32_t seq = 0;
    for (const auto& c : cases) sent.push_back(testFrame(c.dst ? c.dst : link_->macA, kPeerSrc, seq++, c.size, c.vlans, c.outerTpid));
    peerSend(sent);
    auto got = ring.drain();
    ASSERT_EQ(got.size(), sent.size());
    for (size_t i = 0; i < sent.size(); i++) {
      SCOPED_TRACE("frame " + std::to_string(i));
      EXPECT_EQ(got[i].frame, sent[i]);
      EXPECT_EQ(got[i].caplen, sent[i].size());
      EXPECT_EQ(got[i].len, sent[i].size());
      EXPECT_EQ(got[i].ifindex, link_->ifindexA);
      EXPECT_EQ(got[i].rxDirection, 1);
      EXPECT_GT(at<int64_t>(got[i].header.data(), ZORVIK_SLOT_TS_SEC_OFF), 0);
      if (longHeaders) {  // the parsed block: no IP here, but the link layer (802.1Q tags only)
        const auto& c = cases[i];
        bool tagged = !c.vlans.empty() && c.outerTpid == 0x8100;
        EXPECT_EQ(at<uint16_t>(got[i].header.data(), ZORVIK_SLOT_L3_OFFSET_OFF), tagged ? 14 + 4 * c.vlans.size() : 14);
        EXPECT_EQ(at<uint16_t>(got[i].header.data(), ZORVIK_PARSED_BLOCK_OFFSET + 12),
                  c.vlans.empty() || tagged ? kTestType : c.outerTpid);
        EXPECT_EQ(at<uint16_t>(got[i].header.data(), ZORVIK_PARSED_BLOCK_OFFSET + 14), tagged ? c.vlans[0] & 0xFFF : 0);
      }
    }
  }
}

// The capture length cuts the copy, never the wire length.
TEST_F(KmodUserNetns, CaptureLengthCutsFrames) {
  Ring ring({link_->ifindexA}, {.caplen = 100});
  ASSERT_TRUE(ring.ok());
  ASSERT_EQ(ring.enable(), 0);
  auto frame = testFrame(kBroadcast, kPeerSrc, 1, 700, {0x0064});
  peerSend({frame});
  auto got = ring.drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].caplen, 100u);
  EXPECT_EQ(got[0].len, 700u);
  EXPECT_EQ(got[0].frame, std::vector<uint8_t>(frame.begin(), frame.begin() + 100));
}

// Only an enabled ring of a socket that receives takes frames; what came
// while it was off never shows up later.
TEST_F(KmodUserNetns, OnlyEnabledReceivingRingsTakeFrames) {
  Ring ring({link_->ifindexA}, {});
  Ring sendOnly({link_->ifindexA}, {});
  ASSERT_TRUE(ring.ok());
  ASSERT_TRUE(sendOnly.ok());
  ASSERT_EQ(sendOnly.setU32(ZORVIK_SO_SOCKET_MODE, ZORVIK_MODE_SEND_ONLY), 0);
  ASSERT_EQ(sendOnly.enable(), 0);
  peerSend({testFrame(kBroadcast, kPeerSrc, 1, 64)});  // before enable
  usleep(100000);
  ASSERT_EQ(ring.enable(), 0);
  peerSend({testFrame(kBroadcast, kPeerSrc, 2, 64)});
  EXPECT_EQ(seqs(ring.drain()), std::vector<int64_t>({2}));
  uint8_t zero = 0;
  ASSERT_EQ(zorvik_kmod_setsockopt(ring.fd(), 0, ZORVIK_SO_DISABLE_RING, &zero, 1), 0);
  peerSend({testFrame(kBroadcast, kPeerSrc, 3, 64)});
  usleep(100000);
  ASSERT_EQ(ring.enable(), 0);
  peerSend({testFrame(kBroadcast, kPeerSrc, 4, 64)});
  EXPECT_EQ(seqs(ring.drain()), std::vector<int64_t>({4}));
  EXPECT_TRUE(sendOnly.drain(100).empty());
  EXPECT_EQ(sendOnly.inserted(), 0u);
}

// What the stand-in sends arrives at the peer unchanged.
TEST_F(KmodUserNetns, SendsArriveAtPeer) {
  Ring ring({link_->ifindexA}, {});
  ASSERT_TRUE(ring.ok());
  ASSERT_EQ(ring.enable(), 0);
  sockaddr_ll to{};
  to.sll_family = AF_PACKET;
  to.sll_protocol = htons(ETH_P_ALL);
  std::vector<std::vector<uint8_t>> sent;
  for (uint32_t i = 0; i < 20; i++) {
    sent.push_back(testFrame(link_->macB, link_->macA, i, 60 + i * 70));
    ASSERT_EQ(zorvik_kmod_sendto(ring.fd(), sent.back().data(), sent.back().size(), 0,
                                 reinterpret_cast<sockaddr*>(&to), sizeof(to)),
              static_cast<ssize_t>(sent.back().size()));
  }
  std::vector<std::vector<uint8_t>> got;
  uint8_t buf[2048];
  pollfd p{peer_, POLLIN, 0};
  while (got.size() < sent.size() && poll(&p, 1, 1000) > 0) {
    ssize_t n = recv(peer_, buf, sizeof(buf), 0);
    ASSERT_GT(n, 0);
    std::vector<uint8_t> f(buf, buf + n);
    if (testSeq(f) >= 0) got.push_back(f);
  }
  EXPECT_EQ(got, sent);

  // A receive-only socket refuses to send.
  ASSERT_EQ(ring.setU32(ZORVIK_SO_SOCKET_MODE, ZORVIK_MODE_RECV_ONLY), 0);
  errno = 0;
  EXPECT_EQ(zorvik_kmod_sendto(ring.fd(), sent[0].data(), sent[0].size(), 0, nullptr, 0), -1);
  EXPECT_EQ(errno, EPERM);
}

// Direction: a receive-only socket sees neither its own sends nor those of
// any other stand-in socket, also when they come back in on another
// interface of the same host; a both-ways socket sees them all.
TEST_F(KmodUserNetns, ReceiveOnlySocketNeverSeesSends) {
  Ring rx({link_->ifindexA}, {.direction = ZORVIK_DIR_RX_ONLY});
  Ring both({link_->ifindexA}, {.direction = ZORVIK_DIR_BOTH});
  Ring tx({link_->ifindexA}, {.direction = ZORVIK_DIR_TX_ONLY});
  Ring other({link_->ifindexA}, {});
  for (Ring* r : {&rx, &both, &tx, &other}) {
    ASSERT_TRUE(r->ok());
    ASSERT_EQ(r->enable(), 0);
  }
  auto sendFrom = [&](Ring& r, uint32_t first, uint32_t n) {
    for (uint32_t i = first; i < first + n; i++) {
      auto f = testFrame(link_->macB, link_->macA, i, 80);
      ASSERT_EQ(zorvik_kmod_sendto(r.fd(), f.data(), f.size(), 0, nullptr, 0), static_cast<ssize_t>(f.size()));
    }
  };
  sendFrom(rx, 0, 20);
  sendFrom(other, 100, 20);
  std::vector<std::vector<uint8_t>> fromPeer;
  for (uint32_t i = 200; i < 210; i++) fromPeer.push_back(testFrame(link_->macA, kPeerSrc, i, 80));
  peerSend(fromPeer);

  EXPECT_EQ(seqs(rx.drain()), range(200, 210));
  auto b = seqs(both.drain());
  std::sort(b.begin(), b.end());
  std::vector<int64_t> expectBoth = range(0, 20);
  for (int64_t i : range(100, 120)) expectBoth.push_back(i);
  for (int64_t i : range(200, 210)) expectBoth.push_back(i);
  EXPECT_EQ(b, expectBoth);
  auto t = seqs(tx.drain());
  std::sort(t.begin(), t.end());
  std::vector<int64_t> expectTx = range(0, 20);
  for (int64_t i : range(100, 120)) expectTx.push_back(i);
  EXPECT_EQ(t, expectTx);

  // Both ends of a second pair in this namespace: what a stand-in socket sends
  // on one end comes in on the other end.
  extra_.push_back(std::make_unique<VethPair>(*a_, *a_));
  const VethPair& inner = *extra_.back();
  Ring innerRx({inner.ifindexA}, {.direction = ZORVIK_DIR_RX_ONLY});
  Ring innerBoth({inner.ifindexA}, {.direction = ZORVIK_DIR_BOTH});
  Ring innerSender({inner.ifindexB}, {});
  for (Ring* r : {&innerRx, &innerBoth, &innerSender}) {
    ASSERT_TRUE(r->ok());
    ASSERT_EQ(r->enable(), 0);
  }
  for (uint32_t i = 300; i < 310; i++) {
    auto f = testFrame(inner.macA, inner.macB, i, 90);
    ASSERT_EQ(zorvik_kmod_sendto(innerSender.fd(), f.data(), f.size(), 0, nullptr, 0), static_cast<ssize_t>(f.size()));
  }
  int plain = rawSocket(inner.ifindexB);  // not a stand-in socket
  ASSERT_GE(plain, 0);
  for (uint32_t i = 400; i < 405; i++) ASSERT_TRUE(sendFrame(plain, testFrame(inner.macA, inner.macB, i, 90)));
  close(plain);
  EXPECT_EQ(seqs(innerRx.drain()), range(400, 405));
  std::vector<int64_t> expectInner = range(300, 310);
  for (int64_t i : range(400, 405)) expectInner.push_back(i);
  EXPECT_EQ(seqs(innerBoth.drain()), expectInner);
}

struct bpf_program compileFilter(const char* expr) {
  struct bpf_program prog {};
  pcap_t* dead = pcap_open_dead(DLT_EN10MB, 1600);
  EXPECT_EQ(pcap_compile(dead, &prog, expr, 1, 0), 0) << expr;
  pcap_close(dead);
  return prog;
}

// BPF programs, sampling and the VLAN filter choose what reaches the ring.
TEST_F(KmodUserNetns, FiltersChooseFrames) {
  const uint32_t sip = 0xC6130001, dip = 0xC6130101;  // 198.19.0.1 -> 198.19.1.1
  std::vector<std::vector<uint8_t>> udp;
  for (uint32_t i = 0; i < 40; i++) udp.push_back(udpFrame(link_->macA, kPeerSrc, sip, dip, 1000, i % 2 ? 7777 : 8888));
  auto dports = [](const std::vector<Slot>& slots) {
    std::vector<int> out;
    for (const auto& s : slots)
      if (s.frame.size() >= 38 && s.frame[12] == 0x08) out.push_back(s.frame[36] << 8 | s.frame[37]);
    return out;
  };

  Ring ring({link_->ifindexA}, {});
  ASSERT_TRUE(ring.ok());
  ASSERT_EQ(ring.enable(), 0);
  struct bpf_program prog = compileFilter("udp dst port 7777");
  zorvik_kmod_bpf_prog arg{static_cast<uint16_t>(prog.bf_len), prog.bf_insns};
  ASSERT_EQ(zorvik_kmod_setsockopt(ring.fd(), 0, ZORVIK_SO_ATTACH_FILTER, &arg, sizeof(arg)), 0);
  pcap_freecode(&prog);
  peerSend(udp);
  auto got = dports(ring.drain());
  EXPECT_EQ(got, std::vector<int>(20, 7777));

  // A program that jumps out of itself is refused; the one in place stays.
  struct bpf_insn bad[] = {{0x15, 5, 0, 0}, {0x06, 0, 0, 0xffff}};  // jeq past the end
  zorvik_kmod_bpf_prog badArg{2, bad};
  errno = 0;
  EXPECT_EQ(zorvik_kmod_setsockopt(ring.fd(), 0, ZORVIK_SO_ATTACH_FILTER, &badArg, sizeof(badArg)), -1);
  EXPECT_EQ(errno, EINVAL);
  peerSend({udp[0], udp[1]});
  EXPECT_EQ(dports(ring.drain()), std::vector<int>({7777}));

  uint32_t zero = 0;
  ASSERT_EQ(zorvik_kmod_setsockopt(ring.fd(), 0, ZORVIK_SO_DETACH_FILTER, &zero, sizeof(zero)), 0);
  peerSend(udp);
  EXPECT_EQ(dports(ring.drain()).size(), 40u);

  // One frame in four.
  ASSERT_EQ(ring.setU32(ZORVIK_SO_SAMPLING_RATE, 4), 0);
  std::vector<std::vector<uint8_t>> numbered;
  for (uint32_t i = 0; i < 40; i++) numbered.push_back(testFrame(kBroadcast, kPeerSrc, i, 64));
  peerSend(numbered);
  EXPECT_EQ(seqs(ring.drain()).size(), 10u);
  ASSERT_EQ(ring.setU32(ZORVIK_SO_SAMPLING_RATE, 1), 0);

  // VLAN filter: only frames whose first tag carries VLAN 100.
  uint16_t vlan = 100;
  ASSERT_EQ(zorvik_kmod_setsockopt(ring.fd(), 0, ZORVIK_SO_VLAN_ID, &vlan, sizeof(vlan)), 0);
  peerSend({testFrame(kBroadcast, kPeerSrc, 1, 80, {100}), testFrame(kBroadcast, kPeerSrc, 2, 80, {200}),
            testFrame(kBroadcast, kPeerSrc, 3, 80), testFrame(kBroadcast, kPeerSrc, 4, 80, {0x3064, 7})});
  EXPECT_EQ(seqs(ring.drain()), std::vector<int64_t>({1, 4}));
}

// Nobody reads: the ring fills, the rest is counted lost, and what was kept
// is every frame intact and in order. The slot read last is never reused
// while the reader may still hold it.
// Frames received are those sent, in their order; on a loaded machine the
// packet socket may also drop some in the middle, never reorder them.
template <class Slots>
void expectInOrder(const Slots& got, const std::vector<std::vector<uint8_t>>& sent) {
  size_t next = 0;
  for (size_t i = 0; i < got.size(); i++) {
    while (next < sent.size() && got[i].frame != sent[next]) next++;
    ASSERT_LT(next, sent.size()) << "slot " << i << " is not a later frame than slot " << (i ? i - 1 : 0);
    next++;
  }
}

TEST_F(KmodUserNetns, FullRingCountsLostAndKeepsOrder) {
  Ring ring({link_->ifindexA}, {.caplen = 128});
  ASSERT_TRUE(ring.ok());
  ASSERT_EQ(ring.enable(), 0);
  const uint32_t frameSize = 100;
  uint64_t capacity = (ring.total() - ZORVIK_RING_SLOTS_OFFSET) / zorvik_ring_slot_stride(frameSize, ring.headerLen());
  const uint32_t sent = static_cast<uint32_t>(capacity * 2 + 500);
  std::vector<std::vector<uint8_t>> frames;
  for (uint32_t i = 0; i < sent; i++) frames.push_back(testFrame(kBroadcast, kPeerSrc, i, frameSize));
  peerSend(frames);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ring.inserted() + ring.lost() < sent && std::chrono::steady_clock::now() < deadline) usleep(10000);
  usleep(200000);  // the drop counters of the packet socket come in every 50 ms

  uint64_t received = ring.inserted();
  EXPECT_EQ(received + ring.lost(), sent);
  EXPECT_GT(ring.lost(), 0u);
  EXPECT_GT(received, capacity / 2);
  uint32_t queued = 0;
  ASSERT_EQ(ring.getU32(ZORVIK_SO_GET_QUEUED_PACKETS, &queued), 0);
  EXPECT_EQ(queued, received);

  auto got = ring.drain(100);
  ASSERT_EQ(got.size(), received);
  expectInOrder(got, frames);

  // Fill again while holding the slot read last (a zero-copy reader would).
  const Slot& last = got.back();
  std::vector<uint8_t> held(last.where, last.where + last.caplen);
  uint64_t lostBefore = ring.lost();
  std::vector<std::vector<uint8_t>> more;
  for (uint32_t i = 0; i < sent; i++) more.push_back(testFrame(kBroadcast, kPeerSrc, sent + i, frameSize));
  peerSend(more);
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ring.inserted() + ring.lost() < 2ull * sent && std::chrono::steady_clock::now() < deadline) usleep(10000);
  usleep(200000);
  EXPECT_EQ(std::vector<uint8_t>(last.where, last.where + last.caplen), held);
  uint64_t secondReceived = ring.inserted() - received;
  EXPECT_EQ(secondReceived + ring.lost() - lostBefore, sent);
  auto again = ring.drain(100);
  ASSERT_EQ(again.size(), secondReceived);
  expectInOrder(again, more);
}

// Shutdown makes a poll that waits for packets return; so does a packet.
TEST_F(KmodUserNetns, PacketAndShutdownWakeBlockedPoll) {
  Ring ring({link_->ifindexA}, {});
  ASSERT_TRUE(ring.ok());
  ASSERT_EQ(ring.enable(), 0);
  auto blockedPoll = [&](std::atomic<int>* result) {
    return std::thread([&ring, result] {
      pollfd p{ring.fd(), POLLIN, 0};
      result->store(zorvik_kmod_poll(&p, 1, 10000));
    });
  };
  std::atomic<int> r1{-2};
  std::thread t1 = blockedPoll(&r1);
  usleep(200000);
  EXPECT_EQ(r1.load(), -2) << "poll returned with an empty ring";
  peerSend({testFrame(kBroadcast, kPeerSrc, 1, 64)});
  t1.join();
  EXPECT_EQ(r1.load(), 1);
  EXPECT_EQ(ring.drain(50).size(), 1u);

  std::atomic<int> r2{-2};
  auto start = std::chrono::steady_clock::now();
  std::thread t2 = blockedPoll(&r2);
  usleep(200000);
  EXPECT_EQ(r2.load(), -2);
  ASSERT_EQ(ring.setU32(ZORVIK_SO_SHUTDOWN, 0), 0);
  t2.join();
  EXPECT_EQ(r2.load(), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// The get options describe the bound interface; several interfaces can be
// bound to one socket; promiscuous mode lets frames for other hosts in.
TEST_F(KmodUserNetns, OptionsDescribeInterfaces) {
  extra_.push_back(std::make_unique<VethPair>(*a_, *b_));
  const VethPair& second = *extra_.back();
  Ring ring({link_->ifindexA, second.ifindexA}, {});
  ASSERT_TRUE(ring.ok());
  ASSERT_EQ(ring.enable(), 0);

  uint32_t v = 0;
  ASSERT_EQ(ring.getU32(ZORVIK_SO_GET_IFINDEX, &v), 0);
  EXPECT_EQ(static_cast<int>(v), link_->ifindexA);
  char byName[32] = {};
  std::snprintf(byName, sizeof(byName), "%s", second.nameA.c_str());
  socklen_t len = sizeof(byName);
  ASSERT_EQ(zorvik_kmod_getsockopt(ring.fd(), 0, ZORVIK_SO_GET_IFINDEX_BY_NAME, byName, &len), 0);
  EXPECT_EQ(at<int32_t>(reinterpret_cast<uint8_t*>(byName), 0), second.ifindexA);
  std::snprintf(byName, sizeof(byName), "nosuchif0");
  len = sizeof(byName);
  EXPECT_EQ(zorvik_kmod_getsockopt(ring.fd(), 0, ZORVIK_SO_GET_IFINDEX_BY_NAME, byName, &len), -1);
  uint8_t mac[6];
  len = sizeof(mac);
  ASSERT_EQ(zorvik_kmod_getsockopt(ring.fd(), 0, ZORVIK_SO_GET_MAC, mac, &len), 0);
  EXPECT_EQ(0, memcmp(mac, link_->macA, 6));
  ASSERT_EQ(ring.getU32(ZORVIK_SO_GET_RX_CHANNELS, &v), 0);
  EXPECT_EQ(v, 1u);
  ASSERT_EQ(ring.getU32(ZORVIK_SO_GET_DEVICE_TYPE, &v), 0);
  EXPECT_EQ(v, 0u);
  // Frames from both peers, each with the index of the interface it came in on.
  int peer2 = peerSocket(*b_, second.ifindexB);
  ASSERT_GE(peer2, 0);
  peerSend({testFrame(kBroadcast, kPeerSrc, 1, 64)});
  peerSend({testFrame(kBroadcast, kPeerSrc, 2, 64)}, peer2);
  auto got = ring.drain();
  std::map<int64_t, int> where;
  for (const auto& s : got) where[testSeq(s.frame)] = s.ifindex;
  EXPECT_EQ(where[1], link_->ifindexA);
  EXPECT_EQ(where[2], second.ifindexA);

  // A frame for another host only in promiscuous mode.
  peerSend({testFrame(kForeign, kPeerSrc, 10, 64)});
  EXPECT_TRUE(seqs(ring.drain(200)).empty());
  ASSERT_EQ(ring.setU32(ZORVIK_SO_PROMISC, 1), 0);
  EXPECT_NE(a_->output("ip -d link show " + link_->nameA).find("promiscuity 1"), std::string::npos);
  peerSend({testFrame(kForeign, kPeerSrc, 11, 64)}, peer2);
  peerSend({testFrame(kForeign, kPeerSrc, 12, 64)});
  auto promisc = seqs(ring.drain());
  std::sort(promisc.begin(), promisc.end());
  EXPECT_EQ(promisc, std::vector<int64_t>({11, 12}));
  close(peer2);

  Ring other({link_->ifindexA}, {});
  ASSERT_TRUE(other.ok());
  uint32_t id1 = 0, id2 = 0;
  ASSERT_EQ(ring.getU32(ZORVIK_SO_GET_RING_ID, &id1), 0);
  ASSERT_EQ(other.getU32(ZORVIK_SO_GET_RING_ID, &id2), 0);
  EXPECT_NE(id1, id2);

  // Link status follows the carrier, which goes when the peer's end goes down.
  auto linkStatusBecomes = [&](uint32_t want) {
    for (int i = 0; i < 100; i++) {
      uint32_t status = 99;
      if (ring.getU32(ZORVIK_SO_GET_LINK_STATUS, &status) == 0 && status == want) return true;
      usleep(20000);
    }
    return false;
  };
  EXPECT_TRUE(linkStatusBecomes(1));
  ASSERT_EQ(b_->run("ip link set " + link_->nameB + " down"), 0);
  EXPECT_TRUE(linkStatusBecomes(0));
  ASSERT_EQ(b_->run("ip link set " + link_->nameB + " up"), 0);
  EXPECT_TRUE(linkStatusBecomes(1));
}

}  // namespace

namespace {

// Channels on a veth with four receive queues: each flow lands on exactly one
// channel, the same one for both of its directions, and the flows spread.
TEST_F(KmodUserNetns, EachFlowLandsOnOneChannelBothWays) {
  extra_.push_back(std::make_unique<VethPair>(*a_, *b_, 4));
  const VethPair& mq = *extra_.back();
  int peer = peerSocket(*b_, mq.ifindexB);
  ASSERT_GE(peer, 0);

  std::vector<std::unique_ptr<Ring>> channels;
  for (int c = 0; c < 4; c++) {
    channels.push_back(std::make_unique<Ring>(std::vector<int>{mq.ifindexA}, Ring::Options{}));
    Ring& r = *channels.back();
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r.setU64(ZORVIK_SO_CHANNEL_MASK, 1ull << c), 0);
    ASSERT_EQ(r.enable(), 0);
  }
  uint32_t count = 0;
  ASSERT_EQ(channels[0]->getU32(ZORVIK_SO_GET_RX_CHANNELS, &count), 0);
  EXPECT_EQ(count, 4u);
  Ring sender({mq.ifindexA}, {});
  ASSERT_TRUE(sender.ok());
  ASSERT_EQ(sender.enable(), 0);

  // Flow i: 198.19.0.i:(1000+i) <-> 198.19.1.(i*7):(2000+i*3); the peer sends
  // one way, the stand-in sends the reply.
  const int flows = 32;
  std::vector<std::vector<uint8_t>> forward;
  for (int i = 0; i < flows; i++) {
    uint32_t x = 0xC6130000u + static_cast<uint32_t>(i), y = 0xC6130100u + static_cast<uint32_t>(i * 7);
    uint16_t px = static_cast<uint16_t>(1000 + i), py = static_cast<uint16_t>(2000 + i * 3);
    forward.push_back(udpFrame(mq.macA, mq.macB, x, y, px, py));
    auto reply = udpFrame(mq.macB, mq.macA, y, x, py, px);
    ASSERT_EQ(zorvik_kmod_sendto(sender.fd(), reply.data(), reply.size(), 0, nullptr, 0),
              static_cast<ssize_t>(reply.size()));
  }
  peerSend(forward, peer);
  close(peer);

  // flow (by the lower port) -> channel -> frames seen
  std::map<int, std::map<int, int>> seen;
  for (int c = 0; c < 4; c++) {
    for (const auto& s : channels[static_cast<size_t>(c)]->drain()) {
      if (s.frame.size() < 38 || s.frame[12] != 0x08 || s.frame[23] != 17) continue;
      // The kernel filter kept it: its channel is the hash of the frame read.
      EXPECT_EQ(kmu_symmetric_hash(s.frame.data(), static_cast<uint32_t>(s.frame.size())) % 4, static_cast<uint32_t>(c));
      int sport = s.frame[34] << 8 | s.frame[35], dport = s.frame[36] << 8 | s.frame[37];
      seen[std::min(sport, dport)][c]++;
    }
  }
  std::set<int> used;
  ASSERT_EQ(seen.size(), static_cast<size_t>(flows));
  for (const auto& [flow, byChannel] : seen) {
    ASSERT_EQ(byChannel.size(), 1u) << "flow " << flow << " on several channels";
    EXPECT_EQ(byChannel.begin()->second, 2) << "flow " << flow << " not seen both ways";
    used.insert(byChannel.begin()->first);
  }
  EXPECT_GT(used.size(), 1u);
}

}  // namespace
