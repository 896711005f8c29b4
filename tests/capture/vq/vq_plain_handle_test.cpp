// A simulated VQ device opened as a plain capture handle: its ring memory
// (a hugepage segment, else the kernel module's DMA chunks), receive, send
// with its size limit, the device's settings and its link speed.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <chrono>
#include <thread>
#include <memory>
#include <vector>

#include "SimNic.h"
#include "VqTestUtil.h"
#include "vq/vq_driver.h"
#include "vq/vq_handle.h"
#include "zorvik.h"

using testsupport::SimNic;
using testsupport::SimNicConfig;

namespace {

using Frame = std::vector<uint8_t>;

Frame frameOf(size_t n, uint8_t seed, bool tagged = false) {
  Frame f(n);
  for (size_t i = 0; i < n; i++) f[i] = static_cast<uint8_t>(seed + i * 13);
  for (int i = 0; i < 6; i++) f[i] = 0x02, f[6 + i] = 0x04;
  f[12] = 0x08, f[13] = 0x00;
  if (tagged) f[12] = 0x81, f[13] = 0x00, f[16] = 0x08, f[17] = 0x00;
  return f;
}

struct HandleCloser {
  void operator()(ZorvikHandle *h) const { zorvik_close(h); }
};
using HandlePtr = std::unique_ptr<ZorvikHandle, HandleCloser>;

// Every free hugepage, held for as long as it lives: taken one at a time
// until none is left, so that pages others free meanwhile are taken too.
struct HeldHugepages {
  static constexpr size_t kPage = 2 * 1024 * 1024;
  HeldHugepages() {
    for (;;) {
      void *p = mmap(nullptr, kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGETLB | MAP_POPULATE,
                     -1, 0);
      if (p == MAP_FAILED) break;
      pages.push_back(p);
    }
  }
  ~HeldHugepages() {
    for (void *p : pages) munmap(p, kPage);
  }
  std::vector<void *> pages;
};

class PlainHandleTest : public vqtest::HugepageTest {
 protected:
  void SetUp() override {
    HugepageTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    nic = std::make_unique<SimNic>();
  }
  void TearDown() override {
    handle.reset();
    nic.reset();
    HugepageTest::TearDown();
  }
  ZorvikHandle *open(const SimNicConfig &cfg, const std::string &name = "sim0") {
    nic->addDevice(cfg);
    handle.reset(zorvik_open(("vq:" + name).c_str(), 2048, 0));
    return handle.get();
  }
  // Ring memory comes from free hugepages, which tests running beside this
  // one may hold for a moment: an enable that finds none (-105) waits.
  static int enable(ZorvikHandle *h) {
    int rc = zorvik_enable(h);
    for (int i = 0; i < 50 && rc == -105; i++) {
      usleep(100000);
      rc = zorvik_enable(h);
    }
    return rc;
  }
  void expectNoFaults() {
    auto faults = nic->report("sim0").faults;
    EXPECT_TRUE(faults.empty()) << faults.front();
  }
  // Frames in through the device and out again, copied and zero-copy.
  void roundTrip(ZorvikHandle *h, const std::string &dev = "sim0") {
    std::vector<Frame> in;
    for (int i = 0; i < 6; i++) {
      in.push_back(frameOf(60 + 97 * i, static_cast<uint8_t>(i)));
      nic->deliver(dev, in.back());
    }
    nic->step();
    for (size_t i = 0; i < in.size(); i++) {
      uint8_t copy[2048];
      uint8_t *p = copy;
      ZorvikPacketHeader hdr;
      ASSERT_EQ(zorvik_recv(h, &p, i % 2 ? 0 : sizeof(copy), &hdr, 0), 1) << i;
      EXPECT_EQ(hdr.len, in[i].size());
      EXPECT_EQ(hdr.caplen, in[i].size());
      EXPECT_EQ(Frame(p, p + hdr.caplen), in[i]) << i;
    }
    uint8_t *p = nullptr;
    ZorvikPacketHeader hdr;
    uint8_t spare[64];
    p = spare;
    EXPECT_EQ(zorvik_recv(h, &p, sizeof(spare), &hdr, 0), 0);
    std::vector<Frame> out;
    for (int i = 0; i < 4; i++) {
      out.push_back(frameOf(64 + 300 * i, static_cast<uint8_t>(100 + i)));
      ASSERT_EQ(zorvik_send(h, out.back().data(), static_cast<uint32_t>(out.back().size()), i == 3),
                static_cast<int>(out.back().size()));
    }
    nic->step();
    EXPECT_EQ(nic->takeSent(dev), out);
  }

  std::unique_ptr<SimNic> nic;
  HandlePtr handle;
};

TEST_F(PlainHandleTest, RingMemoryComesFromASegmentElseFromDmaChunks) {
  for (bool held : {false, true}) {
    SCOPED_TRACE(held ? "every other hugepage held" : "hugepages free");
    SimNicConfig cfg;
    cfg.name = held ? "sim1" : "sim0";
    cfg.rxSlots = cfg.txSlots = 256;
    handle.reset();
    nic.reset();
    nic = std::make_unique<SimNic>();
    nic->addDevice(cfg);
    handle.reset(zorvik_open(("vq:" + cfg.name + "@0").c_str(), 2048, 0));
    ASSERT_NE(handle, nullptr) << strerror(errno);
    std::string segment = mountPoint() + "/" + cfg.name + "@0-txrx";
    std::unique_ptr<HeldHugepages> hold;
    if (held) hold = std::make_unique<HeldHugepages>();
    ASSERT_EQ(enable(handle.get()), 0);
    EXPECT_EQ(exists(segment), !held);
    VQDevice *d = vq_device_of(handle.get());
    EXPECT_EQ(d->segment != nullptr, !held);
    // Slots sit one buffer apart inside their page or chunk.
    EXPECT_EQ(d->rx_slots[1].phys - d->rx_slots[0].phys, d->buffer_size);
    roundTrip(handle.get(), cfg.name);
    auto faults = nic->report(cfg.name).faults;
    EXPECT_TRUE(faults.empty()) << faults.front();
    handle.reset();
    hold.reset();
    EXPECT_FALSE(exists(segment)) << "the segment goes with the handle";
  }
}

TEST_F(PlainHandleTest, FrameLongerThanTheTransmitBufferIsRefused) {
  SimNicConfig cfg;
  cfg.maxPacket = 1536;
  ZorvikHandle *h = open(cfg);
  ASSERT_NE(h, nullptr) << strerror(errno);
  h->mtu = 1519;
  ASSERT_EQ(enable(h), 0);
  VQDevice *d = vq_device_of(h);
  ASSERT_EQ(d->buffer_size, 1536u);
  uint32_t next = d->ring.tx_next;
  std::vector<Frame> before;
  for (uint32_t s = 0; s < cfg.txSlots; s++) before.emplace_back(d->tx_slots[s].virt, d->tx_slots[s].virt + 1536);
  Frame rx0(d->rx_slots[0].virt, d->rx_slots[0].virt + 1536);
  // Tagged, it passes the MTU rule and meets the buffer's.
  Frame big = frameOf(1537, 9, true);
  EXPECT_EQ(zorvik_send(h, big.data(), 1537, 1), -1);
  EXPECT_EQ(d->ring.tx_next, next);
  for (uint32_t s = 0; s < cfg.txSlots; s++)
    EXPECT_EQ(Frame(d->tx_slots[s].virt, d->tx_slots[s].virt + 1536), before[s]) << "slot " << s;
  EXPECT_EQ(Frame(d->rx_slots[0].virt, d->rx_slots[0].virt + 1536), rx0);
  Frame fits = frameOf(1536, 9, true);
  EXPECT_EQ(zorvik_send(h, fits.data(), 1536, 1), 1536);
  nic->step();
  EXPECT_EQ(nic->takeSent("sim0"), std::vector<Frame>{fits});
  expectNoFaults();
}

TEST_F(PlainHandleTest, BuffersAreNeverSmallerThanTheLargestPacket) {
  const struct {
    uint32_t mtu, rxMax, txMax, size;
  } cases[] = {
      {1500, 1536, 1536, 1536}, {1519, 1536, 1536, 1536}, {1523, 1536, 1536, 1600}, {0, 1518, 1518, 1536},
      {1500, 2048, 1536, 2048}, {1500, 1522, 9000, 9024}, {9000, 1536, 0, 9024},
  };
  for (const auto &c : cases)
    EXPECT_EQ(zorvik_vq_plain_buffer_size(c.mtu, c.rxMax, c.txMax), c.size) << c.mtu << " " << c.rxMax << " " << c.txMax;
}

TEST_F(PlainHandleTest, SettingsDirectionAndLinkSpeed) {
  SimNicConfig cfg;
  cfg.rxSlots = 1024;
  cfg.txSlots = 256;
  cfg.maxPacket = 2048;
  ZorvikHandle *h = open(cfg);
  ASSERT_NE(h, nullptr) << strerror(errno);
  ZorvikDeviceSettings s;
  ASSERT_EQ(zorvik_get_device_settings(h, &s), 0);
  EXPECT_EQ(s.max_packet_size, 2048u);
  EXPECT_EQ(s.rx_slots, 1024u);
  EXPECT_EQ(s.tx_slots, 256u);
  EXPECT_EQ(zorvik_get_link_speed(h), 10000u) << "no ethtool speed for a simulated port";
  EXPECT_EQ(zorvik_set_direction(h, ZORVIK_DIRECTION_RECV_ONLY), 0);
  EXPECT_EQ(zorvik_set_direction(h, 0), -1);
  EXPECT_EQ(zorvik_set_direction(h, 2), -1);
  const struct {
    uint32_t model, ethtool, speed;
  } speeds[] = {{6, 100, 1000}, {0, 100, 1000}, {1, 0, 1000}, {5, 2500, 2500}, {9, 100, 10000},
                {2, 0, 10000},  {10, 1000, 10000}, {2, 40000, 40000}, {12, 100000, 100000}};
  for (const auto &c : speeds) EXPECT_EQ(zorvik_vq_link_speed(c.model, c.ethtool), c.speed) << c.model;
  ASSERT_EQ(enable(h), 0);
  roundTrip(h);
  expectNoFaults();
}

}  // namespace

namespace {

TEST_F(PlainHandleTest, WaitingReceiveEndsWithEintrSoonAfterABreak) {
  ZorvikHandle *h = open(SimNicConfig{});
  ASSERT_NE(h, nullptr) << strerror(errno);
  ASSERT_EQ(enable(h), 0);
  std::atomic<int64_t> brokeAt{0};
  std::thread breaker([&] {
    usleep(200000);  // the wait has grown past its first time-outs
    brokeAt = std::chrono::steady_clock::now().time_since_epoch().count();
    zorvik_break_recv(h);
  });
  uint8_t buf[2048];
  uint8_t *p = buf;
  ZorvikPacketHeader hdr;
  errno = 0;
  int rc = zorvik_recv(h, &p, sizeof(buf), &hdr, 1);
  int err = errno;
  int64_t end = std::chrono::steady_clock::now().time_since_epoch().count();
  breaker.join();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(err, EINTR);
  // The wait has no time-out of its own; the bound leaves room for a loaded machine.
  EXPECT_LT((end - brokeAt.load()) / 1e6, 1000.0) << "ms from the break";
}

}  // namespace

namespace {

// One packet in rate is handed on; the gaps between them wander around the
// rate (1 to 2 x rate - 1) instead of repeating it.
TEST_F(PlainHandleTest, SamplingHandsOnOneInRateAtWanderingGaps) {
  SimNicConfig cfg;
  cfg.rxSlots = 1024;
  ZorvikHandle *h = open(cfg);
  ASSERT_NE(h, nullptr) << strerror(errno);
  ASSERT_EQ(enable(h), 0);
  (void)zorvik_set_sampling_rate(h, 4);
  ASSERT_EQ(h->sampling_rate, 4u);
  const uint32_t n = 800;
  for (uint32_t i = 0; i < n; i++) {
    Frame f = frameOf(64, 0);
    memcpy(f.data() + 20, &i, sizeof(i));
    nic->deliver("sim0", f);
  }
  nic->step();
  std::vector<uint32_t> taken;
  uint8_t buf[2048];
  ZorvikPacketHeader hdr;
  for (;;) {
    uint8_t *p = buf;
    if (zorvik_recv(h, &p, sizeof(buf), &hdr, 0) != 1) break;
    uint32_t i;
    memcpy(&i, p + 20, sizeof(i));
    taken.push_back(i);
  }
  EXPECT_GE(taken.size(), n / 4 - 2);
  EXPECT_LE(taken.size(), n / 4 + 1);
  std::set<uint32_t> gaps;
  for (size_t k = 1; k < taken.size(); k++) {
    uint32_t gap = taken[k] - taken[k - 1];
    EXPECT_GE(gap, 1u);
    EXPECT_LE(gap, 7u);
    gaps.insert(gap);
  }
  EXPECT_GT(gaps.size(), 2u) << "gaps vary";
  expectNoFaults();
}

}  // namespace

namespace {

// The reflector of a receiving handle is a send-only handle of another
// device: what the first receives goes out of the second.
TEST_F(PlainHandleTest, ReflectorSendsWhatIsReceivedOutOfAnotherDevice) {
  SimNicConfig out;
  out.name = "sim9";
  nic->addDevice(out);
  ZorvikHandle *h = open(SimNicConfig{});
  ASSERT_NE(h, nullptr) << strerror(errno);
  ASSERT_EQ(zorvik_set_reflector(h, "vq:sim9"), 0);
  ASSERT_EQ(enable(h), 0);
  std::vector<Frame> in;
  for (int i = 0; i < 5; i++) {
    in.push_back(frameOf(70 + 211 * i, static_cast<uint8_t>(i)));
    nic->deliver("sim0", in.back());
  }
  nic->step();
  uint8_t buf[2048];
  ZorvikPacketHeader hdr;
  for (size_t i = 0; i < in.size(); i++) {
    uint8_t *p = buf;
    ASSERT_EQ(zorvik_recv(h, &p, sizeof(buf), &hdr, 0), 1) << i;
  }
  EXPECT_EQ(zorvik_flush_tx_packets(h->reflector), 0);
  nic->step();
  EXPECT_EQ(nic->takeSent("sim9"), in);
  EXPECT_TRUE(nic->takeSent("sim0").empty());
  expectNoFaults();
  auto faults = nic->report("sim9").faults;
  EXPECT_TRUE(faults.empty()) << faults.front();
}

}  // namespace

namespace {

// Without a device or trailer stamp: the real-time clock when the packet is
// copied or software stamps are asked for, else no time.
TEST_F(PlainHandleTest, ReceiveTimeFallsBackToTheClockWhenCopiedOrAsked) {
  ZorvikHandle *h = open(SimNicConfig{});
  ASSERT_NE(h, nullptr) << strerror(errno);
  ASSERT_EQ(enable(h), 0);
  const struct {
    bool copy, software, stamped;
  } cases[] = {{false, false, false}, {true, false, true}, {false, true, true}, {true, true, true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.copy ? "copy" : "zero-copy") + (c.software ? ", software stamps" : ""));
    h->sw_timestamp = c.software;
    nic->deliver("sim0", frameOf(90, 3));
    nic->step();
    uint8_t buf[2048];
    uint8_t *p = buf;
    ZorvikPacketHeader hdr;
    timespec before;
    clock_gettime(CLOCK_REALTIME, &before);
    ASSERT_EQ(zorvik_recv(h, &p, c.copy ? sizeof(buf) : 0, &hdr, 0), 1);
    if (c.stamped) {
      EXPECT_GE(hdr.ts_sec, before.tv_sec);
      EXPECT_LE(hdr.ts_sec, before.tv_sec + 1);
      EXPECT_GT(hdr.timestamp_ns, 0u);
    } else {
      EXPECT_EQ(hdr.ts_sec, 0);
      EXPECT_EQ(hdr.timestamp_ns, 0u);
    }
  }
  expectNoFaults();
}

}  // namespace

namespace {

// "device@2" attaches channel 2: what the device steers to channel 2 reaches
// the handle, what it steers to any other channel does not.
TEST_F(PlainHandleTest, ChannelAfterTheAtSignIsTheOneAttached) {
  SimNicConfig cfg;
  cfg.channels = 4;
  nic->addDevice(cfg);
  // Ring memory comes from free hugepages, which tests running beside this
  // one may hold for a moment: a handle that finds none (-105) is tried again.
  int rc = -105;
  for (int attempt = 0; attempt < 50 && rc == -105; attempt++) {
    if (attempt) usleep(100000);
    handle.reset(zorvik_open("vq:sim0@2", 2048, 0));
    ASSERT_NE(handle, nullptr) << strerror(errno);
    rc = zorvik_enable(handle.get());
  }
  if (rc == -105) GTEST_SKIP() << "no hugepage memory free for the rings (other tests hold it)";
  ASSERT_EQ(rc, 0);
  ZorvikHandle *h = handle.get();
  EXPECT_EQ(vq_device_of(h)->channel, 2u);
  constexpr uint32_t kReta = 0x5C00;  // 32 words of four one-byte entries
  uint64_t arrived = 0;
  for (uint32_t q : {0u, 1u, 3u, 2u, 1u, 2u}) {
    SCOPED_TRACE("steered to channel " + std::to_string(q));
    for (uint32_t w = 0; w < 32; w++) nic->setReg("sim0", kReta + 4 * w, q * 0x01010101u);
    Frame f = frameOf(90 + q, static_cast<uint8_t>(q));
    ASSERT_EQ(nic->queueFor("sim0", f), q);
    nic->deliver("sim0", f);
    nic->step();
    uint8_t copy[2048];
    uint8_t *p = copy;
    ZorvikPacketHeader hdr;
    int rc = zorvik_recv(h, &p, sizeof(copy), &hdr, 0);
    if (q == 2) {
      ASSERT_EQ(rc, 1);
      EXPECT_EQ(Frame(p, p + hdr.caplen), f);
      arrived++;
    } else {
      EXPECT_EQ(rc, 0);
    }
  }
  auto rep = nic->report("sim0");
  EXPECT_EQ(rep.received, arrived);
  EXPECT_EQ(rep.noDescriptor, 4u) << "channels without a driver post no buffer";
  EXPECT_TRUE(rep.faults.empty()) << rep.faults.front();
}

}  // namespace
