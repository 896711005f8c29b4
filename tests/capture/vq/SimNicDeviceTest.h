// Fixture of the simulated NIC's device tests: a private hugetlbfs mount, a
// SimNic, a cluster with room for the rings and the device queues opened on
// it (closed at the end of each test).
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "SimNic.h"
#include "VqTestUtil.h"

namespace vqtest {

class SimNicDeviceTest : public HugepageTest {
 protected:
  explicit SimNicDeviceTest(uint32_t clusterId) : clusterId(clusterId) {}
  unsigned pagesNeeded() const override { return 24; }
  void SetUp() override {
    HugepageTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    nic = std::make_unique<testsupport::SimNic>();
  }
  void TearDown() override {
    for (VQQueue *q : queues) zorvik_vq_close_queue(q);
    cluster.reset();
    nic.reset();
    HugepageTest::TearDown();
  }
  void makeCluster(uint32_t buffers, uint32_t length = 1536) {
    cluster.reset(zorvik_vq_create_cluster(clusterId, length, 0, buffers, -1, mountPoint().c_str(), 0));
    ASSERT_NE(cluster, nullptr) << strerror(errno);
  }
  VQQueue *open(const std::string &name, int type, uint32_t flags = 0) {
    // Without the promiscuous-mode request and its 1 s settling wait.
    VQQueue *q =
        zorvik_vq_open_device(cluster.get(), ("vq:" + name).c_str(), type, flags | ZORVIK_VQ_OPEN_NO_OPTION140);
    if (q) queues.push_back(q);
    return q;
  }
  void close(VQQueue *q) {
    queues.erase(std::find(queues.begin(), queues.end(), q));
    zorvik_vq_close_queue(q);
  }
  void expectNoFaults(const std::string &device) {
    auto faults = nic->report(device).faults;
    EXPECT_TRUE(faults.empty()) << device << ": " << faults.front();
  }

  const uint32_t clusterId;
  std::unique_ptr<testsupport::SimNic> nic;
  ClusterPtr cluster;
  std::vector<VQQueue *> queues;
};

}  // namespace vqtest
