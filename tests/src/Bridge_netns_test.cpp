// A bridge with connect-host on a real veth pair: frames for the host's MAC
// reach the host's socket through the host-stack hand-off (StackInterface),
// broadcasts reach it and are also forwarded, and what the host sends is
// drained into the bridge's transmit buffer.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "Bridge.h"
#include "FakeClock.h"
#include "HostPeerLink.h"
#include "Options.h"
#include "PacketInfo.h"
#include "TestSupport.h"
#include "TimeSource.h"
#include "UdpFrames.h"

namespace {

constexpr uint16_t kHostPort = 42311;
constexpr uint16_t kPeerPort = 42322;

// Stands in for a bridge with real interfaces. Frames to be sent are built in the single buffer,
// so send() must copy them out before the next one overwrites it; the side is kept with each copy.
class SendingBridge : public Bridge {
 public:
  using Bridge::Bridge;
  uint8_t *getTxBuffer() override { return buffer; }
  uint32_t getTxBufferSize() override { return sizeof buffer; }
  int send(uint32_t side, uint32_t length) override {
    sent.emplace_back(side, std::vector<uint8_t>(buffer, buffer + length));
    return 0;
  }
  uint8_t buffer[2048] = {};
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> sent;
};

TEST(BridgeHostStack, HostFramesReachTheHostAndTheHostsFramesGoOut) {
  if (!testsupport::isRoot()) GTEST_SKIP() << "needs root to create network namespaces";
  setenv("ZORVIK_KMOD", "user", 1);
  testsupport::HostPeerLink net("brs", kPeerPort);
  ASSERT_TRUE(net.ok());
  const testsupport::VethPair &link = net.link;
  int hostUdp = testsupport::udpSocket(link.addrA, kHostPort);
  ASSERT_GE(hostUdp, 0);

  testsupport::FakeClock clock;
  TimeSource time(&clock);
  time.tick();
  Options options;
  options.htSize = 64;
  options.connectHost = true;
  options.wanInterface = link.nameA;
  SendingBridge bridge(options, 0, 0, time);

  // Takes the frame by value, so whatever the bridge rewrites stays in the copy and the packet's
  // pointer is valid only during this call. The result is 1 when the frame is not to be forwarded
  // and 0 when it is.
  auto judge = [&](std::vector<uint8_t> frame) {
    PacketInfo p{};
    p.frame = frame.data();
    p.length = static_cast<uint16_t>(frame.size());
    return bridge.bridgePacket(&p, Bridge::kWan);
  };
  auto unicast = testsupport::udpDatagram(link.macA, link.macB, link.addrB, link.addrA, kPeerPort, kHostPort,
                                          "unicast-for-the-host");
  EXPECT_EQ(judge(unicast), 1);
  EXPECT_EQ(testsupport::udpReceive(hostUdp, 2000), "unicast-for-the-host");

  const uint8_t broadcastMac[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  auto broadcast = testsupport::udpDatagram(broadcastMac, link.macB, link.addrB, link.addrA, kPeerPort,
                                            kHostPort, "broadcast-for-everyone");
  EXPECT_EQ(judge(broadcast), 0);
  EXPECT_EQ(testsupport::udpReceive(hostUdp, 2000), "broadcast-for-everyone");
  // Both frames count, the unicast one that stopped at the host and the broadcast that was also
  // forwarded.
  EXPECT_EQ(bridge.counter(Bridge::kCounterStackInjRx), 2u);

  ASSERT_TRUE(testsupport::udpSendTo(hostUdp, link.addrB, kPeerPort, "from-the-host"));
  // The kernel delivers the host's datagram in its own time, so the bridge is drained repeatedly
  // until the deadline. The steady clock keeps the wait unaffected by changes to the system time.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  bool seen = false;
  while (!seen && std::chrono::steady_clock::now() < deadline) {
    bridge.drainHostStack();
    // The host may emit other frames as well, so the datagram is found by its payload and not by
    // its position. For the same reason the counter below is only given a lower bound.
    for (auto &s : bridge.sent) seen |= s.first == Bridge::kWan && testsupport::carries(s.second, "from-the-host");
    if (!seen) usleep(1000);
  }
  EXPECT_TRUE(seen);
  EXPECT_GE(bridge.counter(Bridge::kCounterStackInjTx), 1u);
  close(hostUdp);
}

}  // namespace
