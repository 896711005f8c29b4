// The zero-copy back-end on simulated NICs whose wires are veth ends:
// host1 <-> [WAN device | LAN device] <-> host2, one ZorvikVQBridge on the
// two devices. Pings cross through its thread; the buffer the datapath
// builds in starts at the headroom whatever offset it came back with; a
// send that cannot go out counts as no packet sent.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include "Options.h"
#include "PrivateCluster.h"
#include "SimNic.h"
#include "TestSupport.h"
#include "TimeSource.h"
#include "VirtualScrubber.h"
#include "ZorvikBridgeLoop.h"
#include "ZorvikVQBridge.h"

using namespace testsupport;

namespace {

constexpr uint32_t kFrameSize = 1536;
constexpr int32_t kWanSide = ZorvikVQBridge::kCounterCount;
constexpr int32_t kLanSide = kWanSide + ZorvikVQBridge::kSideCounters;

// Cluster ids are machine-wide: one per test process.
uint32_t clusterId() { return 40000 + static_cast<uint32_t>(getpid() % 20000); }

// A simulated NIC on each bridge end, a cluster in a hugetlbfs mount of the
// test's own, and the back-end over both devices.
struct VQLab {
  VQLab() {
    options.htSize = 256;
    options.htMaxNumFlows = 1024;
    {
      NetNs::Enter in(net.bridge);
      const std::pair<const char *, std::string> ends[] = {{"vqbw", net.left.nameB}, {"vqbl", net.right.nameB}};
      for (const auto &e : ends) nic.addDevice(testsupport::simNicOnVeth(e.first, e.second));
    }
    nic.startThread();
  }
  ~VQLab() {
    bridge.reset();
    huge.destroy();
    nic.stopThread();
  }
  void open(uint32_t mirrors = 0) {
    NetNs::Enter in(net.bridge);
    ZorvikBridgeDevices devices{"vq:vqbw", "vq:vqbl", "vq:vqbw", "vq:vqbl"};
    bridge = std::make_unique<ZorvikVQBridge>(options, cluster, devices, 0, 0, mirrors, time, kFrameSize);
  }
  uint64_t counter(int32_t index) {
    std::vector<uint64_t> values(static_cast<size_t>(bridge->getNumCounters()));
    bridge->getCounters(values.data());
    return values[static_cast<size_t>(index)];
  }

  // The kernel-module stand-in, before anything below opens its seam.
  const bool standIn = setenv("ZORVIK_KMOD", "user", 1) == 0;
  PrivateCluster huge{"vqbridge", clusterId(), kFrameSize, 4096};
  VQCluster *const cluster = huge.cluster;
  BridgeTopology net;
  SimNic nic;
  Options options;
  TimeSource time;
  std::unique_ptr<ZorvikVQBridge> bridge;
};

#define OPEN_LAB(lab)                                                     \
  if (!isRoot()) GTEST_SKIP() << "needs root for network namespaces";     \
  VQLab lab;                                                              \
  if (!lab.cluster) GTEST_SKIP() << "no hugepages for the cluster";       \
  ASSERT_NO_THROW(lab.open())

TEST(ZorvikVQBridgeNetns, PingsCrossThroughTheThreadOnceEach) {
  OPEN_LAB(lab);
  lab.bridge->start();
  std::string out = lab.net.host1.output("ping -c 5 -i 0.2 -W 2 " + lab.net.host2Addr + " 2>&1");
  lab.bridge->stop();
  EXPECT_NE(out.find("5 received"), std::string::npos) << out;
  EXPECT_EQ(out.find("DUP!"), std::string::npos) << out;
  EXPECT_GE(lab.counter(Bridge::kCounterForwardedPackets), 10u);
  EXPECT_GE(lab.counter(kWanSide + ZorvikBridge::kSideReceivedPackets), 5u);
  EXPECT_GE(lab.counter(kLanSide + ZorvikBridge::kSideSentPackets), 5u);
  EXPECT_EQ(lab.counter(ZorvikVQBridge::kSendFailedWan) + lab.counter(ZorvikVQBridge::kSendFailedLan), 0u);
  for (const char *dev : {"vqbw", "vqbl"}) {
    auto rep = lab.nic.report(dev);
    EXPECT_TRUE(rep.faults.empty()) << dev << ": " << rep.faults.front();
  }
}

TEST(ZorvikVQBridgeNetns, TransmitBufferStartsAtTheHeadroomEveryTime) {
  OPEN_LAB(lab);
  uint8_t *first = lab.bridge->getTxBuffer();
  ASSERT_NE(first, nullptr);
  VQBufferHandle handle = zorvik_vq_buffer_handle_of(first, lab.cluster);
  ASSERT_NE(handle, nullptr);
  // The buffer comes back with its data 1000 bytes further in.
  handle->length = kFrameSize;
  ASSERT_EQ(zorvik_vq_buffer_skip(handle, 1000), kFrameSize - 1000);
  uint8_t *again = lab.bridge->getTxBuffer();
  EXPECT_EQ(again, first);
  EXPECT_EQ(lab.bridge->getTxBufferSize(), kFrameSize);
  EXPECT_EQ(handle->length, kFrameSize);
  // A whole frame of the engine's size stays inside that one buffer.
  EXPECT_EQ(zorvik_vq_buffer_handle_of(again + kFrameSize - 1, lab.cluster), handle);
}

TEST(ZorvikVQBridgeNetns, SendThatCannotGoOutCountsNoPacketSent) {
  OPEN_LAB(lab);
  ASSERT_NE(lab.bridge->getTxBuffer(), nullptr);
  EXPECT_EQ(lab.bridge->send(Bridge::kWan, kFrameSize + 1), -1);
  EXPECT_EQ(lab.counter(kWanSide + ZorvikBridge::kSideSentBytes), 0u);
  EXPECT_EQ(lab.counter(Bridge::kCounterInjectedPackets), 0u);
}

// With the devices' thread stopped nothing leaves the WAN transmit ring, so
// that it fills: the sends it refuses count as refused, not as sent, and
// still reach the mirror of injected packets with every other one.
TEST(ZorvikVQBridgeNetns, SendsAFullTransmitRingRefusesStillReachTheMirror) {
  if (!isRoot()) GTEST_SKIP() << "needs root for network namespaces";
  VQLab lab;
  if (!lab.cluster) GTEST_SKIP() << "no hugepages for the cluster";
  ASSERT_NO_THROW(lab.open(1));
  lab.nic.stopThread();
  lab.bridge->setMirrorType(0, ZorvikVQBridge::kMirrorInjected);
  lab.bridge->setMirrorSampling(0, 1);
  constexpr uint64_t kSends = 600;  // beyond the ring's 512 slots
  constexpr uint32_t kLength = 60;
  uint64_t refused = 0;
  for (uint64_t i = 0; i < kSends; i++) {
    uint8_t *frame = lab.bridge->getTxBuffer();
    ASSERT_NE(frame, nullptr);
    // Broadcast, an EtherType of local use, the send's number as payload.
    memset(frame, 0xff, 12);
    frame[12] = 0x88;
    frame[13] = 0xb5;
    memset(frame + 14, static_cast<int>(i), kLength - 14);
    if (lab.bridge->send(Bridge::kWan, kLength) < 0) refused++;
  }
  EXPECT_GT(refused, 0u);
  EXPECT_EQ(lab.counter(ZorvikVQBridge::kSendFailedWan), refused);
  EXPECT_EQ(lab.counter(kWanSide + ZorvikBridge::kSideSentPackets), kSends - refused);
  EXPECT_EQ(lab.counter(kWanSide + ZorvikBridge::kSideSentBytes),
            (kSends - refused) * (kLength + VirtualScrubber::kByteOverhead));

  VQQueue *mirror = lab.bridge->mirrorQueue(0);
  ASSERT_NE(mirror, nullptr);
  zorvik_vq_sync_queue(mirror, ZORVIK_VQ_SIDE_SEND);
  VQBufferHandle reader = zorvik_vq_get_packet_handle(lab.cluster);
  ASSERT_NE(reader, nullptr);
  uint64_t copies = 0;
  while (zorvik_vq_recv_pkt(mirror, &reader, 0) > 0) {
    const uint8_t *copy = zorvik_vq_buffer_data(reader, mirror);
    EXPECT_EQ(reader->length, kLength);
    EXPECT_EQ(copy[14], static_cast<uint8_t>(copies)) << copies;
    copies++;
  }
  zorvik_vq_release_packet_handle(lab.cluster, reader);
  EXPECT_EQ(copies, kSends);
}

}  // namespace
