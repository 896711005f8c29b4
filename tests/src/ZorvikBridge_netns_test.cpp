// The standard back-end on real veth pairs: host1 <-> [WAN end | LAN end] <->
// host2, one ZorvikBridge on the two middle ends driven one round at a time.
// Frames cross once each way; mirrors take what their type, direction and
// sampling select; a send the library refuses is a failure, not a forward.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "Options.h"
#include "TestSupport.h"
#include "TimeSource.h"
#include "UdpFrames.h"
#include "ZorvikBridge.h"
#include "ZorvikBridgeLoop.h"

using namespace testsupport;

namespace {

struct RecordingMirrors : MirrorQueues {
  bool send(const uint8_t *, uint32_t length, uint64_t, uint32_t mask) override {
    for (uint32_t m = 0; m < 32; m++)
      if (mask & (1u << m)) perMirror[m]++;
    lengths.push_back(length);
    return true;
  }
  void sync() override { syncs++; }
  uint32_t perMirror[32] = {};
  std::vector<uint32_t> lengths;
  uint32_t syncs = 0;
};

struct Lab {
  Lab() {
    setenv("ZORVIK_KMOD", "user", 1);
    options.htSize = 256;
    options.htMaxNumFlows = 1024;
  }
  std::unique_ptr<ZorvikBridge> open(uint32_t mirrorCount, MirrorQueues *mirrors) {
    NetNs::Enter in(net.bridge);
    ZorvikBridgeDevices devices{net.left.nameB, net.right.nameB, net.left.nameB, net.right.nameB};
    return std::make_unique<ZorvikBridge>(options, devices, 0, 0, mirrorCount, time, 1536, 1, nullptr, mirrors);
  }
  // Sends count UDP frames of the payload size from a host, then runs the
  // bridge until nothing more arrives. The frames are for a MAC address no
  // host has, so no host stack answers them; host1 sends 'a's, host2 'b's.
  void send(ZorvikBridge &bridge, bool fromHost1, int count, size_t payload = 32) {
    static const uint8_t kNobody[6] = {0x02, 0, 0, 0, 0, 0x99};
    const NetNs &host = fromHost1 ? net.host1 : net.host2;
    const VethPair &link = fromHost1 ? net.left : net.right;
    host.runIn([&] {
      int fd = packetSocket(link.ifindexA);
      ASSERT_GE(fd, 0);
      Bytes frame = udpDatagram(kNobody, link.macA, fromHost1 ? net.host1Addr : net.host2Addr,
                                fromHost1 ? net.host2Addr : net.host1Addr, 4000, 4001,
                                std::string(payload, fromHost1 ? 'a' : 'b'));
      for (int i = 0; i < count; i++) ASSERT_EQ(::send(fd, frame.data(), frame.size(), 0), ssize_t(frame.size()));
      close(fd);
    });
    auto quiet = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (std::chrono::steady_clock::now() < quiet)
      if (bridge.pollOnce()) quiet = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  }
  uint64_t counter(ZorvikBridge &bridge, int32_t index) {
    std::vector<uint64_t> values(static_cast<size_t>(bridge.getNumCounters()));
    bridge.getCounters(values.data());
    return values[static_cast<size_t>(index)];
  }
  BridgeTopology net;
  Options options;
  TimeSource time;
};

constexpr int32_t kWanSide = ZorvikBridge::kCounterCount;
constexpr int32_t kLanSide = ZorvikBridge::kCounterCount + ZorvikBridge::kSideCounters;

}  // namespace

TEST(ZorvikBridgeNetns, ForwardsEachWayOnceAndMirrorsBySelection) {
  if (!isRoot()) GTEST_SKIP() << "needs root for network namespaces";
  Lab lab;
  RecordingMirrors mirrors;
  auto bridge = lab.open(4, &mirrors);
  struct Mirror {
    int index;
    uint32_t sampling, type, direction;
  };
  // Every packet; every third forwarded one that came from the LAN side;
  // sampling 0 (off); injected only (none here); an index past the count.
  for (Mirror m : {Mirror{0, 1, ZorvikBridge::kMirrorAll, ZorvikBridge::kMirrorBothSides},
                   Mirror{1, 3, ZorvikBridge::kMirrorForwarded, ZorvikBridge::kMirrorLanSide},
                   Mirror{2, 0, ZorvikBridge::kMirrorAll, ZorvikBridge::kMirrorBothSides},
                   Mirror{3, 1, ZorvikBridge::kMirrorInjected, ZorvikBridge::kMirrorBothSides},
                   Mirror{9, 1, ZorvikBridge::kMirrorAll, ZorvikBridge::kMirrorBothSides}}) {
    bridge->setMirrorSampling(m.index, m.sampling);
    bridge->setMirrorType(m.index, m.type);
    bridge->setMirrorDirection(m.index, m.direction);
  }

  std::atomic<uint64_t> arrived[2] = {{0}, {0}};
  auto count = [&](const NetNs &ns, const VethPair &link, int side) {
    ns.runIn([&] {
      int fd = packetSocket(link.ifindexA);
      for (auto &frame : receiveAll(fd, 1500))
        if (carries(frame, std::string(32, side == 1 ? 'a' : 'b'))) arrived[side]++;
      close(fd);
    });
  };
  std::thread host2Reader([&] { count(lab.net.host2, lab.net.right, 1); });
  std::thread host1Reader([&] { count(lab.net.host1, lab.net.left, 0); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  lab.send(*bridge, true, 10);
  lab.send(*bridge, false, 9);
  host2Reader.join();
  host1Reader.join();

  EXPECT_EQ(arrived[1].load(), 10u);  // host1 -> host2, once each
  EXPECT_EQ(arrived[0].load(), 9u);
  EXPECT_EQ(lab.counter(*bridge, Bridge::kCounterForwardedPackets), 19u);
  EXPECT_EQ(lab.counter(*bridge, kWanSide + ZorvikBridge::kSideSentPackets), 9u);
  EXPECT_EQ(lab.counter(*bridge, kLanSide + ZorvikBridge::kSideSentPackets), 10u);
  EXPECT_GE(lab.counter(*bridge, kWanSide + ZorvikBridge::kSideReceivedPackets), 10u);
  EXPECT_EQ(mirrors.perMirror[0], 19u);
  EXPECT_EQ(mirrors.perMirror[1], 3u);
  EXPECT_EQ(mirrors.perMirror[2], 0u);
  EXPECT_EQ(mirrors.perMirror[3], 0u);
  EXPECT_EQ(mirrors.perMirror[9], 0u);
  EXPECT_GT(mirrors.syncs, 0u);
  EXPECT_STREQ(bridge->getCounterName(kLanSide + ZorvikBridge::kSideLost), "lan_lost");
  EXPECT_STREQ(bridge->getCounterName(ZorvikBridge::kSendFailedLan), "lan_send_failed");
}

// The LAN end takes frames of at most its MTU + 14: a larger frame from the
// WAN side is refused by the library and counted as a send failure.
TEST(ZorvikBridgeNetns, RefusedSendIsAFailureNotAForward) {
  if (!isRoot()) GTEST_SKIP() << "needs root for network namespaces";
  Lab lab;
  lab.net.bridge.run("ip link set " + lab.net.right.nameB + " mtu 576");
  auto bridge = lab.open(0, nullptr);
  lab.send(*bridge, true, 3, 1000);
  EXPECT_EQ(lab.counter(*bridge, ZorvikBridge::kSendFailedLan), 3u);
  EXPECT_EQ(lab.counter(*bridge, Bridge::kCounterForwardedPackets), 0u);
  EXPECT_EQ(lab.counter(*bridge, kLanSide + ZorvikBridge::kSideSentPackets), 0u);
  lab.send(*bridge, true, 2, 100);
  EXPECT_EQ(lab.counter(*bridge, Bridge::kCounterForwardedPackets), 2u);
}

TEST(ZorvikBridgeNetns, MirrorsWithoutQueuesFailTheConstruction) {
  if (!isRoot()) GTEST_SKIP() << "needs root for network namespaces";
  Lab lab;
  EXPECT_THROW(lab.open(2, nullptr), int);
}
