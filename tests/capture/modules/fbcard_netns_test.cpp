// The "fbcard" module on a veth pair: the stand-in card's ring and port are
// tied to one end, a raw socket in the peer's namespace sends and receives.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "FbcardTestUtil.h"
#include "SeqFrames.h"
#include "TestSupport.h"
#include "UdpFrames.h"
#include "VendorVeth.h"

namespace {

using seqframes::seqFrame;
using seqframes::seqOf;

class FbcardVethTest : public fbcardtest::FbcardTest {
 protected:
  void SetUp() override {
    if (!testsupport::isRoot()) GTEST_SKIP() << "needs root to create network namespaces";
    FbcardTest::SetUp();
    veth_ = std::make_unique<vendortest::VendorVeth>("fba", "fbb");
    ASSERT_GE(veth_->peer, 0);
  }
  void TearDown() override {
    if (!veth_) return;
    FbcardTest::TearDown();  // stops the wires before their interfaces go
    veth_.reset();
  }

  std::unique_ptr<vendortest::VendorVeth> veth_;
};

TEST_F(FbcardVethTest, PeerFramesArriveInOrderThroughTheRing) {
  int ring = fbfake_add_ring(0, "a00");
  ASSERT_EQ(fbfake_wire_ring(0, ring, veth_->link.nameA.c_str()), 0);
  ZorvikHandle *h = open("fbcard:0:a00");
  ASSERT_NE(h, nullptr);
  const uint32_t n = 300;
  std::vector<std::vector<uint8_t>> frames;
  for (uint32_t i = 0; i < n; i++) frames.push_back(seqFrame(i, 60 + (i * 37) % 1400));
  for (uint32_t i = 0; i < n; i++) {
    ASSERT_EQ(send(veth_->peer, frames[i].data(), frames[i].size(), 0), ssize_t(frames[i].size())) << i;
    if (i % 64 == 63) usleep(1000);
  }
  std::vector<int64_t> seen;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (seen.size() < n && std::chrono::steady_clock::now() < deadline) {
    uint8_t *p = nullptr;
    ZorvikPacketHeader hdr;
    int rc = zorvik_recv(h, &p, 0, &hdr, 0);
    ASSERT_GE(rc, 0);
    if (rc == 0) {
      usleep(1000);
      continue;
    }
    int64_t seq = seqOf(p, hdr.caplen);
    if (seq < 0) continue;  // not one of ours
    ASSERT_LT(seq, int64_t(n));
    ASSERT_EQ(hdr.len, frames[size_t(seq)].size());
    ASSERT_EQ(std::memcmp(p, frames[size_t(seq)].data(), hdr.caplen), 0) << seq;
    seen.push_back(seq);
  }
  ASSERT_EQ(seen.size(), n);
  for (uint32_t i = 0; i < n; i++) EXPECT_EQ(seen[i], int64_t(i));
}

TEST_F(FbcardVethTest, FramesSentOnAPortReachThePeerIntact) {
  ASSERT_EQ(fbfake_wire_port(0, 0, veth_->link.nameA.c_str()), 0);
  ZorvikHandle *h = open("fbcard:0:0", 0, ZORVIK_SOCKET_SEND_ONLY);
  ASSERT_NE(h, nullptr);
  const uint32_t n = 300;
  std::vector<std::vector<uint8_t>> frames;
  for (uint32_t i = 0; i < n; i++) frames.push_back(seqFrame(i, 60 + (i * 53) % 1400));
  for (uint32_t i = 0; i < n; i++)
    ASSERT_EQ(zorvik_send(h, frames[i].data(), uint32_t(frames[i].size()), i % 50 == 49), int(frames[i].size()));
  ASSERT_EQ(zorvik_flush_tx_packets(h), 0);
  std::vector<std::vector<uint8_t>> got;
  for (auto &f : testsupport::receiveAll(veth_->peer, 500))
    if (seqOf(f.data(), f.size()) >= 0) got.push_back(f);
  ASSERT_EQ(got.size(), n);
  for (uint32_t i = 0; i < n; i++) EXPECT_EQ(got[i], frames[i]) << i;
}

}  // namespace
