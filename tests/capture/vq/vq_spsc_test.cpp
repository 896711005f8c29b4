// SPSC queues inside one process: sizes, publishing, full and empty, bursts,
// filters, break, statistics, pools, and two threads moving numbered packets.
#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "VqTestUtil.h"

namespace {

using vqtest::ClusterPtr;

// Every test gets a cluster of its own, so free buffer counts and the ids of queues and pools
// start afresh, which the exact numbers checked below depend on.
class SpscTest : public vqtest::HugepageTest {
 protected:
  void SetUp() override {
    HugepageTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // asked for here before a cluster is created on a mount point that may not be ready.
    if (IsSkipped() || HasFatalFailure()) return;
    cluster.reset(zorvik_vq_create_cluster(11, 1536, 16, 4096, -1, mountPoint().c_str(), 0));
    ASSERT_NE(cluster, nullptr) << strerror(errno);
  }
  void TearDown() override {
    // The cluster was created on the base fixture's mount point, so it goes first, the reverse of
    // the order in SetUp.
    cluster.reset();
    HugepageTest::TearDown();
  }

  // The handle comes out of the cluster's free buffers and stays with the caller. Sends and
  // receives then exchange it, so the variable may name a different buffer after each call.
  VQBufferHandle packet(uint32_t number, uint16_t length = 64) {
    VQBufferHandle h = zorvik_vq_get_packet_handle(cluster.get());
    EXPECT_NE(h, nullptr);
    fill(h, number, length);
    return h;
  }
  // Clears the packet and puts the number in its first four bytes in host byte order, where
  // number() finds it again; length must therefore be at least 4. The length field is set here
  // because a handle that comes back from a queue carries whatever its former packet left.
  void fill(VQBufferHandle h, uint32_t number, uint16_t length = 64) {
    uint8_t *data = zorvik_vq_cluster_buffer_data(h, cluster.get());
    memset(data, 0, length);
    memcpy(data, &number, sizeof(number));
    h->length = length;
  }
  uint32_t number(VQBufferHandle h) {
    uint32_t n;
    memcpy(&n, zorvik_vq_cluster_buffer_data(h, cluster.get()), sizeof(n));
    return n;
  }

  ClusterPtr cluster;
};

TEST_F(SpscTest, SizesPublishingFullAndEmpty) {
  struct Case {
    uint32_t length, slots;
  } cases[] = {{8, 32}, {32, 32}, {100, 128}, {1024, 1024}};
  // Lengths are rounded up to a power of two, with 32 as the least: 8 gives 32 and 100 gives 128.
  // The publish interval is a quarter of the slots, so 8, 8, 32 and 256 here; the cap of 512 is
  // not reached by these cases.
  for (const Case &tc : cases) {
    VQQueue *q = zorvik_vq_create_queue(cluster.get(), tc.length);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->ring->size, tc.slots) << "length " << tc.length;
    EXPECT_EQ(q->ring->publish_mask + 1, std::min(tc.slots / 4, 512u));
    zorvik_vq_close_queue(q);
  }

  VQQueue *q = zorvik_vq_create_queue(cluster.get(), 32);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(zorvik_vq_queue_is_empty(q), 1);
  VQBufferHandle h = packet(0);
  // The send returns the packet's length. With flush 0 and an interval of 8 slots, one packet does
  // not reach a publish boundary, so the consumer's view stays empty until the explicit sync.
  ASSERT_EQ(zorvik_vq_send_pkt(q, &h, 0), 64);
  EXPECT_EQ(zorvik_vq_queue_is_empty(q), 1) << "not published yet";
  zorvik_vq_sync_queue(q, ZORVIK_VQ_SIDE_SEND);
  EXPECT_EQ(zorvik_vq_queue_is_empty(q), 0);

  // One slot stays empty and the consumer has published nothing: 30 fit.
  int accepted = 1;
  // Each accepted send leaves another buffer in h, so the length is set again before the next try.
  // The first send above and 29 here make 30; the 31st is refused, ends the loop and is the one
  // drop counted below.
  for (h->length = 64; zorvik_vq_send_pkt(q, &h, 0) > 0; h->length = 64) accepted++;
  EXPECT_EQ(accepted, 30);
  EXPECT_EQ(zorvik_vq_queue_is_full(q), 1);
  VQStats st;
  ASSERT_EQ(zorvik_vq_stats(q, &st), 0);
  EXPECT_EQ(st.sent, 30u);
  EXPECT_EQ(st.dropped, 1u);

  // Too long for the buffers: refused before the ring is touched.
  VQBufferHandle big = packet(0, 1537);
  // Clearing errno first makes the check prove that this call set it. The packet is 1537 bytes
  // against buffers of 1536.
  errno = 0;
  EXPECT_EQ(zorvik_vq_send_pkt(q, &big, 1), -1);
  EXPECT_EQ(errno, EMSGSIZE);

  // Everything sent comes out in order.
  zorvik_vq_sync_queue(q, ZORVIK_VQ_SIDE_SEND);
  // A receive swaps the caller's buffer for the one in the slot, so r must hold a real buffer
  // before the first call.
  VQBufferHandle r = packet(0);
  int received = 0;
  while (zorvik_vq_recv_pkt(q, &r, 0) == 1) received++;
  EXPECT_EQ(received, 30);
  EXPECT_EQ(zorvik_vq_queue_is_empty(q), 1);
  ASSERT_EQ(zorvik_vq_stats(q, &st), 0);
  EXPECT_EQ(st.received, 30u);

  // Operations an SPSC queue lacks.
  EXPECT_EQ(zorvik_vq_send_pkt_ext(q, &h, 0, nullptr), -1);
  EXPECT_EQ(zorvik_vq_remove_hw_rule(q, 1), -1);
  errno = 0;
  EXPECT_EQ(zorvik_vq_set_device_app_name(q, "x"), -1);
  EXPECT_EQ(errno, ENODEV);
}

TEST_F(SpscTest, ExchangesKeepEveryBufferSomewhere) {
  const uint32_t total = zorvik_vq_cluster_buffer_count(cluster.get());
  VQQueue *q = zorvik_vq_create_queue(cluster.get(), 64);
  ASSERT_NE(q, nullptr);
  VQBufferHandle hs[8];
  for (uint32_t i = 0; i < 8; i++) hs[i] = packet(i);
  // The send overwrites hs with the handles it gives back, so the original eight are remembered
  // here for both comparisons below.
  std::set<VQBufferHandle> sent(hs, hs + 8);
  ASSERT_EQ(zorvik_vq_send_burst(q, hs, 8, 1), 8);
  for (VQBufferHandle h : hs) {
    EXPECT_EQ(sent.count(h), 0u) << "the caller gets other buffers back";
    // Buffers the ring held from its creation come with the full headroom.
    EXPECT_EQ(*vq_handle_data_offset(h), ZORVIK_VQ_HEADROOM);
    // The address is read before the push, since the push moves the start of the data back by the
    // whole headroom.
    uint8_t *data = zorvik_vq_cluster_buffer_data(h, cluster.get());
    EXPECT_EQ(zorvik_vq_buffer_push(h, q, ZORVIK_VQ_HEADROOM), data - ZORVIK_VQ_HEADROOM);
  }
  VQBufferHandle out[8];
  // The eight buffers obtained from the ring are offered back to it in exchange for the packets.
  // After the receive, out holds the caller's eight and the handles in hs belong to the ring
  // again.
  std::copy(hs, hs + 8, out);
  ASSERT_EQ(zorvik_vq_recv_burst(q, out, 8, 0), 8);
  for (uint32_t i = 0; i < 8; i++) {
    EXPECT_EQ(number(out[i]), i);
    EXPECT_EQ(sent.count(out[i]), 1u) << "the buffers sent come out";
  }
  // Count of the cluster's buffers: the free stack, the ring, the caller.
  zorvik_vq_close_queue(q);
  // Closing the queue does not refill the free stack: the ring's 64 buffers are still missing from
  // it, as are the eight in out, so both are added to reach the total.
  uint32_t free_now = cluster->free_stack->top;
  EXPECT_EQ(free_now + 64 + 8, total);
}

// Bursts exchange their slots in one run; what the other side can see must
// stay what sending and receiving packet by packet leaves: the same indexes
// written and published after every step, the same packets out, the same
// counters. A seeded mix of bursts across publish boundaries, the wrap and
// a full ring, against a twin queue driven one packet at a time.
TEST_F(SpscTest, BurstsPublishWhatSinglePacketsWould) {
  // These rings publish every 8 and every 16 slots. A burst of up to 20 can therefore cross two
  // boundaries of the first and one of the second within a single call.
  for (uint32_t length : {32u, 64u}) {
    VQQueue *bq = zorvik_vq_create_queue(cluster.get(), length);
    VQQueue *sq = zorvik_vq_create_queue(cluster.get(), length);
    ASSERT_TRUE(bq && sq);
    const uint32_t kMax = 20;
    // Each queue has its own producer and consumer handles, because every transfer exchanges
    // buffers and the twins must not share any. They carry equal numbers in different buffers.
    std::vector<VQBufferHandle> bprod, sprod, bcons, scons;
    for (uint32_t i = 0; i < kMax; i++) {
      bprod.push_back(packet(0));
      sprod.push_back(packet(0));
      bcons.push_back(packet(0));
      scons.push_back(packet(0));
    }
    // A fixed seed makes a failing step repeatable with the size, step and n printed by the trace.
    std::mt19937 rng(length);
    // next is the number of the first packet not yet accepted and expect the number due out next.
    // Refused packets do not advance next, so their numbers are filled in again by the next
    // sending step.
    uint32_t next = 0;
    uint32_t expect = 0;
    for (int step = 0; step < 3000; step++) {
      uint32_t n = 1 + rng() % kMax;
      int flush = rng() % 8 == 0;
      SCOPED_TRACE("size " + std::to_string(length) + " step " + std::to_string(step) + " n " + std::to_string(n));
      if (rng() % 2) {
        for (uint32_t i = 0; i < n; i++) {
          fill(bprod[i], next + i);
          fill(sprod[i], next + i);
        }
        int sent = zorvik_vq_send_burst(bq, bprod.data(), n, flush);
        int single = 0;
        // The loop goes on after a refusal. With room for 5 of 20 packets, the remaining 15 tries
        // each count as a drop, which is what the burst's drop counter is compared with at the
        // end.
        for (uint32_t i = 0; i < n; i++)
          if (zorvik_vq_send_pkt(sq, &sprod[i], flush) > 0) single++;
        // A flushed burst publishes its write index even when the ring
        // took nothing.
        if (flush) zorvik_vq_sync_queue(sq, ZORVIK_VQ_SIDE_SEND);
        ASSERT_EQ(sent, single);
        next += static_cast<uint32_t>(sent);
      } else {
        int got = zorvik_vq_recv_burst(bq, bcons.data(), n, 0);
        int single = 0;
        while (static_cast<uint32_t>(single) < n && zorvik_vq_recv_pkt(sq, &scons[single], 0) == 1) single++;
        ASSERT_EQ(got, single);
        for (int i = 0; i < got; i++, expect++) {
          ASSERT_EQ(number(bcons[i]), expect);
          ASSERT_EQ(number(scons[i]), expect);
        }
      }
      // The published indexes are what the other side can see, the plain ones what this side has
      // done. Comparing both after each step catches a burst that publishes too early or too late
      // even if the packets are right.
      ASSERT_EQ(bq->ring->write_index, sq->ring->write_index);
      ASSERT_EQ(bq->ring->published_write, sq->ring->published_write);
      ASSERT_EQ(bq->ring->read_index, sq->ring->read_index);
      ASSERT_EQ(bq->ring->published_read, sq->ring->published_read);
      ASSERT_EQ(zorvik_vq_queue_is_full(bq), zorvik_vq_queue_is_full(sq));
      ASSERT_EQ(zorvik_vq_queue_is_empty(bq), zorvik_vq_queue_is_empty(sq));
    }
    VQStats b, s;
    ASSERT_EQ(zorvik_vq_stats(bq, &b), 0);
    ASSERT_EQ(zorvik_vq_stats(sq, &s), 0);
    EXPECT_EQ(b.sent, s.sent);
    EXPECT_EQ(b.received, s.received);
    EXPECT_EQ(b.dropped, s.dropped);
    // These two checks guard the test itself: without drops and several trips round the ring,
    // equal counters would say nothing about those cases. For 32 slots more than 128 packets must
    // have come out.
    EXPECT_GT(b.dropped, 0u) << "the mix never met a full ring";
    EXPECT_GT(b.received, 4u * length) << "the mix never wrapped";
    zorvik_vq_close_queue(bq);
    zorvik_vq_close_queue(sq);
  }
}

TEST_F(SpscTest, FilterOnSendAndReceive) {
  VQQueue *q = zorvik_vq_create_queue(cluster.get(), 32);
  ASSERT_NE(q, nullptr);
  // Removing a filter from a queue that has none fails, and a text that does not compile gives a
  // negative result.
  EXPECT_EQ(zorvik_vq_remove_bpf_filter(q), -1);
  EXPECT_LT(zorvik_vq_set_bpf_filter(q, "this is not a filter"), 0);
  // Byte 0 of the frame is the low byte of the packet's number.
  ASSERT_EQ(zorvik_vq_set_bpf_filter(q, "ether[0] & 1 = 0"), 0);
  VQBufferHandle odd = packet(1);
  VQBufferHandle kept = odd;
  // A filtered packet returns 0, neither a length nor an error, and is not counted as sent, so the
  // counter below shows just packet 2.
  EXPECT_EQ(zorvik_vq_send_pkt(q, &odd, 1), 0);
  EXPECT_EQ(odd, kept) << "a rejected packet stays with the caller";
  VQBufferHandle even = packet(2);
  EXPECT_EQ(zorvik_vq_send_pkt(q, &even, 1), 64);
  VQStats st;
  zorvik_vq_stats(q, &st);
  EXPECT_EQ(st.sent, 1u);

  // Burst: filtered ones skipped, the rest enqueued.
  VQBufferHandle hs[4] = {packet(3), packet(4), packet(5), packet(6)};
  // Packets 3 and 5 are skipped and 4 and 6 enqueued, so the result counts the packets taken
  // rather than a leading run of the array. The ring now holds 2, 4 and 6.
  EXPECT_EQ(zorvik_vq_send_burst(q, hs, 4, 1), 2);

  // On receive, only matching packets come out.
  ASSERT_EQ(zorvik_vq_remove_bpf_filter(q), 0);
  // With the filter off the odd numbers get in, leaving 2, 4, 6, 7, 9 in the ring. Setting the
  // filter again then makes the receiving side pass over 7 and 9.
  VQBufferHandle odds[2] = {packet(7), packet(9)};
  ASSERT_EQ(zorvik_vq_send_burst(q, odds, 2, 1), 2);
  ASSERT_EQ(zorvik_vq_set_bpf_filter(q, "ether[0] & 1 = 0"), 0);
  std::vector<uint32_t> seen;
  VQBufferHandle r = packet(0);
  while (zorvik_vq_recv_pkt(q, &r, 0) == 1) seen.push_back(number(r));
  EXPECT_EQ(seen, (std::vector<uint32_t>{2, 4, 6}));
}

TEST_F(SpscTest, BreakEndsOneWaitingReceive) {
  VQQueue *q = zorvik_vq_create_queue(cluster.get(), 32);
  ASSERT_NE(q, nullptr);
  VQBufferHandle r = packet(0);
  // The pause gives the receive below time to be waiting when the break arrives. A broken wait
  // returns 0 instead of 1.
  std::thread breaker([q] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    zorvik_vq_break_recv(q);
  });
  EXPECT_EQ(zorvik_vq_recv_pkt(q, &r, 1), 0);
  breaker.join();
  // The break was consumed: the next waiting receive waits for a packet.
  VQBufferHandle s = packet(42);
  std::thread sender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    zorvik_vq_send_pkt(q, &s, 1);
  });
  // The clock starts after the sender thread does, so slightly less than its 20 ms may be
  // measured; the limit of 15 leaves room for that. A break left over would end the receive early
  // and without a packet.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(zorvik_vq_recv_burst(q, &r, 1, 1), 1);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(15));
  EXPECT_EQ(number(r), 42u);
  sender.join();
}

// Two threads, single sends against burst receives and the other way round:
// every number once, in order, across many wraps and publish boundaries.
TEST_F(SpscTest, TwoThreadsMoveNumberedPacketsInOrder) {
  const uint32_t total = 300000;
  // Round 0 pairs single sends with burst receives, round 1 the reverse. With 256 slots, 300000
  // packets go round the ring more than 1170 times.
  for (int burst_sender = 0; burst_sender < 2; burst_sender++) {
    VQQueue *q = zorvik_vq_create_queue(cluster.get(), 256);
    ASSERT_NE(q, nullptr);
    std::vector<VQBufferHandle> prod(8), cons(8);
    for (auto &h : prod) h = packet(0);
    for (auto &h : cons) h = packet(0);
    std::thread producer([&] {
      uint32_t n = 0;
      while (n < total) {
        if (burst_sender) {
          // Partly accepted bursts can leave n off a multiple of 8, so the last burst is cut to
          // what remains and no number beyond total is sent.
          uint32_t k = std::min<uint32_t>(8, total - n);
          for (uint32_t i = 0; i < k; i++) fill(prod[i], n + i);
          int sent = zorvik_vq_send_burst(q, prod.data(), k, 1);
          n += static_cast<uint32_t>(sent > 0 ? sent : 0);
          // Unsent ones keep their numbers: refill from n next round.
        } else {
          fill(prod[0], n);
          // A flush on each eighth number (7, 15, 23) shows packets well before this ring's own
          // interval of 64. When the ring is full, n stays and the same number is tried again.
          if (zorvik_vq_send_pkt(q, &prod[0], (n & 7) == 7) > 0) n++;
        }
      }
      zorvik_vq_sync_queue(q, ZORVIK_VQ_SIDE_SEND);
    });
    uint32_t expect = 0, bad = 0;
    while (expect < total) {
      if (burst_sender) {
        VQBufferHandle &h = cons[0];
        if (zorvik_vq_recv_pkt(q, &h, 1) != 1) break;
        bad += number(h) != expect;
        expect++;
      } else {
        int got = zorvik_vq_recv_burst(q, cons.data(), 8, 1);
        // Mismatches are counted and checked once after the loop, so one lost packet does not
        // print a failure for each packet behind it.
        for (int i = 0; i < got; i++, expect++) bad += number(cons[i]) != expect;
        if ((expect & 31) == 0) zorvik_vq_sync_queue(q, ZORVIK_VQ_SIDE_RECV);
      }
    }
    // The join comes before the statistics so that the sent counter is final, and before prod and
    // q go out of scope, as the thread uses them by reference.
    producer.join();
    EXPECT_EQ(expect, total);
    EXPECT_EQ(bad, 0u) << (burst_sender ? "burst sender" : "single sender");
    VQStats st;
    zorvik_vq_stats(q, &st);
    EXPECT_EQ(st.received, total);
    EXPECT_EQ(st.sent, total);
    zorvik_vq_close_queue(q);
  }
}

TEST_F(SpscTest, PoolsAndQueueWithPool) {
  uint32_t before = cluster->free_stack->top;
  VQBufferPool *p0 = zorvik_vq_create_buffer_pool(cluster.get(), 0);
  ASSERT_NE(p0, nullptr);
  EXPECT_EQ(zorvik_vq_get_pool_id(p0), 0u);
  EXPECT_EQ(cluster->free_stack->top, before - 1) << "a pool of size 0 holds one buffer";
  VQBufferHandle h = zorvik_vq_pool_get_buffer(p0);
  ASSERT_NE(h, nullptr);
  // The pool's one buffer is out, so a second request gives null rather than taking from the
  // cluster. After the put the same handle comes back.
  EXPECT_EQ(zorvik_vq_pool_get_buffer(p0), nullptr);
  zorvik_vq_pool_put_buffer(p0, h);
  EXPECT_EQ(zorvik_vq_pool_get_buffer(p0), h);

  VQQueue *q = zorvik_vq_create_queue(cluster.get(), 32);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(zorvik_vq_get_queue_id(q), 0u);
  VQQueue *q2 = nullptr;
  VQBufferPool *p2 = nullptr;
  ASSERT_EQ(zorvik_vq_create_queue_and_pool(cluster.get(), 32, 4, &q2, &p2), 0);
  // Queues and pools are numbered separately: p0 and q both have id 0, and the pair created
  // together gets 1 and 1.
  EXPECT_EQ(zorvik_vq_get_queue_id(q2), 1u);
  EXPECT_EQ(zorvik_vq_get_pool_id(p2), 1u);
  uint32_t bl = 0, ml = 0;
  zorvik_vq_queue_buffer_sizes(q2, &bl, &ml);
  EXPECT_EQ(bl, 1536u);
  EXPECT_EQ(ml, 40u) << "16 bytes asked, the slot's rounding gives 40";

  errno = 0;
  // One buffer more than the free stack holds cannot be met, and the call fails as a whole with
  // ENOBUFS.
  EXPECT_EQ(zorvik_vq_create_buffer_pool(cluster.get(), cluster->free_stack->top + 1), nullptr);
  EXPECT_EQ(errno, ENOBUFS);
  VQQueue *qn = nullptr;
  VQBufferPool *pn = nullptr;
  struct {
    const char *what;
    std::function<bool()> fails;
  } nulls[] = {
      {"queue", [] { return zorvik_vq_create_queue(nullptr, 32) == nullptr; }},
      {"queue with id", [] { return zorvik_vq_create_queue_with_id(nullptr, 32, 3) == nullptr; }},
      {"pool", [] { return zorvik_vq_create_buffer_pool(nullptr, 1) == nullptr; }},
      {"pool with id", [] { return zorvik_vq_create_buffer_pool_with_id(nullptr, 1, 3) == nullptr; }},
      {"queue and pool", [&] { return zorvik_vq_create_queue_and_pool(nullptr, 32, 1, &qn, &pn) == -1; }},
  };
  // errno is cleared for each case, so an EINVAL left by the previous one cannot pass for this
  // one's.
  for (auto &tc : nulls) {
    errno = 0;
    EXPECT_TRUE(tc.fails()) << tc.what;
    EXPECT_EQ(errno, EINVAL) << tc.what;
  }
}

// Plain TEST, without the hugepage fixture, so it runs even where the tests above are skipped.
TEST(VqVersion, SameTextEveryCall) {
  const char *v = zorvik_vq_version_text();
  EXPECT_STREQ(v, "9.5.0.260827");
  // This compares pointers, not text: both calls must return the same storage.
  EXPECT_EQ(zorvik_vq_version_text(), v);
}

}  // namespace
