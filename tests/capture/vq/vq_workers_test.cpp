// Workers between real queues: every buffer stays in exactly one place (or
// in as many as its reference count says) through balancers, fan-outs,
// merges and masked sends; merges emit in time order; idle workers stop at
// once.
#include <algorithm>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "PcapFile.h"
#include "VqTestUtil.h"

using namespace vqtest;
using namespace testsupport;

namespace {

const size_t kControl = 63;  // the last byte of every test frame steers the workers

// The low byte of n goes into one address and the next byte into the other, so n = 0x1234 gives
// 0xC6120034 and 0xC6130012. Numbers that differ only above bit 15 share their addresses. The
// frame is then brought to 64 bytes, which makes the control byte the last one.
Bytes frame64(bool tcpFrame, uint32_t n, uint8_t control) {
  Bytes f = cat({eth(0x0800), ipv4(tcpFrame ? 6 : 17, 0xC6120000 + (n & 0xFF), 0xC6130000 + (n >> 8 & 0xFF)),
                 tcpFrame ? tcp(1000, 2000) : udp(1000, 2000)});
  f.resize(64, 0);
  f[kControl] = control;
  return f;
}

uint8_t control(VQBufferHandle h, VQQueue *q) { return zorvik_vq_buffer_data(h, q)[kControl]; }

// -1 drops, 0 to 3 are outputs, 4 and 5 lie beyond them.
int steer(VQBufferHandle h, VQQueue *in, void *) { return static_cast<int>(control(h, in) % 7) - 1; }
// Used as a packet filter: a nonzero result keeps the packet, so even control bytes are dropped.
int oddOnly(VQBufferHandle h, VQQueue *in, void *) { return control(h, in) & 1; }
// Gives masks 0 to 7 for three queues. A control byte of 13 gives 5, the bits of queues 0 and 2; a
// mask of 0 selects no queue at all.
uint64_t maskOf(VQBufferHandle h, VQQueue *in, void *) { return control(h, in) % 8; }

class VqWorkers : public HugepageTest {
 protected:
  unsigned pagesNeeded() const override { return 16; }
  void SetUp() override {
    HugepageTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    cluster.reset(zorvik_vq_create_cluster(51, 1536, 0, 16000, -1, mountPoint().c_str(), 0));
    ASSERT_NE(cluster, nullptr) << strerror(errno);
  }
  VQQueue *queue(uint32_t length) {
    VQQueue *q = zorvik_vq_create_queue(cluster.get(), length);
    EXPECT_NE(q, nullptr) << strerror(errno);
    return q;
  }
  VQBufferHandle handle() { return zorvik_vq_get_packet_handle(cluster.get()); }
  ClusterPtr cluster;
};

// A queue together with the one spare handle its reads exchange. After a read, h names the buffer
// of the last packet taken, so the buffer counts must include it.
struct Consumer {
  VQQueue *q;
  VQBufferHandle h;
  uint64_t got = 0;
  // Takes at most n packets and stops early on an empty queue. The sync shows the freed slots to
  // the sender even when too few were read to reach a publish boundary; with n = 0 that is all it
  // does.
  void take(uint32_t n) {
    for (uint32_t i = 0; i < n && zorvik_vq_recv_pkt(q, &h, 0) == 1; i++) got++;
    zorvik_vq_sync_queue(q, ZORVIK_VQ_SIDE_RECV);
  }
};

TEST_F(VqWorkers, EveryBufferEndsInExactlyOnePlace) {
  ASSERT_EQ(privateNetwork(), "");
  // All four workers draw on this one pool, so its size has to cover the merge, which refuses a
  // small pool, along with the others.
  VQBufferPool *pool = zorvik_vq_create_buffer_pool(cluster.get(), 4200);
  ASSERT_NE(pool, nullptr);
  VQQueue *inB = queue(256), *inB2 = queue(256), *inF = queue(256), *inM[2] = {queue(256), queue(256)};
  VQQueue *outB[4] = {queue(64), queue(64), queue(64), queue(64)};
  VQQueue *outB2[2] = {queue(64), queue(64)};
  VQQueue *fan[3] = {queue(64), queue(64), queue(32)};
  // Masks that select fan[0] reach a queue that rejects the UDP half of the traffic, so a buffer
  // may be taken by fewer queues than its mask names.
  ASSERT_EQ(zorvik_vq_set_bpf_filter(fan[0], "tcp"), 0);
  VQMultiQueue *fanMq = zorvik_vq_create_multi_queue(fan, 3);
  VQQueue *mOut = queue(128);
  VQQueue *copier = zorvik_vq_open_device(cluster.get(), "lo", ZORVIK_VQ_DEVICE_SEND, ZORVIK_VQ_OPEN_NO_OPTION115);
  ASSERT_NE(copier, nullptr) << strerror(errno);
  // The test thread itself sends through this second multi-queue. It mixes a filter, a short ring
  // and the loopback device, so one send can meet a rejection, a full ring and a copying queue
  // together.
  VQQueue *own[4] = {queue(64), queue(32), copier, queue(64)};
  ASSERT_EQ(zorvik_vq_set_bpf_filter(own[0], "tcp"), 0);
  VQMultiQueue *ownMq = zorvik_vq_create_multi_queue(own, 4);
  ASSERT_NE(fanMq, nullptr);
  ASSERT_NE(ownMq, nullptr);

  // One worker of each kind: a burst balancer whose steering also drops and overshoots, a packet
  // by packet balancer that filters, a burst fan-out and a merge. None of them shares an input
  // queue, since each input has a single reader.
  VQWorker *workers[4] = {
      zorvik_vq_run_balancer(&inB, outB, 1, 4, pool, 1, nullptr, steer, nullptr, 0, -1),
      zorvik_vq_run_balancer_filtered(&inB2, outB2, 1, 2, pool, 0, nullptr, oddOnly, nullptr, nullptr, nullptr, 0, -1),
      zorvik_vq_run_fanout(&inF, fanMq, 1, pool, 1, nullptr, maskOf, nullptr, 0, -1),
      zorvik_vq_run_merge(inM, mOut, 2, pool, nullptr, nullptr, nullptr, 0, -1),
  };
  for (auto *w : workers) ASSERT_NE(w, nullptr) << strerror(errno);

  // The order matters: the merge output must stay at index 9, which is checked by number below.
  // own[2] is left out because it is a sending device and has nothing to receive.
  std::vector<Consumer> consumers;
  for (VQQueue *q : {outB[0], outB[1], outB[2], outB[3], outB2[0], outB2[1], fan[0], fan[1], fan[2], mOut, own[0],
                     own[1], own[3]})
    consumers.push_back({q, handle()});
  // The positions match the action numbers in the loop: 0 to 2 feed the balancers and the fan-out,
  // 3 and 4 the two merge inputs.
  VQQueue *inputs[5] = {inB, inB2, inF, inM[0], inM[1]};
  std::vector<VQBufferHandle> producers;
  for (int i = 0; i < 5; i++) producers.push_back(handle());
  VQBufferHandle ownHandle = handle();
  // The last time given to each merge input. It grows by 0 to 2 per packet, so each input is in
  // time order by itself, with ties, while the two drift apart.
  uint32_t mergeTime[2] = {0, 0};

  std::mt19937 rng(20261219);
  for (uint32_t step = 0; step < 40000; step++) {
    // Out of ten actions five feed a worker, two send through the test's own multi-queue and three
    // drain a consumer. Draining is random and short, so outputs also run full.
    uint32_t action = rng() % 10;
    uint8_t ctl = static_cast<uint8_t>(rng());
    bool isTcp = rng() & 1;
    if (action < 5) {
      // The send's result is ignored on purpose of the count: a refused packet leaves its buffer
      // in this handle, which stays in the census and is overwritten the next time.
      VQBufferHandle &h = producers[action];
      setPacket(h, cluster.get(), frame64(isTcp, step, ctl));
      if (action >= 3) {
        h->ts_sec = mergeTime[action - 3] += rng() % 3;
        h->ts_nsec = 0;
      }
      (void)zorvik_vq_send_pkt(inputs[action], &h, rng() % 4 == 0);
    } else if (action < 7) {
      ASSERT_NE(ownHandle, nullptr);
      setPacket(ownHandle, cluster.get(), frame64(isTcp, step, ctl));
      (void)zorvik_vq_send_pkt_multi(ownMq, &ownHandle, rng() % 16, 1);
      // A multi-send can take the buffer and leave null in the handle. A fresh one is then
      // fetched, because the next send has to write into a buffer.
      if (!ownHandle) ownHandle = handle();
    } else {
      consumers[rng() % consumers.size()].take(rng() % 16);
    }
    // Three out of four sends are unflushed, so a regular sync keeps packets from waiting unseen
    // below a publish boundary.
    if (step % 1000 == 0)
      for (VQQueue *q : inputs) zorvik_vq_sync_queue(q, ZORVIK_VQ_SIDE_SEND);
  }
  for (VQQueue *q : inputs) zorvik_vq_sync_queue(q, ZORVIK_VQ_SIDE_SEND);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The workers stop before the consumers are drained and the buffers counted. A worker still
  // running would move buffers during the count and refill the outputs.
  for (auto *w : workers) zorvik_vq_kill_worker(w);
  uint64_t delivered = 0;
  for (auto &c : consumers) {
    // The limit is far above what a ring here can hold, so this empties the queue.
    c.take(1u << 20);
    delivered += c.got;
  }
  EXPECT_GT(delivered, 1000u);
  EXPECT_GT(consumers[9].got, 100u) << "the merge emitted";

  // The cluster's own places and each handle the test still holds must together account for the
  // buffers: five producers, the multi-send handle and one per consumer. A handle left out would
  // show up as a lost buffer; an empty result means the count agrees.
  Census census;
  census.cluster(cluster.get());
  census.handles(producers);
  census.handle(ownHandle);
  for (auto &c : consumers) census.handle(c.h);
  EXPECT_EQ(census.check(cluster.get()), "");
}

// A balancer whose distribution drops everything forwards nothing and gives
// every buffer back.
TEST_F(VqWorkers, ABalancerThatDropsEverythingLosesNoBuffer) {
  VQBufferPool *pool = zorvik_vq_create_buffer_pool(cluster.get(), 16);
  VQQueue *in = queue(64), *out[2] = {queue(64), queue(64)};
  auto drop = [](VQBufferHandle, VQQueue *, void *) { return -1; };
  // Both modes run over the same queues and pool, so whatever the first worker failed to return
  // would still be missing in the second round.
  for (int burst : {0, 1}) {
    VQWorker *w = zorvik_vq_run_balancer(&in, out, 1, 2, pool, burst, nullptr, drop, nullptr, 0, -1);
    ASSERT_NE(w, nullptr);
    // Taken anew and released in each round, so each census has exactly one handle outside the
    // cluster to add.
    VQBufferHandle h = handle();
    // 500 packets through 64 slots oblige the worker to keep recycling buffers while it drops. A
    // full input returns a negative value and is tried again with the same packet.
    for (uint32_t i = 0; i < 500; i++) {
      setPacket(h, cluster.get(), frame64(false, i, 1));
      while (zorvik_vq_send_pkt(in, &h, 1) < 0) std::this_thread::yield();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    zorvik_vq_kill_worker(w);
    for (VQQueue *o : out) EXPECT_EQ(zorvik_vq_queue_is_empty(o), 1);
    Census census;
    census.cluster(cluster.get());
    census.handle(h);
    EXPECT_EQ(census.check(cluster.get()), "");
    zorvik_vq_release_packet_handle(cluster.get(), h);
  }
}

// Burst fan-outs, plain and wide, over queues that filter, fill up and copy
// (a device queue on the loopback), with masks that reach past the queues,
// fed and drained at random: after the kill every buffer is in exactly one
// place, and the queues that keep buffers got packets.
TEST_F(VqWorkers, BurstFanOutsOverCopyingQueuesLoseNoBuffer) {
  ASSERT_EQ(privateNetwork(), "");
  VQBufferPool *pool = zorvik_vq_create_buffer_pool(cluster.get(), 64);
  ASSERT_NE(pool, nullptr);
  // Masks run from 0 to 31 over four queues. A control byte of 16 sets just bit 4, which belongs
  // to no queue, so the packet goes nowhere and its buffer must still come back.
  auto plain = [](VQBufferHandle h, VQQueue *in, void *) -> uint64_t { return control(h, in) % 32u; };
  // The first word covers the four real queues; control bytes from 128 up also set a bit in the
  // second word, far past them. A control byte of 0x85 gives the words 5 and 1.
  auto wide = [](VQBufferHandle h, VQQueue *in, void *) {
    uint8_t c = control(h, in);
    return VQWideMask{c % 16u, c & 0x80 ? 1ull : 0ull};
  };
  // Handles of earlier rounds: a consumer's last buffer may still be
  // shared, so it stays held rather than released.
  std::vector<VQBufferHandle> held;
  for (int isWide : {0, 1}) {
    SCOPED_TRACE(isWide ? "wide" : "plain");
    VQQueue *in = queue(256);
    VQQueue *copier = zorvik_vq_open_device(cluster.get(), "lo", ZORVIK_VQ_DEVICE_SEND, ZORVIK_VQ_OPEN_NO_OPTION115);
    ASSERT_NE(copier, nullptr) << strerror(errno);
    VQQueue *outs[4] = {queue(64), copier, queue(32), queue(64)};
    ASSERT_EQ(zorvik_vq_set_bpf_filter(outs[0], "tcp"), 0);
    VQMultiQueue *mq = zorvik_vq_create_multi_queue(outs, 4);
    ASSERT_NE(mq, nullptr);
    VQWorker *w = isWide ? zorvik_vq_run_fanout_wide(&in, mq, 1, pool, 1, nullptr, nullptr, nullptr, wide, nullptr, 0, -1)
                         : zorvik_vq_run_fanout(&in, mq, 1, pool, 1, nullptr, plain, nullptr, 0, -1);
    ASSERT_NE(w, nullptr) << strerror(errno);
    std::vector<Consumer> consumers;
    // The device at index 1 is not drained here. The three others keep the buffers they are
    // handed, so each needs a reader.
    for (VQQueue *q : {outs[0], outs[2], outs[3]}) consumers.push_back({q, handle()});
    VQBufferHandle h = handle();
    std::mt19937 rng(isWide ? 7 : 8);
    for (uint32_t step = 0; step < 20000; step++) {
      // Two steps in three send and one drains up to 15 packets from a random output, which lets
      // outputs fill between drains.
      if (rng() % 3) {
        setPacket(h, cluster.get(), frame64(rng() & 1, step, static_cast<uint8_t>(rng())));
        // A full input waits a little for the worker, which a loaded
        // machine may not have run for a while.
        int flush = rng() % 8 == 0;
        // After 100 refused tries the packet is given up: its buffer stays in h and the next step
        // writes over it, so nothing is lost from the count.
        for (int tries = 0; tries < 100 && zorvik_vq_send_pkt(in, &h, flush) < 0; tries++) std::this_thread::yield();
      } else {
        consumers[rng() % consumers.size()].take(rng() % 16);
      }
    }
    zorvik_vq_sync_queue(in, ZORVIK_VQ_SIDE_SEND);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    zorvik_vq_kill_worker(w);
    for (auto &c : consumers) {
      c.take(1u << 20);
      // Without this an idle worker would pass, as buffers that never move are easy to account
      // for.
      EXPECT_GT(c.got, 100u);
    }
    // The list grows by the producer's handle and three consumer handles per round, so the census
    // adds 4 handles after the first round and 8 after the second.
    held.push_back(h);
    for (auto &c : consumers) held.push_back(c.h);
    Census census;
    census.cluster(cluster.get());
    census.handles(held);
    EXPECT_EQ(census.check(cluster.get()), "");
  }
}

// Two capture files as merge inputs; the packets say which input and which
// number they are.
class VqMerge : public VqWorkers {
 protected:
  // One packet as it left the merge: input and number come from its bytes, the times and the hash
  // from its handle.
  struct Out {
    uint32_t input, number, sec, nsec, hash;
  };
  // Writes the records to a file in the test's temporary directory and opens that file as a
  // receiving device, so the merge reads its timestamps from the capture.
  VQQueue *pcapInput(const std::vector<PcapRecord> &records, const std::string &name, uint32_t flags = 0) {
    std::string path = dir.file(name);
    EXPECT_TRUE(writePcap(path, 1, records));
    VQQueue *q = zorvik_vq_open_device(cluster.get(), ("pcap:" + path).c_str(), ZORVIK_VQ_DEVICE_RECV, flags);
    EXPECT_NE(q, nullptr) << strerror(errno);
    return q;
  }
  // Runs a merge over the inputs until want packets came out.
  std::vector<Out> merge(VQQueue **inputs, size_t want) {
    // Created on the first call and kept, so a test that merges twice does not take another 4096
    // buffers from the cluster.
    if (!pool) pool = zorvik_vq_create_buffer_pool(cluster.get(), 4096);
    EXPECT_NE(pool, nullptr);
    VQQueue *out = queue(static_cast<uint32_t>(want) + 1);  // room for every packet: a full output drops
    VQWorker *w = zorvik_vq_run_merge(inputs, out, 2, pool, nullptr, nullptr, nullptr, 0, -1);
    EXPECT_NE(w, nullptr) << strerror(errno);
    std::vector<Out> got;
    VQBufferHandle h = handle();
    // A merge that stalls ends the loop with too few packets instead of hanging the test. Callers
    // therefore check the size before they look at single entries.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (got.size() < want && std::chrono::steady_clock::now() < deadline) {
      // The receive does not wait, because a waiting one could keep the loop from looking at the
      // deadline.
      if (zorvik_vq_recv_pkt(out, &h, 0) != 1) {
        std::this_thread::yield();
        continue;
      }
      zorvik_vq_sync_queue(out, ZORVIK_VQ_SIDE_RECV);
      const uint8_t *d = zorvik_vq_buffer_data(h, out);
      got.push_back({d[60], static_cast<uint32_t>(d[61] << 8 | d[62]), h->ts_sec, h->ts_nsec, h->hash});
    }
    zorvik_vq_kill_worker(w);
    return got;
  }
  // Bytes 60 to 62 hold the input and a 16-bit number, high byte first, and byte 63 stays the
  // control byte. Number 2999 is stored as 11 and 183, which merge() reads back as 11 x 256 + 183.
  static Bytes numbered(uint32_t input, uint32_t number) {
    Bytes f = frame64(false, number, 0);
    f[60] = static_cast<uint8_t>(input);
    f[61] = static_cast<uint8_t>(number >> 8);
    f[62] = static_cast<uint8_t>(number);
    return f;
  }
  TempDir dir{"vq-merge"};
  VQBufferPool *pool = nullptr;
};

// Interleaved times come out in order, whether the rings fill (3000 packets
// per input) or the inputs go idle (5 each); equal times lower input first.
TEST_F(VqMerge, EmitsInTimeOrder) {
  for (uint32_t count : {5u, 3000u}) {
    SCOPED_TRACE(count);
    std::vector<PcapRecord> a, b;
    for (uint32_t i = 0; i < count; i++) {
      // At even i both files have the same time; at odd i the packet in b is later within the same
      // second. The expected start is thus b0, a0, a1, b1.
      a.push_back({numbered(0, i), 0, 1000 + i, 0});
      b.push_back({numbered(1, i), 0, 1000 + i, i % 2 ? 500000u : 0u});  // every other one ties with input 0
    }
    // File b is merge input 0: on equal times its packets come first.
    VQQueue *inputs[2] = {pcapInput(b, "b.pcap"), pcapInput(a, "a.pcap")};
    std::vector<Out> got = merge(inputs, 2 * count);
    // Must be fatal: after a timeout got is short, and comparing its entries would hide the real
    // failure.
    ASSERT_EQ(got.size(), 2 * count);
    for (size_t k = 1; k < got.size(); k++) {
      // The input byte names the file, not the merge position: b writes 1 but is merge input 0. On
      // equal times a 1 must therefore come before a 0, and a repeated packet fails because none
      // of the three cases holds.
      bool ordered = got[k - 1].sec < got[k].sec || (got[k - 1].sec == got[k].sec && got[k - 1].nsec < got[k].nsec) ||
                     (got[k - 1].sec == got[k].sec && got[k - 1].nsec == got[k].nsec && got[k - 1].input == 1 &&
                      got[k].input == 0);
      ASSERT_TRUE(ordered) << "at " << k;
    }
    // The next round writes and opens files of the same names, so the devices of this round are
    // closed first.
    zorvik_vq_close_queue(inputs[0]);
    zorvik_vq_close_queue(inputs[1]);
  }
}

// Appends 19 bytes, with the seconds in bytes 2 to 5 and the nanoseconds in 6 to 9, high byte
// first. The shift runs 24, 16, 8, 0, so 500 is stored as 0, 0, 1, 0xF4. A 64-byte frame grows to
// 83.
Bytes withTrailer(Bytes f, uint32_t sec, uint32_t nsec) {
  Bytes t(19, 0);
  for (int i = 0; i < 4; i++) {
    t[2 + i] = static_cast<uint8_t>(sec >> (24 - 8 * i));
    t[6 + i] = static_cast<uint8_t>(nsec >> (24 - 8 * i));
  }
  t[11] = 0xAF;
  t[12] = 0x12;
  f.insert(f.end(), t.begin(), t.end());
  return f;
}

// Over trailer devices the trailers decide the order (the capture files'
// own times run the other way) and the input index goes into the hash.
TEST_F(VqMerge, TrailerDevicesAreOrderedByTheirTrailers) {
  std::vector<PcapRecord> a, b;
  // The trailers of a are 500, 502 and so on, those of b 501, 503 and so on, so a correct merge
  // alternates. The file times fall from 9000, so a merge that went by them would not give this
  // order.
  for (uint32_t i = 0; i < 20; i++) {
    a.push_back({withTrailer(numbered(0, i), 500 + 2 * i, 7), 0, 9000 - i, 0});
    b.push_back({withTrailer(numbered(1, i), 501 + 2 * i, 7), 0, 9000 - i, 0});
  }
  VQQueue *inputs[2] = {pcapInput(a, "a.pcap", ZORVIK_VQ_OPEN_TRAILER19 | ZORVIK_VQ_OPEN_STRIP_TRAILER),
                        pcapInput(b, "b.pcap", ZORVIK_VQ_OPEN_TRAILER19 | ZORVIK_VQ_OPEN_STRIP_TRAILER)};
  std::vector<Out> got = merge(inputs, 40);
  ASSERT_EQ(got.size(), 40u);
  // Output k has to carry second 500 + k and come from input k % 2: k = 3 is packet 1 of b, at 501
  // + 2. The hash is compared with the same value because it receives the input's index.
  for (uint32_t k = 0; k < 40; k++) {
    EXPECT_EQ(got[k].sec, 500 + k);
    EXPECT_EQ(got[k].nsec, 7u);
    EXPECT_EQ(got[k].input, k % 2);
    EXPECT_EQ(got[k].hash, k % 2);
  }
  // merge() has already killed the worker here, so this reads the mode as it is after the stop.
  EXPECT_EQ(*zorvik_vq_device_trailer_mode(inputs[0]), 1) << "the trailer mode comes back at stop";
}

TEST_F(VqMerge, ATrailerInputWithAPlainOneIsRefused) {
  std::vector<PcapRecord> one = {{numbered(0, 0)}};
  // The two devices differ in the trailer flag alone.
  VQQueue *inputs[2] = {pcapInput(one, "a.pcap", ZORVIK_VQ_OPEN_TRAILER19), pcapInput(one, "b.pcap")};
  // The pool has the size that merge() uses successfully, so the refusal cannot be due to too few
  // buffers.
  pool = zorvik_vq_create_buffer_pool(cluster.get(), 4096);
  errno = 0;
  EXPECT_EQ(zorvik_vq_run_merge(inputs, queue(64), 2, pool, nullptr, nullptr, nullptr, 0, -1), nullptr);
  EXPECT_EQ(errno, EINVAL);
}

// The same queues, multi-queue and pool serve up to 25 starts, one worker at a time, so each kill
// has to leave them fit for the next worker.
TEST_F(VqWorkers, KillingAnIdleWorkerIsPrompt) {
  VQBufferPool *pool = zorvik_vq_create_buffer_pool(cluster.get(), 4200);
  VQQueue *in[2] = {queue(64), queue(64)}, *out[2] = {queue(64), queue(64)};
  VQMultiQueue *mq = zorvik_vq_create_multi_queue(out, 2);
  struct Kind {
    const char *name;
    std::function<VQWorker *()> start;
  };
  const Kind kinds[] = {
      {"balancer", [&] { return zorvik_vq_run_balancer(in, out, 2, 2, pool, 0, nullptr, nullptr, nullptr, 0, -1); }},
      {"burst balancer", [&] { return zorvik_vq_run_balancer(in, out, 2, 2, pool, 1, nullptr, nullptr, nullptr, 0, -1); }},
      {"fan-out", [&] { return zorvik_vq_run_fanout(in, mq, 2, pool, 1, nullptr, nullptr, nullptr, 0, -1); }},
      {"wide fan-out",
       [&] { return zorvik_vq_run_fanout_wide(in, mq, 2, pool, 0, nullptr, nullptr, nullptr, nullptr, nullptr, 0, -1); }},
      {"merge", [&] { return zorvik_vq_run_merge(in, out[0], 2, pool, nullptr, nullptr, nullptr, 0, -1); }},
  };
  // The fastest of a few tries counts, so that a busy machine preempting the
  // test once does not pass for a worker that sleeps long between checks.
  for (const Kind &k : kinds) {
    SCOPED_TRACE(k.name);
    auto fastest = std::chrono::steady_clock::duration::max();
    // Starting from the largest duration makes the first attempt run. The loop ends as soon as one
    // kill takes under 10 ms and otherwise gives up after five.
    for (int attempt = 0; attempt < 5 && fastest >= std::chrono::milliseconds(10); attempt++) {
      VQWorker *w = k.start();
      ASSERT_NE(w, nullptr) << strerror(errno);
      // Gives the worker time to start and settle into its idle loop, as no packets are sent to
      // it.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      auto t0 = std::chrono::steady_clock::now();
      zorvik_vq_kill_worker(w);
      fastest = std::min(fastest, std::chrono::steady_clock::now() - t0);
    }
    EXPECT_LT(fastest, std::chrono::milliseconds(10));
  }
  // The test holds no handles of its own, so what the workers borrowed must be back in the
  // cluster's places.
  Census census;
  census.cluster(cluster.get());
  EXPECT_EQ(census.check(cluster.get()), "");
}

// An output that gets few packets is flushed by the others' count, without
// waiting for an idle round: packet 0 goes to output 1, the rest to output 0.
struct Bookkeeping {
  VQQueue *rare;
  // Atomic because the worker's idle callback raises it while the test thread polls it. The two
  // plain fields below are read by the test after the worker has been killed.
  std::atomic<int> idleRounds{0};
  int seenAt = -1;      // the packet at which output 1's packet became visible
  int idleThen = -1;    // idle rounds by then
};
// The idle callback takes no argument, so the callbacks reach their shared state through this
// pointer. It has to be set before the worker starts.
Bookkeeping *books;

TEST_F(VqWorkers, AQuietOutputIsFlushedByTheOthersCount) {
  VQBufferPool *pool = zorvik_vq_create_buffer_pool(cluster.get(), 8);
  // Input and output 0 can hold all 1200 packets, so neither runs full. Output 1 has 64 slots and
  // publishes by itself after 16 packets, so its single packet becomes visible just by the
  // worker's flush.
  VQQueue *in = queue(2048), *out[2] = {queue(2048), queue(64)};
  Bookkeeping b;
  b.rare = out[1];
  books = &b;
  VQBufferHandle h = handle();
  // The whole load is queued before the worker starts, so it finds no idle round until the packets
  // are through. 1200 is well above the limit of 776 checked below, so a flush that came too late
  // would be noticed.
  for (uint32_t i = 0; i < 1200; i++) {
    Bytes f = frame64(false, i, 0);
    f[61] = static_cast<uint8_t>(i >> 8);
    f[62] = static_cast<uint8_t>(i);
    setPacket(h, cluster.get(), f);
    ASSERT_GT(zorvik_vq_send_pkt(in, &h, 1), 0);
  }
  auto numberOf = [](VQBufferHandle p, VQQueue *q) {
    const uint8_t *d = zorvik_vq_buffer_data(p, q);
    return d[61] << 8 | d[62];
  };
  // Stands in the filter's place and lets each packet through. Running in the worker for each
  // packet, it notes the first one at which output 1's packet can be seen, and how many idle
  // rounds had passed by then.
  auto watch = [](VQBufferHandle p, VQQueue *q, void *) {
    const uint8_t *d = zorvik_vq_buffer_data(p, q);
    if (books->seenAt < 0 && zorvik_vq_queue_is_empty(books->rare) == 0) {
      books->seenAt = d[61] << 8 | d[62];
      books->idleThen = books->idleRounds.load();
    }
    return 1;
  };
  // Number 0 goes to output 1 and the others to output 0, so output 1 gets nothing after the first
  // packet that could push it out.
  auto route = [](VQBufferHandle p, VQQueue *q, void *) {
    const uint8_t *d = zorvik_vq_buffer_data(p, q);
    return (d[61] << 8 | d[62]) == 0 ? 1 : 0;
  };
  auto idle = [] { books->idleRounds++; };
  VQWorker *w = zorvik_vq_run_balancer_filtered(&in, out, 1, 2, pool, 1, idle, watch, nullptr, route, nullptr, 0, -1);
  ASSERT_NE(w, nullptr);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (b.idleRounds.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  // The kill comes before the plain fields are read, and before b, which the callbacks use through
  // books, goes out of scope.
  zorvik_vq_kill_worker(w);
  EXPECT_GT(b.idleRounds.load(), 0) << "the idle callback runs";
  EXPECT_GT(b.seenAt, 0);
  EXPECT_LE(b.seenAt, 3 * 256 + 8) << "at most (outputs + 1) x 256 packets later";
  // Zero shows that the packet count brought about the flush and not an idle round.
  EXPECT_EQ(b.idleThen, 0);
  ASSERT_EQ(zorvik_vq_recv_pkt(out[1], &h, 0), 1);
  EXPECT_EQ(numberOf(h, out[1]), 0);
}

// The processors a worker thread may run on, found by its name.
std::string allowedCpus(const std::string &name) {
  // The directory has one entry per thread of this process. The name in comm ends with a newline,
  // so the comparison adds one. Without a thread of that name the result is empty.
  for (const auto &task : std::filesystem::directory_iterator("/proc/self/task")) {
    if (readFile(task.path() / "comm") != name + "\n") continue;
    std::string status = readFile(task.path() / "status");
    size_t at = status.find("Cpus_allowed_list:");
    if (at == std::string::npos) return "";
    // The label is 18 characters long; after it come blanks and then the list up to the end of the
    // line. A line for processor 1 alone gives "1".
    size_t start = status.find_first_not_of(" \t", at + 18);
    return status.substr(start, status.find('\n', start) - start);
  }
  return "";
}

TEST_F(VqWorkers, ACoreBindsTheThreadToThatProcessor) {
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  if (online < 2) GTEST_SKIP() << "one processor: nothing to bind";
  VQBufferPool *pool = zorvik_vq_create_buffer_pool(cluster.get(), 8);
  VQQueue *in = queue(64), *out = queue(64);
  // With n processors, (n + 1) modulo n is 1 for n of 2 or more: 5 modulo 4, or 3 modulo 2. That
  // is why the expected list is "1" on any machine that gets this far.
  int core = static_cast<int>(online) + 1;  // taken modulo the processors online
  VQWorker *w = zorvik_vq_run_balancer(&in, &out, 1, 1, pool, 0, nullptr, nullptr, nullptr, 0, core);
  ASSERT_NE(w, nullptr);
  // Read while the worker is alive, since its entry under /proc goes away with the thread.
  EXPECT_EQ(allowedCpus("vq-balancer"), "1");
  zorvik_vq_kill_worker(w);
}

TEST_F(VqWorkers, CreationChecks) {
  // Four buffers are too few for a burst balancer and for a merge, yet the first two cases fail
  // for their counts of inputs and outputs, as they ask for no burst.
  VQBufferPool *small = zorvik_vq_create_buffer_pool(cluster.get(), 4);
  VQQueue *in = queue(64), *out = queue(64);
  struct Case {
    const char *name;
    std::function<VQWorker *()> start;
    int err;
  };
  const Case cases[] = {
      {"no inputs", [&] { return zorvik_vq_run_balancer(&in, &out, 0, 1, small, 0, nullptr, nullptr, nullptr, 0, -1); },
       EINVAL},
      {"no outputs", [&] { return zorvik_vq_run_balancer(&in, &out, 1, 0, small, 0, nullptr, nullptr, nullptr, 0, -1); },
       EINVAL},
      {"pool too small for a burst",
       [&] { return zorvik_vq_run_balancer(&in, &out, 1, 1, small, 1, nullptr, nullptr, nullptr, 0, -1); }, ENOBUFS},
      {"merge pool too small, errno untouched",
       [&] { return zorvik_vq_run_merge(&in, out, 1, small, nullptr, nullptr, nullptr, 0, -1); }, 0},
  };
  // errno is set to 0 before each start, so the last case can show that the merge leaves it alone.
  // The cases share one pool, and the check for 4 buffers also makes sure that the next case
  // begins with a full one.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    errno = 0;
    EXPECT_EQ(c.start(), nullptr);
    EXPECT_EQ(errno, c.err);
    EXPECT_EQ(small->stack->top, 4u) << "the pool gets its buffers back";
  }
}

}  // namespace
