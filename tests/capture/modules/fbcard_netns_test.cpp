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
#include "NetNs.h"
#include "TestSupport.h"
#include "UdpFrames.h"

namespace {

constexpr uint16_t kTestType = 0x88B5;  // local experimental EtherType

// A frame of the test EtherType with the sequence number after the type and
// a body that depends on it.
std::vector<uint8_t> seqFrame(uint32_t seq, size_t size) {
  std::vector<uint8_t> f(size);
  const uint8_t dst[6] = {0x02, 0, 0, 0, 0, 0xAA}, src[6] = {0x02, 0, 0, 0, 0, 0xBB};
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

class FbcardVethTest : public fbcardtest::FbcardTest {
 protected:
  void SetUp() override {
    if (!testsupport::isRoot()) GTEST_SKIP() << "needs root to create network namespaces";
    FbcardTest::SetUp();
    a_ = std::make_unique<testsupport::NetNs>("fba");
    b_ = std::make_unique<testsupport::NetNs>("fbb");
    link_ = std::make_unique<testsupport::VethPair>(*a_, *b_);
    {
      testsupport::NetNs::Enter in(*b_);
      peer_ = testsupport::packetSocket(link_->ifindexB);
    }
    ASSERT_GE(peer_, 0);
    // Room for every frame a test sends before the peer reads them.
    int bytes = 16 << 20;
    ASSERT_EQ(setsockopt(peer_, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof(bytes)), 0);
    inA_ = std::make_unique<testsupport::NetNs::Enter>(*a_);
  }
  void TearDown() override {
    if (!a_) return;
    FbcardTest::TearDown();  // stops the wires before their interfaces go
    if (peer_ >= 0) ::close(peer_);
    inA_.reset();
    link_.reset();
    b_.reset();
    a_.reset();
  }

  std::unique_ptr<testsupport::NetNs> a_, b_;
  std::unique_ptr<testsupport::VethPair> link_;
  std::unique_ptr<testsupport::NetNs::Enter> inA_;
  int peer_ = -1;
};

TEST_F(FbcardVethTest, PeerFramesArriveInOrderThroughTheRing) {
  int ring = fbfake_add_ring(0, "a00");
  ASSERT_EQ(fbfake_wire_ring(0, ring, link_->nameA.c_str()), 0);
  ZorvikHandle *h = open("fbcard:0:a00");
  ASSERT_NE(h, nullptr);
  const uint32_t n = 300;
  std::vector<std::vector<uint8_t>> frames;
  for (uint32_t i = 0; i < n; i++) frames.push_back(seqFrame(i, 60 + (i * 37) % 1400));
  for (uint32_t i = 0; i < n; i++) {
    ASSERT_EQ(send(peer_, frames[i].data(), frames[i].size(), 0), ssize_t(frames[i].size())) << i;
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
  ASSERT_EQ(fbfake_wire_port(0, 0, link_->nameA.c_str()), 0);
  ZorvikHandle *h = open("fbcard:0:0", 0, ZORVIK_SOCKET_SEND_ONLY);
  ASSERT_NE(h, nullptr);
  const uint32_t n = 300;
  std::vector<std::vector<uint8_t>> frames;
  for (uint32_t i = 0; i < n; i++) frames.push_back(seqFrame(i, 60 + (i * 53) % 1400));
  for (uint32_t i = 0; i < n; i++)
    ASSERT_EQ(zorvik_send(h, frames[i].data(), uint32_t(frames[i].size()), i % 50 == 49), int(frames[i].size()));
  ASSERT_EQ(zorvik_flush_tx_packets(h), 0);
  std::vector<std::vector<uint8_t>> got;
  for (auto &f : testsupport::receiveAll(peer_, 500))
    if (seqOf(f.data(), f.size()) >= 0) got.push_back(f);
  ASSERT_EQ(got.size(), n);
  for (uint32_t i = 0; i < n; i++) EXPECT_EQ(got[i], frames[i]) << i;
}

}  // namespace
