// A balancer fed from a veth end through a device queue over the kernel-
// module stand-in: with the default hash and 4 outputs, both directions of
// every address pair land on one output.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../kmod_user/PeerLinkTest.h"
#include "VqTestUtil.h"

using namespace testsupport;

namespace {

// Each test frame carries this port as source or destination, which tells it from other traffic on
// the link.
const uint16_t kTestPort = 4242;
const Mac kBroadcast = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

class VqBalancerNetns : public kmodtest::PeerLinkTest {
 protected:
  VqBalancerNetns() : PeerLinkTest("vqb") {}
  void SetUp() override {
    PeerLinkTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::string why = huge.setUp(8);
    // An empty string means success, a text starting with "needs" a missing requirement and so a
    // skip; anything else is a failure.
    if (why.rfind("needs", 0) == 0) GTEST_SKIP() << why;
    ASSERT_EQ(why, "");
    cluster.reset(zorvik_vq_create_cluster(61, 1536, 0, 2048, -1, huge.mountPoint().c_str(), 0));
    ASSERT_NE(cluster, nullptr) << strerror(errno);
  }
  void TearDown() override {
    cluster.reset();
    PeerLinkTest::TearDown();
  }
  // Declared before the cluster and so destroyed after it, as the cluster's segment lives in this
  // mount.
  vqtest::PrivateHugepages huge;
  vqtest::ClusterPtr cluster;
};

// The address pair of a test frame, lower address first; "" for others.
std::string pairOf(const uint8_t *d, uint32_t len) {
  auto text = [](const uint8_t *p, int n) { return std::string(reinterpret_cast<const char *>(p), n); };
  auto port = [&](uint32_t at) { return (d[at] << 8 | d[at + 1]) == kTestPort || (d[at + 2] << 8 | d[at + 3]) == kTestPort; };
  if (len >= 42 && d[12] == 0x08 && d[13] == 0x00 && d[23] == 17 && port(34)) {
    std::string a = text(d + 26, 4), b = text(d + 30, 4);
    return a < b ? a + b : b + a;
  }
  if (len >= 62 && d[12] == 0x86 && d[13] == 0xDD && d[20] == 17 && port(54)) {
    std::string a = text(d + 22, 16), b = text(d + 38, 16);
    return a < b ? a + b : b + a;
  }
  return "";
}

TEST_F(VqBalancerNetns, BothDirectionsOfAPairLandOnOneOutput) {
  VQQueue *dev = zorvik_vq_open_device(cluster.get(), link_->nameA.c_str(), ZORVIK_VQ_DEVICE_RECV,
                                       ZORVIK_VQ_OPEN_NO_OPTION115);
  ASSERT_NE(dev, nullptr) << strerror(errno);
  // The interface index fills the upper 16 bits: index 3 gives 196608.
  EXPECT_EQ(zorvik_vq_get_queue_id(dev), static_cast<uint32_t>(link_->ifindexA) * 65536u);
  VQQueue *out[4];
  for (auto &q : out) ASSERT_NE(q = zorvik_vq_create_queue(cluster.get(), 256), nullptr);
  VQBufferPool *pool = zorvik_vq_create_buffer_pool(cluster.get(), 8);
  VQWorker *w = zorvik_vq_run_balancer(&dev, out, 1, 4, pool, 1, nullptr, nullptr, nullptr, 0, -1);
  ASSERT_NE(w, nullptr) << strerror(errno);

  std::vector<Bytes> frames;
  std::set<std::string> pairs;
  for (uint32_t i = 0; i < 24; i++) {
    uint32_t a = 0xC6120000 + i * 7919, b = 0xC6130000 + i * 104729;
    for (bool reverse : {false, true})
      frames.push_back(cat({eth(0x0800, kBroadcast), ipv4(17, reverse ? b : a, reverse ? a : b),
                            udp(reverse ? kTestPort : 5000, reverse ? 5000 : kTestPort), zeros(18)}));
    Ipv6Addr s = v6(static_cast<uint8_t>(i), 0x20), d = v6(static_cast<uint8_t>(200 - i), 0x2a);
    for (bool reverse : {false, true})
      frames.push_back(cat({eth(0x86DD, kBroadcast), ipv6(17, reverse ? d : s, reverse ? s : d),
                            udp(reverse ? kTestPort : 5000, reverse ? 5000 : kTestPort)}));
  }
  // Every frame must be recognised by pairOf before it is sent, or the receive loop would skip it
  // as foreign and run into its deadline.
  for (const Bytes &f : frames) {
    std::string p = pairOf(f.data(), static_cast<uint32_t>(f.size()));
    ASSERT_NE(p, "");
    pairs.insert(p);
  }
  peerSend(frames);

  std::map<std::string, std::set<int>> outputsOf;
  std::map<std::string, int> count;
  VQBufferHandle h = zorvik_vq_get_packet_handle(cluster.get());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  size_t got = 0;
  while (got < frames.size() && std::chrono::steady_clock::now() < deadline) {
    bool any = false;
    for (int o = 0; o < 4; o++) {
      while (zorvik_vq_recv_pkt(out[o], &h, 0) == 1) {
        any = true;
        std::string p = pairOf(zorvik_vq_buffer_data(h, out[o]), h->length);
        // The kernel can send frames of its own on the link, such as IPv6 neighbour discovery;
        // they must not count towards the total.
        if (p.empty()) continue;
        outputsOf[p].insert(o);
        count[p]++;
        got++;
      }
      zorvik_vq_sync_queue(out[o], ZORVIK_VQ_SIDE_RECV);
    }
    if (!any) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Stopped before TearDown destroys the cluster whose queues the worker uses.
  zorvik_vq_kill_worker(w);
  EXPECT_EQ(got, frames.size());
  std::set<int> used;
  for (const std::string &p : pairs) {
    EXPECT_EQ(count[p], 2) << "both directions arrive";
    EXPECT_EQ(outputsOf[p].size(), 1u) << "one output per pair";
    if (!outputsOf[p].empty()) used.insert(*outputsOf[p].begin());
  }
  // A hash does not promise to reach all four outputs, so more than one is enough.
  EXPECT_GT(used.size(), 1u) << "pairs spread over the outputs";
  VQStats st;
  ASSERT_EQ(zorvik_vq_stats(dev, &st), 0);
  // The device also counts frames that are not the test's, hence at least and not equal.
  EXPECT_GE(st.received, frames.size());
}

}  // namespace
