// Multi-queues: masked sends share one buffer by reference count; a buffer
// comes back free exactly once, after every queue holding it gave it back.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "PcapFile.h"
#include "VqTestUtil.h"

using namespace vqtest;
using namespace testsupport;

namespace {

// The packet number goes into the destination address, so its low byte can be read back from the
// frame and tested by a filter. The zeros bring the frame to 60 bytes.
Bytes udpFrame(uint32_t n) {
  return cat({eth(0x0800), ipv4(17, 0xC6120001, 0xC6130000 + n), udp(1000, 2000), zeros(18)});
}

// Slots of a ring that hold packets the consumer has not taken.
bool ringHolds(const VQQueue *q, uint32_t idx) {
  const VQSpscRing *r = q->ring;
  // The slot at read_index has already been taken, so the walk starts one after it and ends before
  // write_index. With mask 31 and read_index 31 it starts at slot 0; when the next slot is
  // write_index the ring is empty.
  for (uint32_t s = (r->read_index + 1) & r->mask; s != r->write_index; s = (s + 1) & r->mask)
    if (r->slots[s] == idx) return true;
  return false;
}

bool spareHolds(const VQMultiQueue *mq, uint32_t idx) {
  // Only the first top entries belong to the stack; anything above them is not looked at.
  return std::find(mq->spare->index, mq->spare->index + mq->spare->top, idx) != mq->spare->index + mq->spare->top;
}

class VqMulti : public HugepageTest {
 protected:
  void SetUp() override {
    HugepageTest::SetUp();
    // A skip or fatal failure inside the base class only returns from its own SetUp, so it has to
    // be checked before the mount is used.
    if (IsSkipped() || HasFatalFailure()) return;
    cluster.reset(zorvik_vq_create_cluster(41, 1536, 0, 4096, -1, mountPoint().c_str(), 0));
    ASSERT_NE(cluster, nullptr) << strerror(errno);
  }
  // Takes a buffer out of the cluster and fills it with frame n. The caller holds it until it is
  // sent or released.
  VQBufferHandle packet(uint32_t n) {
    VQBufferHandle h = zorvik_vq_get_packet_handle(cluster.get());
    setPacket(h, cluster.get(), udpFrame(n));
    return h;
  }
  ClusterPtr cluster;
};

TEST_F(VqMulti, ThreeQueuesShareOneBufferUntilAllGiveItBack) {
  VQQueue *q[3];
  for (auto &x : q) ASSERT_NE(x = zorvik_vq_create_queue(cluster.get(), 32), nullptr);
  VQMultiQueue *mq = zorvik_vq_create_multi_queue(q, 3);
  ASSERT_NE(mq, nullptr);
  VQBufferHandle x = packet(0);
  // The send replaces h with another buffer, so x keeps the original to follow it afterwards.
  VQBufferHandle h = x;
  ASSERT_EQ(zorvik_vq_send_pkt_multi(mq, &h, 0x7, 1), 3);
  // The count is the number of holders beyond the first: three queues hold x, so it is 2, and a
  // buffer with a single holder has 0.
  EXPECT_EQ(refsOf(x), 2);
  EXPECT_NE(h, x);
  std::vector<VQBufferHandle> consumer;
  // A receive swaps handles: the consumer's buffer goes into the queue and the packet comes out.
  // Each consumer therefore needs a buffer of its own to start with.
  for (int i = 0; i < 3; i++) consumer.push_back(zorvik_vq_get_packet_handle(cluster.get()));
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(zorvik_vq_recv_pkt(q[i], &consumer[i], 0), 1);
    EXPECT_EQ(consumer[i], x);
  }
  // The consumers keep receiving, each handing back what it held; the sender
  // keeps sending until x comes back free, once.
  unsigned freed = 0;
  // The bound only ends the test if x never returns; 400 sends pass through the 32-slot rings many
  // times.
  for (uint32_t n = 1; n < 400 && freed == 0; n++) {
    setPacket(h, cluster.get(), udpFrame(n));
    ASSERT_EQ(zorvik_vq_send_pkt_multi(mq, &h, 0x7, 1), 3) << n;
    ASSERT_NE(h, nullptr);
    // Adds the two places where a free x can turn up, as the sender's new buffer or on the spare
    // stack. Being in both at once would give 2 and fail the check after the loop.
    freed = (h == x) + spareHolds(mq, indexOf(x));
    // Taking one packet per queue hands back what that consumer held, x in the first round, and
    // the sync after it comes before the next send, which may then meet the returned buffer.
    for (int i = 0; i < 3; i++) {
      ASSERT_EQ(zorvik_vq_recv_pkt(q[i], &consumer[i], 0), 1);
      zorvik_vq_sync_queue(q[i], ZORVIK_VQ_SIDE_RECV);
    }
  }
  ASSERT_EQ(freed, 1u);
  EXPECT_EQ(refsOf(x), 0);
  for (auto *queue : q) EXPECT_FALSE(ringHolds(queue, indexOf(x)));
  // Buffers in the test's own hands are in no queue, so they are added by hand before the census
  // can account for the whole cluster.
  Census census;
  census.cluster(cluster.get());
  census.handles(consumer);
  census.handle(h);
  if (h != x && !spareHolds(mq, indexOf(x))) census.handle(x);
  EXPECT_EQ(census.check(cluster.get()), "");
}

// The burst fan-out sends a run of buffers queue by queue. Against a twin
// set of queues fed one masked send per buffer, from the same seeded mix
// (masks with bits beyond the queues, a filtering queue, a small queue that
// fills, a copying device queue, consumers taking at random): every queue
// gets the same packets in the same order, the buffers sent carry the same
// reference counts, the spare stacks hold as many, and at the end every
// buffer is in exactly one place.
TEST_F(VqMulti, BurstMaskedSendsMatchOneSendPerBuffer) {
  ASSERT_EQ(privateNetwork(), "");
  // Index 0 is driven by the burst call and index 1 by single sends. Everything else must be done
  // to both alike, or the comparison means nothing.
  struct Twin {
    std::vector<VQQueue *> q;
    VQMultiQueue *mq = nullptr;
    std::vector<VQBufferHandle> prod, cons;
  } twin[2];
  for (Twin &t : twin) {
    // Both twins list their queues in the same order, since a mask bit selects by position: a
    // plain one, the small one, the copying device and the filtering one.
    t.q = {zorvik_vq_create_queue(cluster.get(), 64), zorvik_vq_create_queue(cluster.get(), 32),
           zorvik_vq_open_device(cluster.get(), "lo", ZORVIK_VQ_DEVICE_SEND,
                                 ZORVIK_VQ_OPEN_NO_OPTION140 | ZORVIK_VQ_OPEN_NO_OPTION115),
           zorvik_vq_create_queue(cluster.get(), 64)};
    for (VQQueue *q : t.q) ASSERT_NE(q, nullptr) << strerror(errno);
    // The last byte of the destination address is the packet's number.
    ASSERT_EQ(zorvik_vq_set_bpf_filter(t.q[3], "ip[19] & 3 != 0"), 0);
    ASSERT_NE(t.mq = zorvik_vq_create_multi_queue(t.q.data(), 4), nullptr);
    // Eight send buffers match the largest burst drawn below.
    for (int i = 0; i < 8; i++) t.prod.push_back(packet(0));
    for (int i = 0; i < 4; i++) t.cons.push_back(packet(0));
  }
  // Byte 33 is the last byte of the destination address, 14 bytes of Ethernet plus offset 19 in
  // the IPv4 header. Numbers are thus compared modulo 256.
  auto numberOf = [&](VQBufferHandle h) { return zorvik_vq_cluster_buffer_data(h, cluster.get())[33]; };
  // The fixed seed makes a failing step come out the same on every run.
  std::mt19937 rng(32);
  uint32_t next = 0;
  for (int step = 0; step < 4000; step++) {
    SCOPED_TRACE("step " + std::to_string(step));
    // About two steps in three send and the rest receive, so the queues tend to fill up.
    if (rng() % 3) {
      uint32_t n = 1 + rng() % 8;
      uint64_t masks[8][2];
      for (uint32_t j = 0; j < n; j++) {
        // Values up to 63 include bits 4 and 5, which stand for no queue here, and one mask in
        // eight also sets bit 64 in the second word.
        masks[j][0] = rng() % 64;
        masks[j][1] = rng() % 8 == 0 ? 1 : 0;
        for (Twin &t : twin) setPacket(t.prod[j], cluster.get(), udpFrame(next + j));
      }
      std::vector<uint16_t> refs[2];
      std::vector<VQBufferHandle> sent[2];
      // The sends overwrite the handles in prod, so the buffers sent are noted first; their
      // reference counts are read through these copies.
      for (int k = 0; k < 2; k++) sent[k].assign(twin[k].prod.begin(), twin[k].prod.begin() + n);
      zorvik_vq_send_multi_burst(twin[0].mq, twin[0].prod.data(), masks, n);
      for (uint32_t j = 0; j < n; j++)
        (void)zorvik_vq_send_pkt_multi_wide(twin[1].mq, &twin[1].prod[j], masks[j][0], masks[j][1], 0);
      // The counts are read before any consumer runs, as a receive could already change them.
      for (int k = 0; k < 2; k++) {
        for (VQBufferHandle x : sent[k]) refs[k].push_back(refsOf(x));
        for (auto &h : twin[k].prod) ASSERT_NE(h, nullptr) << "twin " << k;
      }
      ASSERT_EQ(refs[0], refs[1]);
      ASSERT_EQ(twin[0].mq->spare->top, twin[1].mq->spare->top);
      // Numbers move on even for packets that no queue accepted, so both twins stay on the same
      // numbering.
      next += n;
    } else {
      uint32_t i = rng() % 4, n = rng() % 12;
      // Queue 2 is the device and has no ring consumer here. Both random numbers are already
      // drawn, so skipping does not disturb the sequence.
      if (i == 2) continue;
      for (uint32_t k = 0; k < n; k++) {
        int got0 = zorvik_vq_recv_pkt(twin[0].q[i], &twin[0].cons[i], 0);
        int got1 = zorvik_vq_recv_pkt(twin[1].q[i], &twin[1].cons[i], 0);
        // Both receives must agree even when there is nothing to take; only then does the loop
        // stop early.
        ASSERT_EQ(got0, got1);
        if (got0 != 1) break;
        ASSERT_EQ(numberOf(twin[0].cons[i]), numberOf(twin[1].cons[i])) << "queue " << i;
      }
    }
    // Equal indices mean that both rings have taken in and given out the same number of packets.
    // The device queue is left out.
    for (uint32_t i : {0u, 1u, 3u}) {
      ASSERT_EQ(twin[0].q[i]->ring->write_index, twin[1].q[i]->ring->write_index) << "queue " << i;
      ASSERT_EQ(twin[0].q[i]->ring->read_index, twin[1].q[i]->ring->read_index) << "queue " << i;
    }
    if (step % 50 == 0)
      for (Twin &t : twin)
        for (uint32_t i : {0u, 1u, 3u}) zorvik_vq_sync_queue(t.q[i], ZORVIK_VQ_SIDE_SEND);
  }
  VQStats copied[2];
  for (int k = 0; k < 2; k++) ASSERT_EQ(zorvik_vq_stats(twin[k].q[2], &copied[k]), 0);
  EXPECT_EQ(copied[0].sent, copied[1].sent);
  // Guards against an empty comparison: equal counts would prove little if the device had hardly
  // sent anything.
  EXPECT_GT(copied[0].sent, 100u);
  VQStats full;
  ASSERT_EQ(zorvik_vq_stats(twin[0].q[1], &full), 0);
  EXPECT_GT(full.dropped, 0u) << "the small queue never filled";
  Census census;
  census.cluster(cluster.get());
  // Both twins draw on the same cluster, so the buffers held for both have to be counted.
  for (Twin &t : twin) {
    census.handles(t.prod);
    census.handles(t.cons);
  }
  EXPECT_EQ(census.check(cluster.get()), "");
}

// Which queues keep the buffer, by how each answers the send.
TEST_F(VqMulti, OnlyAQueueThatKeepsTheBufferOwnsIt) {
  ASSERT_EQ(privateNetwork(), "");
  // One device serves all the cases, so its sent counter adds up across them and is checked at the
  // end.
  VQQueue *copier = zorvik_vq_open_device(cluster.get(), "lo", ZORVIK_VQ_DEVICE_SEND, ZORVIK_VQ_OPEN_NO_OPTION140 | ZORVIK_VQ_OPEN_NO_OPTION115);
  ASSERT_NE(copier, nullptr) << strerror(errno);
  enum Kind { kPlain, kFull, kFilter, kCopy };
  struct Case {
    const char *name;
    std::vector<Kind> queues;
    uint64_t mask;
    // The return value counts a copying queue as well, while refs counts only queues that hold the
    // buffer, less one. With a copier and two plain queues the send returns 3 and the count is 1.
    int taken;
    std::vector<bool> holds;  // per queue
    uint16_t refs;
    // When no queue holds the buffer the handle must come back unchanged, even if a copy was sent.
    bool callerKeeps;
  };
  // The first mask, 0x30, selects queues 4 and 5 of a set of two, so nothing is sent. In the case
  // where nobody keeps it the copier still takes the packet, hence taken 1 with no reference and
  // the same handle.
  const Case cases[] = {
      {"bits beyond the count", {kPlain, kPlain}, 0x30, 0, {false, false}, 0, true},
      {"a full first queue is skipped", {kFull, kPlain, kPlain}, 0x7, 2, {false, true, true}, 1, false},
      {"a filtering first queue is skipped", {kFilter, kPlain, kPlain}, 0x7, 2, {false, true, true}, 1, false},
      {"a copying first queue holds no reference", {kCopy, kPlain, kPlain}, 0x7, 3, {false, true, true}, 1, false},
      {"a copying later queue holds no reference", {kPlain, kCopy, kPlain}, 0x7, 3, {true, false, true}, 1, false},
      {"nobody keeps it", {kFilter, kFull, kCopy}, 0x7, 1, {false, false, false}, 0, true},
      {"only set bits", {kPlain, kPlain, kPlain}, 0x5, 2, {true, false, true}, 1, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<VQQueue *> qs;
    for (Kind k : c.queues) {
      if (k == kCopy) {
        qs.push_back(copier);
        continue;
      }
      VQQueue *q = zorvik_vq_create_queue(cluster.get(), 32);
      ASSERT_NE(q, nullptr);
      if (k == kFilter) {
        // The test frames are UDP, so this filter turns every one of them down.
        ASSERT_EQ(zorvik_vq_set_bpf_filter(q, "tcp"), 0);
      }
      if (k == kFull) {
        VQBufferHandle f = packet(99);
        // Sends until the ring refuses. The refused buffer still belongs to the test and is
        // released after the loop.
        while (zorvik_vq_send_pkt(q, &f, 0) >= 0) {
        }
        zorvik_vq_release_packet_handle(cluster.get(), f);
      }
      qs.push_back(q);
    }
    VQMultiQueue *mq = zorvik_vq_create_multi_queue(qs.data(), static_cast<uint32_t>(qs.size()));
    ASSERT_NE(mq, nullptr);
    VQBufferHandle x = packet(1), h = x;
    EXPECT_EQ(zorvik_vq_send_pkt_multi(mq, &h, c.mask, 1), c.taken);
    EXPECT_EQ(h == x, c.callerKeeps);
    EXPECT_EQ(refsOf(x), c.refs);
    for (size_t i = 0; i < qs.size(); i++)
      if (qs[i] != copier) {
        EXPECT_EQ(ringHolds(qs[i], indexOf(x)), c.holds[i]) << "queue " << i;
      }
    // This is either x itself or the replacement the send handed out; in both cases the test holds
    // it.
    zorvik_vq_release_packet_handle(cluster.get(), h);
  }
  VQStats st;
  ASSERT_EQ(zorvik_vq_stats(copier, &st), 0);
  // Three cases include the copier, and each sends one packet through it.
  EXPECT_EQ(st.sent, 3u);
}

// With no free buffer to replace a still-shared one, the caller gets none
// rather than a buffer that a queue still holds.
TEST_F(VqMulti, AnEmptySpareStackHandsOutNoBuffer) {
  VQQueue *q[2];
  for (auto &x : q) ASSERT_NE(x = zorvik_vq_create_queue(cluster.get(), 32), nullptr);
  VQMultiQueue *mq = zorvik_vq_create_multi_queue(q, 2);
  ASSERT_NE(mq, nullptr);
  // Two queues will share x, so its reference count becomes 1 after the send.
  VQBufferHandle x = packet(0), h = x;
  ASSERT_EQ(zorvik_vq_send_pkt_multi(mq, &h, 0x3, 1), 2);
  // Empties the spare stack so that the multi-queue has nothing to hand out in exchange for a
  // shared buffer. The popped buffers are kept, because the census needs them.
  std::vector<VQBufferHandle> aside;
  uint32_t idx;
  while (vq_stack_pop(mq->spare, &idx)) aside.push_back(vq_handle_at(cluster->metadata_base, cluster->slot_size, idx));
  // The consumer of queue 0 takes x and hands it back; the sender, sending
  // to queue 0 alone, meets x again.
  VQBufferHandle c0 = zorvik_vq_get_packet_handle(cluster.get());
  ASSERT_EQ(zorvik_vq_recv_pkt(q[0], &c0, 0), 1);
  ASSERT_EQ(c0, x);
  bool met = false;
  for (uint32_t n = 1; n < 200 && !met; n++) {
    setPacket(h, cluster.get(), udpFrame(n));
    // Cleared before each send, so that an ENOBUFS found afterwards comes from that call.
    errno = 0;
    // The packet itself is still delivered and counted as 1; only the replacement buffer can be
    // missing.
    ASSERT_EQ(zorvik_vq_send_pkt_multi(mq, &h, 0x1, 1), 1);
    if (!h) {
      met = true;
      EXPECT_EQ(errno, ENOBUFS);
      break;
    }
    // Queue 1 still holds x, so getting it back here would let the sender overwrite an unread
    // packet.
    ASSERT_NE(h, x);
    // The first pass puts x back into queue 0's ring, where the sender meets it again some sends
    // later.
    ASSERT_EQ(zorvik_vq_recv_pkt(q[0], &c0, 0), 1);
    zorvik_vq_sync_queue(q[0], ZORVIK_VQ_SIDE_RECV);
  }
  ASSERT_TRUE(met);
  // Queue 0's share has been given up, leaving queue 1 as the single holder, which is a count of
  // 0.
  EXPECT_EQ(refsOf(x), 0);
  EXPECT_TRUE(ringHolds(q[1], indexOf(x)));
  EXPECT_FALSE(spareHolds(mq, indexOf(x)));
  Census census;
  census.cluster(cluster.get());
  census.handles(aside);
  // The sender's handle is null by now, so it is not added; x is found through queue 1.
  census.handle(c0);
  EXPECT_EQ(census.check(cluster.get()), "");
}

TEST_F(VqMulti, CreationChecks) {
  VQQueue *q = zorvik_vq_create_queue(cluster.get(), 32);
  ASSERT_NE(q, nullptr);
  errno = 0;
  EXPECT_EQ(zorvik_vq_create_multi_queue(&q, 0), nullptr);
  EXPECT_EQ(errno, EINVAL);

  ClusterPtr other(zorvik_vq_create_cluster(42, 1536, 0, 64, -1, mountPoint().c_str(), 0));
  ASSERT_NE(other, nullptr);
  // A ring stores buffer indices of its own cluster, so one send cannot serve queues from two
  // clusters.
  VQQueue *mixed[2] = {q, zorvik_vq_create_queue(other.get(), 32)};
  ASSERT_NE(mixed[1], nullptr);
  EXPECT_EQ(zorvik_vq_create_multi_queue(mixed, 2), nullptr);

  TempDir dir("vq-multi");
  ASSERT_TRUE(writePcap(dir.file("one.pcap"), 1, {{udpFrame(1)}}));
  VQQueue *receiver = zorvik_vq_open_device(cluster.get(), ("pcap:" + dir.file("one.pcap")).c_str(),
                                            ZORVIK_VQ_DEVICE_RECV, 0);
  ASSERT_NE(receiver, nullptr) << strerror(errno);
  // The second queue was opened for receiving only, so a set containing it cannot be sent to.
  VQQueue *noSend[2] = {q, receiver};
  EXPECT_EQ(zorvik_vq_create_multi_queue(noSend, 2), nullptr);
}

// Bits 64 to 127 of the wide mask reach queues 64 and up.
TEST_F(VqMulti, WideMaskReachesTheHighQueues) {
  std::vector<VQQueue *> qs;
  // 70 queues go past the 64 bits of the first mask word, leaving positions 64 to 69 to the
  // second.
  for (int i = 0; i < 70; i++) {
    qs.push_back(zorvik_vq_create_queue(cluster.get(), 8));
    ASSERT_NE(qs.back(), nullptr);
  }
  VQMultiQueue *mq = zorvik_vq_create_multi_queue(qs.data(), 70);
  ASSERT_NE(mq, nullptr);
  VQBufferHandle x = packet(0), h = x;
  // Bit 3 of the first word is queue 3, and bits 1 and 5 of the second are queues 65 and 69. Bit
  // 40 would be queue 104, which does not exist and is ignored, so three queues take the packet.
  EXPECT_EQ(zorvik_vq_send_pkt_multi_wide(mq, &h, 1ull << 3, (1ull << 1) | (1ull << 5) | (1ull << 40), 1), 3);
  EXPECT_EQ(refsOf(x), 2);
  for (int i = 0; i < 70; i++) EXPECT_EQ(ringHolds(qs[i], indexOf(x)), i == 3 || i == 65 || i == 69) << i;
  h = x = packet(1);
  // Bit 63 is the last queue the single-word call can reach.
  EXPECT_EQ(zorvik_vq_send_pkt_multi(mq, &h, 1ull << 63, 1), 1);
  EXPECT_TRUE(ringHolds(qs[63], indexOf(x)));
}

}  // namespace
