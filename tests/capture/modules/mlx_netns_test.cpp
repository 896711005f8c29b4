// The "mlx" module on a veth pair: the stand-in adapter is wired to one end
// (its sysfs directory names that interface), a raw socket in the peer's
// namespace sends and receives.
#include <gtest/gtest.h>

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "MlxTestUtil.h"
#include "NetNs.h"
#include "TestSupport.h"
#include "UdpFrames.h"

namespace {

constexpr uint16_t kTestType = 0x88B5;  // local experimental EtherType

std::vector<uint8_t> seqFrame(const uint8_t dst[6], const uint8_t src[6], uint32_t seq, size_t size) {
  std::vector<uint8_t> f(size);
  std::memcpy(f.data(), dst, 6);
  std::memcpy(f.data() + 6, src, 6);
  f[12] = kTestType >> 8;
  f[13] = kTestType & 0xFF;
  for (int i = 0; i < 4; i++) f[14 + i] = uint8_t(seq >> (24 - 8 * i));
  for (size_t i = 18; i < size; i++) f[i] = uint8_t(seq * 7 + i);
  return f;
}

int64_t seqOf(const uint8_t *f, size_t len) {
  if (len < 18 || (f[12] << 8 | f[13]) != kTestType) return -1;
  return int64_t(uint32_t(f[14]) << 24 | f[15] << 16 | f[16] << 8 | f[17]);
}

class MlxVethTest : public mlxtest::MlxTest {
 protected:
  void SetUp() override {
    if (!testsupport::isRoot()) GTEST_SKIP() << "needs root to create network namespaces";
    a_ = std::make_unique<testsupport::NetNs>("mxa");
    b_ = std::make_unique<testsupport::NetNs>("mxb");
    link_ = std::make_unique<testsupport::VethPair>(*a_, *b_);
    {
      testsupport::NetNs::Enter in(*b_);
      peer_ = testsupport::packetSocket(link_->ifindexB);
    }
    ASSERT_GE(peer_, 0);
    int bytes = 16 << 20;
    ASSERT_EQ(setsockopt(peer_, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof(bytes)), 0);
    inA_ = std::make_unique<testsupport::NetNs::Enter>(*a_);
    MlxTest::SetUp();
    setenv("ZORVIK_RX_QUEUE_SIZE", "4096", 1);  // room for a burst from the peer
    ASSERT_EQ(fakemlx_wire(mlxtest::kDevice, link_->nameA.c_str()), 0);
  }
  void TearDown() override {
    if (!a_) return;
    MlxTest::TearDown();  // stops the wire before its interface goes
    if (peer_ >= 0) ::close(peer_);
    inA_.reset();
    link_.reset();
    b_.reset();
    a_.reset();
  }
  std::string interface() const override { return link_->nameA; }

  // Frames of the test type received on the handle within the time.
  std::vector<std::vector<uint8_t>> collect(ZorvikHandle *h, size_t want, int seconds = 10) {
    std::vector<std::vector<uint8_t>> got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (got.size() < want && std::chrono::steady_clock::now() < deadline) {
      uint8_t *p = nullptr;
      ZorvikPacketHeader hdr;
      int rc = zorvik_recv(h, &p, 0, &hdr, 0);
      if (rc <= 0) {
        usleep(1000);
        continue;
      }
      if (seqOf(p, hdr.caplen) >= 0) got.emplace_back(p, p + hdr.caplen);
    }
    return got;
  }

  std::unique_ptr<testsupport::NetNs> a_, b_;
  std::unique_ptr<testsupport::VethPair> link_;
  std::unique_ptr<testsupport::NetNs::Enter> inA_;
  int peer_ = -1;
};

const std::string kName = std::string("mlx:") + mlxtest::kDevice;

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
      std::vector<uint8_t> f = seqFrame(i % 2 ? other : link_->macA, link_->macB, i, 60 + (i * 37) % 1400);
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
  ZorvikHandle *h = open(kName, 0, true, ZORVIK_SOCKET_SEND_ONLY);
  ASSERT_NE(h, nullptr);
  const uint32_t n = 300;
  std::vector<std::vector<uint8_t>> frames;
  for (uint32_t i = 0; i < n; i++) frames.push_back(seqFrame(link_->macB, link_->macA, i, 60 + (i * 53) % 1455));
  for (uint32_t i = 0; i < n; i++) {
    ASSERT_EQ(zorvik_send(h, frames[i].data(), uint32_t(frames[i].size()), 0), 0) << i;
    if (i % 64 == 63) usleep(1000);
  }
  ASSERT_EQ(zorvik_flush_tx_packets(h), 0);
  // The veth's MTU of 1500: 1514 bytes go, 1515 are refused.
  std::vector<uint8_t> edge = seqFrame(link_->macB, link_->macA, n, 1514);
  ASSERT_EQ(zorvik_send(h, edge.data(), uint32_t(edge.size()), 1), 0);
  frames.push_back(edge);
  std::vector<uint8_t> over = seqFrame(link_->macB, link_->macA, n + 1, 1515);
  errno = 0;
  EXPECT_EQ(zorvik_send(h, over.data(), uint32_t(over.size()), 1), ZORVIK_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(errno, EMSGSIZE);
  std::vector<std::vector<uint8_t>> got;
  for (auto &f : testsupport::receiveAll(peer_, 500))
    if (seqOf(f.data(), f.size()) >= 0) got.push_back(f);
  ASSERT_EQ(got.size(), frames.size());
  for (size_t i = 0; i < frames.size(); i++) EXPECT_EQ(got[i], frames[i]) << i;
}

}  // namespace
