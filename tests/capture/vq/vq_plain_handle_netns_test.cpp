// Simulated VQ devices on veth wires opened as plain capture handles by the
// library's existing users: a receive loop that answers pings, and the
// forwarding loop of a bridge between two namespaces.
#include <gtest/gtest.h>
#include <arpa/inet.h>

#include <atomic>
#include <string>
#include <thread>

#include "NetNs.h"
#include "SimNic.h"
#include "VqPingReply.h"
#include "VqTestUtil.h"
#include "ZorvikBridgeLoop.h"

using namespace testsupport;

namespace {

class PlainHandleVeth : public vqtest::HugepageTest {};

struct Responder {
  ZorvikHandle *h;
  uint32_t ip;
  uint8_t mac[6];
  unsigned replies = 0;
};

// ARP and echo requests for the responder's address become their replies,
// sent back on the handle the loop receives on.
void answer(const ZorvikPacketHeader *hdr, const uint8_t *packet, const uint8_t *user) {
  auto *r = reinterpret_cast<Responder *>(const_cast<uint8_t *>(user));
  uint8_t f[2048];
  uint32_t len = hdr->caplen < sizeof(f) ? hdr->caplen : sizeof(f);
  memcpy(f, packet, len);
  if (!vqtest::makeReply(f, len, r->ip, r->mac)) return;
  if (zorvik_send(r->h, f, len, 1) == static_cast<int>(len)) r->replies++;
}

TEST_F(PlainHandleVeth, ReceiveLoopAnswersPingsFromAnotherNamespace) {
  NetNs sim("vqpsim"), peer("vqppeer");
  VethPair link(sim, peer);
  ASSERT_EQ(sim.run("ip addr flush dev " + link.nameA), 0);
  SimNic nic;
  {
    NetNs::Enter in(sim);
    SimNicConfig cfg;
    cfg.name = "simp0";
    cfg.veth = link.nameA;
    nic.addDevice(cfg);
  }
  ZorvikHandle *h = zorvik_open("vq:simp0", 1536, 0);
  ASSERT_NE(h, nullptr) << strerror(errno);
  ASSERT_EQ(zorvik_enable(h), 0);
  nic.startThread();
  Responder r{h, 0, {0x02, 0x51, 0x4D, 0x00, 0x00, 0x02}};
  inet_pton(AF_INET, link.addrA.c_str(), &r.ip);
  std::string pingOut;
  std::thread pinger([&] {
    pingOut = peer.output("ping -c 3 -i 0.2 -W 2 " + link.addrA + " 2>&1");
    zorvik_break_recv(h);
  });
  EXPECT_EQ(zorvik_recv_loop(h, answer, reinterpret_cast<const uint8_t *>(&r), 1), 0);
  pinger.join();
  nic.stopThread();
  zorvik_close(h);
  EXPECT_NE(pingOut.find("3 received"), std::string::npos) << pingOut;
  EXPECT_GE(r.replies, 4u);
  auto rep = nic.report("simp0");
  EXPECT_TRUE(rep.faults.empty()) << rep.faults.front();
}

TEST_F(PlainHandleVeth, BridgeLoopForwardsBetweenTwoDevices) {
  BridgeTopology t;
  SimNic nic;
  {
    NetNs::Enter in(t.bridge);
    const std::pair<const char *, std::string> ends[] = {{"simbl", t.left.nameB}, {"simbr", t.right.nameB}};
    for (const auto &e : ends) nic.addDevice(testsupport::simNicOnVeth(e.first, e.second));
  }
  nic.startThread();
  {
    ZorvikBridgeLoop loop(t.bridge, "vq:simbl", "vq:simbr", false);
    ASSERT_TRUE(loop.ok()) << strerror(errno);
    loop.start();
    std::string out = t.host1.output("ping -c 5 -i 0.2 -W 2 " + t.host2Addr + " 2>&1");
    loop.stop();
    EXPECT_NE(out.find("5 received"), std::string::npos) << out;
    EXPECT_GE(loop.forwarded(0), 5u);
    EXPECT_GE(loop.forwarded(1), 5u);
  }
  nic.stopThread();
  for (const char *dev : {"simbl", "simbr"}) {
    auto rep = nic.report(dev);
    EXPECT_TRUE(rep.faults.empty()) << dev << ": " << rep.faults.front();
    EXPECT_EQ(rep.attaches, rep.detaches) << dev;
  }
}

// The link speed of model-6 and model-9 devices from the speed ethtool reads
// for the port of their name (a tap device, whose speed can be set): model 6
// is never below 1000, model 9 never below 10000.
TEST_F(PlainHandleVeth, LinkSpeedOfModelSixAndNineDevicesFromEthtool) {
  NetNs ns("vqspeed");
  const struct {
    uint32_t model, ethtool, speed;
  } rows[] = {{6, 100, 1000}, {6, 10000, 10000}, {9, 100, 10000}, {9, 1000, 10000}, {9, 40000, 40000}};
  SimNic nic;
  NetNs::Enter in(ns);
  int i = 0;
  for (const auto &r : rows) {
    std::string dev = "vqsp" + std::to_string(i++);
    SCOPED_TRACE(dev + " model " + std::to_string(r.model) + " ethtool " + std::to_string(r.ethtool));
    ASSERT_EQ(ns.run("ip tuntap add dev " + dev + " mode tap && ethtool -s " + dev + " speed " +
                     std::to_string(r.ethtool) + " duplex full"),
              0);
    SimNicConfig cfg;
    cfg.name = dev;
    cfg.model = r.model;
    nic.addDevice(cfg);
    ZorvikHandle *h = zorvik_open(("vq:" + dev).c_str(), 1536, 0);
    ASSERT_NE(h, nullptr) << strerror(errno);
    EXPECT_EQ(zorvik_get_link_speed(h), r.speed);
    zorvik_close(h);
    auto rep = nic.report(dev);
    EXPECT_EQ(rep.attaches, rep.detaches);
    EXPECT_TRUE(rep.faults.empty()) << rep.faults.front();
  }
}

}  // namespace
