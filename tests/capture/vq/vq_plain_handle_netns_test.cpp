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
#include "VqTestUtil.h"
#include "ZorvikBridgeLoop.h"

using namespace testsupport;

namespace {

class PlainHandleVeth : public vqtest::HugepageTest {};

uint16_t sum16(const uint8_t *p, size_t n) {
  uint32_t s = 0;
  for (size_t i = 0; i + 1 < n; i += 2) s += (uint32_t)p[i] << 8 | p[i + 1];
  if (n & 1) s += (uint32_t)p[n - 1] << 8;
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  return static_cast<uint16_t>(~s);
}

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
  uint8_t ipb[4];
  memcpy(ipb, &r->ip, 4);
  if (len >= 42 && f[12] == 0x08 && f[13] == 0x06 && f[21] == 1 && memcmp(f + 38, ipb, 4) == 0) {
    uint8_t senderMac[6], senderIp[4];
    memcpy(senderMac, f + 22, 6);
    memcpy(senderIp, f + 28, 4);
    memcpy(f, f + 6, 6);
    memcpy(f + 6, r->mac, 6);
    f[21] = 2;
    memcpy(f + 22, r->mac, 6);
    memcpy(f + 28, ipb, 4);
    memcpy(f + 32, senderMac, 6);
    memcpy(f + 38, senderIp, 4);
  } else if (len >= 42 && f[12] == 0x08 && f[13] == 0x00 && f[23] == 1 && memcmp(f + 30, ipb, 4) == 0) {
    size_t ihl = (f[14] & 15u) * 4;
    uint8_t *icmp = f + 14 + ihl;
    size_t icmpLen = ((size_t)f[16] << 8 | f[17]) - ihl;
    if (icmp[0] != 8 || 14 + ihl + icmpLen > len) return;
    memcpy(f, f + 6, 6);
    memcpy(f + 6, r->mac, 6);
    uint8_t src[4];
    memcpy(src, f + 26, 4);
    memcpy(f + 26, f + 30, 4);
    memcpy(f + 30, src, 4);
    icmp[0] = 0;
    icmp[2] = icmp[3] = 0;
    uint16_t c = sum16(icmp, icmpLen);
    icmp[2] = c >> 8, icmp[3] = c & 0xFF;
  } else {
    return;
  }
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
    for (const auto &e : ends) {
      SimNicConfig cfg;
      cfg.name = e.first;
      cfg.veth = e.second;
      nic.addDevice(cfg);
    }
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

}  // namespace
