// The ring drivers of models 0/6, 1/5, 9 and 8/11/12 on the simulated NIC:
// frames in, descriptor and register bytes out, tail writes per batch, init
// sequences, drop counters, packets over several descriptors, clocks and
// stamps, and the waits that give up.
#include <gtest/gtest.h>

#include <time.h>

#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "SimNic.h"
#include "SimNicDeviceTest.h"
#include "SimNicFamilies.h"
#include "VqTestUtil.h"
#include "vq/vq_driver.h"

using namespace vqtest;
using testsupport::SimNic;
using testsupport::SimNicConfig;
using testsupport::SimNicFamily;

namespace {

using Frame = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// Ethernet + IPv4 + UDP (no checksum) of the given total size.
Frame udpFrame(size_t size, uint32_t seed) {
  Frame f(size, 0);
  for (int i = 0; i < 6; i++) f[i] = 0x02, f[6 + i] = 0x04;
  f[12] = 0x08;
  uint8_t *ip = f.data() + 14;
  ip[0] = 0x45;
  uint16_t total = static_cast<uint16_t>(size - 14);
  ip[2] = total >> 8, ip[3] = total & 0xFF;
  ip[8] = 64, ip[9] = 17;
  ip[12] = 198, ip[13] = 18, ip[14] = seed >> 8 & 0xFF, ip[15] = seed & 0xFF;
  ip[16] = 198, ip[17] = 19, ip[18] = 0, ip[19] = 1;
  ip[20] = seed >> 8 & 0xFF, ip[21] = seed & 0xFF, ip[23] = 53;
  for (size_t i = 42; i < size; i++) f[i] = static_cast<uint8_t>(i * 13 + seed);
  return f;
}

uint32_t u32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}
uint64_t u64(const uint8_t *p) {
  uint64_t v;
  memcpy(&v, p, 8);
  return v;
}

struct TailWrite {
  uint32_t packet, value;
  bool operator==(const TailWrite &o) const { return packet == o.packet && value == o.value; }
};

class FamilyNic : public SimNicDeviceTest {
 protected:
  FamilyNic() : SimNicDeviceTest(34) {}
  SimNicConfig device(const std::string &name, uint32_t model, uint32_t slots = 512) {
    SimNicConfig c;
    c.name = name;
    c.model = model;
    c.rxSlots = c.txSlots = slots;
    return c;
  }
  static VQDevice *dev(VQQueue *q) { return vq_device_of(q->driver_handle); }
  std::vector<uint32_t> tailValues(const std::string &d, uint32_t reg) {
    std::vector<uint32_t> out;
    for (auto &w : nic->report(d).tailWrites)
      if (w.offset == reg) out.push_back(w.value);
    return out;
  }
  Frame packetOf(VQBufferHandle h, const VQQueue *q) {
    uint8_t *p = zorvik_vq_buffer_data(h, q);
    return Frame(p, p + h->length);
  }
};

struct FamilyCase {
  uint32_t model;
  uint32_t rxTail, txTail;  // channel 0
  uint32_t rxBatch, txBatch;
  bool hashed;
};

// 512-slot rings on channel 0 of each family.
const FamilyCase kFamilies[] = {
    {0, 0x2818, 0x3818, 128, 128, false},         {6, 0x2818, 0x3818, 32, 32, false},
    {9, 0x1018, 0x2018, 256, 256, true},          {1, 0x2818, 0x3818, 128, 128, true},
    {5, 0x2818, 0x3818, 128, 128, true},          {8, 0x128000, 0x108000, 256, 256, true},
    {11, 0x290000, 0x2C0000, 256, 256, true},     {12, 0x2000, 0x0, 256, 256, true},
};

// Frames in, packets and descriptor fields out; the receive tail goes to
// the device every batch + 1 packets with the slot before the last one
// taken, the transmit tail every batch + 1 sends.
TEST_F(FamilyNic, StepTablePerFamily) {
  makeCluster(2 * 8 * 512 + 600);
  for (const FamilyCase &c : kFamilies) {
    SCOPED_TRACE("model " + std::to_string(c.model));
    std::string name = "m" + std::to_string(c.model);
    nic->addDevice(device(name, c.model));
    if (c.model == 1 || c.model == 5)  // a programmed key: the hash is the device's
      for (uint32_t i = 0; i < 10; i++) nic->setReg(name, 0x5C80 + 4 * i, 0x9E3779B9u * (i + 1));
    // Half the families keep the frame check sequence: none subtracts one.
    VQQueue *rx = open(name, ZORVIK_VQ_DEVICE_RECV, c.model % 2 ? ZORVIK_VQ_OPEN_BIT21 : 0);
    ASSERT_NE(rx, nullptr) << strerror(errno);
    ASSERT_EQ(tailValues(name, c.rxTail).back(), 511u);
    size_t initWrites = tailValues(name, c.rxTail).size();
    uint32_t total = 3 * (c.rxBatch + 1) + 10;
    std::vector<TailWrite> writes;
    VQBufferHandle h = zorvik_vq_get_packet_handle(cluster.get());
    for (uint32_t done = 0; done < total;) {
      uint32_t n = std::min<uint32_t>(100, total - done);
      std::vector<Frame> frames;
      for (uint32_t i = 0; i < n; i++) {
        frames.push_back(udpFrame(60 + (done + i) % 900, done + i));
        nic->deliver(name, frames.back());
      }
      nic->step();
      for (uint32_t i = 0; i < n; i++, done++) {
        ASSERT_EQ(zorvik_vq_recv_pkt(rx, &h, 0), 1) << done;
        ASSERT_EQ(packetOf(h, rx), frames[i]) << done;
        EXPECT_EQ(h->flags, 0);
        EXPECT_EQ(h->hash, c.hashed ? nic->hashFor(name, frames[i]) : 0u);
        if (c.hashed) {
          EXPECT_NE(h->hash, 0u);
        }
        auto tails = tailValues(name, c.rxTail);
        for (size_t k = initWrites + writes.size(); k < tails.size(); k++) writes.push_back({done + 1, tails[k]});
      }
    }
    zorvik_vq_release_packet_handle(cluster.get(), h);
    std::vector<TailWrite> want;
    for (uint32_t k = 1; k <= 3; k++) want.push_back({k * (c.rxBatch + 1), (k * (c.rxBatch + 1) - 2) % 512});
    EXPECT_EQ(writes, want);
    VQStats st;
    ASSERT_EQ(zorvik_vq_stats(rx, &st), 0);
    EXPECT_EQ(st.received, total);

    VQQueue *tx = open(name, ZORVIK_VQ_DEVICE_SEND);
    ASSERT_NE(tx, nullptr) << strerror(errno);
    size_t txInit = tailValues(name, c.txTail).size();
    std::vector<Frame> sent;
    std::vector<TailWrite> txWrites;
    VQBufferHandle b = zorvik_vq_get_packet_handle(cluster.get());
    uint32_t sends = 2 * (c.txBatch + 1) + 3;
    for (uint32_t i = 0; i < sends; i++) {
      sent.push_back(udpFrame(64 + i % 700, 7000 + i));
      setPacket(b, cluster.get(), sent.back());
      ASSERT_EQ(zorvik_vq_send_pkt(tx, &b, 0), (int)sent.back().size()) << i;
      auto tails = tailValues(name, c.txTail);
      for (size_t k = txInit + txWrites.size(); k < tails.size(); k++) txWrites.push_back({i + 1, tails[k]});
      if (i % 50 == 49) nic->step();
    }
    zorvik_vq_release_packet_handle(cluster.get(), b);
    std::vector<TailWrite> txWant = {{c.txBatch + 1, c.txBatch + 1}, {2 * (c.txBatch + 1), 2 * (c.txBatch + 1) % 512}};
    EXPECT_EQ(txWrites, txWant);
    zorvik_vq_sync_queue(tx, 0);
    nic->step();
    EXPECT_EQ(nic->takeSent(name), sent);
    // The last send's descriptor as the device left it.
    uint32_t last = (sends - 1) % 512;
    const uint8_t *d0 = dev(tx)->info.tx_ring + last * 16;
    uint32_t len = (uint32_t)sent.back().size();
    switch (c.model) {
      case 0:
      case 6:
        EXPECT_EQ(u32(d0 + 8), len | 0x8B000000u);
        EXPECT_EQ(d0[12] & 1u, 1u);
        break;
      case 1:
      case 5:
      case 9:
        EXPECT_EQ(u32(d0 + 8), len | (c.model == 9 ? 0x2B300000u : 0x23300000u));
        EXPECT_EQ(u32(d0 + 12), len << 14 | 1u);
        break;
      case 11:
        EXPECT_EQ(u64(d0 + 8), (uint64_t)len << 34 | 0x3Fu);
        break;
      default:
        EXPECT_EQ(u64(d0 + 8), (uint64_t)len << 34 | (last % 4 == 3 ? 0x70u : 0x50u));
        EXPECT_EQ(u64(dev(tx)->info.tx_ring + 3 * 16 + 8) & 0xFF, 0x70u);  // last of a group of four
    }
    EXPECT_TRUE(tx->driver->ready(tx->driver_handle));
    close(tx);
    close(rx);
    expectNoFaults(name);
  }
}

// A transmit ring filled while the device sends nothing keeps one slot free:
// a tail on the device's head would read as an empty ring and stall it.
// Two rounds, each sent whole by the device afterwards.
TEST_F(FamilyNic, FullTransmitRingKeepsOneSlotPerFamily) {
  makeCluster(600);
  for (const FamilyCase &c : kFamilies) {
    SCOPED_TRACE("model " + std::to_string(c.model));
    std::string name = "full" + std::to_string(c.model);
    nic->addDevice(device(name, c.model, 64));
    VQQueue *tx = open(name, ZORVIK_VQ_DEVICE_SEND);
    ASSERT_NE(tx, nullptr) << strerror(errno);
    VQBufferHandle hs[8];
    for (auto &h : hs) h = zorvik_vq_get_packet_handle(cluster.get());
    for (int round = 0; round < 2; round++) {
      SCOPED_TRACE(round);
      int queued = 0;
      for (;;) {
        for (auto &h : hs) setPacket(h, cluster.get(), udpFrame(64, 100 + (uint32_t)queued));
        int k = zorvik_vq_send_burst(tx, hs, 8, 1);
        queued += k;
        if (k < 8) break;
      }
      // Models 8 and 12 learn of sent slots at completion reports only:
      // the three after the last report stay taken in the second round.
      EXPECT_EQ(queued, round == 1 && (c.model == 8 || c.model == 12) ? 60 : 63);
      EXPECT_EQ(zorvik_vq_queue_is_full(tx), 1);
      nic->step();
      EXPECT_EQ(nic->takeSent(name).size(), (size_t)queued);
      EXPECT_EQ(zorvik_vq_queue_is_full(tx), 0);
    }
    for (auto &h : hs) zorvik_vq_release_packet_handle(cluster.get(), h);
    close(tx);
    expectNoFaults(name);
  }
}

// Init sequences: model 0's registers and its start at the device's head,
// model 1/5's clock set, model 8's queue enable, and the refusals.
TEST_F(FamilyNic, InitSequences) {
  makeCluster(1400);
  nic->addDevice(device("m0", 0, 256));
  nic->setReg("m0", 0x2810, 5);  // the device's receive head
  VQQueue *q0 = open("m0", ZORVIK_VQ_DEVICE_RECV);
  ASSERT_NE(q0, nullptr) << strerror(errno);
  EXPECT_EQ(nic->reg("m0", 0x2828), 0x01040420u);
  EXPECT_EQ(nic->reg("m0", 0x2928), 0x01040420u);
  EXPECT_EQ(nic->reg("m0", 0x2820), 0u);
  EXPECT_EQ(nic->reg("m0", 0x100) & 2u, 2u);
  // Held at the head while posting, then the slot before the head.
  EXPECT_EQ(tailValues("m0", 0x2818), (std::vector<uint32_t>{5, 4}));
  Frame f = udpFrame(100, 1);
  nic->deliver("m0", f);
  nic->step();
  VQBufferHandle h = zorvik_vq_get_packet_handle(cluster.get());
  ASSERT_EQ(zorvik_vq_recv_pkt(q0, &h, 0), 1);
  EXPECT_EQ(packetOf(h, q0), f);
  zorvik_vq_release_packet_handle(cluster.get(), h);

  // Model 0 serves one channel only; no message for it.
  SimNicConfig two = device("m0two", 0, 64);
  two.channels = 2;
  nic->addDevice(two);
  EXPECT_EQ(zorvik_open("vq:m0two", 1536, 0), nullptr);
  EXPECT_EQ(nic->report("m0two").attaches, nic->report("m0two").detaches);

  // Model 5 with hardware stamps sets its clock from the real-time clock,
  // seconds modulo a minute, each write followed by a read of register 8.
  nic->addDevice(device("m5", 5, 128));
  timespec before;
  clock_gettime(CLOCK_REALTIME, &before);
  VQQueue *q5 = open("m5", ZORVIK_VQ_DEVICE_RECV, ZORVIK_VQ_OPEN_HW_TIMESTAMP);
  ASSERT_NE(q5, nullptr) << strerror(errno);
  std::vector<std::pair<bool, uint32_t>> seq;
  for (auto &a : nic->family("m5")->accesses())
    if (a.offset >= 0xB600 || a.offset == 8) seq.push_back({a.write, a.offset});
  std::vector<std::pair<bool, uint32_t>> want;
  for (uint32_t reg : {0xB640u, 0xB6F8u, 0xB600u, 0xB604u, 0xB640u}) want.push_back({true, reg}), want.push_back({false, 8u});
  ASSERT_GE(seq.size(), want.size());
  seq.resize(want.size());
  EXPECT_EQ(seq, want);
  uint64_t expect = (uint64_t)before.tv_nsec + (uint64_t)(before.tv_sec % 60) * 1000000000ull;
  int64_t skew = (int64_t)nic->family("m5")->clock() - (int64_t)expect;
  EXPECT_GE(skew, 0);
  EXPECT_LT(skew, 2000000000);  // taken mod a minute: never more than the open took, barring a wrap

  // Model 8's queue: request and status both set after the open.
  nic->addDevice(device("m8", 8, 64));
  VQQueue *q8 = open("m8", ZORVIK_VQ_DEVICE_RECV);
  ASSERT_NE(q8, nullptr) << strerror(errno);
  EXPECT_EQ(nic->reg("m8", 0x120000) & 5u, 5u);
  EXPECT_EQ(tailValues("m8", 0x128000), (std::vector<uint32_t>{0, 63}));

  // A channel beyond the device's.
  EXPECT_EQ(zorvik_open("vq:m8@1", 1536, 0), nullptr);
}

// Indexes read back from the device (heads, the transmit tail register,
// the words after the rings) beyond the ring size count modulo it.
TEST_F(FamilyNic, RingIndexesReadBackAreReducedIntoTheRing) {
  makeCluster(800);
  nic->addDevice(device("m0", 0, 64));
  nic->setReg("m0", 0x2810, 64 + 5);
  nic->setReg("m0", 0x3810, 64 + 3);
  VQQueue *rx0 = open("m0", ZORVIK_VQ_DEVICE_RECV);
  VQQueue *tx0 = open("m0", ZORVIK_VQ_DEVICE_SEND);
  ASSERT_NE(rx0, nullptr) << strerror(errno);
  ASSERT_NE(tx0, nullptr) << strerror(errno);
  EXPECT_EQ(tailValues("m0", 0x2818), (std::vector<uint32_t>{5, 4}));
  EXPECT_EQ(tailValues("m0", 0x3818), (std::vector<uint32_t>{3}));
  EXPECT_EQ(dev(rx0)->ring.rx_next, 5u);

  nic->addDevice(device("m8", 8, 64));
  nic->setReg("m8", 0x108000, 64 + 3);
  VQQueue *tx8 = open("m8", ZORVIK_VQ_DEVICE_SEND);
  ASSERT_NE(tx8, nullptr) << strerror(errno);
  EXPECT_EQ(dev(tx8)->ring.tx_next, 3u);

  nic->addDevice(device("m11", 11, 64));
  ZorvikHandle *h = zorvik_open("vq:m11", 1536, 0);  // the rings' words before any queue
  ASSERT_NE(h, nullptr) << strerror(errno);
  VQDevice *d = vq_device_of(h);
  uint32_t rxWord = 64 + 7, txWord = 64 + 2;
  memcpy(d->info.rx_ring + 64 * 32, &rxWord, 4);
  memcpy(d->info.tx_ring + 64 * 16, &txWord, 4);
  VQQueue *rx11 = open("m11", ZORVIK_VQ_DEVICE_RECV);
  VQQueue *tx11 = open("m11", ZORVIK_VQ_DEVICE_SEND);
  ASSERT_NE(rx11, nullptr) << strerror(errno);
  ASSERT_NE(tx11, nullptr) << strerror(errno);
  EXPECT_EQ(tailValues("m11", 0x290000), (std::vector<uint32_t>{6}));
  EXPECT_EQ(dev(rx11)->ring.rx_next, 7u);
  EXPECT_EQ(dev(tx11)->ring.tx_next, 2u);
  zorvik_close(h);
  for (const char *n : {"m0", "m8", "m11"}) expectNoFaults(n);
}

// Models 1 and 5 program receive-side scaling without a hash-type
// register: 128 entries, entry 4i + k in byte k of register i; frames land
// on the channel their hash's entry names. set_reta packs entry 4i in the
// highest byte.
TEST_F(FamilyNic, Model5RedirectionTable) {
  makeCluster(3 * 4 * 64 + 300);
  const uint32_t kKey[10] = {0xBB904D8E, 0xD35F7A59, 0x7B727089, 0xD37BF019, 0xFC0AEEC6,
                             0xB4307BAE, 0xA32DCB77, 0x0CF23080, 0x3BB7426A, 0xFA01ACBE};
  struct Case {
    const char *what;
    uint32_t flags, rssFlags;
    uint32_t (*entry)(uint32_t j);
    bool symmetricKey;
  };
  const Case cases[] = {
      {"symmetric", 0, 1, [](uint32_t j) { return j * 4 / 128; }, true},
      {"cycling", ZORVIK_VQ_OPEN_RSS_0, 0, [](uint32_t j) { return j % 4; }, false},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string name = "r" + std::to_string(n++);
    SimNicConfig cfg = device(name, 5, 64);
    cfg.channels = 4;
    nic->addDevice(cfg);
    VQQueue *q[4];
    for (int i = 0; i < 4; i++) {
      q[i] = open(name + "@" + std::to_string(i), ZORVIK_VQ_DEVICE_RECV, c.flags);
      ASSERT_NE(q[i], nullptr) << strerror(errno);
    }
    ASSERT_EQ(q[0]->driver_handle->rss_flags, c.rssFlags);
    for (uint32_t i = 0; i < 10; i++)
      EXPECT_EQ(nic->reg(name, 0x5C80 + 4 * i), c.symmetricKey ? 0xE21DE66Du : kKey[i]) << i;
    for (uint32_t j = 0; j < 128; j++)
      EXPECT_EQ(nic->reg(name, 0x5C00 + 4 * (j / 4)) >> (8 * (j % 4)) & 0xFF, c.entry(j)) << "entry " << j;
    for (uint32_t i = 0; i < 60; i++) nic->deliver(name, udpFrame(80, 300 + 37 * i));
    nic->step();
    std::set<int> used;
    VQBufferHandle h = zorvik_vq_get_packet_handle(cluster.get());
    uint32_t got = 0;
    for (int i = 0; i < 4; i++)
      while (zorvik_vq_recv_pkt(q[i], &h, 0) == 1) {
        got++;
        used.insert(i);
        EXPECT_EQ(h->hash, nic->hashFor(name, packetOf(h, q[i])));
        EXPECT_EQ(c.entry(h->hash & 127), (uint32_t)i);
      }
    zorvik_vq_release_packet_handle(cluster.get(), h);
    EXPECT_EQ(got, 60u);
    EXPECT_GT(used.size(), 1u);
    uint32_t table[128];
    for (uint32_t i = 0; i < 128; i++) table[i] = i % 4;
    ASSERT_EQ(zorvik_vq_set_reta(q[0], table, 128), 0);
    for (uint32_t i = 0; i < 32; i++) EXPECT_EQ(nic->reg(name, 0x5C00 + 4 * i), 0x00010203u) << i;
    for (VQQueue *x : q) close(x);
    expectNoFaults(name);
  }
}

// Drop counters: read-clearing ones accumulate in the driver; the 32-byte
// families report the counter against the baseline of the open, on
// channel 0 only.
TEST_F(FamilyNic, DropCounters) {
  makeCluster(1200);
  struct Case {
    uint32_t model;
    std::vector<std::pair<uint32_t, uint32_t>> counters;  // register, value
    uint64_t dropped;
    bool clears;
  };
  const Case cases[] = {
      {0, {{0x4010, 7}}, 7, true},
      {6, {{0x4010, 3}}, 3, true},
      {1, {{0x4010, 2}, {0x40A0, 5}, {0x2830, 0x1004}}, 11, true},
      {9, {{0x4010, 2}}, 0, false},
      {8, {{0x310000, 9}, {0x300600, 4}}, 13, false},
      {11, {{0x294C04, 6}}, 6, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("model " + std::to_string(c.model));
    std::string name = "d" + std::to_string(c.model);
    nic->addDevice(device(name, c.model, 64));
    for (auto &[reg, v] : c.counters) nic->setReg(name, reg, 100);  // before the open: the baseline
    VQQueue *q = open(name, ZORVIK_VQ_DEVICE_RECV);
    ASSERT_NE(q, nullptr) << strerror(errno);
    for (auto &[reg, v] : c.counters) nic->setReg(name, reg, c.clears ? v : 100 + v);
    VQStats st;
    ASSERT_EQ(zorvik_vq_stats(q, &st), 0);
    EXPECT_EQ(st.dropped, c.dropped);
    ASSERT_EQ(zorvik_vq_stats(q, &st), 0);
    EXPECT_EQ(st.dropped, c.dropped);  // a cleared counter adds nothing, a running one is unchanged
    if (c.clears) {
      for (auto &[reg, v] : c.counters) EXPECT_EQ(nic->reg(name, reg), 0u) << std::hex << reg;
    }
    close(q);
  }
  // Model 12 counts through option 189: real drops on a full ring show on
  // channel 0 and never on another channel.
  SimNicConfig c12 = device("d12", 12, 64);
  c12.channels = 2;
  nic->addDevice(c12);
  VQQueue *ch0 = open("d12", ZORVIK_VQ_DEVICE_RECV);
  VQQueue *ch1 = open("d12@1", ZORVIK_VQ_DEVICE_RECV);
  ASSERT_NE(ch0, nullptr) << strerror(errno);
  ASSERT_NE(ch1, nullptr) << strerror(errno);
  for (int i = 0; i < 400; i++) nic->deliver("d12", udpFrame(80, (uint32_t)i));
  nic->step();
  uint64_t lost = nic->report("d12").noDescriptor;
  ASSERT_GT(lost, 0u);
  VQStats s0, s1;
  ASSERT_EQ(zorvik_vq_stats(ch0, &s0), 0);
  ASSERT_EQ(zorvik_vq_stats(ch1, &s1), 0);
  EXPECT_EQ(s0.dropped, lost);
  EXPECT_EQ(s1.dropped, 0u);
}

// Model 8: a 12000-byte frame over two 6000-byte descriptors arrives whole
// in a buffer that holds it, and as its first part, with that part's
// length, in buffers that hold one part; the descriptor keeps the wire
// length. A 20000-byte send takes 8192, 8192 and 3616 bytes.
TEST_F(FamilyNic, Model8PacketsOverSeveralDescriptors) {
  Frame big = udpFrame(12000, 77);
  for (uint32_t length : {12288u, 6000u}) {
    SCOPED_TRACE("buffers of " + std::to_string(length));
    makeCluster(200, length);
    SimNicConfig c = device("m8", 8, 64);
    c.maxPacket = 6000;
    nic.reset();
    nic = std::make_unique<SimNic>();
    nic->addDevice(c);
    VQQueue *rx = open("m8", ZORVIK_VQ_DEVICE_RECV);
    ASSERT_NE(rx, nullptr) << strerror(errno);
    nic->deliver("m8", big);
    nic->step();
    EXPECT_EQ(rx->driver->ready(rx->driver_handle), 2);  // done, no end mark
    VQBufferHandle h = zorvik_vq_get_packet_handle(cluster.get());
    VQDescriptor d = {};
    d.address = cluster->buffers[indexOf(h)].phys + ZORVIK_VQ_HEADROOM;
    ASSERT_EQ(rx->driver->transfer(rx->driver_handle, &d, 0), 1);
    EXPECT_EQ(d.length, 12000u);
    EXPECT_EQ(d.received_length, length >= 12000 ? 12000u : 6000u);
    ASSERT_EQ(zorvik_vq_devqueue_take(rx, rx->driver, &h, &d), 1);
    Frame got = packetOf(h, rx);
    EXPECT_EQ(got, Frame(big.begin(), big.begin() + d.received_length));
    zorvik_vq_release_packet_handle(cluster.get(), h);
    // Both slots went back: the next frame lands and comes up whole.
    Frame small = udpFrame(300, 5);
    nic->deliver("m8", small);
    nic->step();
    h = zorvik_vq_get_packet_handle(cluster.get());
    ASSERT_EQ(zorvik_vq_recv_pkt(rx, &h, 0), 1);
    EXPECT_EQ(packetOf(h, rx), small);
    zorvik_vq_release_packet_handle(cluster.get(), h);
    expectNoFaults("m8");
    close(rx);
    cluster.reset();
  }

  makeCluster(200, 20480);
  nic.reset();
  nic = std::make_unique<SimNic>();
  nic->addDevice(device("m8", 8, 64));
  VQQueue *tx = open("m8", ZORVIK_VQ_DEVICE_SEND);
  ASSERT_NE(tx, nullptr) << strerror(errno);
  // Sends from slot 0; the 20000 bytes end in slot 3 (last of a group of
  // four: report), the 9000 bytes begin in slot 7 and end in the next group
  // (report).
  struct Send {
    size_t size;
    std::vector<std::pair<uint32_t, uint32_t>> parts;  // size, command
  };
  const Send sends[] = {
      {1000, {{1000, 0x50}}},
      {20000, {{8192, 0x40}, {8192, 0x40}, {3616, 0x70}}},
      {1000, {{1000, 0x50}}},
      {1000, {{1000, 0x50}}},
      {1000, {{1000, 0x50}}},
      {9000, {{8192, 0x40}, {808, 0x70}}},
  };
  std::vector<Frame> frames;
  uint32_t slot = 0;
  VQBufferHandle b = zorvik_vq_get_packet_handle(cluster.get());
  for (const Send &s : sends) {
    frames.push_back(udpFrame(s.size, (uint32_t)s.size));
    setPacket(b, cluster.get(), frames.back());
    ASSERT_EQ(zorvik_vq_send_pkt(tx, &b, 1), (int)s.size);
    for (auto &[size, cmd] : s.parts) {
      uint64_t ctl = u64(dev(tx)->info.tx_ring + slot * 16 + 8);
      EXPECT_EQ(ctl >> 34, size) << "slot " << slot;
      EXPECT_EQ(ctl & 0xFF, cmd) << "slot " << slot;
      slot++;
    }
  }
  zorvik_vq_release_packet_handle(cluster.get(), b);
  nic->step();
  EXPECT_EQ(nic->takeSent("m8"), frames);
  EXPECT_EQ(u32(dev(tx)->info.tx_ring + 64 * 16), 9u);  // the head word after the last report
  expectNoFaults("m8");
}

// Model 11: a 20000-byte send from a 4 KiB-aligned address takes 12288 and
// 7712 bytes and leaves as one frame; a ring the device starts at slot 5
// is found by the first receive.
TEST_F(FamilyNic, Model11SplitSendAndRingStart) {
  makeCluster(300, 36864);
  SimNicConfig c = device("m11", 11, 64);
  c.maxPacket = 9000;
  nic->addDevice(c);
  nic->family("m11")->startSlot = 5;
  VQQueue *rx = open("m11", ZORVIK_VQ_DEVICE_RECV);
  ASSERT_NE(rx, nullptr) << strerror(errno);
  Frame f = udpFrame(500, 9);
  nic->deliver("m11", f);
  nic->step();
  VQBufferHandle h = zorvik_vq_get_packet_handle(cluster.get());
  ASSERT_EQ(zorvik_vq_recv_pkt(rx, &h, 0), 1);
  EXPECT_EQ(packetOf(h, rx), f);
  EXPECT_EQ(dev(rx)->ring.rx_next, 6u);
  EXPECT_EQ(u32(dev(rx)->info.rx_ring + 64 * 32), 63u);  // the tail kept after the ring
  zorvik_vq_release_packet_handle(cluster.get(), h);

  VQQueue *tx = open("m11", ZORVIK_VQ_DEVICE_SEND);
  ASSERT_NE(tx, nullptr) << strerror(errno);
  Frame big = udpFrame(20000, 3);
  VQBufferHandle b = zorvik_vq_get_packet_handle(cluster.get());
  const auto &buf = cluster->buffers[indexOf(b)];
  uint64_t aligned = (buf.phys + 4095) & ~4095ull;
  memcpy(buf.virt + (aligned - buf.phys), big.data(), big.size());
  VQDescriptor d = {};
  d.address = aligned;
  d.length = 20000;
  ASSERT_EQ(tx->driver->transfer(tx->driver_handle, &d, 1), 1);
  EXPECT_EQ(d.slot, 2u);  // the slot after the last part
  const uint8_t *ring = dev(tx)->info.tx_ring;
  EXPECT_EQ(u64(ring + 8), (uint64_t)12288 << 34);
  EXPECT_EQ(u64(ring + 16 + 8), (uint64_t)7712 << 34 | 0x30u);
  EXPECT_EQ(u32(ring + 64 * 16), 2u);  // the tail kept after the ring
  nic->step();
  EXPECT_EQ(nic->takeSent("m11"), std::vector<Frame>{big});
  zorvik_vq_release_packet_handle(cluster.get(), b);
  expectNoFaults("m11");
}

uint64_t nsOf(uint32_t sec, uint32_t nsec) { return (uint64_t)sec * 1000000000ull + nsec; }

// Model 11 stamps across the 32-bit wrap of the device clock stay monotone
// and equal the device time of each frame; a time-stamped send returns the
// time the device sent it; the clock operations go through options 122
// and 123 and an offset out of range is refused.
TEST_F(FamilyNic, Model11ClockAndStamps) {
  makeCluster(300);
  nic->addDevice(device("m11", 11, 128));
  VQQueue *rx = open("m11", ZORVIK_VQ_DEVICE_RECV, ZORVIK_VQ_OPEN_HW_TIMESTAMP);
  ASSERT_NE(rx, nullptr) << strerror(errno);
  SimNicFamily *fam = nic->family("m11");
  timespec at = {0, (long)(0x100000000ull - 3000000)};  // 3 ms before the low word wraps
  ASSERT_EQ(zorvik_vq_set_device_clock(rx, &at), 0);
  uint64_t now = fam->clock();
  EXPECT_GE(now, 0x100000000ull - 3000000);
  EXPECT_LT(now, 0x100000000ull - 2000000);
  timespec got;
  ASSERT_EQ(zorvik_vq_get_device_clock(rx, &got), 0);
  EXPECT_GE(nsOf((uint32_t)got.tv_sec, (uint32_t)got.tv_nsec), now);
  VQBufferHandle h = zorvik_vq_get_packet_handle(cluster.get());
  uint64_t last = 0;
  for (int i = 0; i < 12; i++) {
    nic->deliver("m11", udpFrame(90, (uint32_t)i));
    nic->step();
    ASSERT_EQ(zorvik_vq_recv_pkt(rx, &h, 0), 1);
    uint64_t t = nsOf(h->ts_sec, h->ts_nsec);  // as the queue layer hands it up
    EXPECT_EQ(t, nsOf(dev(rx)->hw_ts_sec, dev(rx)->hw_ts_nsec));
    EXPECT_EQ(t, fam->stamps().back()) << i;
    EXPECT_GT(t, last) << i;
    last = t;
    usleep(500);
  }
  EXPECT_GT(last, 0x100000000ull);  // the wrap was crossed
  zorvik_vq_release_packet_handle(cluster.get(), h);

  timespec back = {0, 1000000};
  uint64_t before = fam->clock();
  ASSERT_EQ(zorvik_vq_adjust_device_clock(rx, &back, (int8_t)0x80), 0);
  EXPECT_LT(fam->clock(), before);
  timespec tooFar = {3, 0};
  errno = 0;
  EXPECT_EQ(zorvik_vq_adjust_device_clock(rx, &tooFar, 0), -1);
  EXPECT_EQ(errno, EINVAL);

  VQQueue *tx = open("m11", ZORVIK_VQ_DEVICE_SEND);
  ASSERT_NE(tx, nullptr) << strerror(errno);
  Frame f = udpFrame(200, 1);
  VQBufferHandle b = zorvik_vq_get_packet_handle(cluster.get());
  setPacket(b, cluster.get(), f);
  nic->startThread();
  timespec sentAt = {};
  ASSERT_EQ(zorvik_vq_send_pkt_ext(tx, &b, 1, &sentAt), (int)f.size());
  nic->stopThread();
  EXPECT_EQ(nsOf((uint32_t)sentAt.tv_sec, (uint32_t)sentAt.tv_nsec), fam->lastTxStamp());
  EXPECT_NE(fam->lastTxStamp(), 0u);
  EXPECT_EQ(nic->takeSent("m11"), std::vector<Frame>{f});
  zorvik_vq_release_packet_handle(cluster.get(), b);
  expectNoFaults("m11");
}

// Models 1 and 5: a stamp in front of the packet takes 16 bytes off its
// length, and the reader's result never falls below the previous result
// plus 8 ns a byte and 320 ns after a resynchronisation; latched stamps
// come from the registers.
TEST_F(FamilyNic, Model5TimestampReader) {
  makeCluster(300);
  nic->addDevice(device("m5", 5, 128));
  VQQueue *rx = open("m5", ZORVIK_VQ_DEVICE_RECV, ZORVIK_VQ_OPEN_HW_TIMESTAMP);
  ASSERT_NE(rx, nullptr) << strerror(errno);
  SimNicFamily *fam = nic->family("m5");
  fam->stampMode = 1;
  // A jump five seconds ahead, then a stamp that goes back (resynchronise).
  const uint64_t raws[] = {1000, 5000001000ull, 500, 600};
  fam->queueStamps(std::vector<uint64_t>(std::begin(raws), std::end(raws)));
  std::vector<Frame> frames;
  for (int i = 0; i < 4; i++) nic->deliver("m5", frames.emplace_back(udpFrame(100 + 50 * i, (uint32_t)i)));
  nic->step();
  VQBufferHandle h = zorvik_vq_get_packet_handle(cluster.get());
  std::vector<uint64_t> results;
  for (int i = 0; i < 4; i++) {
    ASSERT_EQ(zorvik_vq_recv_pkt(rx, &h, 0), 1);
    ASSERT_EQ(packetOf(h, rx), frames[i]);  // 16 bytes shorter than the device wrote
    // The queue layer stamps the buffer through the family's reader.
    results.push_back(nsOf(h->ts_sec, h->ts_nsec));
  }
  EXPECT_EQ(results[1] - results[0], 5000000000ull);
  EXPECT_EQ(results[2], results[1] + 8 * frames[1].size() + 320);
  EXPECT_EQ(results[3], results[2] + 100);

  // Latched in the registers: no bytes in front.
  fam->stampMode = 2;
  fam->queueStamps({123456});
  Frame f = udpFrame(120, 9);
  nic->deliver("m5", f);
  nic->step();
  ASSERT_EQ(zorvik_vq_recv_pkt(rx, &h, 0), 1);
  EXPECT_EQ(packetOf(h, rx), f);
  EXPECT_EQ(nsOf(h->ts_sec, h->ts_nsec), results[3] + (123456 - 600));
  EXPECT_EQ(nic->reg("m5", 0xB620) & 1u, 0u);  // the latch was read
  zorvik_vq_release_packet_handle(cluster.get(), h);
  expectNoFaults("m5");
}

// A later part that never comes drops the packet within about a second,
// counted, and its parts are passed over when they come; a transmit stamp
// that never comes gives up as quickly with a zero time.
TEST_F(FamilyNic, WaitsForTheDeviceAreBounded) {
  makeCluster(300, 12288);
  for (uint32_t model : {8u, 11u, 12u}) {
    SCOPED_TRACE("model " + std::to_string(model));
    std::string name = "w" + std::to_string(model);
    SimNicConfig c = device(name, model, 64);
    c.maxPacket = 4000;
    nic->addDevice(c);
    VQQueue *rx = open(name, ZORVIK_VQ_DEVICE_RECV);
    ASSERT_NE(rx, nullptr) << strerror(errno);
    nic->family(name)->holdParts = true;
    nic->deliver(name, udpFrame(10000, 1));
    nic->step();
    VQBufferHandle h = zorvik_vq_get_packet_handle(cluster.get());
    auto start = Clock::now();
    EXPECT_EQ(zorvik_vq_recv_pkt(rx, &h, 0), 0);
    auto took = Clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::milliseconds(1500));
    nic->family(name)->holdParts = false;
    Frame next = udpFrame(200, 2);
    nic->deliver(name, next);
    nic->step();  // the held parts, then the next frame
    ASSERT_EQ(zorvik_vq_recv_pkt(rx, &h, 0), 1);
    EXPECT_EQ(packetOf(h, rx), next);
    zorvik_vq_release_packet_handle(cluster.get(), h);
    VQStats st;
    ASSERT_EQ(zorvik_vq_stats(rx, &st), 0);
    EXPECT_EQ(st.received, 1u);
    EXPECT_EQ(st.dropped, 1u);
    expectNoFaults(name);
  }

  nic->addDevice(device("t11", 11, 64));
  nic->family("t11")->withholdTxStamps = true;
  VQQueue *tx = open("t11", ZORVIK_VQ_DEVICE_SEND);
  ASSERT_NE(tx, nullptr) << strerror(errno);
  VQBufferHandle b = zorvik_vq_get_packet_handle(cluster.get());
  Frame f = udpFrame(100, 4);
  setPacket(b, cluster.get(), f);
  VQDescriptor d = {};
  d.address = cluster->buffers[indexOf(b)].phys + ZORVIK_VQ_HEADROOM;
  d.length = (uint32_t)f.size();
  timespec at = {7, 7};
  auto start = Clock::now();
  ASSERT_EQ(tx->driver->transfer_ext(tx->driver_handle, &d, 1, &at), 1);
  auto took = Clock::now() - start;
  EXPECT_LT(took, std::chrono::milliseconds(1500));
  EXPECT_EQ(at.tv_sec, 0);
  EXPECT_EQ(at.tv_nsec, 0);
  zorvik_vq_release_packet_handle(cluster.get(), b);
}

}  // namespace
