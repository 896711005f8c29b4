// A VQ device in thread mode whose wire is a veth end: a cluster device
// queue answers the ARP and ping requests of another namespace.
#include <gtest/gtest.h>
#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "NetNs.h"
#include "SimNic.h"
#include "VqPingReply.h"
#include "VqTestUtil.h"
#include "core/zorvik_handle.h"

using namespace vqtest;
using namespace testsupport;

namespace {

class SimNicVeth : public HugepageTest {
 protected:
  unsigned pagesNeeded() const override { return 8; }
};

// A veth pair between two namespaces of the test's own and a SimNic whose
// wire is end A. End A has no address: only the test answers for it.
struct VethWire {
  NetNs sim{"simnic"}, peer{"peer"};
  VethPair link{sim, peer};
  SimNic nic;
  // A device of that name and model on end A (made inside sim).
  bool add(const std::string &name, uint32_t model = 2) {
    if (sim.run("ip addr flush dev " + link.nameA) != 0) return false;
    NetNs::Enter in(sim);
    SimNicConfig cfg;
    cfg.name = name;
    cfg.model = model;
    cfg.veth = link.nameA;
    nic.addDevice(cfg);
    return true;
  }
};

TEST_F(SimNicVeth, QueueAnswersPingsFromAnotherNamespace) {
  VethWire wire;
  ASSERT_TRUE(wire.add("simv0"));
  SimNic &nic = wire.nic;
  NetNs &peer = wire.peer;
  VethPair &link = wire.link;
  ClusterPtr cluster(zorvik_vq_create_cluster(34, 1536, 0, 1400, -1, mountPoint().c_str(), 0));
  ASSERT_NE(cluster, nullptr) << strerror(errno);
  VQQueue *rx = zorvik_vq_open_device(cluster.get(), "vq:simv0", ZORVIK_VQ_DEVICE_RECV, ZORVIK_VQ_OPEN_NO_OPTION140);
  ASSERT_NE(rx, nullptr) << strerror(errno);
  VQQueue *tx = zorvik_vq_open_device(cluster.get(), "vq:simv0", ZORVIK_VQ_DEVICE_SEND, ZORVIK_VQ_OPEN_NO_OPTION140);
  ASSERT_NE(tx, nullptr) << strerror(errno);
  nic.startThread();

  std::atomic<bool> done{false};
  std::string pingOut;
  std::thread pinger([&] {
    pingOut = peer.output("ping -c 3 -i 0.2 -W 2 " + link.addrA + " 2>&1");
    done = true;
  });
  uint32_t ip;
  inet_pton(AF_INET, link.addrA.c_str(), &ip);
  const uint8_t mac[6] = {0x02, 0x51, 0x4D, 0x00, 0x00, 0x01};
  VQBufferHandle h = zorvik_vq_get_packet_handle(cluster.get());
  unsigned replies = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!done && std::chrono::steady_clock::now() < deadline) {
    if (zorvik_vq_recv_pkt(rx, &h, 0) != 1) {
      usleep(100);
      continue;
    }
    if (!makeReply(zorvik_vq_buffer_data(h, rx), h->length, ip, mac)) continue;
    ASSERT_GT(zorvik_vq_send_pkt(tx, &h, 1), 0);
    replies++;
  }
  pinger.join();
  nic.stopThread();
  zorvik_vq_release_packet_handle(cluster.get(), h);
  zorvik_vq_close_queue(rx);
  zorvik_vq_close_queue(tx);
  EXPECT_NE(pingOut.find("3 received"), std::string::npos) << pingOut;
  EXPECT_GE(replies, 4u);  // the ARP reply and three echo replies
  auto r = nic.report("simv0");
  EXPECT_TRUE(r.faults.empty()) << r.faults.front();
  EXPECT_GE(r.sent, 4u);
}

// Models without a user-space driver receive through a child handle of the
// default module on the same interface (copy mode); what the model lacks is
// refused rather than called.
TEST_F(SimNicVeth, ModelsWithoutDriverReceiveThroughTheirChild) {
  for (uint32_t model : {3u, 13u}) {
    SCOPED_TRACE("model " + std::to_string(model));
    VethWire wire;
    VethPair &link = wire.link;
    // The child opens the interface of the device's name.
    ASSERT_TRUE(wire.add(link.nameA, model));
    SimNic &nic = wire.nic;
    NetNs &peer = wire.peer;
    NetNs::Enter in(wire.sim);
    ZorvikHandle *h = zorvik_open(("vq:" + link.nameA).c_str(), 1536, 0);
    ASSERT_NE(h, nullptr) << strerror(errno);
    ASSERT_NE(h->child, nullptr);
    EXPECT_EQ(h->vq_device, 0);
    ASSERT_EQ(zorvik_enable(h), 0);
    std::thread pinger([&] { (void)peer.output("ping -c 2 -i 0.2 -W 1 " + link.addrA + " >/dev/null 2>&1"); });
    ZorvikPacketHeader hdr;
    uint8_t buf[2048];
    uint8_t *p = buf;
    int got = 0;
    for (int i = 0; i < 200 && !got; i++) {
      got = zorvik_recv(h, &p, sizeof(buf), &hdr, 0) == 1;
      if (!got) usleep(10000);
    }
    pinger.join();
    EXPECT_TRUE(got);
    if (got) {
      EXPECT_EQ(std::memcmp(buf + 6, link.macB, 6), 0);  // a frame of the peer, copied
    }
    uint8_t frame[60] = {};
    EXPECT_EQ(zorvik_send(h, frame, sizeof(frame), 1), ZORVIK_ERR_NOT_SUPPORTED);
    struct timespec ts;
    EXPECT_EQ(zorvik_get_device_clock(h, &ts), ZORVIK_ERR_NOT_SUPPORTED);
    zorvik_close(h);
    auto r = nic.report(link.nameA);
    EXPECT_EQ(r.received, 0u);  // nothing went through the rings
    EXPECT_EQ(r.detaches, r.attaches);
    EXPECT_TRUE(r.faults.empty());
  }
}

}  // namespace
