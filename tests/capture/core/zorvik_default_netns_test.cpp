// Capture handles of the default module on veth pairs in namespaces of the
// test's own, through the public API over the kernel-module stand-in.
#include <gtest/gtest.h>
#include <json-c/json.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "../kmod_user/KmodUserTestUtil.h"
#include "../kmod_user/PeerLinkTest.h"
#include "NetNs.h"
#include "TestSupport.h"
#include "ZorvikNetnsUtil.h"

extern "C" {
#include "core/zorvik_handle.h"
}

using namespace kmodtest;
using namespace zorviktest;
using testsupport::NetNs;
using testsupport::VethPair;

namespace {

const uint8_t kBroadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
const uint8_t kPeerSrc[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0b};

std::vector<Packet> testFrames(const std::vector<Packet>& in) {
  std::vector<Packet> out;
  for (const auto& p : in)
    if (testSeq(p.data) >= 0) out.push_back(p);
  return out;
}

class ZorvikDefaultNetns : public PeerLinkTest {
 protected:
  ZorvikDefaultNetns() : PeerLinkTest("zdm") {}

  Handle open(const std::string& name, uint32_t flags = 0, uint32_t caplen = 1536) {
    Handle h(zorvik_open(name.c_str(), caplen, flags));
    EXPECT_NE(h, nullptr) << name << ": " << strerror(errno);
    return h;
  }

  // Frames of the test type that reach the peer within timeoutMs.
  std::vector<std::vector<uint8_t>> peerReceive(size_t want, int timeoutMs = 1000, int fd = -1) {
    if (fd < 0) fd = peer_;
    std::vector<std::vector<uint8_t>> got;
    uint8_t buf[2048];
    pollfd p{fd, POLLIN, 0};
    while (got.size() < want && poll(&p, 1, timeoutMs) > 0) {
      ssize_t n = recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) break;
      std::vector<uint8_t> f(buf, buf + n);
      if (testSeq(f) >= 0) got.push_back(f);
    }
    return got;
  }

  // The sequence numbers of the frames that reach the peer within timeoutMs.
  std::vector<int64_t> arrivedSeqs(size_t want, int timeoutMs) {
    std::vector<int64_t> seqs;
    for (const auto& f : peerReceive(want, timeoutMs)) seqs.push_back(testSeq(f));
    return seqs;
  }

  // from, from + 1, ... to - 1.
  static std::vector<int64_t> seqRange(int64_t from, int64_t to) {
    std::vector<int64_t> v;
    for (int64_t i = from; i < to; i++) v.push_back(i);
    return v;
  }
};

// Frames of 60 to 1514 bytes from the peer arrive as sent, with their
// lengths, the interface index and the counters, copied or in place.
TEST_F(ZorvikDefaultNetns, CapturesPeerFramesByteIdentical) {
  const size_t sizes[] = {60, 61, 64, 99, 128, 256, 511, 512, 1000, 1024, 1499, 1500, 1513, 1514};
  for (bool zeroCopy : {false, true}) {
    SCOPED_TRACE(zeroCopy ? "zero-copy" : "copy");
    Handle h = open(link_->nameA);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->ifindex, link_->ifindexA);
    EXPECT_EQ(h->mtu, 1500);
    ASSERT_EQ(zorvik_enable(h.get()), 0);
    std::vector<std::vector<uint8_t>> sent;
    uint32_t seq = 0;
    for (size_t s : sizes) sent.push_back(testFrame(seq % 2 ? kBroadcast : link_->macA, kPeerSrc, seq, s)), seq++;
    peerSend(sent);
    auto all = drain(h.get(), 300, zeroCopy);
    auto got = testFrames(all);
    ASSERT_EQ(got.size(), sent.size());
    for (size_t i = 0; i < sent.size(); i++) {
      SCOPED_TRACE("frame " + std::to_string(i));
      EXPECT_EQ(got[i].data, sent[i]);
      EXPECT_EQ(got[i].hdr.caplen, sent[i].size());
      EXPECT_EQ(got[i].hdr.len, sent[i].size());
      EXPECT_EQ(got[i].hdr.if_index, link_->ifindexA);
      EXPECT_EQ(got[i].hdr.rx_direction, 1);
      EXPECT_GT(got[i].hdr.ts_sec, 0);
      EXPECT_EQ(got[i].hdr.l3_offset, 0) << "short slot headers: parsed block left empty";
    }
    ZorvikStats st{};
    ASSERT_EQ(zorvik_stats(h.get(), &st), 0);
    EXPECT_EQ(st.recv, all.size());
    EXPECT_EQ(st.drop, 0u);
  }
}

// A capture length below the frame cuts the copy, never the wire length.
TEST_F(ZorvikDefaultNetns, CaptureLengthCutsFrames) {
  Handle h = open(link_->nameA, ZORVIK_OPEN_LONG_HEADER, 100);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->slot_header_len, ZORVIK_SLOT_HEADER_LONG);
  ASSERT_EQ(zorvik_enable(h.get()), 0);
  auto frame = testFrame(kBroadcast, kPeerSrc, 1, 700);
  peerSend({frame});
  auto got = testFrames(drain(h.get()));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].hdr.caplen, 100u);
  EXPECT_EQ(got[0].hdr.len, 700u);
  EXPECT_EQ(got[0].data, std::vector<uint8_t>(frame.begin(), frame.begin() + 100));
}

// With long slot headers the module hands over the parsed packet too.
TEST_F(ZorvikDefaultNetns, LongHeadersCarryTheParsedPacket) {
  Handle h = open(link_->nameA, ZORVIK_OPEN_LONG_HEADER);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(zorvik_enable(h.get()), 0);
  peerSend({udpFrame(link_->macA, kPeerSrc, 0xC6130001, 0xC6130002, 1234, 7777)});
  auto got = drain(h.get());
  ASSERT_EQ(got.size(), 1u);
  const ZorvikPacketHeader& hdr = got[0].hdr;
  EXPECT_EQ(hdr.eth_type, 0x0800);
  EXPECT_EQ(hdr.l3_offset, 14);
  EXPECT_EQ(hdr.l4_offset, 34);
  EXPECT_EQ(hdr.l3_proto, 17);
  EXPECT_EQ(hdr.ip_src.v4, 0xC6130001u);
  EXPECT_EQ(hdr.ip_dst.v4, 0xC6130002u);
  EXPECT_EQ(hdr.l4_src_port, 1234);
  EXPECT_EQ(hdr.l4_dst_port, 7777);
  EXPECT_NE(hdr.hash, 0u);
  EXPECT_EQ(std::memcmp(hdr.smac, kPeerSrc, 6), 0);
}

// Sends reach the peer up to mtu + 18 bytes (a tagged full-size frame); one
// byte more is refused before the kernel sees it.
TEST_F(ZorvikDefaultNetns, SendsUpToTheMtuAndRefusesLarger) {
  Handle h = open(link_->nameA);
  ASSERT_NE(h, nullptr);
  auto small = testFrame(link_->macB, link_->macA, 1, 60);
  EXPECT_EQ(zorvik_send(h.get(), small.data(), 60, 0), -12) << "not enabled";
  ASSERT_EQ(zorvik_enable(h.get()), 0);
  ZorvikDeviceSettings ds{};
  ASSERT_EQ(zorvik_get_device_settings(h.get(), &ds), 0);
  EXPECT_EQ(ds.max_packet_size, 1518u);

  std::vector<std::vector<uint8_t>> sent = {small, testFrame(link_->macB, link_->macA, 2, 1514),
                                            testFrame(link_->macB, link_->macA, 3, 1518, {0x0064})};
  for (const auto& f : sent)
    EXPECT_EQ(zorvik_send(h.get(), f.data(), static_cast<uint32_t>(f.size()), 1), static_cast<int>(f.size()));
  auto got = peerReceive(sent.size());
  ASSERT_EQ(got.size(), sent.size());
  EXPECT_EQ(got[0], sent[0]);
  EXPECT_EQ(got[1], sent[1]);
  EXPECT_EQ(testSeq(got[2]), 3);  // the peer's kernel takes the tag out
  EXPECT_EQ(got[2].size(), 1514u);

  auto big = testFrame(link_->macB, link_->macA, 4, 1519, {0x0064});
  errno = 0;
  EXPECT_EQ(zorvik_send(h.get(), big.data(), 1519, 0), -2);
  EXPECT_EQ(errno, EMSGSIZE);
  EXPECT_TRUE(peerReceive(1, 200).empty());

  // The loopback device has no real MTU bound: it gets the largest one.
  Handle lo = open("lo");
  ASSERT_NE(lo, nullptr);
  EXPECT_EQ(lo->mtu, 65535);
}

// A receive-only socket refuses sends; a send-only one refuses receives.
TEST_F(ZorvikDefaultNetns, SocketModesRefuseTheOtherWay) {
  Handle rx = open(link_->nameA);
  Handle tx = open(link_->nameA);
  ASSERT_NE(rx, nullptr);
  ASSERT_NE(tx, nullptr);
  ASSERT_EQ(zorvik_set_socket_mode(rx.get(), ZORVIK_SOCKET_RECV_ONLY), 0);
  ASSERT_EQ(zorvik_set_socket_mode(tx.get(), ZORVIK_SOCKET_SEND_ONLY), 0);
  ASSERT_EQ(zorvik_enable(rx.get()), 0);
  ASSERT_EQ(zorvik_enable(tx.get()), 0);
  auto f = testFrame(link_->macB, link_->macA, 1, 64);
  EXPECT_EQ(zorvik_send(rx.get(), f.data(), 64, 0), -7);
  uint8_t buf[64];
  uint8_t* p = buf;
  ZorvikPacketHeader hdr;
  EXPECT_EQ(zorvik_recv(tx.get(), &p, sizeof(buf), &hdr, 0), -7);
  EXPECT_EQ(zorvik_send(tx.get(), f.data(), 64, 0), 64);
  EXPECT_EQ(peerReceive(1).size(), 1u);
}

// Packet sockets of this process bound to the interface.
std::set<int> packetSocketsOn(int ifindex) {
  std::set<int> fds;
  for (int fd = 0; fd < 1024; fd++) {
    sockaddr_ll sll{};
    socklen_t len = sizeof(sll);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&sll), &len) == 0 && sll.sll_family == AF_PACKET &&
        sll.sll_ifindex == ifindex)
      fds.insert(fd);
  }
  return fds;
}

// A send-only handle on a busy link: the kernel hands its packet socket no
// frame (while a receiving handle on the same link takes them all), its
// statistics stay empty, and its sends arrive.
TEST_F(ZorvikDefaultNetns, SendOnlyHandleCapturesNothing) {
  std::set<int> before = packetSocketsOn(link_->ifindexA);
  Handle tx = open(link_->nameA);
  ASSERT_NE(tx, nullptr);
  ASSERT_EQ(zorvik_set_socket_mode(tx.get(), ZORVIK_SOCKET_SEND_ONLY), 0);
  ASSERT_EQ(zorvik_enable(tx.get()), 0);
  std::set<int> txSockets;
  for (int fd : packetSocketsOn(link_->ifindexA))
    if (!before.count(fd)) txSockets.insert(fd);
  ASSERT_EQ(txSockets.size(), 1u);
  const int txSocket = *txSockets.begin();
  Handle rx = open(link_->nameA);
  ASSERT_NE(rx, nullptr);
  ASSERT_EQ(zorvik_enable(rx.get()), 0);
  // The peer's blast stays out of the socket that takes the handle's sends.
  int arrivals = peerSocket(*b_, link_->ifindexB);
  ASSERT_GE(arrivals, 0);
  extraPeers_.push_back(arrivals);
  int one = 1;
  ASSERT_EQ(setsockopt(arrivals, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof(one)), 0);

  std::atomic<bool> stop{false};
  std::thread busy = b_->thread([&] {
    uint32_t seq = 1000;
    while (!stop.load()) {
      std::vector<std::vector<uint8_t>> burst;
      for (int i = 0; i < 64; i++) burst.push_back(testFrame(kBroadcast, kPeerSrc, seq++, 64));
      for (const auto& f : burst) (void)sendFrame(peer_, f);
      usleep(1000);
    }
  });
  uint64_t keptForTx = 0;
  for (uint32_t i = 0; i < 20; i++) {
    auto f = testFrame(link_->macB, link_->macA, i, 64);
    EXPECT_EQ(zorvik_send(tx.get(), f.data(), 64, 1), 64);
    usleep(10000);
    tpacket_stats st{};
    socklen_t len = sizeof(st);
    ASSERT_EQ(getsockopt(txSocket, SOL_PACKET, PACKET_STATISTICS, &st, &len), 0);
    keptForTx += st.tp_packets;
  }
  stop = true;
  busy.join();
  EXPECT_EQ(keptForTx, 0u);
  EXPECT_GT(drain(rx.get()).size(), 100u) << "the link carried traffic";
  ZorvikStats st{};
  ASSERT_EQ(zorvik_stats(tx.get(), &st), 0);
  EXPECT_EQ(st.recv, 0u);
  EXPECT_EQ(st.drop, 0u);
  uint64_t inserted = __atomic_load_n(reinterpret_cast<uint64_t*>(tx->ring_memory + ZORVIK_RING_INSERTED_OFF),
                                      __ATOMIC_ACQUIRE);
  EXPECT_EQ(inserted, 0u);
  std::vector<int64_t> arrived;
  for (const auto& f : peerReceive(20, 1000, arrivals)) arrived.push_back(testSeq(f));
  std::vector<int64_t> want;
  for (int64_t i = 0; i < 20; i++) want.push_back(i);
  EXPECT_EQ(arrived, want);
}

// Sends without the flush flag wait for a batch once the sender has ended a
// run of them with a flush: a full batch goes out by itself, the rest with
// the next flush, all in order, and every queued send returns its length.
TEST_F(ZorvikDefaultNetns, UnflushedSendsGoOutInBatchesInOrder) {
  Handle tx = open(link_->nameA);
  ASSERT_NE(tx, nullptr);
  ASSERT_EQ(zorvik_set_socket_mode(tx.get(), ZORVIK_SOCKET_SEND_ONLY), 0);
  ASSERT_EQ(zorvik_enable(tx.get()), 0);
  auto send = [&](uint32_t seq, uint8_t flush) {
    auto f = testFrame(link_->macB, link_->macA, seq, 60 + seq % 40);
    EXPECT_EQ(zorvik_send(tx.get(), f.data(), static_cast<uint32_t>(f.size()), flush), static_cast<int>(f.size()))
        << "frame " << seq;
  };
  // Until then each send goes out at once, flushed or not.
  send(0, 0);
  EXPECT_EQ(arrivedSeqs(1, 1000), seqRange(0, 1));
  send(1, 1);
  EXPECT_EQ(arrivedSeqs(1, 1000), seqRange(1, 2));
  // 40 unflushed: the first 32 fill a batch, 8 wait.
  for (uint32_t i = 2; i < 42; i++) send(i, 0);
  EXPECT_EQ(arrivedSeqs(40, 300), seqRange(2, 34));
  for (uint32_t i = 42; i < 50; i++) send(i, 0);
  send(50, 1);
  EXPECT_EQ(arrivedSeqs(17, 1000), seqRange(34, 51));
  // Queued frames are not lost at the close.
  send(51, 0);
  send(52, 0);
  tx.reset();
  EXPECT_EQ(arrivedSeqs(2, 1000), seqRange(51, 53));
}

// A sender that calls zorvik_flush_tx_packets says where its batches end:
// from the first call on, unflushed sends wait for the next call or a full
// batch, in order. Before it, each send goes out at once.
TEST_F(ZorvikDefaultNetns, FlushCallEndsBatchesOfUnflushedSends) {
  Handle tx = open(link_->nameA);
  ASSERT_NE(tx, nullptr);
  ASSERT_EQ(zorvik_enable(tx.get()), 0);
  auto send = [&](uint32_t seq) {
    auto f = testFrame(link_->macB, link_->macA, seq, 64);
    EXPECT_EQ(zorvik_send(tx.get(), f.data(), 64, 0), 64) << "frame " << seq;
  };
  send(0);
  EXPECT_EQ(arrivedSeqs(1, 1000), seqRange(0, 1));
  EXPECT_EQ(zorvik_flush_tx_packets(tx.get()), 0);
  for (uint32_t i = 1; i < 11; i++) send(i);
  EXPECT_TRUE(arrivedSeqs(1, 300).empty()) << "queued until the flush";
  EXPECT_EQ(zorvik_flush_tx_packets(tx.get()), 0);
  EXPECT_EQ(arrivedSeqs(10, 1000), seqRange(1, 11));
  for (uint32_t i = 11; i < 51; i++) send(i);
  EXPECT_EQ(arrivedSeqs(40, 300), seqRange(11, 43)) << "a full batch goes by itself";
  EXPECT_EQ(zorvik_flush_tx_packets(tx.get()), 0);
  EXPECT_EQ(arrivedSeqs(8, 1000), seqRange(43, 51));
  EXPECT_EQ(zorvik_flush_tx_packets(tx.get()), 0) << "nothing queued";
}

// An error of a queued frame is returned by the send that flushes it.
TEST_F(ZorvikDefaultNetns, FlushReportsTheErrorOfQueuedFrames) {
  Handle tx = open(link_->nameA);
  ASSERT_NE(tx, nullptr);
  ASSERT_EQ(zorvik_set_socket_mode(tx.get(), ZORVIK_SOCKET_SEND_ONLY), 0);
  ASSERT_EQ(zorvik_enable(tx.get()), 0);
  auto f = testFrame(link_->macB, link_->macA, 1, 64);
  ASSERT_EQ(zorvik_send(tx.get(), f.data(), 64, 0), 64);
  ASSERT_EQ(zorvik_send(tx.get(), f.data(), 64, 1), 64);
  ASSERT_EQ(peerReceive(2).size(), 2u);
  for (int i = 0; i < 3; i++) EXPECT_EQ(zorvik_send(tx.get(), f.data(), 64, 0), 64) << "queued";
  ASSERT_EQ(a_->run("ip link set dev " + link_->nameA + " down"), 0);
  errno = 0;
  EXPECT_EQ(zorvik_send(tx.get(), f.data(), 64, 1), -1);
  EXPECT_EQ(errno, ENETDOWN);
}

// The UDP frames the handle receives until the link is quiet, counted by
// destination port.
std::map<int, int> udpPortCounts(ZorvikHandle* h) {
  std::map<int, int> byPort;
  for (const auto& p : drain(h))
    if (p.data.size() >= 38 && p.data[23] == 17) byPort[p.data[36] << 8 | p.data[37]]++;
  return byPort;
}

// Kernel filters and user-space filters choose the same frames; a refused
// expression leaves the filter before it choosing; removing the filter lets
// everything in again.
TEST_F(ZorvikDefaultNetns, BpfFiltersChooseFrames) {
  uint32_t sip = 0xC6130001, dip = 0xC6130002;
  std::vector<std::vector<uint8_t>> udp;
  for (uint16_t i = 0; i < 20; i++) udp.push_back(udpFrame(link_->macA, kPeerSrc, sip, dip, 1000 + i, i % 2 ? 7777 : 8888));
  const std::map<int, int> onlyA = {{7777, 10}}, all = {{7777, 10}, {8888, 10}};
  const char* refused[] = {"udp and dst port (((", "udp dst port 99999", nullptr};
  for (uint32_t flags : {0u, ZORVIK_OPEN_USERSPACE_BPF, ZORVIK_OPEN_USERSPACE_BPF | ZORVIK_OPEN_REENTRANT}) {
    SCOPED_TRACE(flags);
    const uint8_t userSpace = (flags & ZORVIK_OPEN_USERSPACE_BPF) ? 1 : 0;
    Handle h = open(link_->nameA, flags);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(zorvik_enable(h.get()), 0);
    auto counts = [&] {
      peerSend(udp);
      return udpPortCounts(h.get());
    };
    EXPECT_EQ(zorvik_set_bpf_filter(h.get(), refused[0]), -2) << "nothing installed yet";
    EXPECT_EQ(h->bpf_active, 0);
    ASSERT_EQ(zorvik_set_bpf_filter(h.get(), "udp dst port 7777"), 0);
    EXPECT_EQ(h->bpf_active, userSpace) << "kernel filter unless told not to";
    EXPECT_EQ(counts(), onlyA);
    for (const char* bad : refused) {
      SCOPED_TRACE(bad ? bad : "no expression");
      EXPECT_EQ(zorvik_set_bpf_filter(h.get(), bad), -2);
      EXPECT_EQ(h->bpf_active, userSpace);
    }
    EXPECT_EQ(counts(), onlyA) << "the refused changes took the filter away";
    ASSERT_EQ(zorvik_remove_bpf_filter(h.get()), 0);
    EXPECT_EQ(counts(), all);
  }
}

// An expression that compiles but that the kernel side refuses (longer than
// it takes) falls back to user space, and the kernel filter before it goes:
// only the new filter chooses.
TEST_F(ZorvikDefaultNetns, FilterRefusedByTheKernelSideReplacesItsFilter) {
  uint32_t sip = 0xC6130001, dip = 0xC6130002;
  std::vector<std::vector<uint8_t>> udp;
  for (uint16_t i = 0; i < 20; i++) udp.push_back(udpFrame(link_->macA, kPeerSrc, sip, dip, 1000 + i, i % 2 ? 7777 : 8888));
  // Some 4,700 instructions: beyond the 4,096 a kernel filter may hold.
  std::string longFilter = "udp dst port 8888";
  for (int i = 0; i < 2500; i++)
    longFilter += " or ip dst host 198.18." + std::to_string(100 + i / 256) + "." + std::to_string(i % 256);
  Handle h = open(link_->nameA);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(zorvik_enable(h.get()), 0);
  auto counts = [&] {
    peerSend(udp);
    return udpPortCounts(h.get());
  };
  ASSERT_EQ(zorvik_set_bpf_filter(h.get(), "udp dst port 7777"), 0);
  EXPECT_EQ(h->bpf_active, 0);
  EXPECT_EQ(counts(), (std::map<int, int>{{7777, 10}}));
  ASSERT_EQ(zorvik_set_bpf_filter(h.get(), longFilter.c_str()), 0);
  EXPECT_EQ(h->bpf_active, 1) << "refused by the kernel side: user space";
  EXPECT_EQ(counts(), (std::map<int, int>{{8888, 10}})) << "the old kernel filter still applied";
  EXPECT_EQ(zorvik_set_bpf_filter(h.get(), "udp and dst port ((("), -2);
  EXPECT_EQ(counts(), (std::map<int, int>{{8888, 10}})) << "the refused change took the filter away";
  ASSERT_EQ(zorvik_set_bpf_filter(h.get(), "udp dst port 7777"), 0);
  EXPECT_EQ(h->bpf_active, 0) << "back in the kernel, the user-space program gone";
  EXPECT_EQ(counts(), (std::map<int, int>{{7777, 10}}));
}

// Software filtering rules of the module: wildcard and hash rules drop or
// pass frames, count what they matched, and the policy decides the rest.
TEST_F(ZorvikDefaultNetns, FilteringRulesAndPolicyChooseFrames) {
  const uint32_t sip = 0xC6130001, dip = 0xC6130002;
  std::vector<std::vector<uint8_t>> udp;
  for (uint16_t i = 0; i < 20; i++)
    udp.push_back(udpFrame(link_->macA, kPeerSrc, sip, dip, static_cast<uint16_t>(1000 + i), i % 2 ? 7777 : 8888));
  auto countOf = [&](ZorvikHandle* h) {
    peerSend(udp);
    std::map<int, int> byPort;
    for (const auto& p : drain(h))
      if (p.data.size() >= 38 && p.data[23] == 17) byPort[p.data[36] << 8 | p.data[37]]++;
    return byPort;
  };
  Handle h = open(link_->nameA);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(zorvik_enable(h.get()), 0);

  ZorvikFilteringRule wild{};
  wild.rule_id = 5;
  wild.action = 1;  // drop
  wild.proto = 17;
  wild.dst.v4 = dip;
  wild.dst_mask.v4 = 0xFFFFFFFF;
  wild.dport_low = wild.dport_high = 8888;
  ASSERT_EQ(zorvik_add_filtering_rule(h.get(), &wild), 0);
  EXPECT_EQ(countOf(h.get()), (std::map<int, int>{{7777, 10}}));
  char stats[16];
  uint32_t len = sizeof(stats);
  ASSERT_EQ(zorvik_get_filtering_rule_stats(h.get(), 5, stats, &len), 0);
  uint64_t matched;
  std::memcpy(&matched, stats, 8);
  EXPECT_EQ(matched, 10u);

  ZorvikHashFilteringRule flow{};
  flow.rule_id = 9;
  flow.action = 1;
  flow.proto = 17;
  flow.host_a.v4 = dip;  // the other way round: hash rules match both ways
  flow.host_b.v4 = sip;
  flow.port_a = 7777;
  flow.port_b = 1001;
  ASSERT_EQ(zorvik_handle_hash_filtering_rule(h.get(), &flow, 1), 0);
  EXPECT_EQ(countOf(h.get()), (std::map<int, int>{{7777, 9}}));
  char hstats[16];
  len = sizeof(hstats);
  ASSERT_EQ(zorvik_get_hash_filtering_rule_stats(h.get(), &flow, hstats, &len), 0);
  EXPECT_EQ(len, 8u);
  std::memcpy(&matched, hstats, 8);
  EXPECT_EQ(matched, 1u);

  ASSERT_EQ(zorvik_remove_filtering_rule(h.get(), 5), 0);
  EXPECT_EQ(countOf(h.get()), (std::map<int, int>{{7777, 9}, {8888, 10}}));
  ASSERT_EQ(zorvik_handle_hash_filtering_rule(h.get(), &flow, 0), 0);
  EXPECT_EQ(zorvik_remove_filtering_rule(h.get(), 5), -1) << "already gone";

  // Drop by default, pass one port range.
  ZorvikFilteringRule pass{};
  pass.rule_id = 1;
  pass.action = 0;
  pass.proto = 17;
  pass.dport_low = 7000;
  pass.dport_high = 7999;
  ASSERT_EQ(zorvik_add_filtering_rule(h.get(), &pass), 0);
  ASSERT_EQ(zorvik_set_filtering_policy(h.get(), 0), 0);
  EXPECT_EQ(h->filtering_policy, 0);
  EXPECT_EQ(countOf(h.get()), (std::map<int, int>{{7777, 10}}));
  ASSERT_EQ(zorvik_set_filtering_policy(h.get(), 1), 0);
  EXPECT_EQ(countOf(h.get()), (std::map<int, int>{{7777, 10}, {8888, 10}}));

  pass.action = 3;  // no such action
  errno = 0;
  EXPECT_EQ(zorvik_add_filtering_rule(h.get(), &pass), -1);
  EXPECT_EQ(errno, EINVAL);
}

// One handle per RX channel; every flow lands on exactly one of them.
TEST_F(ZorvikDefaultNetns, OpenAllChannelsSplitsFlows) {
  extra_.push_back(std::make_unique<VethPair>(*a_, *b_, 4));
  const VethPair& mq = *extra_.back();
  int peer = peerSocket(*b_, mq.ifindexB);
  ASSERT_GE(peer, 0);
  extraPeers_.push_back(peer);
  ZorvikHandle* hs[64] = {};
  uint8_t n = zorvik_open_all_channels(mq.nameA.c_str(), 1536, 0, hs);
  ASSERT_EQ(n, 4);
  std::vector<Handle> handles;
  for (int i = 0; i < n; i++) {
    handles.emplace_back(hs[i]);
    EXPECT_EQ(std::string(hs[i]->device_name), mq.nameA + "@" + std::to_string(i));
    ASSERT_EQ(zorvik_enable(hs[i]), 0);
  }
  EXPECT_EQ(hs[4], nullptr);
  std::vector<std::vector<uint8_t>> frames;
  for (uint32_t i = 0; i < 48; i++)
    frames.push_back(udpFrame(mq.macA, mq.macB, 0xC6130000u + i, 0xC6130100u + i * 7, static_cast<uint16_t>(1000 + i),
                              static_cast<uint16_t>(2000 + i)));
  peerSend(frames, peer);
  std::map<int, int> channelOf;
  int total = 0;
  for (int c = 0; c < n; c++) {
    for (const auto& p : drain(hs[c], 200)) {
      if (p.data.size() < 38 || p.data[23] != 17) continue;
      int sport = p.data[34] << 8 | p.data[35];
      EXPECT_EQ(channelOf.count(sport), 0u) << "flow " << sport << " captured twice";
      channelOf[sport] = c;
      total++;
    }
  }
  EXPECT_EQ(total, 48);
  std::set<int> used;
  for (const auto& [flow, c] : channelOf) used.insert(c);
  EXPECT_GT(used.size(), 1u);
}

// A device with more RX channels than a handle array holds gets 64 handles,
// channels 0 to 63, and nothing is written past the array.
TEST_F(ZorvikDefaultNetns, OpenAllChannelsStopsAt64) {
  extra_.push_back(std::make_unique<VethPair>(*a_, *b_, 80));
  const VethPair& mq = *extra_.back();
  struct {
    ZorvikHandle* hs[64];
    ZorvikHandle* guard;
  } out = {{}, reinterpret_cast<ZorvikHandle*>(0x1)};
  uint8_t n = zorvik_open_all_channels(mq.nameA.c_str(), 1536, 0, out.hs);
  std::vector<Handle> handles;
  for (int i = 0; i < n; i++) handles.emplace_back(out.hs[i]);
  ASSERT_EQ(n, 64);
  EXPECT_EQ(out.guard, reinterpret_cast<ZorvikHandle*>(0x1));
  EXPECT_EQ(std::string(out.hs[63]->device_name), mq.nameA + "@63");
}

// A receive blocked in the module returns at once after a shutdown from
// another thread, long before its poll duration.
TEST_F(ZorvikDefaultNetns, ShutdownEndsABlockedReceive) {
  Handle h = open(link_->nameA);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(zorvik_set_poll_duration(h.get(), 30000), 0);
  ASSERT_EQ(zorvik_enable(h.get()), 0);
  std::atomic<int> result{99};
  std::atomic<bool> done{false};
  std::thread t([&] {
    uint8_t buf[2048];
    uint8_t* p = buf;
    ZorvikPacketHeader hdr;
    result = zorvik_recv(h.get(), &p, sizeof(buf), &hdr, 1);
    done = true;
  });
  usleep(300000);
  EXPECT_FALSE(done.load()) << "returned without a packet";
  auto start = std::chrono::steady_clock::now();
  zorvik_shutdown(h.get());
  while (!done.load() && std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) usleep(1000);
  auto took = std::chrono::steady_clock::now() - start;
  t.join();
  EXPECT_LE(result.load(), 0);
  EXPECT_LT(took, std::chrono::milliseconds(500));
  uint8_t buf[64];
  uint8_t* p = buf;
  ZorvikPacketHeader hdr;
  EXPECT_EQ(zorvik_recv(h.get(), &p, sizeof(buf), &hdr, 1), -1) << "later receives refuse";
}

// Device lists bind every interface they name; an interface that does not
// exist is named in a warning, and a list of nothing but that fails.
TEST_F(ZorvikDefaultNetns, DeviceListsBindEveryElement) {
  extra_.push_back(std::make_unique<VethPair>(*a_, *b_));
  const VethPair& second = *extra_.back();
  int peer2 = peerSocket(*b_, second.ifindexB);
  ASSERT_GE(peer2, 0);
  extraPeers_.push_back(peer2);

  Handle both = open(link_->nameA + "," + second.nameA);
  ASSERT_NE(both, nullptr);
  ASSERT_EQ(zorvik_enable(both.get()), 0);
  peerSend({testFrame(kBroadcast, kPeerSrc, 1, 64)});
  peerSend({testFrame(kBroadcast, kPeerSrc, 2, 64)}, peer2);
  std::map<int64_t, int32_t> ifindexOf;
  for (const auto& p : testFrames(drain(both.get()))) ifindexOf[testSeq(p.data)] = p.hdr.if_index;
  EXPECT_EQ(ifindexOf, (std::map<int64_t, int32_t>{{1, link_->ifindexA}, {2, second.ifindexA}}));

  StderrCapture err;
  Handle partial = open(link_->nameA + ",tvnosuch0");
  std::string warning = err.text();
  ASSERT_NE(partial, nullptr);
  EXPECT_NE(warning.find("tvnosuch0"), std::string::npos) << warning;
  ASSERT_EQ(zorvik_enable(partial.get()), 0);
  peerSend({testFrame(kBroadcast, kPeerSrc, 3, 64)});
  EXPECT_EQ(testFrames(drain(partial.get())).size(), 1u);

  StderrCapture err2;
  errno = 0;
  EXPECT_EQ(zorvik_open("tvnosuch0", 1536, 0), nullptr);
  EXPECT_NE(errno, 0);
  EXPECT_NE(err2.text().find("tvnosuch0"), std::string::npos);

  // "default:" names the same module.
  Handle prefixed = open("default:" + link_->nameA);
  ASSERT_NE(prefixed, nullptr);
  EXPECT_EQ(std::string(prefixed->device_name), link_->nameA);
  EXPECT_EQ(prefixed->ifindex, link_->ifindexA);
}

// A reflector re-sends every received frame on its own device.
TEST_F(ZorvikDefaultNetns, ReflectorResendsReceivedFrames) {
  extra_.push_back(std::make_unique<VethPair>(*a_, *b_));
  const VethPair& second = *extra_.back();
  int peer2 = peerSocket(*b_, second.ifindexB);
  ASSERT_GE(peer2, 0);
  extraPeers_.push_back(peer2);
  Handle h = open(link_->nameA);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(zorvik_set_reflector(h.get(), nullptr), -1);
  ASSERT_EQ(zorvik_set_reflector(h.get(), second.nameA.c_str()), 0);
  EXPECT_EQ(zorvik_set_reflector(h.get(), second.nameA.c_str()), -1) << "one reflector only";
  ASSERT_EQ(zorvik_enable(h.get()), 0);
  std::vector<std::vector<uint8_t>> sent;
  for (uint32_t i = 0; i < 5; i++) sent.push_back(testFrame(kBroadcast, kPeerSrc, i, 100 + i));
  peerSend(sent);
  EXPECT_EQ(testFrames(drain(h.get())).size(), sent.size());
  EXPECT_EQ(peerReceive(sent.size(), 1000, peer2), sent);
}

// The device list holds every interface `ip -j link` shows, with its index,
// MAC and state.
TEST_F(ZorvikDefaultNetns, DeviceListMatchesIpLink) {
  extra_.push_back(std::make_unique<VethPair>(*a_, *b_));
  ASSERT_EQ(a_->run("ip link set " + extra_.back()->nameA + " down"), 0);
  std::string text = a_->output("ip -j link");
  json_object* links = json_tokener_parse(text.c_str());
  ASSERT_NE(links, nullptr) << text;
  ZorvikDevice* list = zorvik_list_devices();
  std::map<std::string, const ZorvikDevice*> byName;
  for (const ZorvikDevice* d = list; d; d = d->next) {
    EXPECT_EQ(byName.count(d->system_name), 0u) << d->system_name << " listed twice";
    byName[d->system_name] = d;
  }
  size_t n = json_object_array_length(links);
  EXPECT_EQ(byName.size(), n);
  for (size_t i = 0; i < n; i++) {
    json_object* link = json_object_array_get_idx(links, i);
    json_object *name, *index, *address, *flags;
    ASSERT_TRUE(json_object_object_get_ex(link, "ifname", &name));
    ASSERT_TRUE(json_object_object_get_ex(link, "ifindex", &index));
    ASSERT_TRUE(json_object_object_get_ex(link, "flags", &flags));
    std::string ifname = json_object_get_string(name);
    SCOPED_TRACE(ifname);
    ASSERT_EQ(byName.count(ifname), 1u);
    const ZorvikDevice* d = byName[ifname];
    EXPECT_STREQ(d->name, ifname.c_str());
    EXPECT_STREQ(d->module, "zorvik");
    EXPECT_EQ(d->ifindex, json_object_get_int(index));
    bool up = false;
    for (size_t f = 0; f < json_object_array_length(flags); f++)
      if (std::string(json_object_get_string(json_object_array_get_idx(flags, f))) == "UP") up = true;
    EXPECT_EQ(d->up, up ? 1 : 0);
    char mac[18];
    std::string ours = zorvik_format_mac(d->mac, mac);
    for (auto& c : ours) c = static_cast<char>(tolower(c));
    if (json_object_object_get_ex(link, "address", &address)) {
      EXPECT_EQ(std::string(json_object_get_string(address)), ours);
    }
    EXPECT_EQ(d->pci_bus + d->pci_device + d->pci_function + d->pci_domain, 0u) << "virtual device";
  }
  zorvik_free_device_list(list);
  json_object_put(links);
}

}  // namespace
