// The "pcap" module on a live interface through libpcap: frames from the
// peer arrive, and the wait is in milliseconds.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <vector>

#include "HostPeerLink.h"
#include "TestSupport.h"
#include "UdpFrames.h"
#include "zorvik.h"

using testsupport::VethPair;

namespace {

class PcapModuleLive : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::isRoot()) GTEST_SKIP() << "needs root to create network namespaces";
    net_ = std::make_unique<testsupport::HostPeerLink>("pcl", 40333);
    ASSERT_TRUE(net_->ok());
    link_ = &net_->link;
    h_ = zorvik_open(("pcap:" + link_->nameA).c_str(), 1536, 0);
    ASSERT_NE(h_, nullptr) << strerror(errno);
    ASSERT_EQ(zorvik_set_socket_mode(h_, 2), 0);
    ASSERT_EQ(zorvik_enable(h_), 0);
  }
  void TearDown() override {
    if (h_) zorvik_close(h_);
    net_.reset();
  }

  std::unique_ptr<testsupport::HostPeerLink> net_;
  const VethPair* link_ = nullptr;
  ZorvikHandle* h_ = nullptr;
};

// With nothing on the link, poll waits the milliseconds it was given and
// answers 0; a receive without the wait flag answers 0 at once.
TEST_F(PcapModuleLive, PollWaitsMilliseconds) {
  auto start = std::chrono::steady_clock::now();
  auto result = std::async(std::launch::async, [this] { return zorvik_poll(h_, 300); });
  if (result.wait_for(std::chrono::seconds(3)) != std::future_status::ready) {
    // A wait in seconds: wake it with a frame, and fail.
    net_->peerSend(link_->addrA, 40444, "wake-up");
  }
  EXPECT_EQ(result.get(), 0);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(250));
  EXPECT_LT(waited, std::chrono::seconds(3));

  uint8_t buf[2048];
  uint8_t* p = buf;
  ZorvikPacketHeader hdr;
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(zorvik_recv(h_, &p, sizeof(buf), &hdr, 0), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
}

// A receive waiting on a quiet link returns 0 with EINTR when another thread
// breaks it.
TEST_F(PcapModuleLive, BreakEndsAWaitingReceive) {
  auto result = std::async(std::launch::async, [this] {
    uint8_t buf[2048];
    uint8_t* p = buf;
    ZorvikPacketHeader hdr;
    errno = 0;
    int rc = zorvik_recv(h_, &p, sizeof(buf), &hdr, 1);
    return std::make_pair(rc, errno);
  });
  usleep(200000);
  zorvik_break_recv(h_);
  ASSERT_EQ(result.wait_for(std::chrono::seconds(3)), std::future_status::ready);
  auto [rc, err] = result.get();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(err, EINTR);
}

// Datagrams the peer sends come in order, in copy and in zero-copy receive.
TEST_F(PcapModuleLive, PeerFramesArrive) {
  std::vector<std::string> texts = {"live-one", "live-two", "live-three", "live-four"};
  for (const auto& t : texts) ASSERT_TRUE(net_->peerSend(link_->addrA, 40444, t));
  std::vector<std::string> got;
  uint8_t buf[2048];
  ZorvikPacketHeader hdr;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (got.size() < texts.size() && std::chrono::steady_clock::now() < deadline) {
    uint8_t* p = buf;
    bool copy = got.size() % 2 == 0;
    int rc = zorvik_recv(h_, &p, copy ? sizeof(buf) : 0, &hdr, 1);
    ASSERT_GE(rc, 0);
    if (rc == 0) continue;
    ASSERT_LE(hdr.caplen, sizeof(buf));
    std::vector<uint8_t> frame(p, p + hdr.caplen);
    EXPECT_EQ(hdr.len, hdr.caplen);
    EXPECT_GT(hdr.ts_sec, 0);
    for (const auto& t : texts)
      if (testsupport::carries(frame, t) && frame.size() == 14 + 20 + 8 + t.size()) got.push_back(t);
  }
  EXPECT_EQ(got, texts);
}

}  // namespace
