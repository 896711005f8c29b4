// The single-interface zero-copy back-end on a simulated NIC driven step by
// step, judging with the decision harness (target "t1", routing on one
// interface): what is forwarded leaves by the one interface whatever side
// the next hop is on, mirrors see the WAN side only, and what the datapath
// builds goes out of the same interface.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include "DecisionFixture.h"
#include "PrivateCluster.h"
#include "SimNic.h"
#include "TestSupport.h"
#include "ZorvikVQSingleIF.h"

using namespace testsupport;

namespace {

constexpr uint32_t kFrameSize = 1536;
constexpr int32_t kSide = ZorvikVQSingleIF::kCounterCount;
const uint8_t kInterfaceMac[6] = {0x02, 0xCC, 0, 0, 0, 0x01};

// Cluster ids are machine-wide: one per test process.
uint32_t clusterId() { return 60000 + static_cast<uint32_t>(getpid() % 5000); }

// One SimNic device in step mode, a cluster in a hugetlbfs mount of the
// test's own, and the decision harness judging with the back-end on that
// device (three mirrors).
struct SingleLab {
  SingleLab() {
    SimNicConfig cfg;
    cfg.name = "vqsi";
    nic.addDevice(cfg);
  }
  ~SingleLab() {
    fx.reset();
    for (VQBufferHandle h : readers)
      if (h) zorvik_vq_release_packet_handle(cluster, h);
    huge.destroy();
  }
  void open() {
    BridgeOptions o;
    o.routing = true;
    o.withLan = false;
    o.makeBridge = [this](const Options &options, TimeSource &time) -> Bridge * {
      single = new ZorvikVQSingleIF(options, cluster, "vq:vqsi", "vq:vqsi", 0, 0, 3, time, kFrameSize);
      return single;
    };
    fx = std::make_unique<DecisionFixture>(o);
    fx->bridge->setInterfaceMac(Bridge::kWan, kInterfaceMac);
    fx->bridge->setInterfaceMac(Bridge::kLan, kInterfaceMac);
    for (uint32_t m = 0; m < 3; m++) readers.push_back(zorvik_vq_get_packet_handle(cluster));
  }
  // The frame onto the wire, one burst through the thread's loop and the
  // idle pass that flushes; what the device sent.
  std::vector<std::vector<uint8_t>> pass(const Bytes &frame) {
    nic.deliver("vqsi", frame);
    nic.step();
    single->pollOnce();
    single->pollOnce();
    nic.step();
    return nic.takeSent("vqsi");
  }
  // Frames waiting in a mirror's queue, taken.
  std::vector<Bytes> mirrored(uint32_t mirror) {
    std::vector<Bytes> frames;
    VQQueue *queue = single->mirrorQueue(mirror);
    while (queue && zorvik_vq_recv_pkt(queue, &readers[mirror], 0) == 1) {
      const uint8_t *data = zorvik_vq_buffer_data(readers[mirror], queue);
      frames.emplace_back(data, data + readers[mirror]->length);
    }
    return frames;
  }
  uint64_t counter(int32_t index) {
    std::vector<uint64_t> values(static_cast<size_t>(single->getNumCounters()));
    single->getCounters(values.data());
    return values[static_cast<size_t>(index)];
  }

  // The kernel-module stand-in, before anything below opens its seam.
  const bool standIn = setenv("ZORVIK_KMOD", "user", 1) == 0;
  SimNic nic;
  PrivateCluster huge{"vqsingle", clusterId(), kFrameSize, 4096};
  VQCluster *const cluster = huge.cluster;
  std::unique_ptr<DecisionFixture> fx;
  ZorvikVQSingleIF *single = nullptr;  // owned by fx
  std::vector<VQBufferHandle> readers;
};

#define OPEN_SINGLE_LAB(lab)                                          \
  if (!isRoot()) GTEST_SKIP() << "needs root for the device's DMA addresses"; \
  SingleLab lab;                                                      \
  if (!lab.cluster) GTEST_SKIP() << "no hugepages for the cluster";   \
  ASSERT_NO_THROW(lab.open())

// Whatever side the next hop is on, a forwarded packet leaves by the one
// interface with the next hop's MAC, and only mirrors of the WAN side (or
// either side) of its type see it; a discarded packet leaves nothing.
TEST(ZorvikVQSingleIF, ForwardsBackOutOfItsInterfaceWhateverTheSide) {
  OPEN_SINGLE_LAB(lab);
  ZorvikVQSingleIF &single = *lab.single;
  // Mirror 0 LAN side (all types), mirror 1 forwarded from the WAN side,
  // mirror 2 discarded from either side.
  single.setMirrorDirection(0, ZorvikVQSingleIF::kMirrorLanSide);
  single.setMirrorType(1, ZorvikVQSingleIF::kMirrorForwarded);
  single.setMirrorDirection(1, ZorvikVQSingleIF::kMirrorWanSide);
  single.setMirrorType(2, ZorvikVQSingleIF::kMirrorDiscarded);
  for (uint32_t m = 0; m < 3; m++) single.setMirrorSampling(static_cast<int>(m), 1);

  struct Case {
    const char *name;
    uint32_t neighbourSide;
    uint8_t mac;
  };
  const Case cases[] = {{"next hop on the WAN side", Bridge::kWan, 0x11}, {"next hop on the LAN side", Bridge::kLan, 0x22}};
  uint64_t forwarded = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    lab.fx->bridge->addArpEntry(arpEntry("198.19.0.1", c.neighbourSide, c.mac));
    Bytes frame = udpFrame(40000, 53, filler(64));
    auto sent = lab.pass(frame);
    ASSERT_EQ(sent.size(), 1u);
    forwarded++;
    Bytes expected = frame;
    const uint8_t nextHop[6] = {0x02, 0xAA, 0, 0, 0, c.mac};
    memcpy(expected.data(), nextHop, 6);
    memcpy(expected.data() + 6, kInterfaceMac, 6);
    EXPECT_EQ(sent[0], expected);
    auto copies = lab.mirrored(1);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0], expected);
    EXPECT_TRUE(lab.mirrored(0).empty());
    EXPECT_TRUE(lab.mirrored(2).empty());
  }
  EXPECT_EQ(lab.counter(Bridge::kCounterForwardedPackets), forwarded);
  EXPECT_EQ(lab.counter(kSide + ZorvikVQSingleIF::kSideReceivedPackets), forwarded);
  EXPECT_EQ(lab.counter(kSide + ZorvikVQSingleIF::kSideSentPackets), forwarded);
  EXPECT_EQ(lab.counter(ZorvikVQSingleIF::kSendFailed), 0u);

  // A bad IPv4 header checksum, flagged by the device: discarded, sent
  // nowhere, mirrored to the discarded-traffic mirror only.
  Bytes bad = udpFrame(40000, 53, filler(64));
  bad[14 + 10] ^= 0x5A;
  EXPECT_TRUE(lab.pass(bad).empty());
  EXPECT_EQ(lab.counter(Bridge::kCounterDiscardedPackets), 1u);
  EXPECT_EQ(lab.fx->target->counter(VirtualScrubber::kIpChecksumDiscards), 1u);
  EXPECT_EQ(lab.mirrored(2).size(), 1u);
  EXPECT_TRUE(lab.mirrored(0).empty());
  EXPECT_TRUE(lab.mirrored(1).empty());

  // What the datapath builds leaves by the interface whichever side it
  // names; a mirror of all types on either side would see it, the LAN one
  // does not.
  single.setMirrorDirection(0, ZorvikVQSingleIF::kMirrorBothSides);
  uint8_t *buffer = single.getTxBuffer();
  ASSERT_NE(buffer, nullptr);
  Bytes built = udpFrame(53, 40000, filler(32), lanIp());
  memcpy(buffer, built.data(), built.size());
  EXPECT_EQ(single.send(Bridge::kLan, static_cast<uint32_t>(built.size())), static_cast<int>(built.size()));
  single.pollOnce();
  lab.nic.step();
  EXPECT_EQ(lab.nic.takeSent("vqsi").size(), 1u);
  EXPECT_EQ(lab.mirrored(0).size(), 1u);
  EXPECT_EQ(lab.counter(Bridge::kCounterInjectedPackets), 1u);
  EXPECT_EQ(lab.counter(kSide + ZorvikVQSingleIF::kSideSentPackets), forwarded + 1);

  single.setMirrorDirection(0, ZorvikVQSingleIF::kMirrorLanSide);
  EXPECT_EQ(single.send(Bridge::kLan, static_cast<uint32_t>(built.size())), static_cast<int>(built.size()));
  single.pollOnce();
  EXPECT_TRUE(lab.mirrored(0).empty());
  EXPECT_EQ(single.send(Bridge::kWan, kFrameSize + 1), -1);

  auto rep = lab.nic.report("vqsi");
  EXPECT_TRUE(rep.faults.empty()) << rep.faults.front();
}

// The thread: started as "IF", it forwards on its own, and stop (also from
// the destructor) ends it after the final flush.
TEST(ZorvikVQSingleIF, ThreadForwardsAndStops) {
  OPEN_SINGLE_LAB(lab);
  lab.fx->bridge->addArpEntry(arpEntry("198.19.0.1", Bridge::kWan, 0x11));
  EXPECT_STREQ(lab.single->getName(), "vq-interface");
  EXPECT_EQ(lab.single->getNumCounters(), Bridge::kCounterCount + 7);
  EXPECT_STREQ(lab.single->getCounterName(kSide + ZorvikVQSingleIF::kSideLost), "wan_lost");
  EXPECT_STREQ(lab.single->getCounterName(ZorvikVQSingleIF::kSendFailed), "wan_send_failed");
  EXPECT_STREQ(lab.single->getCounterName(ZorvikVQSingleIF::kSendFailed + 1), "unknown");
  lab.single->start();
  EXPECT_TRUE(lab.single->isRunning());
  for (int i = 0; i < 5; i++) lab.nic.deliver("vqsi", udpFrame(40000 + i, 53, filler(64)));
  std::vector<std::vector<uint8_t>> sent;
  for (int i = 0; i < 200 && sent.size() < 5; i++) {
    lab.nic.step();
    for (auto &f : lab.nic.takeSent("vqsi")) sent.push_back(f);
    usleep(5000);
  }
  lab.single->stop();
  EXPECT_FALSE(lab.single->isRunning());
  EXPECT_EQ(sent.size(), 5u);
  EXPECT_EQ(lab.counter(Bridge::kCounterForwardedPackets), 5u);
}

// Fed by a queue of the cluster, as by the software balancer: what the
// queue brings is judged and leaves by the interface, and the queue, which
// is no device queue, is left without a statistics text.
TEST(ZorvikVQSingleIF, BalancerQueueFeedsTheThread) {
  if (!isRoot()) GTEST_SKIP() << "needs root for the device's DMA addresses";
  SingleLab lab;
  if (!lab.cluster) GTEST_SKIP() << "no hugepages for the cluster";
  VQQueue *input = zorvik_vq_create_queue(lab.cluster, 64);
  ASSERT_NE(input, nullptr);
  BridgeOptions o;
  o.routing = true;
  o.withLan = false;
  o.makeBridge = [&](const Options &options, TimeSource &time) -> Bridge * {
    lab.single = new ZorvikVQSingleIF(options, lab.cluster, input, "vq:vqsi", 0, 0, time, kFrameSize);
    return lab.single;
  };
  ASSERT_NO_THROW(lab.fx = std::make_unique<DecisionFixture>(o));
  for (uint32_t side : {Bridge::kWan, Bridge::kLan}) lab.fx->bridge->setInterfaceMac(side, kInterfaceMac);
  lab.fx->bridge->addArpEntry(arpEntry("198.19.0.1", Bridge::kLan, 0x33));

  Bytes frame = udpFrame(40000, 53, filler(100));
  VQBufferHandle buffer = zorvik_vq_get_packet_handle(lab.cluster);
  ASSERT_NE(buffer, nullptr);
  memcpy(zorvik_vq_buffer_data(buffer, input), frame.data(), frame.size());
  buffer->length = static_cast<uint16_t>(frame.size());
  ASSERT_EQ(zorvik_vq_send_pkt(input, &buffer, 1), static_cast<int>(frame.size()));
  lab.readers.push_back(buffer);
  EXPECT_TRUE(lab.single->pollOnce());
  EXPECT_FALSE(lab.single->pollOnce());
  lab.nic.step();
  auto sent = lab.nic.takeSent("vqsi");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0][5], 0x33);
  EXPECT_EQ(0, memcmp(sent[0].data() + 6, kInterfaceMac, 6));
  EXPECT_EQ(lab.counter(Bridge::kCounterForwardedPackets), 1u);
  EXPECT_EQ(lab.counter(kSide + ZorvikVQSingleIF::kSideReceivedPackets), 1u);
}

}  // namespace
