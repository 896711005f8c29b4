// The "mlx" module on a veth pair: the stand-in adapter is wired to one end
// (its sysfs directory names that interface), a raw socket in the peer's
// namespace sends and receives.
#include <gtest/gtest.h>

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "MlxTestUtil.h"

namespace {

using vendortest::seqFrame;
using vendortest::seqOf;

class MlxVethTest : public vendortest::VethTest<mlxtest::MlxTest> {
 protected:
  void SetUp() override {
    VethTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    useInterface(link_->nameA);
    setenv("ZORVIK_RX_QUEUE_SIZE", "4096", 1);  // room for a burst from the peer
    ASSERT_EQ(fakemlx_wire(mlxtest::kDevice, link_->nameA.c_str()), 0);
  }

  // A numbered frame between the given stations.
  std::vector<uint8_t> frame(uint32_t seq, size_t size, const uint8_t *dst, const uint8_t *src) {
    std::vector<uint8_t> f = seqFrame(seq, size);
    std::memcpy(f.data(), dst, 6);
    std::memcpy(f.data() + 6, src, 6);
    return f;
  }

  // Frames of the test type received on the handle within the time.
  std::vector<std::vector<uint8_t>> collect(ZorvikHandle *h, size_t want, int seconds = 10) {
    std::vector<std::vector<uint8_t>> got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (got.size() < want && std::chrono::steady_clock::now() < deadline) {
      uint8_t *p = nullptr;
      ZorvikPacketHeader hdr;
      if (zorvik_recv(h, &p, 0, &hdr, 0) <= 0) {
        usleep(1000);
        continue;
      }
      if (seqOf(p, hdr.caplen) >= 0) got.emplace_back(p, p + hdr.caplen);
    }
    return got;
  }
};

const std::string kName = std::string("mlx:") + mlxtest::kDevice;

TEST_F(MlxVethTest, PromiscuousHandleReceivesThePeersFramesInOrder) {
  ZorvikHandle *h = open(kName, ZORVIK_MLX_OPEN_PROMISC);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(peerFramesArrive(h, 300).size(), 300u);
}

TEST_F(MlxVethTest, PeerFramesArriveForOurMacOnlyUnlessPromiscuous) {
  const uint8_t other[6] = {0x02, 0, 0, 0, 0x77, 0x77};
  for (bool promisc : {false, true}) {
    ZorvikHandle *h = open(kName, promisc ? ZORVIK_MLX_OPEN_PROMISC : 0);
    ASSERT_NE(h, nullptr);
    uint8_t mac[6];
    ASSERT_EQ(zorvik_get_device_mac(h, mac), 0);
    EXPECT_EQ(std::memcmp(mac, link_->macA, 6), 0);
    const uint32_t n = 200;
    std::vector<std::vector<uint8_t>> ours;
    for (uint32_t i = 0; i < n; i++) {
      // Every other frame is for another station.
      std::vector<uint8_t> f = frame(i, 60 + (i * 37) % 1400, i % 2 ? other : link_->macA, link_->macB);
      if (promisc || i % 2 == 0) ours.push_back(f);
      ASSERT_EQ(send(peer_, f.data(), f.size(), 0), ssize_t(f.size())) << i;
      if (i % 64 == 63) usleep(1000);
    }
    std::vector<std::vector<uint8_t>> got = collect(h, ours.size());
    ASSERT_EQ(got.size(), ours.size()) << (promisc ? "promiscuous" : "mac filter");
    for (size_t i = 0; i < ours.size(); i++) EXPECT_EQ(got[i], ours[i]) << i;
    // Nothing more: the other station's frames were not steered.
    usleep(100000);
    EXPECT_TRUE(collect(h, 1, 0).empty());
    close(h);
  }
}

TEST_F(MlxVethTest, SendsReachThePeerIntactWithinTheMtu) {
  ZorvikHandle *h = open(kName, 0, ZORVIK_SOCKET_SEND_ONLY);
  ASSERT_NE(h, nullptr);
  const uint32_t n = 300;
  std::vector<std::vector<uint8_t>> frames;
  for (uint32_t i = 0; i < n; i++) frames.push_back(frame(i, 60 + (i * 53) % 1455, link_->macB, link_->macA));
  for (uint32_t i = 0; i < n; i++) {
    ASSERT_EQ(zorvik_send(h, frames[i].data(), uint32_t(frames[i].size()), 0), 0) << i;
    if (i % 64 == 63) usleep(1000);
  }
  ASSERT_EQ(zorvik_flush_tx_packets(h), 0);
  // The veth's MTU of 1500: 1514 bytes go, 1515 are refused.
  std::vector<uint8_t> edge = frame(n, 1514, link_->macB, link_->macA);
  ASSERT_EQ(zorvik_send(h, edge.data(), uint32_t(edge.size()), 1), 0);
  frames.push_back(edge);
  std::vector<uint8_t> over = frame(n + 1, 1515, link_->macB, link_->macA);
  errno = 0;
  EXPECT_EQ(zorvik_send(h, over.data(), uint32_t(over.size()), 1), ZORVIK_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(errno, EMSGSIZE);
  auto got = peerFrames(500, frames.size());
  ASSERT_EQ(got.size(), frames.size());
  for (size_t i = 0; i < frames.size(); i++) EXPECT_EQ(got[i], frames[i]) << i;
}

}  // namespace
